// mpegidx verify: whether an index can be trusted, by its own invariants
// and, given the stream, by what the stream holds at every entry.
#include "verify/verify_command.h"

#include <sys/stat.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "common/beside.h"
#include "common/tool_error.h"
#include "verify/index_check.h"
#include "verify/stream_check.h"

namespace vz::tool {
namespace {

// stat follows symbolic links, so a link to a regular file counts; a directory or a missing path
// does not.
bool IsFile(const std::string &path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

uint64_t EntryCount(const IndexCheck &check) {
  uint64_t count = 0;
  for (const CheckedStream &stream : check.streams) count += stream.entries.size();
  return count;
}

}  // namespace

// Checks the index by itself first, then its entries against the stream named or found beside it,
// and prints the result as JSON or text. Problems decide the exit code; notes do not.
int RunVerify(const VerifyOptions &options) {
  IndexCheck check = CheckIndexFile(options.index);
  std::string stream = options.stream;
  // A stream named in the options is taken as it is, without this test, so a wrong name is not
  // silently replaced by the neighbour.
  if (stream.empty() && IsFile(StreamBeside(options.index))) stream = StreamBeside(options.index);
  if (stream.empty()) {
    check.notes.push_back("no stream beside the index: only the index itself was checked");
  } else if (check.readable) {
    // The call reads check.streams while it appends to check.problems, so growing the list does
    // not disturb what is being read.
    CheckAgainstStream(stream, check, check.problems);
  }
  // Taken only now, since the stream check adds to the same list.
  const bool ok = check.problems.empty();
  if (options.json) {
    nlohmann::json out = {{"index", options.index},
                          {"ok", ok},
                          {"finished", check.finished},
                          {"entries", EntryCount(check)},
                          {"streams", nlohmann::json::array()},
                          {"problems", check.problems},
                          {"notes", check.notes}};
    // A null here tells the JSON's reader that no stream was named or found.
    out["stream"] = stream.empty() ? nlohmann::json(nullptr) : nlohmann::json(stream);
    for (const CheckedStream &s : check.streams) {
      out["streams"].push_back({{"pid", s.pid},
                                {"entries", s.entries.size()},
                                {"sections", s.sections},
                                {"out_of_order", s.out_of_order}});
    }
    // File names need not be UTF-8; JSON must be.
    std::cout << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    return ok ? kExitOk : kExitError;
  }
  for (const std::string &problem : check.problems)
    std::printf("%s: %s\n", options.index.c_str(), problem.c_str());
  for (const std::string &note : check.notes)
    std::printf("%s: note: %s\n", options.index.c_str(), note.c_str());
  // The temporary strings behind the c_str() calls live until the end of this whole statement, so
  // printf can still read them.
  std::printf("%s: %s: %zu stream%s, %llu entries%s\n", options.index.c_str(),
              ok ? "ok"
                 : (std::to_string(check.problems.size()) +
                    (check.problems.size() == 1 ? " problem" : " problems"))
                       .c_str(),
              check.streams.size(), check.streams.size() == 1 ? "" : "s",
              static_cast<unsigned long long>(EntryCount(check)),
              stream.empty() ? "" : (", checked against " + stream).c_str());
  return ok ? kExitOk : kExitError;
}

}  // namespace vz::tool
