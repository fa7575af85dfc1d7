// The fuzz input as a file the packet pump reads in pieces of at most
// `piece` bytes, so that packets also arrive split across reads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace vz::fuzz {

inline auto MemoryReads(const uint8_t *data, size_t size, size_t piece) {
  return [data, size, piece, at = size_t{0}](uint8_t *buffer, size_t room) mutable {
    const size_t count = std::min({room, piece, size - at});
    std::copy_n(data + at, count, buffer);
    at += count;
    return count;
  };
}

}  // namespace vz::fuzz
