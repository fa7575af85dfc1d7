// Finds the frames of an audio PES payload (AAC ADTS, MPEG audio layers
// I-III, AC-3, E-AC-3 and Opus) and their durations, so that a PES holding
// several frames can be split at a frame boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vz::tool {

struct AudioFrame {
  size_t offset = 0;  // in the elementary-stream bytes
  size_t size = 0;
  uint32_t samples = 0;  // 0 for a dependent E-AC-3 substream, timed with the frame before
  uint32_t sample_rate = 0;
};

// The frame whose header starts at data[0]; nullopt when none does or the
// header is not whole.
std::optional<AudioFrame> ParseAudioFrame(const uint8_t *data, size_t size);

// Every frame of es[0..size); false unless the bytes are whole frames of
// one sample rate from the first byte to the last.
bool SplitAudioFrames(const uint8_t *es, size_t size, std::vector<AudioFrame> &frames);

// The frames that start in es[0..size) of a PES that need not start or end
// on a frame (several frames per PES, data_alignment 0): the bytes before
// frames[0].offset end a frame of the PES before, and the last frame may
// run on into the next PES. false unless frames of one sample rate run on
// from some offset to the last byte (two of them when the offset is not 0).
bool FindAudioFrames(const uint8_t *es, size_t size, std::vector<AudioFrame> &frames);

// The 90 kHz ticks from the first frame's start to frames[index]'s.
uint64_t AudioFrameOffsetTicks(const std::vector<AudioFrame> &frames, size_t index);

}  // namespace vz::tool
