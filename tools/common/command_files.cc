#include "common/command_files.h"

#include <sys/stat.h>

#include <optional>

#include "common/tool_error.h"

namespace vz::tool {
namespace {

struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId &) const = default;
};

std::optional<FileId> IdOf(const std::string &path, bool follow_link) {
  struct stat info {};
  const int result = follow_link ? stat(path.c_str(), &info) : lstat(path.c_str(), &info);
  if (result != 0) return std::nullopt;
  return FileId{info.st_dev, info.st_ino};
}

// Where a name lives, for names with no file yet: its folder's identity and
// its last component.
struct Slot {
  FileId folder;
  std::string name;
  bool operator==(const Slot &) const = default;
};

std::optional<Slot> SlotOf(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::optional<FileId> id = IdOf(folder, true);
  if (!id) return std::nullopt;
  return Slot{*id, name};
}

template <typename T>
bool BothEqual(const std::optional<T> &a, const std::optional<T> &b) {
  return a && b && *a == *b;
}

// Whether writing `output` by renaming over its name would replace `other`:
// the same name, or the same file under another name.
bool Clashes(const std::string &output, const std::string &other, bool other_is_input) {
  if (BothEqual(SlotOf(output), SlotOf(other))) return true;
  const std::optional<FileId> written = IdOf(output, false);
  if (BothEqual(written, IdOf(other, false))) return true;
  // An input is read through its links: its file is what must stay.
  return other_is_input && BothEqual(written, IdOf(other, true));
}

}  // namespace

void CommandFiles::Input(std::string role, std::string path) {
  inputs_.push_back({std::move(role), std::move(path)});
}

void CommandFiles::Output(std::string role, std::string path) {
  outputs_.push_back({std::move(role), std::move(path)});
}

void CommandFiles::Check() const {
  for (size_t i = 0; i < outputs_.size(); ++i) {
    const Named &output = outputs_[i];
    for (const Named &input : inputs_) {
      if (Clashes(output.path, input.path, true)) {
        throw ToolError(output.path + ": " + output.role + " would replace " + input.role + " " +
                            input.path + " (the same file); give another name",
                        kExitUsage);
      }
    }
    for (size_t j = 0; j < i; ++j) {
      const Named &earlier = outputs_[j];
      if (Clashes(output.path, earlier.path, false)) {
        throw ToolError(output.path + ": " + output.role + " and " + earlier.role + " " +
                            earlier.path + " would be the same file; give another name",
                        kExitUsage);
      }
    }
  }
}

}  // namespace vz::tool
