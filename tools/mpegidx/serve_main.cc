// mpegidx-serve: the server of `mpegidx serve`, which runs it with the
// options it parsed. Kept apart so that the HTTP library is loaded by this
// command alone.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>

#include "common/signals.h"
#include "common/tool_error.h"
#include "serve/catalog.h"
#include "serve/listen.h"
#include "serve/options.h"
#include "serve/player.h"
#include "serve/server.h"

namespace vz::tool {
namespace {

// Bounds how late a noted stop signal is acted on: the main thread sleeps this long between looks
// at the flag.
constexpr unsigned kStopPollMs = 100;

// The server's threads leave SIGINT and SIGTERM to this one, whose handler
// only notes them; their sends and polls are not interrupted.
class StopSignalsBlocked {
 public:
  StopSignalsBlocked() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    // A thread inherits the signal mask of the one that creates it, so this block reaches the
    // threads started while the object lives.
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  }
  // A signal that arrived while blocked stays pending and is delivered here, so the handler must
  // be installed before the object is created.
  ~StopSignalsBlocked() { pthread_sigmask(SIG_UNBLOCK, &signals_, nullptr); }

 private:
  sigset_t signals_;
};

int Serve(const ServeOptions &options) {
  const ListenAddress address = ParseListen(options.listen);
  std::error_code error;
  // The overload with an error code does not throw for a missing path, so the user gets the
  // message below, naming the folder as typed.
  const std::filesystem::path directory = std::filesystem::canonical(options.directory, error);
  if (error || !std::filesystem::is_directory(directory)) {
    throw ToolError(options.directory + ": not a folder");
  }
  Catalog catalog(directory.string(), options.target_duration_s);
  Player player = LoadPlayer();
  if (player.script.empty()) {
    std::fprintf(stderr, "mpegidx: warning: %s\n", player.missing_message.c_str());
  }
  const Listener listener = OpenListener(address, options.listen);
  InstallStopSignals();
  // The option may carry a fraction of a second: 2.5 becomes 2500 ms.
  const auto header_time = std::chrono::milliseconds(
      static_cast<int64_t>(std::llround(options.header_timeout_s * 1000)));
  Server server(catalog, std::move(player), {options.max_connections, header_time});
  {
    const StopSignalsBlocked blocked;
    server.Start(listener.fd);
  }
  std::printf("serving %s at http://%s:%d/\n", directory.c_str(), UrlHost(address.host).c_str(),
              listener.port);
  // Into a pipe stdout is block-buffered; without the flush a program waiting for this line would
  // not see it while the server runs.
  std::fflush(stdout);
  while (!StopRequested()) SleepMs(kStopPollMs);
  server.Stop();
  return kExitOk;
}

}  // namespace
}  // namespace vz::tool

int main(int argc, char **argv) {
  CLI::App app{"The HTTP server of mpegidx serve.", "mpegidx-serve"};
  vz::tool::ServeOptions options;
  vz::tool::AddServeOptions(app, options);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &error) {
    // CLI11 reports --help by throwing too, with a success code, and app.exit then prints the
    // help. Real mistakes get one line and kExitUsage in place of CLI11's own codes.
    if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(error);
    std::fprintf(stderr, "mpegidx-serve: %s\n", error.what());
    return vz::tool::kExitUsage;
  }
  try {
    return vz::tool::Serve(options);
  } catch (const vz::tool::ToolError &error) {
    std::fprintf(stderr, "mpegidx: %s\n", error.what());
    return error.exit_code();
  } catch (const std::exception &error) {
    std::fprintf(stderr, "mpegidx: %s\n", error.what());
    return vz::tool::kExitError;
  }
}
