/*
 * Appends one entry at a time through the library writer; when an entry with a new time base
 * fails, it is tried once more without that base, and a failure left after that is thrown.
 */
#include "indexing/entry_writer.h"

#include <cstdio>
#include <string>

#include "common/tool_error.h"

namespace vz::tool {

bool EntryWriter::Write(const ts::IndexEntry &entry) {
  VZStatus status = writer_.Add(entry.pts, entry.position, entry.tag, entry.base_increment);
  if (status == VZ_OK) {
    Written(entry.pts);
    return true;
  }
  if (status == VZ_ERROR && entry.base_increment != 0) {
    // Every section is in use: the entry stays on the current one, and
    // the relative timeline jumps here.
    status = writer_.Add(entry.pts, entry.position, entry.tag & ~ts::kTagNewSectionBit, 0);
    if (status == VZ_OK) {
      if (!section_warning_) {
        std::fprintf(stderr,
                     "mpegidx: warning: %s: no section left for a new time base at byte %llu; "
                     "the relative timeline jumps from here on\n",
                     writer_.path().c_str(), static_cast<unsigned long long>(entry.position));
        section_warning_ = true;
      }
      Written(entry.pts);
      // False tells the caller that its base increment was dropped, although the entry itself is
      // stored.
      return false;
    }
  }
  std::string reason = DescribeStatus(status);
  if (status == VZ_ERROR) reason += " (all 256 sections of the index in use, or a short write)";
  throw ToolError(writer_.path() + ": cannot append the entry for byte " +
                  std::to_string(entry.position) + ": " + reason);
}

void EntryWriter::Written(uint64_t pts) {
  // Only the first stored entry sets the first PTS; later ones just raise the count.
  if (written_++ == 0) writer_.SetFirstPts(pts);
}

}  // namespace vz::tool
