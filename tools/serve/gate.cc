#include "serve/gate.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/tool_error.h"

namespace vz::tool {
namespace {

// How often late requests are looked for: the request time is kept to
// within this.
constexpr int kCheckMs = 100;
// How long a refused client is read from before it is closed, and how
// many are at once (more are closed at once after their 503): well within
// the spare descriptors the connection limit leaves.
constexpr std::chrono::seconds kRefusedLinger{1};
constexpr size_t kMaxRefused = 32;
// A connection handed over and not Opened within this was not taken.
constexpr std::chrono::seconds kHandOverTime{1};

constexpr char kBusyBody[] = "too many connections at once; try again in a moment\n";

std::string BusyAnswer() {
  return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Length: " +
         std::to_string(sizeof kBusyBody - 1) + "\r\nRetry-After: 1\r\nConnection: close\r\n\r\n" +
         kBusyBody;
}

uint64_t IdOf(void *context) { return reinterpret_cast<uintptr_t>(context); }

}  // namespace

ConnectionGate::ConnectionGate(GateLimits limits, Admit admit)
    : limits_(limits), admit_(std::move(admit)) {}

ConnectionGate::~ConnectionGate() {
  Stop();
  for (const Refused &refused : refused_) close(refused.fd);
  if (listen_fd_ >= 0) close(listen_fd_);
  if (spare_fd_ >= 0) close(spare_fd_);
}

void ConnectionGate::Start(int listen_fd) {
  listen_fd_ = listen_fd;
  if (fcntl(listen_fd_, F_SETFL, fcntl(listen_fd_, F_GETFL) | O_NONBLOCK) != 0) {
    throw ToolError(std::string("cannot accept connections: ") + std::strerror(errno));
  }
  spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  thread_ = std::thread([this] { Run(); });
}

void ConnectionGate::Stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

void ConnectionGate::Opened(int socket_fd, void **context) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!handed_.empty()) handed_.pop_front();
  const uint64_t id = next_id_++;
  entries_[id] = {socket_fd, Clock::now() + limits_.request_time};
  *context = reinterpret_cast<void *>(static_cast<uintptr_t>(id));
}

void ConnectionGate::RequestIn(void *context) { SetDeadline(context, Clock::time_point::max()); }

void ConnectionGate::AnswerDone(void *context) {
  SetDeadline(context, Clock::now() + limits_.request_time);
}

void ConnectionGate::Closed(void **context) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(IdOf(*context));
  *context = nullptr;
}

void ConnectionGate::SetDeadline(void *context, Clock::time_point deadline) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = entries_.find(IdOf(context));
  if (found != entries_.end()) found->second.deadline = deadline;
}

void ConnectionGate::Run() {
  std::vector<pollfd> polled;
  std::vector<bool> readable;
  while (!stopping_) {
    polled.assign(1, {listen_fd_, POLLIN, 0});
    for (const Refused &refused : refused_) polled.push_back({refused.fd, POLLIN, 0});
    const int ready = poll(polled.data(), polled.size(), kCheckMs);
    // Of the refused clients polled; those refused next are not yet.
    readable.assign(polled.size() - 1, false);
    for (size_t i = 0; i < readable.size() && ready > 0; ++i) {
      readable[i] = polled[i + 1].revents != 0;
    }
    if (ready > 0 && (polled[0].revents & POLLIN) != 0) AcceptAll();
    DrainRefused(readable);
    ShutLate();
  }
}

void ConnectionGate::AcceptAll() {
  while (true) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    int fd = accept4(listen_fd_, reinterpret_cast<sockaddr *>(&address), &size, SOCK_CLOEXEC);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && spare_fd_ >= 0) {
      // Out of descriptors: the spare one lets this client hear why.
      close(spare_fd_);
      spare_fd_ = -1;
      fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) Refuse(fd);
      spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
      continue;
    }
    if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kCheckMs));  // not a busy loop
      return;
    }
    if (fd < 0) return;  // none waiting (or a client gone before it was taken)
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (CountLocked(Clock::now()) >= limits_.connections) {
        Refuse(fd);
        continue;
      }
      handed_.push_back(Clock::now());
    }
    if (!admit_(fd, reinterpret_cast<const sockaddr *>(&address), size)) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!handed_.empty()) handed_.pop_back();
    }
  }
}

size_t ConnectionGate::CountLocked(Clock::time_point now) {
  while (!handed_.empty() && now - handed_.front() > kHandOverTime) handed_.pop_front();
  return entries_.size() + handed_.size();
}

void ConnectionGate::Refuse(int fd) {
  static const std::string answer = BusyAnswer();
  // A fresh socket's buffer takes the whole answer at once.
  send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  shutdown(fd, SHUT_WR);
  // What the client sent already is read, so that closing does not reset
  // the connection (and lose the 503 on the way).
  constexpr int kMostReads = 4;
  char discarded[4096];
  for (int i = 0; i < kMostReads && recv(fd, discarded, sizeof discarded, MSG_DONTWAIT) > 0; ++i) {
  }
  if (refused_.size() >= kMaxRefused || spare_fd_ < 0) {
    close(fd);
    return;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  refused_.push_back({fd, Clock::now() + kRefusedLinger});
}

void ConnectionGate::DrainRefused(const std::vector<bool> &readable) {
  const Clock::time_point now = Clock::now();
  std::vector<Refused> kept;
  for (size_t i = 0; i < refused_.size(); ++i) {
    bool done = now >= refused_[i].until;
    if (!done && i < readable.size() && readable[i]) {
      char discarded[4096];
      const ssize_t count = recv(refused_[i].fd, discarded, sizeof discarded, MSG_DONTWAIT);
      done = count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR);
    }
    if (done) {
      close(refused_[i].fd);
    } else {
      kept.push_back(refused_[i]);
    }
  }
  refused_ = std::move(kept);
}

void ConnectionGate::ShutLate() {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto &[id, entry] : entries_) {
    if (entry.deadline > now) continue;
    // libmicrohttpd's thread then sees the connection end and closes it.
    shutdown(entry.socket_fd, SHUT_RDWR);
    entry.deadline = Clock::time_point::max();
  }
}

}  // namespace vz::tool
