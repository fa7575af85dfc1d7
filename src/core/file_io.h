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

// Reads up to `size` bytes from the current position into `buffer`, in as
// few platform reads as the platform's 32-bit sizes allow. *moved tells how
// many came: fewer than asked means the file ends there (for now). A
// platform failure is returned unchanged, with *moved 0: nothing of a failed
// read is kept.
[[nodiscard]] VZStatus ReadBytes(VZFile file, uint8_t *buffer, uint64_t size, uint64_t *moved);

// The same from an offset from the start.
[[nodiscard]] VZStatus ReadBytesAt(VZFile file, uint64_t offset, uint8_t *buffer, uint64_t size,
                                   uint64_t *moved);

// Memory from the platform, cleared; null when the platform has none.
void *AllocateCleared(size_t size);

}  // namespace vz
