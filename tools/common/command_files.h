// The files one command reads and writes, known by what they are (device
// and inode) rather than by how they are spelt, so that no output replaces
// an input or another output: `./a.ts`, `/abs/a.ts`, `x/../a.ts`, a hard
// link and a link to a folder all name the same file.
#pragma once

#include <string>
#include <vector>

namespace vz::tool {

class CommandFiles {
 public:
  // role: how a message names the file ("the stream", "the cut's index").
  void Input(std::string role, std::string path);
  // An output is replaced by renaming a new file over its name, so a
  // symbolic link given as an output is itself replaced: the file it
  // points to is no clash.
  void Output(std::string role, std::string path);
  // Throws ToolError (exit 2), naming both files, at the first output that
  // is an input or another output.
  void Check() const;

 private:
  struct Named {
    std::string role;
    std::string path;
  };
  std::vector<Named> inputs_;
  std::vector<Named> outputs_;
};

}  // namespace vz::tool
