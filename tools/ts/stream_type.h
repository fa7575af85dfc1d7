// What the PMT's stream_type says about an elementary stream.
#pragma once

#include <cstdint>
#include <string>

namespace vz::ts {

enum class VideoCodec : uint8_t { kNone = 0, kMpeg2 = 1, kH264 = 2, kHevc = 3 };

enum class StreamKind : uint8_t { kVideo, kUnsupportedVideo, kAudio, kOther };

struct StreamTypeInfo {
  StreamKind kind = StreamKind::kOther;
  VideoCodec codec = VideoCodec::kNone;
  const char *name = "data";
};

StreamTypeInfo DescribeStreamType(uint8_t stream_type);
const char *CodecName(VideoCodec codec);
// "0x100 (H.264 video)"
std::string DescribePid(uint16_t pid, uint8_t stream_type);

}  // namespace vz::ts
