// The page mpegidx serve shows at /: the recordings, what each holds and
// whether it can be played, and a player that says what goes wrong.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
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

// The page's facts of each recording, kept while its stream and index stay
// the files they were, unchanged: a visit reads again only what changed,
// where a folder of many recordings would otherwise have each index and up
// to 4 MiB of each stream read at every visit. Files changed in the last
// seconds are read again each time, since a change within the clock's
// tick leaves size and time as they were. Safe from several threads.
class PageFacts {
 public:
  // DescribeRecording(catalog, name, shown), or what it gave before.
  PageRecording Describe(const Catalog &catalog, const std::string &name,
                         const std::function<std::string(const std::string &)> &shown);
  // Forgets the recordings not among names.
  void KeepOnly(const std::vector<std::string> &names);

 private:
  struct FileStamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t modified_ns = 0;
    bool operator==(const FileStamp &) const = default;
  };
  struct Stamps {
    std::optional<FileStamp> stream;
    std::optional<FileStamp> index;
    bool operator==(const Stamps &) const = default;
  };
  struct Entry {
    Stamps stamps;
    PageRecording recording;
  };

  static Stamps StampsOf(const Catalog &catalog, const std::string &name);
  static bool Settled(const Stamps &stamps);

  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

// missing_player: why the player cannot load (empty when it can);
// missing_transcoder: why serve cannot transcode (empty when it can).
std::string ListingPage(const std::vector<PageRecording> &recordings,
                        const std::string &missing_player,
                        const std::string &missing_transcoder = {});

}  // namespace vz::tool
