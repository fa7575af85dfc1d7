// Reassembles PSI sections of one PID from packet payloads (pointer field,
// sections spanning packets, several sections in one packet) and hands on
// each complete section whose CRC holds (and, to whom asks, those whose CRC
// fails). Fixed memory: one section buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "ts/psi.h"

namespace vz::ts {

class SectionAssembler {
 public:
  using SectionSink = std::function<void(const uint8_t *section, size_t size)>;

  // A packet's payload; a new payload unit starts in it when unit_start.
  // Sections whose CRC fails go to crc_failed when one is given.
  void Push(const uint8_t *payload, size_t size, bool unit_start, const SectionSink &sink,
            const SectionSink &crc_failed = nullptr);
  // Drops a section in progress (after a lost packet).
  void Reset() { filled_ = 0, active_ = false; }

  uint64_t crc_errors() const { return crc_errors_; }

 private:
  // Feeds bytes to the section in progress; returns how many it took.
  size_t Continue(const uint8_t *data, size_t size, const SectionSink &sink,
                  const SectionSink &crc_failed);
  size_t ExpectedSize() const;

  std::array<uint8_t, kMaxSectionSize> buffer_{};
  size_t filled_ = 0;
  bool active_ = false;
  uint64_t crc_errors_ = 0;
};

}  // namespace vz::ts
