// The options of mpegidx serve, parsed alike by mpegidx and by the server
// executable it hands them to.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace vz::tool {

struct ServeOptions {
  std::string directory;
  std::string listen = "127.0.0.1:8080";
  double target_duration_s = 6.0;
};

// Adds DIR, --listen and --target-duration to command, parsed into options.
void AddServeOptions(CLI::App &command, ServeOptions &options);

// The arguments after the program name that AddServeOptions parses back
// into the same options.
std::vector<std::string> ServeArguments(const ServeOptions &options);

}  // namespace vz::tool
