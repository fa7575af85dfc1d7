// Reads a file ahead of its parser, on a thread of its own, into a few
// fixed buffers: the copy out of the page cache and the parsing overlap.
// Each buffer has room before its data where the caller may put bytes
// carried over from the buffer before, so a parser sees them contiguous.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stream_file.h"

namespace vz::tool {

class ReadAhead {
 public:
  struct Chunk {
    uint8_t *data = nullptr;  // `room` writable bytes lie before it
    size_t size = 0;          // 0: the file ended
    size_t slot = 0;
  };

  ReadAhead(StreamFile &file, size_t chunk_size, size_t chunks, size_t room);
  ReadAhead(const ReadAhead &) = delete;
  ReadAhead &operator=(const ReadAhead &) = delete;
  // Stops the reading thread.
  ~ReadAhead();

  // The next chunk in file order; waits for it. Throws ToolError when a
  // read failed.
  Chunk Next();
  // The chunk's buffer may be filled again.
  void Release(const Chunk &chunk);

 private:
  void ReadLoop();

  StreamFile &file_;
  size_t chunk_size_;
  size_t room_;
  std::vector<std::vector<uint8_t>> buffers_;
  std::vector<size_t> sizes_;
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t filled_ = 0;    // chunks read so far
  uint64_t released_ = 0;  // chunks handed back
  uint64_t taken_ = 0;     // chunks handed out
  bool ended_ = false;
  bool stopping_ = false;
  std::string error_;
  std::thread thread_;
};

}  // namespace vz::tool
