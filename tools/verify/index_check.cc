/*
 * Reads an index from the top down and collects contradictions as text instead of stopping at the
 * first. CheckIndexFile opens the file and runs a Checker, which goes from the header to the
 * stream table, then for each stream through its section table, the coarse block of a section and
 * finally the fine entries. Ranges and counts are checked before the next level reads by them, and
 * a failure there ends only that branch. The decoded entries stay in the result for the later
 * comparison with the stream. An unfinished index gets leeway where its writer may be between two
 * writes.
 */
#include "verify/index_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/format.h"
#include "core/records.h"

namespace vz::tool {
namespace {

namespace f = vz::format;

constexpr uint64_t kPtsLimit = uint64_t{1} << 33;
// Fine records read per call.
constexpr uint64_t kFineBatch = 4096;

std::string Num(uint64_t value) { return std::to_string(value); }

// Reads byte ranges of the index; a range beyond the end is refused.
class RawFile {
 public:
  // The size is taken once, so ranges are judged by the file's length at opening even if it grows
  // afterwards. When open fails, fstat is not called, and errno still holds the reason open gave.
  explicit RawFile(const std::string &path) {
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd_ >= 0 && fstat(fd_, &info) == 0) size_ = static_cast<uint64_t>(info.st_size);
    if (fd_ < 0) error_ = std::strerror(errno);
  }
  // A copy would close the same descriptor a second time.
  RawFile(const RawFile &) = delete;
  RawFile &operator=(const RawFile &) = delete;
  ~RawFile() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  const std::string &error() const { return error_; }
  uint64_t size() const { return size_; }
  // Subtracting from the size avoids the overflow that offset + count could have. With 1000 bytes,
  // offset 900 and count 200, only 100 bytes are left and the range is refused.
  bool Contains(uint64_t offset, uint64_t count) const {
    return offset <= size_ && count <= size_ - offset;
  }
  bool Read(uint64_t offset, uint8_t *buffer, uint64_t count) const {
    if (!Contains(offset, count)) return false;
    uint64_t done = 0;
    while (done < count) {
      const ssize_t got =
          pread(fd_, buffer + done, count - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      // Zero means the file ended early, for example because it was shortened after opening;
      // without this test the loop would not end.
      if (got <= 0) return false;
      done += static_cast<uint64_t>(got);
    }
    return true;
  }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
  std::string error_;
};

class Checker {
 public:
  Checker(const RawFile &file, IndexCheck &out) : file_(file), out_(out) {}

  void Run() {
    uint8_t header[f::kHeaderSize];
    if (!file_.Read(0, header, sizeof header)) {
      Problem("not an index: shorter than its " + Num(f::kHeaderSize) + "-byte header");
      return;
    }
    HeaderFields fields = {};
    DecodeHeaderPrefix(header, sizeof header, &fields);
    if (fields.magic != f::kMagic) {
      Problem("not an index (bad magic number)");
      return;
    }
    if (fields.version != f::kVersion) {
      Problem("index version " + Num(fields.version) + " (this tool reads " + Num(f::kVersion) +
              ")");
      return;
    }
    out_.finished = fields.finished != 0;
    if (!out_.finished)
      out_.notes.push_back("unfinished: a recording in progress, or its writer stopped");
    uint8_t table[f::kStreamTableEnd - f::kStreamTableOffset];
    if (!file_.Read(f::kStreamTableOffset, table, sizeof table)) {
      Problem("truncated: the stream table ends beyond the file's " + Num(file_.size()) + " bytes");
      return;
    }
    // Set only once the header is accepted and the stream table is read. RunVerify compares with
    // the stream only when this is true.
    out_.readable = true;
    for (uint32_t n = 0; n < f::kMaxStreams; ++n) {
      const StreamEntry record = DecodeStreamRecord(table + uint64_t{n} * f::kStreamRecordSize);
      // The first record not present ends the table; records after it are not looked at.
      if (record.present == 0) break;
      CheckStream(record);
    }
    if (out_.streams.empty()) Problem("the index holds no stream");
  }

 private:
  void Problem(const std::string &text) { out_.problems.push_back(text); }

  void CheckStream(const StreamEntry &record) {
    CheckedStream stream;
    stream.pid = record.pid;
    char name[48];
    std::snprintf(name, sizeof name, "stream 0x%X: ", stream.pid);
    where_ = name;
    for (const CheckedStream &other : out_.streams) {
      if (other.pid == stream.pid) Problem(where_ + "PID listed twice");
    }
    const uint64_t table_at = record.section_table_position;
    const uint64_t first_pts = record.first_pts;
    std::vector<uint8_t> sections(f::kSectionTableSize);
    if (table_at < f::kStreamTableEnd || !file_.Read(table_at, sections.data(), sections.size())) {
      Problem(where_ + "truncated or damaged: its section table at byte " + Num(table_at) +
              " lies outside the file's " + Num(file_.size()) + " bytes");
      // Kept although it has no entries, so that the index is not also reported as holding no
      // stream.
      out_.streams.push_back(stream);
      return;
    }
    // Blocks must lie after the section table and after one another. CheckSection moves this mark
    // past each block that lies inside the file.
    uint64_t previous_block_end = table_at + f::kSectionTableSize;
    for (uint32_t s = 0; s < f::kMaxSections; ++s) {
      const SectionEntry section =
          DecodeSectionRecord(sections.data() + uint64_t{s} * f::kSectionRecordSize);
      if (section.present == 0) break;
      ++stream.sections;
      CheckSection(s, section, previous_block_end, stream);
    }
    if (!stream.entries.empty() && first_pts != stream.entries.front().pts) {
      Problem(where_ + "first PTS " + Num(first_pts) + " is not the first entry's " +
              Num(stream.entries.front().pts));
    }
    if (stream.out_of_order > 0) {
      out_.notes.push_back(where_ + Num(stream.out_of_order) +
                           " entries out of PTS order (as --all-frames gives with B-frames)");
    }
    out_.streams.push_back(std::move(stream));
  }

  void CheckSection(uint32_t s, const SectionEntry &section, uint64_t &previous_block_end,
                    CheckedStream &stream) {
    const std::string here = where_ + "section " + Num(s) + ": ";
    if (section.coarse_count == 0 || section.fine_count == 0) {
      // Opened, its first entry not yet complete: a writer at work.
      if (!out_.finished) return;
      // In a finished index both counts may be zero, which is an empty section; only one of them
      // being zero is a contradiction.
      if (section.fine_count != 0 || section.coarse_count != 0) {
        Problem(here + Num(section.fine_count) + " entries in " + Num(section.coarse_count) +
                " buckets");
      }
      return;
    }
    // More buckets than this would make the loop below decode past the end of the coarse array.
    if (section.coarse_count > f::kMaxCoarse) {
      Problem(here + Num(section.coarse_count) + " buckets, more than " + Num(f::kMaxCoarse));
      return;
    }
    const uint64_t block = section.block_position;
    const uint64_t block_end =
        block + f::kCoarseBlockSize + uint64_t{section.fine_count} * f::kFineRecordSize;
    if (block < previous_block_end) {
      Problem(here + "its data at byte " + Num(block) + " overlaps what comes before (to byte " +
              Num(previous_block_end) + ")");
    }
    // Covers the coarse block and all fine records the section counts, so the reads here and in
    // ReadEntries stay within the file's size.
    if (!file_.Contains(block, block_end - block)) {
      Problem(here + "truncated: its " + Num(section.fine_count) + " entries end at byte " +
              Num(block_end) + ", beyond the file's " + Num(file_.size()) + " bytes");
      return;
    }
    previous_block_end = block_end;
    uint8_t coarse[f::kCoarseBlockSize];
    file_.Read(block, coarse, sizeof coarse);
    // Coarse records number the fine ones in order and count them all.
    std::vector<uint32_t> keys;
    std::vector<uint32_t> counts;
    uint64_t expected_first = 0;
    // Bucket counts of 3, 2 and 4 require first_fine values of 0, 3 and 5, and a section count of
    // 9.
    for (uint32_t c = 0; c < section.coarse_count; ++c) {
      const CoarseEntry record = DecodeCoarseRecord(coarse + uint64_t{c} * f::kCoarseRecordSize);
      if (record.first_fine != expected_first) {
        Problem(here + "bucket " + Num(c) + " starts at entry " + Num(record.first_fine) +
                ", not " + Num(expected_first));
      }
      keys.push_back(record.key);
      counts.push_back(record.fine_count);
      // The sum, not first + count: entries are read by the counts, and a
      // wrong first must not let them promise more than the section holds.
      expected_first += record.fine_count;
    }
    // The last bucket's count is written after the section's: a writer at
    // work may be one behind.
    const bool behind = !out_.finished && expected_first + 1 == section.fine_count;
    // If the section counts 9 entries, buckets holding 8 pass in an unfinished index, but 7 do
    // not. Returning here keeps ReadEntries from following counts that may exceed the section's
    // data.
    if (expected_first != section.fine_count && !behind) {
      Problem(here + "buckets hold " + Num(expected_first) + " entries, the section counts " +
              Num(section.fine_count));
      return;
    }
    ReadEntries(here, section, keys, counts, stream);
  }

  // Walks the fine records in stored order and takes the key for each from the bucket its number
  // falls in. It reads by the bucket counts, whose sum CheckSection has already held to the
  // section's count or one less.
  void ReadEntries(const std::string &here, const SectionEntry &section,
                   const std::vector<uint32_t> &keys, const std::vector<uint32_t> &counts,
                   CheckedStream &stream) {
    const uint64_t fine_at = uint64_t{section.block_position} + f::kCoarseBlockSize;
    std::vector<uint8_t> batch;
    size_t bucket = 0;
    uint64_t left_in_bucket = counts.empty() ? 0 : counts[0];
    uint64_t readable = 0;
    for (uint32_t c = 0; c < counts.size(); ++c) readable += counts[c];
    // Entries of earlier sections share the vector; this index marks where those of the current
    // section begin.
    const uint64_t first_number = stream.entries.size();
    for (uint64_t i = 0; i < readable; ++i) {
      // Refills the buffer once per batch: 5000 entries take one read of 4096 records and one of
      // 904.
      if (i % kFineBatch == 0) {
        const uint64_t count = readable - i < kFineBatch ? readable - i : kFineBatch;
        batch.resize(count * f::kFineRecordSize);
        file_.Read(fine_at + i * f::kFineRecordSize, batch.data(), batch.size());
      }
      while (left_in_bucket == 0 && bucket + 1 < counts.size()) left_in_bucket = counts[++bucket];
      // Cannot drop below zero: i is less than the sum of the counts, so the loop above has found
      // a bucket with an entry left, skipping empty ones.
      --left_in_bucket;
      const FineEntry record =
          DecodeFineRecord(batch.data() + (i % kFineBatch) * f::kFineRecordSize);
      const uint32_t offset = record.offset;
      CheckedEntry entry;
      entry.number = stream.entries.size() + 1;
      entry.relative_pts = f::RelativePts(keys[bucket], offset);
      entry.pts = section.base + entry.relative_pts;
      entry.position = record.position;
      entry.tag = record.tag;
      const std::string at = here + "entry " + Num(entry.number) + ": ";
      if (offset > f::kFineOffsetMask)
        Problem(at + "offset " + Num(offset) + " outside its bucket");
      if (entry.pts >= kPtsLimit) {
        Problem(at + "PTS " + Num(entry.pts) + " (base " + Num(section.base) + " + relative " +
                Num(entry.relative_pts) + ") has more than 33 bits");
      }
      // Relative PTS count from their own section's base, so only neighbours within one section
      // are compared and its first entry is exempt.
      if (!stream.entries.empty() && entry.relative_pts < stream.entries.back().relative_pts &&
          stream.entries.size() > first_number) {
        ++stream.out_of_order;
      }
      stream.entries.push_back(entry);
    }
    // Happens in an unfinished index when the section already counts its first entry but the
    // bucket does not yet.
    if (stream.entries.size() == first_number) return;
    if (stream.entries[first_number].relative_pts != section.start) {
      Problem(here + "starts at relative PTS " + Num(section.start) + ", its first entry is at " +
              Num(stream.entries[first_number].relative_pts));
    }
    // The latest entry is written last of all: a writer at work may be behind.
    if (stream.entries.back().relative_pts != section.last && out_.finished) {
      Problem(here + "ends at relative PTS " + Num(section.last) + ", its latest entry is at " +
              Num(stream.entries.back().relative_pts));
    }
  }

  const RawFile &file_;
  IndexCheck &out_;
  std::string where_;
};

}  // namespace

// A file that cannot be opened yields a result with that single problem and readable still false,
// not an exception.
IndexCheck CheckIndexFile(const std::string &path) {
  IndexCheck out;
  RawFile file(path);
  if (!file.ok()) {
    out.problems.push_back("cannot open: " + file.error());
    return out;
  }
  Checker(file, out).Run();
  return out;
}

}  // namespace vz::tool
