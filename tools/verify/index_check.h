// Checks an index file's own invariants, reading its records directly:
// everything a reader relies on (tables inside the file, counts against
// records, first-fine numbers, each section's first and latest entry,
// 33-bit PTS on every section's base). What is legitimate but worth saying
// (an unfinished index, entries out of PTS order) becomes a note.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vz::tool {

struct CheckedEntry {
  uint64_t pts = 0;  // base + relative PTS
  uint64_t relative_pts = 0;
  uint64_t position = 0;
  uint32_t tag = 0;
  uint64_t number = 0;  // in the stream, from 1
};

struct CheckedStream {
  uint32_t pid = 0;
  uint32_t sections = 0;
  uint64_t out_of_order = 0;  // entries with a lower relative PTS than the one before
  std::vector<CheckedEntry> entries;
};

struct IndexCheck {
  bool readable = false;  // a header and a stream table were read
  bool finished = false;
  std::vector<CheckedStream> streams;
  std::vector<std::string> problems;
  std::vector<std::string> notes;
};

IndexCheck CheckIndexFile(const std::string &path);

}  // namespace vz::tool
