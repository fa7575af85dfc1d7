/*
 * Turns the text of --listen into an address, and that address into a listening TCP socket.
 * ParseListen splits the text; OpenListener resolves the host, tries its addresses in turn through
 * BindOne until one works, and asks BoundPort for the port, so that port 0 ends as a real number.
 * UrlHost puts back the brackets that ParseListen took off. Failures to parse, resolve or bind
 * leave as ToolError.
 */
#include "serve/listen.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/tool_error.h"

namespace vz::tool {
namespace {

// Without SO_REUSEADDR a restarted server could not listen again while the
// last one's connections linger in TIME_WAIT.
int BindOne(const addrinfo &address) {
  const int fd = socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, address.ai_addr, address.ai_addrlen) == 0 && listen(fd, SOMAXCONN) == 0) return fd;
  // close may overwrite errno, which OpenListener reads after the return to say why the bind or
  // listen failed.
  const int error = errno;
  close(fd);
  errno = error;
  return -1;
}

int BoundPort(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0) return -1;
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6 *>(&address)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in *>(&address)->sin_port);
}

}  // namespace

ListenAddress ParseListen(const std::string &text) {
  // The last colon splits, as an IPv6 host holds colons itself: "[::1]:8080" gives the host
  // "[::1]", unwrapped below to "::1", and the port 8080.
  const size_t colon = text.rfind(':');
  const auto bad = [&] {
    return ToolError("--listen " + text + ": not ADDR:PORT (e.g. 127.0.0.1:8080, [::1]:8080)",
                     kExitUsage);
  };
  if (colon == std::string::npos || colon == 0) throw bad();
  ListenAddress address;
  address.host = text.substr(0, colon);
  if (address.host.size() >= 2 && address.host.front() == '[' && address.host.back() == ']') {
    address.host = address.host.substr(1, address.host.size() - 2);
  }
  const std::string port = text.substr(colon + 1);
  char *end = nullptr;
  const long value = std::strtol(port.c_str(), &end, 10);
  constexpr long kMaxPort = 65535;
  // strtol stops at the first character it cannot use, so "80x" leaves *end at 'x' and is refused;
  // "0" passes.
  if (port.empty() || *end != '\0' || value < 0 || value > kMaxPort) throw bad();
  address.port = static_cast<int>(value);
  return address;
}

Listener OpenListener(const ListenAddress &address, const std::string &shown) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo *found = nullptr;
  const std::string port = std::to_string(address.port);
  if (const int failure = getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found);
      failure != 0) {
    throw ToolError("cannot listen on " + shown + ": " + gai_strerror(failure));
  }
  int error = 0;
  Listener listener;
  for (const addrinfo *candidate = found; candidate != nullptr; candidate = candidate->ai_next) {
    listener.fd = BindOne(*candidate);
    if (listener.fd >= 0) break;
    // When no candidate works, the message gives the error of the last one tried.
    error = errno;
  }
  freeaddrinfo(found);
  if (listener.fd < 0) throw ToolError("cannot listen on " + shown + ": " + std::strerror(error));
  listener.port = BoundPort(listener.fd);
  return listener;
}

std::string UrlHost(const std::string &host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace vz::tool
