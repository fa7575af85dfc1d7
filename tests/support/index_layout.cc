#include "support/index_layout.h"

namespace vz::test::raw {

uint32_t Be32At(const std::string &bytes, uint64_t offset) {
  uint32_t value = 0;
  for (uint64_t i = 0; i < 4; ++i) {
    value = (value << 8) | static_cast<uint8_t>(bytes.at(offset + i));
  }
  return value;
}

uint64_t Be64At(const std::string &bytes, uint64_t offset) {
  return (uint64_t{Be32At(bytes, offset)} << 32) | Be32At(bytes, offset + 4);
}

Stream ReadStream(const std::string &bytes, uint32_t n) {
  const uint64_t at = StreamAt(n);
  return {static_cast<uint8_t>(bytes.at(at)), Be32At(bytes, at + 1),
          Be32At(bytes, at + kStreamSectionTable), Be64At(bytes, at + kStreamFirstPts),
          Be64At(bytes, at + kStreamLastPts)};
}

Section ReadSection(const std::string &bytes, uint64_t table, uint32_t s) {
  const uint64_t at = SectionAt(table, s);
  return {static_cast<uint8_t>(bytes.at(at)),   Be64At(bytes, at + kSectionStart),
          Be64At(bytes, at + kSectionLast),     Be64At(bytes, at + kSectionBase),
          Be32At(bytes, at + kSectionBlock),    Be32At(bytes, at + kSectionCoarseCount),
          Be32At(bytes, at + kSectionFineCount)};
}

Coarse ReadCoarse(const std::string &bytes, uint64_t block, uint32_t k) {
  const uint64_t at = CoarseAt(block, k);
  return {Be32At(bytes, at), Be32At(bytes, at + kCoarseFirstFine),
          Be32At(bytes, at + kCoarseFineCount)};
}

Fine ReadFine(const std::string &bytes, uint64_t block, uint32_t i) {
  const uint64_t at = FineAt(block, i);
  return {Be32At(bytes, at), Be64At(bytes, at + kFinePosition), Be32At(bytes, at + kFineTag)};
}

}  // namespace vz::test::raw
