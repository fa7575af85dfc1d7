// Answers that go out from a file by sendfile, watched while they are
// sent: libmicrohttpd retries a send from a file cut shorter than the
// answer without end (a thread spinning, a client waiting), so when the
// file no longer holds the answer's bytes, its connection is shut.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace vz::tool {

class FileWatch {
 public:
  // Keeps the answer watched while it lives.
  class Watched {
   public:
    Watched(FileWatch &watch, uint64_t id) : watch_(watch), id_(id) {}
    Watched(const Watched &) = delete;
    Watched &operator=(const Watched &) = delete;
    ~Watched() { watch_.Remove(id_); }

   private:
    FileWatch &watch_;
    uint64_t id_;
  };

  FileWatch();
  FileWatch(const FileWatch &) = delete;
  FileWatch &operator=(const FileWatch &) = delete;
  ~FileWatch();

  // Watches an answer of the file's bytes up to end on the socket; none
  // when the descriptors cannot be held (the answer goes unwatched).
  std::unique_ptr<Watched> Watch(int socket_fd, int file_fd, uint64_t end);

 private:
  // The watch's own descriptors of the socket and the file, so that
  // neither can be another by the time it is looked at.
  struct Entry {
    int socket_fd = -1;
    int file_fd = -1;
    uint64_t end = 0;
  };

  void Remove(uint64_t id);
  void Run();
  void Check();

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  uint64_t next_id_ = 0;
  std::map<uint64_t, Entry> entries_;
  std::thread thread_;
};

}  // namespace vz::tool
