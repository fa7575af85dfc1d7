#include "reader/tables.h"

#include "core/file_io.h"
#include "core/format.h"
#include "core/records.h"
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

uint8_t *FineBytes(const VZMpegSystemIndex &handle, uint32_t fine) {
  return handle.block_bytes + kCoarseBlockSize + uint64_t{fine} * kFineRecordSize;
}

// Coarse records whole within `size` bytes, up to `wanted`.
void DecodeCoarseRecords(VZMpegSystemIndex *handle, const uint8_t *bytes, uint64_t size,
                         uint32_t wanted) {
  const auto whole = static_cast<uint32_t>(Min<uint64_t>(size / kCoarseRecordSize, wanted));
  for (uint32_t i = 0; i < whole; ++i) {
    handle->coarse[i] = DecodeCoarseRecord(bytes + uint64_t{i} * kCoarseRecordSize);
  }
  handle->coarse_loaded = whole;
}

void DropBlock(VZMpegSystemIndex *handle) {
  if (handle->block_bytes != nullptr) {
    VZFree(handle->block_bytes);
  }
  handle->block_bytes = nullptr;
  handle->fine_capacity = 0;
  handle->fine_loaded = 0;
}

// Grows the block buffer to hold `wanted` fine records, but never beyond what
// the file's size can back: a damaged count must not become a huge allocation.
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
  auto *grown = static_cast<uint8_t *>(
      AllocateCleared(kCoarseBlockSize + uint64_t{capacity} * kFineRecordSize));
  if (grown == nullptr) {
    DropBlock(handle);
    handle->tables_section = -1;
    return VZ_NO_MEMORY;
  }
  const uint32_t kept = handle->fine_loaded;
  if (kept > 0) {
    const uint8_t *from = FineBytes(*handle, 0);
    uint8_t *to = grown + kCoarseBlockSize;
    for (uint64_t i = 0; i < uint64_t{kept} * kFineRecordSize; ++i) {
      to[i] = from[i];
    }
  }
  DropBlock(handle);
  handle->block_bytes = grown;
  handle->fine_capacity = capacity;
  handle->fine_loaded = kept;
  return VZ_OK;
}

// Nothing kept: the coarse block and the fine records behind it come in one read.
VZStatus ReadWholeBlock(VZMpegSystemIndex *handle, const SectionEntry &section, uint32_t coarse,
                        uint32_t fine) {
  uint64_t moved = 0;
  VZ_RETURN_IF_ERROR(ReadBytesAt(handle->file, section.block_position, handle->block_bytes,
                                 kCoarseBlockSize + uint64_t{fine} * kFineRecordSize, &moved));
  DecodeCoarseRecords(handle, handle->block_bytes, Min<uint64_t>(moved, kCoarseBlockSize), coarse);
  handle->fine_loaded = moved > kCoarseBlockSize
                            ? static_cast<uint32_t>((moved - kCoarseBlockSize) / kFineRecordSize)
                            : 0;
  return VZ_OK;
}

VZStatus ReadCoarseRecords(VZMpegSystemIndex *handle, const SectionEntry &section,
                           uint32_t coarse) {
  if (coarse == 0) {
    return VZ_OK;
  }
  uint64_t moved = 0;
  VZ_RETURN_IF_ERROR(ReadBytesAt(handle->file, section.block_position, handle->table_bytes,
                                 uint64_t{coarse} * kCoarseRecordSize, &moved));
  DecodeCoarseRecords(handle, handle->table_bytes, moved, coarse);
  return VZ_OK;
}

// Fine records from the first not kept up to `limit`.
VZStatus ReadNewFineRecords(VZMpegSystemIndex *handle, const SectionEntry &section,
                            uint32_t limit) {
  const uint32_t first = handle->fine_loaded;
  if (first >= limit) {
    return VZ_OK;
  }
  const uint64_t data_start = uint64_t{section.block_position} + kCoarseBlockSize;
  uint64_t moved = 0;
  VZ_RETURN_IF_ERROR(ReadBytesAt(handle->file, data_start + uint64_t{first} * kFineRecordSize,
                                 FineBytes(*handle, first),
                                 uint64_t{limit - first} * kFineRecordSize, &moved));
  handle->fine_loaded = first + static_cast<uint32_t>(moved / kFineRecordSize);
  return VZ_OK;
}

}  // namespace

bool SectionCameUpShort(const VZMpegSystemIndex &handle) { return handle.tables_short != 0; }

bool SectionClaimsEntries(const SectionEntry &section) {
  return section.present != 0 && section.coarse_count != 0 && section.fine_count != 0;
}

VZStatus ReadSectionTable(VZMpegSystemIndex *handle, uint32_t from) {
  const StreamEntry &stream = handle->streams[handle->selected_stream];
  VZ_RETURN_IF_ERROR(SeekTo(
      handle->file, uint64_t{stream.section_table_position} + uint64_t{from} * kSectionRecordSize));
  handle->section_total = from;
  uint64_t moved = 0;
  VZ_RETURN_IF_ERROR(ReadBytes(handle->file, handle->table_bytes,
                               uint64_t{kMaxSections - from} * kSectionRecordSize, &moved));
  for (uint32_t s = from; s < kMaxSections; ++s) {
    const uint64_t at = uint64_t{s - from} * kSectionRecordSize;
    const uint8_t *record = handle->table_bytes + at;
    if (moved <= at) {
      return VZ_OK;
    }
    if (record[kSectionPresentOffset] == 0) {
      handle->sections[s] = {};
      return s == 0 ? VZ_ERROR : VZ_OK;
    }
    // A record cut short by the end of the file counts as not there yet, and
    // leaves what an earlier read stored in its place alone.
    if (moved < at + kSectionRecordSize) {
      return VZ_OK;
    }
    handle->sections[s] = DecodeSectionRecord(record);
    handle->section_total = s + 1;
  }
  return VZ_OK;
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
  for (CoarseEntry &coarse : handle->coarse) {
    coarse = {};
  }
  handle->coarse_loaded = 0;
  const uint32_t coarse = Min(section.coarse_count, kMaxCoarse);
  const uint32_t claimed = Min(section.fine_count, kMaxFineRecords);
  VZ_RETURN_IF_ERROR(
      ReserveFineRecords(handle, uint64_t{section.block_position} + kCoarseBlockSize, claimed));
  const uint32_t limit = Min(claimed, handle->fine_capacity);
  if (handle->fine_loaded == 0 && limit > 0) {
    VZ_RETURN_IF_ERROR(ReadWholeBlock(handle, section, coarse, limit));
  } else {
    VZ_RETURN_IF_ERROR(ReadCoarseRecords(handle, section, coarse));
    VZ_RETURN_IF_ERROR(ReadNewFineRecords(handle, section, limit));
  }
  handle->tables_short = handle->coarse_loaded < coarse || handle->fine_loaded < claimed;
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
  uint8_t record[kSectionRecordSize] = {};
  uint64_t moved = 0;
  VZ_RETURN_IF_ERROR(
      ReadBytesAt(handle->file, stream.section_table_position, record, sizeof record, &moved));
  // The base is the last field needed; what follows it may be cut off.
  if (moved < kSectionBaseOffset + 8) {
    return VZ_OK;
  }
  const SectionEntry first = DecodeSectionRecord(record);
  if (first.present != 0) {
    *base = first.base;
  }
  return VZ_OK;
}

FineEntry FineAt(const VZMpegSystemIndex &handle, uint32_t fine) {
  return DecodeFineRecord(FineBytes(handle, fine));
}

uint32_t FineOffsetAt(const VZMpegSystemIndex &handle, uint32_t fine) {
  return DecodeFineOffset(FineBytes(handle, fine));
}

}  // namespace vz
