#include "core/file_io.h"
#include "core/format.h"
#include "core/handle.h"

namespace {

// Sets the finished byte. A failed write keeps the handle so that close can
// be called again; a failed seek or a write that moves nothing gives up on
// the byte and releases the handle anyway.
VZStatus MarkFinished(VZMpegSystemIndex *handle) {
  if (vz::SeekTo(handle->file, vz::format::kFinishedOffset) != VZ_OK) {
    return VZ_OK;
  }
  const uint8_t finished = 1;
  uint32_t moved = 0;
  const VZStatus status = VZWriteFile(handle->file, &finished, 1, &moved);
  if (status != VZ_OK) {
    return status;
  }
  if (handle->flush_each_write != 0) {
    VZFlushFile(handle->file);
  }
  return VZ_OK;
}

// Only the role's own state is looked at: the other one is not there.
void Release(VZMpegSystemIndex *handle) {
  if (vz::IsReaderState(handle->state) && handle->reader.loaded.block_bytes != nullptr) {
    VZFree(handle->reader.loaded.block_bytes);
  }
  if (vz::IsWriterState(handle->state) && handle->writer.carried != nullptr) {
    VZFree(handle->writer.carried);
    handle->writer.carried_count = 0;
  }
  if (handle->owns_file != 0) {
    VZCloseFile(handle->file);
  }
  VZFree(handle);
}

}  // namespace

extern "C" VZStatus VZMpegSystemIndex_close(VZMpegSystemIndex *handle) {
  if (handle == nullptr) {
    return VZ_INVALID_POINTER;
  }
  if (handle->state == vz::kStateNeverSet) {
    return VZ_ERROR;
  }
  if (!vz::IsWriterState(handle->state) && !vz::IsReaderState(handle->state)) {
    return VZ_OK;
  }
  if (vz::IsWriterState(handle->state)) {
    const VZStatus status = MarkFinished(handle);
    if (status != VZ_OK) {
      return status;
    }
  }
  Release(handle);
  return VZ_OK;
}
