/*
 * Names the codecs of a program from its PMT and decides what must be converted for a given
 * browser. CodecsOfPmt picks the video stream, then gathers the audio; CodecsOf wraps it for a
 * CutProgram. The short names it yields are the currency of the rest: ParsePlayable accepts the
 * same ones from a request, ChooseConversion compares the two sides, and CodecWords turns them
 * into text. A codec added here needs its name in both the known list and the table of words.
 */
#include "segment/codecs.h"

#include <array>
#include <utility>

#include "segment/pmt_entries.h"
#include "ts/stream_type.h"

namespace vz::tool {
namespace {

constexpr size_t kDescriptorHeaderSize = 2;
constexpr uint8_t kPrivateData = 0x06;

// "other" is left out on purpose of matching: no request can declare it playable, so such video
// ends in Conversion::kAll.
constexpr std::array<const char *, 8> kKnownCodecs = {"h264", "hevc", "mpeg2", "aac",
                                                      "mp2",  "ac3",  "eac3",  "dts"};

const char *VideoName(uint8_t type) {
  switch (type) {
    case 0x01:
    case 0x02:
      return "mpeg2";
    case 0x1B:
      return "h264";
    case 0x24:
      return "hevc";
    default:
      return "other";
  }
}

// Private data is audio as its DVB descriptor says.
const char *PrivateAudioName(const uint8_t *descriptors, size_t size) {
  constexpr uint8_t kAc3Descriptor = 0x6A;
  constexpr uint8_t kEac3Descriptor = 0x7A;
  constexpr uint8_t kDtsDescriptor = 0x7B;
  // Each descriptor is a tag byte, a length byte and that many bytes of body: a length of 4 at
  // offset 0 leads to offset 6. The condition keeps both header bytes inside the list, and a
  // length running past the end stops the loop.
  for (size_t at = 0; at + kDescriptorHeaderSize <= size;
       at += kDescriptorHeaderSize + descriptors[at + 1]) {
    if (descriptors[at] == kAc3Descriptor) return "ac3";
    if (descriptors[at] == kEac3Descriptor) return "eac3";
    if (descriptors[at] == kDtsDescriptor) return "dts";
  }
  return nullptr;
}

const char *AudioName(uint8_t type, const uint8_t *descriptors, size_t size) {
  switch (type) {
    case 0x03:
    case 0x04:
      return "mp2";
    case 0x0F:
    case 0x11:
      return "aac";
    case 0x81:
      return "ac3";
    case 0x87:
      return "eac3";
    case 0x82:
    case 0x85:
    case 0x8A:
      return "dts";
    case kPrivateData:
      return PrivateAudioName(descriptors, size);
    default:
      // Null marks a stream that is not known audio, such as subtitles, and CodecsOfPmt leaves it
      // out. VideoName differs: it names every type.
      return nullptr;
  }
}

}  // namespace

PmtCodecs CodecsOfPmt(const std::vector<uint8_t> &pmt, std::optional<uint16_t> video_pid) {
  const std::vector<PmtEntry> entries = PmtEntries(pmt);
  PmtCodecs found;
  for (const PmtEntry &entry : entries) {
    // A given PID decides alone, whatever the stream's type, so the video may come out as "other".
    // If the PMT does not list that PID, video_pid stays 0 and the name empty.
    const bool video =
        video_pid ? entry.pid == *video_pid
                  : ts::DescribeStreamType(entry.stream_type).kind == ts::StreamKind::kVideo;
    if (video) {
      found.video_pid = entry.pid;
      found.codecs.video = VideoName(entry.stream_type);
      break;
    }
  }
  for (const PmtEntry &entry : entries) {
    if (found.video_pid != 0 && entry.pid == found.video_pid) continue;
    // descriptors is an offset into the section, so it holds for this pmt alone.
    const char *name =
        AudioName(entry.stream_type, pmt.data() + entry.descriptors, entry.descriptors_size);
    // One name per stream, repeats included: two AAC tracks give "aac" twice.
    if (name != nullptr) found.codecs.audio.emplace_back(name);
  }
  return found;
}

ProgramCodecs CodecsOf(const CutProgram &program) {
  ProgramCodecs codecs = CodecsOfPmt(program.pmt, program.video.pid).codecs;
  // Covers a PMT that does not list the video's PID; the program's own stream type then supplies
  // the name, so the result has a video name in any case.
  if (codecs.video.empty()) codecs.video = VideoName(program.video.stream_type);
  return codecs;
}

std::string CodecWords(const std::string &name) {
  static constexpr std::array<std::pair<const char *, const char *>, 8> kWords = {{
      {"h264", "H.264 video"},
      {"hevc", "HEVC video"},
      {"mpeg2", "MPEG-2 video"},
      {"aac", "AAC audio"},
      {"mp2", "MPEG audio (MP2)"},
      {"ac3", "AC-3 audio"},
      {"eac3", "E-AC-3 audio"},
      {"dts", "DTS audio"},
  }};
  for (const auto &[known, words] : kWords) {
    if (name == known) return words;
  }
  // AudioName yields no "other", so an unlisted name can come from the video alone.
  return "other video";
}

std::vector<std::string> CodecsInWords(const ProgramCodecs &codecs) {
  std::vector<std::string> words;
  if (!codecs.video.empty()) words.push_back(CodecWords(codecs.video));
  for (const std::string &audio : codecs.audio) words.push_back(CodecWords(audio));
  return words;
}

std::string DescribeCodecs(const ProgramCodecs &codecs) {
  std::string text = codecs.video;
  for (const std::string &audio : codecs.audio) text += " " + audio;
  return text;
}

std::set<std::string> ParsePlayable(const std::string &text) {
  std::set<std::string> playable;
  size_t start = 0;
  while (start <= text.size()) {
    // Without a further comma find returns npos, and min turns that into the end of the text. For
    // "h264,xyz" the pieces are 0 to 4 and 5 to 8; start then becomes 9 and the loop ends. Names
    // must match exactly, so "xyz", empty pieces and names with spaces are dropped.
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string name = text.substr(start, comma - start);
    for (const char *known : kKnownCodecs) {
      if (name == known) playable.insert(name);
    }
    start = comma + 1;
  }
  return playable;
}

std::set<std::string> KnownCodecs() { return {kKnownCodecs.begin(), kKnownCodecs.end()}; }

std::string PlayableText(const std::set<std::string> &playable) {
  std::string text;
  // The set's order makes the text the same for equal sets: "h264,aac" parsed and written back is
  // "aac,h264".
  for (const std::string &name : playable) text += (text.empty() ? "" : ",") + name;
  return text;
}

Conversion ChooseConversion(const ProgramCodecs &codecs, const std::set<std::string> &playable) {
  // Video goes first because kAll converts the audio too. An empty video name is in no parsed set
  // and also lands here.
  if (playable.count(codecs.video) == 0) return Conversion::kAll;
  for (const std::string &audio : codecs.audio) {
    // One unplayable track is enough: AAC beside AC-3 gives kAudio for a browser that plays H.264
    // and AAC.
    if (playable.count(audio) == 0) return Conversion::kAudio;
  }
  return Conversion::kNone;
}

const char *DescribeConversion(Conversion conversion) {
  switch (conversion) {
    case Conversion::kNone:
      return "passed through";
    case Conversion::kAudio:
      return "audio transcoded to AAC";
    case Conversion::kAll:
      return "transcoded to H.264 and AAC";
  }
  return "";
}

}  // namespace vz::tool
