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
// A thread holds each connection, so they are bounded (ConnectionGate),
// and one idle this long is closed.
constexpr unsigned kIdleSeconds = 10;
// libmicrohttpd counts a connection until its thread is joined, a little
// after the gate has: its own limit is a little higher (a quarter, at most
// kMaxMargin), so that it never turns away one the gate let in.
constexpr rlim_t kMaxMargin = 16;
rlim_t LimitMargin(rlim_t connections) {
  return std::min(kMaxMargin, std::max(rlim_t{1}, connections / 4));
}
// A connection holds its socket and, while it answers, an open file, and
// the watch holds one more of each.
constexpr rlim_t kFilesPerConnection = 4;
constexpr rlim_t kSpareFiles = 64;

// wanted, or fewer when the process may not open enough files for them
// (after raising its limit as far as it may).
unsigned ConnectionLimit(unsigned wanted) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return wanted;
  const rlim_t needed = (wanted + LimitMargin(wanted)) * kFilesPerConnection + kSpareFiles;
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < needed) {
    files.rlim_cur = files.rlim_max == RLIM_INFINITY ? needed : std::min(needed, files.rlim_max);
    setrlimit(RLIMIT_NOFILE, &files);
    getrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur == RLIM_INFINITY || files.rlim_cur >= needed) return wanted;
  constexpr rlim_t kFewest = 1;
  const rlim_t room =
      (files.rlim_cur - std::min(files.rlim_cur, kSpareFiles)) / kFilesPerConnection;
  // ours + LimitMargin(ours) fits in room.
  const rlim_t margin = std::min(kMaxMargin, std::max(rlim_t{1}, room / 5));
  return static_cast<unsigned>(std::max(kFewest, room - std::min(room, margin)));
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
  SetFileValidators(reply, info);
  return reply;
}

// What the server keeps of a request until it is done.
struct Request {
  std::unique_ptr<FileWatch::Watched> watched;
};

void *SocketContext(MHD_Connection *connection) {
  const MHD_ConnectionInfo *info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr ? info->socket_context : nullptr;
}

// A control character (a NUL among them) has no place in a name served.
bool HasControlCharacter(const std::string &path) {
  return std::any_of(path.begin(), path.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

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

Server::Server(Catalog &catalog, Player player, GateLimits limits)
    : catalog_(catalog),
      player_(std::move(player)),
      segments_(SegmentServiceOptions{}),
      connection_limit_(ConnectionLimit(limits.connections)),
      gate_({connection_limit_, limits.request_time},
            [this](int fd, const sockaddr *address, socklen_t size) {
              // closes fd when it fails
              return MHD_add_connection(daemon_, fd, address, size) == MHD_YES;
            }) {}

Server::~Server() { Stop(); }

void Server::Start(int listen_fd) {
  // The gate accepts the clients and hands them over.
  constexpr unsigned kFlags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD |
                              MHD_USE_POLL | MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC;
  daemon_ = MHD_start_daemon(
      kFlags, 0, nullptr, nullptr, &Server::OnRequest, this, MHD_OPTION_CONNECTION_LIMIT,
      connection_limit_ + static_cast<unsigned>(LimitMargin(connection_limit_)),
      MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds, MHD_OPTION_UNESCAPE_CALLBACK, &KeepEscapes,
      nullptr, MHD_OPTION_NOTIFY_COMPLETED, &Server::OnCompleted, this,
      MHD_OPTION_NOTIFY_CONNECTION, &Server::OnConnection, this, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    close(listen_fd);
    throw ToolError("cannot start the HTTP server");
  }
  gate_.Start(listen_fd);
}

void Server::Stop() {
  gate_.Stop();
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

void Server::OnConnection(void *cls, MHD_Connection *connection, void **socket_context,
                          MHD_ConnectionNotificationCode code) {
  auto *server = static_cast<Server *>(cls);
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    server->gate_.Closed(socket_context);
    return;
  }
  const MHD_ConnectionInfo *info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info != nullptr) server->gate_.Opened(info->connect_fd, socket_context);
}

void Server::OnCompleted(void *cls, MHD_Connection *connection, void **request_cls,
                         MHD_RequestTerminationCode) {
  static_cast<Server *>(cls)->gate_.AnswerDone(SocketContext(connection));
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
      return server->Send(connection, *request_cls,
                          TextReply(kStatusError, server->Public(error.what())));
    } catch (const std::exception &) {
      return MHD_NO;  // closes the connection
    }
  }
}

MHD_Result Server::Send(MHD_Connection *connection, void *request, Reply reply) {
  gate_.RequestIn(SocketContext(connection));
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
  if (HasControlCharacter(*path)) {
    return TextReply(kStatusBadRequest, "a control character in the path");
  }
  try {
    return Route(*path, plays);
  } catch (const std::out_of_range &) {
    return TextReply(kStatusNotFound, "no such recording");
  } catch (const HlsSourceError &error) {
    if (error.refusal() == HlsRefusal::kUnsupported) {
      return TextReply(kStatusUnsupported, Public(error.what()));
    }
    Reply reply = TextReply(kStatusNotYet, Public(error.what()));
    reply.headers.emplace_back(MHD_HTTP_HEADER_RETRY_AFTER, "1");
    return reply;
  }
}

std::string Server::Public(const std::string &text) const {
  // Paths in messages are canonical, so within the folder they start with it:
  // "FOLDER/a.ts" becomes "a.ts", the folder itself ".". One pass that
  // appends, which gcc's overlap checks of replace() do not trip over.
  const std::string &directory = catalog_.directory();
  const std::string folder = directory == "/" ? directory : directory + "/";
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    if (text.compare(at, folder.size(), folder) == 0) {
      at += folder.size();
    } else if (folder != directory && text.compare(at, directory.size(), directory) == 0) {
      out += '.';
      at += directory.size();
    } else {
      out += text[at++];
    }
  }
  return out;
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
  if (const std::optional<ThumbnailFile> thumbnail = ParseThumbnailFile(file)) {
    return Thumbnail(*thumbnail);
  }
  // Only recordings' streams: the folder's other files stay private.
  if (EndsWith(file, kStreamSuffix) &&
      catalog_.Resolve(Strip(file, kStreamSuffix) + kIndexSuffix)) {
    if (const std::optional<std::string> stream = catalog_.Resolve(file)) return Stream(*stream);
  }
  return TextReply(kStatusNotFound, "not found");
}

Reply Server::Thumbnail(const ThumbnailFile &file) {
  const std::optional<std::string> stream = catalog_.Resolve(file.name + kStreamSuffix);
  if (!stream) return TextReply(kStatusNotFound, "not found");
  const std::shared_ptr<const ThumbnailSet> set =
      thumbnails_.Get(file.name, catalog_.Load(file.name), *stream);
  if (!file.sheet) return BodyReply(set->track, "text/vtt; charset=utf-8");
  if (*file.sheet > set->sheets.size()) return TextReply(kStatusNotFound, "no such sheet");
  return BodyReply(set->sheets[*file.sheet - 1], "image/jpeg");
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
  if (file == kHandlingName) return Handling(name, playable);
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

Reply Server::Handling(const std::string &name,
                       const std::optional<std::set<std::string>> &playable) {
  const SegmentSource source = catalog_.LoadSegments(name);
  try {
    Reply reply = TextReply(kStatusOk, segments_.Handling(source, playable));
    reply.headers.emplace_back(MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    return reply;
  } catch (const ToolError &error) {
    std::fprintf(stderr, "mpegidx: warning: %s/%s: %s\n", name.c_str(), kHandlingName,
                 error.what());
    return TextReply(kStatusError,
                     "the recording's codecs cannot be read (the server's log says why)");
  }
}

Reply Server::Listing() {
  std::vector<PageRecording> recordings;
  const std::vector<std::string> names = catalog_.Recordings();
  for (const std::string &name : names) {
    recordings.push_back(page_facts_.Describe(
        catalog_, name, [this](const std::string &text) { return Public(text); }));
  }
  page_facts_.KeepOnly(names);
  Reply reply = BodyReply(ListingPage(recordings, player_.missing_message, segments_.missing()),
                          "text/html; charset=utf-8");
  reply.headers.emplace_back(MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
  return reply;
}

Reply Server::PlayerScript() const {
  if (player_.script.empty()) return TextReply(kStatusNotFound, player_.missing_message);
  return BodyReply(player_.script, "text/javascript");
}

}  // namespace vz::tool
