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

// A record the reader kept that claimed entries still claims at least as
// many, from the same place with the same start and base: records that a
// writer has committed never change otherwise.
bool StillHolds(const SectionEntry &kept, const SectionEntry &now) {
  return !SectionClaimsEntries(kept) ||
         (now.present != 0 && now.start == kept.start && now.base == kept.base &&
          now.block_position == kept.block_position && now.coarse_count >= kept.coarse_count &&
          now.fine_count >= kept.fine_count);
}

// A read came up short before the end of bytes the reader kept: either the
// platform moved less for now, or the file is no longer the one it read.
VZStatus CheckKeptEnd(VZMpegSystemIndex *handle, uint64_t kept_end) {
  uint64_t size = 0;
  VZ_RETURN_IF_ERROR(QueryFileSize(handle->file, &size));
  if (size < kept_end) {
    handle->stale = 1;
  }
  return VZ_OK;
}

uint64_t SectionRecordAt(const VZMpegSystemIndex &handle, uint32_t section) {
  return uint64_t{handle.streams[handle.selected_stream].section_table_position} +
         uint64_t{section} * kSectionRecordSize;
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
  const uint32_t kept = handle->section_total;
  const auto kept_claims = [&](uint32_t s) {
    return s < kept && SectionClaimsEntries(handle->sections[s]);
  };
  VZ_RETURN_IF_ERROR(SeekTo(handle->file, SectionRecordAt(*handle, from)));
  handle->section_total = from;
  uint64_t moved = 0;
  VZ_RETURN_IF_ERROR(ReadBytes(handle->file, handle->table_bytes,
                               uint64_t{kMaxSections - from} * kSectionRecordSize, &moved));
  for (uint32_t s = from; s < kMaxSections; ++s) {
    const uint64_t at = uint64_t{s - from} * kSectionRecordSize;
    const uint8_t *record = handle->table_bytes + at;
    // A record cut short by the end of the file counts as not there yet, and
    // leaves what an earlier read stored in its place alone.
    if (moved < at + kSectionRecordSize && (moved <= at || record[kSectionPresentOffset] != 0)) {
      return kept_claims(s) ? CheckKeptEnd(handle, SectionRecordAt(*handle, kept)) : VZ_OK;
    }
    if (record[kSectionPresentOffset] == 0) {
      if (kept_claims(s)) {
        handle->stale = 1;  // fewer sections than were read before
      }
      handle->sections[s] = {};
      return s == 0 ? VZ_ERROR : VZ_OK;
    }
    const SectionEntry now = DecodeSectionRecord(record);
    if (s < kept && !StillHolds(handle->sections[s], now)) {
      handle->stale = 1;
    }
    handle->sections[s] = now;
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
  // What was kept is checked against the file: the coarse records, and the
  // last kept fine record, which is read again with the new ones.
  CoarseEntry kept_coarse[kMaxCoarse];
  const uint32_t kept_coarse_count = kept > 0 ? handle->coarse_loaded : 0;
  for (uint32_t c = 0; c < kept_coarse_count; ++c) {
    kept_coarse[c] = handle->coarse[c];
  }
  uint8_t kept_last[kFineRecordSize] = {};
  if (kept > 0) {
    const uint8_t *last = FineBytes(*handle, kept - 1);
    for (uint32_t i = 0; i < kFineRecordSize; ++i) {
      kept_last[i] = last[i];
    }
  }
  handle->fine_loaded = kept > 0 ? kept - 1 : 0;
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
  if (kept == 0) {
    return VZ_OK;
  }
  for (uint32_t c = 0; c < kept_coarse_count && c < handle->coarse_loaded; ++c) {
    const CoarseEntry &now = handle->coarse[c];
    if (now.key != kept_coarse[c].key || now.first_fine != kept_coarse[c].first_fine ||
        now.fine_count < kept_coarse[c].fine_count) {
      handle->stale = 1;
      return VZ_OK;
    }
  }
  const uint64_t data_start = uint64_t{section.block_position} + kCoarseBlockSize;
  if (handle->fine_loaded < kept || handle->coarse_loaded < Min(kept_coarse_count, coarse)) {
    return CheckKeptEnd(handle, data_start + uint64_t{kept} * kFineRecordSize);
  }
  const uint8_t *last = FineBytes(*handle, kept - 1);
  for (uint32_t i = 0; i < kFineRecordSize; ++i) {
    if (last[i] != kept_last[i]) {
      handle->stale = 1;
      return VZ_OK;
    }
  }
  return VZ_OK;
}

VZStatus RefreshSection(VZMpegSystemIndex *handle, uint32_t section_index, bool verify) {
  const SectionEntry &section = handle->sections[section_index];
  const bool unchanged = handle->tables_section == static_cast<int32_t>(section_index) &&
                         handle->tables_block == section.block_position &&
                         handle->tables_base == section.base &&
                         handle->tables_coarse_count == section.coarse_count &&
                         handle->tables_fine_count == section.fine_count &&
                         CompleteFineCount(*handle) == section.fine_count;
  if (!unchanged) {
    return LoadSection(handle, section_index);
  }
  return verify ? VerifyLastFineRecord(handle) : VZ_OK;
}

VZStatus VerifyLastFineRecord(VZMpegSystemIndex *handle) {
  const uint32_t complete = CompleteFineCount(*handle);
  if (complete == 0) {
    return VZ_OK;
  }
  const uint64_t at =
      uint64_t{handle->tables_block} + kCoarseBlockSize + uint64_t{complete - 1} * kFineRecordSize;
  uint8_t bytes[kFineRecordSize];
  uint64_t moved = 0;
  VZ_RETURN_IF_ERROR(ReadBytesAt(handle->file, at, bytes, sizeof bytes, &moved));
  if (moved < sizeof bytes) {
    return CheckKeptEnd(handle, at + kFineRecordSize);
  }
  const uint8_t *kept = FineBytes(*handle, complete - 1);
  for (uint32_t i = 0; i < kFineRecordSize; ++i) {
    if (bytes[i] != kept[i]) {
      handle->stale = 1;
      break;
    }
  }
  return VZ_OK;
}

VZStatus LoadKeptSection(VZMpegSystemIndex *handle, uint32_t section_index) {
  uint8_t record[kSectionRecordSize];
  uint64_t moved = 0;
  const uint64_t at = SectionRecordAt(*handle, section_index);
  VZ_RETURN_IF_ERROR(ReadBytesAt(handle->file, at, record, sizeof record, &moved));
  if (moved < sizeof record) {
    VZ_RETURN_IF_ERROR(CheckKeptEnd(handle, at + kSectionRecordSize));
  } else {
    const SectionEntry now = DecodeSectionRecord(record);
    if (!StillHolds(handle->sections[section_index], now)) {
      handle->stale = 1;
    } else if (now.present != 0) {
      handle->sections[section_index] = now;
    }
  }
  if (handle->stale != 0) {
    return VZ_OK;
  }
  return LoadSection(handle, section_index);
}

void ForgetTables(VZMpegSystemIndex *handle) {
  handle->tables_section = -1;
  handle->fine_loaded = 0;
  handle->coarse_loaded = 0;
  handle->section_total = 0;
  handle->cur_section = -1;
  handle->cur_coarse = -1;
  handle->cur_fine = -1;
  handle->stale = 0;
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
