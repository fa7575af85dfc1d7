// One answer of the server, and how it goes out: the request's Range
// applied, a file sent from its descriptor (sendfile), generated bodies
// from memory.
#pragma once

#include <microhttpd.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vz::tool {

inline constexpr unsigned kStatusOk = 200;

// An open file, closed with its last owner.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(const OpenFile &) = delete;
  OpenFile &operator=(const OpenFile &) = delete;
  ~OpenFile();
  int fd() const { return fd_; }
  // Hands the descriptor over: this no longer closes it.
  int Release();

 private:
  int fd_;
};

struct Reply {
  unsigned status = kStatusOk;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                // unless file is set
  std::shared_ptr<OpenFile> file;  // the body is its first file_size bytes
  uint64_t file_size = 0;
  // Validators of the body (empty: none): sent as ETag and Last-Modified,
  // and an If-Range that matches neither gets the whole body.
  std::string etag;
  std::string last_modified;
  // The date is a strong validator (RFC 9110 8.8.2.2): the file was last
  // changed at least a second before it was looked at. A recording being
  // written is not, and an If-Range of its date gets the whole body.
  bool last_modified_strong = false;
};

// The bytes of a file an answer sends by sendfile: fd is libmicrohttpd's,
// open until the answer ends; -1 when the answer has none.
struct SentFile {
  int fd = -1;
  uint64_t end = 0;
};

// A file's validators as it is now: a strong tag from its identity, size
// and modification time (a growing recording changes it), and that time
// (strong when a second or more ago).
void SetFileValidators(Reply &reply, const struct stat &info);

// status with a line of text.
Reply TextReply(unsigned status, const std::string &text);

// Queues the reply on the connection. A 200 is cut to the request's
// ranges (unless its If-Range no longer matches): 206 with one range or
// multipart/byteranges with several, 416 when none is within the body; any
// other status goes whole. sent (may be
// null) tells the file bytes that go out by sendfile.
MHD_Result SendReply(MHD_Connection *connection, Reply reply, SentFile *sent);

}  // namespace vz::tool
