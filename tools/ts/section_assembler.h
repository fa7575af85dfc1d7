// Reassembles PSI sections of one PID from packet payloads (pointer field,
// sections spanning packets, several sections in one packet) and hands on
// each complete section whose CRC holds (and, to whom asks, those whose CRC
// fails). Fixed memory: two section buffers and a payload.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "ts/psi.h"
#include "ts/ts_constants.h"

namespace vz::ts {

class SectionAssembler {
 public:
  using SectionSink = std::function<void(const uint8_t *section, size_t size)>;
  static constexpr size_t kMaxPayload = kTsPacketSize - kTsHeaderSize;
  // Tables repeat many times a second: a sink that takes a repeat as it took
  // the first copy may be spared the repeats (and their CRC).
  enum class Repeats : uint8_t { kHandOn, kSkip };

  explicit SectionAssembler(Repeats repeats = Repeats::kHandOn) : repeats_(repeats) {}

  // A packet's payload; a new payload unit starts in it when unit_start.
  // Sections whose CRC fails go to crc_failed when one is given.
  void Push(const uint8_t *payload, size_t size, bool unit_start, const SectionSink &sink,
            const SectionSink &crc_failed = nullptr);
  // Drops a section in progress (after a lost packet).
  void Reset() { filled_ = 0, active_ = false; }
  // The next section is handed on even where it repeats the last one (the
  // sink's view of it changed).
  void ForgetRepeats() { last_size_ = 0, quiet_payload_size_ = 0; }

  uint64_t crc_errors() const { return crc_errors_; }

 private:
  // Push() without the look for a quiet repeat.
  void PushSections(const uint8_t *payload, size_t size, bool unit_start, const SectionSink &sink,
                    const SectionSink &crc_failed);
  // Feeds bytes to the section in progress; returns how many it took.
  size_t Continue(const uint8_t *data, size_t size, const SectionSink &sink,
                  const SectionSink &crc_failed);
  size_t ExpectedSize() const;
  // The section just completed, whole: hands it on, or counts its failure.
  void Complete(size_t size, const SectionSink &sink, const SectionSink &crc_failed);

  std::array<uint8_t, kMaxSectionSize> buffer_{};
  size_t filled_ = 0;
  bool active_ = false;
  uint64_t crc_errors_ = 0;
  Repeats repeats_;
  std::array<uint8_t, kMaxSectionSize> last_handed_on_{};  // with Repeats::kSkip
  size_t last_size_ = 0;
  // With Repeats::kSkip, the last payload that starts its sections at once
  // (pointer field 0), each of them a skipped repeat and none continuing
  // into the next packet: the same payload again only ends the section in
  // progress, whatever came between on the PID, until a section is handed
  // on (or the repeats are forgotten).
  std::array<uint8_t, kMaxPayload> quiet_payload_{};
  size_t quiet_payload_size_ = 0;
  uint64_t sections_handed_on_ = 0;
};

}  // namespace vz::ts
