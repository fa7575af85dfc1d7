/*
 * Turns a Reply into a libmicrohttpd response and queues it on the connection. SendReply passes a
 * 200 through RangedResponse, which fits the request's Range to the body, and sends other statuses
 * whole. The response then draws on a string in memory, on a file descriptor, or on a callback
 * that reads several ranges as they are sent. Building it may change the reply's status, type and
 * headers and empty its body or file, so SendReply reads the first three only afterwards. What a
 * response reads from belongs to it once it is created, and stays with this code when creation
 * fails.
 */
#include "serve/reply.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "serve/multipart.h"
#include "serve/ranges.h"

namespace vz::tool {
namespace {

constexpr unsigned kStatusPartial = 206;
constexpr unsigned kStatusUnsatisfiable = 416;
// What the multipart reader hands over at a time.
constexpr size_t kMultipartBlock = size_t{64} << 10;

// Retries when a signal interrupts the read. It may return fewer bytes than asked, and 0 at the
// end of the file. The offset is explicit, so the descriptor's own position is neither used nor
// moved.
ssize_t ReadAt(int fd, uint64_t offset, char *out, size_t length) {
  ssize_t count = -1;
  do {
    count = pread(fd, out, length, static_cast<off_t>(offset));
  } while (count < 0 && errno == EINTR);
  return count;
}

// MHD owns the string through the response and frees it with the response.
MHD_Response *MemoryResponse(std::string text) {
  // On the heap, since the response outlives this call and points into the string's bytes.
  auto *owned = new std::string(std::move(text));
  MHD_Response *response = MHD_create_response_from_buffer_with_free_callback_cls(
      owned->size(), owned->data(), [](void *cls) { delete static_cast<std::string *>(cls); },
      owned);
  if (response == nullptr) delete owned;
  return response;
}

// MHD sends [first, first + length) of the file with sendfile and closes
// the descriptor with the response.
MHD_Response *FileResponse(OpenFile &file, uint64_t first, uint64_t length, SentFile &sent) {
  // An empty file is answered from memory: its descriptor stays with file and sent keeps its -1.
  if (length == 0) return MemoryResponse({});
  MHD_Response *response =
      MHD_create_response_from_fd_at_offset64(length, file.fd(), static_cast<int64_t>(first));
  if (response == nullptr) return nullptr;
  // Released only now that the response owns the descriptor: earlier, a failure would leak it; not
  // at all, it would be closed twice. A range of 500 bytes from 1000 gives an end of 1500.
  sent = {file.Release(), first + length};
  return response;
}

// What a multipart response reads its parts from.
struct MultipartSource {
  MultipartBody body;
  std::string memory;
  std::shared_ptr<OpenFile> file;  // when set, the parts are read from it

  // The offset must lie within the body. For memory, the count is cut to what is left after it.
  ssize_t Read(uint64_t offset, char *out, size_t length) const {
    if (file) return ReadAt(file->fd(), offset, out, length);
    const size_t count = std::min<uint64_t>(length, memory.size() - offset);
    std::copy_n(memory.data() + offset, count, out);
    return static_cast<ssize_t>(count);
  }
};

// Several ranges are rare (players ask for one): read with pread as the
// connection takes them.
MHD_Response *MultipartResponse(Reply &reply, const std::vector<ByteRange> &ranges, uint64_t size) {
  // The parts' own type is read from reply.content_type here, before the next statement replaces
  // it with the multipart one. The file is shared and not released, so it stays open as long as
  // source does, and no SentFile is filled in.
  auto *source = new MultipartSource{MultipartBody(ranges, size, reply.content_type),
                                     std::move(reply.body), reply.file};
  reply.content_type = source->body.content_type();
  MHD_Response *response = MHD_create_response_from_callback(
      source->body.size(), kMultipartBlock,
      [](void *cls, uint64_t pos, char *out, size_t max) -> ssize_t {
        const auto *from = static_cast<const MultipartSource *>(cls);
        const ssize_t count =
            from->body.Copy(pos, out, max, [from](uint64_t offset, char *into, size_t length) {
              return from->Read(offset, into, length);
            });
        // A failed read's -1 must not go through as it is: libmicrohttpd takes -1 for a normal end
        // of the stream.
        return count < 0 ? MHD_CONTENT_READER_END_WITH_ERROR : count;
      },
      source, [](void *cls) { delete static_cast<MultipartSource *>(cls); });
  if (response == nullptr) delete source;
  return response;
}

MHD_Response *WholeResponse(Reply &reply, SentFile &sent) {
  if (reply.file) return FileResponse(*reply.file, 0, reply.file_size, sent);
  return MemoryResponse(std::move(reply.body));
}

MHD_Response *RangeResponse(Reply &reply, const ByteRange &range, SentFile &sent) {
  if (reply.file) return FileResponse(*reply.file, range.first, range.length, sent);
  return MemoryResponse(reply.body.substr(range.first, range.length));
}

const char *RequestHeader(MHD_Connection *connection, const char *name) {
  return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

// "Sun, 03 Jan 2027 04:20:16 GMT", whatever the locale.
std::string HttpDate(time_t seconds) {
  static constexpr const char *kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  tm parts{};
  // Fails for a year that does not fit in tm; the empty date then means that no Last-Modified is
  // sent.
  if (gmtime_r(&seconds, &parts) == nullptr) return {};
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday],
                parts.tm_mday, kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour,
                parts.tm_min, parts.tm_sec);
  return text;
}

// The response for the request's Range; may change the reply's status,
// type and headers to the answer's.
MHD_Response *RangedResponse(MHD_Connection *connection, Reply &reply, SentFile &sent) {
  // Taken before anything moves the body out of the reply.
  const uint64_t size = reply.file ? reply.file_size : reply.body.size();
  // A date that is not strong is passed as empty, which matches no If-Range. When the check fails,
  // the Range is treated as absent and the whole body goes out.
  const bool current =
      IfRangeHolds(RequestHeader(connection, MHD_HTTP_HEADER_IF_RANGE), reply.etag,
                   reply.last_modified_strong ? reply.last_modified : std::string());
  const RangePlan plan =
      PlanRanges(current ? RequestHeader(connection, MHD_HTTP_HEADER_RANGE) : nullptr, size);
  // Added before the switch so that 200, 206 and 416 all carry it.
  reply.headers.emplace_back(MHD_HTTP_HEADER_ACCEPT_RANGES, "bytes");
  switch (plan.answer) {
    case RangeAnswer::kWhole:
      return WholeResponse(reply, sent);
    case RangeAnswer::kUnsatisfiable: {
      Reply refusal = TextReply(kStatusUnsatisfiable, "range not satisfiable");
      refusal.headers = std::move(reply.headers);
      refusal.headers.emplace_back(MHD_HTTP_HEADER_CONTENT_RANGE,
                                   "bytes */" + std::to_string(size));
      reply = std::move(refusal);
      return WholeResponse(reply, sent);
    }
    case RangeAnswer::kPartial:
      break;
  }
  reply.status = kStatusPartial;
  // Counted after joining: "bytes=0-99,100-199" of 1000 bytes is a single range and goes out as
  // "bytes 0-199/1000". A partial plan has at least one range, so ranges[0] exists.
  if (plan.ranges.size() > 1) return MultipartResponse(reply, plan.ranges, size);
  reply.headers.emplace_back(MHD_HTTP_HEADER_CONTENT_RANGE, ContentRange(plan.ranges[0], size));
  return RangeResponse(reply, plan.ranges[0], sent);
}

}  // namespace

OpenFile::~OpenFile() {
  if (fd_ >= 0) close(fd_);
}

int OpenFile::Release() { return std::exchange(fd_, -1); }

void SetFileValidators(Reply &reply, const struct stat &info) {
  char tag[80];
  // Inode 26, size 4096 and a time of 2 s and 5 ns give "1a-1000-77359405", quotes included. Three
  // 64-bit numbers in hex need at most 53 bytes with the punctuation and final NUL.
  std::snprintf(tag, sizeof tag, "\"%" PRIx64 "-%" PRIx64 "-%" PRIx64 "\"",
                static_cast<uint64_t>(info.st_ino), static_cast<uint64_t>(info.st_size),
                static_cast<uint64_t>(info.st_mtim.tv_sec) * 1000000000u +
                    static_cast<uint64_t>(info.st_mtim.tv_nsec));
  reply.etag = tag;
  reply.last_modified = HttpDate(info.st_mtim.tv_sec);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // The HTTP date has whole seconds, so two changes within one second would share it. A file
  // changed at 10.7 s has a strong date from 11.7 s on, not yet at 11.6 s.
  reply.last_modified_strong =
      now.tv_sec > info.st_mtim.tv_sec + 1 ||
      (now.tv_sec == info.st_mtim.tv_sec + 1 && now.tv_nsec >= info.st_mtim.tv_nsec);
}

Reply TextReply(unsigned status, const std::string &text) {
  Reply reply;
  reply.status = status;
  reply.content_type = "text/plain; charset=utf-8";
  reply.body = text + "\n";
  return reply;
}

MHD_Result SendReply(MHD_Connection *connection, Reply reply, SentFile *sent) {
  SentFile file;
  MHD_Response *response = reply.status == kStatusOk ? RangedResponse(connection, reply, file)
                                                     : WholeResponse(reply, file);
  // Filled in before the reply is queued, so the caller may use the descriptor only when the
  // result is MHD_YES: otherwise the response may already have closed it.
  if (sent != nullptr) *sent = file;
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.content_type.c_str());
  // Validators describe the recording or other body asked for, not the text of an error.
  if (reply.status == kStatusOk || reply.status == kStatusPartial) {
    if (!reply.etag.empty()) reply.headers.emplace_back(MHD_HTTP_HEADER_ETAG, reply.etag);
    if (!reply.last_modified.empty()) {
      reply.headers.emplace_back(MHD_HTTP_HEADER_LAST_MODIFIED, reply.last_modified);
    }
  }
  for (const auto &[name, value] : reply.headers) {
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  const MHD_Result queued = MHD_queue_response(connection, reply.status, response);
  // Gives up only this function's reference. A queued response lives on until it is sent; one that
  // could not be queued is freed here with its string or descriptor.
  MHD_destroy_response(response);
  return queued;
}

}  // namespace vz::tool
