#include "cut/access_unit.h"

#include <cstring>

#include "video/h264_nal.h"
#include "video/picture_parser.h"
#include "video/start_code_filter.h"

namespace vz::tool {
namespace {

using ts::kStartCodeSize;
using ts::VisitStartCodes;

enum class UnitRole { kDelimiter, kKeyframeStart, kPicture, kOther };

constexpr uint8_t kHevcFirstIrap = 16;
constexpr uint8_t kHevcLastIrap = 23;
constexpr uint8_t kHevcLastVcl = 31;
constexpr uint8_t kHevcVps = 32;
constexpr uint8_t kHevcSps = 33;
constexpr uint8_t kHevcDelimiter = 35;
constexpr uint8_t kMpeg2SequenceHeader = 0xB3;
constexpr uint8_t kMpeg2GopHeader = 0xB8;
constexpr uint8_t kMpeg2LastSlice = 0xAF;

// unit: the byte after a start code; size: the bytes from there on.
UnitRole RoleOf(ts::VideoCodec codec, const uint8_t *unit, size_t size) {
  const uint8_t code = unit[0];
  switch (codec) {
    case ts::VideoCodec::kH264: {
      const uint8_t type = code & ts::kH264NalTypeMask;
      if (type == ts::kH264Delimiter) return UnitRole::kDelimiter;
      if (type == ts::kH264Sps || type == ts::kH264IdrSlice) return UnitRole::kKeyframeStart;
      // SEI opens other pictures too; only a recovery point marks a keyframe.
      if (type == ts::kH264Sei) {
        return ts::H264SeiHasRecoveryPoint(unit + 1, size - 1) ? UnitRole::kKeyframeStart
                                                               : UnitRole::kOther;
      }
      return type >= 1 && type <= ts::kH264LastVcl ? UnitRole::kPicture : UnitRole::kOther;
    }
    case ts::VideoCodec::kHevc: {
      const uint8_t type = (code >> 1) & 0x3F;
      if (type == kHevcDelimiter) return UnitRole::kDelimiter;
      if (type == kHevcVps || type == kHevcSps || (type >= kHevcFirstIrap && type <= kHevcLastIrap))
        return UnitRole::kKeyframeStart;
      return type <= kHevcLastVcl ? UnitRole::kPicture : UnitRole::kOther;
    }
    case ts::VideoCodec::kMpeg2:
      if (code == kMpeg2SequenceHeader || code == kMpeg2GopHeader) return UnitRole::kKeyframeStart;
      return code == 0 || (code >= 1 && code <= kMpeg2LastSlice) ? UnitRole::kPicture
                                                                 : UnitRole::kOther;
    case ts::VideoCodec::kNone:
      break;
  }
  return UnitRole::kOther;
}

// Whether a unit opens an access unit: a delimiter, parameter sets or SEI,
// sequence or GOP headers, or the first slice of a picture.
bool OpensAccessUnit(ts::VideoCodec codec, const uint8_t *unit, size_t size) {
  constexpr uint8_t kHevcPrefixSei = 39;
  constexpr uint8_t kFirstBit = 0x80;  // first_mb_in_slice 0, first_slice_segment_in_pic_flag
  switch (codec) {
    case ts::VideoCodec::kH264: {
      const uint8_t type = unit[0] & ts::kH264NalTypeMask;
      if (type == ts::kH264Delimiter || type == ts::kH264Sps || type == ts::kH264Pps ||
          type == ts::kH264Sei)
        return true;
      return type >= 1 && type <= ts::kH264LastVcl && size > 1 && (unit[1] & kFirstBit) != 0;
    }
    case ts::VideoCodec::kHevc: {
      const uint8_t type = (unit[0] >> 1) & 0x3F;
      if (type >= kHevcVps && type <= kHevcDelimiter) return true;  // VPS, SPS, PPS, AUD
      if (type == kHevcPrefixSei) return true;
      return type <= kHevcLastVcl && size > 2 && (unit[2] & kFirstBit) != 0;
    }
    case ts::VideoCodec::kMpeg2:
      return unit[0] == kMpeg2SequenceHeader || unit[0] == kMpeg2GopHeader || unit[0] == 0;
    case ts::VideoCodec::kNone:
      break;
  }
  return false;
}

// A start code's first byte, with the zero byte of an H.264 or HEVC 4-byte
// start code (a NAL unit never ends in a zero byte). In MPEG-2 video a zero
// byte before a start code may end the slice before, so it stays there.
size_t UnitBegin(ts::VideoCodec codec, const uint8_t *es, size_t at) {
  const bool nal = codec == ts::VideoCodec::kH264 || codec == ts::VideoCodec::kHevc;
  return nal && at > 0 && es[at - 1] == 0 ? at - 1 : at;
}

}  // namespace

std::optional<size_t> FindKeyframeStart(ts::VideoCodec codec, const uint8_t *es, size_t size) {
  // The delimiter opening the keyframe's access unit, if one comes before
  // its first unit with nothing but non-picture units between.
  std::optional<size_t> delimiter;
  return VisitStartCodes(es, size, [&](size_t at) -> std::optional<size_t> {
    const size_t begin = UnitBegin(codec, es, at);
    const size_t unit = at + kStartCodeSize;
    switch (RoleOf(codec, es + unit, size - unit)) {
      case UnitRole::kDelimiter:
        delimiter = begin;
        break;
      case UnitRole::kKeyframeStart:
        return delimiter ? delimiter : begin;
      case UnitRole::kPicture:
        delimiter.reset();
        break;
      case UnitRole::kOther:
        break;
    }
    return std::nullopt;
  });
}

std::optional<size_t> FindAccessUnitStart(ts::VideoCodec codec, const uint8_t *es, size_t size) {
  // The unit's first bytes tell whether it opens a picture: the NAL header
  // and the slice's first byte, or the start code's value.
  const size_t unit_head = codec == ts::VideoCodec::kHevc   ? 3
                           : codec == ts::VideoCodec::kH264 ? 2
                                                            : 1;
  bool need_more = false;
  const std::optional<size_t> found =
      VisitStartCodes(es, size, [&](size_t at) -> std::optional<size_t> {
        const size_t unit = at + kStartCodeSize;
        if (size - unit < unit_head) {
          need_more = true;
          return at;  // stops the walk
        }
        if (OpensAccessUnit(codec, es + unit, size - unit)) return UnitBegin(codec, es, at);
        return std::nullopt;
      });
  return need_more ? std::nullopt : found;
}

std::optional<size_t> StartAfterSplice(ts::VideoCodec codec, std::vector<uint8_t> &es,
                                       size_t begin) {
  switch (codec) {
    case ts::VideoCodec::kHevc: {
      // nal_unit_type 36, nuh_layer_id 0, nuh_temporal_id_plus1 1.
      static constexpr uint8_t kEndOfSequence[] = {0, 0, 1, 0x48, 0x01};
      es.insert(es.begin() + static_cast<std::ptrdiff_t>(begin), std::begin(kEndOfSequence),
                std::end(kEndOfSequence));
      return sizeof kEndOfSequence;
    }
    case ts::VideoCodec::kMpeg2: {
      // time_code (25 bits), closed_gop, broken_link: in the fourth byte
      // after the GOP start code.
      constexpr size_t kFlagsOffset = kStartCodeSize + 1 + 3;
      constexpr uint8_t kClosedGop = 0x40;
      constexpr uint8_t kBrokenLink = 0x20;
      std::optional<size_t> flags;
      const std::optional<size_t> seen = VisitStartCodes(
          es.data() + begin, es.size() - begin, [&](size_t at) -> std::optional<size_t> {
            const uint8_t code = es[begin + at + kStartCodeSize];
            if (code == 0) return at;  // a picture without a GOP header
            if (code != kMpeg2GopHeader) return std::nullopt;
            if (begin + at + kFlagsOffset < es.size()) flags = begin + at + kFlagsOffset;
            return at;
          });
      if (!seen) return std::nullopt;
      const bool gop_seen = es[begin + *seen + kStartCodeSize] == kMpeg2GopHeader;
      if (gop_seen && !flags) return std::nullopt;
      if (flags && (es[*flags] & kClosedGop) == 0) es[*flags] |= kBrokenLink;
      return 0;
    }
    case ts::VideoCodec::kH264:  // no such mark: its end of sequence asks for an IDR next
    case ts::VideoCodec::kNone:
      break;
  }
  return 0;
}

}  // namespace vz::tool
