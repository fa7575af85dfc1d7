// A multipart/byteranges body: several ranges of one body, each after its
// own part header, read piece by piece as the connection takes them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "serve/ranges.h"

namespace vz::tool {

// Reads length bytes of the body at offset into out: the count read, less
// at its end, or -1 on an error.
using BodyReader = std::function<ssize_t(uint64_t offset, char *out, size_t length)>;

class MultipartBody {
 public:
  // ranges: within a body of `size` bytes of type content_type.
  MultipartBody(const std::vector<ByteRange> &ranges, uint64_t size,
                const std::string &content_type);

  // "multipart/byteranges; boundary=..."
  const std::string &content_type() const { return content_type_; }
  uint64_t size() const { return size_; }

  // Copies up to max bytes from position pos: the count, 0 at the end, -1
  // when the body cannot be read or is shorter than its ranges.
  ssize_t Copy(uint64_t pos, char *out, size_t max, const BodyReader &read) const;

 private:
  struct Piece {
    uint64_t at = 0;   // where the piece starts in the multipart body
    std::string text;  // the part's header (or the closing delimiter)
    ByteRange range;   // then these bytes of the body (length 0 after the last part)
  };

  std::string content_type_;
  std::vector<Piece> pieces_;
  uint64_t size_ = 0;
};

}  // namespace vz::tool
