// PSI: CRC, section reassembly over packets and within one packet, PAT and
// PMT decoding, and picking the stream to index.
#include <gtest/gtest.h>

#include <string>

#include "ts/crc32.h"
#include "ts/packet.h"
#include "ts/program_table.h"
#include "ts/psi.h"
#include "ts/section_assembler.h"
#include "ts/stream_selection.h"
#include "ts_builder.h"

namespace vz::ts::test {
namespace {

// The MPEG variant starts from all ones, takes bits from the top and does not invert the result.
// The common zlib CRC-32 of the same string is 0xCBF43926, so this value tells the two apart.
TEST(Crc32Test, MatchesTheMpegCheckValue) {
  const std::string check = "123456789";
  EXPECT_EQ(Crc32Mpeg(reinterpret_cast<const uint8_t *>(check.data()), check.size()), 0x0376E6E7u);
}

// Runs packets through the assembler and copies out each section it hands on. The assembler
// belongs to the caller, so its state carries over from packet to packet and its error count can
// be read afterwards.
std::vector<Bytes> Collect(SectionAssembler &assembler, const std::vector<Bytes> &packets) {
  std::vector<Bytes> sections;
  for (const Bytes &packet : packets) {
    const PacketView view = ParsePacket(packet.data());
    assembler.Push(view.payload, view.payload_size, view.payload_unit_start,
                   [&](const uint8_t *section, size_t size) {
                     sections.emplace_back(section, section + size);
                   });
  }
  return sections;
}

TEST(SectionAssemblerTest, JoinsASectionSpanningPackets) {
  std::vector<Stream> streams;
  // 60 entries of 5 bytes, 12 bytes before them and a 4-byte CRC make 316 bytes, more than the 184
  // one packet can carry.
  for (uint16_t i = 0; i < 60; ++i) streams.push_back({0x1B, static_cast<uint16_t>(0x100 + i)});
  const Bytes section = MakePmtSection(1, streams);
  uint8_t cc = 0;
  const std::vector<Bytes> packets = PacketizeSection(kPmtPid, cc, section);
  ASSERT_GT(packets.size(), 1u);
  SectionAssembler assembler;
  const std::vector<Bytes> sections = Collect(assembler, packets);
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_EQ(sections[0], section);
}

TEST(SectionAssemblerTest, TakesBackToBackSectionsAndSkipsBadCrc) {
  const Bytes first = MakePatSection({{1, 0x1000}});
  Bytes broken = MakePatSection({{2, 0x1001}});
  // Changes the low byte of the program number and leaves the CRC as it was. The length field is
  // intact, so the assembler can still step over this section to the third.
  broken[9] ^= 0x01;
  const Bytes third = MakePatSection({{3, 0x1002}});
  // A section's tail ends the previous unit before the pointed-to start.
  Bytes payload = Concat({Bytes{0}, first, broken, third});
  // Fills the payload up with 0xFF, which is stuffing where a table id would stand and ends the
  // search for sections.
  payload.resize(184, 0xFF);
  PacketFlags flags;
  flags.unit_start = true;
  SectionAssembler assembler;
  const std::vector<Bytes> sections = Collect(assembler, {MakePacket(0, 0, payload, flags)});
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0], first);
  EXPECT_EQ(sections[1], third);
  EXPECT_EQ(assembler.crc_errors(), 1u);
}

TEST(SectionAssemblerTest, PointerFieldEndsThePreviousSection) {
  const Bytes a = MakePatSection({{1, 0x1000}});
  const Bytes b = MakePatSection({{7, 0x1007}});
  const size_t split = 10;
  PacketFlags start;
  start.unit_start = true;
  const Bytes p1 = Concat({Bytes{0x00}, Bytes(a.begin(), a.begin() + split)});
  // Second packet: pointer to b after the rest of a.
  const Bytes p2 =
      Concat({Bytes{static_cast<uint8_t>(a.size() - split)}, Bytes(a.begin() + split, a.end()), b});
  SectionAssembler assembler;
  const std::vector<Bytes> sections =
      Collect(assembler, {MakePacket(0, 0, p1, start), MakePacket(0, 1, p2, start)});
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0], a);
  EXPECT_EQ(sections[1], b);
}

// Skipping repeats: a copy is skipped only while its section is the last
// handed on, and a failing section fails in every copy, however often the
// same packet comes again.
TEST(SectionAssemblerTest, SkipsARepeatOnlyWhileItIsTheLastTaken) {
  const Bytes a = MakePatSection({{1, 0x1000}});
  const Bytes b = MakePatSection({{2, 0x1001}});
  Bytes broken = MakePatSection({{3, 0x1002}});
  broken[9] ^= 0x01;
  auto packet = [](const Bytes &section) {
    Bytes payload = Concat({Bytes{0}, section});
    payload.resize(184, 0xFF);
    PacketFlags flags;
    flags.unit_start = true;
    // The counter is always 0, so two packets made from the same section are identical in every
    // byte.
    return MakePacket(0, 0, payload, flags);
  };
  // Recognised by its address, not its content, so the case lists must hold pointers to these very
  // variables.
  const Bytes forget;  // stands for ForgetRepeats() between packets
  struct Case {
    const char *name;
    std::vector<const Bytes *> sent;
    std::vector<const Bytes *> taken;
    uint64_t crc_errors;
  };
  // In failing_copies the broken section is counted each of the three times but never becomes the
  // last taken, so the a between its copies is still skipped as a repeat. In back_after_another b
  // replaces a as the last taken, so a is handed on once more.
  const std::vector<Case> cases = {
      {"copies", {&a, &a, &a}, {&a}, 0},
      {"back_after_another", {&a, &a, &b, &a, &a}, {&a, &b, &a}, 0},
      {"failing_copies", {&a, &a, &broken, &broken, &a, &broken}, {&a}, 3},
      {"forgotten", {&a, &a, &forget, &a, &a}, {&a, &a}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SectionAssembler assembler(SectionAssembler::Repeats::kSkip);
    std::vector<Bytes> taken;
    for (const Bytes *section : c.sent) {
      if (section == &forget) {
        assembler.ForgetRepeats();
        continue;
      }
      const Bytes sent = packet(*section);
      const PacketView view = ParsePacket(sent.data());
      assembler.Push(
          view.payload, view.payload_size, view.payload_unit_start,
          [&](const uint8_t *bytes, size_t size) { taken.emplace_back(bytes, bytes + size); });
    }
    ASSERT_EQ(taken.size(), c.taken.size());
    for (size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i], *c.taken[i]) << i;
    EXPECT_EQ(assembler.crc_errors(), c.crc_errors);
  }
}

TEST(PsiTest, DecodesPatAndPmt) {
  // Program number 0 points to the network table, not to a PMT. The PIDs here and in the PMT below
  // need more than 8 bits, so both bytes of the 13-bit field have to be joined.
  const Bytes pat = MakePatSection({{0, 0x10}, {5, 0x1000}, {9, 0x1FF0}});
  const std::optional<Pat> parsed = ParsePat(pat.data(), pat.size());
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->programs.size(), 2u);  // the network entry is left out
  EXPECT_EQ(parsed->programs[0].program_number, 5);
  EXPECT_EQ(parsed->programs[1].pmt_pid, 0x1FF0);

  const Bytes pmt = MakePmtSection(5, {{0x1B, 0x100}, {0x0F, 0x1ABC}});
  const std::optional<Pmt> program = ParsePmt(pmt.data(), pmt.size());
  ASSERT_TRUE(program);
  EXPECT_EQ(program->program_number, 5);
  ASSERT_EQ(program->streams.size(), 2u);
  EXPECT_EQ(program->streams[1].stream_type, 0x0F);
  EXPECT_EQ(program->streams[1].pid, 0x1ABC);
  // Each parser must refuse the other's table, which differs in its table id.
  EXPECT_FALSE(ParsePmt(pat.data(), pat.size()));
  EXPECT_FALSE(ParsePat(pmt.data(), pmt.size()));
}

TEST(PsiTest, StopsAtLengthsPastTheSection) {
  Bytes pat = MakePatSection({{1, 0x1000}});
  EXPECT_FALSE(ParsePat(pat.data(), pat.size() - 1));
  Bytes pmt = MakePmtSection(1, {{0x1B, 0x100}});
  // The section has 21 bytes and its CRC starts at 17. A program_info_length of 15 would put the
  // stream loop at 12 + 15 = 27. The parser still returns a PMT, but with no streams, an offset
  // held within the section and whole set to false. The CRC no longer matches either, and ParsePmt
  // does not refuse the section for that.
  pmt[11] = 0x0F;  // program_info_length past the end
  EXPECT_TRUE(ParsePmt(pmt.data(), pmt.size()).has_value());
  EXPECT_TRUE(ParsePmt(pmt.data(), pmt.size())->streams.empty());
  // What a writer copies of the section stays inside it.
  EXPECT_LE(ParsePmt(pmt.data(), pmt.size())->stream_loop_offset, pmt.size() - 4);
  EXPECT_FALSE(ParsePmt(pmt.data(), pmt.size())->whole);
}

TEST(PsiTest, PmtEntriesLocateEachStreamInTheSection) {
  const Bytes pmt = MakePmtSection(1, {{0x1B, 0x100}, {0x0F, 0x101}});
  const std::optional<Pmt> parsed = ParsePmt(pmt.data(), pmt.size());
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->whole);
  EXPECT_EQ(parsed->stream_loop_offset, 12u);
  EXPECT_EQ(parsed->section, pmt);
  ASSERT_EQ(parsed->streams.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    // Offsets count from the start of the section: 12 for the first entry and 17 for the second.
    // Each entry is 5 bytes as it has no descriptors, and its first byte is the stream type.
    EXPECT_EQ(parsed->streams[i].entry_offset, 12 + 5 * i);
    EXPECT_EQ(parsed->streams[i].entry_size, 5u);
    EXPECT_EQ(pmt[parsed->streams[i].entry_offset], parsed->streams[i].stream_type);
  }
  // Two descriptors, each a tag, a length and that many bytes: 0x0A with one byte, then 0x59 with
  // none. A size of 3 ends the loop just before the second.
  const uint8_t descriptors[] = {0x0A, 0x01, 0x00, 0x59, 0x00};
  EXPECT_TRUE(HasDescriptor(descriptors, sizeof descriptors, 0x59));
  EXPECT_FALSE(HasDescriptor(descriptors, sizeof descriptors, 0x56));
  EXPECT_FALSE(HasDescriptor(descriptors, 3, 0x59));  // past the loop
}

// Builds a stream from the tables and feeds it to a ProgramTable packet by packet. PMTs go with
// programs by index, so a shorter pmts list leaves the later programs listed in the PAT without a
// PMT.
ProgramTable TableOf(const std::vector<Program> &programs,
                     const std::vector<std::vector<Stream>> &pmts) {
  StreamBuilder builder;
  builder.AddPsi(programs, pmts);
  const Bytes stream = builder.Build();
  ProgramTable table;
  for (size_t at = 0; at < stream.size(); at += 188) table.OnPacket(stream.data() + at);
  return table;
}

// An empty wanted leaves the choice to the selection. An empty chosen means that it must fail, and
// only then is error_part looked at.
struct SelectionCase {
  const char *name;
  std::optional<uint16_t> wanted;
  std::optional<uint16_t> chosen;
  const char *error_part;  // expected in the error when nothing is chosen
};

class SelectionTest : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(SelectionTest, PicksTheVideoStream) {
  const SelectionCase &c = GetParam();
  // Program 1: audio only; program 2: MPEG-4 video then HEVC; program 3: H.264.
  const ProgramTable table =
      TableOf({{1, 0x1000}, {2, 0x1001}, {3, 0x1002}},
              {{{0x03, 0x201}}, {{0x10, 0x300}, {0x24, 0x301}}, {{0x1B, 0x400}}});
  ASSERT_TRUE(table.complete());
  const Selection selection = SelectVideoStream(table, c.wanted);
  if (c.chosen) {
    ASSERT_TRUE(selection.choice) << selection.error;
    EXPECT_EQ(selection.choice->pid, *c.chosen);
  } else {
    EXPECT_FALSE(selection.choice);
    EXPECT_NE(selection.error.find(c.error_part), std::string::npos) << selection.error;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelectionTest,
    ::testing::Values(SelectionCase{"first_supported", std::nullopt, 0x301, ""},
                      SelectionCase{"asked_for", 0x400, 0x400, ""},
                      SelectionCase{"unknown_pid", 0x999, std::nullopt, "0x201 (MPEG-1 audio"},
                      SelectionCase{"audio_pid", 0x201, std::nullopt, "not a video stream"},
                      SelectionCase{"unsupported", 0x300, std::nullopt, "cannot be indexed"}),
    [](const auto &test_info) { return std::string(test_info.param.name); });

TEST(SelectionTest, ListsThePidsWhenThereIsNoVideo) {
  const ProgramTable table = TableOf({{1, 0x1000}}, {{{0x0F, 0x101}, {0x06, 0x102}}});
  const Selection selection = SelectVideoStream(table, std::nullopt);
  EXPECT_FALSE(selection.choice);
  EXPECT_NE(selection.error.find("no video stream"), std::string::npos);
  EXPECT_NE(selection.error.find("0x101 (AAC audio"), std::string::npos);
  EXPECT_NE(selection.error.find("0x102"), std::string::npos);
}

// The PAT lists two programs but only the first PMT comes. Its streams can be looked up already,
// while the table stays incomplete.
TEST(ProgramTableTest, WaitsForEveryPmt) {
  const ProgramTable table = TableOf({{1, 0x1000}, {2, 0x1001}}, {{{0x1B, 0x100}}});
  EXPECT_TRUE(table.has_pat());
  EXPECT_FALSE(table.complete());
  EXPECT_NE(table.FindPmt(1), nullptr);
  EXPECT_EQ(table.FindPmt(2), nullptr);
}

TEST(ProgramTableTest, SettlesOnceTheChoiceCannotChange) {
  // Program 2's PMT never comes.
  const ProgramTable video_first = TableOf({{1, 0x1000}, {2, 0x1001}}, {{{0x1B, 0x100}}});
  // Program 1 comes first and has a video stream that can be indexed, so nothing in program 2
  // could be preferred to it. This lets a caller stop waiting for a PMT that never arrives.
  EXPECT_TRUE(SelectionSettled(video_first, std::nullopt));
  EXPECT_TRUE(SelectionSettled(video_first, 0x100));
  EXPECT_FALSE(SelectionSettled(video_first, 0x200));  // may be in program 2
  const ProgramTable audio_first = TableOf({{1, 0x1000}, {2, 0x1001}}, {{{0x03, 0x101}}});
  // With only audio so far, program 2 could still bring the first video stream.
  EXPECT_FALSE(SelectionSettled(audio_first, std::nullopt));
}

// A PAT section of a PAT in two sections, listing one program.
Bytes PatSectionOfTwo(uint8_t section_number, uint16_t program, uint16_t pmt_pid) {
  // The length 13 counts what follows it: nine more bytes here and the four of the CRC. The 1
  // after section_number is the number of the last section, which tells the reader that a second
  // one is due. 0xE0 sets the reserved bits above the 13-bit PID.
  Bytes section = {0x00,
                   0xB0,
                   13,
                   0x00,
                   0x01,
                   0xC1,
                   section_number,
                   1,
                   static_cast<uint8_t>(program >> 8),
                   static_cast<uint8_t>(program),
                   static_cast<uint8_t>(0xE0 | (pmt_pid >> 8)),
                   static_cast<uint8_t>(pmt_pid)};
  const uint32_t crc = Crc32Mpeg(section.data(), section.size());
  // The CRC goes out with its highest byte first.
  for (int shift = 24; shift >= 0; shift -= 8)
    section.push_back(static_cast<uint8_t>(crc >> shift));
  return section;
}

TEST(ProgramTableTest, TakesAPmtRepeatedOnceItsProgramIsListed) {
  // Programs 1 and 2 share a PMT PID; the PAT section listing program 2
  // comes after a first copy of program 2's PMT.
  StreamBuilder builder;
  auto add = [&](uint16_t pid, const Bytes &section) {
    for (const Bytes &packet : PacketizeSection(pid, builder.continuity(pid), section))
      builder.AddPacket(packet);
  };
  const Bytes second_pmt = MakePmtSection(2, {{0x1B, 0x200}});
  add(0, PatSectionOfTwo(0, 1, kPmtPid));
  add(kPmtPid, MakePmtSection(1, {{0x1B, 0x100}}));
  add(kPmtPid, second_pmt);
  add(0, PatSectionOfTwo(1, 2, kPmtPid));
  // The same bytes as the last section sent on this PID. If it were skipped as a repeat, program 2
  // would never get its PMT, because the first copy came before the program was listed.
  add(kPmtPid, second_pmt);
  const Bytes stream = builder.Build();
  ProgramTable table;
  for (size_t at = 0; at < stream.size(); at += 188) table.OnPacket(stream.data() + at);
  EXPECT_TRUE(table.complete());
  ASSERT_NE(table.FindPmt(2), nullptr);
  EXPECT_EQ(table.FindPmt(2)->streams.front().pid, 0x200);
}

// The PMT copies a stream carries, in order.
enum class Copy : uint8_t {
  kGood,
  kBadCrc,       // the same section with its CRC spoilt
  kOtherBadCrc,  // another section (another stream listed), CRC spoilt
  kBadCrcCut,    // CRC spoilt, and the last stream's entry overruns
};

// crc_failed is compared only when a PMT is expected, so its value does not matter in cases where
// found is false.
struct FailedCrcCase {
  const char *name;
  std::vector<Copy> copies;
  bool found;
  bool crc_failed;
};

class FailedCrcTest : public ::testing::TestWithParam<FailedCrcCase> {};

TEST_P(FailedCrcTest, TakesAPmtFailingItsCrcOnlyWhenNoCopyPasses) {
  const FailedCrcCase &c = GetParam();
  // Enough streams for the section to span three packets.
  std::vector<Stream> streams = {{0x1B, kVideoPid}};
  // With the video stream this makes 73 entries, so the section has 12 + 365 + 4 = 381 bytes. With
  // its pointer field that is 382, too much for two payloads of 184. One more stream, as in the
  // other section, still fits three packets.
  for (uint16_t i = 0; i < 72; ++i) streams.push_back({0x06, static_cast<uint16_t>(0x300 + i)});
  const Bytes good = MakePmtSection(1, streams);
  // Takes the section by value, so the good one stays unchanged, and flips a byte of the CRC
  // alone: the contents are still correct.
  auto spoilt = [](Bytes section) {
    section.back() ^= 0xFF;
    return section;
  };
  std::vector<Stream> more = streams;
  more.push_back({0x0F, kAudioPid});
  Bytes cut = spoilt(good);
  // This is the last byte before the CRC. It claims 9 descriptor bytes where none are left, so the
  // section is not whole.
  cut[cut.size() - 5] = 0x09;  // ES_info_length of the last stream: past the end
  StreamBuilder builder;
  builder.AddPsi({{1, kPmtPid}}, {});
  for (const Copy copy : c.copies) {
    const Bytes section = copy == Copy::kGood          ? good
                          : copy == Copy::kBadCrc      ? spoilt(good)
                          : copy == Copy::kOtherBadCrc ? spoilt(MakePmtSection(1, more))
                                                       : cut;
    const std::vector<Bytes> packets =
        PacketizeSection(kPmtPid, builder.continuity(kPmtPid), section);
    ASSERT_EQ(packets.size(), 3u);
    for (const Bytes &packet : packets) builder.AddPacket(packet);
  }
  const Bytes stream = builder.Build();
  ProgramTable table;
  for (size_t at = 0; at < stream.size(); at += 188) table.OnPacket(stream.data() + at);
  const Pmt *pmt = table.FindPmt(1);
  ASSERT_EQ(pmt != nullptr, c.found);
  // The cases that expect no PMT end here, after the assertion above has confirmed it.
  if (pmt == nullptr) return;
  EXPECT_EQ(pmt->crc_failed, c.crc_failed);
  // 73 streams show that the PMT came from the section meant, not from the one listing an extra
  // stream.
  EXPECT_EQ(pmt->streams.size(), streams.size());
  EXPECT_TRUE(SelectVideoStream(table, kVideoPid).choice);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedCrcTest,
    ::testing::Values(
        FailedCrcCase{
            "every_copy_fails", {Copy::kBadCrc, Copy::kBadCrc, Copy::kBadCrc}, true, true},
        FailedCrcCase{"one_copy_fails", {Copy::kBadCrc}, false, false},
        FailedCrcCase{"copies_differ", {Copy::kOtherBadCrc, Copy::kBadCrc}, false, false},
        FailedCrcCase{"a_good_copy_wins", {Copy::kBadCrc, Copy::kBadCrc, Copy::kGood}, true, false},
        FailedCrcCase{
            "good_then_failing", {Copy::kGood, Copy::kBadCrc, Copy::kBadCrc}, true, false},
        FailedCrcCase{"not_whole", {Copy::kBadCrcCut, Copy::kBadCrcCut}, false, false}),
    [](const auto &test_info) { return std::string(test_info.param.name); });

}  // namespace
}  // namespace vz::ts::test
