// The server's listening socket, from --listen ADDR:PORT.
#pragma once

#include <string>

namespace vz::tool {

struct ListenAddress {
  std::string host;  // without the brackets of an IPv6 address
  int port = 0;      // 0: any free port
};

// "127.0.0.1:8080", "[::1]:8080", "localhost:0". Throws ToolError (a usage
// error) for anything else.
ListenAddress ParseListen(const std::string &text);

struct Listener {
  int fd = -1;
  int port = 0;  // the port bound, also when any was asked for
};

// A socket bound to the first of the host's addresses that takes it, and
// listening with a deep queue, so that a burst of clients connecting at
// once is not turned away. Throws ToolError.
Listener OpenListener(const ListenAddress &address, const std::string &shown);

// "HOST" or "[HOST]" for an IPv6 address, as a URL names it.
std::string UrlHost(const std::string &host);

}  // namespace vz::tool
