// Stream types that say what the packets hold: recorders label AAC as MPEG
// audio (stream_type 0x04) and the reverse, and hls.js then reads the
// frames with the wrong parser. The first audio frames of each such stream
// are looked at and its PMT entry corrected.
#pragma once

#include <cstdint>

#include "common/stream_file.h"
#include "cut/program.h"

namespace vz::tool {

// How far from `from` the first frames of each audio stream are looked for.
inline constexpr uint64_t kAudioSniffLimit = uint64_t{4} << 20;

// Rewrites program.pmt (its CRC too) where a stream of MPEG audio or AAC
// holds the other, as the frames that start its first PES at or after
// `from` (a packet start) show. Throws ToolError when the stream cannot be
// read.
void CorrectAudioTypes(StreamFile &file, uint64_t from, CutProgram &program);

}  // namespace vz::tool
