/*
 * Replays the stream through one Indexer per stream of the index and merges the PES starts found
 * with the index entries, both by byte position. CheckAgainstStream pumps packets into FanOut,
 * which passes them to the indexer of each StreamMatch; that indexer calls back OnUnit, which
 * compares the entries at the position and reports those passed over. PacketDescriber looks at the
 * bytes of a missed position to say why nothing matched. The matches keep pointers to the index's
 * entries, which must stay in place during the run.
 */
#include "verify/stream_check.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

#include "common/stream_file.h"
#include "indexing/indexer.h"
#include "ts/hex_text.h"
#include "ts/packet.h"
#include "ts/packet_pump.h"
#include "ts/pes.h"

namespace vz::tool {
namespace {

constexpr uint64_t kPtsMask = (uint64_t{1} << 33) - 1;

// What one stream of the index is compared with: its entries in position
// order and the PES starts of its PID, as they come.
class StreamMatch {
 public:
  // The indexer's callback captures this, so the object must keep its address; CheckAgainstStream
  // therefore holds each one by unique_ptr.
  StreamMatch(const CheckedStream &stream, std::vector<std::string> &problems)
      : stream_(stream), problems_(problems) {
    for (const CheckedEntry &entry : stream.entries) order_.push_back(&entry);
    // A stable sort keeps entries that share a position in index order.
    std::stable_sort(
        order_.begin(), order_.end(),
        [](const CheckedEntry *a, const CheckedEntry *b) { return a->position < b->position; });
    const VideoCodec codec =
        stream.entries.empty() ? VideoCodec::kNone : DecodeTag(stream.entries.front().tag).codec;
    check_random_access_ = codec != VideoCodec::kNone;
    // Every PES with a PTS, described by its random-access picture if any.
    indexer_ = std::make_unique<Indexer>(
        IndexerOptions{static_cast<uint16_t>(stream.pid), codec, true},
        [this](const IndexEntry &unit) {
          OnUnit(unit);
          return true;
        },
        nullptr);
  }

  Indexer &indexer() { return *indexer_; }

  // Entries left once the stream ended, or before a PES that came; what
  // the bytes at their position are is told by Describe.
  template <class Describe>
  void Finish(Describe &&describe) {
    // Finished first, so that a unit it still delivers can meet its entries before the rest are
    // reported.
    indexer_->Finish();
    for (; next_ < order_.size(); ++next_)
      Unmatched(*order_[next_], describe(stream_.pid, order_[next_]->position));
  }
  // Must be called before packets arrive: OnUnit uses it for entries passed over, and an empty
  // std::function would throw.
  void SetDescriber(std::function<std::string(uint32_t, uint64_t)> describe) {
    describe_ = std::move(describe);
  }

 private:
  // Relies on units coming by rising position. With entries at 0, 376 and 940 and PES starts at 0,
  // 564 and 940, the start at 564 reports the entry at 376; the other two entries are compared.
  void OnUnit(const IndexEntry &unit) {
    while (next_ < order_.size() && order_[next_]->position < unit.position) {
      Unmatched(*order_[next_], describe_(stream_.pid, order_[next_]->position));
      ++next_;
    }
    while (next_ < order_.size() && order_[next_]->position == unit.position) {
      Compare(*order_[next_], unit);
      ++next_;
    }
  }
  std::string Where(const CheckedEntry &entry) const {
    return "stream " + ts::HexText(stream_.pid) + ": entry " + std::to_string(entry.number) +
           " (byte " + std::to_string(entry.position) + "): ";
  }
  void Unmatched(const CheckedEntry &entry, const std::string &why) {
    problems_.push_back(Where(entry) + why);
  }
  void Compare(const CheckedEntry &entry, const IndexEntry &unit) {
    // The index check already reports a PTS of more than 33 bits, so here 2^33 + 5 counts as equal
    // to 5.
    if ((entry.pts & kPtsMask) != unit.pts) {
      problems_.push_back(Where(entry) + "PTS " + std::to_string(entry.pts) +
                          ", but the PES there has PTS " + std::to_string(unit.pts));
    }
    // Works one way only: an untagged entry at a random-access picture is no problem.
    if (check_random_access_ && (entry.tag & kTagRandomAccessBit) != 0 &&
        unit.fields.rap == ts::RapKind::kNone) {
      const ts::PictureType type = unit.fields.picture;
      problems_.push_back(Where(entry) +
                          "tagged as a random-access point, but no random-access picture starts "
                          "in the PES there" +
                          (type == ts::PictureType::kUnknown
                               ? std::string()
                               : std::string(" (a ") + ts::PictureTypeName(type) + " picture)"));
    }
  }

  const CheckedStream &stream_;
  std::vector<std::string> &problems_;
  std::vector<const CheckedEntry *> order_;
  size_t next_ = 0;
  bool check_random_access_ = false;
  std::unique_ptr<Indexer> indexer_;
  std::function<std::string(uint32_t, uint64_t)> describe_;
};

// Hands every packet to the indexer of each stream of the index.
template <class Describer>
struct FanOut {
  std::vector<std::unique_ptr<StreamMatch>> &matches;
  Describer &describe;
  void OnPacket(const uint8_t *packet, uint64_t position) {
    for (auto &match : matches) match->indexer().OnPacket(packet, position);
  }
  void OnSyncFound(uint64_t position, size_t size, uint64_t skipped) {
    // Set before the indexers hear of the sync, so that an entry described from then on is read
    // with the right packet size.
    describe.SetPacketSize(size);
    for (auto &match : matches) match->indexer().OnSyncFound(position, size, skipped);
  }
  void OnSyncLost(uint64_t position) {
    for (auto &match : matches) match->indexer().OnSyncLost(position);
  }
};

// Says what is at a position where the index expects a PES start.
class PacketDescriber {
 public:
  PacketDescriber(const std::string &path, uint64_t size) : file_(path), size_(size) {}
  void SetPacketSize(size_t packet_size) { packet_size_ = packet_size; }

  std::string operator()(uint32_t pid, uint64_t position) {
    // Positions count from the start of the whole packet: for a 192-byte M2TS packet at byte 384
    // the sync byte is expected at 388.
    const size_t prefix = packet_size_ == ts::kM2tsPacketSize ? ts::kM2tsPrefixSize : 0;
    if (position + packet_size_ > size_)
      return "beyond the stream's end (" + std::to_string(size_) + " bytes)";
    uint8_t bytes[ts::kMaxPacketSize];
    if (!file_.ReadAt(position, bytes, packet_size_)) return "cannot be read";
    const uint8_t *packet = bytes + prefix;
    if (packet[0] != ts::kSyncByte) return "no transport packet starts there";
    const ts::PacketView view = ts::ParsePacket(packet);
    if (view.pid != pid) return "the packet there is on PID " + ts::HexText(view.pid);
    if (!view.payload_unit_start) return "the packet there starts no PES";
    // A payload unit does start here on the right PID, yet the indexer gave no unit for this
    // position.
    return "no PES with a readable PTS starts there";
  }

 private:
  StreamFile file_;
  uint64_t size_;
  size_t packet_size_ = ts::kTsPacketSize;
};

}  // namespace

void CheckAgainstStream(const std::string &stream_path, const IndexCheck &index,
                        std::vector<std::string> &problems) {
  StreamFile file(stream_path);
  const uint64_t size = file.Size();
  PacketDescriber describe(stream_path, size);
  std::vector<std::unique_ptr<StreamMatch>> matches;
  for (const CheckedStream &stream : index.streams) {
    matches.push_back(std::make_unique<StreamMatch>(stream, problems));
    // Passed by reference, so that every match sees the packet size FanOut sets later.
    matches.back()->SetDescriber(std::ref(describe));
  }
  FanOut<PacketDescriber> sink{matches, describe};
  ts::PacketPump pump;
  pump.Pump([&file](uint8_t *buffer, size_t count) { return file.Read(buffer, count); }, sink);
  // The pump comes first, so that packets it still hands over reach the indexers before those are
  // finished.
  pump.Finish(sink);
  for (auto &match : matches) match->Finish(std::ref(describe));
}

}  // namespace vz::tool
