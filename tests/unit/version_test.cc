// The version a host compiles against, the one the library reports and the
// one the build and the packages carry are one and the same.
#include <gtest/gtest.h>

#include <string>

#include "vz_mpeg_system_index.h"

namespace {

// Checks that the version in the header's macros equals the one the library returns and the one
// the build defines as VZ_PROJECT_VERSION, and that a null output is refused as a whole. The
// outputs start at values unlike the expected ones, so a call that writes nothing is noticed.
TEST(Version, LibraryReportsTheHeaderVersion) {
  uint32_t major = 99, minor = 99, patch = 99;
  ASSERT_EQ(VZMpegSystemIndex_get_version(&major, &minor, &patch), VZ_OK);
  EXPECT_EQ(major, uint32_t{VZ_MPEG_SYSTEM_INDEX_VERSION_MAJOR});
  EXPECT_EQ(minor, uint32_t{VZ_MPEG_SYSTEM_INDEX_VERSION_MINOR});
  EXPECT_EQ(patch, uint32_t{VZ_MPEG_SYSTEM_INDEX_VERSION_PATCH});
  // Two decimal digits each for minor and patch: 1.2.3 would give 10203.
  EXPECT_EQ(VZ_MPEG_SYSTEM_INDEX_VERSION_NUMBER, major * 10000 + minor * 100 + patch);
}

TEST(Version, BuildCarriesTheHeaderVersion) {
  EXPECT_EQ(std::string(VZ_PROJECT_VERSION),
            std::to_string(VZ_MPEG_SYSTEM_INDEX_VERSION_MAJOR) + "." +
                std::to_string(VZ_MPEG_SYSTEM_INDEX_VERSION_MINOR) + "." +
                std::to_string(VZ_MPEG_SYSTEM_INDEX_VERSION_PATCH));
}

// Each output takes its turn as the null one, so the pointers must be checked before the first
// value is stored.
TEST(Version, AnyNullOutputIsRefusedAndNothingWritten) {
  for (int null_at = 0; null_at < 3; ++null_at) {
    uint32_t values[3] = {77, 77, 77};
    uint32_t *outputs[3] = {&values[0], &values[1], &values[2]};
    outputs[null_at] = nullptr;
    EXPECT_EQ(VZMpegSystemIndex_get_version(outputs[0], outputs[1], outputs[2]), VZ_INVALID_POINTER)
        << "null output " << null_at;
    EXPECT_EQ(values[0] + values[1] + values[2], 3u * 77) << "null output " << null_at;
  }
}

}  // namespace
