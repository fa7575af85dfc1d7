#include "serve/options.h"

#include <CLI/CLI.hpp>
#include <cstdio>

namespace vz::tool {

void AddServeOptions(CLI::App &command, ServeOptions &options) {
  command.add_option("dir", options.directory, "The folder of recordings and indexes")->required();
  command.add_option("--listen", options.listen, "ADDR:PORT (port 0: any free port)")
      ->default_val(options.listen);
  command.add_option("--target-duration", options.target_duration_s, "Seconds per segment, about")
      ->default_val(options.target_duration_s)
      ->check(CLI::Range(1.0, 3600.0));
}

std::vector<std::string> ServeArguments(const ServeOptions &options) {
  // Enough digits that the number reads back as the same double.
  char duration[32];
  std::snprintf(duration, sizeof duration, "%.17g", options.target_duration_s);
  // "--" first: a folder named like an option stays the folder.
  return {"--listen", options.listen, "--target-duration", duration, "--", options.directory};
}

}  // namespace vz::tool
