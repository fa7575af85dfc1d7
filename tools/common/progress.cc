/*
 * Draws a one-line progress bar on stderr, rewriting it in place. The constructor decides once
 * whether to draw at all; Update() then redraws at a limited rate, and Clear() wipes the line if
 * one was drawn.
 */
#include "common/progress.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace vz::tool {
namespace {

constexpr int kBarWidth = 40;
constexpr int kFullPercent = 100;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr uint64_t kBytesPerMiB = uint64_t{1} << 20;

}  // namespace

Progress::Progress(uint64_t total, bool quiet)
    : enabled_(!quiet && total >= kProgressMinBytes && isatty(STDERR_FILENO) == 1), total_(total) {}

void Progress::Update(uint64_t done) {
  if (!enabled_) return;
  // Capped at 100 when done passes total_, which also keeps filled within the bar's width.
  const int percent =
      static_cast<int>(done >= total_ ? kFullPercent : done * kFullPercent / total_);
  const auto now = std::chrono::steady_clock::now();
  // A redraw needs both a changed percentage and 100 ms since the last one.
  if (percent == last_percent_ || now - last_draw_ < kRedrawInterval) return;
  last_percent_ = percent;
  last_draw_ = now;
  // At 25 percent, 25 * 40 / 100 gives 10 filled cells and 30 blanks.
  const int filled = percent * kBarWidth / kFullPercent;
  const std::string bar = std::string(static_cast<size_t>(filled), '=') +
                          std::string(static_cast<size_t>(kBarWidth - filled), ' ');
  std::fprintf(stderr, "\rindexing [%s] %3d%%  %llu/%llu MiB", bar.c_str(), percent,
               static_cast<unsigned long long>(done / kBytesPerMiB),
               static_cast<unsigned long long>(total_ / kBytesPerMiB));
  std::fflush(stderr);
  shown_ = true;
}

void Progress::Clear() {
  if (!shown_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  shown_ = false;
}

}  // namespace vz::tool
