// A new file for a name, written beside it and renamed over it once whole,
// so that the name never shows a half-written file:
// - the temporary name is short enough for any final name the folder takes,
//   and is locked for as long as its writer lives, so that a later run
//   removes the temporaries of writers that were killed;
// - Commit() syncs the file, renames it over the name and syncs the folder,
//   so that after a power loss the name holds the old file or the new one;
// - the new file takes the mode of the file it replaces (a new name gets
//   that of any new file); a symbolic link at the name is itself replaced.
#pragma once

#include <string>

namespace vz::tool {

class Replacement {
 public:
  // Removes temporaries for this name whose writer is gone, then creates
  // one; throws ToolError.
  explicit Replacement(const std::string &final_path);
  Replacement(const Replacement &) = delete;
  Replacement &operator=(const Replacement &) = delete;
  // Removes the temporary unless committed.
  ~Replacement();

  const std::string &path() const { return path_; }
  const std::string &final_path() const { return final_path_; }
  // The temporary, open for reading and writing; it stays this object's.
  int fd() const { return fd_; }
  // Syncs, renames over the final name, syncs the folder; throws ToolError.
  void Commit();

 private:
  std::string final_path_;
  std::string path_;
  int fd_ = -1;
  bool committed_ = false;
};

// For a file written in place under its name (an index followers read while
// it grows): a symbolic link at the name is replaced by an empty file, so
// that the writer's open does not write through it. Throws ToolError.
void ReplaceLinkAt(const std::string &path);

}  // namespace vz::tool
