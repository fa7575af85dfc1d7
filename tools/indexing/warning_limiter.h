// Warnings of the indexer, by kind: the first few of each kind are shown,
// the rest counted, and at the end one line says how many were not shown.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vz::tool {

enum class WarningKind : uint8_t {
  kSync,
  kLostPackets,
  kFlagged,
  kUnreadable,
  kPesHeader,
  kScrambled,
  kTimeBase,
};
inline constexpr size_t kWarningKinds = 7;

// Warnings past this many of one kind are only counted.
inline constexpr uint64_t kMaxWarningsPerKind = 5;

class WarningLimiter {
 public:
  using Sink = std::function<void(uint64_t position, const std::string &message)>;

  explicit WarningLimiter(Sink sink) : sink_(std::move(sink)) {}

  // Counts a warning; true when it is to be shown (then Show() it).
  bool Count(WarningKind kind) {
    return ++counts_[static_cast<size_t>(kind)] <= kMaxWarningsPerKind && sink_ != nullptr;
  }
  void Show(uint64_t position, const std::string &message) { sink_(position, message); }
  // One line per kind that had warnings not shown.
  void Finish(uint64_t position);

 private:
  Sink sink_;
  std::array<uint64_t, kWarningKinds> counts_{};
};

}  // namespace vz::tool
