// Helpers for driving the library in tests: write an index from a list of
// entries, read every entry back, look at fields of the file's bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vz_mpeg_system_index.h"

namespace vz::test {

struct Entry {
  uint64_t pts = 0;
  uint64_t position = 0;
  uint32_t tag = 0;
  uint64_t base_increment = 0;
  bool operator==(const Entry &other) const {
    return pts == other.pts && position == other.position && tag == other.tag;
  }
};

std::ostream &operator<<(std::ostream &out, const Entry &entry);

// Entries 0..count-1 with PTS first + i * step, distinct positions and tags.
std::vector<Entry> EvenEntries(size_t count, uint64_t first, uint64_t step);

// Owns a handle and closes it at scope end (asserting nothing).
class Handle {
 public:
  Handle() = default;
  explicit Handle(VZMpegSystemIndex *handle) : handle_(handle) {}
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  ~Handle() { Reset(); }
  VZMpegSystemIndex *get() const { return handle_; }
  VZMpegSystemIndex **out() { return &handle_; }
  VZMpegSystemIndex *release() {
    VZMpegSystemIndex *handle = handle_;
    handle_ = nullptr;
    return handle;
  }
  void Reset();

 private:
  VZMpegSystemIndex *handle_ = nullptr;
};

// Writes a finished index of one stream holding the entries, by file name
// through the platform (VZOpenFile mode 1). Fails the test on any error.
void WriteIndex(const std::string &name, const std::vector<Entry> &entries, uint32_t pid = 0x100,
                uint8_t flush = 0);

// Opens a reader by name and selects the PID; fails the test on error.
void OpenReader(const std::string &name, Handle *reader, uint32_t pid = 0);

// Steps forward from the reader's cursor until a status other than VZ_OK;
// returns the entries and stores that status.
std::vector<Entry> ReadForward(VZMpegSystemIndex *reader, VZStatus *end_status = nullptr);
std::vector<Entry> ReadBackward(VZMpegSystemIndex *reader, VZStatus *end_status = nullptr);

// As ReadForward, with get_next_entries of `capacity` entries a call until
// a call fills fewer; the extended entries and that call's status.
std::vector<VZMpegSystemIndexEntry> ReadForwardInBulk(VZMpegSystemIndex *reader, uint32_t capacity,
                                                      VZStatus *end_status = nullptr);

// The plain entries of extended ones.
std::vector<Entry> PlainEntries(const std::vector<VZMpegSystemIndexEntry> &entries);

// Every entry of the named index's stream, walking forward from selection.
std::vector<Entry> ReadAllEntries(const std::string &name, uint32_t pid = 0,
                                  VZStatus *end_status = nullptr);

// The entry under the cursor (fails the test when there is none).
Entry CurrentEntry(VZMpegSystemIndex *reader);

}  // namespace vz::test
