// HLS playlists from keyframes: segment cuts, what a growing recording
// publishes, discontinuities, the fixed target duration, I-frame ranges;
// and finding the PAT and PMT packets at the start of a stream.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "hls/playlist.h"
#include "hls/program_packets.h"
#include "ts/packet.h"
#include "ts/ts_constants.h"
#include "ts_builder.h"

namespace vz::hls {
namespace {

// Tests two halves of the HLS code against data built in memory. The playlist tests make a
// Recording with Regular(), change a few keyframes, run it through the playlist functions and read
// the resulting text back with Cuts() and Count(), so they check the published tags and byte
// ranges. The program packet tests build a transport stream with StreamBuilder and feed it through
// Scan(), then compare what was found with the position noted while building. Times are in 90 kHz
// ticks, and keyframe i of a Regular() recording lies at byte 500 + i * 1000, which is where the
// literal offsets come from.
constexpr uint64_t kSecond = ts::kPtsClockHz;
// PTS values have 33 bits, so a timeline that merely wraps moves its base by a multiple of this
// step.
constexpr uint64_t kWrapStep = uint64_t{1} << 33;

// One segment as read from a playlist. The tag writes the length before the offset, as in 6500@0,
// so Cuts() swaps the two captures when it fills this.
struct Cut {
  double seconds;
  uint64_t offset;
  uint64_t length;
};

// Keyframes every `interval` ticks, 1000 bytes apart, from byte 500.
Recording Regular(size_t count, uint64_t interval, bool finished) {
  // The first 500 bytes lie before any keyframe, which lets the tests tell a segment that starts
  // at byte 0 from one that starts at its keyframe. The last keyframe gets a full interval and
  // 1000 bytes too: 10 keyframes a second apart end at 10 s and byte 10500.
  Recording recording;
  for (size_t i = 0; i < count; ++i) {
    recording.keyframes.push_back({i * interval, 0, 500 + i * 1000, 300});
  }
  recording.finished = finished;
  recording.stream_size = 500 + count * 1000;
  recording.end_relative_pts = count * interval;
  recording.media_uri = "rec.ts";
  // Stream 0, which the keyframes refer to by default: the video PID and the place of its program
  // tables, two packets of 188 bytes from byte 188.
  recording.streams = {{0x100, {"rec.ts", uint64_t{188}, 376}}};
  return recording;
}

// The pattern wants the byte range on the line right after the duration. A tag put between the two
// would make the segment vanish from the result, and the size checks of the callers would fail.
std::vector<Cut> Cuts(const std::string &text) {
  std::vector<Cut> cuts;
  const std::regex pattern(R"(#EXTINF:([0-9.]+),\n#EXT-X-BYTERANGE:(\d+)@(\d+)\n)");
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
    cuts.push_back({std::stod((*it)[1]), std::stoull((*it)[3]), std::stoull((*it)[2])});
  }
  return cuts;
}

size_t Count(const std::string &text, const std::string &what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// A segment takes whole keyframe intervals as long as the sum stays within the target. With a
// target of 2.5 s, two intervals make 2 s and a third would make 3 s, so ten seconds become five
// segments of 2 s.
TEST(HlsPlaylistTest, JoinsKeyframeIntervalsUpToTheTargetAndCoversTheWholeFile) {
  struct Case {
    size_t keyframes;
    uint64_t interval;
    double target;
    std::vector<double> durations;
  };
  const std::vector<Case> cases = {
      {10, kSecond, 6, {6, 4}},
      {10, kSecond, 1, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {10, kSecond, 2.5, {2, 2, 2, 2, 2}},
      {3, 4 * kSecond, 3, {4, 4, 4}},  // an interval beyond the target stands alone
      {1, kSecond, 6, {1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.keyframes << " keyframes, target " << c.target);
    const Recording recording = Regular(c.keyframes, c.interval, true);
    PlaylistOptions options;
    options.target_s = c.target;
    const Playlist playlist = MediaPlaylist(recording, options);
    const std::vector<Cut> cuts = Cuts(playlist.text);
    ASSERT_EQ(cuts.size(), c.durations.size());
    uint64_t next = 0;
    for (size_t i = 0; i < cuts.size(); ++i) {
      EXPECT_DOUBLE_EQ(cuts[i].seconds, c.durations[i]);
      EXPECT_EQ(cuts[i].offset, next);  // the first from byte 0, then end to start
      next = cuts[i].offset + cuts[i].length;
      // HLS requires each duration, rounded to the nearest integer, not to exceed the target
      // duration; adding 0.5 and truncating does that rounding.
      EXPECT_LE(static_cast<uint64_t>(cuts[i].seconds + 0.5), playlist.target_duration);
    }
    // The last segment runs to the end of the file, so with the check of each offset above, the
    // segments cover every byte once.
    EXPECT_EQ(next, recording.stream_size);
    EXPECT_TRUE(playlist.warnings.empty());
    EXPECT_NE(playlist.text.find("#EXT-X-PLAYLIST-TYPE:VOD\n"), std::string::npos);
    EXPECT_NE(playlist.text.find("#EXT-X-ENDLIST\n"), std::string::npos);
    EXPECT_NE(playlist.text.find("#EXT-X-MAP:URI=\"rec.ts\",BYTERANGE=\"376@188\"\n"),
              std::string::npos);
  }
}

// Every playlist of a growing recording is the start of every later one,
// and lists only segments that end at an indexed keyframe.
TEST(HlsPlaylistTest, AGrowingRecordingPublishesSettledSegmentsOnly) {
  const Recording whole = Regular(20, kSecond, false);
  // The target duration is chosen once, from the first two keyframes, and then held for all later
  // playlists. If it were computed anew each time, a changed header line would break the prefix
  // check below.
  const PlaylistOptions options{3.0, ChooseTargetDuration(Regular(2, kSecond, false), 3.0)};
  std::string previous;
  for (size_t count = 1; count <= whole.keyframes.size(); ++count) {
    Recording now = whole;
    now.keyframes.resize(count);
    // Ten bytes of the newest keyframe have been written, so the file already reaches past the
    // last indexed position. These bytes must not be published yet.
    now.stream_size = now.keyframes.back().position + 10;
    const Playlist playlist = MediaPlaylist(now, options);
    EXPECT_EQ(playlist.target_duration, options.fixed_target_duration);
    EXPECT_NE(playlist.text.find("#EXT-X-PLAYLIST-TYPE:EVENT\n"), std::string::npos);
    EXPECT_EQ(playlist.text.find("#EXT-X-ENDLIST"), std::string::npos);
    // Players reload the playlist and expect lines only to be appended. A playlist shorter than
    // the previous one fails here as well, as it cannot contain all of it.
    EXPECT_EQ(playlist.text.compare(0, previous.size(), previous), 0) << "at " << count;
    for (const Cut &cut : Cuts(playlist.text)) {
      EXPECT_LE(cut.offset + cut.length, now.keyframes.back().position);
      // No short segment may appear at the growing end: it would have to be replaced by a longer
      // one later, which breaks the prefix rule.
      EXPECT_DOUBLE_EQ(cut.seconds, 3);
    }
    previous = playlist.text;
  }
  Recording finished = whole;
  finished.finished = true;
  const std::string last = MediaPlaylist(finished, options).text;
  EXPECT_EQ(last.find("#EXT-X-PLAYLIST-TYPE:VOD"), last.find("#EXT-X-PLAYLIST-TYPE:"));
  EXPECT_EQ(Cuts(last).size(), 7u);  // 6 of 3 s and the rest
}

TEST(HlsPlaylistTest, MarksTimelineJumpsButNotPtsWraps) {
  struct Case {
    const char *name;
    uint64_t base_step;
    size_t discontinuities;
  };
  const std::vector<Case> cases = {
      {"same base", 0, 0},
      {"a 2^33 wrap", 0 - kWrapStep, 0},
      {"a splice", 12345, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Recording recording = Regular(8, kSecond, true);
    // Only the base changes; relative_pts runs on evenly, so the jump can be seen from the base
    // alone. For the wrap, the unsigned sum gives 2^64 - 2^33, which is minus one wrap modulo
    // 2^64.
    for (size_t i = 4; i < 8; ++i) recording.keyframes[i].base += c.base_step;
    PlaylistOptions options;
    options.target_s = 6;
    for (const bool iframes : {false, true}) {
      const std::string text = iframes ? IFramePlaylist(recording, options).text
                                       : MediaPlaylist(recording, options).text;
      EXPECT_EQ(Count(text, "#EXT-X-DISCONTINUITY\n"), c.discontinuities);
      // One map stands before the first segment, and each discontinuity is followed by a map of
      // its own.
      EXPECT_EQ(Count(text, "#EXT-X-MAP:"), 1 + c.discontinuities);
      if (c.discontinuities > 0) {
        // The jump starts a segment: the cut lies at keyframe 4.
        const size_t at = text.find("#EXT-X-DISCONTINUITY\n");
        // Keyframe 4 lies at 500 + 4 * 1000. By the 6 s target alone the first cut would come at
        // keyframe 6, byte 6500, so this offset shows that the jump forces the cut.
        EXPECT_NE(text.find("@4500\n", at), std::string::npos);
      }
    }
  }
}

TEST(HlsPlaylistTest, CutsWhereTheVideoMovesPidAndGivesTheNewProgramsMap) {
  Recording recording = Regular(8, kSecond, true);
  // The stream field is an index into recording.streams, so these keyframes belong to the entry
  // pushed next, with PID 0x200 and its tables at byte 9000.
  for (size_t i = 4; i < 8; ++i) recording.keyframes[i].stream = 1;
  recording.streams.push_back({0x200, {"rec.ts", uint64_t{9000}, 376}});
  PlaylistOptions options;
  options.target_s = 6;
  const std::vector<SegmentSpan> spans = MediaSegments(recording, options);
  ASSERT_EQ(spans.size(), 2u);
  // The end is exclusive: keyframes 0 to 3 form the first span, and keyframe 4 opens the second.
  // The bases are all equal, so the change of stream alone sets the jump flag.
  EXPECT_EQ(spans[0].end, 4u);
  EXPECT_EQ(spans[0].ticks, 4 * kSecond);
  EXPECT_TRUE(spans[1].moved && spans[1].jump);
  EXPECT_FALSE(spans[0].moved);
  for (const bool iframes : {false, true}) {
    SCOPED_TRACE(iframes ? "I-frames" : "media");
    const std::string text =
        iframes ? IFramePlaylist(recording, options).text : MediaPlaylist(recording, options).text;
    EXPECT_EQ(Count(text, "#EXT-X-DISCONTINUITY\n"), 1u);
    // The expected position is computed from the end of the discontinuity tag plus the start of
    // the map tag, so the map must follow on the very next line, with nothing in between.
    EXPECT_EQ(text.find("BYTERANGE=\"376@9000\""),
              text.find("#EXT-X-DISCONTINUITY\n") + std::string("#EXT-X-DISCONTINUITY\n").size() +
                  std::string("#EXT-X-MAP:URI=\"rec.ts\",").size());
    EXPECT_NE(text.find("@4500\n", text.find("376@9000")), std::string::npos);
  }
  // Segments on their own: a discontinuity for the new PIDs, no map.
  const std::string segments = SegmentPlaylist(recording, options, "").text;
  EXPECT_NE(segments.find("#EXT-X-DISCONTINUITY\n#EXTINF:4.00000,\n1.ts\n"), std::string::npos);
  EXPECT_EQ(Count(segments, "#EXT-X-DISCONTINUITY\n"), 1u);
  EXPECT_EQ(Count(segments, "#EXT-X-MAP:"), 0u);
}

TEST(HlsPlaylistTest, KeepsAFixedTargetDurationAndWarnsOfLongerSegments) {
  Recording recording = Regular(6, kSecond, true);
  recording.keyframes[5].relative_pts = 13 * kSecond;  // a 9 s interval
  // The end set by Regular() is 6 s, which now lies before the last keyframe at 13 s. Moving it to
  // 14 s keeps the last interval positive, at 1 s.
  recording.end_relative_pts = 14 * kSecond;
  PlaylistOptions options;
  options.target_s = 2;
  options.fixed_target_duration = 4;
  const Playlist playlist = MediaPlaylist(recording, options);
  EXPECT_NE(playlist.text.find("#EXT-X-TARGETDURATION:4\n"), std::string::npos);
  // The segments are 2, 2, 9 and 1 s long, and only the one of 9 s exceeds the fixed 4 s. The tag
  // keeps its value and the long segment is still listed with its true duration.
  ASSERT_EQ(playlist.warnings.size(), 1u);
  EXPECT_NE(playlist.warnings[0].find("9.000 s"), std::string::npos);
  EXPECT_NE(playlist.text.find("#EXTINF:9.00000,"), std::string::npos);

  // Fixed afresh: the longest interval with headroom.
  options.fixed_target_duration.reset();
  const Playlist fresh = MediaPlaylist(recording, options);
  EXPECT_EQ(fresh.target_duration, 14u);  // ceil(9 * 1.5)
  EXPECT_TRUE(fresh.warnings.empty());
}

TEST(HlsPlaylistTest, IFramesCoverThePictureOnlyAndStayInTheFile) {
  // The recording is unfinished, so the last of the four keyframes gets no entry.
  Recording recording = Regular(4, kSecond, false);
  recording.keyframes[1].size = 0;      // unknown: up to the next keyframe
  recording.keyframes[2].size = 50000;  // beyond the next keyframe
  const std::vector<Cut> cuts = Cuts(IFramePlaylist(recording, {}).text);
  ASSERT_EQ(cuts.size(), 3u);  // the last waits for its successor
  // Unlike the first media segment, which starts at byte 0, an I-frame range starts at the
  // keyframe itself.
  EXPECT_EQ(cuts[0].offset, 500u);
  EXPECT_EQ(cuts[0].length, 300u);
  EXPECT_EQ(cuts[1].length, 1000u);
  // Keyframe 2 starts at byte 2500 and the next one at 3500, so the size of 50000 is cut down to
  // the 1000 bytes between them.
  EXPECT_EQ(cuts[2].length, 1000u);
  EXPECT_NE(IFramePlaylist(recording, {}).text.find("#EXT-X-I-FRAMES-ONLY\n"), std::string::npos);
}

TEST(HlsPlaylistTest, ReadsTheTargetDurationOfEventPlaylistsOnly) {
  EXPECT_EQ(EventTargetDuration("#EXTM3U\n#EXT-X-TARGETDURATION:9\n#EXT-X-PLAYLIST-TYPE:EVENT\n"),
            9u);
  EXPECT_EQ(EventTargetDuration("#EXTM3U\n#EXT-X-TARGETDURATION:9\n#EXT-X-PLAYLIST-TYPE:VOD\n"),
            std::nullopt);
  // Without the #EXTM3U line at the start the text does not count as a playlist, even though both
  // tags are there.
  EXPECT_EQ(EventTargetDuration("#EXT-X-TARGETDURATION:9\n#EXT-X-PLAYLIST-TYPE:EVENT\n"),
            std::nullopt);
  EXPECT_EQ(EventTargetDuration("#EXTM3U\n#EXT-X-PLAYLIST-TYPE:EVENT\n#EXT-X-TARGETDURATION:x\n"),
            std::nullopt);
  EXPECT_EQ(EventTargetDuration(""), std::nullopt);
}

// ---- The program packets at the start of a stream ------------------------

using ts::test::Bytes;
using ts::test::StreamBuilder;

// The reader keeps its place in `at` across calls, hands out at most what is left and returns 0
// once the bytes are used up. Each Scan() starts again from the first byte.
StreamStart Scan(const Bytes &bytes, uint16_t pid) {
  size_t at = 0;
  return ScanStreamStart(
      [&](uint8_t *buffer, size_t size) {
        const size_t count = std::min(size, bytes.size() - at);
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), count, buffer);
        at += count;
        return count;
      },
      pid);
}

// Only the first frame of a call is a keyframe. The PTS starts at 90000 again on each call and
// rises by 3600 ticks, or 40 ms, which is the frame_ticks value expected below.
void AddFrames(StreamBuilder &builder, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    ts::test::PesOptions pes;
    pes.pts = 90000 + i * 3600;
    builder.AddPes(ts::test::kVideoPid, MakePes(pes, ts::test::H264Au(i == 0, ts::test::Pic::kI)));
  }
}

TEST(HlsProgramPacketsTest, FindsAdjacentTablesOrCopiesThem) {
  const std::vector<ts::test::Program> programs = {{1, ts::test::kPmtPid}};
  const std::vector<std::vector<ts::test::Stream>> pmts = {{{0x1B, ts::test::kVideoPid}}};
  struct Case {
    const char *name;
    bool apart;
    bool m2ts;
  };
  for (const Case &c :
       {Case{"adjacent", false, false}, Case{"apart", true, false}, Case{"m2ts", false, true}}) {
    SCOPED_TRACE(c.name);
    StreamBuilder builder;
    AddFrames(builder, 2);
    // Must be taken before the tables are added: it is the byte offset at which the next packet,
    // the PAT, will start.
    const uint64_t pat_at = builder.NextPosition();
    if (c.apart) {
      // The PAT goes in with no PMT beside it; a video frame then separates it from the PMT added
      // by hand below.
      builder.AddPsi(programs, {});
      AddFrames(builder, 1);
      const Bytes pmt = ts::test::MakePmtSection(1, pmts[0]);
      // A reference to the builder's own counter, so the hand-made packets carry on the continuity
      // count of the PMT PID.
      uint8_t &continuity = builder.continuity(ts::test::kPmtPid);
      for (const Bytes &packet : ts::test::PacketizeSection(ts::test::kPmtPid, continuity, pmt)) {
        builder.AddPacket(packet);
      }
    } else {
      builder.AddPsi(programs, pmts);
    }
    AddFrames(builder, 40);
    const Bytes bytes = builder.Build(c.m2ts);
    const StreamStart start = Scan(bytes, ts::test::kVideoPid);
    if (c.m2ts) {
      EXPECT_EQ(start.packet_size, ts::kM2tsPacketSize);
      continue;
    }
    ASSERT_TRUE(start.program.has_value());
    EXPECT_EQ(start.frame_ticks, 3600u);
    EXPECT_EQ(start.pmt_pid, ts::test::kPmtPid);
    // The tables come as two whole packets, PAT first, whether or not they were neighbours in the
    // stream; the second begins at byte 188.
    const Bytes pat_and_pmt(start.program->bytes.begin(), start.program->bytes.end());
    EXPECT_EQ(ts::PacketPid(pat_and_pmt.data()), ts::kPatPid);
    EXPECT_EQ(ts::PacketPid(pat_and_pmt.data() + ts::kTsPacketSize), ts::test::kPmtPid);
    if (c.apart) {
      EXPECT_FALSE(start.program->adjacent_offset.has_value());
    } else {
      // For neighbouring tables the offset lets a playlist point into the recording itself, so the
      // bytes found there must equal the copy exactly.
      EXPECT_EQ(start.program->adjacent_offset, pat_at);
      EXPECT_TRUE(std::equal(pat_and_pmt.begin(), pat_and_pmt.end(),
                             bytes.begin() + static_cast<std::ptrdiff_t>(pat_at)));
    }
  }
}

TEST(HlsProgramPacketsTest, IgnoresProgramsWithoutTheVideo) {
  StreamBuilder builder;
  // The PMT lists only PID 0x200 while the frames use kVideoPid. The packet size is still
  // recognised, but no program is reported for the video.
  builder.AddPsi({{1, ts::test::kPmtPid}}, {{{0x1B, 0x200}}});
  AddFrames(builder, 3);
  const StreamStart start = Scan(builder.Build(), ts::test::kVideoPid);
  EXPECT_EQ(start.packet_size, ts::kTsPacketSize);
  EXPECT_FALSE(start.program.has_value());
}

}  // namespace
}  // namespace vz::hls
