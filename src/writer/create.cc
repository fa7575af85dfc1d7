/*
 * Lays down the fixed front of a new index, the header and then a zeroed stream table, in one
 * forward pass, and builds the writer handle only after both are written. The file positions read
 * after each step become the handle's starting write positions. No stream exists yet, so entries
 * are refused until one is prepared.
 */
#include "core/coding.h"
#include "core/file_io.h"
#include "core/format.h"
#include "core/handle.h"
#include "core/status.h"

namespace {

using namespace vz::format;

VZStatus WriteHeader(VZFile file, uint8_t flush_flag) {
  uint8_t magic[4];
  uint8_t version[4];
  vz::PutBe32(magic, kMagic);
  vz::PutBe32(version, kVersion);
  const uint8_t finished = 0;
  // Creation never flushes, whatever the flag says.
  VZ_RETURN_IF_ERROR(vz::WriteAll(file, false, magic, sizeof magic));
  VZ_RETURN_IF_ERROR(vz::WriteAll(file, false, version, sizeof version));
  VZ_RETURN_IF_ERROR(vz::WriteAll(file, false, &flush_flag, 1));
  return vz::WriteAll(file, false, &finished, 1);
}

VZStatus WriteEmptyStreamTable(VZFile file) {
  const uint8_t empty[kStreamRecordSize] = {};
  for (uint32_t i = 0; i < kMaxStreams; ++i) {
    VZ_RETURN_IF_ERROR(vz::WriteAll(file, false, empty, sizeof empty));
  }
  return VZ_OK;
}

}  // namespace

extern "C" VZStatus VZMpegSystemIndex_create(VZMpegSystemIndex **handle_out, VZFile file,
                                             uint8_t flush_flag) {
  if (handle_out == nullptr || file == 0) {
    return VZ_INVALID_POINTER;
  }
  VZ_RETURN_IF_ERROR(WriteHeader(file, flush_flag));
  uint64_t header_end = 0;
  VZ_RETURN_IF_ERROR(VZGetCurrentPositionOfFile(file, &header_end));
  VZ_RETURN_IF_ERROR(WriteEmptyStreamTable(file));
  uint64_t stream_table_end = 0;
  VZ_RETURN_IF_ERROR(VZGetCurrentPositionOfFile(file, &stream_table_end));

  auto *handle = vz::MakeHandle(vz::Role::kWriter);
  if (handle == nullptr) {
    return VZ_NO_MEMORY;
  }
  handle->flush_each_write = flush_flag;
  handle->state = vz::kStateCreated;
  handle->file = file;
  // The first stream's record goes where the header ends and its section table where the stream
  // table ends: offsets 10 and 810 for a file begun at 0, with a 10-byte header and 32 records of
  // 25 bytes.
  handle->writer.stream_record_end = header_end;
  handle->writer.section_table_start = stream_table_end;
  handle->writer.append_end = stream_table_end;
  *handle_out = handle;
  return VZ_OK;
}
