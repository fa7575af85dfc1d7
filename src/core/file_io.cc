#include "core/file_io.h"

#include "core/coding.h"
#include "core/status.h"

namespace vz {

VZStatus SeekTo(VZFile file, uint64_t offset) { return VZSeekFile(file, offset, VZ_SEEK_START); }

VZStatus QueryFileSize(VZFile file, uint64_t *size) {
  VZ_RETURN_IF_ERROR(VZSeekFile(file, 0, VZ_SEEK_END));
  return VZGetCurrentPositionOfFile(file, size);
}

VZStatus WriteAll(VZFile file, bool flush, const uint8_t *bytes, uint32_t size) {
  uint32_t moved = 0;
  VZ_RETURN_IF_ERROR(VZWriteFile(file, bytes, size, &moved));
  if (flush) {
    VZFlushFile(file);
  }
  return moved == size ? VZ_OK : VZ_ERROR;
}

VZStatus WriteAllAt(VZMpegSystemIndex *handle, uint64_t offset, const uint8_t *bytes,
                    uint32_t size) {
  VZ_RETURN_IF_ERROR(SeekTo(handle->file, offset));
  return WriteAll(handle->file, handle->flush_each_write != 0, bytes, size);
}

VZStatus WriteBe32At(VZMpegSystemIndex *handle, uint64_t offset, uint32_t value) {
  uint8_t bytes[4];
  PutBe32(bytes, value);
  return WriteAllAt(handle, offset, bytes, sizeof bytes);
}

VZStatus WriteBe64At(VZMpegSystemIndex *handle, uint64_t offset, uint64_t value) {
  uint8_t bytes[8];
  PutBe64(bytes, value);
  return WriteAllAt(handle, offset, bytes, sizeof bytes);
}

bool FieldReader::ReadBytes(uint8_t *buffer, uint32_t size) {
  uint32_t moved = 0;
  status_ = VZReadFile(file_, buffer, size, &moved);
  return status_ == VZ_OK && moved == size;
}

bool FieldReader::Read(uint8_t *out) {
  uint8_t byte = 0;
  if (!ReadBytes(&byte, 1)) {
    return false;
  }
  *out = byte;
  return true;
}

bool FieldReader::Read(uint32_t *out) {
  uint8_t bytes[4];
  if (!ReadBytes(bytes, sizeof bytes)) {
    return false;
  }
  *out = GetBe32(bytes);
  return true;
}

bool FieldReader::Read(uint64_t *out) {
  uint8_t bytes[8];
  if (!ReadBytes(bytes, sizeof bytes)) {
    return false;
  }
  *out = GetBe64(bytes);
  return true;
}

void *AllocateCleared(size_t size) {
  void *memory = VZMalloc(size);
  if (memory != nullptr) {
    VZMemset(memory, 0, size);
  }
  return memory;
}

}  // namespace vz
