// The pieces of serve's segments: which codecs a program has, what a
// browser's list makes of them and how the page is told, the segment playlist and its segments'
// timestamp offsets, and the cache (its byte bound, one making per key,
// failures told and not kept).
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cut/program.h"
#include "hls/playlist.h"
#include "segment/codecs.h"
#include "segment/handling.h"
#include "segment/segment.h"
#include "segment/segment_cache.h"

namespace vz::tool {
namespace {

// A PMT section (CRC bytes not checked here) with these (type, pid,
// descriptors) streams.
std::vector<uint8_t> Pmt(
    const std::vector<std::tuple<uint8_t, uint16_t, std::vector<uint8_t>>> &streams) {
  // The section_length bytes stay 0 however many streams follow, so a reader of this section has
  // to go by the vector's size. The PCR PID is 0x100, the PID ProgramWith gives its video, and
  // there are no program descriptors.
  std::vector<uint8_t> pmt = {0x02, 0xB0, 0, 0, 1, 0xC1, 0, 0, 0xE1, 0x00, 0xF0, 0};
  for (const auto &[type, pid, descriptors] : streams) {
    // The PID is split over two bytes with the reserved bits set: 0x101 becomes 0xE1 0x01. The
    // descriptor length is cast to one byte, so a stream's descriptors must stay below 256 bytes.
    pmt.insert(pmt.end(), {type, static_cast<uint8_t>(0xE0 | (pid >> 8)), static_cast<uint8_t>(pid),
                           0xF0, static_cast<uint8_t>(descriptors.size())});
    pmt.insert(pmt.end(), descriptors.begin(), descriptors.end());
  }
  // Four zero bytes take the place of the CRC, so a reader that leaves out a section's last four
  // bytes loses no stream.
  pmt.insert(pmt.end(), {0, 0, 0, 0});
  return pmt;
}

// The video is given twice, in program.video and as the first stream of the PMT, with the same PID
// and type. Keep the two alike when adding a case, and give the audio streams PIDs other than
// 0x100.
CutProgram ProgramWith(
    uint8_t video_type,
    const std::vector<std::tuple<uint8_t, uint16_t, std::vector<uint8_t>>> &audio) {
  CutProgram program;
  program.video.pid = 0x100;
  program.video.stream_type = video_type;
  std::vector<std::tuple<uint8_t, uint16_t, std::vector<uint8_t>>> streams = {
      {video_type, 0x100, {}}};
  streams.insert(streams.end(), audio.begin(), audio.end());
  program.pmt = Pmt(streams);
  return program;
}

TEST(SegmentCodecs, NamesTheProgramsCodecs) {
  struct Case {
    CutProgram program;
    std::string codecs;
  };
  // The text has the video first and then the audio in PMT order, repeats included: types 0x03 and
  // 0x04 both read as mp2, so that case says mp2 twice.
  const std::vector<Case> cases = {
      {ProgramWith(0x1B, {{0x0F, 0x101, {}}}), "h264 aac"},
      {ProgramWith(0x02, {{0x03, 0x101, {}}, {0x04, 0x102, {}}}), "mpeg2 mp2 mp2"},
      {ProgramWith(0x24, {{0x81, 0x101, {}}, {0x87, 0x102, {}}}), "hevc ac3 eac3"},
      // DVB: private data with an AC-3, E-AC-3 or DTS descriptor; teletext
      // (0x56) is no audio.
      {ProgramWith(0x1B, {{0x06, 0x101, {0x6A, 1, 0}},
                          {0x06, 0x102, {0x7A, 0}},
                          {0x06, 0x103, {0x7B, 0}},
                          {0x06, 0x104, {0x56, 0}}}),
       "h264 ac3 eac3 dts"},
      {ProgramWith(0x1B, {}), "h264"},
  };
  for (const Case &c : cases) EXPECT_EQ(DescribeCodecs(CodecsOf(c.program)), c.codecs);
}

TEST(SegmentCodecs, ConvertsWhatTheBrowserCannotPlay) {
  struct Case {
    ProgramCodecs codecs;
    const char *plays;
    Conversion conversion;
  };
  // Unplayable video makes the answer kAll even when the browser knows the audio, as for hevc with
  // aac. With playable video, one unplayable audio stream is enough for kAudio, as eac3 beside aac
  // shows. A program without audio needs no conversion for its sake.
  const std::vector<Case> cases = {
      {{"h264", {"aac"}}, "h264,aac", Conversion::kNone},
      {{"h264", {"ac3"}}, "h264,aac", Conversion::kAudio},
      {{"h264", {"aac", "eac3"}}, "h264,aac", Conversion::kAudio},
      {{"h264", {"eac3"}}, "h264,aac,eac3", Conversion::kNone},
      {{"mpeg2", {"mp2"}}, "h264,aac", Conversion::kAll},
      {{"hevc", {"aac"}}, "h264,aac", Conversion::kAll},
      {{"hevc", {"aac"}}, "hevc,h264,aac", Conversion::kNone},
      {{"h264", {}}, "h264", Conversion::kNone},
      {{"h264", {"aac"}}, "", Conversion::kAll},  // says it plays nothing
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ChooseConversion(c.codecs, ParsePlayable(c.plays)), c.conversion) << c.plays;
  }
}

TEST(SegmentCodecs, FindsTheFirstVideoOfAPmtUnlessTold) {
  // Audio first, then two videos: the first video, or the one asked for.
  const std::vector<uint8_t> pmt = Pmt({{0x0F, 0x101, {}}, {0x02, 0x200, {}}, {0x1B, 0x300, {}}});
  // The first video in PMT order wins, here 0x200 of type 0x02. The AAC stream listed before it
  // still counts, while the second video is left out of the codecs.
  const PmtCodecs first = CodecsOfPmt(pmt, std::nullopt);
  EXPECT_EQ(first.video_pid, 0x200);
  EXPECT_EQ(DescribeCodecs(first.codecs), "mpeg2 aac");
  const PmtCodecs told = CodecsOfPmt(pmt, 0x300);
  EXPECT_EQ(told.video_pid, 0x300);
  EXPECT_EQ(DescribeCodecs(told.codecs), "h264 aac");
  // With no video stream the PID comes back as 0, and the words list the audio alone.
  const PmtCodecs radio = CodecsOfPmt(Pmt({{0x03, 0x101, {}}}), std::nullopt);
  EXPECT_EQ(radio.video_pid, 0);
  EXPECT_EQ(CodecsInWords(radio.codecs), std::vector<std::string>{"MPEG audio (MP2)"});
}

TEST(SegmentHandling, SaysWhatIsTranscodedFromWhatAndWhy) {
  struct Case {
    ProgramCodecs codecs;
    const char *plays;
    bool recovery_points;
    const char *missing;
    std::vector<std::string> said;
    std::vector<std::string> not_said;
  };
  // The strings are fragments looked up with find, so the wording around them is free to change.
  // The not_said ones catch a sentence that claims too much, such as naming AAC audio as
  // unplayable when only the HEVC video is.
  const std::vector<Case> cases = {
      {{"h264", {"aac"}},
       "h264,aac",
       false,
       "",
       {"Passing the recording through", "H.264 video and AAC audio", "this browser decodes"},
       {"Transcoding", "cannot"}},
      {{"mpeg2", {"mp2"}},
       "h264,aac",
       false,
       "",
       {"Transcoding the video from MPEG-2 to H.264 and the audio from MPEG audio (MP2) to AAC",
        "this browser cannot play MPEG-2 video or MPEG audio (MP2)."},
       {"Passing"}},
      {{"hevc", {"aac"}},
       "h264,aac",
       false,
       "",
       {"from HEVC to H.264 and the audio re-encoded as AAC", "cannot play HEVC video."},
       {"AAC audio"}},
      {{"h264", {"aac", "ac3"}},
       "h264,aac",
       false,
       "",
       {"Transcoding the audio from AC-3 to AAC, the H.264 video passed through",
        "cannot play AC-3 audio."},
       {"video from"}},
      {{"h264", {"aac"}},
       "h264,aac",
       true,
       "",
       {"Passing the recording through", "recovery points of open-GOP H.264 are transcoded"},
       {}},
      {{"mpeg2", {"mp2"}},
       "h264,aac",
       false,
       "ffmpeg is not installed",
       {"Passing the recording through", "though this browser cannot play MPEG-2 video",
        ": ffmpeg is not installed."},
       {"Transcoding"}},
  };
  for (const Case &c : cases) {
    HandlingFacts facts;
    facts.codecs = c.codecs;
    facts.playable = ParsePlayable(c.plays);
    // A reason in missing means nothing can be transcoded, so the conversion is kNone although
    // mpeg2 with mp2 would otherwise give kAll. The text then has to tell both the pass-through
    // and what the browser lacks.
    facts.conversion =
        c.missing[0] != 0 ? Conversion::kNone : ChooseConversion(c.codecs, facts.playable);
    facts.recovery_points = c.recovery_points;
    facts.cannot_transcode = c.missing;
    const std::string text = DescribeHandling(facts);
    for (const std::string &said : c.said) EXPECT_NE(text.find(said), std::string::npos) << text;
    for (const std::string &not_said : c.not_said) {
      EXPECT_EQ(text.find(not_said), std::string::npos) << text;
    }
  }
}

TEST(SegmentCodecs, KeepsOnlyKnownNames) {
  // Empty items, unknown names and the second h264 drop out. Input order and alphabetical order
  // agree here, so this case does not settle which of them the text follows.
  EXPECT_EQ(PlayableText(ParsePlayable("aac,h264,,x,../a,h264")), "aac,h264");
  EXPECT_EQ(PlayableText(ParsePlayable("")), "");
}

hls::Recording Recording(const std::vector<hls::Keyframe> &keys, bool finished, uint64_t end) {
  hls::Recording recording;
  recording.keyframes = keys;
  recording.finished = finished;
  recording.end_relative_pts = end;
  // The stream ends 1000 bytes past the last keyframe, the same spacing the tests below put
  // between keyframes. Calling back() on an empty vector would be undefined, hence the check.
  recording.stream_size = keys.empty() ? 0 : keys.back().position + 1000;
  return recording;
}

constexpr uint64_t kSecond = ts::kPtsClockHz;

TEST(SegmentPlaylist, ListsSegmentsOfTheirOwnWithoutJumps) {
  // Keyframes each second; the clock starts afresh at 3 s.
  std::vector<hls::Keyframe> keys;
  for (uint64_t i = 0; i < 6; ++i) {
    // A keyframe's PTS is its relative_pts plus its base, so keyframe 2 lies at 102 s and keyframe
    // 3 at 7 + 3 = 10 s, while relative_pts runs on evenly across the jump.
    const uint64_t base = i < 3 ? 100 * kSecond : 7 * kSecond;
    keys.push_back({i * kSecond, base, i * 1000, 0, false});
  }
  hls::PlaylistOptions options;
  options.target_s = 2;
  const hls::Playlist playlist =
      hls::SegmentPlaylist(Recording(keys, true, 6 * kSecond), options, "?plays=h264");
  EXPECT_EQ(playlist.segments, 4u);  // 0-2 s, 2-3 s, the jump, 3-5 s, 5-6 s
  // Each segment has its own address, so no byte ranges are needed, and the jump at 3 s shows only
  // as a shorter segment, not as a discontinuity tag.
  EXPECT_EQ(playlist.text.find("BYTERANGE"), std::string::npos);
  EXPECT_EQ(playlist.text.find("DISCONTINUITY"), std::string::npos);
  EXPECT_EQ(playlist.text.find("EXT-X-MAP"), std::string::npos);
  EXPECT_NE(playlist.text.find("#EXTINF:2.00000,\n0.ts?plays=h264\n#EXTINF:1.00000,\n1.ts"),
            std::string::npos)
      << playlist.text;
  EXPECT_NE(playlist.text.find("3.ts?plays=h264\n#EXT-X-ENDLIST\n"), std::string::npos);
}

TEST(SegmentPlaylist, AGrowingRecordingListsAFullSegmentAtOnce) {
  // Keyframes every 2 s, 2-second segments: the one ending at the last
  // indexed keyframe is full, so no later keyframe can change it.
  const std::vector<hls::Keyframe> keys = {{0, 0, 0, 0, false}, {2 * kSecond, 0, 1000, 0, false}};
  hls::PlaylistOptions options;
  options.target_s = 2;
  // An unfinished recording has no known end, so a keyframe is needed to close a segment. Keyframe
  // 1 closes the span [0, 1), and nothing is listed from keyframe 1 onward.
  const std::vector<hls::SegmentSpan> spans =
      hls::MediaSegments(Recording(keys, false, 0), options);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].first, 0u);
  EXPECT_EQ(spans[0].end, 1u);
  // Half full: it waits for the next keyframe.
  const std::vector<hls::Keyframe> half = {{0, 0, 0, 0, false}, {kSecond, 0, 1000, 0, false}};
  EXPECT_TRUE(hls::MediaSegments(Recording(half, false, 0), options).empty());
}

TEST(SegmentPlaylist, PutsEverySegmentOnTheContinuousTimeline) {
  struct Case {
    uint64_t first_pts;  // of the recording's first keyframe
    uint64_t origin;     // where the segments start
  };
  const uint64_t late = (uint64_t{1} << 33) - 2 * kSecond;  // wraps 2 s in
  for (const Case c : {Case{5 * kSecond, 5 * kSecond}, Case{late, kWrapSafeStart}}) {
    // The second keyframe 1 s on, the third after a jump to a new base.
    const std::vector<hls::Keyframe> keys = {
        {0, c.first_pts, 0, 0, false},
        {kSecond, c.first_pts, 1000, 0, false},
        {2 * kSecond, 12345, 2000, 0, false},
    };
    const hls::Recording recording = Recording(keys, true, 3 * kSecond);
    for (size_t i = 0; i < keys.size(); ++i) {
      // The sum is cut to the width of a PTS, as it would stand in the stream.
      const uint64_t pts = (keys[i].relative_pts + keys[i].base) & ts::kPtsMask;
      // The offset works modulo the PTS range, so it may stand for a step back. For the third
      // keyframe, whose base is 12345, it has to equal the origin less 12345.
      EXPECT_EQ((pts + SegmentPtsOffset(recording, i)) & ts::kPtsMask,
                c.origin + keys[i].relative_pts)
          << "keyframe " << i << " of a recording starting at " << c.first_pts;
    }
  }
}

TEST(SegmentCache, KeepsSegmentsWithinItsBytes) {
  // Two 100-byte segments fit into 250 bytes and a third does not. No workers are started, so
  // segments are made only by the calls to Get.
  SegmentCache cache(250, 0);
  int made = 0;
  // The inner lambda copies c, because the outer call has returned by the time it runs. The
  // counter goes up per making, not per Get, which is how the test tells a kept segment from a new
  // one.
  auto maker = [&made](char c) {
    return [&made, c] {
      ++made;
      return std::string(100, c);
    };
  };
  EXPECT_EQ(*cache.Get("a", maker('a')), std::string(100, 'a'));
  cache.Get("b", maker('b'));
  cache.Get("a", maker('a'));  // kept: a is now the most recent
  EXPECT_EQ(made, 2);
  cache.Get("c", maker('c'));  // b, the least recent, goes
  EXPECT_EQ(cache.bytes(), 200u);
  cache.Get("a", maker('a'));
  EXPECT_EQ(made, 3);
  cache.Get("b", maker('b'));
  EXPECT_EQ(made, 4);
  cache.Get("big", [] { return std::string(1000, 'x'); });  // larger than all: not kept
  EXPECT_LE(cache.bytes(), 250u);
}

TEST(SegmentCache, MakesEachSegmentOnceForManyAskers) {
  SegmentCache cache(1 << 20, 0);
  std::atomic<int> made{0};
  std::vector<std::thread> askers;
  std::atomic<int> right{0};
  for (int i = 0; i < 8; ++i) {
    askers.emplace_back([&] {
      const SegmentBytes bytes = cache.Get("k", [&made] {
        ++made;
        // The sleep keeps the first making under way while the other threads ask, so they meet an
        // unfinished segment and not just a kept one.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return std::string("segment");
      });
      if (*bytes == "segment") ++right;
    });
  }
  for (std::thread &asker : askers) asker.join();
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(right.load(), 8);
}

TEST(SegmentCache, TellsFailuresAndKeepsNone) {
  SegmentCache cache(1 << 20, 0);
  EXPECT_THROW(cache.Get("k", []() -> std::string { throw std::runtime_error("no"); }),
               std::runtime_error);
  // A kept failure would throw again here. The second maker's answer shows that the key was free
  // to be made anew.
  EXPECT_EQ(*cache.Get("k", [] { return std::string("yes"); }), "yes");
}

TEST(SegmentCache, MakesAheadOnItsWorkers) {
  SegmentCache cache(1 << 20, 2);
  std::atomic<int> made{0};
  cache.MakeAhead("k", [&made] {
    ++made;
    return std::string("ahead");
  });
  // The making runs on another thread, so the loop waits for its bytes to be counted, for at most
  // 200 times 10 ms. A Get before that could race with the worker.
  for (int i = 0; i < 200 && cache.bytes() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(*cache.Get("k", [] { return std::string("asked"); }), "ahead");
  EXPECT_EQ(made.load(), 1);
}

}  // namespace
}  // namespace vz::tool
