#include "serve/server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>

#include "common/tool_error.h"
#include "hls/source.h"
#include "segment/codecs.h"
#include "serve/page.h"

namespace vz::tool {
namespace {

constexpr char kPlayerPath[] = "/hls.min.js";
constexpr char kPlaylistType[] = "application/vnd.apple.mpegurl";
constexpr char kStreamType[] = "video/mp2t";
constexpr unsigned kStatusBadRequest = 400;
constexpr unsigned kStatusForbidden = 403;
constexpr unsigned kStatusNotFound = 404;
constexpr unsigned kStatusNotAllowed = 405;
constexpr unsigned kStatusUnsupported = 415;
constexpr unsigned kStatusError = 500;
constexpr unsigned kStatusNotYet = 503;
// A thread holds each connection, so both are bounded: this many at once
// (libmicrohttpd closes more at once), and one idle this long is closed.
constexpr unsigned kMaxConnections = 1024;
constexpr unsigned kIdleSeconds = 10;
// A connection holds its socket and, while it answers, an open file, and
// the watch holds one more of each.
constexpr rlim_t kFilesPerConnection = 4;
constexpr rlim_t kSpareFiles = 64;

// kMaxConnections, or fewer when the process may not open enough files
// for them (after raising its limit as far as it may).
unsigned ConnectionLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return kMaxConnections;
  const rlim_t wanted = kMaxConnections * kFilesPerConnection + kSpareFiles;
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < wanted) {
    files.rlim_cur = files.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, files.rlim_max);
    setrlimit(RLIMIT_NOFILE, &files);
    getrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur == RLIM_INFINITY || files.rlim_cur >= wanted) return kMaxConnections;
  constexpr rlim_t kFewest = 1;
  return static_cast<unsigned>(std::max(
      kFewest, (files.rlim_cur - std::min(files.rlim_cur, kSpareFiles)) / kFilesPerConnection));
}

// The path as the request gives it, undecoded: Answer decodes it itself,
// so that an encoded NUL cannot cut it short.
size_t KeepEscapes(void *, MHD_Connection *, char *text) { return std::strlen(text); }

int HexValue(char c) {
  constexpr int kTen = 10;
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + kTen;
  if (c >= 'A' && c <= 'F') return c - 'A' + kTen;
  return -1;
}

// "%41" -> "A"; none for a "%" without two hex digits.
std::optional<std::string> PercentDecode(const std::string &text) {
  std::string out;
  constexpr int kHexBits = 4;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    const int high = i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
    const int low = high >= 0 ? HexValue(text[i + 2]) : -1;
    if (low < 0) return std::nullopt;
    out += static_cast<char>((high << kHexBits) | low);
    i += 2;
  }
  return out;
}

Reply BodyReply(std::string body, const char *content_type) {
  Reply reply;
  reply.content_type = content_type;
  reply.body = std::move(body);
  return reply;
}

Reply Playlist(Catalog &catalog, const std::string &name, bool iframes) {
  Reply reply = BodyReply(catalog.MakePlaylist(name, iframes).text, kPlaylistType);
  reply.headers.emplace_back(MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
  return reply;
}

Reply Init(Catalog &catalog, const std::string &name) {
  const HlsSource source = catalog.Load(name);
  if (!source.init_bytes) {
    return TextReply(kStatusNotFound,
                     "this recording's playlists name the PAT and PMT inside its stream");
  }
  return BodyReply(std::string(source.init_bytes->begin(), source.init_bytes->end()), kStreamType);
}

// The stream as it is now. The path was resolved to a regular file without
// links; what was put in its place since is not followed (a link out of
// the folder) nor waited on (a pipe).
Reply Stream(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return TextReply(kStatusNotFound, "not found");
  Reply reply;
  reply.file = std::make_shared<OpenFile>(fd);
  struct stat info {};
  if (fstat(fd, &info) != 0) return TextReply(kStatusError, "cannot read the stream");
  if (!S_ISREG(info.st_mode)) return TextReply(kStatusNotFound, "not found");
  // sendfile wants a blocking descriptor.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  reply.file_size = static_cast<uint64_t>(info.st_size);
  reply.content_type = kStreamType;
  return reply;
}

// What the server keeps of a request until it is done.
struct Request {
  std::unique_ptr<FileWatch::Watched> watched;
};

bool IsReadMethod(const char *method) {
  return std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 ||
         std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
}

// "17" -> 17; none for anything but a few digits.
std::optional<size_t> ParseSequence(const std::string &text) {
  constexpr size_t kMaxDigits = 9;
  if (text.empty() || text.size() > kMaxDigits) return std::nullopt;
  size_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<size_t>(c - '0');
  }
  return value;
}

Reply SegmentReply(const SegmentBytes &bytes) {
  Reply reply = BodyReply(*bytes, kStreamType);
  // The same URL names other bytes once the recording is replaced.
  reply.headers.emplace_back(MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
  return reply;
}

}  // namespace

Server::Server(Catalog &catalog, Player player)
    : catalog_(catalog), player_(std::move(player)), segments_(SegmentServiceOptions{}) {}

Server::~Server() { Stop(); }

void Server::Start(int listen_fd) {
  constexpr unsigned kFlags =
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
  daemon_ = MHD_start_daemon(
      kFlags, 0, nullptr, nullptr, &Server::OnRequest, this, MHD_OPTION_LISTEN_SOCKET, listen_fd,
      MHD_OPTION_CONNECTION_LIMIT, ConnectionLimit(), MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
      MHD_OPTION_UNESCAPE_CALLBACK, &KeepEscapes, nullptr, MHD_OPTION_NOTIFY_COMPLETED,
      &Server::OnCompleted, this, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    close(listen_fd);
    throw ToolError("cannot start the HTTP server");
  }
}

void Server::Stop() {
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

void Server::OnCompleted(void *, MHD_Connection *, void **request_cls, MHD_RequestTerminationCode) {
  delete static_cast<Request *>(*request_cls);
  *request_cls = nullptr;
}

MHD_Result Server::OnRequest(void *cls, MHD_Connection *connection, const char *url,
                             const char *method, const char *, const char *,
                             size_t *upload_data_size, void **request_cls) {
  auto *server = static_cast<Server *>(cls);
  // Other methods are refused at once, without their bodies (the connection
  // closes after). GET and HEAD are answered once the whole request is in:
  // an answer before that would end a kept-alive connection too.
  if (*request_cls == nullptr && IsReadMethod(method)) {
    *request_cls = new (std::nothrow) Request;
    return *request_cls != nullptr ? MHD_YES : MHD_NO;
  }
  if (*upload_data_size != 0) {
    *upload_data_size = 0;  // a body on a GET: read and dropped
    return MHD_YES;
  }
  try {
    const char *plays = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "plays");
    return server->Send(connection, *request_cls, server->Answer(method, url, plays));
  } catch (const std::exception &error) {
    try {
      return server->Send(connection, *request_cls, TextReply(kStatusError, error.what()));
    } catch (const std::exception &) {
      return MHD_NO;  // closes the connection
    }
  }
}

MHD_Result Server::Send(MHD_Connection *connection, void *request, Reply reply) {
  SentFile sent;
  const MHD_Result queued = SendReply(connection, std::move(reply), &sent);
  const MHD_ConnectionInfo *info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (queued == MHD_YES && sent.fd >= 0 && request != nullptr && info != nullptr) {
    static_cast<Request *>(request)->watched = watch_.Watch(info->connect_fd, sent.fd, sent.end);
  }
  return queued;
}

Reply Server::Answer(const char *method, const char *url, const char *plays) {
  if (!IsReadMethod(method)) {
    Reply reply = TextReply(kStatusNotAllowed, "method not allowed");
    reply.headers.emplace_back(MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    return reply;
  }
  const std::optional<std::string> path = PercentDecode(url);
  if (!path) return TextReply(kStatusBadRequest, "bad percent-encoding in the path");
  try {
    return Route(*path, plays);
  } catch (const std::out_of_range &) {
    return TextReply(kStatusNotFound, "no such recording");
  } catch (const HlsSourceError &error) {
    if (error.refusal() == HlsRefusal::kUnsupported) {
      return TextReply(kStatusUnsupported, error.what());
    }
    Reply reply = TextReply(kStatusNotYet, error.what());
    reply.headers.emplace_back(MHD_HTTP_HEADER_RETRY_AFTER, "1");
    return reply;
  }
}

Reply Server::Route(const std::string &path, const char *plays) {
  if (path == "/") return Listing();
  if (path == kPlayerPath) return PlayerScript();
  const size_t second_slash = path.find('/', 1);
  if (second_slash != std::string::npos && IsPlainName(path.substr(1, second_slash - 1)) &&
      IsPlainName(path.substr(second_slash + 1))) {
    return RouteSegments(path.substr(1, second_slash - 1), path.substr(second_slash + 1), plays);
  }
  // One plain name after the slash, checked on the decoded path.
  if (path.size() < 2 || path[0] != '/' || !IsPlainName(path.substr(1))) {
    return TextReply(path.find("..") != std::string::npos ? kStatusForbidden : kStatusNotFound,
                     "not found");
  }
  return RouteRecording(path.substr(1));
}

Reply Server::RouteRecording(const std::string &file) {
  if (EndsWith(file, kIFramesSuffix)) return Playlist(catalog_, Strip(file, kIFramesSuffix), true);
  if (EndsWith(file, kPlaylistSuffix)) {
    return Playlist(catalog_, Strip(file, kPlaylistSuffix), false);
  }
  if (EndsWith(file, kInitSuffix) && !catalog_.Resolve(file)) {
    return Init(catalog_, Strip(file, kInitSuffix));
  }
  // Only recordings' streams: the folder's other files stay private.
  if (EndsWith(file, kStreamSuffix) &&
      catalog_.Resolve(Strip(file, kStreamSuffix) + kIndexSuffix)) {
    if (const std::optional<std::string> stream = catalog_.Resolve(file)) return Stream(*stream);
  }
  return TextReply(kStatusNotFound, "not found");
}

Reply Server::RouteSegments(const std::string &name, const std::string &file, const char *plays) {
  std::optional<std::set<std::string>> playable;
  if (plays != nullptr) playable = ParsePlayable(plays);
  if (file == kSegmentPlaylistName) {
    const std::string suffix = playable ? "?plays=" + PlayableText(*playable) : "";
    Reply reply = BodyReply(catalog_.MakeSegmentPlaylist(name, suffix).text, kPlaylistType);
    reply.headers.emplace_back(MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    return reply;
  }
  if (EndsWith(file, kStreamSuffix)) {
    if (const std::optional<size_t> sequence = ParseSequence(Strip(file, kStreamSuffix))) {
      const SegmentSource source = catalog_.LoadSegments(name);
      try {
        return SegmentReply(segments_.Segment(source, *sequence, playable));
      } catch (const std::out_of_range &) {
        return TextReply(kStatusNotFound, "no such segment (not yet, or not any more)");
      } catch (const ToolError &error) {
        // The reason names the server's files: told here, not to the client.
        std::fprintf(stderr, "mpegidx: warning: %s/%s: %s\n", name.c_str(), file.c_str(),
                     error.what());
        return TextReply(kStatusError, "this segment cannot be made (the server's log says why)");
      }
    }
  }
  return TextReply(kStatusNotFound, "not found");
}

Reply Server::Listing() {
  Reply reply =
      BodyReply(ListingPage(catalog_.Recordings(), player_.missing_message, segments_.missing()),
                "text/html; charset=utf-8");
  reply.headers.emplace_back(MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
  return reply;
}

Reply Server::PlayerScript() const {
  if (player_.script.empty()) return TextReply(kStatusNotFound, player_.missing_message);
  return BodyReply(player_.script, "text/javascript");
}

}  // namespace vz::tool
