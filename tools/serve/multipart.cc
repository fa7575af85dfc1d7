#include "serve/multipart.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace vz::tool {
namespace {

// A boundary per body: 32 random hex digits, which no recording is
// expected to hold after a line break.
std::string MakeBoundary() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  constexpr char kDigits[] = "0123456789abcdef";
  constexpr int kDigitCount = 32;
  constexpr int kBitsPerDigit = 4;
  constexpr uint64_t kDigitMask = 0xF;
  std::string boundary;
  uint64_t bits = 0;
  for (int i = 0; i < kDigitCount; ++i) {
    if (i % (64 / kBitsPerDigit) == 0) bits = random();
    boundary += kDigits[bits & kDigitMask];
    bits >>= kBitsPerDigit;
  }
  return boundary;
}

}  // namespace

MultipartBody::MultipartBody(const std::vector<ByteRange> &ranges, uint64_t size,
                             const std::string &content_type) {
  const std::string boundary = MakeBoundary();
  content_type_ = "multipart/byteranges; boundary=" + boundary;
  for (const ByteRange &range : ranges) {
    Piece piece;
    piece.at = size_;
    piece.text = (pieces_.empty() ? "" : "\r\n") + std::string("--") + boundary +
                 "\r\nContent-Type: " + content_type +
                 "\r\nContent-Range: " + ContentRange(range, size) + "\r\n\r\n";
    piece.range = range;
    size_ += piece.text.size() + range.length;
    pieces_.push_back(std::move(piece));
  }
  Piece closing;
  closing.at = size_;
  closing.text = "\r\n--" + boundary + "--\r\n";
  size_ += closing.text.size();
  pieces_.push_back(std::move(closing));
}

ssize_t MultipartBody::Copy(uint64_t pos, char *out, size_t max, const BodyReader &read) const {
  if (pos >= size_ || max == 0) return 0;
  // The last piece starting at or before pos.
  const auto after =
      std::upper_bound(pieces_.begin(), pieces_.end(), pos,
                       [](uint64_t at, const Piece &piece) { return at < piece.at; });
  const Piece &piece = *(after - 1);
  const uint64_t into = pos - piece.at;
  if (into < piece.text.size()) {
    const size_t count = std::min<uint64_t>(max, piece.text.size() - into);
    std::memcpy(out, piece.text.data() + into, count);
    return static_cast<ssize_t>(count);
  }
  const uint64_t into_range = into - piece.text.size();
  const size_t wanted = std::min<uint64_t>(max, piece.range.length - into_range);
  const ssize_t count = read(piece.range.first + into_range, out, wanted);
  // A body cut shorter than its ranges ends the answer rather than
  // leaving a part short of its announced length.
  return count <= 0 ? -1 : count;
}

}  // namespace vz::tool
