#include "reader/tables.h"

#include "core/file_io.h"
#include "core/format.h"
#include "core/status.h"

namespace vz {
namespace {

using namespace format;

// The cursor is a signed 32-bit index.
constexpr uint32_t kMaxFineRecords = 0x7FFFFFFE;

template <typename T>
T Min(T a, T b) {
  return a < b ? a : b;
}

// Reads the fields after the present byte; clears the present byte when the
// file ends first.
VZStatus ReadSectionRecord(FieldReader &reader, SectionEntry *section) {
  if (!reader.Read(&section->start) || !reader.Read(&section->last) ||
      !reader.Read(&section->base) || !reader.Read(&section->block_position) ||
      !reader.Read(&section->coarse_count) || !reader.Read(&section->fine_count)) {
    section->present = 0;
    return reader.status();
  }
  return VZ_OK;
}

VZStatus ReadCoarseRecords(VZMpegSystemIndex *handle, const SectionEntry &section) {
  for (CoarseEntry &coarse : handle->coarse) {
    coarse = {};
  }
  handle->coarse_loaded = 0;
  const uint32_t count = Min(section.coarse_count, kMaxCoarse);
  if (count == 0) {
    return VZ_OK;
  }
  VZ_RETURN_IF_ERROR(SeekTo(handle->file, section.block_position));
  FieldReader reader(handle->file);
  for (uint32_t i = 0; i < count; ++i) {
    CoarseEntry coarse = {};
    if (!reader.Read(&coarse.key) || !reader.Read(&coarse.first_fine) ||
        !reader.Read(&coarse.fine_count)) {
      return reader.status();
    }
    handle->coarse[i] = coarse;
    handle->coarse_loaded = i + 1;
  }
  return VZ_OK;
}

void DropFineArray(VZMpegSystemIndex *handle) {
  if (handle->fine != nullptr) {
    VZFree(handle->fine);
  }
  handle->fine = nullptr;
  handle->fine_capacity = 0;
  handle->fine_loaded = 0;
}

// Grows the fine array to hold `wanted` records, but never beyond what the
// file's size can back: a damaged count must not become a huge allocation.
VZStatus ReserveFineRecords(VZMpegSystemIndex *handle, uint64_t data_start, uint32_t wanted) {
  if (wanted <= handle->fine_capacity) {
    return VZ_OK;
  }
  uint64_t file_size = 0;
  VZ_RETURN_IF_ERROR(QueryFileSize(handle->file, &file_size));
  const uint64_t backed64 = file_size > data_start ? (file_size - data_start) / kFineRecordSize : 0;
  const uint32_t backed = static_cast<uint32_t>(Min<uint64_t>(backed64, kMaxFineRecords));
  const uint32_t target = Min(wanted, backed);
  if (target <= handle->fine_capacity) {
    return VZ_OK;
  }
  // Doubling keeps a follower's repeated growth linear.
  const uint64_t doubled = uint64_t{handle->fine_capacity} * 2;
  const uint32_t capacity =
      static_cast<uint32_t>(Min<uint64_t>(backed, doubled > target ? doubled : uint64_t{target}));
  auto *grown = static_cast<FineEntry *>(AllocateCleared(sizeof(FineEntry) * capacity));
  if (grown == nullptr) {
    DropFineArray(handle);
    handle->tables_section = -1;
    return VZ_NO_MEMORY;
  }
  for (uint32_t i = 0; i < handle->fine_loaded; ++i) {
    grown[i] = handle->fine[i];
  }
  const uint32_t kept = handle->fine_loaded;
  DropFineArray(handle);
  handle->fine = grown;
  handle->fine_capacity = capacity;
  handle->fine_loaded = kept;
  return VZ_OK;
}

VZStatus ReadFineRecords(VZMpegSystemIndex *handle, const SectionEntry &section) {
  const uint64_t data_start = uint64_t{section.block_position} + kCoarseBlockSize;
  const uint32_t claimed = Min(section.fine_count, kMaxFineRecords);
  VZ_RETURN_IF_ERROR(ReserveFineRecords(handle, data_start, claimed));
  const uint32_t limit = Min(claimed, handle->fine_capacity);
  const uint32_t first = handle->fine_loaded;
  if (first >= limit) {
    return VZ_OK;
  }
  VZ_RETURN_IF_ERROR(SeekTo(handle->file, data_start + uint64_t{first} * kFineRecordSize));
  FieldReader reader(handle->file);
  for (uint32_t i = first; i < limit; ++i) {
    FineEntry fine = {};
    if (!reader.Read(&fine.offset) || !reader.Read(&fine.position) || !reader.Read(&fine.tag)) {
      return reader.status();
    }
    handle->fine[i] = fine;
    handle->fine_loaded = i + 1;
  }
  return VZ_OK;
}

}  // namespace

bool SectionCameUpShort(const VZMpegSystemIndex &handle) { return handle.tables_short != 0; }

bool SectionClaimsEntries(const SectionEntry &section) {
  return section.present != 0 && section.coarse_count != 0 && section.fine_count != 0;
}

VZStatus ReadSectionsUntilClaim(VZMpegSystemIndex *handle, uint32_t from, uint32_t claim_from) {
  const StreamEntry &stream = handle->streams[handle->selected_stream];
  VZ_RETURN_IF_ERROR(SeekTo(
      handle->file, uint64_t{stream.section_table_position} + uint64_t{from} * kSectionRecordSize));
  handle->section_total = from;
  handle->section_table_cut = 0;
  FieldReader reader(handle->file);
  for (uint32_t s = from; s < kMaxSections; ++s) {
    // A record cut short by the end of the file counts as not there yet, and
    // leaves what an earlier read stored in its place alone.
    SectionEntry section = {};
    if (!reader.Read(&section.present)) {
      return reader.status();
    }
    if (section.present == 0) {
      handle->sections[s] = section;
      return s == 0 ? VZ_ERROR : VZ_OK;
    }
    VZ_RETURN_IF_ERROR(ReadSectionRecord(reader, &section));
    if (section.present == 0) {
      return VZ_OK;
    }
    handle->sections[s] = section;
    handle->section_total = s + 1;
    if (s >= claim_from && s + 1 < kMaxSections && SectionClaimsEntries(section)) {
      handle->section_table_cut = 1;
      return VZ_OK;
    }
  }
  return VZ_OK;
}

VZStatus ReadSectionTable(VZMpegSystemIndex *handle, uint32_t from) {
  return ReadSectionsUntilClaim(handle, from, kMaxSections);
}

VZStatus LoadSection(VZMpegSystemIndex *handle, uint32_t section_index) {
  const SectionEntry section = handle->sections[section_index];
  const bool same_section = handle->tables_section == static_cast<int32_t>(section_index) &&
                            handle->tables_block == section.block_position &&
                            handle->tables_base == section.base;
  // Complete records never change once written; only what follows them is read again.
  const uint32_t kept = same_section ? Min(CompleteFineCount(*handle), section.fine_count) : 0;
  handle->fine_loaded = Min(kept, handle->fine_capacity);
  handle->tables_section = static_cast<int32_t>(section_index);
  handle->tables_block = section.block_position;
  handle->tables_base = section.base;
  handle->tables_coarse_count = section.coarse_count;
  handle->tables_fine_count = section.fine_count;
  handle->tables_short = 0;
  VZ_RETURN_IF_ERROR(ReadCoarseRecords(handle, section));
  VZ_RETURN_IF_ERROR(ReadFineRecords(handle, section));
  handle->tables_short = handle->coarse_loaded < Min(section.coarse_count, kMaxCoarse) ||
                         handle->fine_loaded < Min(section.fine_count, kMaxFineRecords);
  return VZ_OK;
}

VZStatus RefreshSection(VZMpegSystemIndex *handle, uint32_t section_index) {
  const SectionEntry &section = handle->sections[section_index];
  const bool unchanged = handle->tables_section == static_cast<int32_t>(section_index) &&
                         handle->tables_block == section.block_position &&
                         handle->tables_base == section.base &&
                         handle->tables_coarse_count == section.coarse_count &&
                         handle->tables_fine_count == section.fine_count &&
                         CompleteFineCount(*handle) == section.fine_count;
  return unchanged ? VZ_OK : LoadSection(handle, section_index);
}

uint32_t CompleteFineCount(const VZMpegSystemIndex &handle) {
  if (handle.tables_section < 0 || handle.coarse_loaded == 0) {
    return 0;
  }
  const CoarseEntry &last = handle.coarse[handle.coarse_loaded - 1];
  const uint64_t covered = uint64_t{last.first_fine} + last.fine_count;
  const uint32_t counted = Min(handle.tables_fine_count, handle.fine_loaded);
  return static_cast<uint32_t>(Min<uint64_t>(counted, covered));
}

bool CursorNamesEntry(const VZMpegSystemIndex &handle) {
  return handle.cur_section >= 0 && handle.tables_section == handle.cur_section &&
         handle.cur_fine >= 0 &&
         static_cast<uint32_t>(handle.cur_fine) < CompleteFineCount(handle) &&
         handle.cur_coarse >= 0 && static_cast<uint32_t>(handle.cur_coarse) < handle.coarse_loaded;
}

void SettleCoarseForward(VZMpegSystemIndex *handle) {
  const auto fine = static_cast<uint32_t>(handle->cur_fine);
  while (static_cast<uint32_t>(handle->cur_coarse) + 1 < handle->coarse_loaded &&
         handle->coarse[handle->cur_coarse + 1].first_fine <= fine) {
    ++handle->cur_coarse;
  }
}

void SettleCoarseBackward(VZMpegSystemIndex *handle) {
  const auto fine = static_cast<uint32_t>(handle->cur_fine);
  while (handle->cur_coarse > 0 && handle->coarse[handle->cur_coarse].first_fine > fine) {
    --handle->cur_coarse;
  }
}

VZStatus ReadFirstSectionBase(VZMpegSystemIndex *handle, uint64_t *base) {
  *base = 0;
  const StreamEntry &stream = handle->streams[handle->selected_stream];
  VZ_RETURN_IF_ERROR(SeekTo(handle->file, stream.section_table_position));
  FieldReader reader(handle->file);
  SectionEntry first = {};
  if (!reader.Read(&first.present) || first.present == 0 || !reader.Read(&first.start) ||
      !reader.Read(&first.last) || !reader.Read(&first.base)) {
    return reader.status();
  }
  *base = first.base;
  return VZ_OK;
}

}  // namespace vz
