/*
 * Declares the serve options on a CLI11 command, and writes parsed options out again as an
 * argument list. The two functions have to stay in step: an option added to the first but not to
 * the second would silently fall back to its default in the process that parses the list.
 */
#include "serve/options.h"

#include <CLI/CLI.hpp>
#include <cstdio>

namespace vz::tool {

// CLI11 binds to the fields by reference, so options must outlive the parsing of command.
void AddServeOptions(CLI::App &command, ServeOptions &options) {
  command.add_option("dir", options.directory, "The folder of recordings and indexes")->required();
  command.add_option("--listen", options.listen, "ADDR:PORT (port 0: any free port)")
      ->default_val(options.listen);
  command.add_option("--target-duration", options.target_duration_s, "Seconds per segment, about")
      ->default_val(options.target_duration_s)
      ->check(CLI::Range(1.0, 3600.0));
  command
      .add_option("--max-connections", options.max_connections,
                  "Clients at once; more are answered 503")
      ->default_val(options.max_connections)
      ->check(CLI::Range(1u, 65536u));
  command
      .add_option("--header-timeout", options.header_timeout_s,
                  "Seconds a request may take to arrive (from the connection's opening or the "
                  "last answer's end)")
      ->default_val(options.header_timeout_s)
      ->check(CLI::Range(0.1, 3600.0));
}

std::vector<std::string> ServeArguments(const ServeOptions &options) {
  // Enough digits that the number reads back as the same double.
  const auto exact = [](double value) {
    // The longest "%.17g" text has 24 characters (sign, 17 digits, point, "e+308"), so 32 hold it.
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return std::string(text);
  };
  // "--" last: a folder named like an option stays the folder.
  return {"--listen",
          options.listen,
          "--target-duration",
          exact(options.target_duration_s),
          "--max-connections",
          std::to_string(options.max_connections),
          "--header-timeout",
          exact(options.header_timeout_s),
          "--",
          options.directory};
}

}  // namespace vz::tool
