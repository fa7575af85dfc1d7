#include "ts/section_assembler.h"

#include <algorithm>
#include <cstring>

#include "ts/crc32.h"

namespace vz::ts {

size_t SectionAssembler::ExpectedSize() const {
  if (filled_ < kSectionHeaderSize) return kSectionHeaderSize;
  return SectionSize(buffer_.data());
}

size_t SectionAssembler::Continue(const uint8_t *data, size_t size, const SectionSink &sink,
                                  const SectionSink &crc_failed) {
  size_t taken = 0;
  while (active_ && taken < size) {
    const size_t expected = ExpectedSize();
    if (expected > kMaxSectionSize) {
      active_ = false;
      filled_ = 0;
      break;
    }
    const size_t count = std::min(expected - filled_, size - taken);
    std::memcpy(buffer_.data() + filled_, data + taken, count);
    filled_ += count;
    taken += count;
    if (filled_ < kSectionHeaderSize || filled_ < ExpectedSize()) continue;
    const size_t section_size = ExpectedSize();
    if (section_size >= kSectionHeaderSize + kSectionCrcSize)
      Complete(section_size, sink, crc_failed);
    active_ = false;
    filled_ = 0;
  }
  return taken;
}

void SectionAssembler::Complete(size_t size, const SectionSink &sink,
                                const SectionSink &crc_failed) {
  const bool skip_repeats = repeats_ == Repeats::kSkip;
  if (skip_repeats && size == last_size_ &&
      std::memcmp(buffer_.data(), last_handed_on_.data(), size) == 0) {
    return;
  }
  // A section's CRC over all its bytes, CRC included, comes out zero.
  if (Crc32Mpeg(buffer_.data(), size) != 0) {
    ++crc_errors_;
    if (crc_failed) crc_failed(buffer_.data(), size);
    return;
  }
  if (skip_repeats) {
    std::memcpy(last_handed_on_.data(), buffer_.data(), size);
    last_size_ = size;
  }
  ++sections_handed_on_;
  sink(buffer_.data(), size);
}

void SectionAssembler::Push(const uint8_t *payload, size_t size, bool unit_start,
                            const SectionSink &sink, const SectionSink &crc_failed) {
  // Nothing before the first section: what was in progress only ends.
  const bool starts_at_once = unit_start && size > 0 && payload[0] == 0;
  if (starts_at_once && size == quiet_payload_size_ &&
      std::memcmp(payload, quiet_payload_.data(), size) == 0) {
    Reset();
    return;
  }
  const uint64_t handed_on_before = sections_handed_on_;
  const uint64_t failed_before = crc_errors_;
  PushSections(payload, size, unit_start, sink, crc_failed);
  // A section handed on is the new one to skip repeats of.
  if (sections_handed_on_ != handed_on_before) quiet_payload_size_ = 0;
  const bool quiet =
      !active_ && sections_handed_on_ == handed_on_before && crc_errors_ == failed_before;
  if (!quiet || repeats_ != Repeats::kSkip || !starts_at_once || size > kMaxPayload) return;
  std::memcpy(quiet_payload_.data(), payload, size);
  quiet_payload_size_ = size;
}

void SectionAssembler::PushSections(const uint8_t *payload, size_t size, bool unit_start,
                                    const SectionSink &sink, const SectionSink &crc_failed) {
  size_t at = 0;
  if (unit_start) {
    if (size == 0) return;
    const size_t pointer = payload[0];
    at = 1;
    if (at + pointer > size) {
      Reset();
      return;
    }
    // The bytes before the pointed-to section end the one in progress.
    Continue(payload + at, pointer, sink, crc_failed);
    Reset();
    at += pointer;
  } else if (!active_) {
    return;
  } else {
    at += Continue(payload, size, sink, crc_failed);
  }
  // New sections follow back to back until stuffing or the end of the packet.
  while (at < size && payload[at] != kStuffingByte) {
    active_ = true;
    filled_ = 0;
    at += Continue(payload + at, size - at, sink, crc_failed);
    if (active_) return;  // continues in the next packet
  }
}

}  // namespace vz::ts
