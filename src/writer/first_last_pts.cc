/*
 * Writes the first and last PTS into the current stream's record in place, and reports the
 * writer's PTS base. Both stores find their field by counting back from the end of that record,
 * then seek to the append end. The first PTS is stored once per stream and as given, while the
 * last may be stored repeatedly and is kept relative to the base.
 */
#include "core/file_io.h"
#include "core/format.h"
#include "core/handle.h"
#include "core/status.h"

namespace {

using namespace vz::format;

constexpr uint64_t kFromRecordEndToFirstPts = kStreamRecordSize - kStreamFirstPtsOffset;
constexpr uint64_t kFromRecordEndToLastPts = kStreamRecordSize - kStreamLastPtsOffset;

// Carried entries are given up once a first PTS is stored outside a carry.
void DropCarriedEntries(VZMpegSystemIndex *handle) {
  // VZMpegSystemIndex_load_partial_index stores a first PTS while still walking this array, so
  // freeing it then would pull the entries from under its loop.
  if (handle->writer.carry_in_progress == 0 && handle->writer.carried != nullptr) {
    VZFree(handle->writer.carried);
    handle->writer.carried = nullptr;
    handle->writer.carried_count = 0;
  }
}

VZStatus StoreFirstPts(VZMpegSystemIndex *handle, uint64_t first_pts) {
  if (handle->writer.first_pts_written != 0) {
    return VZ_OK;
  }
  VZ_RETURN_IF_ERROR(vz::WriteBe64At(
      handle, handle->writer.stream_record_end - kFromRecordEndToFirstPts, first_pts));
  handle->writer.first_pts_written = 1;
  DropCarriedEntries(handle);
  return vz::SeekTo(handle->file, handle->writer.append_end);
}

VZStatus StoreLastPts(VZMpegSystemIndex *handle, uint64_t last_pts) {
  // After a carry the last PTS may not fall below that of the last carried entry: with 900
  // carried, a given 500 becomes 900, and a base of 200 then stores 700.
  if (handle->writer.position_offset != 0 && last_pts < handle->writer.carried_last_pts) {
    last_pts = handle->writer.carried_last_pts;
  }
  VZ_RETURN_IF_ERROR(vz::WriteBe64At(handle,
                                     handle->writer.stream_record_end - kFromRecordEndToLastPts,
                                     last_pts - handle->writer.pts_base));
  return vz::SeekTo(handle->file, handle->writer.append_end);
}

}  // namespace

extern "C" VZStatus VZMpegSystemIndex_set_first_last_pts(VZMpegSystemIndex *handle,
                                                         uint64_t first_pts, uint64_t last_pts,
                                                         uint8_t is_first) {
  if (handle == nullptr) {
    return VZ_INVALID_POINTER;
  }
  if (handle->state != vz::kStateWriting) {
    return VZ_ERROR;
  }
  return is_first != 0 ? StoreFirstPts(handle, first_pts) : StoreLastPts(handle, last_pts);
}

extern "C" VZStatus VZMpegSystemIndex_get_pts_base(VZMpegSystemIndex *handle, uint64_t *base_out) {
  if (handle == nullptr || base_out == nullptr) {
    return VZ_INVALID_POINTER;
  }
  if (!vz::IsWriterState(handle->state)) {
    return VZ_ERROR;
  }
  *base_out = handle->writer.pts_base;
  return VZ_OK;
}
