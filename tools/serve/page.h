// The page mpegidx serve shows at /: the recordings, what each holds and
// whether it can be played, and a player that says what goes wrong.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "serve/catalog.h"

namespace vz::tool {

struct PageProgram {
  unsigned number = 0;     // as the PAT numbers it
  std::string label;       // "program 2: H.264 video, AC-3 audio"
  uint16_t video_pid = 0;  // its first video stream; 0: none (or no PMT)
  bool has_pmt = false;    // its PMT was found at the stream's start
  bool indexed = false;    // the program the index is of, which plays
};

// What the page tells about one recording.
struct PageRecording {
  std::string name;
  std::optional<double> duration_s;  // of what is indexed; none: not known
  bool growing = false;              // still being recorded (its index is open)
  std::vector<std::string> codecs;   // "H.264 video", "AAC audio", ...
  // The programs of the recording, when it has several. Only the indexed
  // one plays (segments start at its keyframes); the page says how to
  // index another under a name of its own.
  std::vector<PageProgram> programs;
  // Why it cannot be played, and what to do; empty: it can.
  std::string problem;
};

// What the page tells about recording name, from its index and program
// tables (what serve does with it the page asks at NAME/handling, for the
// browser it runs in); shown(text) is a message as an answer may show it.
PageRecording DescribeRecording(const Catalog &catalog, const std::string &name,
                                const std::function<std::string(const std::string &)> &shown);

// missing_player: why the player cannot load (empty when it can);
// missing_transcoder: why serve cannot transcode (empty when it can).
std::string ListingPage(const std::vector<PageRecording> &recordings,
                        const std::string &missing_player,
                        const std::string &missing_transcoder = {});

}  // namespace vz::tool
