// A temporary file beside the index, renamed over it once the index is
// finished, so an index name never shows a half-written index.
#pragma once

#include <string>

namespace vz::tool {

class TempIndex {
 public:
  // Creates FINAL.tmp-XXXXXX; throws ToolError.
  explicit TempIndex(const std::string &final_path);
  TempIndex(const TempIndex &) = delete;
  TempIndex &operator=(const TempIndex &) = delete;
  // Removes the file unless committed.
  ~TempIndex();

  const std::string &path() const { return path_; }
  // Renames the file to the final name; throws ToolError.
  void Commit();

 private:
  std::string final_path_;
  std::string path_;
  bool committed_ = false;
};

}  // namespace vz::tool
