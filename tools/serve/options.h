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
  unsigned max_connections = 1024;  // fewer when the process may not open enough files
  double header_timeout_s = 5.0;    // for each request to be in
};

// Adds DIR, --listen, --target-duration, --max-connections and
// --header-timeout to command, parsed into options.
void AddServeOptions(CLI::App &command, ServeOptions &options);

// The arguments after the program name that AddServeOptions parses back
// into the same options.
std::vector<std::string> ServeArguments(const ServeOptions &options);

}  // namespace vz::tool
