// Writes small valid index files to seed the index fuzzer.
#include <cstdint>
#include <cstdio>
#include <string>

#include "vz_mpeg_system_index.h"

namespace {

// Writes four index files into the given directory, each through one writer handle: create,
// prepare a stream, append 40 entries, close. The shapes differ in PTS spacing, restarts and
// number of streams.
constexpr uint64_t T = uint64_t{1} << 19;

bool Write(const std::string &name, int shape) {
  VZMpegSystemIndex *writer = nullptr;
  if (VZMpegSystemIndex_create_file(&writer, name.c_str(), 0) != VZ_OK ||
      VZMpegSystemIndex_prepare_stream_pid(writer, 0x100) != VZ_OK) {
    return false;
  }
  uint64_t rel = 0;
  for (uint64_t i = 0; i < 40; ++i) {
    // Against seek's buckets of 2^19 ticks, 3600 puts many entries in one bucket, T / 2 puts two,
    // and T + 77 never puts two in the same one.
    const uint64_t step = shape == 0 ? 3600 : shape == 1 ? T / 2 : T + 77;
    const bool restart = shape >= 2 && i % 13 == 12;
    const uint64_t pts = restart ? 1000 + i : 900000 + rel;
    // At i = 12 rel is 6292380 and pts 1012, so the increment is -7191368, held as a wrapped
    // unsigned value; being non-zero, it opens a new section.
    const uint64_t increment = restart ? pts - rel - 900000 : 0;
    if (VZMpegSystemIndex_add_next_entry(writer, pts + (restart ? 0 : 0), 188 * i,
                                         static_cast<uint32_t>(i), increment) != VZ_OK) {
      return false;
    }
    if (i == 0) {
      (void)VZMpegSystemIndex_set_first_last_pts(writer, pts, 0, 1);
    }
    rel += step;
  }
  // Entries go to the stream prepared last, so this follows the loop.
  if (shape == 3 && VZMpegSystemIndex_prepare_stream_pid(writer, 0x200) == VZ_OK) {
    (void)VZMpegSystemIndex_add_next_entry(writer, 5, 6, 7, 0);
  }
  (void)VZMpegSystemIndex_set_first_last_pts(writer, 0, 900000 + rel, 0);
  return VZMpegSystemIndex_close(writer) == VZ_OK;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_index_seeds DIR\n");
    return 2;
  }
  for (int shape = 0; shape < 4; ++shape) {
    if (!Write(std::string(argv[1]) + "/seed-" + std::to_string(shape) + ".idx", shape)) {
      return 1;
    }
  }
  return 0;
}
