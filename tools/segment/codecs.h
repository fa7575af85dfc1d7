// The codecs of a recording's program, from the PMT a segment carries, and
// what a segment must be converted to for a browser that plays only some.
#pragma once

#include <cstdint>
#include <optional>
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

// The one reader of a program's codecs, for segments and the page alike.
ProgramCodecs CodecsOf(const CutProgram &program);
// Those of a PMT section (CRC included) whose video is on video_pid, or
// its first video stream when none is given; video_pid tells which (0:
// the program holds none).
struct PmtCodecs {
  uint16_t video_pid = 0;
  ProgramCodecs codecs;
};
PmtCodecs CodecsOfPmt(const std::vector<uint8_t> &pmt, std::optional<uint16_t> video_pid);
// "h264 aac", for the listing.
std::string DescribeCodecs(const ProgramCodecs &codecs);
// "H.264 video", "AC-3 audio": a codec as the page names it.
std::string CodecWords(const std::string &name);
// Each of the program's codecs in words, the video first.
std::vector<std::string> CodecsInWords(const ProgramCodecs &codecs);

enum class Conversion : uint8_t {
  kNone,   // passed through
  kAudio,  // the video copied, the audio to AAC
  kAll,    // the video to H.264, the audio to AAC
};

// The browser's playable codecs from a request ("h264,aac"): unknown names
// are dropped.
std::set<std::string> ParsePlayable(const std::string &text);
// Every name ParsePlayable knows: what a player that did not say is taken
// to play.
std::set<std::string> KnownCodecs();
// Back into a request's text, sorted.
std::string PlayableText(const std::set<std::string> &playable);

Conversion ChooseConversion(const ProgramCodecs &codecs, const std::set<std::string> &playable);
const char *DescribeConversion(Conversion conversion);

}  // namespace vz::tool
