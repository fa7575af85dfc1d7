#include "segment/segment_service.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "common/stream_file.h"
#include "common/tool_error.h"
#include "cut/program.h"
#include "segment/handling.h"
#include "segment/segment.h"
#include "segment/stream_types.h"

namespace vz::tool {
namespace {

// Segments made ahead of the one asked for, when they are transcoded.
constexpr size_t kAhead = 2;

unsigned Cores() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

// The program in force at keyframe `at` (that of its video stream, read
// from the stream's first keyframe on; the first stream's from the start),
// its audio types as its first frames there say.
CutProgram ProgramAt(StreamFile &file, const SegmentSource &source, size_t at) {
  const std::vector<hls::Keyframe> &keys = source.recording.keyframes;
  const size_t stream = at < keys.size() ? keys[at].stream : 0;
  const auto first = std::find_if(keys.begin(), keys.end(),
                                  [&](const hls::Keyframe &key) { return key.stream == stream; });
  if (stream > 0 && first != keys.end()) file.Seek(first->position);
  CutProgram program = ReadCutProgram(file, source.recording.streams.at(stream).pid);
  if (program.packet_size != ts::kTsPacketSize) {
    throw ToolError(source.name + ": segments are made of 188-byte packets only");
  }
  CorrectAudioTypes(file, first == keys.end() ? 0 : first->position, program);
  return program;
}

}  // namespace

SegmentService::SegmentService(const SegmentServiceOptions &options)
    : cache_(options.cache_bytes,
             options.transcode_slots == 0 ? Cores() : options.transcode_slots) {
  if (!options.transcode) {
    missing_ = "transcoding is turned off: only H.264 with AAC plays in most browsers";
    return;
  }
  if (const std::optional<std::string> ffmpeg = FindFfmpeg()) {
    transcoder_ = std::make_unique<Transcoder>(
        *ffmpeg, options.transcode_slots == 0 ? Cores() : options.transcode_slots);
  } else {
    missing_ =
        "ffmpeg is not installed (apt-get install ffmpeg): recordings are passed through, so "
        "MPEG-2 or HEVC video and AC-3, E-AC-3, DTS or MP2 audio may not play in this browser";
  }
}

ProgramCodecs RecordingCodecs(const SegmentSource &source) {
  StreamFile file(source.stream_path);
  return CodecsOf(ProgramAt(file, source, 0));
}

Conversion SegmentService::ConversionFor(
    const SegmentSource &source, const std::optional<std::set<std::string>> &playable) const {
  if (!transcoder_ || !playable) return Conversion::kNone;
  return ChooseConversion(RecordingCodecs(source), *playable);
}

std::string SegmentService::Handling(const SegmentSource &source,
                                     const std::optional<std::set<std::string>> &playable) const {
  HandlingFacts facts;
  facts.codecs = RecordingCodecs(source);
  // A player that did not say what it plays is taken to play everything.
  facts.playable = playable ? *playable : KnownCodecs();
  facts.cannot_transcode = missing_;
  if (transcoder_) facts.conversion = ChooseConversion(facts.codecs, facts.playable);
  for (const hls::Keyframe &key : source.recording.keyframes) {
    facts.recovery_points = facts.recovery_points || (playable && key.recovery_point);
  }
  return DescribeHandling(facts);
}

Conversion SegmentService::ConversionAt(
    const SegmentSource &source, const hls::SegmentSpan &span,
    const std::optional<std::set<std::string>> &playable) const {
  const Conversion conversion = ConversionFor(source, playable);
  if (conversion == Conversion::kAll || !transcoder_ || !playable) return conversion;
  const std::vector<hls::Keyframe> &keys = source.recording.keyframes;
  for (size_t i = span.first; i < span.end && i < keys.size(); ++i) {
    if (keys[i].recovery_point) return Conversion::kAll;
  }
  return conversion;
}

SegmentBytes SegmentService::Segment(const SegmentSource &source, size_t sequence,
                                     const std::optional<std::set<std::string>> &playable) {
  const std::vector<hls::SegmentSpan> spans = hls::MediaSegments(source.recording, source.options);
  if (sequence >= spans.size()) throw std::out_of_range("no such segment");
  const Conversion conversion = ConversionAt(source, spans[sequence], playable);
  // A player that did not say what it plays is no browser: it plays on
  // from segment to segment, leading pictures and all.
  const bool keep_leading = !playable && conversion == Conversion::kNone;
  SegmentBytes bytes = Make(source, spans, sequence, conversion, keep_leading, false);
  for (size_t next = sequence + 1; next < spans.size() && next <= sequence + kAhead; ++next) {
    const Conversion ahead = ConversionAt(source, spans[next], playable);
    if (ahead != Conversion::kNone) Make(source, spans, next, ahead, false, true);
  }
  return bytes;
}

SegmentBytes SegmentService::Make(const SegmentSource &source,
                                  const std::vector<hls::SegmentSpan> &spans, size_t sequence,
                                  Conversion conversion, bool keep_leading, bool ahead) {
  const hls::SegmentSpan span = spans[sequence];
  // The same name, file, keyframes and conversion make the same bytes.
  const std::string key = source.name + '\n' + std::to_string(source.stream_inode) + '\n' +
                          std::to_string(source.recording.keyframes[span.first].position) + '\n' +
                          std::to_string(span.end - span.first) + '\n' +
                          std::to_string(static_cast<int>(conversion)) + (keep_leading ? "+" : "");
  SegmentMaker make = [this, source, span, conversion, keep_leading] {
    StreamFile file(source.stream_path);
    const CutProgram program = ProgramAt(file, source, span.first);
    if (conversion != Conversion::kAll) {
      std::string clean = CutSegment(file, source.recording, program, span, keep_leading);
      return conversion == Conversion::kNone ? clean : transcoder_->Convert(clean, conversion);
    }
    // Pictures decoded anew: those of an open GOP that lean on the
    // interval before are decoded from it, and kept.
    const WidenedSegment widened = CutWidenedSegment(file, source.recording, program, span);
    return transcoder_->Convert(widened.bytes, conversion, widened.from_ticks);
  };
  if (ahead) {
    cache_.MakeAhead(key, std::move(make));
    return nullptr;
  }
  return cache_.Get(key, make);
}

}  // namespace vz::tool
