// Reporting the entry under the cursor and stepping through the entries,
// following an index that a writer is still extending.
#include "core/file_io.h"
#include "core/format.h"
#include "core/handle.h"
#include "core/status.h"
#include "reader/tables.h"

namespace {

using namespace vz::format;

struct EntryOut {
  uint64_t *pts;
  uint64_t *position;
  uint32_t *tag;
};

VZStatus Report(const VZMpegSystemIndex &handle, const EntryOut &out) {
  const vz::CoarseEntry &coarse = handle.reader.loaded.coarse[handle.reader.cursor.coarse];
  const vz::FineEntry fine = vz::FineAt(handle, static_cast<uint32_t>(handle.reader.cursor.fine));
  *out.pts = handle.reader.loaded.base + RelativePts(coarse.key, 0) + fine.offset;
  *out.position = fine.position;
  *out.tag = fine.tag;
  return VZ_OK;
}

VZStatus CheckSelected(VZMpegSystemIndex *handle, const EntryOut &out) {
  if (handle == nullptr || out.pts == nullptr || out.position == nullptr || out.tag == nullptr) {
    return VZ_INVALID_POINTER;
  }
  return handle->state == vz::kStateSelected ? VZ_OK : VZ_ERROR;
}

// After a step that failed half way the tables may not match the cursor.
vz::Load RestoreCursorTables(VZMpegSystemIndex *handle) {
  if (vz::CursorNamesEntry(*handle)) {
    return VZ_OK;
  }
  VZ_RETURN_IF_NOT_OK(
      vz::LoadKeptSection(handle, static_cast<uint32_t>(handle->reader.cursor.section)));
  return vz::CursorNamesEntry(*handle) ? VZ_OK : VZ_ERROR;
}

// Looking at other sections loads their tables; put the cursor's back.
vz::Load ReloadCursorSection(VZMpegSystemIndex *handle) {
  if (handle->reader.cursor.section < 0 ||
      handle->reader.loaded.section == handle->reader.cursor.section) {
    return VZ_OK;
  }
  return vz::LoadKeptSection(handle, static_cast<uint32_t>(handle->reader.cursor.section));
}

// Moves to the first complete entry of the first section from `from` on that
// has one. A section whose record is present but holds no complete entry yet
// is passed over, so that nothing of another section is reported as its own.
vz::Load EnterSectionForward(VZMpegSystemIndex *handle, uint32_t from, bool *entered) {
  *entered = false;
  for (uint32_t s = from; s < handle->reader.table.total; ++s) {
    if (!vz::SectionClaimsEntries(handle->reader.table.sections[s])) {
      continue;
    }
    VZ_RETURN_IF_NOT_OK(vz::LoadSection(handle, s));
    if (vz::CompleteFineCount(*handle) > 0) {
      handle->reader.cursor.section = static_cast<int32_t>(s);
      handle->reader.cursor.coarse = 0;
      handle->reader.cursor.fine = 0;
      vz::SettleCoarseForward(handle);
      *entered = true;
      return VZ_OK;
    }
    if (vz::SectionCameUpShort(*handle)) {
      break;  // the file ends here for now; later sections lie beyond
    }
  }
  return ReloadCursorSection(handle);
}

vz::Load EnterSectionBackward(VZMpegSystemIndex *handle, bool *entered) {
  *entered = false;
  for (int32_t s = handle->reader.cursor.section - 1; s >= 0; --s) {
    if (!vz::SectionClaimsEntries(handle->reader.table.sections[s])) {
      continue;
    }
    VZ_RETURN_IF_NOT_OK(vz::LoadKeptSection(handle, static_cast<uint32_t>(s)));
    if (vz::SectionCameUpShort(*handle)) {
      // Entering at the last record read would skip the ones not read: the
      // walk ends here for now, as it does forward at the end of the file.
      return ReloadCursorSection(handle);
    }
    const uint32_t complete = vz::CompleteFineCount(*handle);
    if (complete > 0) {
      handle->reader.cursor.section = s;
      handle->reader.cursor.coarse = static_cast<int32_t>(handle->reader.loaded.coarse_loaded) - 1;
      handle->reader.cursor.fine = static_cast<int32_t>(complete) - 1;
      vz::SettleCoarseBackward(handle);
      *entered = true;
      return VZ_OK;
    }
  }
  return ReloadCursorSection(handle);
}

VZStatus ReadFinishedByte(VZMpegSystemIndex *handle, bool *finished) {
  *finished = false;
  uint8_t byte = 0;
  uint64_t moved = 0;
  VZ_RETURN_IF_ERROR(vz::ReadBytesAt(handle->file, kFinishedOffset, &byte, 1, &moved));
  *finished = moved == 1 && byte != 0;
  return VZ_OK;
}

// One look at what the writer has added past the cursor.
vz::Load LookForward(VZMpegSystemIndex *handle, bool *moved) {
  *moved = false;
  if (handle->reader.cursor.fine < 0) {
    if (handle->reader.selection.restarted != 0) {
      bool found = false;
      VZ_RETURN_IF_ERROR(vz::RereadSelectedStream(handle, &found));
      if (!found) {
        return VZ_OK;  // the new file has no record of the stream yet
      }
    }
    const vz::Load table = vz::ReadSectionTable(handle, 0);
    // A re-created index without a section yet: more may come.
    if (!table.recreated() && table.status() == VZ_ERROR &&
        handle->reader.selection.restarted != 0) {
      return VZ_OK;
    }
    VZ_RETURN_IF_NOT_OK(table);
    return EnterSectionForward(handle, 0, moved);
  }
  const auto current = static_cast<uint32_t>(handle->reader.cursor.section);
  VZ_RETURN_IF_NOT_OK(vz::ReadSectionTable(handle, current));
  if (current < handle->reader.table.total) {
    VZ_RETURN_IF_NOT_OK(vz::RefreshSection(handle, current, true));
  }
  if (vz::CursorNamesEntry(*handle) &&
      static_cast<uint32_t>(handle->reader.cursor.fine) + 1 < vz::CompleteFineCount(*handle)) {
    handle->reader.cursor.fine += 1;
    vz::SettleCoarseForward(handle);
    *moved = true;
    return VZ_OK;
  }
  return EnterSectionForward(handle, current + 1, moved);
}

// At the end of what the reader knows. The finished byte is the writer's last
// write, so once it reads 1 one more look sees every entry there will be.
vz::Load StepPastKnownEnd(VZMpegSystemIndex *handle) {
  for (int look = 0; look < 2; ++look) {
    bool moved = false;
    VZ_RETURN_IF_NOT_OK(LookForward(handle, &moved));
    if (moved) {
      return VZ_OK;
    }
    bool finished = false;
    VZ_RETURN_IF_ERROR(ReadFinishedByte(handle, &finished));
    if (!finished) {
      return VZ_PENDING;
    }
  }
  return VZ_NO_MORE_ENTRIES;
}

// Moves the cursor to the next entry (VZ_OK), or says why not. When it
// finds the file re-created nothing it did counts.
vz::Load StepForward(VZMpegSystemIndex *handle) {
  if (handle->reader.cursor.fine >= 0) {
    VZ_RETURN_IF_NOT_OK(RestoreCursorTables(handle));
    if (static_cast<uint32_t>(handle->reader.cursor.fine) + 1 < vz::CompleteFineCount(*handle)) {
      // Within the loaded entries: no file access.
      handle->reader.cursor.fine += 1;
      vz::SettleCoarseForward(handle);
      return VZ_OK;
    }
  }
  return StepPastKnownEnd(handle);
}

// get_next_entry without the report: moves the cursor to the next entry.
VZStatus Advance(VZMpegSystemIndex *handle) {
  vz::Load step = StepForward(handle);
  if (step.recreated()) {
    // The index was re-created: go on with the new file's first entry.
    VZ_RETURN_IF_ERROR(vz::RestartOnNewFile(handle));
    step = StepForward(handle);
    if (step.recreated()) {
      VZ_RETURN_IF_ERROR(vz::RestartOnNewFile(handle));
      return VZ_PENDING;
    }
  }
  return step.status();
}

void ReportExtended(const VZMpegSystemIndex &handle, VZMpegSystemIndexEntry *entry) {
  const EntryOut out = {&entry->pts, &entry->position, &entry->tag};
  (void)Report(handle, out);
  entry->relative_pts = entry->pts - handle.reader.loaded.base;
}

uint32_t Min(uint32_t a, uint32_t b) { return a < b ? a : b; }

}  // namespace

extern "C" VZStatus VZMpegSystemIndex_get_current_entry(VZMpegSystemIndex *handle,
                                                        uint64_t *pts_out, uint64_t *position_out,
                                                        uint32_t *tag_out) {
  const EntryOut out = {pts_out, position_out, tag_out};
  VZ_RETURN_IF_ERROR(CheckSelected(handle, out));
  if (!vz::CursorNamesEntry(*handle)) {
    return VZ_ERROR;
  }
  return Report(*handle, out);
}

extern "C" VZStatus VZMpegSystemIndex_get_current_entry_extended(VZMpegSystemIndex *handle,
                                                                 VZMpegSystemIndexEntry *entry) {
  if (handle == nullptr || entry == nullptr) {
    return VZ_INVALID_POINTER;
  }
  if (handle->state != vz::kStateSelected) {
    return VZ_ERROR;
  }
  if (!vz::CursorNamesEntry(*handle)) {
    return VZ_ERROR;
  }
  ReportExtended(*handle, entry);
  return VZ_OK;
}

extern "C" VZStatus VZMpegSystemIndex_get_next_entry(VZMpegSystemIndex *handle, uint64_t *pts_out,
                                                     uint64_t *position_out, uint32_t *tag_out) {
  const EntryOut out = {pts_out, position_out, tag_out};
  VZ_RETURN_IF_ERROR(CheckSelected(handle, out));
  VZ_RETURN_IF_ERROR(Advance(handle));
  return Report(*handle, out);
}

extern "C" VZStatus VZMpegSystemIndex_get_next_entries(VZMpegSystemIndex *handle,
                                                       VZMpegSystemIndexEntry *entries,
                                                       uint32_t capacity, uint32_t *count_out) {
  if (handle == nullptr || entries == nullptr || count_out == nullptr) {
    return VZ_INVALID_POINTER;
  }
  *count_out = 0;
  if (handle->state != vz::kStateSelected) {
    return VZ_ERROR;
  }
  uint32_t filled = 0;
  VZStatus status = VZ_OK;
  while (filled < capacity) {
    const uint32_t complete = vz::CompleteFineCount(*handle);
    if (handle->reader.cursor.fine >= 0 && vz::CursorNamesEntry(*handle) &&
        static_cast<uint32_t>(handle->reader.cursor.fine) + 1 < complete) {
      // Within the loaded entries, as a step would go, without its checks
      // per entry: the tables stay as they are until the last of them.
      const uint32_t run =
          Min(complete - 1 - static_cast<uint32_t>(handle->reader.cursor.fine), capacity - filled);
      for (uint32_t i = 0; i < run; ++i) {
        handle->reader.cursor.fine += 1;
        vz::SettleCoarseForward(handle);
        ReportExtended(*handle, &entries[filled++]);
      }
      continue;
    }
    status = Advance(handle);
    if (status != VZ_OK) {
      break;
    }
    ReportExtended(*handle, &entries[filled++]);
  }
  *count_out = filled;
  return status;
}

extern "C" VZStatus VZMpegSystemIndex_get_previous_entry(VZMpegSystemIndex *handle,
                                                         uint64_t *pts_out, uint64_t *position_out,
                                                         uint32_t *tag_out) {
  const EntryOut out = {pts_out, position_out, tag_out};
  VZ_RETURN_IF_ERROR(CheckSelected(handle, out));
  if (handle->reader.cursor.fine < 0) {
    return VZ_NO_MORE_ENTRIES;
  }
  bool entered = true;
  vz::Load back = RestoreCursorTables(handle);
  if (back.ok() && handle->reader.cursor.fine == 0) {
    back = EnterSectionBackward(handle, &entered);
    if (back.ok()) {
      return entered ? Report(*handle, out) : VZ_NO_MORE_ENTRIES;
    }
  }
  if (back.recreated()) {
    // The index was re-created: the cursor goes before its first entry.
    VZ_RETURN_IF_ERROR(vz::RestartOnNewFile(handle));
    return VZ_NO_MORE_ENTRIES;
  }
  VZ_RETURN_IF_ERROR(back.status());
  handle->reader.cursor.fine -= 1;
  vz::SettleCoarseBackward(handle);
  return Report(*handle, out);
}
