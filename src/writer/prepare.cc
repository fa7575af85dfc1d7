#include "core/file_io.h"
#include "core/format.h"
#include "core/handle.h"
#include "core/records.h"
#include "core/status.h"

namespace {

using namespace vz::format;

bool IsPrepared(const VZMpegSystemIndex &handle, uint32_t pid) {
  for (uint32_t i = 0; i < handle.writer.stream_count; ++i) {
    if (handle.streams[i].present != 0 && handle.streams[i].pid == pid) {
      return true;
    }
  }
  return false;
}

// Every per-stream writer field starts afresh; the carry-over fields stay.
void StartStream(VZMpegSystemIndex *handle, uint64_t section_table) {
  handle->writer.last_rel_pts = ~uint64_t{0};
  handle->writer.section_record_end = section_table;
  handle->writer.last_key = kNoKey;
  handle->writer.pts_base = 0;
  handle->writer.section_base = 0;
  handle->writer.section_count = 0;
  handle->writer.coarse_count = 0;
  handle->writer.coarse_record_end = 0;
  handle->writer.fine_count = 0;
  handle->writer.fine_in_coarse = 0;
  handle->writer.first_pts_written = 0;
  for (uint8_t &byte : handle->writer.section_record) {
    byte = 0;
  }
  // The table's room is reserved even if writing it fails below, so that
  // later records never land inside it.
  handle->writer.append_end = section_table + kSectionTableSize;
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
  if (IsPrepared(*handle, pid) || handle->writer.stream_count >= kMaxStreams) {
    return VZ_ERROR;
  }
  // The first stream's table follows the stream table; a further stream's
  // goes to the end of the file, so that no stream overwrites another's.
  const uint64_t section_table = handle->writer.append_end;
  vz::StreamEntry record = {};
  record.present = 1;
  record.pid = pid;
  record.section_table_position = vz::Low32(section_table);
  vz::EncodeStreamRecord(record, handle->writer.stream_record);
  VZ_RETURN_IF_ERROR(vz::WriteAllAt(handle, handle->writer.stream_record_end,
                                    handle->writer.stream_record, kStreamRecordSize));

  vz::StreamEntry &stream = handle->streams[handle->writer.stream_count];
  stream.present = 1;
  stream.pid = pid;
  handle->writer.stream_count += 1;
  handle->writer.stream_record_end += kStreamRecordSize;
  StartStream(handle, section_table);

  VZ_RETURN_IF_ERROR(WriteEmptySectionTable(handle, section_table));
  handle->state = vz::kStateWriting;
  return VZ_OK;
}
