#include "core/file_io.h"
#include "core/format.h"
#include "core/handle.h"
#include "core/records.h"
#include "core/status.h"

namespace {

using namespace vz::format;

bool IsPrepared(const VZMpegSystemIndex &handle, uint32_t pid) {
  for (uint32_t i = 0; i < handle.stream_count; ++i) {
    if (handle.streams[i].present != 0 && handle.streams[i].pid == pid) {
      return true;
    }
  }
  return false;
}

// Every per-stream writer field starts afresh; the carry-over fields stay.
void StartStream(VZMpegSystemIndex *handle, uint64_t section_table) {
  handle->last_rel_pts = ~uint64_t{0};
  handle->section_record_end = section_table;
  handle->last_key = kNoKey;
  handle->pts_base = 0;
  handle->section_base = 0;
  handle->section_count = 0;
  handle->coarse_count = 0;
  handle->coarse_record_end = 0;
  handle->fine_count = 0;
  handle->fine_in_coarse = 0;
  handle->first_pts_written = 0;
  for (uint8_t &byte : handle->section_record) {
    byte = 0;
  }
  // The table's room is reserved even if writing it fails below, so that
  // later records never land inside it.
  handle->append_end = section_table + kSectionTableSize;
}

VZStatus WriteEmptySectionTable(VZMpegSystemIndex *handle, uint64_t section_table) {
  const uint8_t empty[kSectionRecordSize] = {};
  VZ_RETURN_IF_ERROR(vz::SeekTo(handle->file, section_table));
  for (uint32_t i = 0; i < kMaxSections; ++i) {
    VZ_RETURN_IF_ERROR(
        vz::WriteAll(handle->file, handle->flush_each_write != 0, empty, sizeof empty));
  }
  return VZ_OK;
}

}  // namespace

extern "C" VZStatus VZMpegSystemIndex_prepare_stream_pid(VZMpegSystemIndex *handle, uint32_t pid) {
  if (handle == nullptr) {
    return VZ_INVALID_POINTER;
  }
  if (!vz::IsWriterState(handle->state)) {
    return VZ_ERROR;
  }
  if (IsPrepared(*handle, pid) || handle->stream_count >= kMaxStreams) {
    return VZ_ERROR;
  }
  // The first stream's table follows the stream table; a further stream's
  // goes to the end of the file, so that no stream overwrites another's.
  const uint64_t section_table = handle->append_end;
  vz::StreamEntry record = {};
  record.present = 1;
  record.pid = pid;
  record.section_table_position = vz::Low32(section_table);
  vz::EncodeStreamRecord(record, handle->stream_record);
  VZ_RETURN_IF_ERROR(
      vz::WriteAllAt(handle, handle->stream_record_end, handle->stream_record, kStreamRecordSize));

  vz::StreamEntry &stream = handle->streams[handle->stream_count];
  stream.present = 1;
  stream.pid = pid;
  handle->stream_count += 1;
  handle->stream_record_end += kStreamRecordSize;
  StartStream(handle, section_table);

  VZ_RETURN_IF_ERROR(WriteEmptySectionTable(handle, section_table));
  handle->state = vz::kStateWriting;
  return VZ_OK;
}
