/*
 * Checks how an index name is made from a stream path: whatever follows the last dot of the final
 * component is replaced by .idx, and dots in directory names do not count. Null is refused for
 * either argument.
 */
#include <gtest/gtest.h>

#include <string>

#include "vz_mpeg_system_index.h"

namespace {

TEST(IndexName, ReplacesTheExtensionOfTheLastPathComponent) {
  const struct {
    const char *stream;
    const char *index;
  } cases[] = {
      {"/rec/movie.ts", "/rec/movie.idx"},
      {"/rec.d/movie", "/rec.d/movie.idx"},
      {"a.b.c", "a.b.idx"},
      {".ts", ".idx"},
      {"", ".idx"},
      {"movie", "movie.idx"},
      {"dir.x/", "dir.x/.idx"},
  };
  for (const auto &c : cases) {
    // The call takes no buffer size, so the caller must provide enough room.
    char buffer[64];
    ASSERT_EQ(VZMpegSystemIndex_get_index_name(c.stream, buffer), VZ_OK);
    EXPECT_EQ(std::string(buffer), c.index) << c.stream;
  }
}

TEST(IndexName, NullArgumentsAreRefused) {
  char buffer[8];
  EXPECT_EQ(VZMpegSystemIndex_get_index_name(nullptr, buffer), VZ_INVALID_POINTER);
  EXPECT_EQ(VZMpegSystemIndex_get_index_name("a.ts", nullptr), VZ_INVALID_POINTER);
}

}  // namespace
