// The stream being indexed, read with large plain read() calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace vz::tool {

class StreamFile {
 public:
  // Throws ToolError when the file cannot be opened.
  explicit StreamFile(const std::string &path);
  StreamFile(const StreamFile &) = delete;
  StreamFile &operator=(const StreamFile &) = delete;
  ~StreamFile();

  // Up to size bytes; 0 at the current end of the file. Throws on errors.
  size_t Read(uint8_t *buffer, size_t size);
  void Rewind();
  // size bytes at offset, without moving the read position; false when
  // the file ends before.
  bool ReadAt(uint64_t offset, uint8_t *buffer, size_t size) const;
  // Reads on from byte offset; throws on errors.
  void Seek(uint64_t offset);
  uint64_t Size() const;
  // The open file's device and inode, whatever its name holds now.
  std::pair<uint64_t, uint64_t> Identity() const;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace vz::tool
