// Recreating an index by name while keeping the entries of the one it replaces.
#include "core/file_io.h"
#include "core/handle.h"
#include "core/status.h"
#include "vz_mpeg_system_index.h"

namespace {

// PTS steps larger than this mark a place where the earlier index changed
// its base; the carry re-creates the change there.
constexpr uint64_t kMaxContinuousStep = 0x20000;

struct Carry {
  vz::CarriedEntry *entries = nullptr;
  uint32_t count = 0;
};

// Counts the entries up to the end of the index. A walk that stops on a
// failure instead of at the end counts nothing: carrying only the entries
// before the failure would silently drop the rest from the new index.
uint32_t CountEntries(VZMpegSystemIndex *reader) {
  uint32_t count = 0;
  uint64_t pts = 0;
  uint64_t position = 0;
  uint32_t tag = 0;
  VZStatus status;
  while ((status = VZMpegSystemIndex_get_next_entry(reader, &pts, &position, &tag)) == VZ_OK) {
    ++count;
  }
  return status == VZ_NO_MORE_ENTRIES || status == VZ_PENDING ? count : 0;
}

bool IsContinuous(uint64_t pts, uint64_t previous) {
  return pts + kMaxContinuousStep - previous < 2 * kMaxContinuousStep + 1;
}

// Fills the array with the reader's entries from the first on; false when
// any of them cannot be read.
bool ReadEntries(VZMpegSystemIndex *reader, vz::CarriedEntry *entries, uint32_t count) {
  uint64_t accumulated_base = 0;
  for (uint32_t i = 0; i < count; ++i) {
    vz::CarriedEntry &entry = entries[i];
    if (VZMpegSystemIndex_get_next_entry(reader, &entry.pts, &entry.position, &entry.tag) !=
        VZ_OK) {
      return false;
    }
    const uint64_t previous = i == 0 ? 0 : entries[i - 1].pts;
    if (IsContinuous(entry.pts, previous)) {
      entry.base_increment = 0;
    } else {
      const uint64_t section_base = reader->tables_base;
      entry.base_increment = section_base - accumulated_base;
      accumulated_base = section_base;
    }
  }
  return true;
}

// Reads all entries of the first stream of an existing index. Any failure
// only means that nothing is carried.
Carry ReadCarry(VZMpegSystemIndex *reader) {
  Carry carry;
  VZMpegSystemIndexInfo info;
  if (VZMpegSystemIndex_select_stream_pid(reader, 0) != VZ_OK ||
      VZMpegSystemIndex_get_info(reader, &info) != VZ_OK) {
    return carry;
  }
  const uint32_t count = CountEntries(reader);
  if (count == 0) {
    return carry;
  }
  auto *entries =
      static_cast<vz::CarriedEntry *>(vz::AllocateCleared(sizeof(vz::CarriedEntry) * count));
  if (entries == nullptr) {
    return carry;
  }
  if (VZMpegSystemIndex_select_stream_pid(reader, 0) != VZ_OK ||
      !ReadEntries(reader, entries, count)) {
    VZFree(entries);
    return carry;
  }
  carry.entries = entries;
  carry.count = count;
  return carry;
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

void DropCarry(Carry *carry) {
  if (carry->entries != nullptr) {
    VZFree(carry->entries);
  }
  *carry = {};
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
  handle->carried = carry.entries;
  handle->carried_count = carry.count;
  *handle_out = handle;
  return VZ_OK;
}

extern "C" VZStatus VZMpegSystemIndex_load_partial_index(VZMpegSystemIndex *handle,
                                                         uint64_t *position_offset_out) {
  if (handle == nullptr || position_offset_out == nullptr) {
    return VZ_INVALID_POINTER;
  }
  // After an entry of its own the carried ones would follow it, out of order.
  if (handle->carried_count == 0 || handle->first_pts_written != 0 || handle->entry_added != 0) {
    return VZ_ERROR;
  }
  *position_offset_out = 0;
  handle->carry_in_progress = 1;
  uint64_t final_base = handle->pts_base;
  for (uint32_t i = 0; i < handle->carried_count; ++i) {
    final_base += handle->carried[i].base_increment;
  }
  uint32_t appended = 0;
  for (; appended < handle->carried_count; ++appended) {
    const vz::CarriedEntry &entry = handle->carried[appended];
    if (VZMpegSystemIndex_add_next_entry(handle, entry.pts, entry.position, entry.tag,
                                         entry.base_increment) != VZ_OK) {
      break;
    }
    if (appended == 0) {
      // A first PTS that cannot be stored does not stop the carry.
      (void)VZMpegSystemIndex_set_first_last_pts(handle, entry.pts, 0, 1);
    }
    *position_offset_out = entry.position + 1;
    handle->carried_last_pts = entry.pts;
  }
  // Entries appended next continue the earlier index's timeline, so they get
  // the base it ended with, also when the carry stopped early.
  handle->pts_base = final_base;
  handle->position_offset = *position_offset_out;
  VZFree(handle->carried);
  handle->carried = nullptr;
  handle->carried_count = 0;
  return VZ_OK;
}
