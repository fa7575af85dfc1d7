// mpegidx hls: HLS playlists of a recording, made from its index.
#include "hls/hls_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/beside.h"
#include "common/command_files.h"
#include "common/replacement.h"
#include "common/tool_error.h"
#include "hls/playlist.h"
#include "hls/source.h"

namespace vz::tool {
namespace {

namespace fs = std::filesystem;

std::string ReadSmallFile(const std::string &path) {
  constexpr std::streamsize kMaxPlaylistRead = 1 << 20;  // only the header is wanted
  // Only a regular file: opening a FIFO would wait for a writer.
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text(static_cast<size_t>(kMaxPlaylistRead), '\0');
  in.read(text.data(), kMaxPlaylistRead);
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

// Written beside, then renamed: a player never reads half a playlist.
void WriteAtomically(const std::string &path, const std::string &text) {
  Replacement file(path);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t count = write(file.fd(), text.data() + done, text.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) throw ToolError(path + ": cannot write the playlist: " + std::strerror(errno));
    done += static_cast<size_t>(count);
  }
  file.Commit();
}

std::string StreamOf(const HlsOptions &options) {
  return options.stream.empty() ? StreamBeside(options.index) : options.stream;
}

std::string DirectoryOf(const std::string &path) {
  const fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? "." : parent.string();
}

// The I-frame playlist and the media playlist share the stream and the
// program packets, so all URIs are made from the media playlist's folder;
// a playlist elsewhere gets its own.
HlsSourceNames NamesFor(const HlsOptions &options, const std::string &playlist) {
  HlsSourceNames names;
  names.index = options.index;
  names.stream = StreamOf(options);
  const std::string directory = DirectoryOf(playlist);
  names.media_uri = RelativeUri(names.stream, directory);
  names.init_uri = RelativeUri(InitSegmentBeside(playlist), directory);
  return names;
}

void WriteOne(const HlsOptions &options, const std::string &playlist, bool iframes) {
  const HlsSourceNames names = NamesFor(options, playlist);
  const HlsSource source = LoadHlsSource(names);
  hls::PlaylistOptions playlist_options;
  playlist_options.target_s = options.target_duration_s;
  playlist_options.fixed_target_duration = hls::EventTargetDuration(ReadSmallFile(playlist));
  const hls::Playlist made = iframes ? hls::IFramePlaylist(source.recording, playlist_options)
                                     : hls::MediaPlaylist(source.recording, playlist_options);
  for (const std::string &warning : made.warnings) {
    std::fprintf(stderr, "mpegidx: warning: %s: %s\n", playlist.c_str(), warning.c_str());
  }
  if (source.init_bytes) {
    WriteAtomically(InitSegmentBeside(playlist),
                    std::string(source.init_bytes->begin(), source.init_bytes->end()));
  }
  WriteAtomically(playlist, made.text);
  if (!iframes && !options.quiet && !source.browser_obstacles.empty()) {
    std::string why;
    for (const std::string &obstacle : source.browser_obstacles) why += "\n  - " + obstacle;
    std::fprintf(stderr,
                 "mpegidx: note: %s: browsers need `mpegidx serve` (its segments) for this "
                 "recording; other players take the playlist as it is:%s\n",
                 playlist.c_str(), why.c_str());
  }
  if (!options.quiet) {
    std::printf("%s: %llu %s, %s, target duration %llu s\n", playlist.c_str(),
                static_cast<unsigned long long>(made.segments), iframes ? "I-frames" : "segments",
                source.recording.finished ? "VOD (finished)" : "EVENT (still growing)",
                static_cast<unsigned long long>(made.target_duration));
  }
}

// The playlists and their program packets may replace neither the index
// nor the stream, nor one another.
void CheckFiles(const HlsOptions &options, const std::string &playlist) {
  CommandFiles files;
  files.Input("the index", options.index);
  files.Input("the stream", StreamOf(options));
  files.Output("the playlist", playlist);
  files.Output("the playlist's program packets", InitSegmentBeside(playlist));
  if (!options.iframes.empty()) {
    files.Output("the I-frame playlist", options.iframes);
    // Playlists of one name but for the extension share their packets.
    if (InitSegmentBeside(options.iframes) != InitSegmentBeside(playlist))
      files.Output("the I-frame playlist's program packets", InitSegmentBeside(options.iframes));
  }
  files.Check();
}

}  // namespace

int RunHls(const HlsOptions &options) {
  if (!(options.target_duration_s >= 1.0)) {
    throw ToolError("--target-duration: at least 1 second", kExitUsage);
  }
  const std::string output =
      options.output.empty() ? PlaylistBeside(options.index) : options.output;
  CheckFiles(options, output);
  WriteOne(options, output, false);
  if (!options.iframes.empty()) WriteOne(options, options.iframes, true);
  return kExitOk;
}

}  // namespace vz::tool
