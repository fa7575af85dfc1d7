// Recreating an index by name while keeping the entries of the one it replaces.
#include "core/file_io.h"
#include "core/format.h"
#include "core/handle.h"
#include "core/status.h"
#include "vz_mpeg_system_index.h"

namespace {

using vz::format::kFineRecordSize;

// PTS steps larger than this mark a place where the earlier index changed
// its base; the carry re-creates the change there.
constexpr uint64_t kMaxContinuousStep = 0x20000;

struct Carry {
  vz::CarriedEntry *entries = nullptr;
  uint32_t count = 0;
};

bool IsContinuous(uint64_t pts, uint64_t previous) {
  return pts + kMaxContinuousStep - previous < 2 * kMaxContinuousStep + 1;
}

void DropCarry(Carry *carry) {
  if (carry->entries != nullptr) {
    VZFree(carry->entries);
  }
  *carry = {};
}

// Room for one more entry: the array doubles, so the walk copies each entry
// a bounded number of times. Every entry of a sound index has a fine record
// of its own in the file, so a walk that yields more entries than the file
// has room for went through damaged sections that share records; then
// nothing is carried, and the array never outgrows what the file backs.
bool MakeRoom(VZFile file, Carry *carry, uint32_t *capacity) {
  if (carry->count < *capacity) {
    return true;
  }
  uint64_t file_size = 0;
  if (vz::QueryFileSize(file, &file_size) != VZ_OK) {
    return false;
  }
  const uint64_t backed = file_size / kFineRecordSize;
  if (carry->count >= backed) {
    return false;
  }
  constexpr uint32_t kFirstCapacity = 256;
  const uint64_t doubled = *capacity == 0 ? kFirstCapacity : uint64_t{*capacity} * 2;
  const uint64_t grown = doubled < backed ? doubled : backed;
  if (grown > 0xFFFFFFFFu) {
    return false;
  }
  auto *entries =
      static_cast<vz::CarriedEntry *>(vz::AllocateCleared(sizeof(vz::CarriedEntry) * grown));
  if (entries == nullptr) {
    return false;
  }
  for (uint32_t i = 0; i < carry->count; ++i) {
    entries[i] = carry->entries[i];
  }
  if (carry->entries != nullptr) {
    VZFree(carry->entries);
  }
  carry->entries = entries;
  *capacity = static_cast<uint32_t>(grown);
  return true;
}

// One entry from the reader's cursor: the public extended entry tells the
// base in force (its PTS minus its relative PTS).
void AddEntry(const VZMpegSystemIndexEntry &read, Carry *carry, uint64_t *accumulated_base) {
  vz::CarriedEntry &entry = carry->entries[carry->count];
  entry.pts = read.pts;
  entry.position = read.position;
  entry.tag = read.tag;
  const uint64_t previous = carry->count == 0 ? 0 : carry->entries[carry->count - 1].pts;
  // The first entry takes its section's base whatever its PTS: one within
  // reach of 0 modulo 2^64 (just below 2^64) would otherwise be appended at
  // base 0, where its relative PTS cannot be stored.
  if (carry->count > 0 && IsContinuous(entry.pts, previous)) {
    entry.base_increment = 0;
  } else {
    const uint64_t section_base = read.pts - read.relative_pts;
    entry.base_increment = section_base - *accumulated_base;
    *accumulated_base = section_base;
  }
  carry->count += 1;
}

// Reads all entries of the first stream of an existing index in one walk.
// Any failure only means that nothing is carried: a walk that stops on a
// failure instead of at the end carries nothing, since carrying only the
// entries before it would silently drop the rest from the new index.
Carry ReadCarry(VZMpegSystemIndex *reader) {
  Carry carry;
  VZMpegSystemIndexInfo info;
  if (VZMpegSystemIndex_select_stream_pid(reader, 0) != VZ_OK ||
      VZMpegSystemIndex_get_info(reader, &info) != VZ_OK) {
    return carry;
  }
  uint32_t capacity = 0;
  uint64_t accumulated_base = 0;
  for (;;) {
    uint64_t pts = 0;
    uint64_t position = 0;
    uint32_t tag = 0;
    const VZStatus status = VZMpegSystemIndex_get_next_entry(reader, &pts, &position, &tag);
    if (status == VZ_NO_MORE_ENTRIES || status == VZ_PENDING) {
      return carry;
    }
    VZMpegSystemIndexEntry read;
    if (status != VZ_OK || VZMpegSystemIndex_get_current_entry_extended(reader, &read) != VZ_OK ||
        !MakeRoom(reader->file, &carry, &capacity)) {
      DropCarry(&carry);
      return carry;
    }
    AddEntry(read, &carry, &accumulated_base);
  }
}

Carry CarryFromExisting(const char *index_name) {
  const VZFile file = VZOpenFile(index_name, VZ_OPEN_READ);
  if (file == 0) {
    return {};
  }
  VZMpegSystemIndex *reader = nullptr;
  Carry carry;
  if (VZMpegSystemIndex_load(&reader, file) == VZ_OK) {
    carry = ReadCarry(reader);
    VZMpegSystemIndex_close(reader);
  }
  VZCloseFile(file);
  return carry;
}

}  // namespace

extern "C" VZStatus VZMpegSystemIndex_create_file(VZMpegSystemIndex **handle_out,
                                                  const char *index_name, uint8_t flush_flag) {
  if (handle_out == nullptr || index_name == nullptr) {
    return VZ_INVALID_POINTER;
  }
  Carry carry = CarryFromExisting(index_name);

  const VZFile file = VZOpenFile(index_name, VZ_OPEN_WRITE);
  if (file == 0) {
    DropCarry(&carry);
    return VZ_OPEN_FAILED;
  }
  VZMpegSystemIndex *handle = nullptr;
  const VZStatus status = VZMpegSystemIndex_create(&handle, file, flush_flag);
  if (status != VZ_OK) {
    VZCloseFile(file);
    DropCarry(&carry);
    return status;
  }
  handle->owns_file = 1;
  handle->writer.carried = carry.entries;
  handle->writer.carried_count = carry.count;
  *handle_out = handle;
  return VZ_OK;
}

extern "C" VZStatus VZMpegSystemIndex_load_partial_index(VZMpegSystemIndex *handle,
                                                         uint64_t *position_offset_out) {
  if (handle == nullptr || position_offset_out == nullptr) {
    return VZ_INVALID_POINTER;
  }
  // A reader carries nothing. After an entry of its own the carried ones
  // would follow it, out of order.
  if (!vz::IsWriterState(handle->state) || handle->writer.carried_count == 0 ||
      handle->writer.first_pts_written != 0 || handle->writer.entry_added != 0) {
    return VZ_ERROR;
  }
  *position_offset_out = 0;
  handle->writer.carry_in_progress = 1;
  const uint64_t base_before = handle->writer.pts_base;
  uint64_t final_base = base_before;
  for (uint32_t i = 0; i < handle->writer.carried_count; ++i) {
    final_base += handle->writer.carried[i].base_increment;
  }
  uint32_t appended = 0;
  for (; appended < handle->writer.carried_count; ++appended) {
    const vz::CarriedEntry &entry = handle->writer.carried[appended];
    if (VZMpegSystemIndex_add_next_entry(handle, entry.pts, entry.position, entry.tag,
                                         entry.base_increment) != VZ_OK) {
      break;
    }
    if (appended == 0) {
      // A first PTS that cannot be stored does not stop the carry.
      (void)VZMpegSystemIndex_set_first_last_pts(handle, entry.pts, 0, 1);
    }
    *position_offset_out = entry.position + 1;
    handle->writer.carried_last_pts = entry.pts;
  }
  // Entries appended next continue the earlier index's timeline, so they get
  // the base it ended with, also when the carry stopped early. A carry that
  // appended nothing leaves none of that timeline in the new index: its base
  // stays as it was, as if nothing had been carried.
  if (appended > 0) {
    handle->writer.pts_base = final_base;
  } else {
    handle->writer.pts_base = base_before;
  }
  handle->writer.position_offset = *position_offset_out;
  VZFree(handle->writer.carried);
  handle->writer.carried = nullptr;
  handle->writer.carried_count = 0;
  return VZ_OK;
}
