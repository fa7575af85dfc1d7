// Appending an entry. The bytes and their order are fixed by the format; what
// this file adds is when the writer's own counters move: each moves only once
// the write that makes it true in the file has succeeded. A failed or short
// write then leaves the counters describing the file as it is, and the next
// call carries on from there (re-writing an unfinished section or record in
// place) instead of filing entries under a record that never made it.
#include "core/file_io.h"
#include "core/format.h"
#include "core/handle.h"
#include "core/records.h"
#include "core/status.h"

namespace {

using namespace vz::format;

enum class Path { kFineOnly, kNewCoarse, kNewSection };

// Where the records of this call go before they are committed.
struct Placement {
  bool new_section = false;
  uint64_t section_record_end = 0;
  uint64_t coarse_record_end = 0;
  uint32_t coarse_count = 0;
  uint32_t fine_count = 0;
  uint64_t append_end = 0;
};

Path ChoosePath(const VZMpegSystemIndex &handle, uint32_t key, bool jump) {
  if (key == handle.writer.last_key && key != kNoKey && !jump) {
    return Path::kFineOnly;
  }
  if (handle.writer.coarse_count == kMaxCoarse || handle.writer.coarse_count == 0 || jump) {
    return Path::kNewSection;
  }
  return Path::kNewCoarse;
}

// Writes a section record and its zeroed coarse records at the end of what
// the writer has committed. Nothing is committed yet: until its first coarse
// record is counted the section holds no entry, and a failed call re-writes
// it in the same slot.
VZStatus OpenSection(VZMpegSystemIndex *handle, uint64_t rel, Placement *place) {
  const uint64_t block = handle->writer.append_end;
  vz::SectionEntry section = {};
  section.present = 1;
  section.start = rel;
  section.base = handle->writer.pts_base;
  section.block_position = vz::Low32(block);
  vz::EncodeSectionRecord(section, handle->writer.section_record);
  VZ_RETURN_IF_ERROR(vz::WriteAllAt(handle, handle->writer.section_record_end,
                                    handle->writer.section_record, kSectionRecordSize));

  const uint8_t empty[kCoarseRecordSize] = {};
  VZ_RETURN_IF_ERROR(vz::SeekTo(handle->file, block));
  for (uint32_t i = 0; i < kMaxCoarse; ++i) {
    VZ_RETURN_IF_ERROR(
        vz::WriteAll(handle->file, handle->flush_each_write != 0, empty, sizeof empty));
  }
  place->new_section = true;
  place->section_record_end = handle->writer.section_record_end + kSectionRecordSize;
  place->coarse_record_end = block;
  place->coarse_count = 0;
  place->fine_count = 0;
  place->append_end = block + kCoarseBlockSize;
  return VZ_OK;
}

void CommitSection(VZMpegSystemIndex *handle, const Placement &place) {
  handle->writer.section_count += 1;
  handle->writer.section_record_end = place.section_record_end;
  handle->writer.section_base = handle->writer.pts_base;
  handle->writer.fine_count = 0;
  handle->writer.append_end = place.append_end;
}

// The coarse record becomes part of the section once the section's coarse
// count covers it; that is the commit point for a new section too.
VZStatus OpenCoarse(VZMpegSystemIndex *handle, uint32_t key, const Placement &place) {
  vz::CoarseEntry coarse = {key, place.fine_count, 0};
  vz::EncodeCoarseRecord(coarse, handle->writer.coarse_record);
  VZ_RETURN_IF_ERROR(vz::WriteAllAt(handle, place.coarse_record_end, handle->writer.coarse_record,
                                    kCoarseRecordSize));
  const uint32_t coarse_count = place.coarse_count + 1;
  VZ_RETURN_IF_ERROR(vz::WriteBe32At(
      handle, place.section_record_end - (kSectionRecordSize - kSectionCoarseCountOffset),
      coarse_count));
  if (place.new_section) {
    CommitSection(handle, place);
  }
  handle->writer.coarse_record_end = place.coarse_record_end + kCoarseRecordSize;
  handle->writer.coarse_count = coarse_count;
  handle->writer.last_key = key;
  handle->writer.fine_in_coarse = 0;
  return VZ_OK;
}

// The entry is complete for readers once both the section's and the coarse
// record's fine counts cover it; until then a failed call's fine record is
// overwritten by the next one.
VZStatus AppendFine(VZMpegSystemIndex *handle, uint64_t rel, uint64_t position, uint32_t tag) {
  vz::FineEntry fine = {FineOffset(rel), position, tag};
  vz::EncodeFineRecord(fine, handle->writer.fine_record);
  VZ_RETURN_IF_ERROR(vz::WriteAllAt(handle, handle->writer.append_end, handle->writer.fine_record,
                                    kFineRecordSize));
  const uint32_t fine_count = handle->writer.fine_count + 1;
  const uint32_t fine_in_coarse = handle->writer.fine_in_coarse + 1;
  VZ_RETURN_IF_ERROR(vz::WriteBe32At(
      handle, handle->writer.section_record_end - (kSectionRecordSize - kSectionFineCountOffset),
      fine_count));
  VZ_RETURN_IF_ERROR(vz::WriteBe32At(
      handle, handle->writer.coarse_record_end - (kCoarseRecordSize - kCoarseFineCountOffset),
      fine_in_coarse));
  handle->writer.fine_count = fine_count;
  handle->writer.fine_in_coarse = fine_in_coarse;
  handle->writer.append_end += kFineRecordSize;
  handle->writer.last_rel_pts = rel;
  VZ_RETURN_IF_ERROR(vz::WriteBe64At(
      handle, handle->writer.section_record_end - (kSectionRecordSize - kSectionLastOffset), rel));
  return vz::SeekTo(handle->file, handle->writer.append_end);
}

Placement CurrentPlacement(const VZMpegSystemIndex &handle) {
  Placement place;
  place.section_record_end = handle.writer.section_record_end;
  place.coarse_record_end = handle.writer.coarse_record_end;
  place.coarse_count = handle.writer.coarse_count;
  place.fine_count = handle.writer.fine_count;
  place.append_end = handle.writer.append_end;
  return place;
}

}  // namespace

extern "C" VZStatus VZMpegSystemIndex_add_next_entry(VZMpegSystemIndex *handle, uint64_t pts,
                                                     uint64_t position, uint32_t tag,
                                                     uint64_t base_increment) {
  if (handle == nullptr) {
    return VZ_INVALID_POINTER;
  }
  if (handle->state != vz::kStateWriting) {
    return VZ_ERROR;
  }
  const uint64_t previous_base = handle->writer.pts_base;
  handle->writer.pts_base += base_increment;
  if (handle->writer.position_offset != 0) {
    position += handle->writer.position_offset;
  }
  const uint64_t rel = pts - handle->writer.pts_base;
  if ((rel >> kRelativePtsBits) != 0) {
    // A key keeps only 32 bits: stored, this entry would read back with
    // another PTS. Refused like a section beyond the last, leaving no trace.
    handle->writer.pts_base = previous_base;
    return VZ_ERROR;
  }
  const uint32_t key = CoarseKey(rel);
  // A base change that an earlier failed call could not store still opens
  // its section now.
  const bool jump = base_increment != 0 || handle->writer.pts_base != handle->writer.section_base;

  const Path path = ChoosePath(*handle, key, jump);
  Placement place = CurrentPlacement(*handle);
  if (path == Path::kNewSection && handle->writer.section_count == kMaxSections) {
    handle->writer.pts_base = previous_base;
    return VZ_ERROR;
  }
  handle->writer.entry_added = 1;
  if (path == Path::kNewSection) {
    VZ_RETURN_IF_ERROR(OpenSection(handle, rel, &place));
  }
  if (path != Path::kFineOnly) {
    VZ_RETURN_IF_ERROR(OpenCoarse(handle, key, place));
  }
  return AppendFine(handle, rel, position, tag);
}
