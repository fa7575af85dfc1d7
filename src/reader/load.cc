/*
 * Makes a reader handle from an index file that is already open or is opened here by name. The
 * by-name path goes through the other, which reads and checks only the 10-byte header and leaves
 * the stream and section tables unread. The caller gets a handle only once that header has passed.
 */
#include "core/file_io.h"
#include "core/format.h"
#include "core/handle.h"
#include "core/records.h"
#include "core/status.h"

namespace {

using namespace vz::format;

void Discard(VZMpegSystemIndex *handle, VZMpegSystemIndex **handle_out) {
  VZFree(handle);
  *handle_out = nullptr;
}

// Reads the header in one read. A file that ends early still makes a handle
// with the fields read whole; a wrong magic or version does not.
VZStatus ReadHeader(VZMpegSystemIndex *handle) {
  uint8_t bytes[kHeaderSize];
  uint64_t moved = 0;
  VZ_RETURN_IF_ERROR(vz::ReadBytesAt(handle->file, kMagicOffset, bytes, sizeof bytes, &moved));
  vz::HeaderFields header = {};
  const uint32_t fields = vz::DecodeHeaderPrefix(bytes, moved, &header);
  // Only fields read whole are compared: a 6-byte file gives fields = 1, so its magic is checked
  // while its version stays 0.
  if (fields >= 1 && header.magic != kMagic) {
    return VZ_ERROR;
  }
  if (fields >= 2 && header.version != kVersion) {
    return VZ_ERROR;
  }
  handle->reader.version = header.version;
  handle->flush_each_write = header.flush_flag;
  handle->reader.finished = header.finished;
  return VZ_OK;
}

}  // namespace

extern "C" VZStatus VZMpegSystemIndex_load(VZMpegSystemIndex **handle_out, VZFile file) {
  if (handle_out == nullptr || file == 0) {
    return VZ_INVALID_POINTER;
  }
  auto *handle = vz::MakeHandle(vz::Role::kReader);
  if (handle == nullptr) {
    *handle_out = nullptr;
    return VZ_NO_MEMORY;
  }
  handle->file = file;
  // The cleared memory would name section 0 as loaded; -1 stands for none.
  handle->reader.loaded.section = -1;
  const VZStatus status = ReadHeader(handle);
  if (status != VZ_OK) {
    Discard(handle, handle_out);
    return status;
  }
  handle->state = vz::kStateLoaded;
  *handle_out = handle;
  return VZ_OK;
}

extern "C" VZStatus VZMpegSystemIndex_load_file(VZMpegSystemIndex **handle_out,
                                                const char *index_name) {
  if (handle_out == nullptr || index_name == nullptr) {
    return VZ_INVALID_POINTER;
  }
  const VZFile file = VZOpenFile(index_name, VZ_OPEN_READ);
  if (file == 0) {
    return VZ_OPEN_FAILED;
  }
  const VZStatus status = VZMpegSystemIndex_load(handle_out, file);
  if (status != VZ_OK) {
    // A failed load leaves the file open, and owns_file is set only after success, so the file
    // must be closed here.
    VZCloseFile(file);
    return status;
  }
  (*handle_out)->owns_file = 1;
  return VZ_OK;
}
