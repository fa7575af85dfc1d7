/*
 * Turns a stream_type byte into a kind, a codec and a printable name by a linear search of one
 * constant table, and builds the text that names a PID from the result. A type missing from the
 * table is no error: it comes back with the defaults of StreamTypeInfo, kind kOther and the name
 * "data".
 */
#include "ts/stream_type.h"

#include <cstdio>

namespace vz::ts {
namespace {

struct KnownType {
  uint8_t type;
  StreamTypeInfo info;
};

// Several types may share a codec, as 0x01 and 0x02 do with kMpeg2. The kUnsupportedVideo rows
// carry kNone, so they are named as video without claiming a codec. A type should stand here once,
// since the search stops at its first match.
constexpr KnownType kKnownTypes[] = {
    {0x01, {StreamKind::kVideo, VideoCodec::kMpeg2, "MPEG-1 video"}},
    {0x02, {StreamKind::kVideo, VideoCodec::kMpeg2, "MPEG-2 video"}},
    {0x1B, {StreamKind::kVideo, VideoCodec::kH264, "H.264 video"}},
    {0x24, {StreamKind::kVideo, VideoCodec::kHevc, "HEVC video"}},
    {0x10, {StreamKind::kUnsupportedVideo, VideoCodec::kNone, "MPEG-4 video"}},
    {0x1F, {StreamKind::kUnsupportedVideo, VideoCodec::kNone, "SVC video"}},
    {0x20, {StreamKind::kUnsupportedVideo, VideoCodec::kNone, "MVC video"}},
    {0x33, {StreamKind::kUnsupportedVideo, VideoCodec::kNone, "VVC video"}},
    {0x42, {StreamKind::kUnsupportedVideo, VideoCodec::kNone, "AVS video"}},
    {0xD1, {StreamKind::kUnsupportedVideo, VideoCodec::kNone, "Dirac video"}},
    {0xEA, {StreamKind::kUnsupportedVideo, VideoCodec::kNone, "VC-1 video"}},
    {0x03, {StreamKind::kAudio, VideoCodec::kNone, "MPEG-1 audio"}},
    {0x04, {StreamKind::kAudio, VideoCodec::kNone, "MPEG-2 audio"}},
    {0x0F, {StreamKind::kAudio, VideoCodec::kNone, "AAC audio"}},
    {0x11, {StreamKind::kAudio, VideoCodec::kNone, "LATM AAC audio"}},
    {0x81, {StreamKind::kAudio, VideoCodec::kNone, "AC-3 audio"}},
    {0x87, {StreamKind::kAudio, VideoCodec::kNone, "E-AC-3 audio"}},
    {0x06, {StreamKind::kOther, VideoCodec::kNone, "private data"}},
};

}  // namespace

StreamTypeInfo DescribeStreamType(uint8_t stream_type) {
  for (const KnownType &known : kKnownTypes) {
    if (known.type == stream_type) return known.info;
  }
  return {};
}

const char *CodecName(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::kMpeg2:
      return "mpeg2";
    case VideoCodec::kH264:
      return "h264";
    case VideoCodec::kHevc:
      return "hevc";
    case VideoCodec::kNone:
      break;
  }
  return "none";
}

// PID 0x100 with type 0x1B gives "0x100 (H.264 video, stream_type 0x1B)". snprintf would cut a
// longer text at the buffer's end.
std::string DescribePid(uint16_t pid, uint8_t stream_type) {
  char text[96];
  std::snprintf(text, sizeof text, "0x%X (%s, stream_type 0x%02X)", pid,
                DescribeStreamType(stream_type).name, stream_type);
  return text;
}

}  // namespace vz::ts
