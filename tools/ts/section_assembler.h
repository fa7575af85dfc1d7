// Reassembles PSI sections of one PID from packet payloads (pointer field,
// sections spanning packets, several sections in one packet) and hands on
// each complete section whose CRC holds. Fixed memory: one section buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace vz::ts {

// table_id, flags and section_length, then at most 1021 bytes.
inline constexpr size_t kSectionHeaderSize = 3;
inline constexpr size_t kMaxSectionLength = 1021;
inline constexpr size_t kMaxSectionSize = kSectionHeaderSize + kMaxSectionLength;
inline constexpr size_t kSectionCrcSize = 4;
inline constexpr uint8_t kStuffingByte = 0xFF;

class SectionAssembler {
 public:
  using SectionSink = std::function<void(const uint8_t *section, size_t size)>;

  // A packet's payload; a new payload unit starts in it when unit_start.
  void Push(const uint8_t *payload, size_t size, bool unit_start, const SectionSink &sink);
  // Drops a section in progress (after a lost packet).
  void Reset() { filled_ = 0, active_ = false; }

  uint64_t crc_errors() const { return crc_errors_; }

 private:
  // Feeds bytes to the section in progress; returns how many it took.
  size_t Continue(const uint8_t *data, size_t size, const SectionSink &sink);
  size_t ExpectedSize() const;

  std::array<uint8_t, kMaxSectionSize> buffer_{};
  size_t filled_ = 0;
  bool active_ = false;
  uint64_t crc_errors_ = 0;
};

}  // namespace vz::ts
