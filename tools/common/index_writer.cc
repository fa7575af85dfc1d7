#include "common/index_writer.h"

#include <vector>

#include "common/tool_error.h"

namespace vz::tool {
namespace {

// Writers left open on purpose stay reachable until the process ends (a
// leak checker at exit sees them); the list is never destroyed for that.
std::vector<VZMpegSystemIndex *> &AbandonedWriters() {
  static auto *writers = new std::vector<VZMpegSystemIndex *>();
  return *writers;
}

constexpr size_t kIndexNameExtra = 5;  // room get_index_name needs beyond the name

}  // namespace

std::string DefaultIndexName(const std::string &stream) {
  std::vector<char> name(stream.size() + kIndexNameExtra + 1, '\0');
  const VZStatus status = VZMpegSystemIndex_get_index_name(stream.c_str(), name.data());
  if (status != VZ_OK) throw ToolError(stream + ": cannot name the index: " + StatusName(status));
  return name.data();
}

IndexWriter::IndexWriter(const std::string &path, bool flush) : path_(path) {
  const VZStatus status = VZMpegSystemIndex_create_file(&handle_, path.c_str(), flush ? 1 : 0);
  if (status != VZ_OK) {
    handle_ = nullptr;
    throw ToolError(path + ": cannot create the index: " + DescribeStatus(status));
  }
}

IndexWriter::~IndexWriter() { Abandon(); }

void IndexWriter::Check(VZStatus status, const char *what) const {
  if (status != VZ_OK) throw ToolError(path_ + ": " + what + ": " + DescribeStatus(status));
}

void IndexWriter::PrepareStream(uint32_t pid) {
  Check(VZMpegSystemIndex_prepare_stream_pid(handle_, pid), "cannot add the stream");
}

VZStatus IndexWriter::Add(uint64_t pts, uint64_t position, uint32_t tag, uint64_t base_increment) {
  return VZMpegSystemIndex_add_next_entry(handle_, pts, position, tag, base_increment);
}

void IndexWriter::SetFirstPts(uint64_t pts) {
  Check(VZMpegSystemIndex_set_first_last_pts(handle_, pts, 0, 1), "cannot store the first PTS");
}

void IndexWriter::SetLastPts(uint64_t pts) {
  Check(VZMpegSystemIndex_set_first_last_pts(handle_, 0, pts, 0), "cannot store the last PTS");
}

void IndexWriter::Finish() {
  Check(VZMpegSystemIndex_close(handle_), "cannot finish the index");
  handle_ = nullptr;
}

void IndexWriter::Abandon() {
  if (handle_ == nullptr) return;
  AbandonedWriters().push_back(handle_);
  handle_ = nullptr;
}

}  // namespace vz::tool
