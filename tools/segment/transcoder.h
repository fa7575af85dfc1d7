// Converts one segment with Debian's ffmpeg program, run once per segment.
// A process rather than libavcodec in the server: a decoder that crashes or
// hangs on a damaged recording takes one segment with it, not the server;
// the server links no codec libraries; and the encoders are the ones the
// installed ffmpeg has. Each segment is converted on its own, timestamps
// kept (-copyts), so that a seek starts one short job.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "segment/codecs.h"

namespace vz::tool {

// The ffmpeg program: MPEGIDX_FFMPEG when set (empty: none), else ffmpeg
// on the PATH; nullopt when there is none.
std::optional<std::string> FindFfmpeg();

class Transcoder {
 public:
  // At most `slots` ffmpeg processes at once.
  Transcoder(std::string ffmpeg, unsigned slots);

  // The segment converted; from_ticks: what is presented before this
  // (90 kHz, the segment's own timestamps) is decoded but left out. Throws
  // ToolError when ffmpeg fails or takes longer than a segment ever should.
  std::string Convert(const std::string &segment, Conversion conversion,
                      std::optional<uint64_t> from_ticks = std::nullopt);

 private:
  void Acquire();
  void Release();

  std::string ffmpeg_;
  unsigned free_slots_;
  std::mutex mutex_;
  std::condition_variable freed_;
};

}  // namespace vz::tool
