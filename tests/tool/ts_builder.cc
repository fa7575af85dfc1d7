/*
 * Assembles transport stream test data from the inside out. Bit-level writers produce access
 * units; these are wrapped in a PES packet, cut into 188-byte packets, and joined into one byte
 * vector. Tables take a parallel path: a section body gains a header and CRC, then goes through
 * the same packet writer. StreamBuilder holds the shared state, namely the packets in order,
 * garbage placed between them and a continuity counter for each PID, so the order of Add calls is
 * the order in the stream. Build and PositionOf apply the same layout rules, which lets a test
 * predict the byte position of a packet.
 */
#include "ts_builder.h"

#include <cassert>

#include "ts/crc32.h"

namespace vz::ts::test {
namespace {

constexpr size_t kPacketSize = 188;
constexpr size_t kHeaderSize = 4;
constexpr size_t kMaxPayload = kPacketSize - kHeaderSize;

void Append(Bytes &to, const Bytes &from) { to.insert(to.end(), from.begin(), from.end()); }

// Writes bits MSB first.
class BitWriter {
 public:
  void Put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) PutBit((value >> i) & 1u);
  }
  // Exp-Golomb code: value + 1 in binary, preceded by one zero for each digit after its leading 1.
  // For 5, coded is 6 (110), bits is 2, and 00110 is written. The value must be below the uint32_t
  // maximum, since value + 1 would wrap to 0.
  void PutUe(uint32_t value) {
    const uint32_t coded = value + 1;
    int bits = 0;
    while ((coded >> bits) > 1) ++bits;
    Put(0, bits);
    Put(coded, bits + 1);
  }
  // Changes the writer, so call it once, after the last field. If the bits already fill whole
  // bytes, the stop bit opens a new byte, 0x80.
  Bytes Finish() {
    PutBit(1);  // rbsp_stop_one_bit
    while (count_ % 8 != 0) PutBit(0);
    return bytes_;
  }

 private:
  // A new zero byte is added only when count_ is a multiple of 8, so later calls need to set just
  // the 1 bits.
  void PutBit(uint32_t bit) {
    if (count_ % 8 == 0) bytes_.push_back(0);
    if (bit) bytes_.back() |= static_cast<uint8_t>(0x80u >> (count_ % 8));
    ++count_;
  }
  Bytes bytes_;
  size_t count_ = 0;
};

Bytes StartCode() { return {0x00, 0x00, 0x01}; }

// The CRC covers the section from table_id on and is appended high byte first.
Bytes WithCrc(Bytes section) {
  const uint32_t crc = Crc32Mpeg(section.data(), section.size());
  for (int shift = 24; shift >= 0; shift -= 8)
    section.push_back(static_cast<uint8_t>(crc >> shift));
  return section;
}

Bytes LongSection(uint8_t table_id, uint16_t id, uint8_t version, const Bytes &body) {
  // The length counts what follows the length field: 5 header bytes, the body and the 4-byte CRC.
  // A PAT with one program has a 4-byte body, so length is 13 and the whole section 16 bytes. It
  // must fit in 12 bits, or its high bits would run into the flags in 0xB0.
  const size_t length = 5 + body.size() + 4;
  Bytes section = {table_id,
                   static_cast<uint8_t>(0xB0 | (length >> 8)),
                   static_cast<uint8_t>(length),
                   static_cast<uint8_t>(id >> 8),
                   static_cast<uint8_t>(id),
                   static_cast<uint8_t>(0xC1 | (version << 1)),
                   0x00,
                   0x00};
  Append(section, body);
  return WithCrc(section);
}

// Spreads a 33-bit timestamp over five bytes as 3, 15 and 15 bits, each group closed by a 1 bit.
// With marker 2, 900000 becomes 21 00 37 77 41. Bits above the 33rd are dropped.
void PutTimestamp(Bytes &to, uint8_t marker, uint64_t ts) {
  to.push_back(static_cast<uint8_t>((marker << 4) | (((ts >> 30) & 7) << 1) | 1));
  to.push_back(static_cast<uint8_t>(ts >> 22));
  to.push_back(static_cast<uint8_t>(((ts >> 15) << 1) | 1));
  to.push_back(static_cast<uint8_t>(ts >> 7));
  to.push_back(static_cast<uint8_t>((ts << 1) | 1));
}

uint32_t H264SliceCode(Pic pic) { return pic == Pic::kP ? 0 : pic == Pic::kB ? 1 : 2; }
uint32_t HevcSliceCode(Pic pic) { return pic == Pic::kB ? 0 : pic == Pic::kP ? 1 : 2; }

}  // namespace

Bytes Concat(std::initializer_list<Bytes> parts) {
  size_t size = 0;
  for (const Bytes &part : parts) size += part.size();
  Bytes joined;
  joined.reserve(size);
  for (const Bytes &part : parts) Append(joined, part);
  return joined;
}

// Whatever the payload leaves of the 184 bytes becomes the adaptation field, so the packet size
// comes out right without separate padding. An empty payload clears the payload bit in the fourth
// byte.
Bytes MakePacket(uint16_t pid, uint8_t continuity, const Bytes &payload, const PacketFlags &flags) {
  const bool need_af = payload.size() < kMaxPayload || flags.random_access || flags.discontinuity ||
                       flags.pcr.has_value();
  Bytes packet = {0x47,
                  static_cast<uint8_t>((flags.transport_error ? 0x80 : 0) |
                                       (flags.unit_start ? 0x40 : 0) | ((pid >> 8) & 0x1F)),
                  static_cast<uint8_t>(pid),
                  static_cast<uint8_t>((flags.scrambled ? 0x80 : 0) | (need_af ? 0x20 : 0) |
                                       (payload.empty() ? 0 : 0x10) | (continuity & 0x0F))};
  if (need_af) {
    // A 100-byte payload leaves 84 bytes: a length byte of 83, a flags byte and 82 bytes of
    // stuffing. A 183-byte payload leaves only the length byte, which is then 0, with no room for
    // flags.
    const size_t af_total = kMaxPayload - payload.size();  // length byte included
    assert(af_total >= 1);
    packet.push_back(static_cast<uint8_t>(af_total - 1));
    if (af_total >= 2) {
      packet.push_back(static_cast<uint8_t>((flags.discontinuity ? 0x80 : 0) |
                                            (flags.random_access ? 0x40 : 0) |
                                            (flags.pcr ? 0x10 : 0)));
      size_t stuffing = af_total - 2;
      if (flags.pcr) {
        constexpr size_t kPcrSize = 6;
        assert(stuffing >= kPcrSize);
        // The 33-bit base fills four bytes and the top bit of the fifth. The rest of the fifth
        // byte is six reserved 1 bits and the first bit of the extension, which is zero
        // throughout.
        const uint64_t base = *flags.pcr & ((uint64_t{1} << 33) - 1);
        Append(packet, {static_cast<uint8_t>(base >> 25), static_cast<uint8_t>(base >> 17),
                        static_cast<uint8_t>(base >> 9), static_cast<uint8_t>(base >> 1),
                        static_cast<uint8_t>(((base & 1) << 7) | 0x7E), 0x00});
        stuffing -= kPcrSize;
      }
      packet.insert(packet.end(), stuffing, 0xFF);
    } else {
      assert(!flags.random_access && !flags.discontinuity);
    }
  }
  Append(packet, payload);
  assert(packet.size() == kPacketSize);
  return packet;
}

Bytes MakePes(const PesOptions &options, const Bytes &es) {
  // The two zero bytes after the stream id are the PES length; zero leaves it unbounded, so the
  // PES runs until the next unit start on its PID.
  Bytes pes = {0x00, 0x00, 0x01, options.stream_id, 0x00, 0x00, 0x80};
  const uint8_t flags = static_cast<uint8_t>((options.has_pts ? 0x80 : 0) |
                                             (options.has_pts && options.has_dts ? 0x40 : 0));
  pes.push_back(flags);
  // Elementary data starts 9 bytes plus this length into the PES: at 14 with a PTS, at 19 with
  // both timestamps. A DTS is written only together with a PTS.
  const uint8_t header_length = options.has_pts ? (options.has_dts ? 10 : 5) : 0;
  pes.push_back(header_length);
  if (options.has_pts) PutTimestamp(pes, options.has_dts ? 3 : 2, options.pts);
  if (options.has_pts && options.has_dts) PutTimestamp(pes, 1, options.dts);
  Append(pes, es);
  return pes;
}

Bytes MakePatSection(const std::vector<Program> &programs, uint8_t version) {
  Bytes body;
  for (const Program &program : programs) {
    body.push_back(static_cast<uint8_t>(program.number >> 8));
    body.push_back(static_cast<uint8_t>(program.number));
    body.push_back(static_cast<uint8_t>(0xE0 | (program.pmt_pid >> 8)));
    body.push_back(static_cast<uint8_t>(program.pmt_pid));
  }
  return LongSection(0x00, 1, version, body);
}

Bytes MakePmtSection(uint16_t program_number, const std::vector<Stream> &streams, uint8_t version) {
  // The first stream listed also carries the clock; 0x1FFF says that no PID does.
  const uint16_t pcr_pid = streams.empty() ? 0x1FFF : streams.front().pid;
  Bytes body = {static_cast<uint8_t>(0xE0 | (pcr_pid >> 8)), static_cast<uint8_t>(pcr_pid), 0xF0,
                0x00};
  for (const Stream &stream : streams) {
    body.push_back(stream.type);
    body.push_back(static_cast<uint8_t>(0xE0 | (stream.pid >> 8)));
    body.push_back(static_cast<uint8_t>(stream.pid));
    body.push_back(0xF0);
    body.push_back(0x00);
  }
  return LongSection(0x02, program_number, version, body);
}

// Advances the caller's counter once per packet. It may run past 15, since MakePacket keeps the
// low four bits and 256 is a multiple of 16, so even the uint8_t wrap leaves no gap.
std::vector<Bytes> PacketizeSection(uint16_t pid, uint8_t &continuity, const Bytes &section) {
  Bytes unit = {0x00};  // pointer_field
  Append(unit, section);
  std::vector<Bytes> packets;
  for (size_t at = 0; at < unit.size(); at += kMaxPayload) {
    Bytes payload(
        unit.begin() + static_cast<std::ptrdiff_t>(at),
        unit.begin() + static_cast<std::ptrdiff_t>(std::min(unit.size(), at + kMaxPayload)));
    // Filling up to 184 bytes keeps MakePacket from adding an adaptation field, so the padding
    // follows the section inside the payload.
    payload.resize(kMaxPayload, 0xFF);  // section stuffing
    PacketFlags flags;
    flags.unit_start = at == 0;
    packets.push_back(MakePacket(pid, continuity++, payload, flags));
  }
  return packets;
}

void StreamBuilder::AddPsi(const std::vector<Program> &programs,
                           const std::vector<std::vector<Stream>> &pmts) {
  for (const Bytes &packet : PacketizeSection(0, continuity_[0], MakePatSection(programs))) {
    AddPacket(packet);
  }
  // A program without an entry in pmts is still listed in the PAT but gets no PMT.
  for (size_t i = 0; i < programs.size() && i < pmts.size(); ++i) {
    const Bytes section = MakePmtSection(programs[i].number, pmts[i]);
    for (const Bytes &packet :
         PacketizeSection(programs[i].pmt_pid, continuity_[programs[i].pmt_pid], section)) {
      AddPacket(packet);
    }
  }
}

// Unit start, flags, PCR and the first_payload limit apply to the first packet alone. A 435-byte
// PES with default packing gives payloads of 184, 184 and 67 bytes. An empty PES adds nothing and
// returns the index the next packet will get.
size_t StreamBuilder::AddPes(uint16_t pid, const Bytes &pes, const PesPacketing &how) {
  const size_t first_index = packets_.size();
  size_t at = 0;
  bool first = true;
  while (at < pes.size()) {
    PacketFlags flags;
    flags.unit_start = first;
    flags.random_access = first && how.random_access;
    flags.discontinuity = first && how.discontinuity;
    if (first) flags.pcr = how.pcr;
    // Flags cost the length and flags bytes; a PCR costs six more, hence 8 below, whether or not
    // other flags are set.
    size_t room = flags.random_access || flags.discontinuity ? kMaxPayload - 2 : kMaxPayload;
    if (flags.pcr) room = kMaxPayload - 8;
    if (first) room = std::min(room, how.first_payload);
    const size_t count = std::min(room, pes.size() - at);
    Bytes payload(pes.begin() + static_cast<std::ptrdiff_t>(at),
                  pes.begin() + static_cast<std::ptrdiff_t>(at + count));
    AddPacket(MakePacket(pid, continuity_[pid]++, payload, flags));
    // Inserted as given: its continuity counter is the caller's business and continuity_ is not
    // advanced for it.
    if (first && how.interleave != nullptr) AddPacket(*how.interleave);
    at += count;
    first = false;
  }
  return first_index;
}

uint64_t StreamBuilder::PositionOf(size_t packet_index, bool m2ts) const {
  uint64_t position = packet_index * (kPacketSize + (m2ts ? 4 : 0));
  for (const Garbage &garbage : garbage_) {
    // Garbage added when n packets existed lies in front of packet n, so equality counts. Ten
    // bytes before packet 2 put it at 386 and leave packet 1 at 188. With m2ts the position is
    // that of the 4-byte prefix, not the sync byte.
    if (garbage.before_packet <= packet_index) position += garbage.bytes.size();
  }
  return position;
}

Bytes StreamBuilder::Build(bool m2ts) const {
  Bytes stream;
  size_t next_garbage = 0;
  // Runs one step past the last packet so that garbage at the end is written too. One cursor is
  // enough because AddGarbage records packet counts that never decrease.
  for (size_t i = 0; i <= packets_.size(); ++i) {
    while (next_garbage < garbage_.size() && garbage_[next_garbage].before_packet == i) {
      Append(stream, garbage_[next_garbage++].bytes);
    }
    if (i == packets_.size()) break;
    if (m2ts) {
      const uint32_t arrival = static_cast<uint32_t>(i * 1000);
      for (int shift = 24; shift >= 0; shift -= 8)
        stream.push_back(static_cast<uint8_t>(arrival >> shift));
    }
    Append(stream, packets_[i]);
  }
  return stream;
}

Bytes Ue(uint32_t value) {
  BitWriter writer;
  writer.PutUe(value);
  return writer.Finish();
}

Bytes H264Au(bool idr, Pic slice, bool recovery_sei) {
  Bytes au = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};  // access unit delimiter
  if (idr) {
    Append(au, StartCode());
    Append(au, {0x67, 0x42, 0x00, 0x1E, 0xAB, 0x40});  // SPS bytes; never parsed
  }
  if (recovery_sei) {
    // A long user-data message first, then the recovery point.
    Append(au, StartCode());
    au.push_back(0x06);
    au.push_back(5);  // user_data_unregistered
    au.push_back(0xFF);
    au.push_back(45);  // 300 bytes
    // Values stay within 0x20 to 0x5F, so the message cannot contain a start code.
    for (int i = 0; i < 300; ++i) au.push_back(static_cast<uint8_t>(0x20 + i % 64));
    au.push_back(6);  // recovery_point
    au.push_back(1);
    au.push_back(0x80);
    au.push_back(0x80);  // rbsp trailing bits
  }
  Append(au, StartCode());
  au.push_back(idr ? 0x65 : 0x41);
  BitWriter header;
  header.PutUe(0);  // first_mb_in_slice
  header.PutUe(H264SliceCode(slice) + 5);
  header.PutUe(0);  // pic_parameter_set_id
  Append(au, header.Finish());
  au.insert(au.end(), 400, 0xA5);  // slice data without start codes
  return au;
}

Bytes HevcAu(uint8_t nal_type, Pic slice, bool with_parameter_sets) {
  Bytes au = {0x00, 0x00, 0x00, 0x01, 0x46, 0x01, 0x50};  // AUD
  if (with_parameter_sets) {
    // PPS 0: sps 0, no dependent slices, no output flag, 2 extra header bits.
    Append(au, StartCode());
    Append(au, {0x44, 0x01});
    BitWriter pps;
    // These fields give the bits 1 1 0 0 010, and the stop bit completes the byte 0xC5. The slice
    // header below must agree with them, above all on the two extra bits.
    pps.PutUe(0);
    pps.PutUe(0);
    pps.Put(0, 1);
    pps.Put(0, 1);
    pps.Put(2, 3);
    Append(au, pps.Finish());
  }
  Append(au, StartCode());
  // The type sits above the lowest bit of the first NAL header byte: 19 becomes 0x26.
  au.push_back(static_cast<uint8_t>(nal_type << 1));
  au.push_back(0x01);
  BitWriter header;
  header.Put(1, 1);                                        // first_slice_segment_in_pic_flag
  // Only types 16 to 23 carry this bit. Writing it for others, or omitting it here, would shift
  // every later field, including the slice type.
  if (nal_type >= 16 && nal_type <= 23) header.Put(0, 1);  // no_output_of_prior_pics_flag
  header.PutUe(0);                                         // slice_pic_parameter_set_id
  header.Put(0, 2);                                        // the PPS's extra slice header bits
  header.PutUe(HevcSliceCode(slice));
  Append(au, header.Finish());
  au.insert(au.end(), 400, 0x5A);
  return au;
}

Bytes Mpeg2Au(Pic picture, bool sequence_header, bool gop_header) {
  Bytes au;
  if (sequence_header) {
    Append(au, StartCode());
    Append(au, {0xB3, 0x14, 0x00, 0xF0, 0x13, 0xFF, 0xFF, 0xE0, 0x18});
  }
  if (gop_header) {
    Append(au, StartCode());
    Append(au, {0xB8, 0x00, 0x08, 0x00, 0x40});
  }
  const uint8_t coding = picture == Pic::kI ? 1 : picture == Pic::kP ? 2 : 3;
  Append(au, StartCode());
  // The coding type takes bits 5 to 3 of the third byte, after a 10-bit temporal reference of
  // zero; a P picture gives 0x17.
  Append(au, {0x00, 0x00, static_cast<uint8_t>((coding << 3) | 0x07), 0xFF, 0xF8});
  Append(au, StartCode());
  Append(au, {0x01, 0x12, 0x34});  // first slice
  au.insert(au.end(), 400, 0x77);
  return au;
}

}  // namespace vz::ts::test
