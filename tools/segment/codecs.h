// The codecs of a recording's program, from the PMT a segment carries, and
// what a segment must be converted to for a browser that plays only some.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "cut/program.h"

namespace vz::tool {

// Names as the page and the listing use them: "h264", "hevc", "mpeg2",
// "aac", "mp2", "ac3", "eac3", "dts"; "other" for anything else.
struct ProgramCodecs {
  std::string video;
  std::vector<std::string> audio;  // in PMT order
};

ProgramCodecs CodecsOf(const CutProgram &program);
// "h264 aac", for the listing.
std::string DescribeCodecs(const ProgramCodecs &codecs);

enum class Conversion : uint8_t {
  kNone,   // passed through
  kAudio,  // the video copied, the audio to AAC
  kAll,    // the video to H.264, the audio to AAC
};

// The browser's playable codecs from a request ("h264,aac"): unknown names
// are dropped.
std::set<std::string> ParsePlayable(const std::string &text);
// Back into a request's text, sorted.
std::string PlayableText(const std::set<std::string> &playable);

Conversion ChooseConversion(const ProgramCodecs &codecs, const std::set<std::string> &playable);
const char *DescribeConversion(Conversion conversion);

}  // namespace vz::tool
