/*
 * Turns SIGINT and SIGTERM into a flag that loops poll through StopRequested(); the handler does
 * nothing but set it, and the flag is never reset.
 */
#include "common/signals.h"

#include <signal.h>
#include <time.h>

#include <atomic>

namespace vz::tool {
namespace {

std::atomic<bool> g_stop{false};

void OnStopSignal(int) { g_stop.store(true); }

}  // namespace

void InstallStopSignals() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: a sleep ends at the signal
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool StopRequested() { return g_stop.load(); }

void SleepMs(unsigned ms) {
  constexpr long kNsPerMs = 1000000;
  constexpr unsigned kMsPerSecond = 1000;
  if (StopRequested()) return;
  // 1500 ms becomes 1 s and 500,000,000 ns, keeping the nanoseconds below one second.
  timespec request{static_cast<time_t>(ms / kMsPerSecond),
                   static_cast<long>(ms % kMsPerSecond) * kNsPerMs};
  nanosleep(&request, nullptr);
}

}  // namespace vz::tool
