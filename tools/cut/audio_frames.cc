#include "cut/audio_frames.h"

#include <algorithm>
#include <array>

#include "ts/ts_constants.h"

namespace vz::tool {
namespace {

constexpr size_t kAdtsHeaderSize = 7;
constexpr uint32_t kAacFrameSamples = 1024;
constexpr std::array<uint32_t, 13> kAacRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                22050, 16000, 12000, 11025, 8000,  7350};

constexpr size_t kMpegHeaderSize = 4;
// kbps by [MPEG-1 or not][layer I, II, III][bitrate_index 1..14].
constexpr uint16_t kMpegBitrates[2][3][15] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
constexpr std::array<uint32_t, 3> kMpeg1Rates = {44100, 48000, 32000};

constexpr size_t kAc3HeaderSize = 6;
constexpr uint32_t kAc3FrameSamples = 1536;
constexpr uint32_t kEac3BlockSamples = 256;
constexpr std::array<uint32_t, 3> kAc3Rates = {48000, 44100, 32000};
constexpr std::array<uint16_t, 19> kAc3Bitrates = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                                   192, 224, 256, 320, 384, 448, 512, 576, 640};
constexpr uint8_t kAc3MaxBsid = 10;  // above: E-AC-3

constexpr uint32_t kOpusRate = 48000;
constexpr uint8_t kOpusStartTrim = 0x10;
constexpr uint8_t kOpusEndTrim = 0x08;
constexpr uint8_t kOpusControlExtension = 0x04;
constexpr size_t kOpusTrimSize = 2;
constexpr uint8_t kEac3DependentType = 1;

std::optional<AudioFrame> ParseAdts(const uint8_t *p, size_t size) {
  if (size < kAdtsHeaderSize) return std::nullopt;
  const uint8_t rate_index = (p[2] >> 2) & 0x0F;
  if (rate_index >= kAacRates.size()) return std::nullopt;
  const size_t length =
      (static_cast<size_t>(p[3] & 0x03) << 11) | (static_cast<size_t>(p[4]) << 3) | (p[5] >> 5);
  if (length < kAdtsHeaderSize) return std::nullopt;
  const uint32_t blocks = (p[6] & 0x03) + 1u;
  return AudioFrame{0, length, kAacFrameSamples * blocks, kAacRates[rate_index]};
}

std::optional<AudioFrame> ParseMpegAudio(const uint8_t *p, size_t size) {
  if (size < kMpegHeaderSize) return std::nullopt;
  const uint8_t version = (p[1] >> 3) & 0x03;  // 0: 2.5, 2: MPEG-2, 3: MPEG-1
  const uint8_t layer_bits = (p[1] >> 1) & 0x03;
  const uint8_t bitrate_index = p[2] >> 4;
  const uint8_t rate_index = (p[2] >> 2) & 0x03;
  if (version == 1 || layer_bits == 0 || bitrate_index == 0 || bitrate_index == 15 ||
      rate_index == 3) {
    return std::nullopt;  // reserved, or free format, whose size the header does not give
  }
  const int layer = 4 - layer_bits;  // 1, 2 or 3
  const bool mpeg1 = version == 3;
  const uint32_t rate = kMpeg1Rates[rate_index] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
  const uint32_t bitrate = kMpegBitrates[mpeg1 ? 0 : 1][layer - 1][bitrate_index] * 1000u;
  const uint32_t padding = (p[2] >> 1) & 0x01;
  AudioFrame frame;
  frame.sample_rate = rate;
  if (layer == 1) {
    frame.samples = 384;
    frame.size = (12 * bitrate / rate + padding) * 4;
  } else {
    frame.samples = layer == 3 && !mpeg1 ? 576 : 1152;
    frame.size = frame.samples / 8 * bitrate / rate + padding;
  }
  return frame;
}

std::optional<AudioFrame> ParseAc3(const uint8_t *p, size_t size) {
  if (size < kAc3HeaderSize) return std::nullopt;
  const uint8_t bsid = p[5] >> 3;
  if (bsid <= kAc3MaxBsid) {
    const uint8_t rate_code = p[4] >> 6;
    const uint8_t size_code = p[4] & 0x3F;
    if (rate_code >= kAc3Rates.size() || size_code / 2 >= kAc3Bitrates.size()) return std::nullopt;
    const uint32_t kbps = kAc3Bitrates[size_code / 2];
    // 16-bit words per frame: 48 kHz 2 per kbps, 32 kHz 3, 44.1 kHz 320/147
    // with one more word in odd codes.
    uint32_t words = rate_code == 0 ? kbps * 2 : rate_code == 2 ? kbps * 3 : kbps * 320 / 147;
    if (rate_code == 1) words += size_code & 1;
    return AudioFrame{0, words * 2u, kAc3FrameSamples, kAc3Rates[rate_code]};
  }
  // E-AC-3: strmtyp, substreamid, frmsiz; then fscod and numblkscod.
  const uint8_t stream_type = p[2] >> 6;
  const size_t words = ((static_cast<size_t>(p[2] & 0x07) << 8) | p[3]) + 1;
  const uint8_t rate_code = p[4] >> 6;
  uint32_t rate = 0;
  uint32_t blocks = 6;
  if (rate_code == 3) {
    const uint8_t half_code = (p[4] >> 4) & 0x03;
    if (half_code == 3) return std::nullopt;
    rate = kAc3Rates[half_code] / 2;
  } else {
    constexpr std::array<uint32_t, 4> kBlocks = {1, 2, 3, 6};
    rate = kAc3Rates[rate_code];
    blocks = kBlocks[(p[4] >> 4) & 0x03];
  }
  const uint32_t samples = stream_type == kEac3DependentType ? 0 : blocks * kEac3BlockSamples;
  return AudioFrame{0, words * 2, samples, rate};
}

// The samples of an Opus packet from its TOC byte (and the frame count
// byte of code 3); 0 when the bytes are missing.
uint32_t OpusSamples(const uint8_t *packet, size_t size) {
  if (size == 0) return 0;
  const uint8_t config = packet[0] >> 3;
  // Frame sizes in 1/400 s (2.5 ms): SILK 10-60 ms, hybrid 10-20 ms, CELT 2.5-20 ms.
  constexpr std::array<uint32_t, 4> kSilk = {4, 8, 16, 24};
  constexpr std::array<uint32_t, 2> kHybrid = {4, 8};
  constexpr std::array<uint32_t, 4> kCelt = {1, 2, 4, 8};
  constexpr uint8_t kFirstHybrid = 12;
  constexpr uint8_t kFirstCelt = 16;
  const uint32_t quarters = config < kFirstHybrid ? kSilk[config % 4]
                            : config < kFirstCelt ? kHybrid[config % 2]
                                                  : kCelt[config % 4];
  uint32_t frames = 1;
  switch (packet[0] & 0x03) {
    case 0:
      break;
    case 1:
    case 2:
      frames = 2;
      break;
    default:
      if (size < 2) return 0;
      frames = packet[1] & 0x3F;
      break;
  }
  constexpr uint32_t kSamplesPerQuarter = kOpusRate / 400;
  return frames * quarters * kSamplesPerQuarter;
}

// An Opus access unit as carried in a transport stream: a control header
// (prefix 0x7FE, trim and extension flags, the packet's size), then the
// Opus packet.
std::optional<AudioFrame> ParseOpus(const uint8_t *p, size_t size) {
  size_t at = 2;
  size_t packet_size = 0;
  while (true) {
    if (at >= size) return std::nullopt;
    packet_size += p[at];
    if (p[at++] != 0xFF) break;
  }
  if ((p[1] & kOpusStartTrim) != 0) at += kOpusTrimSize;
  if ((p[1] & kOpusEndTrim) != 0) at += kOpusTrimSize;
  if ((p[1] & kOpusControlExtension) != 0) {
    if (at >= size) return std::nullopt;
    at += 1 + size_t{p[at]};
  }
  if (packet_size == 0 || at >= size) return std::nullopt;
  const uint32_t samples = OpusSamples(p + at, size - at);
  if (samples == 0) return std::nullopt;
  return AudioFrame{0, at + packet_size, samples, kOpusRate};
}

}  // namespace

std::optional<AudioFrame> ParseAudioFrame(const uint8_t *data, size_t size) {
  if (size < 2) return std::nullopt;
  if (data[0] == 0x0B && data[1] == 0x77) return ParseAc3(data, size);
  if (data[0] == 0x7F && (data[1] & 0xE0) == 0xE0) return ParseOpus(data, size);
  if (data[0] != 0xFF || (data[1] & 0xE0) != 0xE0) return std::nullopt;
  // ADTS shares the sync bits and has the layer bits 00.
  if ((data[1] & 0xF6) == 0xF0) return ParseAdts(data, size);
  return ParseMpegAudio(data, size);
}

namespace {

// A frame header cut shorter than this by the end of a PES is taken as the
// start of a frame running on into the next.
constexpr size_t kMaxHeaderSize = 7;
// How far into a PES its first frame may start: past the end of the
// largest frame before it.
constexpr size_t kMaxLeadBytes = 8192;

// Frames of one sample rate from es[from] to the end, the last one maybe
// running on past it; false when one does not parse. whole: the last frame
// ends on the last byte.
bool ChainFrom(const uint8_t *es, size_t size, size_t from, std::vector<AudioFrame> &frames,
               bool &whole) {
  frames.clear();
  whole = false;
  size_t at = from;
  while (at < size) {
    std::optional<AudioFrame> frame = ParseAudioFrame(es + at, size - at);
    // A last frame whose header is cut short runs on into the next PES;
    // it is taken to last as long as the one before.
    if (!frame && size - at < kMaxHeaderSize && !frames.empty()) {
      frame = frames.back();
      frame->offset = at;
      frames.push_back(*frame);
      return true;
    }
    if (!frame || frame->size == 0) return false;
    if (!frames.empty() && frame->sample_rate != frames.front().sample_rate) return false;
    frame->offset = at;
    at += frame->size;
    frames.push_back(*frame);
  }
  whole = at == size;
  return !frames.empty();
}

}  // namespace

bool SplitAudioFrames(const uint8_t *es, size_t size, std::vector<AudioFrame> &frames) {
  bool whole = false;
  return ChainFrom(es, size, 0, frames, whole) && whole;
}

bool FindAudioFrames(const uint8_t *es, size_t size, std::vector<AudioFrame> &frames) {
  // Bytes inside a frame may look like a header: frames that end on the
  // last byte, or at least two of them, tell.
  auto chain_fits = [&](size_t from) {
    bool whole = false;
    return ChainFrom(es, size, from, frames, whole) && (whole || frames.size() >= 2);
  };
  const size_t last_lead = std::min(size, kMaxLeadBytes);
  for (size_t from = 0; from < last_lead; ++from) {
    if (ParseAudioFrame(es + from, size - from) && chain_fits(from)) return true;
  }
  frames.clear();
  return false;
}

uint64_t AudioFrameOffsetTicks(const std::vector<AudioFrame> &frames, size_t index) {
  uint64_t samples = 0;
  for (size_t i = 0; i < index && i < frames.size(); ++i) samples += frames[i].samples;
  return frames.empty() ? 0 : samples * ts::kPtsClockHz / frames.front().sample_rate;
}

}  // namespace vz::tool
