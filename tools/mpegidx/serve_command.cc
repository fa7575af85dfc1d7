// mpegidx serve: the indexed recordings of a folder over HTTP, as HLS.
#include <fcntl.h>
#include <httplib.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "hls_source.h"
#include "playlist.h"
#include "serve_page.h"
#include "signals.h"
#include "tool_error.h"

namespace vz::tool {
namespace {

namespace fs = std::filesystem;

constexpr char kIndexSuffix[] = ".idx";
constexpr char kStreamSuffix[] = ".ts";
constexpr char kPlaylistSuffix[] = ".m3u8";
constexpr char kIFramesSuffix[] = "-iframes.m3u8";
constexpr char kInitSuffix[] = "-init.ts";
constexpr char kPlayerPath[] = "/hls.min.js";
constexpr char kPlayerFile[] = "hls.min.js";
constexpr char kPlaylistType[] = "application/vnd.apple.mpegurl";
constexpr char kStreamType[] = "video/mp2t";
constexpr size_t kReadChunk = size_t{256} << 10;
// Connections are served by a pool; a kept-alive idle one holds a thread,
// so the pool is large and idle connections are let go soon.
constexpr size_t kServerThreads = 128;
constexpr time_t kKeepAliveSeconds = 5;
constexpr size_t kKeepAliveRequests = 1000;
constexpr unsigned kStopPollMs = 100;
// More ranges than this in one request get the whole stream instead: a
// list of overlapping ranges must not multiply the bytes sent.
constexpr size_t kMaxRanges = 16;

bool EndsWith(const std::string &text, const std::string &suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string Strip(const std::string &text, const std::string &suffix) {
  return text.substr(0, text.size() - suffix.size());
}

// A recording's name is one plain path component.
bool IsPlainName(const std::string &name) {
  if (name.empty() || name[0] == '.') return false;
  for (const unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(const FileHandle &) = delete;
  FileHandle &operator=(const FileHandle &) = delete;
  ~FileHandle() { close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::optional<std::string> ExecutableDirectory() {
  char path[PATH_MAX];
  const ssize_t size = readlink("/proc/self/exe", path, sizeof path - 1);
  if (size <= 0) return std::nullopt;
  path[size] = '\0';
  return fs::path(path).parent_path().string();
}

// Where the player script may be: MPEGIDX_HLS_JS alone when set, else
// beside the installed tool (share/mpegidx) or beside it in the build tree.
std::vector<std::string> PlayerCandidates() {
  std::vector<std::string> candidates;
  if (const char *path = std::getenv("MPEGIDX_HLS_JS"); path != nullptr && *path != '\0') {
    return {path};
  }
  if (const std::optional<std::string> directory = ExecutableDirectory()) {
    candidates.push_back(
        (fs::path(*directory) / ".." / "share" / "mpegidx" / kPlayerFile).string());
    candidates.push_back((fs::path(*directory) / kPlayerFile).string());
  }
  return candidates;
}

struct Player {
  std::string script;  // empty: not found
  std::string missing_message;
};

Player LoadPlayer() {
  Player player;
  std::string looked;
  for (const std::string &candidate : PlayerCandidates()) {
    std::ifstream in(candidate, std::ios::binary);
    looked += (looked.empty() ? "" : ", ") + candidate;
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    player.script = text.str();
    if (!player.script.empty()) return player;
  }
  player.missing_message =
      "hls.js is missing (looked for " + looked +
      "), so the page cannot play; the playlists and streams are served all the same. Get it "
      "with scripts/fetch-hlsjs.sh and rebuild (or set MPEGIDX_HLS_JS to a hls.min.js).";
  return player;
}

// The target durations fixed at a recording's first playlist, kept while
// the same stream file is served.
struct FixedTargets {
  uint64_t inode = 0;
  std::optional<uint64_t> media;
  std::optional<uint64_t> iframes;
};

class Catalog {
 public:
  Catalog(std::string directory, double target_s)
      : directory_(std::move(directory)), target_s_(target_s) {}

  const std::string &directory() const { return directory_; }

  // The path of name inside the folder, when it is a regular file there
  // (symbolic links only when they stay inside).
  std::optional<std::string> Resolve(const std::string &name) const {
    if (!IsPlainName(name)) return std::nullopt;
    std::error_code error;
    const fs::path real = fs::canonical(fs::path(directory_) / name, error);
    if (error) return std::nullopt;
    if (real.parent_path() != fs::path(directory_)) return std::nullopt;
    if (!fs::is_regular_file(real, error)) return std::nullopt;
    return real.string();
  }

  // Recordings: NAME.ts with NAME.idx beside it.
  std::vector<std::string> Recordings() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const fs::directory_entry &entry : fs::directory_iterator(directory_, error)) {
      const std::string file = entry.path().filename().string();
      if (!EndsWith(file, kIndexSuffix)) continue;
      const std::string name = Strip(file, kIndexSuffix);
      if (Resolve(name + kStreamSuffix) && Resolve(file)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  HlsSource Load(const std::string &name) const {
    const std::optional<std::string> index = Resolve(name + kIndexSuffix);
    const std::optional<std::string> stream = Resolve(name + kStreamSuffix);
    if (!index || !stream) throw std::out_of_range(name);
    HlsSourceNames names;
    names.index = *index;
    names.stream = *stream;
    // The names as asked for, beside the playlist: links in the folder (or
    // in the server's working folder) must not rename them.
    names.media_uri = PercentEncode(name + kStreamSuffix, false);
    names.init_uri = PercentEncode(name + kInitSuffix, false);
    return LoadHlsSource(names);
  }

  hls::Playlist MakePlaylist(const std::string &name, bool iframes) {
    const HlsSource source = Load(name);
    hls::PlaylistOptions options;
    options.target_s = target_s_;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      FixedTargets &fixed = targets_[name];
      if (fixed.inode != source.stream_inode) fixed = {source.stream_inode, {}, {}};
      std::optional<uint64_t> &target = iframes ? fixed.iframes : fixed.media;
      if (!target) target = hls::ChooseTargetDuration(source.recording, target_s_);
      options.fixed_target_duration = target;
    }
    hls::Playlist playlist = iframes ? hls::IFramePlaylist(source.recording, options)
                                     : hls::MediaPlaylist(source.recording, options);
    for (const std::string &warning : playlist.warnings) Warn(name, warning);
    return playlist;
  }

 private:
  // Each long segment is told once, not at every request.
  void Warn(const std::string &name, const std::string &warning) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!warned_.insert(name + ": " + warning).second) return;
    std::fprintf(stderr, "mpegidx: warning: %s: %s\n", name.c_str(), warning.c_str());
  }

  std::string directory_;
  double target_s_;
  std::mutex mutex_;
  std::map<std::string, FixedTargets> targets_;
  std::set<std::string> warned_;
};

void SetText(httplib::Response &response, int status, const std::string &text) {
  response.status = status;
  response.set_content(text + "\n", "text/plain; charset=utf-8");
}

void ServePlaylist(Catalog &catalog, const std::string &name, bool iframes,
                   httplib::Response &response) {
  const hls::Playlist playlist = catalog.MakePlaylist(name, iframes);
  response.set_header("Cache-Control", "no-cache");
  response.set_content(playlist.text, kPlaylistType);
}

void ServeInit(Catalog &catalog, const std::string &name, httplib::Response &response) {
  const HlsSource source = catalog.Load(name);
  if (!source.init_bytes) {
    SetText(response, 404, "this recording's playlists name the PAT and PMT inside its stream");
    return;
  }
  response.set_content(std::string(source.init_bytes->begin(), source.init_bytes->end()),
                       kStreamType);
}

// Brings the request's ranges within a file of `size` bytes, as RFC 9110
// asks: httplib 0.11 takes an end beyond the file as given and would
// announce bytes that are not there. False when no range can be served.
bool FitRanges(httplib::Ranges &ranges, uint64_t size) {
  for (std::pair<ssize_t, ssize_t> &range : ranges) {
    if (range.first < 0) {  // the last N bytes
      if (range.second <= 0 || size == 0) return false;
      range.second = static_cast<ssize_t>(std::min<uint64_t>(range.second, size));
      continue;
    }
    if (static_cast<uint64_t>(range.first) >= size) return false;
    if (range.second < 0 || static_cast<uint64_t>(range.second) >= size) {
      range.second = static_cast<ssize_t>(size - 1);
    }
  }
  return true;
}

// httplib cuts a body it holds to the request's ranges as given: the same
// bounds as for streams, and refusals sent whole.
void FitBodyRanges(const httplib::Request &request, httplib::Response &response) {
  if (response.body.empty()) return;  // a stream's provider, fitted already
  httplib::Ranges &ranges = const_cast<httplib::Request &>(request).ranges;
  constexpr int kUnset = -1;  // httplib's "200, or 206 for ranges"
  if (response.status != kUnset && response.status != 200) return ranges.clear();
  if (ranges.size() > kMaxRanges) ranges.clear();
  const uint64_t size = response.body.size();
  if (!FitRanges(ranges, size)) {
    ranges.clear();
    response.set_header("Content-Range", "bytes */" + std::to_string(size));
    SetText(response, 416, "range not satisfiable");
  }
}

// The stream as it is now; httplib answers Range requests from the
// provider (206 with Content-Range, several ranges as multipart).
void ServeStream(const std::string &path, const httplib::Request &request,
                 httplib::Response &response) {
  // The path was resolved to a regular file without links; what was put in
  // its place since then is not followed (a link out of the folder) nor
  // waited on (a pipe).
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    SetText(response, 404, "not found");
    return;
  }
  auto file = std::make_shared<FileHandle>(fd);
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    SetText(response, 500, "cannot read the stream");
    return;
  }
  if (!S_ISREG(info.st_mode)) {
    SetText(response, 404, "not found");
    return;
  }
  response.set_header("Accept-Ranges", "bytes");
  const auto size = static_cast<uint64_t>(info.st_size);
  // The server holds the request and reads its ranges after this handler.
  httplib::Ranges &ranges = const_cast<httplib::Request &>(request).ranges;
  if (ranges.size() > kMaxRanges) ranges.clear();
  if (!FitRanges(ranges, size)) {
    ranges.clear();  // the refusal itself is sent whole
    response.set_header("Content-Range", "bytes */" + std::to_string(size));
    return SetText(response, 416, "range not satisfiable");
  }
  response.set_content_provider(
      static_cast<size_t>(info.st_size), kStreamType,
      [file](size_t offset, size_t length, httplib::DataSink &sink) {
        thread_local std::vector<char> buffer(kReadChunk);
        const size_t wanted = std::min(length, buffer.size());
        ssize_t count = -1;
        do {
          count = pread(file->fd(), buffer.data(), wanted, static_cast<off_t>(offset));
        } while (count < 0 && errno == EINTR);
        // A stream cut shorter than announced ends the response.
        if (count <= 0) return false;
        return sink.write(buffer.data(), static_cast<size_t>(count));
      },
      [file](bool) {});
}

class Server {
 public:
  Server(Catalog &catalog, Player player) : catalog_(catalog), player_(std::move(player)) {
    server_.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    // Headers and body go out in separate writes: without this each
    // response would wait for the client's delayed acknowledgement.
    server_.set_tcp_nodelay(true);
    server_.set_socket_options([this](socket_t socket) {
      httplib::default_socket_options(socket);
      listening_socket_ = socket;
    });
    server_.set_keep_alive_max_count(kKeepAliveRequests);
    server_.set_keep_alive_timeout(kKeepAliveSeconds);
    server_.Get(".*", [this](const httplib::Request &request, httplib::Response &response) {
      Handle(request, response);
      FitBodyRanges(request, response);
    });
    const auto not_allowed = [](const httplib::Request &, httplib::Response &response) {
      response.set_header("Allow", "GET, HEAD");
      SetText(response, 405, "method not allowed");
    };
    server_.Post(".*", not_allowed);
    server_.Put(".*", not_allowed);
    server_.Delete(".*", not_allowed);
    server_.Patch(".*", not_allowed);
    server_.Options(".*", not_allowed);
  }

  httplib::Server &http() { return server_; }

  // httplib listens with a backlog of 5: a burst of clients connecting at
  // once would see their connections dropped and retried a second later.
  // listen() again on the bound socket only deepens the queue.
  void DeepenBacklog() {
    if (listening_socket_ >= 0) ::listen(listening_socket_, SOMAXCONN);
  }

 private:
  void Handle(const httplib::Request &request, httplib::Response &response) {
    const std::string &path = request.path;
    if (path == "/") return ServeListing(response);
    if (path == kPlayerPath) return ServePlayer(response);
    if (path.size() < 2 || path[0] != '/' || !IsPlainName(path.substr(1))) {
      return SetText(response, path.find("..") != std::string::npos ? 403 : 404, "not found");
    }
    const std::string file = path.substr(1);
    try {
      if (EndsWith(file, kIFramesSuffix)) {
        return ServePlaylist(catalog_, Strip(file, kIFramesSuffix), true, response);
      }
      if (EndsWith(file, kPlaylistSuffix)) {
        return ServePlaylist(catalog_, Strip(file, kPlaylistSuffix), false, response);
      }
      if (EndsWith(file, kInitSuffix) && !catalog_.Resolve(file)) {
        return ServeInit(catalog_, Strip(file, kInitSuffix), response);
      }
      // Only recordings' streams: the folder's other files stay private.
      if (EndsWith(file, kStreamSuffix) &&
          catalog_.Resolve(Strip(file, kStreamSuffix) + kIndexSuffix)) {
        if (const std::optional<std::string> stream = catalog_.Resolve(file)) {
          return ServeStream(*stream, request, response);
        }
      }
      SetText(response, 404, "not found");
    } catch (const std::out_of_range &) {
      SetText(response, 404, "no such recording");
    } catch (const HlsSourceError &error) {
      const bool unsupported = error.refusal() == HlsRefusal::kUnsupported;
      if (!unsupported) response.set_header("Retry-After", "1");
      SetText(response, unsupported ? 415 : 503, error.what());
    } catch (const std::exception &error) {
      SetText(response, 500, error.what());
    }
  }

  void ServeListing(httplib::Response &response) {
    response.set_header("Cache-Control", "no-cache");
    response.set_content(ListingPage(catalog_.Recordings(), player_.missing_message),
                         "text/html; charset=utf-8");
  }

  void ServePlayer(httplib::Response &response) {
    if (player_.script.empty()) return SetText(response, 404, player_.missing_message);
    response.set_content(player_.script, "text/javascript");
  }

  Catalog &catalog_;
  Player player_;
  httplib::Server server_;
  int listening_socket_ = -1;
};

struct ListenAddress {
  std::string host;
  int port = 0;
};

ListenAddress ParseListen(const std::string &text) {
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
  if (port.empty() || *end != '\0' || value < 0 || value > kMaxPort) throw bad();
  address.port = static_cast<int>(value);
  return address;
}

}  // namespace

int RunServe(const ServeOptions &options) {
  const ListenAddress address = ParseListen(options.listen);
  std::error_code error;
  const fs::path directory = fs::canonical(options.directory, error);
  if (error || !fs::is_directory(directory)) {
    throw ToolError(options.directory + ": not a folder");
  }
  Catalog catalog(directory.string(), options.target_duration_s);
  Player player = LoadPlayer();
  if (player.script.empty()) {
    std::fprintf(stderr, "mpegidx: warning: %s\n", player.missing_message.c_str());
  }
  Server server(catalog, std::move(player));
  httplib::Server &http = server.http();
  int port = address.port;
  if (port == 0) {
    port = http.bind_to_any_port(address.host);
    if (port < 0) throw ToolError("cannot listen on " + options.listen);
  } else if (!http.bind_to_port(address.host, port)) {
    throw ToolError("cannot listen on " + options.listen + ": " + std::strerror(errno));
  }
  server.DeepenBacklog();
  const std::string shown_host =
      address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
  std::printf("serving %s at http://%s:%d/\n", directory.c_str(), shown_host.c_str(), port);
  std::fflush(stdout);

  InstallStopSignals();
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    while (!done.load() && !StopRequested()) SleepMs(kStopPollMs);
    http.stop();
  });
  const bool served = http.listen_after_bind();
  done.store(true);
  stopper.join();
  if (!served && !StopRequested()) throw ToolError("the server stopped on an error");
  return kExitOk;
}

}  // namespace vz::tool
