// index_field: the tests' raw reader of the index file (index_layout.h) for
// the Python tests. Writes OUT, a copy of INDEX with one field of one record
// changed, and prints the field's new value.
//   index_field INDEX OUT RECORD NUMBER FIELD CHANGE
// RECORD is header, stream, section, coarse or fine; sections, coarse and
// fine records are the first stream's, in its first section's block. CHANGE
// is +N or -N (added, modulo the field's width) or N (set).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "support/index_layout.h"

namespace {

using namespace vz::test::raw;

struct Field {
  const char *record;
  const char *name;
  uint64_t offset;  // in the record
  uint64_t size;
};

constexpr Field kFields[] = {
    {"header", "magic", kMagic, 4},
    {"header", "version", kVersion, 4},
    {"header", "flush_flag", kFlushFlag, 1},
    {"header", "finished", kFinished, 1},
    {"stream", "present", 0, 1},
    {"stream", "pid", kStreamPid, 4},
    {"stream", "section_table", kStreamSectionTable, 4},
    {"stream", "first_pts", kStreamFirstPts, 8},
    {"stream", "last_pts", kStreamLastPts, 8},
    {"section", "present", 0, 1},
    {"section", "start", kSectionStart, 8},
    {"section", "last", kSectionLast, 8},
    {"section", "base", kSectionBase, 8},
    {"section", "block", kSectionBlock, 4},
    {"section", "coarse_count", kSectionCoarseCount, 4},
    {"section", "fine_count", kSectionFineCount, 4},
    {"coarse", "key", 0, 4},
    {"coarse", "first_fine", kCoarseFirstFine, 4},
    {"coarse", "fine_count", kCoarseFineCount, 4},
    {"fine", "offset", 0, 4},
    {"fine", "position", kFinePosition, 8},
    {"fine", "tag", kFineTag, 4},
};

const Field *FindField(const std::string &record, const std::string &name) {
  for (const Field &field : kFields) {
    if (record == field.record && name == field.name) return &field;
  }
  return nullptr;
}

// Where record NUMBER of its kind starts.
uint64_t RecordAt(const std::string &bytes, const std::string &record, uint32_t number) {
  if (record == "header") return 0;
  if (record == "stream") return StreamAt(number);
  const uint64_t table = ReadStream(bytes, 0).section_table;
  if (record == "section") return SectionAt(table, number);
  const uint64_t block = ReadSection(bytes, table, 0).block;
  return record == "coarse" ? CoarseAt(block, number) : FineAt(block, number);
}

uint64_t Changed(uint64_t old, const std::string &change) {
  const uint64_t amount =
      std::stoull(change[0] == '+' || change[0] == '-' ? change.substr(1) : change);
  if (change[0] == '+') return old + amount;
  if (change[0] == '-') return old - amount;
  return amount;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: index_field INDEX OUT RECORD NUMBER FIELD CHANGE\n");
    return 2;
  }
  const Field *field = FindField(argv[3], argv[5]);
  if (field == nullptr) {
    std::fprintf(stderr, "index_field: no field %s of a %s record\n", argv[5], argv[3]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    const uint64_t at =
        RecordAt(bytes, argv[3], static_cast<uint32_t>(std::stoul(argv[4]))) + field->offset;
    const uint64_t width_mask =
        field->size == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * field->size)) - 1;
    const uint64_t value = Changed(BeAt(bytes, at, field->size), argv[6]) & width_mask;
    PutBeAt(bytes, at, field->size, value);
    std::ofstream out(argv[2], std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error(std::string("cannot write ") + argv[2]);
    std::printf("%llu\n", static_cast<unsigned long long>(value));
  } catch (const std::exception &error) {
    std::fprintf(stderr, "index_field: %s\n", error.what());
    return 1;
  }
  return 0;
}
