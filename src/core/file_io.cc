/*
 * Builds positioned reads and writes on the platform's seek, read and write calls. The forms that
 * take an offset first move the file's single position and then work from there, so nothing else
 * may move it in between. Integers are laid out big-endian in a local buffer and written as one
 * block. The first failing status ends the call and is returned.
 */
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

VZStatus ReadBytes(VZFile file, uint8_t *buffer, uint64_t size, uint64_t *moved) {
  // The largest request one platform read takes, kept to whole fine records.
  constexpr uint64_t kLargestRead = uint64_t{1} << 30;
  *moved = 0;
  uint64_t done = 0;
  // A 2.5 GiB request becomes reads of 1 GiB, 1 GiB and 0.5 GiB; a size of 0 makes no platform
  // read and succeeds with *moved 0.
  while (done < size) {
    const uint64_t left = size - done;
    const auto asked = static_cast<uint32_t>(left < kLargestRead ? left : kLargestRead);
    uint32_t count = 0;
    VZ_RETURN_IF_ERROR(VZReadFile(file, buffer + done, asked, &count));
    // Capping the count at what was asked keeps done from passing size, so the unsigned
    // subtraction above cannot wrap.
    done += count < asked ? count : asked;
    if (count < asked) {
      break;
    }
  }
  *moved = done;
  return VZ_OK;
}

VZStatus ReadBytesAt(VZFile file, uint64_t offset, uint8_t *buffer, uint64_t size,
                     uint64_t *moved) {
  *moved = 0;
  VZ_RETURN_IF_ERROR(SeekTo(file, offset));
  return ReadBytes(file, buffer, size, moved);
}

void *AllocateCleared(size_t size) {
  void *memory = VZMalloc(size);
  if (memory != nullptr) {
    VZMemset(memory, 0, size);
  }
  return memory;
}

}  // namespace vz
