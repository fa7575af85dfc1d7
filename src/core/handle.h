// The handle record shared by writers and readers, and its states.
#pragma once

#include <cstdint>

#include "core/format.h"
#include "vz_mpeg_system_index.h"

namespace vz {

enum HandleState : int32_t {
  kStateNeverSet = 1598,
  kStateCreated = 1599,
  kStateWriting = 1600,
  kStateLoaded = 1601,
  kStateSelected = 1602,
};

struct StreamEntry {
  uint8_t present;
  uint32_t pid;
  uint32_t section_table_position;
  uint64_t first_pts;
  uint64_t last_pts;
};

struct SectionEntry {
  uint8_t present;
  uint64_t start;
  uint64_t last;
  uint64_t base;
  uint32_t block_position;
  uint32_t coarse_count;
  uint32_t fine_count;
};

struct CoarseEntry {
  uint32_t key;
  uint32_t first_fine;
  uint32_t fine_count;
};

struct FineEntry {
  uint32_t offset;
  uint64_t position;
  uint32_t tag;
};

struct CarriedEntry {
  uint64_t pts;
  uint64_t position;
  uint32_t tag;
  uint64_t base_increment;
};

}  // namespace vz

namespace vz {

// The stream a reader follows.
struct Selection {
  uint32_t stream;    // index of its record in the handle's `streams`
  uint32_t pid;       // as asked at selection (0: the first stream), for a new file
  uint8_t restarted;  // the cursor was put back after a re-created index
};

// The selected stream's section table as read. The file is outside input,
// so the number of records actually read is kept apart from what it claims.
struct SectionTable {
  SectionEntry sections[format::kMaxSections];
  // The fine records of each section the reader saw complete when it last
  // loaded it: what the file must still hold. The counts in `sections` may
  // have been read torn while the writer stored them, and so be higher.
  uint32_t verified_fine[format::kMaxSections];
  uint32_t total;  // present sections read, up to the first absent one
  // Section records stored by earlier reads that a read since did not reach
  // (it failed or came up short): the next read still compares them.
  uint32_t unchecked;
};

// One section's coarse and fine records, as loaded.
struct LoadedSection {
  int32_t section;  // the section they belong to; -1 none
  uint64_t base;    // its base, apart from the table, which a failed re-read clears
  uint32_t block;   // its block position and counts when loaded
  uint32_t coarse_count;
  uint32_t fine_count;
  CoarseEntry coarse[format::kMaxCoarse];
  uint32_t coarse_loaded;
  // The section's data block as read: its coarse block, then its fine
  // records in file form, decoded field by field where they are used.
  uint8_t *block_bytes;
  uint32_t fine_loaded;
  uint32_t fine_capacity;  // fine records block_bytes has room for
  uint8_t came_up_short;   // the file ended before all the records its counts claim
};

// The entry under the cursor: section, coarse record and fine record (fine
// counted within the section); -1 each when not positioned.
struct Cursor {
  int32_t section;
  int32_t coarse;
  int32_t fine;
};

// What only a reader uses: the header as read, the selection, the tables
// loaded on demand and the cursor.
struct ReaderState {
  uint32_t version;
  uint8_t finished;
  Selection selection;
  SectionTable table;
  LoadedSection loaded;
  Cursor cursor;
  // Where the bytes of one read of the stream or section table land.
  uint8_t table_bytes[format::kSectionTableSize];
};

// What only a writer uses: its counters, file offsets, record buffers and
// carried entries.
struct WriterState {
  uint8_t first_pts_written;
  uint64_t last_rel_pts;
  uint64_t pts_base;      // the base in force, as the caller has given it
  uint64_t section_base;  // the base stored in the current section's record
  uint32_t last_key;
  uint32_t stream_count;
  uint64_t stream_record_end;
  uint32_t section_count;
  uint64_t section_record_end;
  uint32_t coarse_count;
  uint64_t coarse_record_end;
  uint32_t fine_count;
  uint32_t fine_in_coarse;
  uint64_t section_table_start;
  // End of what the writer has committed to the file. New records go here
  // rather than to the file's physical end, so that bytes left by a failed
  // write are overwritten instead of breaking a section's run of records.
  uint64_t append_end;
  uint8_t stream_record[format::kStreamRecordSize];
  uint8_t section_record[format::kSectionRecordSize];
  uint8_t coarse_record[format::kCoarseRecordSize];
  uint8_t fine_record[format::kFineRecordSize];
  CarriedEntry *carried;
  uint32_t carried_count;
  uint64_t position_offset;
  uint64_t carried_last_pts;
  uint8_t carry_in_progress;
  // Set once add_next_entry has begun to write: carried entries can no
  // longer go before every new one.
  uint8_t entry_added;
};

}  // namespace vz

// One record for both roles, allocated whole with VZMalloc, every field
// starting at 0 but those the function that makes the handle sets. The two
// roles meet only in the common part.
struct VZMpegSystemIndex {
  int32_t state;
  VZFile file;
  // Writer: the flag given at creation (every write is then flushed).
  // Reader: header byte 8 as read, without effect.
  uint8_t flush_each_write;
  uint8_t owns_file;  // the handle opened the file by name and closes it
  // The stream table: a reader's copy as read; a writer fills present and
  // PID of the streams it prepared.
  vz::StreamEntry streams[vz::format::kMaxStreams];
  // The role's own state, in the one allocation: a writer's while `state` is
  // a writer state, a reader's while it is a reader state (MakeHandle starts
  // the one the role needs).
  union {
    vz::ReaderState reader;
    vz::WriterState writer;
  };
};

namespace vz {

inline bool IsWriterState(int32_t state) {
  return state == kStateCreated || state == kStateWriting;
}
inline bool IsReaderState(int32_t state) {
  return state == kStateLoaded || state == kStateSelected;
}

enum class Role { kReader, kWriter };

// A new handle from VZMalloc, every field 0, with the state of `role` the
// active member of the role union; null when there is no memory. VZFree
// releases it (the states own nothing that needs more than their release).
VZMpegSystemIndex *MakeHandle(Role role);

}  // namespace vz
