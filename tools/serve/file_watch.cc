/*
 * Checks every half second, on its own thread, whether each watched file still reaches the end of
 * its answer, and shuts the connection if not. Watch adds an entry and returns a handle whose
 * destruction removes it, so handles must be gone before the FileWatch is. Both sides reach
 * entries_ under mutex_.
 */
#include "serve/file_watch.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

namespace vz::tool {
namespace {

// How long a cut file may keep a sending thread busy.
constexpr std::chrono::milliseconds kCheckInterval{500};

void CloseEntry(int socket_fd, int file_fd) {
  if (socket_fd >= 0) close(socket_fd);
  if (file_fd >= 0) close(file_fd);
}

}  // namespace

FileWatch::FileWatch() : thread_([this] { Run(); }) {}

FileWatch::~FileWatch() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Once the thread has ended, the entries can be closed without the lock.
  thread_.join();
  for (const auto &[id, entry] : entries_) CloseEntry(entry.socket_fd, entry.file_fd);
}

std::unique_ptr<FileWatch::Watched> FileWatch::Watch(int socket_fd, int file_fd, uint64_t end) {
  Entry entry;
  entry.socket_fd = fcntl(socket_fd, F_DUPFD_CLOEXEC, 0);
  entry.file_fd = fcntl(file_fd, F_DUPFD_CLOEXEC, 0);
  entry.end = end;
  if (entry.socket_fd < 0 || entry.file_fd < 0) {
    CloseEntry(entry.socket_fd, entry.file_fd);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t id = next_id_++;
  entries_.emplace(id, entry);
  return std::make_unique<Watched>(*this, id);
}

void FileWatch::Remove(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = entries_.find(id);
  if (found == entries_.end()) return;
  CloseEntry(found->second.socket_fd, found->second.file_fd);
  entries_.erase(found);
}

void FileWatch::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    // The mutex is free during the wait, which lets Watch and Remove in.
    wake_.wait_for(lock, kCheckInterval);
    if (!stopping_) Check();
  }
}

void FileWatch::Check() {
  for (auto &[id, entry] : entries_) {
    struct stat info {};
    if (entry.socket_fd < 0 || fstat(entry.file_fd, &info) != 0) continue;
    // With end 1000, a file of 1000 bytes or more is left alone and one of 999 is not.
    if (static_cast<uint64_t>(info.st_size) >= entry.end) continue;
    // The send then fails, and libmicrohttpd closes the connection.
    shutdown(entry.socket_fd, SHUT_RDWR);
    close(entry.socket_fd);
    // Keeps later checks and Remove from closing this number again.
    entry.socket_fd = -1;
  }
}

}  // namespace vz::tool
