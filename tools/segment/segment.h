// One segment of a recording's segment playlist: the keyframe range the
// index gives, cut as a clean single-program transport stream (a PAT of the
// program alone, its PMT of the kept streams, the program's PIDs only,
// duplicates dropped, counters and PCR continuous), its timestamps moved
// onto the continuous timeline so that a time-base jump needs no
// discontinuity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/stream_file.h"
#include "cut/program.h"
#include "hls/playlist.h"
#include "ts/ts_constants.h"

namespace vz::tool {

// Segments start where the recording's first keyframe is presented, unless
// that is so late that the clock would wrap within the next 13 hours; then
// at 10 s (room for decode times before it).
inline constexpr uint64_t kLatestKeptStart = uint64_t{1} << 32;
inline constexpr uint64_t kWrapSafeStart = 10 * ts::kPtsClockHz;

// What is added to the timestamps of the segment starting at `keyframe`,
// modulo 2^33, to put it on the recording's continuous timeline.
uint64_t SegmentPtsOffset(const hls::Recording &recording, size_t keyframe);

// keep_leading: pictures after the first keyframe in decode order that are
// shown before it (open GOPs) are kept, for a player that plays the
// segments one after the other; without it they are dropped, so that the
// segment decodes on its own (after a seek, or in a transcoder). The first
// segment drops them always: nothing precedes it. Throws ToolError when the
// stream cannot be read.
std::string CutSegment(StreamFile &file, const hls::Recording &recording, const CutProgram &program,
                       const hls::SegmentSpan &span, bool keep_leading);

// A segment to be transcoded on its own that starts with pictures leaning
// on the keyframe interval before (an open GOP): cut from that interval on,
// so that they decode, with the time its own presentation starts at (on
// the segments' timeline) to leave out what comes before.
struct WidenedSegment {
  std::string bytes;
  std::optional<uint64_t> from_ticks;  // nullopt: not widened
};
WidenedSegment CutWidenedSegment(StreamFile &file, const hls::Recording &recording,
                                 const CutProgram &program, const hls::SegmentSpan &span);

}  // namespace vz::tool
