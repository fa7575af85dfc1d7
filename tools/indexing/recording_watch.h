// What became of a recording being followed, told by what the file is and
// holds rather than by its name: the name may come to hold another file
// (renamed over, or deleted and made anew), the file may be emptied and
// written again (a recorder restarted, `ffmpeg -y`, `cp`), or the name may
// be gone.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "common/stream_file.h"

namespace vz::tool {

enum class RecordingChange {
  kNone,
  kRecreated,    // its first bytes are not those read
  kTruncated,    // shorter than what was read
  kRenamedOver,  // the name holds another file
  kDeleted,      // the name holds no file
};

// "was re-created", "was truncated", ... for messages.
const char *DescribeChange(RecordingChange change);

class RecordingWatch {
 public:
  // Watches the file `file` has open, under the name it was opened by.
  explicit RecordingWatch(const StreamFile &file);

  // Bytes read at offset, of which the first ones are kept to compare.
  void Saw(const uint8_t *bytes, size_t count, uint64_t offset);
  // What changed since the bytes were read; `consumed`: bytes read so far.
  RecordingChange Check(uint64_t consumed) const;

 private:
  const StreamFile &file_;
  std::pair<uint64_t, uint64_t> identity_;
  std::vector<uint8_t> first_bytes_;
};

}  // namespace vz::tool
