/*
 * Keeps the first bytes read from a recording and the identity its open file had, and compares
 * both with what the name and the file hold later. Saw() has to be given the bytes from offset 0
 * on, in order, for Check() to have something to compare.
 */
#include "indexing/recording_watch.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace vz::tool {
namespace {

// Enough to tell one recording's start from another's: the program tables
// and the first video packets.
constexpr size_t kComparedBytes = 64 * 1024;

}  // namespace

const char *DescribeChange(RecordingChange change) {
  switch (change) {
    case RecordingChange::kRecreated:
      return "was written anew (its first bytes changed)";
    case RecordingChange::kTruncated:
      return "was truncated";
    case RecordingChange::kRenamedOver:
      return "now names another file";
    case RecordingChange::kDeleted:
      return "was deleted";
    case RecordingChange::kNone:
      break;
  }
  return "did not change";
}

RecordingWatch::RecordingWatch(const StreamFile &file) : file_(file), identity_(file.Identity()) {}

void RecordingWatch::Saw(const uint8_t *bytes, size_t count, uint64_t offset) {
  // Takes just the bytes that continue those kept: with 188 kept, a call at offset 188 adds to
  // them, while a gap or a second reading of the start is ignored.
  if (offset != first_bytes_.size() || offset >= kComparedBytes) return;
  const size_t kept = std::min(count, kComparedBytes - first_bytes_.size());
  first_bytes_.insert(first_bytes_.end(), bytes, bytes + kept);
}

RecordingChange RecordingWatch::Check(uint64_t consumed) const {
  struct stat named {};
  if (stat(file_.path().c_str(), &named) != 0) {
    // Other errors, such as a directory that may not be searched, do not prove the file gone, so
    // they count as no change.
    return errno == ENOENT || errno == ENOTDIR ? RecordingChange::kDeleted : RecordingChange::kNone;
  }
  if (static_cast<uint64_t>(named.st_dev) != identity_.first ||
      static_cast<uint64_t>(named.st_ino) != identity_.second) {
    return RecordingChange::kRenamedOver;
  }
  if (file_.Size() < consumed) return RecordingChange::kTruncated;
  std::vector<uint8_t> now(first_bytes_.size());
  // The bytes kept were once there, so failing to read as many again counts as truncation.
  if (!file_.ReadAt(0, now.data(), now.size())) return RecordingChange::kTruncated;
  return now == first_bytes_ ? RecordingChange::kNone : RecordingChange::kRecreated;
}

}  // namespace vz::tool
