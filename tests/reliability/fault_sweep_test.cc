// A recorder's and a player's whole session on the in-memory platform, run
// once for every platform call of a kind with that call failing, coming up
// short or (VZMalloc) returning null. Every run checks the statuses against
// what the header documents for the fault, that nothing leaks, and that the
// files hold exactly what the calls reported.
//
// One run: a recorder writes three streams (rollovers, a splice, a PTS wrap,
// first and last PTS) and closes; a player opens that index, walks both ways
// and seeks; then the recorder recreates the index by name, carrying the
// first stream over, and appends a few more entries. After the run, with the
// fault gone, fresh readers look at both files, and the player's script is
// replayed on a copy of the first file as the reference it must match.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/index_helpers.h"
#include "support/index_layout.h"
#include "support/memory_platform.h"
#include "vz_mpeg_system_index.h"
#include "vz_platform.h"

namespace vz::test {
namespace {

constexpr uint64_t kTick19 = uint64_t{1} << 19;
constexpr uint64_t kWrap = uint64_t{1} << 33;
constexpr uint32_t kPids[3] = {0x100, 0x200, 0x300};
// A recorder whose prepare fails moves the stream to another PID: the failed
// one may already be counted.
constexpr uint32_t kPidRetryStep = 0x10;
constexpr int kAttempts = 3;
const char kIndex[] = "sweep.idx";
const char kSnapshot[] = "sweep-first.idx";

// ---- The recording ----------------------------------------------------------

struct Recording {
  std::vector<Entry> streams[3];  // in prepare order
  std::vector<Entry> resumed;     // appended after the carry-over
};

Recording MakeRecording() {
  Recording r;
  uint64_t position = 0;
  uint32_t tag = 0xC0DE0000;
  const auto add = [&](std::vector<Entry> *to, uint64_t pts, uint64_t increment = 0) {
    position += 188 * (30 + tag % 5);
    to->push_back({pts, position, ++tag, increment});
  };
  // The relative timeline goes on by `step` across the jump, as a recorder
  // keeps it at a splice or a wrap.
  const auto jump = [&](std::vector<Entry> *to, uint64_t pts, uint64_t step) {
    add(to, pts, pts - (to->back().pts + step));
  };
  std::vector<Entry> &first = r.streams[0];
  // Twenty buckets of one to three entries: the seventeenth opens a section.
  for (uint64_t k = 0; k < 20; ++k) {
    for (uint64_t j = 0; j <= k % 3; ++j) {
      add(&first, 900000 + k * kTick19 + j * 40000);
    }
  }
  // A splice back into the absolute PTS range of the first stretch.
  jump(&first, 800000, 45000);
  for (uint64_t pts = 860000; pts <= 1040000; pts += 60000) {
    add(&first, pts);
  }
  jump(&first, kWrap - 30000, 45000);
  jump(&first, 15000, 45000);  // the 33-bit PTS wraps
  add(&first, 60000);
  for (uint64_t i = 0; i < 4; ++i) {
    add(&r.streams[1], 3000000 + i * 45000);
  }
  add(&r.streams[2], 7000000);
  add(&r.streams[2], 7000000 + kTick19);
  for (uint64_t i = 1; i <= 3; ++i) {
    add(&r.resumed, 60000 + i * 45000);
  }
  jump(&r.resumed, 5000000, 45000);
  add(&r.resumed, 5045000);
  return r;
}

const Recording &TheRecording() {
  static const Recording recording = MakeRecording();
  return recording;
}

// ---- Faults -----------------------------------------------------------------

struct SweptFault {
  const char *name;
  Op op;
  FaultKind kind;
  uint32_t moved;
};

std::ostream &operator<<(std::ostream &out, const SweptFault &swept) { return out << swept.name; }

bool IsShortRead(const SweptFault &swept) {
  return swept.op == Op::kRead && swept.kind == FaultKind::kShort;
}

// What a call whose platform call failed returns: the platform's status
// unchanged, VZ_ERROR for a write that moved fewer bytes, VZ_NO_MEMORY, or
// VZ_OPEN_FAILED.
VZStatus DocumentedStatus(const SweptFault &swept) {
  if (swept.op == Op::kMalloc) {
    return VZ_NO_MEMORY;
  }
  if (swept.op == Op::kOpen) {
    return VZ_OPEN_FAILED;
  }
  return swept.kind == FaultKind::kShort ? VZ_ERROR : kTestIoError;
}

enum class Call {
  kCreate,
  kPrepare,
  kAdd,
  kSetPts,
  kWriterClose,
  kCreateFile,
  kLoadPartial,
  kLoad,
  kSelect,
  kNext,
  kPrevious,
  kSeek,
  kInfo,
};

std::vector<VZStatus> AllowedUnderFault(Call call, const SweptFault &swept) {
  const VZStatus documented = DocumentedStatus(swept);
  // A short read is "no more data yet": the index looks shorter than it is.
  const bool short_read = IsShortRead(swept);
  switch (call) {
    case Call::kWriterClose:  // giving up on the finished byte still releases the handle
    case Call::kCreateFile:   // a fault while reading the earlier index only drops the carry
      return {VZ_OK, documented};
    case Call::kLoadPartial:  // a carried entry that cannot be appended ends the carry quietly
      return {VZ_OK};
    case Call::kLoad:
    case Call::kInfo:
      return short_read ? std::vector<VZStatus>{VZ_OK} : std::vector<VZStatus>{documented};
    case Call::kSelect:
      return short_read ? std::vector<VZStatus>{VZ_OK, VZ_ERROR}
                        : std::vector<VZStatus>{documented};
    case Call::kNext:  // a walk may end early; retried, it must go on where it stopped
      return short_read ? std::vector<VZStatus>{VZ_OK, VZ_PENDING, VZ_NO_MORE_ENTRIES}
                        : std::vector<VZStatus>{documented};
    case Call::kPrevious:
      return short_read ? std::vector<VZStatus>{VZ_OK, VZ_NO_MORE_ENTRIES}
                        : std::vector<VZStatus>{documented};
    case Call::kSeek:  // also "a section cannot be loaded"
      return short_read ? std::vector<VZStatus>{VZ_OK, VZ_ERROR}
                        : std::vector<VZStatus>{documented, VZ_ERROR};
    default:
      return {documented};
  }
}

template <typename T>
bool Contains(const std::vector<T> &values, const T &value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

std::string Show(const std::vector<Entry> &entries) {
  std::ostringstream out;
  out << entries.size() << " entries";
  if (!entries.empty()) {
    out << " from " << entries.front() << " to " << entries.back();
  }
  return out.str();
}

// Where two lists of entries part.
std::string Diff(const std::vector<Entry> &got, const std::vector<Entry> &want) {
  std::ostringstream out;
  out << got.size() << " entries where " << want.size() << " were expected";
  const auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  if (g != got.end() || w != want.end()) {
    out << "; first difference at " << (g - got.begin()) << ": ";
    if (g != got.end()) {
      out << *g;
    } else {
      out << "(none)";
    }
    out << " instead of ";
    if (w != want.end()) {
      out << *w;
    } else {
      out << "(none)";
    }
  }
  return out.str();
}

// ---- A session: library calls, and where the fault fired ---------------------

struct Outcome {
  VZStatus status;
  bool fired;  // the fault fired inside this call
};

class Session {
 public:
  explicit Session(const SweptFault *swept) : swept_(swept) {}

  Outcome Do(Call call, const std::string &what, const std::function<VZStatus()> &function) {
    const bool before = FaultFired();
    const VZStatus status = function();
    const bool fired = swept_ != nullptr && FaultFired() && !before;
    if (fired) {
      fired_call_ = call;
      fired_what_ = what;
      if (!Contains(AllowedUnderFault(call, *swept_), status)) {
        Violation(what + " returned " + std::to_string(status) + " under the fault");
      }
    }
    return {status, fired};
  }
  // A call the fault missed must succeed the way a fault-free one does.
  void ExpectNormal(const Outcome &outcome, const std::string &what,
                    std::vector<VZStatus> normal = {VZ_OK}) {
    if (!outcome.fired && !Contains(normal, outcome.status)) {
      Violation(what + " returned " + std::to_string(outcome.status) + " with no fault in it");
    }
  }
  bool FiredIn(Call call) const { return fired_call_ == call; }
  const std::string &fired_what() const { return fired_what_; }
  void Violation(const std::string &text) { violations_.push_back(text); }
  const std::vector<std::string> &violations() const { return violations_; }

 private:
  const SweptFault *swept_;
  std::optional<Call> fired_call_;
  std::string fired_what_;
  std::vector<std::string> violations_;
};

// ---- The recorder -----------------------------------------------------------

// What the recorder was told about one stream.
struct StreamLog {
  uint32_t pid = 0;
  std::vector<Entry> ok;        // entries whose add returned VZ_OK, positions as stored
  std::optional<Entry> failed;  // the failed add's entry, which may be there too
  size_t failed_slot = 0;       // entries in `ok` before it
  uint64_t base = 0;            // sum of the increments given
  bool first_stored = false;
  bool last_stored = false;
  uint64_t last_value = 0;  // the last PTS as the file must hold it
};

bool Matches(const std::vector<Entry> &read, const StreamLog &log) {
  if (read == log.ok) {
    return true;
  }
  if (!log.failed) {
    return false;
  }
  std::vector<Entry> with_failed = log.ok;
  with_failed.insert(with_failed.begin() + static_cast<ptrdiff_t>(log.failed_slot), *log.failed);
  return read == with_failed;
}

struct Workload {
  StreamLog streams[3];
  bool first_may_be_unfinished = false;
  bool first_closed = false;
  StreamLog resumed;
  VZStatus carry_status = VZ_ERROR;
  uint64_t offset = 0;
  bool resumed_may_be_unfinished = false;
  bool resumed_closed = false;
};

class Recorder {
 public:
  explicit Recorder(Session *session) : s_(*session) {}

  // Opens and creates; a recorder whose creation fails starts over on a
  // fresh file.
  VZMpegSystemIndex *Create(VZFile *file) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      const bool before = FaultFired();
      *file = VZOpenFile(kIndex, VZ_OPEN_WRITE);
      if (*file == 0) {
        if (before || !FaultFired()) {
          s_.Violation("VZOpenFile failed with no fault in it");
        }
        continue;
      }
      VZMpegSystemIndex *writer = nullptr;
      const Outcome o = s_.Do(Call::kCreate, "create",
                              [&] { return VZMpegSystemIndex_create(&writer, *file, 0); });
      if (o.status == VZ_OK) {
        return writer;
      }
      s_.ExpectNormal(o, "create");
      VZCloseFile(*file);
      *file = 0;
    }
    s_.Violation("no writer after three attempts");
    return nullptr;
  }

  uint32_t Prepare(VZMpegSystemIndex *writer, uint32_t pid) {
    for (int attempt = 0; attempt < kAttempts; ++attempt, pid += kPidRetryStep) {
      const Outcome o = s_.Do(Call::kPrepare, "prepare",
                              [&] { return VZMpegSystemIndex_prepare_stream_pid(writer, pid); });
      if (o.status == VZ_OK) {
        return pid;
      }
      s_.ExpectNormal(o, "prepare");
    }
    s_.Violation("no stream prepared after three attempts");
    return 0;
  }

  // Appends as a recorder does: a failed entry is not tried again, a first
  // PTS that could not be stored is, and the last PTS is stored now and then.
  void Append(VZMpegSystemIndex *writer, const std::vector<Entry> &entries, uint64_t offset,
              StreamLog *log) {
    for (size_t i = 0; i < entries.size(); ++i) {
      const Entry &e = entries[i];
      const Outcome o = s_.Do(Call::kAdd, "add_next_entry " + std::to_string(i), [&] {
        return VZMpegSystemIndex_add_next_entry(writer, e.pts, e.position, e.tag, e.base_increment);
      });
      log->base += e.base_increment;
      Entry stored = e;
      stored.position += offset;
      if (o.status == VZ_OK) {
        log->ok.push_back(stored);
      } else if (o.fired) {
        log->failed = stored;
        log->failed_slot = log->ok.size();
      } else {
        s_.ExpectNormal(o, "add_next_entry " + std::to_string(i));
      }
      if (!log->first_stored) {
        const Outcome first = s_.Do(Call::kSetPts, "set first PTS", [&] {
          return VZMpegSystemIndex_set_first_last_pts(writer, entries[0].pts, 0, 1);
        });
        s_.ExpectNormal(first, "set first PTS");
        log->first_stored = first.status == VZ_OK;
      }
      if (i % 8 == 7 || i + 1 == entries.size()) {
        SetLast(writer, e.pts, log, i + 1 == entries.size() ? kAttempts : 1);
      }
    }
  }

  void Close(VZMpegSystemIndex *writer, bool *may_be_unfinished, bool *closed) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      const Outcome o = s_.Do(Call::kWriterClose, "close writer",
                              [&] { return VZMpegSystemIndex_close(writer); });
      if (o.status == VZ_OK) {
        *may_be_unfinished = *may_be_unfinished || o.fired;
        *closed = true;
        return;
      }
      s_.ExpectNormal(o, "close writer");
    }
    s_.Violation("writer not closed after three attempts");
  }

  void RecordFirstIndex(const Recording &rec, Workload *w) {
    VZFile file = 0;
    VZMpegSystemIndex *writer = Create(&file);
    if (writer == nullptr) {
      return;
    }
    for (int i = 0; i < 3; ++i) {
      StreamLog &log = w->streams[i];
      log.pid = Prepare(writer, kPids[i]);
      if (log.pid == 0) {
        break;
      }
      Append(writer, rec.streams[i], 0, &log);
    }
    Close(writer, &w->first_may_be_unfinished, &w->first_closed);
    VZCloseFile(file);
  }

  void ResumeByName(const Recording &rec, Workload *w) {
    VZMpegSystemIndex *writer = nullptr;
    for (int attempt = 0; attempt < kAttempts && writer == nullptr; ++attempt) {
      const Outcome o = s_.Do(Call::kCreateFile, "create_file",
                              [&] { return VZMpegSystemIndex_create_file(&writer, kIndex, 0); });
      s_.ExpectNormal(o, "create_file");
    }
    if (writer == nullptr) {
      s_.Violation("no writer by name after three attempts");
      return;
    }
    w->resumed.pid = Prepare(writer, kPids[0]);
    if (w->resumed.pid != 0) {
      uint64_t offset = 0;
      const Outcome o = s_.Do(Call::kLoadPartial, "load_partial_index", [&] {
        return VZMpegSystemIndex_load_partial_index(writer, &offset);
      });
      w->carry_status = o.status;
      w->offset = o.status == VZ_OK ? offset : 0;
      w->resumed.first_stored = true;  // the carry's; not the recorder's to check
      Append(writer, rec.resumed, w->offset, &w->resumed);
      w->resumed.last_stored = false;  // relative to a base the carry rebuilt
    }
    Close(writer, &w->resumed_may_be_unfinished, &w->resumed_closed);
  }

 private:
  void SetLast(VZMpegSystemIndex *writer, uint64_t pts, StreamLog *log, int attempts) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
      const Outcome o = s_.Do(Call::kSetPts, "set last PTS", [&] {
        return VZMpegSystemIndex_set_first_last_pts(writer, 0, pts, 0);
      });
      s_.ExpectNormal(o, "set last PTS");
      log->last_stored = o.status == VZ_OK;
      log->last_value = pts - log->base;
      if (log->last_stored) {
        return;
      }
    }
  }

  Session &s_;
};

// ---- The player -------------------------------------------------------------

struct StepResult {
  std::string step;
  VZStatus status = VZ_OK;
  std::vector<Entry> entries;
  std::vector<uint64_t> values;
  bool operator==(const StepResult &o) const {
    return step == o.step && status == o.status && entries == o.entries && values == o.values;
  }
};

std::string StepDiff(const StepResult &got, const StepResult &want) {
  std::ostringstream out;
  out << "step " << got.step << ": status " << got.status << " (reference " << want.status << ")";
  if (got.entries != want.entries) {
    out << ", " << Diff(got.entries, want.entries);
  }
  if (got.values != want.values) {
    out << ", values";
    for (uint64_t v : got.values) {
      out << " " << v;
    }
    out << " (reference";
    for (uint64_t v : want.values) {
      out << " " << v;
    }
    out << ")";
  }
  return out.str();
}

struct SeekCase {
  std::string what;
  uint64_t target;
  uint64_t hint;
  bool ms;
};

std::vector<SeekCase> SeekCases(const Recording &rec) {
  const std::vector<Entry> &e = rec.streams[0];
  uint64_t base = 0;
  for (size_t i = 0; i <= 42; ++i) {
    base += e[i].base_increment;
  }
  return {
      {"first", e[0].pts, 0, false},
      {"exact", e[20].pts, 0, false},
      {"between", (e[10].pts + e[11].pts) / 2 + 1, 0, false},
      {"before all", 0, 0, false},
      {"after all", 4 * kWrap, 0, false},
      {"overlap", 930000, 0, false},
      {"overlap hinted", 930000, e[41].position, false},
      {"relative", e[42].pts - base, VZ_SEEK_RELATIVE, false},
      {"after the wrap", 15010, e[45].position, false},
      {"ms 0", 0, 0, true},
      {"ms 7000", 7000, 0, true},
      {"ms 60000", 60000, 0, true},
      {"ms far", 10000000, 0, true},
  };
}

// Opens the index, walks and seeks as a player does. A call the fault hit is
// tried again (after a failed step the next call retries it); a step the
// fault missed must give what a fault-free player gets.
class Player {
 public:
  Player(Session *session, const char *name, const Recording &rec, const Workload &w)
      : s_(*session), name_(name), rec_(rec), w_(w) {}
  ~Player() { CloseReader(); }

  std::vector<StepResult> Play() {
    if (!Open()) {
      return results_;
    }
    const uint32_t first = w_.streams[0].pid;
    if (Select(first, 0)) {
      Info("info first");
      Walk("forward first", Call::kNext, 0);
      Walk("backward first", Call::kPrevious, 0);
      for (const SeekCase &c : SeekCases(rec_)) {
        Seek(c, 0);
      }
    }
    if (Select(first, 0)) {
      WalkInBulk("forward first in bulk", 0);
    }
    if (w_.streams[1].pid != 0 && Select(w_.streams[1].pid, 1)) {
      Walk("forward second", Call::kNext, 1);
    }
    if (Select(0, 0)) {
      Seek({"ms 3000 on pid 0", 3000, 0, true}, 0);
    }
    return results_;
  }

  // Walks forward after a selection the fault hit but that still succeeded.
  const std::vector<StepResult> &probes() const { return probes_; }

 private:
  void CloseReader() {
    if (reader_ != nullptr) {
      VZMpegSystemIndex_close(reader_);
      reader_ = nullptr;
    }
  }

  // The entries the recorder tried to append to stream i, whatever became of them.
  bool Appended(size_t stream, const Entry &e) const { return Contains(rec_.streams[stream], e); }

  bool Open() {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      const Outcome o = s_.Do(Call::kLoad, "load_file",
                              [&] { return VZMpegSystemIndex_load_file(&reader_, name_); });
      if (o.status == VZ_OK && !o.fired) {
        return true;
      }
      s_.ExpectNormal(o, "load_file");
      // A header read short gives a handle as for a short file; open again.
      CloseReader();
    }
    s_.Violation("reader not opened after three attempts");
    return false;
  }

  bool Select(uint32_t pid, size_t stream) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      const Outcome o = s_.Do(Call::kSelect, "select " + std::to_string(pid),
                              [&] { return VZMpegSystemIndex_select_stream_pid(reader_, pid); });
      if (o.status == VZ_OK && o.fired) {
        // The selection made from a stream table read short must not report
        // anything that was not appended; then select afresh.
        probes_.push_back(
            WalkOneWay(stream == 0 ? "forward first" : "forward second", Call::kNext, stream));
        continue;
      }
      if (o.status == VZ_OK) {
        return true;
      }
      s_.ExpectNormal(o, "select");
    }
    s_.Violation("no selection after three attempts");
    return false;
  }

  void Info(const std::string &step) {
    StepResult r;
    r.step = step;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      VZMpegSystemIndexInfo info = {};
      const Outcome o =
          s_.Do(Call::kInfo, step, [&] { return VZMpegSystemIndex_get_info(reader_, &info); });
      if (o.fired) {
        continue;
      }
      s_.ExpectNormal(o, step);
      r.status = o.status;
      r.values = {info.version,     info.finished,  info.stream_count,
                  info.duration_ms, info.first_pts, info.last_pts};
      for (uint32_t i = 0; i < info.stream_count && i < 32; ++i) {
        r.values.push_back(info.pids[i]);
      }
      break;
    }
    results_.push_back(r);
  }

  // Steps one way until the first end from a call the fault missed.
  StepResult WalkOneWay(const std::string &step, Call call, size_t stream) {
    const auto step_fn = call == Call::kNext ? VZMpegSystemIndex_get_next_entry
                                             : VZMpegSystemIndex_get_previous_entry;
    StepResult r;
    r.step = step;
    for (int budget = 0; budget < 200; ++budget) {
      Entry e;
      const Outcome o =
          s_.Do(call, step, [&] { return step_fn(reader_, &e.pts, &e.position, &e.tag); });
      if (o.status == VZ_OK) {
        if (!Appended(stream, e)) {
          s_.Violation(step + " reported an entry never appended: " + Show({e}));
        }
        r.entries.push_back(e);
      } else if (!o.fired) {
        r.status = o.status;
        break;
      }
    }
    return r;
  }

  void Walk(const std::string &step, Call call, size_t stream) {
    results_.push_back(WalkOneWay(step, call, stream));
  }

  // The forward walk with get_next_entries, a few entries a call: a batch the
  // fault hit keeps what it filled, and the next batch goes on from there.
  // It must give what the stepped walk of the same run gave, entry for entry.
  void WalkInBulk(const std::string &step, size_t stream) {
    constexpr uint32_t kBatch = 7;
    StepResult r;
    r.step = step;
    for (int budget = 0; budget < 200; ++budget) {
      VZMpegSystemIndexEntry batch[kBatch] = {};
      uint32_t count = 0;
      const Outcome o = s_.Do(Call::kNext, step, [&] {
        return VZMpegSystemIndex_get_next_entries(reader_, batch, kBatch, &count);
      });
      for (uint32_t i = 0; i < count && i < kBatch; ++i) {
        const Entry e = {batch[i].pts, batch[i].position, batch[i].tag, 0};
        if (!Appended(stream, e)) {
          s_.Violation(step + " reported an entry never appended: " + Show({e}));
        }
        r.entries.push_back(e);
      }
      if (o.status != VZ_OK && !o.fired) {
        r.status = o.status;
        break;
      }
    }
    for (const StepResult &stepped : results_) {
      if (stepped.step == "forward first" &&
          (stepped.entries != r.entries || stepped.status != r.status)) {
        s_.Violation(step + " and the stepped walk differ: " + StepDiff(r, stepped));
      }
    }
    results_.push_back(r);
  }

  void Seek(const SeekCase &c, size_t stream) {
    const std::string step = "seek " + c.what;
    StepResult r;
    r.step = step;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      const Outcome o = s_.Do(Call::kSeek, step, [&] {
        return c.ms ? VZMpegSystemIndex_seek_ms(reader_, c.target)
                    : VZMpegSystemIndex_seek(reader_, c.target, c.hint);
      });
      Entry e;
      const VZStatus current = o.status == VZ_OK ? VZMpegSystemIndex_get_current_entry(
                                                       reader_, &e.pts, &e.position, &e.tag)
                                                 : VZ_ERROR;
      if (o.status == VZ_OK && (current != VZ_OK || !Appended(stream, e))) {
        s_.Violation(step + " put the cursor on no appended entry (" + std::to_string(current) +
                     ") " + Show({e}));
      }
      // A seek that saw a shortened index may land elsewhere; seek again.
      if (o.fired) {
        continue;
      }
      // Whether the stream has entries at all, the reference tells.
      s_.ExpectNormal(o, step, {VZ_OK, VZ_ERROR});
      r.status = o.status;
      if (o.status == VZ_OK) {
        r.entries.push_back(e);
      }
      break;
    }
    results_.push_back(r);
  }

  Session &s_;
  const char *name_;
  const Recording &rec_;
  const Workload &w_;
  VZMpegSystemIndex *reader_ = nullptr;
  std::vector<StepResult> results_;
  std::vector<StepResult> probes_;
};

// ---- Checks once the fault is gone -------------------------------------------

struct StreamRead {
  VZStatus status = VZ_OK;  // of load and select
  std::vector<Entry> entries;
  VZStatus end = VZ_OK;
  VZMpegSystemIndexInfo info = {};
};

StreamRead ReadStream(const char *name, uint32_t pid) {
  StreamRead r;
  VZMpegSystemIndex *reader = nullptr;
  r.status = VZMpegSystemIndex_load_file(&reader, name);
  if (r.status != VZ_OK) {
    return r;
  }
  r.status = VZMpegSystemIndex_select_stream_pid(reader, pid);
  if (r.status == VZ_OK) {
    r.entries = ReadForward(reader, &r.end);
    VZMpegSystemIndex_get_info(reader, &r.info);
  }
  VZMpegSystemIndex_close(reader);
  return r;
}

void CheckEnd(Session &s, const std::string &what, VZStatus end, bool may_be_unfinished) {
  if (end != VZ_NO_MORE_ENTRIES && !(may_be_unfinished && end == VZ_PENDING)) {
    s.Violation(what + " ended with " + std::to_string(end));
  }
}

void CheckFirstIndex(Session &s, const Workload &w) {
  for (int i = 0; i < 3; ++i) {
    const StreamLog &log = w.streams[i];
    if (log.pid == 0) {
      continue;
    }
    const std::string what = "first index, pid " + std::to_string(log.pid);
    const StreamRead r = ReadStream(kSnapshot, log.pid);
    if (r.status != VZ_OK) {
      s.Violation(what + ": reader status " + std::to_string(r.status));
      continue;
    }
    if (!Matches(r.entries, log)) {
      s.Violation(what + ": read " + Diff(r.entries, log.ok) +
                  (log.failed
                       ? " (the failed add was entry " + std::to_string(log.failed_slot) + ")"
                       : std::string()));
    }
    CheckEnd(s, what, r.end, w.first_may_be_unfinished);
    if (log.first_stored && r.info.first_pts != TheRecording().streams[i][0].pts) {
      s.Violation(what + ": first PTS " + std::to_string(r.info.first_pts));
    }
    if (log.last_stored && r.info.last_pts != log.last_value) {
      s.Violation(what + ": last PTS " + std::to_string(r.info.last_pts) + ", stored " +
                  std::to_string(log.last_value));
    }
  }
}

void CheckPlayer(Session &s, const std::vector<StepResult> &played,
                 const std::vector<StepResult> &probes, const std::vector<StepResult> &reference) {
  if (played.size() != reference.size()) {
    s.Violation("player made " + std::to_string(played.size()) + " steps, reference " +
                std::to_string(reference.size()));
  }
  for (size_t i = 0; i < played.size() && i < reference.size(); ++i) {
    if (!(played[i] == reference[i])) {
      s.Violation(StepDiff(played[i], reference[i]));
    }
  }
  // A probe is named after the reference walk it must equal.
  for (const StepResult &probe : probes) {
    const auto same = std::find_if(reference.begin(), reference.end(),
                                   [&](const StepResult &r) { return r.step == probe.step; });
    if (same == reference.end() || !(probe == *same)) {
      s.Violation("walk after a select the fault hit: " +
                  (same == reference.end() ? probe.step : StepDiff(probe, *same)));
    }
  }
}

// The recreated index holds the carried entries (all of the first stream, or
// none when reading the old index failed; fewer only when appending them
// failed), then the resumed ones shifted by the returned offset.
void CheckFinalIndex(Session &s, const Workload &w, const std::vector<Entry> &old_first_stream) {
  if (w.resumed.pid == 0 || !w.resumed_closed) {
    return;  // already a violation
  }
  const StreamRead r = ReadStream(kIndex, w.resumed.pid);
  if (r.status != VZ_OK) {
    s.Violation("final index: reader status " + std::to_string(r.status));
    return;
  }
  CheckEnd(s, "final index", r.end, w.resumed_may_be_unfinished);
  const bool fault_in_carry_read = s.FiredIn(Call::kCreateFile);
  const bool fault_in_carry_append = s.FiredIn(Call::kLoadPartial);
  std::vector<Entry> carried;
  std::vector<Entry> rest;
  if (w.carry_status != VZ_OK) {
    if (!old_first_stream.empty() && !fault_in_carry_read) {
      s.Violation("final index: load_partial_index returned " + std::to_string(w.carry_status) +
                  " with " + std::to_string(old_first_stream.size()) + " entries to carry");
    }
    rest = r.entries;
  } else if (fault_in_carry_append) {
    const size_t resumed = std::min(r.entries.size(), w.resumed.ok.size());
    carried.assign(r.entries.begin(), r.entries.end() - static_cast<ptrdiff_t>(resumed));
    rest.assign(r.entries.end() - static_cast<ptrdiff_t>(resumed), r.entries.end());
    const bool prefix = carried.size() <= old_first_stream.size() &&
                        std::equal(carried.begin(), carried.end(), old_first_stream.begin());
    if (!prefix) {
      s.Violation("final index: carried " + Show(carried) + " is no prefix of " +
                  Show(old_first_stream));
    }
  } else {
    carried = old_first_stream;
    const size_t n = std::min(carried.size(), r.entries.size());
    if (!std::equal(carried.begin(), carried.end(), r.entries.begin(),
                    r.entries.begin() + static_cast<ptrdiff_t>(n))) {
      const size_t resumed = std::min(r.entries.size(), w.resumed.ok.size());
      const std::vector<Entry> head(r.entries.begin(),
                                    r.entries.end() - static_cast<ptrdiff_t>(resumed));
      s.Violation(
          "final index: carry incomplete though load_partial_index returned VZ_OK (offset " +
          std::to_string(w.offset) + "): before the resumed entries " + Diff(head, carried));
      return;
    }
    rest.assign(r.entries.begin() + static_cast<ptrdiff_t>(n), r.entries.end());
  }
  if (!Matches(rest, w.resumed)) {
    s.Violation("final index: after the carried entries read " + Diff(rest, w.resumed.ok));
  }
  if (w.carry_status == VZ_OK) {
    const uint64_t expected = carried.empty() ? 0 : carried.back().position + 1;
    const uint64_t before_failed =
        carried.size() < 2 ? 0 : carried[carried.size() - 2].position + 1;
    if (w.offset != expected && !(fault_in_carry_append && w.offset == before_failed)) {
      s.Violation(
          "final index: offset " + std::to_string(w.offset) + ", last carried " +
          Show(carried.empty() ? std::vector<Entry>{} : std::vector<Entry>{carried.back()}));
    }
    if (!fault_in_carry_append && !carried.empty() && r.info.first_pts != carried[0].pts) {
      s.Violation("final index: first PTS " + std::to_string(r.info.first_pts));
    }
  }
}

void CheckNothingLeft(Session &s, const std::string &when) {
  if (LiveAllocationCount() != 0 || OpenHandleCount() != 0) {
    s.Violation(when + ": " + std::to_string(LiveAllocationCount()) + " blocks and " +
                std::to_string(OpenHandleCount()) + " files left");
  }
}

// ---- One run ----------------------------------------------------------------

struct RunResult {
  bool fired = false;
  std::string fired_what;
  std::vector<std::string> violations;
};

RunResult RunOnce(const SweptFault *swept, uint64_t nth) {
  ResetPlatform();
  const Recording &rec = TheRecording();
  Session s(swept);
  Workload w;
  if (swept != nullptr) {
    ArmFault({swept->op, nth, swept->kind, kTestIoError, swept->moved});
  }
  Recorder recorder(&s);
  recorder.RecordFirstIndex(rec, &w);
  FileBytes(kSnapshot) = FileBytes(kIndex);
  std::vector<StepResult> played;
  std::vector<StepResult> probes;
  {
    Player player(&s, kIndex, rec, w);
    played = player.Play();
    probes = player.probes();
  }
  recorder.ResumeByName(rec, &w);
  RunResult result;
  result.fired = FaultFired();
  ClearFault();
  CheckNothingLeft(s, "after the workload");

  Session clean(nullptr);
  std::vector<StepResult> reference;
  {
    Player player(&clean, kSnapshot, rec, w);
    reference = player.Play();
  }
  for (const std::string &v : clean.violations()) {
    s.Violation("reference player: " + v);
  }
  CheckFirstIndex(s, w);
  CheckPlayer(s, played, probes, reference);
  CheckFinalIndex(s, w, ReadStream(kSnapshot, 0).entries);
  CheckNothingLeft(s, "after the checks");
  result.fired_what = s.fired_what();
  result.violations = s.violations();
  return result;
}

// ---- The sweep ----------------------------------------------------------------

uint64_t g_total_runs = 0;

class TotalRuns : public ::testing::Environment {
 public:
  void TearDown() override {
    std::printf("[ figures  ] fault sweep: %llu runs in this process\n",
                static_cast<unsigned long long>(g_total_runs));
  }
};
[[maybe_unused]] ::testing::Environment *const kTotalRuns =
    ::testing::AddGlobalTestEnvironment(new TotalRuns);

class FaultSweep : public ::testing::TestWithParam<SweptFault> {};

TEST_P(FaultSweep, EveryRunKeepsStatusesEntriesAndResources) {
  const SweptFault &swept = GetParam();
  uint64_t runs = 0;
  uint64_t violating = 0;
  std::ostringstream reports;
  const char *verbose_env = std::getenv("VZ_SWEEP_VERBOSE");
  const bool verbose = verbose_env != nullptr && verbose_env[0] == '1';
  for (uint64_t nth = 1;; ++nth) {
    const RunResult r = RunOnce(&swept, nth);
    ++runs;
    if (!r.violations.empty()) {
      if (verbose) {
        std::printf("[ violation] %s call %llu (in %s): %s\n", swept.name,
                    static_cast<unsigned long long>(nth), r.fired_what.c_str(),
                    r.violations.front().c_str());
      }
      if (++violating <= 6) {
        reports << "\n  call " << nth << " (in " << r.fired_what << "):";
        for (size_t i = 0; i < r.violations.size() && i < 3; ++i) {
          reports << "\n    " << r.violations[i];
        }
      }
    }
    if (!r.fired) {
      break;
    }
  }
  g_total_runs += runs;
  std::printf("[ figures  ] fault sweep %s: %llu runs, %llu with a violation\n", swept.name,
              static_cast<unsigned long long>(runs), static_cast<unsigned long long>(violating));
  EXPECT_GE(runs, 2u) << "the fault never fired";
  EXPECT_EQ(violating, 0u) << "first runs with a violation:" << reports.str();
}

// Short reads: the reader asks for whole records or runs of them, so every
// cut up to two section records (two stream records, the header, six coarse
// records, four fine records) and every cut into the first two fine records
// behind a whole coarse block is swept: each lands on a field boundary or
// inside a field of some record. Short writes: CI sweeps a few byte counts;
// with VZ_SWEEP_ALL_COUNTS=1 every count below the largest record (37 bytes).
std::vector<SweptFault> SweptFaults() {
  std::vector<SweptFault> faults = {
      {"OpenFails", Op::kOpen, FaultKind::kFail, 0},
      {"ReadFails", Op::kRead, FaultKind::kFail, 0},
      {"WriteFails", Op::kWrite, FaultKind::kFail, 0},
      {"WriteMoves0", Op::kWrite, FaultKind::kShort, 0},
      {"WriteMoves1", Op::kWrite, FaultKind::kShort, 1},
      {"WriteMoves11", Op::kWrite, FaultKind::kShort, 11},
      {"WriteMoves30", Op::kWrite, FaultKind::kShort, 30},
      {"SeekFails", Op::kSeek, FaultKind::kFail, 0},
      {"PositionFails", Op::kPosition, FaultKind::kFail, 0},
      {"MallocReturnsNull", Op::kMalloc, FaultKind::kFail, 0},
  };
  static std::deque<std::string> names;  // faults keep pointers into it
  const auto add = [&](Op op, const char *prefix, uint32_t moved) {
    names.push_back(prefix + std::to_string(moved));
    for (const SweptFault &swept : faults) {
      if (names.back() == swept.name) {
        return;
      }
    }
    faults.push_back({names.back().c_str(), op, FaultKind::kShort, moved});
  };
  constexpr uint32_t kTwoSectionRecords = 2 * raw::kSectionRecord;
  constexpr uint32_t kCoarseBlock = raw::kCoarseBlock;
  constexpr uint32_t kTwoFineRecords = 2 * raw::kFineRecord;
  for (uint32_t moved = 0; moved <= kTwoSectionRecords; ++moved) {
    add(Op::kRead, "ReadMoves", moved);
  }
  for (uint32_t moved = kCoarseBlock; moved <= kCoarseBlock + kTwoFineRecords; ++moved) {
    add(Op::kRead, "ReadMoves", moved);
  }
  const char *all = std::getenv("VZ_SWEEP_ALL_COUNTS");
  if (all == nullptr || all[0] != '1') {
    return faults;
  }
  for (uint32_t moved = 0; moved < raw::kSectionRecord; ++moved) {
    add(Op::kWrite, "WriteMoves", moved);
  }
  return faults;
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultSweep, ::testing::ValuesIn(SweptFaults()),
                         [](const ::testing::TestParamInfo<SweptFault> &p) {
                           return std::string(p.param.name);
                         });

// The workload itself, with no fault: every call succeeds, the files hold the
// recording, and the seeks land where the recording says.
TEST(FaultSweepWorkload, WithoutAFaultTheFilesHoldTheRecordingAndSeeksLandOnTheirEntries) {
  const RunResult r = RunOnce(nullptr, 0);
  std::ostringstream violations;
  for (const std::string &v : r.violations) {
    violations << "\n  " << v;
  }
  EXPECT_TRUE(r.violations.empty()) << violations.str();

  const Recording &rec = TheRecording();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ReadAllEntries(kSnapshot, kPids[i]), rec.streams[i]) << "pid " << kPids[i];
  }
  std::vector<Entry> final_entries = rec.streams[0];
  const uint64_t offset = rec.streams[0].back().position + 1;
  for (Entry e : rec.resumed) {
    e.position += offset;
    final_entries.push_back(e);
  }
  EXPECT_EQ(ReadAllEntries(kIndex, kPids[0]), final_entries);

  const std::vector<Entry> &e = rec.streams[0];
  const struct {
    const char *what;
    Entry expected;
  } landings[] = {{"first", e[0]},      {"exact", e[20]},          {"overlap hinted", e[41]},
                  {"relative", e[42]},  {"after the wrap", e[45]}, {"ms 0", e[0]},
                  {"before all", e[0]}, {"between", e[11]}};
  Handle reader;
  OpenReader(kSnapshot, &reader, kPids[0]);
  for (const SeekCase &c : SeekCases(rec)) {
    for (const auto &landing : landings) {
      if (c.what != landing.what) {
        continue;
      }
      ASSERT_EQ(c.ms ? VZMpegSystemIndex_seek_ms(reader.get(), c.target)
                     : VZMpegSystemIndex_seek(reader.get(), c.target, c.hint),
                VZ_OK)
          << c.what;
      EXPECT_EQ(CurrentEntry(reader.get()), landing.expected) << c.what;
    }
  }
}

}  // namespace
}  // namespace vz::test
