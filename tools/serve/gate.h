// Who gets a connection of the server, and how long each may take to ask.
// The server accepts its clients itself and hands them to libmicrohttpd: a
// client beyond the connection limit is answered 503 (a reset tells it
// nothing), and a connection whose request is not in within the request
// time is shut (a client sending its head a byte at a time would hold a
// thread, and with enough of them every connection, for ever).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vz::tool {

struct GateLimits {
  unsigned connections = 1;
  // From a connection's opening, or its last answer's end, to its next
  // request being in.
  std::chrono::milliseconds request_time{0};
};

class ConnectionGate {
 public:
  // Hands an accepted socket to the HTTP server, which owns it from then
  // on (and closes it itself when it cannot take it): whether it took it.
  using Admit = std::function<bool(int fd, const sockaddr *address, socklen_t size)>;

  ConnectionGate(GateLimits limits, Admit admit);
  ConnectionGate(const ConnectionGate &) = delete;
  ConnectionGate &operator=(const ConnectionGate &) = delete;
  ~ConnectionGate();

  // Accepts on listen_fd (the gate takes it) until Stop(). Throws ToolError.
  void Start(int listen_fd);
  void Stop();

  // The HTTP server's notices about a connection; context is its own slot
  // for the connection, which the gate uses.
  void Opened(int socket_fd, void **context);
  void RequestIn(void *context);
  void AnswerDone(void *context);
  void Closed(void **context);

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    int socket_fd = -1;  // libmicrohttpd's: closed only after Closed()
    Clock::time_point deadline = Clock::time_point::max();  // max: answering
  };
  // A refused client, read from until it closes so that the 503 is not
  // lost to a reset, for a while at most.
  struct Refused {
    int fd = -1;
    Clock::time_point until;
  };

  void Run();
  void AcceptAll();
  void Refuse(int fd);
  void DrainRefused(const std::vector<bool> &readable);
  void ShutLate();
  void SetDeadline(void *context, Clock::time_point deadline);
  // Connections open or handed over and not yet Opened.
  size_t CountLocked(Clock::time_point now);

  GateLimits limits_;
  Admit admit_;
  int listen_fd_ = -1;
  // Held open so that a 503 can still be sent when the process is out of
  // descriptors: closed to accept, opened again after.
  int spare_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<Refused> refused_;  // the gate's thread alone
  std::mutex mutex_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, Entry> entries_;
  // When each connection handed over and not yet Opened was: the HTTP
  // server takes them in on its own thread, a little later.
  std::deque<Clock::time_point> handed_;
};

}  // namespace vz::tool
