/*
 * Turns a recording's keyframes into JPEG sprite sheets and a WebVTT track by running ffmpeg as a
 * child process, and holds finished sets in memory. Get looks for a kept set that still fits the
 * recording and otherwise has Make build one under a lock. Make copies each video stream's
 * keyframes to a work file, lets ffmpeg decode them into numbered pictures and tiles those in a
 * second run. The sheets are read into memory before the work folder goes, and Track works out
 * each cue's place from the same grid constants as the tiling.
 */
#include "thumbs/thumbnails.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/tool_error.h"
#include "ts/ts_constants.h"

extern char **environ;

namespace vz::tool {
namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 160;
constexpr int kHeight = 90;
constexpr int kColumns = 10;
constexpr int kRows = 10;
constexpr size_t kPerSheet = kColumns * kRows;
// Bytes of one keyframe handed to the decoder at most (a picture's packets
// with others between them).
constexpr uint64_t kMaxPictureBytes = uint64_t{8} << 20;
// What the kept sets may hold in all.
constexpr uint64_t kKeptBytes = uint64_t{64} << 20;
// A growing recording's set is made again after this, when it has new
// keyframes.
constexpr std::chrono::seconds kGrowingFor{30};

// A folder of its own for one set, removed with it.
class WorkFolder {
 public:
  WorkFolder() {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/mpegidx-thumbnails-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
      throw ToolError(std::string("thumbnails: cannot make a work folder: ") +
                      std::strerror(errno));
    }
    path_ = pattern;
  }
  // A copy would remove the folder while the other object still uses it.
  WorkFolder(const WorkFolder &) = delete;
  WorkFolder &operator=(const WorkFolder &) = delete;
  ~WorkFolder() {
    // The error_code overload reports failure without a filesystem exception, which must not leave
    // a destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A file that cannot be opened reads as an empty string; Make relies on this to notice a missing
// sheet.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string LastLine(const std::string &text) {
  std::string trimmed = text;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) trimmed.pop_back();
  const size_t start = trimmed.rfind('\n');
  return start == std::string::npos ? trimmed : trimmed.substr(start + 1);
}

// Runs ffmpeg with arguments, its messages into log. Throws ToolError.
void RunFfmpeg(std::vector<std::string> arguments, const std::string &log) {
  arguments.insert(arguments.begin(),
                   {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"});
  std::vector<char *> argv;
  // argv points into the strings of arguments, so that vector must not change from here until the
  // spawn has returned.
  for (std::string &argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // Truncated on every run, so the line quoted in an error comes from the run that failed.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // The error comes back as the return value, not in errno.
  const int failure = posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failure == ENOENT) {
    throw ToolError("thumbnails need ffmpeg, which is not installed (apt-get install ffmpeg)");
  }
  if (failure != 0) {
    throw ToolError(std::string("thumbnails: cannot run ffmpeg: ") + std::strerror(failure));
  }
  int status = 0;
  // A signal may interrupt the wait; it is then taken up again so that the child's own status is
  // read.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The exit code means something only after a normal exit; a child ended by a signal counts as
  // failed too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw ToolError("thumbnails: ffmpeg could not decode the keyframes: " +
                    LastLine(ReadFile(log)));
  }
}

// Each keyframe's bytes of one video stream after its program tables, one
// after another.
void WriteKeyframes(const HlsSource &source, const std::string &stream_path,
                    const std::string &out_path, size_t video_stream) {
  // O_NOFOLLOW refuses a symbolic link as the last path component, O_NONBLOCK keeps the open from
  // hanging on a FIFO, and O_CLOEXEC keeps the descriptor out of the ffmpeg child.
  const int fd = open(stream_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) throw ToolError("thumbnails: cannot open the stream");
  std::ofstream out(out_path, std::ios::binary);
  const std::vector<hls::Keyframe> &keys = source.recording.keyframes;
  try {
    // The program tables before each keyframe let it be decoded on its own.
    const auto packets = ReadProgramPackets(source, stream_path, video_stream);
    const std::string tables(packets.begin(), packets.end());
    std::vector<char> buffer;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i].stream != video_stream) continue;
      // The next keyframe of any stream ends this one's range. The last keyframe, or one whose
      // successor does not lie further on, has only the fixed bound.
      const uint64_t until_next = i + 1 < keys.size() && keys[i + 1].position > keys[i].position
                                      ? keys[i + 1].position - keys[i].position
                                      : kMaxPictureBytes;
      // A size of 0 falls back to the distance. With keyframes at 1000 and 5000, size 0 gives 4000
      // bytes and size 3000 gives 3000.
      const uint64_t length =
          std::min({keys[i].size == 0 ? until_next : keys[i].size, until_next, kMaxPictureBytes});
      buffer.resize(length);
      const ssize_t count =
          pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(keys[i].position));
      out.write(tables.data(), static_cast<std::streamsize>(tables.size()));
      if (count > 0) out.write(buffer.data(), count);
    }
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
  // Stream errors stick, so this one test also catches a failed open or any earlier failed write.
  if (!out.flush()) throw ToolError("thumbnails: cannot write the work file");
}

// "HH:MM:SS.mmm"
std::string CueTime(uint64_t ticks) {
  // Fractions of a millisecond are cut off. 3723004 ms becomes 01:02:03.004; hours are not wrapped
  // and may take more than two digits.
  const uint64_t ms = ticks / ts::kPtsTicksPerMs;
  char text[32];
  std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu.%03llu",
                static_cast<unsigned long long>(ms / 3600000),
                static_cast<unsigned long long>(ms / 60000 % 60),
                static_cast<unsigned long long>(ms / 1000 % 60),
                static_cast<unsigned long long>(ms % 1000));
  return text;
}

// Cue i shows keyframe i until the next one; pictures maps it to the
// decoded picture (ffmpeg may have dropped one it could not decode).
std::string Track(const std::string &name, const hls::Recording &recording, size_t pictures) {
  const std::vector<hls::Keyframe> &keys = recording.keyframes;
  std::string track = "WEBVTT\n\n";
  // Cue times count from the first keyframe, so keys must not be empty; Make checks that first.
  const uint64_t origin = keys.front().relative_pts;
  const std::string sheet_uri = PercentEncode(name + kThumbnailSheetInfix, false);
  for (size_t i = 0; i < keys.size(); ++i) {
    // The values are unsigned: without the clamp, a keyframe earlier than the first would wrap to
    // a huge time instead of starting at 0.
    const uint64_t start = std::max(keys[i].relative_pts, origin) - origin;
    const uint64_t next = i + 1 < keys.size() ? keys[i + 1].relative_pts
                                              : std::max(recording.end_relative_pts, origin);
    // The end is at least one tick after the start, even when the next keyframe has the same or an
    // earlier time.
    const uint64_t end = std::max(next - std::min(next, origin), start + 1);
    // Which picture was dropped is not known, so the rest are spread evenly: with 200 keyframes
    // and 150 pictures, keyframe 100 shows picture 75. The result stays below pictures.
    const size_t picture = pictures == keys.size() ? i : i * pictures / keys.size();
    // Picture 123 is place 23 on sheet 2: column 3, row 2, hence x 480 and y 180.
    const size_t place = picture % kPerSheet;
    track += CueTime(start) + " --> " + CueTime(end) + "\n" + sheet_uri +
             std::to_string(picture / kPerSheet + 1) + kThumbnailSheetSuffix +
             "#xywh=" + std::to_string(place % kColumns * kWidth) + "," +
             std::to_string(place / kColumns * kHeight) + "," + std::to_string(kWidth) + "," +
             std::to_string(kHeight) + "\n\n";
  }
  return track;
}

// The decoded picture n (from 1), as ffmpeg names it for "t-%06d.jpg".
std::string PictureFile(size_t n) {
  char file[32];
  std::snprintf(file, sizeof file, "t-%06zu.jpg", n);
  return file;
}

ThumbnailSet Make(const std::string &name, const HlsSource &source,
                  const std::string &stream_path) {
  if (source.recording.keyframes.empty()) throw ToolError("no keyframe indexed: no thumbnails");
  const WorkFolder work;
  // Fits the picture into the tile without distorting it and centres it on padding: 640x480
  // becomes 120x90 with 20 columns on either side. Equal tiles are what make the offsets in Track
  // hold.
  const std::string scale = "scale=" + std::to_string(kWidth) + ":" + std::to_string(kHeight) +
                            ":force_original_aspect_ratio=decrease,pad=" + std::to_string(kWidth) +
                            ":" + std::to_string(kHeight) + ":(ow-iw)/2:(oh-ih)/2";
  size_t pictures = 0;
  // One run a video stream: ffmpeg decodes no video PID that appears later.
  for (size_t stream = 0; stream < source.recording.streams.size(); ++stream) {
    const std::vector<hls::Keyframe> &keys = source.recording.keyframes;
    if (std::none_of(keys.begin(), keys.end(),
                     [&](const hls::Keyframe &key) { return key.stream == stream; })) {
      continue;
    }
    WriteKeyframes(source, stream_path, work / "keyframes.ts", stream);
    // Numbering goes on after the earlier streams' pictures: if those gave 40, this run starts at
    // t-000041.jpg. The loop below then counts the new files up to the first missing number.
    RunFfmpeg({"-f", "mpegts", "-i", work / "keyframes.ts", "-map", "0:v:0", "-fps_mode",
               "passthrough", "-vf", scale, "-q:v", "6", "-f", "image2", "-start_number",
               std::to_string(pictures + 1), work / "t-%06d.jpg"},
              work / "ffmpeg.log");
    while (fs::exists(work / PictureFile(pictures + 1))) ++pictures;
  }
  if (pictures == 0) throw ToolError("thumbnails: ffmpeg decoded none of the keyframes");
  RunFfmpeg({"-f", "image2", "-i", work / "t-%06d.jpg", "-vf",
             "tile=" + std::to_string(kColumns) + "x" + std::to_string(kRows), "-q:v", "6",
             work / "s-%d.jpg"},
            work / "ffmpeg.log");
  ThumbnailSet set;
  // Rounded up, so a partly filled last sheet counts: 250 pictures make 3 sheets.
  for (size_t sheet = 1; sheet <= (pictures + kPerSheet - 1) / kPerSheet; ++sheet) {
    set.sheets.push_back(ReadFile(work / ("s-" + std::to_string(sheet) + ".jpg")));
    if (set.sheets.back().empty()) throw ToolError("thumbnails: ffmpeg made no sprite sheet");
  }
  set.track = Track(name, source.recording, pictures);
  set.inode = source.stream_inode;
  // The indexed count, not the decoded one, because Current compares it with the index; a dropped
  // picture does not make the set look stale.
  set.keyframes = source.recording.keyframes.size();
  set.finished = source.recording.finished;
  set.made = std::chrono::steady_clock::now();
  return set;
}

}  // namespace

std::optional<ThumbnailFile> ParseThumbnailFile(const std::string &file) {
  const std::string track = kThumbnailTrackSuffix;
  // The strict comparison refuses a bare suffix, which would leave an empty name.
  if (file.size() > track.size() && file.ends_with(track)) {
    return ThumbnailFile{file.substr(0, file.size() - track.size()), std::nullopt};
  }
  const std::string infix = kThumbnailSheetInfix;
  const std::string suffix = kThumbnailSheetSuffix;
  // The last infix counts, so a name may contain it: a-thumbnails-2-thumbnails-7.jpg is sheet 7 of
  // a-thumbnails-2.
  const size_t at = file.rfind(infix);
  if (at == std::string::npos || at == 0 || !file.ends_with(suffix)) return std::nullopt;
  // Infix and suffix cannot overlap, as no character of the suffix is the infix's closing dash, so
  // this length does not wrap below zero.
  const std::string digits =
      file.substr(at + infix.size(), file.size() - suffix.size() - at - infix.size());
  constexpr size_t kMaxDigits = 6;
  // Refusing a leading zero rules out sheet 0 and gives each sheet one spelling. The digit and
  // length tests keep std::stoul from throwing. Whether the set has that sheet is not checked
  // here.
  if (digits.empty() || digits.size() > kMaxDigits || digits[0] == '0' ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return ThumbnailFile{file.substr(0, at), std::stoul(digits)};
}

uint64_t ThumbnailSet::bytes() const {
  uint64_t total = track.size();
  for (const std::string &sheet : sheets) total += sheet.size();
  return total;
}

bool Thumbnails::Current(const ThumbnailSet &set, const HlsSource &source) const {
  if (set.inode != source.stream_inode) return false;
  if (set.keyframes == source.recording.keyframes.size() &&
      set.finished == source.recording.finished) {
    return true;
  }
  // A set made while the recording grew may lag behind it for 30 seconds; one made from a finished
  // recording is stale as soon as anything differs.
  return !set.finished && std::chrono::steady_clock::now() - set.made < kGrowingFor;
}

std::shared_ptr<const ThumbnailSet> Thumbnails::Get(const std::string &name,
                                                    const HlsSource &source,
                                                    const std::string &stream_path) {
  // Holds mutex_ for the lookup alone, so kept sets can be served while another is being made. The
  // shared pointer keeps a set alive for its caller even after Keep drops it.
  const auto kept = [&]() -> std::shared_ptr<const ThumbnailSet> {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = kept_.find(name);
    return found != kept_.end() && Current(*found->second, source) ? found->second : nullptr;
  };
  if (auto set = kept()) return set;
  // Taken before mutex_, which the lookup and Keep lock inside it; the reverse order elsewhere
  // could deadlock. If Make throws, nothing is stored and the next request tries again.
  std::lock_guard<std::mutex> making(making_);
  if (auto set = kept()) return set;  // made while this waited
  auto set = std::make_shared<const ThumbnailSet>(Make(name, source, stream_path));
  Keep(name, set);
  return set;
}

void Thumbnails::Keep(const std::string &name, std::shared_ptr<const ThumbnailSet> set) {
  std::lock_guard<std::mutex> lock(mutex_);
  kept_[name] = std::move(set);
  // The oldest go first while the kept sets hold too much (the newest stays).
  while (kept_.size() > 1) {
    // Summed anew after each removal: sets of 30, 30 and 20 MiB exceed 64, and dropping the
    // oldest, of 30, leaves 50 and ends the loop. A single set stays whatever its size.
    uint64_t total = 0;
    auto oldest = kept_.begin();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      total += it->second->bytes();
      if (it->second->made < oldest->second->made) oldest = it;
    }
    if (total <= kKeptBytes) break;
    kept_.erase(oldest);
  }
}

}  // namespace vz::tool
