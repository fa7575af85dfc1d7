#include "cut/timeline.h"

#include <sys/stat.h>

#include <cstdio>
#include <optional>

#include "common/beside.h"
#include "common/index_reader.h"
#include "common/signals.h"
#include "common/tool_error.h"
#include "indexing/indexer.h"
#include "indexing/tag.h"
#include "ts/packet.h"
#include "ts/packet_pump.h"
#include "ts/pes.h"

namespace vz::tool {
namespace {

// Keyframes checked against the stream beside the first and the last.
constexpr size_t kCheckEvery = 64;

bool IsRandomAccess(uint32_t tag) { return (tag & ts::kTagRandomAccessBit) != 0; }

// Whether a PES of `pid` with this PTS starts at `position` (a 188-byte
// packet, or an M2TS prefix before one).
bool PesStartsAt(StreamFile &file, uint64_t position, uint16_t pid, uint64_t pts) {
  uint8_t bytes[ts::kM2tsPacketSize];
  file.Seek(position);
  size_t have = 0;
  while (have < sizeof bytes) {
    const size_t count = file.Read(bytes + have, sizeof bytes - have);
    if (count == 0) break;
    have += count;
  }
  const uint8_t *packet = nullptr;
  if (have >= ts::kTsPacketSize && bytes[0] == ts::kSyncByte) packet = bytes;
  if (packet == nullptr && have == sizeof bytes && bytes[ts::kM2tsPrefixSize] == ts::kSyncByte)
    packet = bytes + ts::kM2tsPrefixSize;
  if (packet == nullptr || ts::PacketPid(packet) != pid) return false;
  const ts::PacketView view = ts::ParsePacket(packet);
  if (!view.payload_unit_start || !view.has_payload) return false;
  const ts::PesHeader header = ts::ParsePesHeader(view.payload, view.payload_size);
  return header.valid && header.has_pts && header.pts == (pts & ts::kPtsMask);
}

// The index is this stream's where some of its keyframes are checked.
bool MatchesStream(StreamFile &file, uint16_t pid, const std::vector<Keyframe> &keys) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i % kCheckEvery != 0 && i + 1 != keys.size()) continue;
    if (!PesStartsAt(file, keys[i].position, pid, keys[i].pts)) return false;
  }
  return true;
}

// Whether the stream holds no keyframe after `last_position` (the index's
// last entry, a PES start): an index of a shorter copy of the stream has
// all its entries in it, but ends before the stream does. Reads from there
// to the end, or to such a keyframe.
bool NoKeyframeAfter(StreamFile &file, const ts::StreamChoice &video, uint64_t last_position) {
  bool later = false;
  ts::Indexer indexer(
      {video.pid, video.codec, false},
      [&](const ts::IndexEntry &entry) {
        if (entry.position > 0 && IsRandomAccess(entry.tag)) later = true;
        return true;
      },
      nullptr);
  file.Seek(last_position);
  ts::PacketPump pump;
  pump.Pump([&](uint8_t *buffer, size_t size) { return file.Read(buffer, size); }, indexer,
            [&] { return later || StopRequested(); });
  if (!later) {
    pump.Finish(indexer);
    indexer.Finish();
  }
  return !later;
}

// nullopt when the index is missing, unfinished, of another stream, or
// points past the stream's end or where the stream has no such keyframe or
// last entry, or when the stream goes on past what the index saw (an index
// of a shorter copy).
std::optional<CutTimeline> FromIndex(const std::string &path, const ts::StreamChoice &video,
                                     StreamFile &file) {
  const uint16_t pid = video.pid;
  const uint64_t stream_size = file.Size();
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  try {
    IndexReader reader(path);
    if (reader.TrySelect(pid) != VZ_OK) return std::nullopt;
    const VZMpegSystemIndexInfo summary = reader.Info();
    if (summary.finished == 0) return std::nullopt;
    CutTimeline timeline;
    timeline.end_relative = summary.last_pts;
    VZMpegSystemIndexEntry entry{};
    VZMpegSystemIndexEntry last{};
    VZStatus status = VZ_OK;
    while ((status = reader.Next(entry)) == VZ_OK) {
      if (entry.position >= stream_size) return std::nullopt;
      last = entry;
      if (!IsRandomAccess(entry.tag)) continue;
      // A cut walks the keyframes in stream order; an index that does not
      // hold them so is not this stream's.
      if (!timeline.keyframes.empty() &&
          (entry.position <= timeline.keyframes.back().position ||
           entry.relative_pts < timeline.keyframes.back().relative_pts)) {
        return std::nullopt;
      }
      timeline.keyframes.push_back({entry.pts, entry.relative_pts, entry.position});
    }
    if (status != VZ_NO_MORE_ENTRIES || timeline.keyframes.empty()) return std::nullopt;
    if (!MatchesStream(file, pid, timeline.keyframes)) return std::nullopt;
    if (!PesStartsAt(file, last.position, pid, last.pts)) return std::nullopt;
    if (!NoKeyframeAfter(file, video, last.position)) return std::nullopt;
    return timeline;
  } catch (const ToolError &) {
    return std::nullopt;
  }
}

CutTimeline FromStream(StreamFile &file, const ts::StreamChoice &video) {
  CutTimeline timeline;
  uint64_t base = 0;
  ts::Indexer indexer(
      {video.pid, video.codec, false},
      [&](const ts::IndexEntry &entry) {
        base += entry.base_increment;
        timeline.keyframes.push_back({entry.pts, entry.relative_pts, entry.position});
        return true;
      },
      nullptr);
  file.Rewind();
  ts::PacketPump pump;
  pump.Pump([&](uint8_t *buffer, size_t size) { return file.Read(buffer, size); }, indexer,
            [] { return StopRequested(); });
  if (StopRequested()) throw ToolError(file.path() + ": interrupted; nothing written");
  pump.Finish(indexer);
  indexer.Finish();
  if (const std::optional<uint64_t> last = indexer.WriterLastPts()) {
    timeline.end_relative = *last - base;
  }
  return timeline;
}

}  // namespace

CutTimeline LoadCutTimeline(StreamFile &file, const ts::StreamChoice &video, bool quiet) {
  const std::string index = IndexBeside(file.path());
  if (std::optional<CutTimeline> timeline = FromIndex(index, video, file)) {
    return *timeline;
  }
  if (!quiet) {
    std::fprintf(
        stderr,
        "mpegidx: %s: no finished index of PID 0x%X that fits it beside it; indexing first\n",
        file.path().c_str(), video.pid);
  }
  return FromStream(file, video);
}

}  // namespace vz::tool
