// SIGINT and SIGTERM end following (and abort indexing) cleanly.
#pragma once

namespace vz::tool {

void InstallStopSignals();
bool StopRequested();
// Sleeps up to ms milliseconds, less when a stop signal arrives.
void SleepMs(unsigned ms);

}  // namespace vz::tool
