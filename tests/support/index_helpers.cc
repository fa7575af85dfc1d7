/*
 * Builds test indexes through the library's writer and reads them back as plain Entry lists that
 * can be compared with what was written. Data goes from a generated list through WriteIndex into a
 * named file, then through OpenReader to one of the read functions. These move the reader's own
 * cursor, so a second walk on the same reader goes on from where the first one stopped.
 */
#include "support/index_helpers.h"

#include <gtest/gtest.h>

#include <ostream>

#include "vz_platform.h"

namespace vz::test {

// Leaves out base_increment, which Entry's == ignores too.
std::ostream &operator<<(std::ostream &out, const Entry &entry) {
  return out << "{pts " << entry.pts << ", position " << entry.position << ", tag " << entry.tag
             << "}";
}

// With first 900 and step 100, entry 1 is PTS 1000, position 188 * 2 * 7 = 2632 and tag 0xA0001.
std::vector<Entry> EvenEntries(size_t count, uint64_t first, uint64_t step) {
  std::vector<Entry> entries;
  for (size_t i = 0; i < count; ++i) {
    entries.push_back({first + i * step, 188 * (i + 1) * 7, static_cast<uint32_t>(0xA0000 + i), 0});
  }
  return entries;
}

// Clearing the pointer makes a repeated call, or the destructor after it, a no-op. The status of
// the close is dropped.
void Handle::Reset() {
  if (handle_ != nullptr) {
    VZMpegSystemIndex_close(handle_);
    handle_ = nullptr;
  }
}

void WriteIndex(const std::string &name, const std::vector<Entry> &entries, uint32_t pid,
                uint8_t flush) {
  const VZFile file = VZOpenFile(name.c_str(), VZ_OPEN_WRITE);
  ASSERT_NE(file, 0u);
  VZMpegSystemIndex *writer = nullptr;
  ASSERT_EQ(VZMpegSystemIndex_create(&writer, file, flush), VZ_OK);
  ASSERT_EQ(VZMpegSystemIndex_prepare_stream_pid(writer, pid), VZ_OK);
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry &e = entries[i];
    ASSERT_EQ(VZMpegSystemIndex_add_next_entry(writer, e.pts, e.position, e.tag, e.base_increment),
              VZ_OK)
        << "entry " << i;
    // For PTS 900, 1000 and 1100 the calls are (900, 0, 1) here and (0, 1100, 0) after the loop. A
    // single entry gets both calls, an empty list neither.
    if (i == 0) {
      ASSERT_EQ(VZMpegSystemIndex_set_first_last_pts(writer, e.pts, 0, 1), VZ_OK);
    }
  }
  if (!entries.empty()) {
    ASSERT_EQ(VZMpegSystemIndex_set_first_last_pts(writer, 0, entries.back().pts, 0), VZ_OK);
  }
  // The writer works on the file handle opened above, so it is closed first.
  ASSERT_EQ(VZMpegSystemIndex_close(writer), VZ_OK);
  VZCloseFile(file);
}

void OpenReader(const std::string &name, Handle *reader, uint32_t pid) {
  ASSERT_EQ(VZMpegSystemIndex_load_file(reader->out(), name.c_str()), VZ_OK);
  ASSERT_EQ(VZMpegSystemIndex_select_stream_pid(reader->get(), pid), VZ_OK);
}

namespace {

// Only a status other than VZ_OK ends the loop. The entry of that last step is discarded, and
// base_increment stays 0 because no step fills it.
template <typename Step>
std::vector<Entry> Walk(VZMpegSystemIndex *reader, VZStatus *end_status, Step step) {
  std::vector<Entry> entries;
  for (;;) {
    Entry e;
    const VZStatus status = step(reader, &e.pts, &e.position, &e.tag);
    if (status != VZ_OK) {
      if (end_status != nullptr) {
        *end_status = status;
      }
      return entries;
    }
    entries.push_back(e);
  }
}

}  // namespace

std::vector<Entry> ReadForward(VZMpegSystemIndex *reader, VZStatus *end_status) {
  return Walk(reader, end_status, VZMpegSystemIndex_get_next_entry);
}

// Entries come back in the order visited and are not reversed, so compare them with a reversed
// list.
std::vector<Entry> ReadBackward(VZMpegSystemIndex *reader, VZStatus *end_status) {
  return Walk(reader, end_status, VZMpegSystemIndex_get_previous_entry);
}

std::vector<VZMpegSystemIndexEntry> ReadForwardInBulk(VZMpegSystemIndex *reader, uint32_t capacity,
                                                      VZStatus *end_status) {
  std::vector<VZMpegSystemIndexEntry> entries;
  std::vector<VZMpegSystemIndexEntry> batch(capacity);
  for (;;) {
    uint32_t count = 0xFFFFFFFF;
    const VZStatus status =
        VZMpegSystemIndex_get_next_entries(reader, batch.data(), capacity, &count);
    EXPECT_LE(count, capacity);
    // Appended before the status is looked at, so entries delivered by the ending call are kept.
    entries.insert(entries.end(), batch.begin(), batch.begin() + count);
    // With capacity 4, calls that fill 4, 4 and 2 end at the third, which must carry a status
    // other than VZ_OK. Capacity 0 could never advance, so it stops after one call.
    if (status != VZ_OK || count < capacity || capacity == 0) {
      EXPECT_TRUE(status != VZ_OK || capacity == 0) << "a call that filled less must say why";
      if (end_status != nullptr) {
        *end_status = status;
      }
      return entries;
    }
  }
}

std::vector<Entry> PlainEntries(const std::vector<VZMpegSystemIndexEntry> &entries) {
  std::vector<Entry> plain;
  for (const VZMpegSystemIndexEntry &e : entries) {
    plain.push_back({e.pts, e.position, e.tag, 0});
  }
  return plain;
}

std::vector<Entry> ReadAllEntries(const std::string &name, uint32_t pid, VZStatus *end_status) {
  Handle reader;
  OpenReader(name, &reader, pid);
  // A failed ASSERT in OpenReader returns only from OpenReader, so control still arrives here.
  // Without a handle the list is empty and end_status is left unset.
  if (reader.get() == nullptr) {
    return {};
  }
  return ReadForward(reader.get(), end_status);
}

Entry CurrentEntry(VZMpegSystemIndex *reader) {
  Entry e;
  // ASSERT_EQ needs a void function, hence EXPECT_EQ; after a failure the entry is still returned.
  EXPECT_EQ(VZMpegSystemIndex_get_current_entry(reader, &e.pts, &e.position, &e.tag), VZ_OK);
  return e;
}

}  // namespace vz::test
