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

template <typename T>
T Max(T a, T b) {
  return a < b ? b : a;
}

uint8_t *FineBytes(const VZMpegSystemIndex &handle, uint32_t fine) {
  return handle.reader.loaded.block_bytes + kCoarseBlockSize + uint64_t{fine} * kFineRecordSize;
}

bool SameBytes(const uint8_t *a, const uint8_t *b, uint64_t size) {
  for (uint64_t i = 0; i < size; ++i) {
    if (a[i] != b[i]) {
      return false;
    }
  }
  return true;
}

void CopyBytes(uint8_t *to, const uint8_t *from, uint64_t size) {
  for (uint64_t i = 0; i < size; ++i) {
    to[i] = from[i];
  }
}

// Coarse records whole within `size` bytes, up to `wanted`.
void DecodeCoarseRecords(VZMpegSystemIndex *handle, const uint8_t *bytes, uint64_t size,
                         uint32_t wanted) {
  const auto whole = static_cast<uint32_t>(Min<uint64_t>(size / kCoarseRecordSize, wanted));
  for (uint32_t i = 0; i < whole; ++i) {
    handle->reader.loaded.coarse[i] = DecodeCoarseRecord(bytes + uint64_t{i} * kCoarseRecordSize);
  }
  handle->reader.loaded.coarse_loaded = whole;
}

// A record the reader kept that claimed entries still claims at least its
// buckets and the fine records the reader saw complete in it, from the same
// place with the same start and base: records that a writer has committed
// never change otherwise. The fine count kept may be higher than the file's:
// a count read while the writer stores it can read torn, part old and part
// new bytes (255 going to 256 reads as 511), so only what was seen binds.
bool StillHolds(const VZMpegSystemIndex &handle, uint32_t s, const SectionEntry &now) {
  const SectionEntry &kept = handle.reader.table.sections[s];
  return !SectionClaimsEntries(kept) ||
         (now.present != 0 && now.start == kept.start && now.base == kept.base &&
          now.block_position == kept.block_position && now.coarse_count >= kept.coarse_count &&
          now.fine_count >= handle.reader.table.verified_fine[s]);
}

// A read came up short before the end of bytes the reader kept: either the
// platform moved less for now, or the file is no longer the one it read.
Load CheckKeptEnd(VZMpegSystemIndex *handle, uint64_t kept_end) {
  uint64_t size = 0;
  VZ_RETURN_IF_ERROR(QueryFileSize(handle->file, &size));
  return size < kept_end ? Load::Recreated() : Load(VZ_OK);
}

uint64_t SectionRecordAt(const VZMpegSystemIndex &handle, uint32_t section) {
  return uint64_t{handle.streams[handle.reader.selection.stream].section_table_position} +
         uint64_t{section} * kSectionRecordSize;
}

void DropBlock(VZMpegSystemIndex *handle) {
  if (handle->reader.loaded.block_bytes != nullptr) {
    VZFree(handle->reader.loaded.block_bytes);
  }
  handle->reader.loaded.block_bytes = nullptr;
  handle->reader.loaded.fine_capacity = 0;
  handle->reader.loaded.fine_loaded = 0;
}

// Grows the block buffer to hold `wanted` fine records, but never beyond what
// the file's size can back: a damaged count must not become a huge allocation.
VZStatus ReserveFineRecords(VZMpegSystemIndex *handle, uint64_t data_start, uint32_t wanted) {
  if (wanted <= handle->reader.loaded.fine_capacity) {
    return VZ_OK;
  }
  uint64_t file_size = 0;
  VZ_RETURN_IF_ERROR(QueryFileSize(handle->file, &file_size));
  const uint64_t backed64 = file_size > data_start ? (file_size - data_start) / kFineRecordSize : 0;
  const uint32_t backed = static_cast<uint32_t>(Min<uint64_t>(backed64, kMaxFineRecords));
  const uint32_t target = Min(wanted, backed);
  if (target <= handle->reader.loaded.fine_capacity) {
    return VZ_OK;
  }
  // Doubling keeps a follower's repeated growth linear.
  const uint64_t doubled = uint64_t{handle->reader.loaded.fine_capacity} * 2;
  const uint32_t capacity =
      static_cast<uint32_t>(Min<uint64_t>(backed, doubled > target ? doubled : uint64_t{target}));
  auto *grown = static_cast<uint8_t *>(
      AllocateCleared(kCoarseBlockSize + uint64_t{capacity} * kFineRecordSize));
  if (grown == nullptr) {
    DropBlock(handle);
    handle->reader.loaded.section = -1;
    return VZ_NO_MEMORY;
  }
  const uint32_t kept = handle->reader.loaded.fine_loaded;
  if (kept > 0) {
    CopyBytes(grown + kCoarseBlockSize, FineBytes(*handle, 0), uint64_t{kept} * kFineRecordSize);
  }
  DropBlock(handle);
  handle->reader.loaded.block_bytes = grown;
  handle->reader.loaded.fine_capacity = capacity;
  handle->reader.loaded.fine_loaded = kept;
  return VZ_OK;
}

// Nothing kept: the coarse block and the fine records behind it come in one read.
VZStatus ReadWholeBlock(VZMpegSystemIndex *handle, const SectionEntry &section, uint32_t coarse,
                        uint32_t fine) {
  uint64_t moved = 0;
  VZ_RETURN_IF_ERROR(ReadBytesAt(handle->file, section.block_position,
                                 handle->reader.loaded.block_bytes,
                                 kCoarseBlockSize + uint64_t{fine} * kFineRecordSize, &moved));
  DecodeCoarseRecords(handle, handle->reader.loaded.block_bytes,
                      Min<uint64_t>(moved, kCoarseBlockSize), coarse);
  handle->reader.loaded.fine_loaded =
      moved > kCoarseBlockSize ? static_cast<uint32_t>((moved - kCoarseBlockSize) / kFineRecordSize)
                               : 0;
  return VZ_OK;
}

VZStatus ReadCoarseRecords(VZMpegSystemIndex *handle, const SectionEntry &section,
                           uint32_t coarse) {
  if (coarse == 0) {
    return VZ_OK;
  }
  uint64_t moved = 0;
  VZ_RETURN_IF_ERROR(ReadBytesAt(handle->file, section.block_position, handle->reader.table_bytes,
                                 uint64_t{coarse} * kCoarseRecordSize, &moved));
  DecodeCoarseRecords(handle, handle->reader.table_bytes, moved, coarse);
  return VZ_OK;
}

// Fine records from the first not kept up to `limit`.
VZStatus ReadNewFineRecords(VZMpegSystemIndex *handle, const SectionEntry &section,
                            uint32_t limit) {
  const uint32_t first = handle->reader.loaded.fine_loaded;
  if (first >= limit) {
    return VZ_OK;
  }
  const uint64_t data_start = uint64_t{section.block_position} + kCoarseBlockSize;
  uint64_t moved = 0;
  VZ_RETURN_IF_ERROR(ReadBytesAt(handle->file, data_start + uint64_t{first} * kFineRecordSize,
                                 FineBytes(*handle, first),
                                 uint64_t{limit - first} * kFineRecordSize, &moved));
  handle->reader.loaded.fine_loaded = first + static_cast<uint32_t>(moved / kFineRecordSize);
  return VZ_OK;
}

// What a reload keeps of a section, to compare with what it reads again.
struct Kept {
  uint32_t fine = 0;  // complete fine records kept
  uint32_t coarse_count = 0;
  CoarseEntry coarse[kMaxCoarse];
  uint8_t last[kFineRecordSize];  // the last kept fine record's bytes
};

Kept Remember(const VZMpegSystemIndex &handle, uint32_t fine) {
  Kept kept;
  kept.fine = fine;
  if (fine == 0) {
    return kept;
  }
  kept.coarse_count = handle.reader.loaded.coarse_loaded;
  for (uint32_t c = 0; c < kept.coarse_count; ++c) {
    kept.coarse[c] = handle.reader.loaded.coarse[c];
  }
  CopyBytes(kept.last, FineBytes(handle, fine - 1), kFineRecordSize);
  return kept;
}

// Recreated when the records read again contradict the kept ones. When the
// read only came up short, the kept records stay as they were.
Load CheckKept(VZMpegSystemIndex *handle, const Kept &kept, const SectionEntry &section,
               uint32_t coarse) {
  ReaderState &reader = handle->reader;
  for (uint32_t c = 0; c < kept.coarse_count && c < reader.loaded.coarse_loaded; ++c) {
    const CoarseEntry &now = reader.loaded.coarse[c];
    // A bucket's count may have read torn high too: it must still cover
    // the kept records that fall in it.
    const CoarseEntry &before = kept.coarse[c];
    const uint32_t seen = kept.fine > before.first_fine ? kept.fine - before.first_fine : 0;
    if (now.key != before.key || now.first_fine != before.first_fine ||
        now.fine_count < Min(before.fine_count, seen)) {
      return Load::Recreated();
    }
  }
  uint8_t *last = FineBytes(*handle, kept.fine - 1);
  if (reader.loaded.fine_loaded >= kept.fine &&
      reader.loaded.coarse_loaded >= Min(kept.coarse_count, coarse)) {
    return SameBytes(last, kept.last, kFineRecordSize) ? Load(VZ_OK) : Load::Recreated();
  }
  const uint64_t data_start = uint64_t{section.block_position} + kCoarseBlockSize;
  VZ_RETURN_IF_NOT_OK(CheckKeptEnd(handle, data_start + uint64_t{kept.fine} * kFineRecordSize));
  if (reader.loaded.fine_loaded < kept.fine) {
    CopyBytes(last, kept.last, kFineRecordSize);
    reader.loaded.fine_loaded = kept.fine;
  }
  return VZ_OK;
}

// A count the writer stores while a reader copies it can read torn, part old
// and part new bytes, and so seem to have gone down as only a re-created file
// makes it. The store is over by the time a second read starts: only a second
// read that also disagrees with what was kept shows the file changed; one that
// agrees replaces *now.
Load ConfirmSectionChanged(VZMpegSystemIndex *handle, uint32_t s, SectionEntry *now) {
  uint8_t record[kSectionRecordSize];
  uint64_t moved = 0;
  VZ_RETURN_IF_ERROR(
      ReadBytesAt(handle->file, SectionRecordAt(*handle, s), record, sizeof record, &moved));
  if (moved == sizeof record) {
    const SectionEntry again = DecodeSectionRecord(record);
    if (StillHolds(*handle, s, again)) {
      *now = again;
      return VZ_OK;
    }
  }
  return Load::Recreated();
}

}  // namespace

bool SectionCameUpShort(const VZMpegSystemIndex &handle) {
  return handle.reader.loaded.came_up_short != 0;
}

bool SectionClaimsEntries(const SectionEntry &section) {
  return section.present != 0 && section.coarse_count != 0 && section.fine_count != 0;
}

Load ReadSectionTable(VZMpegSystemIndex *handle, uint32_t from) {
  const uint32_t kept = Max(handle->reader.table.total, handle->reader.table.unchecked);
  const auto kept_claims = [&](uint32_t s) {
    return s < kept && SectionClaimsEntries(handle->reader.table.sections[s]);
  };
  VZ_RETURN_IF_ERROR(SeekTo(handle->file, SectionRecordAt(*handle, from)));
  handle->reader.table.total = from;
  // A read that ends before the kept records does not prove the file shorter
  // (the platform may move less for now, or a re-created file may have grown
  // past them again by the time its size is taken): until a read reaches
  // them, they are compared again.
  handle->reader.table.unchecked = kept;
  uint64_t moved = 0;
  VZ_RETURN_IF_ERROR(ReadBytes(handle->file, handle->reader.table_bytes,
                               uint64_t{kMaxSections - from} * kSectionRecordSize, &moved));
  for (uint32_t s = from; s < kMaxSections; ++s) {
    const uint64_t at = uint64_t{s - from} * kSectionRecordSize;
    const uint8_t *record = handle->reader.table_bytes + at;
    // A record cut short by the end of the file counts as not there yet, and
    // leaves what an earlier read stored in its place alone.
    if (moved < at + kSectionRecordSize && (moved <= at || record[kSectionPresentOffset] != 0)) {
      return kept_claims(s) ? CheckKeptEnd(handle, SectionRecordAt(*handle, kept)) : Load(VZ_OK);
    }
    if (record[kSectionPresentOffset] == 0) {
      if (kept_claims(s)) {
        return Load::Recreated();  // fewer sections than were read before
      }
      handle->reader.table.unchecked = 0;
      handle->reader.table.sections[s] = {};
      handle->reader.table.verified_fine[s] = 0;
      return s == 0 ? VZ_ERROR : VZ_OK;
    }
    SectionEntry now = DecodeSectionRecord(record);
    if (s < kept && !StillHolds(*handle, s, now)) {
      VZ_RETURN_IF_NOT_OK(ConfirmSectionChanged(handle, s, &now));
    }
    handle->reader.table.sections[s] = now;
    handle->reader.table.total = s + 1;
  }
  handle->reader.table.unchecked = 0;
  return VZ_OK;
}

Load LoadSection(VZMpegSystemIndex *handle, uint32_t section_index) {
  ReaderState &reader = handle->reader;
  const SectionEntry section = reader.table.sections[section_index];
  const bool same_section = reader.loaded.section == static_cast<int32_t>(section_index) &&
                            reader.loaded.block == section.block_position &&
                            reader.loaded.base == section.base;
  // Complete records never change once written; only what follows them is
  // read again, from the last kept one on, which is checked with the coarse
  // records against the file.
  const uint32_t kept = same_section ? Min(CompleteFineCount(*handle), section.fine_count) : 0;
  const Kept before = Remember(*handle, kept);
  reader.loaded.fine_loaded = kept > 0 ? kept - 1 : 0;
  reader.loaded.section = static_cast<int32_t>(section_index);
  reader.loaded.block = section.block_position;
  reader.loaded.base = section.base;
  reader.loaded.coarse_count = section.coarse_count;
  reader.loaded.fine_count = section.fine_count;
  reader.loaded.came_up_short = 0;
  for (CoarseEntry &coarse : reader.loaded.coarse) {
    coarse = {};
  }
  reader.loaded.coarse_loaded = 0;
  const uint32_t coarse = Min(section.coarse_count, kMaxCoarse);
  const uint32_t claimed = Min(section.fine_count, kMaxFineRecords);
  VZ_RETURN_IF_ERROR(
      ReserveFineRecords(handle, uint64_t{section.block_position} + kCoarseBlockSize, claimed));
  const uint32_t limit = Min(claimed, reader.loaded.fine_capacity);
  if (reader.loaded.fine_loaded == 0 && limit > 0) {
    VZ_RETURN_IF_ERROR(ReadWholeBlock(handle, section, coarse, limit));
  } else {
    VZ_RETURN_IF_ERROR(ReadCoarseRecords(handle, section, coarse));
    VZ_RETURN_IF_ERROR(ReadNewFineRecords(handle, section, limit));
  }
  if (kept > 0) {
    Load checked = CheckKept(handle, before, section, coarse);
    if (checked.recreated()) {
      // A bucket's count read while the writer stores it may read torn
      // (see ConfirmSectionChanged): a second read must agree.
      VZ_RETURN_IF_ERROR(ReadCoarseRecords(handle, section, coarse));
      checked = CheckKept(handle, before, section, coarse);
    }
    VZ_RETURN_IF_NOT_OK(checked);
  }
  reader.loaded.came_up_short =
      reader.loaded.coarse_loaded < coarse || reader.loaded.fine_loaded < claimed;
  reader.table.verified_fine[section_index] =
      Max(reader.table.verified_fine[section_index], CompleteFineCount(*handle));
  return VZ_OK;
}

Load RefreshSection(VZMpegSystemIndex *handle, uint32_t section_index, bool verify) {
  const SectionEntry &section = handle->reader.table.sections[section_index];
  const bool unchanged = handle->reader.loaded.section == static_cast<int32_t>(section_index) &&
                         handle->reader.loaded.block == section.block_position &&
                         handle->reader.loaded.base == section.base &&
                         handle->reader.loaded.coarse_count == section.coarse_count &&
                         handle->reader.loaded.fine_count == section.fine_count &&
                         CompleteFineCount(*handle) == section.fine_count;
  if (!unchanged) {
    return LoadSection(handle, section_index);
  }
  return verify ? VerifyLastFineRecord(handle) : Load(VZ_OK);
}

Load VerifyLastFineRecord(VZMpegSystemIndex *handle) {
  const uint32_t complete = CompleteFineCount(*handle);
  if (complete == 0) {
    return VZ_OK;
  }
  const uint64_t at = uint64_t{handle->reader.loaded.block} + kCoarseBlockSize +
                      uint64_t{complete - 1} * kFineRecordSize;
  uint8_t bytes[kFineRecordSize];
  uint64_t moved = 0;
  VZ_RETURN_IF_ERROR(ReadBytesAt(handle->file, at, bytes, sizeof bytes, &moved));
  if (moved < sizeof bytes) {
    return CheckKeptEnd(handle, at + kFineRecordSize);
  }
  return SameBytes(bytes, FineBytes(*handle, complete - 1), kFineRecordSize) ? Load(VZ_OK)
                                                                             : Load::Recreated();
}

Load LoadKeptSection(VZMpegSystemIndex *handle, uint32_t section_index) {
  uint8_t record[kSectionRecordSize];
  uint64_t moved = 0;
  const uint64_t at = SectionRecordAt(*handle, section_index);
  VZ_RETURN_IF_ERROR(ReadBytesAt(handle->file, at, record, sizeof record, &moved));
  if (moved < sizeof record) {
    VZ_RETURN_IF_NOT_OK(CheckKeptEnd(handle, at + kSectionRecordSize));
  } else {
    SectionEntry now = DecodeSectionRecord(record);
    if (!StillHolds(*handle, section_index, now)) {
      VZ_RETURN_IF_NOT_OK(ConfirmSectionChanged(handle, section_index, &now));
    }
    if (now.present != 0) {
      handle->reader.table.sections[section_index] = now;
    }
  }
  return LoadSection(handle, section_index);
}

void ForgetTables(VZMpegSystemIndex *handle) {
  handle->reader.loaded.section = -1;
  handle->reader.loaded.fine_loaded = 0;
  handle->reader.loaded.coarse_loaded = 0;
  handle->reader.table.total = 0;
  handle->reader.table.unchecked = 0;
  for (uint32_t &verified : handle->reader.table.verified_fine) {
    verified = 0;
  }
  handle->reader.cursor = {-1, -1, -1};
}

uint32_t CompleteFineCount(const VZMpegSystemIndex &handle) {
  if (handle.reader.loaded.section < 0 || handle.reader.loaded.coarse_loaded == 0) {
    return 0;
  }
  const CoarseEntry &last = handle.reader.loaded.coarse[handle.reader.loaded.coarse_loaded - 1];
  const uint64_t covered = uint64_t{last.first_fine} + last.fine_count;
  const uint32_t counted = Min(handle.reader.loaded.fine_count, handle.reader.loaded.fine_loaded);
  return static_cast<uint32_t>(Min<uint64_t>(counted, covered));
}

bool CursorNamesEntry(const VZMpegSystemIndex &handle) {
  return handle.reader.cursor.section >= 0 &&
         handle.reader.loaded.section == handle.reader.cursor.section &&
         handle.reader.cursor.fine >= 0 &&
         static_cast<uint32_t>(handle.reader.cursor.fine) < CompleteFineCount(handle) &&
         handle.reader.cursor.coarse >= 0 &&
         static_cast<uint32_t>(handle.reader.cursor.coarse) < handle.reader.loaded.coarse_loaded;
}

void SettleCoarseForward(VZMpegSystemIndex *handle) {
  const auto fine = static_cast<uint32_t>(handle->reader.cursor.fine);
  while (static_cast<uint32_t>(handle->reader.cursor.coarse) + 1 <
             handle->reader.loaded.coarse_loaded &&
         handle->reader.loaded.coarse[handle->reader.cursor.coarse + 1].first_fine <= fine) {
    ++handle->reader.cursor.coarse;
  }
}

void SettleCoarseBackward(VZMpegSystemIndex *handle) {
  const auto fine = static_cast<uint32_t>(handle->reader.cursor.fine);
  while (handle->reader.cursor.coarse > 0 &&
         handle->reader.loaded.coarse[handle->reader.cursor.coarse].first_fine > fine) {
    --handle->reader.cursor.coarse;
  }
}

VZStatus ReadFirstSectionBase(VZMpegSystemIndex *handle, uint64_t *base) {
  *base = 0;
  const StreamEntry &stream = handle->streams[handle->reader.selection.stream];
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
