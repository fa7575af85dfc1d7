#include "core/clock.h"
#include "core/file_io.h"
#include "core/format.h"
#include "core/handle.h"
#include "core/records.h"
#include "core/status.h"
#include "reader/tables.h"

namespace {

using namespace vz::format;

// Reads the stream table in one read from the current position and decodes
// records up to the first absent one; a record cut short keeps its fields
// read whole and ends the table. *complete counts the records read whole.
static_assert(kStreamTableSize <= sizeof(vz::ReaderState::table_bytes));

VZStatus ReadStreamTable(VZMpegSystemIndex *handle, vz::StreamEntry *streams, uint32_t *complete) {
  *complete = 0;
  uint64_t moved = 0;
  VZ_RETURN_IF_ERROR(
      vz::ReadBytes(handle->file, handle->reader.table_bytes, kStreamTableSize, &moved));
  for (uint32_t i = 0; i < kMaxStreams; ++i) {
    const uint64_t at = uint64_t{i} * kStreamRecordSize;
    vz::StreamEntry &stream = streams[i];
    const uint32_t fields = vz::DecodeStreamRecordPrefix(handle->reader.table_bytes + at,
                                                         moved > at ? moved - at : 0, &stream);
    if (fields == 0 || stream.present == 0) {
      return VZ_OK;
    }
    if (fields < vz::kStreamRecordFields) {
      return VZ_OK;
    }
    *complete += 1;
  }
  return VZ_OK;
}

// A record cut short by the end of the file is not selected: without its
// section table position every read of it would land elsewhere.
bool FindStream(const vz::StreamEntry *streams, uint32_t complete, uint32_t pid, uint32_t *index) {
  for (uint32_t i = 0; i < complete; ++i) {
    if (pid == 0 || streams[i].pid == pid) {
      *index = i;
      return true;
    }
  }
  return false;
}

}  // namespace

namespace vz {

VZStatus RereadSelectedStream(VZMpegSystemIndex *handle, bool *found) {
  *found = false;
  StreamEntry streams[kMaxStreams] = {};
  uint32_t complete = 0;
  VZ_RETURN_IF_ERROR(SeekTo(handle->file, kStreamTableOffset));
  VZ_RETURN_IF_ERROR(ReadStreamTable(handle, streams, &complete));
  uint32_t index = 0;
  if (FindStream(streams, complete, handle->reader.selection.pid, &index)) {
    for (uint32_t i = 0; i < kMaxStreams; ++i) {
      handle->streams[i] = streams[i];
    }
    handle->reader.selection.stream = index;
    *found = true;
  }
  return VZ_OK;
}

VZStatus RestartOnNewFile(VZMpegSystemIndex *handle) {
  ForgetTables(handle);
  handle->reader.selection.restarted = 1;
  bool found = false;
  return RereadSelectedStream(handle, &found);
}

}  // namespace vz

extern "C" VZStatus VZMpegSystemIndex_select_stream_pid(VZMpegSystemIndex *handle, uint32_t pid) {
  if (handle == nullptr) {
    return VZ_INVALID_POINTER;
  }
  if (!vz::IsReaderState(handle->state)) {
    return VZ_ERROR;
  }
  VZ_RETURN_IF_ERROR(vz::SeekTo(handle->file, kStreamTableOffset));
  for (vz::StreamEntry &stream : handle->streams) {
    stream = {};
  }
  uint32_t complete = 0;
  VZ_RETURN_IF_ERROR(ReadStreamTable(handle, handle->streams, &complete));
  uint32_t index = 0;
  if (!FindStream(handle->streams, complete, pid, &index)) {
    return VZ_ERROR;
  }
  handle->reader.selection.stream = index;
  handle->reader.selection.pid = pid;
  // Tables of an earlier selection may belong to another stream.
  vz::ForgetTables(handle);
  handle->reader.selection.restarted = 0;
  handle->state = vz::kStateSelected;
  return VZ_OK;
}

extern "C" VZStatus VZMpegSystemIndex_get_info(VZMpegSystemIndex *handle,
                                               VZMpegSystemIndexInfo *info) {
  if (handle == nullptr || info == nullptr) {
    return VZ_INVALID_POINTER;
  }
  if (handle->state != vz::kStateSelected) {
    return VZ_ERROR;
  }
  const vz::StreamEntry &stream = handle->streams[handle->reader.selection.stream];
  // The last PTS is stored on the relative timeline, so the first one is
  // taken there too; otherwise a first section with a non-zero base would
  // add that base to the duration.
  uint64_t first_base = 0;
  VZ_RETURN_IF_ERROR(vz::ReadFirstSectionBase(handle, &first_base));
  const auto first = static_cast<uint32_t>(stream.first_pts - first_base);
  const auto last = static_cast<uint32_t>(stream.last_pts);
  info->version = handle->reader.version;
  info->finished = handle->reader.finished;
  info->first_pts = stream.first_pts;
  info->last_pts = stream.last_pts;
  info->duration_ms = vz::clock::WholeSecondsAsMs(static_cast<uint32_t>(last - first));
  info->stream_count = 0;
  for (const vz::StreamEntry &entry : handle->streams) {
    if (entry.present == 0) {
      break;
    }
    info->pids[info->stream_count] = entry.pid;
    info->stream_count += 1;
  }
  return VZ_OK;
}
