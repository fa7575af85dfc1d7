// posix_platform.cc - a C++ host that uses our POSIX platform, libvzplatform.
//
// It links libvzmpegindex.so and libvzplatform.so (which defines the platform
// functions of vz_platform.h), records an index of a few entries by file name,
// with a timeline discontinuity in the middle, then opens it as a player:
// walks the entries, steps back, and seeks by milliseconds and by PTS. It
// checks everything it reads against what it wrote.
//
// Usage: posix_platform [INDEX]   (INDEX defaults to ./posix_platform.idx)
// Exit status: 0 when every call did what the header documents.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "vz_mpeg_system_index.h"
#include "vz_platform_posix.h"  // VZPosixLastError(); includes vz_platform.h

namespace {

constexpr uint32_t kVideoPid = 0x1011;
constexpr uint64_t kTicksPerSecond = 90000;

// A recording of ten random-access points every 0.5 s. After the fifth the
// stream's PTS jumps back (a splice): the recorder passes a base increment so
// that the relative timeline keeps counting on.
struct Recorded {
  uint64_t pts;
  uint64_t position;
  uint32_t tag;
  uint64_t base_increment;
  uint64_t relative_pts;
};
constexpr int kEntries = 10;
constexpr uint64_t kFirstPts = 900000;  // 10 s
constexpr uint64_t kSplicePts = 45000;  // where the PTS starts again after the splice

Recorded Entry(int i) {
  Recorded r{};
  const uint64_t step = kTicksPerSecond / 2;
  r.relative_pts = kFirstPts + uint64_t(i) * step;
  if (i < 5) {
    r.pts = kFirstPts + uint64_t(i) * step;
  } else {
    r.pts = kSplicePts + uint64_t(i - 5) * step;
  }
  // The base that keeps pts - base continuous: pts(5) - relative(5).
  r.base_increment = i == 5 ? (kSplicePts - (kFirstPts + 5 * step)) : 0;  // wraps: unsigned
  r.position = uint64_t(i) * 188 * 1000;
  r.tag = 0xA0000000u | uint32_t(i);
  return r;
}

int failures = 0;

bool Check(VZStatus status, VZStatus wanted, const char *what) {
  if (status == wanted) {
    return true;
  }
  std::fprintf(stderr, "posix_platform: %s returned %d, expected %d (errno %d)\n", what,
               int(status), int(wanted), VZPosixLastError());
  ++failures;
  return false;
}

void Record(const char *path) {
  VZMpegSystemIndex *writer = nullptr;
  // create_file opens the file itself and closes it in close().
  if (!Check(VZMpegSystemIndex_create_file(&writer, path, 0), VZ_OK, "create_file")) {
    return;
  }
  if (Check(VZMpegSystemIndex_prepare_stream_pid(writer, kVideoPid), VZ_OK, "prepare_stream_pid")) {
    for (int i = 0; i < kEntries; ++i) {
      const Recorded r = Entry(i);
      Check(VZMpegSystemIndex_add_next_entry(writer, r.pts, r.position, r.tag, r.base_increment),
            VZ_OK, "add_next_entry");
      if (i == 0) {
        Check(VZMpegSystemIndex_set_first_last_pts(writer, r.pts, 0, 1), VZ_OK,
              "set_first_last_pts (first)");
      }
    }
    Check(VZMpegSystemIndex_set_first_last_pts(writer, 0, Entry(kEntries - 1).pts, 0), VZ_OK,
          "set_first_last_pts (last)");
  }
  Check(VZMpegSystemIndex_close(writer), VZ_OK, "close (writer)");
  std::printf("recorded %d entries to %s\n", kEntries, path);
}

void Expect(VZMpegSystemIndex *reader, int i, const char *what) {
  VZMpegSystemIndexEntry e{};
  if (!Check(VZMpegSystemIndex_get_current_entry_extended(reader, &e), VZ_OK, what)) {
    return;
  }
  const Recorded r = Entry(i);
  std::printf("  %-16s #%d  pts %8" PRIu64 "  relative %8" PRIu64 "  position %8" PRIu64
              "  tag 0x%08" PRIx32 "\n",
              what, i, e.pts, e.relative_pts, e.position, e.tag);
  if (e.pts != r.pts || e.relative_pts != r.relative_pts || e.position != r.position ||
      e.tag != r.tag) {
    std::fprintf(stderr, "posix_platform: %s: not entry %d\n", what, i);
    ++failures;
  }
}

void Play(const char *path) {
  VZMpegSystemIndex *reader = nullptr;
  if (!Check(VZMpegSystemIndex_load_file(&reader, path), VZ_OK, "load_file")) {
    return;
  }
  VZMpegSystemIndexInfo info{};
  if (Check(VZMpegSystemIndex_select_stream_pid(reader, kVideoPid), VZ_OK, "select_stream_pid") &&
      Check(VZMpegSystemIndex_get_info(reader, &info), VZ_OK, "get_info")) {
    std::printf("%s: version %" PRIu32 ", finished %u, %" PRIu32 " stream(s), PID 0x%" PRIx32
                ", duration %" PRIu64 " ms\n",
                path, info.version, unsigned(info.finished), info.stream_count, info.pids[0],
                info.duration_ms);
    if (info.finished != 1 || info.stream_count != 1 || info.pids[0] != kVideoPid ||
        info.duration_ms != 4000) {
      std::fprintf(stderr, "posix_platform: unexpected info\n");
      ++failures;
    }

    // Walk: VZ_OK per entry, then VZ_NO_MORE_ENTRIES (the index is finished;
    // while a writer still extends it, VZ_PENDING says "call again later").
    uint64_t pts = 0;
    uint64_t position = 0;
    uint32_t tag = 0;
    std::printf("walk:\n");
    int walked = 0;
    VZStatus status;
    while ((status = VZMpegSystemIndex_get_next_entry(reader, &pts, &position, &tag)) == VZ_OK) {
      Expect(reader, walked, "next");
      ++walked;
    }
    Check(status, VZ_NO_MORE_ENTRIES, "get_next_entry at the end");
    if (walked != kEntries) {
      std::fprintf(stderr, "posix_platform: walked %d entries, wrote %d\n", walked, kEntries);
      ++failures;
    }
    if (Check(VZMpegSystemIndex_get_previous_entry(reader, &pts, &position, &tag), VZ_OK,
              "get_previous_entry")) {
      Expect(reader, kEntries - 2, "previous");
    }

    // seek_ms counts from the first entry on the relative timeline, across
    // the splice: 3000 ms is entry 6, which lies after it.
    std::printf("seek:\n");
    if (Check(VZMpegSystemIndex_seek_ms(reader, 3000), VZ_OK, "seek_ms(3000)")) {
      Expect(reader, 6, "seek_ms(3000)");
    }
    if (Check(VZMpegSystemIndex_seek_ms(reader, 1200), VZ_OK, "seek_ms(1200)")) {
      Expect(reader, 2, "seek_ms(1200)");  // 1000 ms is nearer than 1500 ms
    }
    // An absolute PTS of the first stretch, and a relative one.
    if (Check(VZMpegSystemIndex_seek(reader, Entry(3).pts + 10, 0), VZ_OK, "seek(pts)")) {
      Expect(reader, 3, "seek(pts)");
    }
    if (Check(VZMpegSystemIndex_seek(reader, Entry(8).relative_pts, VZ_SEEK_RELATIVE), VZ_OK,
              "seek(relative)")) {
      Expect(reader, 8, "seek(relative)");
    }
  }
  Check(VZMpegSystemIndex_close(reader), VZ_OK, "close (reader)");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: posix_platform [INDEX]\n");
    return 2;
  }
  const char *path = argc > 1 ? argv[1] : "posix_platform.idx";
  Record(path);
  if (failures == 0) {
    Play(path);
  }
  if (failures != 0) {
    std::fprintf(stderr, "posix_platform: %d failure(s)\n", failures);
    return EXIT_FAILURE;
  }
  std::printf("posix_platform: ok\n");
  return EXIT_SUCCESS;
}
