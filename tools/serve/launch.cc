// mpegidx serve runs the server executable in its own process (execv): the
// HTTP library and what it loads stay out of every other command's start.
#include "serve/launch.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/executable_path.h"
#include "common/tool_error.h"

namespace vz::tool {
namespace {

constexpr char kServerName[] = "mpegidx-serve";

#ifdef MPEGIDX_SERVE_INSTALL_DIR
// Beside mpegidx in the build tree, then where the install puts it
// (MPEGIDX_SERVE_INSTALL_DIR: relative to the installed mpegidx).
std::vector<std::string> ServerCandidates() {
  const std::optional<std::string> directory = ExecutableDirectory();
  if (!directory) return {};
  const std::filesystem::path here(*directory);
  return {(here / kServerName).string(),
          (here / MPEGIDX_SERVE_INSTALL_DIR / kServerName).lexically_normal().string()};
}
#endif

}  // namespace

void RunServe(const ServeOptions &options) {
#ifdef MPEGIDX_SERVE_INSTALL_DIR
  std::vector<std::string> arguments = ServeArguments(options);
  std::string looked;
  for (const std::string &candidate : ServerCandidates()) {
    looked += (looked.empty() ? "" : ", ") + candidate;
    if (access(candidate.c_str(), X_OK) != 0) continue;
    arguments.insert(arguments.begin(), candidate);
    std::vector<char *> argv;
    for (std::string &argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    execv(candidate.c_str(), argv.data());
    throw ToolError("serve: cannot run " + candidate + ": " + std::strerror(errno));
  }
  throw ToolError("serve: " + std::string(kServerName) + " is missing (looked for " + looked +
                  "); reinstall mpegidx");
#else
  (void)options;
  throw ToolError(
      "serve: this mpegidx was built without serve (apt-get install libmicrohttpd-dev, then "
      "rebuild)");
#endif
}

}  // namespace vz::tool
