// The thin layer between the library and the host platform's file calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/handle.h"
#include "vz_platform.h"

namespace vz {

[[nodiscard]] VZStatus SeekTo(VZFile file, uint64_t offset);

// Asks the file's current size (moves the position to the end).
[[nodiscard]] VZStatus QueryFileSize(VZFile file, uint64_t *size);

// Writes all bytes at the current position, then flushes when asked. For a
// writer a write that moves fewer bytes than asked is a failure: reporting
// success would hide a record missing from the file.
[[nodiscard]] VZStatus WriteAll(VZFile file, bool flush, const uint8_t *bytes, uint32_t size);

// The same at an offset from the start, with the handle's flush flag.
[[nodiscard]] VZStatus WriteAllAt(VZMpegSystemIndex *handle, uint64_t offset, const uint8_t *bytes,
                                  uint32_t size);
[[nodiscard]] VZStatus WriteBe32At(VZMpegSystemIndex *handle, uint64_t offset, uint32_t value);
[[nodiscard]] VZStatus WriteBe64At(VZMpegSystemIndex *handle, uint64_t offset, uint64_t value);

// Reads big-endian fields one at a time from the current position.
class FieldReader {
 public:
  explicit FieldReader(VZFile file) : file_(file) {}

  // True when the field was read whole and stored. False on a platform
  // failure (status() holds it) or when the file ends first (status() is
  // VZ_OK and *out is untouched).
  [[nodiscard]] bool Read(uint8_t *out);
  [[nodiscard]] bool Read(uint32_t *out);
  [[nodiscard]] bool Read(uint64_t *out);

  VZStatus status() const { return status_; }

 private:
  bool ReadBytes(uint8_t *buffer, uint32_t size);

  VZFile file_;
  VZStatus status_ = VZ_OK;
};

// Memory from the platform, cleared; null when the platform has none.
void *AllocateCleared(size_t size);

}  // namespace vz
