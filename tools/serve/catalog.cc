/*
 * Serves the recordings of one folder: it checks names, reads a recording's index and builds its
 * playlists anew at each request. Names become paths through Resolve, Load turns the pair of files
 * into an HlsSource, and the playlist methods work from that. Between requests only targets_ and
 * warned_ change, both under mutex_. Target durations are kept because HLS does not let a
 * playlist's target duration change between reloads.
 */
#include "serve/catalog.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace vz::tool {

namespace fs = std::filesystem;

bool EndsWith(const std::string &text, const std::string &suffix) {
  // The size is compared first, as the unsigned subtraction would wrap for a shorter text.
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The suffix itself is not compared, so callers check with EndsWith first.
std::string Strip(const std::string &text, const std::string &suffix) {
  return text.substr(0, text.size() - suffix.size());
}

bool IsPlainName(const std::string &name) {
  if (name.empty() || name[0] == '.') return false;
  // Read as unsigned, the bytes of UTF-8 letters are 0x80 and up and pass; as signed char they
  // would be negative and fall below 0x20.
  for (const unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

Catalog::Catalog(std::string directory, double target_s)
    : directory_(std::move(directory)), target_s_(target_s) {}

// Gives the path of the file a link leads to, not of the link. That file must lie directly in
// directory_: one in a subfolder is refused too.
std::optional<std::string> Catalog::Resolve(const std::string &name) const {
  if (!IsPlainName(name)) return std::nullopt;
  std::error_code error;
  const fs::path real = fs::canonical(fs::path(directory_) / name, error);
  if (error) return std::nullopt;
  // Compared as paths, so this relies on directory_ being canonical.
  if (real.parent_path() != fs::path(directory_)) return std::nullopt;
  if (!fs::is_regular_file(real, error)) return std::nullopt;
  return real.string();
}

std::vector<std::string> Catalog::Recordings() const {
  std::vector<std::string> names;
  std::error_code error;
  // A folder that cannot be opened gives an empty list, not an exception.
  for (const fs::directory_entry &entry : fs::directory_iterator(directory_, error)) {
    const std::string file = entry.path().filename().string();
    if (!EndsWith(file, kIndexSuffix)) continue;
    const std::string name = Strip(file, kIndexSuffix);
    // A file named just ".idx" strips to an empty name and drops out here, because Resolve refuses
    // the leading dot of ".ts".
    if (Resolve(name + kStreamSuffix) && Resolve(file)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

HlsSource Catalog::Load(const std::string &name) const {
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

FixedTargets &Catalog::FixedFor(const std::string &name, uint64_t inode) {
  FixedTargets &fixed = targets_[name];
  // A new entry starts with inode 0, so it takes this branch as well and gets its inode.
  if (fixed.inode != inode) {
    fixed = FixedTargets{};
    fixed.inode = inode;
  }
  return fixed;
}

hls::Playlist Catalog::MakePlaylist(const std::string &name, bool iframes) {
  // Read before the lock is taken, so that slow file access does not hold up other requests.
  const HlsSource source = Load(name);
  hls::PlaylistOptions options;
  options.target_s = target_s_;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    FixedTargets &fixed = FixedFor(name, source.stream_inode);
    std::optional<uint64_t> &target = iframes ? fixed.iframes : fixed.media;
    if (!target) target = hls::ChooseTargetDuration(source.recording, target_s_);
    options.fixed_target_duration = target;
  }
  hls::Playlist playlist = iframes ? hls::IFramePlaylist(source.recording, options)
                                   : hls::MediaPlaylist(source.recording, options);
  // Warn locks mutex_ itself, and a std::mutex cannot be locked twice by one thread, so this stays
  // outside the block above.
  for (const std::string &warning : playlist.warnings) Warn(name, warning);
  return playlist;
}

SegmentSource Catalog::LoadSegments(const std::string &name) {
  HlsSource source = Load(name);
  const std::optional<std::string> stream = Resolve(name + kStreamSuffix);
  if (!stream) throw std::out_of_range(name);
  SegmentSource segments;
  segments.name = name;
  segments.stream_path = *stream;
  segments.stream_inode = source.stream_inode;
  segments.video_pid = source.video_pid;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    FixedTargets &fixed = FixedFor(name, source.stream_inode);
    if (!fixed.segment_target_s) {
      // Decided once: a recording first asked for while live keeps 2 s after it has finished,
      // until its stream file is replaced.
      fixed.segment_target_s = source.recording.finished ? target_s_ : kLiveTargetS;
    }
    segments.options.target_s = *fixed.segment_target_s;
    if (!fixed.segments) {
      fixed.segments = hls::ChooseTargetDuration(source.recording, segments.options.target_s);
    }
    segments.options.fixed_target_duration = fixed.segments;
  }
  // Moved last, since ChooseTargetDuration above still reads the recording.
  segments.recording = std::move(source.recording);
  return segments;
}

// Goes through LoadSegments so that the playlist uses the same fixed targets that the segments are
// cut with.
hls::Playlist Catalog::MakeSegmentPlaylist(const std::string &name, const std::string &uri_suffix) {
  const SegmentSource source = LoadSegments(name);
  hls::Playlist playlist = hls::SegmentPlaylist(source.recording, source.options, uri_suffix);
  for (const std::string &warning : playlist.warnings) Warn(name, warning);
  return playlist;
}

void Catalog::Warn(const std::string &name, const std::string &warning) {
  std::lock_guard<std::mutex> lock(mutex_);
  // insert tells whether the pair of name and text is new; a repeated one ends here.
  if (!warned_.insert(name + ": " + warning).second) return;
  std::fprintf(stderr, "mpegidx: warning: %s: %s\n", name.c_str(), warning.c_str());
}

}  // namespace vz::tool
