/*
 * own_platform.c - a C99 host that brings its own platform.
 *
 * libvzmpegindex does no file, memory or string work of its own: it calls
 * the functions declared in vz_platform.h and leaves them for the host
 * process to define. This host defines all of them with stdio and stdlib
 * (a table of FILE* handles), links libvzmpegindex.so and nothing else of
 * ours, and writes two index files:
 *
 *   DIR/empty.idx  create (flush flag 0), prepare_stream_pid(0x100), close
 *   DIR/three.idx  create (flush flag 1), prepare_stream_pid(0x100), three
 *                  entries (PTS 0, 100 and 2^19 + 100), close
 *
 * then reads three.idx back through the same platform (load_file, walk,
 * seek) and checks what it reads. The project's tests compare both files
 * byte for byte with bytes laid out from the format's rules
 * (tests/packaging/expected_index_bytes.c, docs/index-format.md).
 *
 * Usage: own_platform [DIR]      (DIR defaults to the current directory)
 * Exit status: 0 when everything was written and read back as expected.
 */
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vz_mpeg_system_index.h"
#include "vz_platform.h"

/* ==== The platform ======================================================== */

/* Statuses of this platform, distinct from the library's (6 to 49): the
 * library passes them through to its caller unchanged. */
#define OWN_BAD_HANDLE 3001 /* 0, closed, or never issued */
#define OWN_IO_ERROR 3002   /* stdio reported an error */
#define OWN_BAD_ORIGIN 3003 /* seek origin neither 0 nor 2 */
#define OWN_BAD_OFFSET 3004 /* seek target beyond what fseek takes */

#define OWN_MAX_FILES 64

enum own_last_op { OWN_OP_NONE, OWN_OP_READ, OWN_OP_WRITE };

struct own_file {
  FILE *stream; /* null while the slot is free */
  int writable;
  enum own_last_op last_op;
};

/* Handle n names slot n - 1, so 0 is never a handle. */
static struct own_file own_files[OWN_MAX_FILES];

static struct own_file *own_lookup(VZFile file) {
  if (file == 0 || file > OWN_MAX_FILES || own_files[file - 1].stream == NULL) {
    return NULL;
  }
  return &own_files[file - 1];
}

/* C requires a positioning call between reading and writing on one stream. */
static int own_switch(struct own_file *f, enum own_last_op op) {
  int result = 0;
  if (f->last_op != OWN_OP_NONE && f->last_op != op) {
    result = fseek(f->stream, 0L, SEEK_CUR);
  }
  f->last_op = op;
  return result;
}

/* Mode 0 (VZ_OPEN_READ): an existing file, for reading. Mode 1
 * (VZ_OPEN_WRITE): created or truncated, for writing and reading back. */
VZFile VZOpenFile(const char *name, uint32_t mode) {
  const char *how;
  uint32_t i;
  if (name == NULL) {
    return 0;
  }
  if (mode == VZ_OPEN_READ) {
    how = "rb";
  } else if (mode == VZ_OPEN_WRITE) {
    how = "w+b";
  } else {
    return 0;
  }
  for (i = 0; i < OWN_MAX_FILES; ++i) {
    if (own_files[i].stream == NULL) {
      FILE *stream = fopen(name, how);
      if (stream == NULL) {
        return 0;
      }
      own_files[i].stream = stream;
      own_files[i].writable = mode == VZ_OPEN_WRITE;
      own_files[i].last_op = OWN_OP_NONE;
      return (VZFile)(i + 1);
    }
  }
  return 0; /* table full */
}

void VZCloseFile(VZFile file) {
  struct own_file *f = own_lookup(file);
  if (f != NULL) {
    fclose(f->stream);
    f->stream = NULL;
  }
}

/* Fewer bytes than asked only at the end of the file, with VZ_OK. */
VZStatus VZReadFile(VZFile file, void *buffer, uint32_t size, uint32_t *count) {
  struct own_file *f = own_lookup(file);
  size_t moved;
  if (f == NULL) {
    return OWN_BAD_HANDLE;
  }
  if (count == NULL || (buffer == NULL && size > 0)) {
    return VZ_INVALID_POINTER;
  }
  if (own_switch(f, OWN_OP_READ) != 0) {
    *count = 0;
    return OWN_IO_ERROR;
  }
  moved = fread(buffer, 1, size, f->stream);
  *count = (uint32_t)moved;
  if (moved < size && ferror(f->stream)) {
    clearerr(f->stream);
    return OWN_IO_ERROR;
  }
  return VZ_OK;
}

/* Every write is handed to the system at once (fflush): stdio would
 * otherwise hold it back, and the library promises readers of the file that
 * an entry is there when add_next_entry returns. */
VZStatus VZWriteFile(VZFile file, const void *buffer, uint32_t size, uint32_t *count) {
  struct own_file *f = own_lookup(file);
  size_t moved;
  if (f == NULL) {
    return OWN_BAD_HANDLE;
  }
  if (count == NULL || (buffer == NULL && size > 0)) {
    return VZ_INVALID_POINTER;
  }
  if (!f->writable) {
    *count = 0;
    return OWN_IO_ERROR;
  }
  if (own_switch(f, OWN_OP_WRITE) != 0) {
    *count = 0;
    return OWN_IO_ERROR;
  }
  moved = fwrite(buffer, 1, size, f->stream);
  *count = (uint32_t)moved;
  if (moved < size || fflush(f->stream) != 0) {
    clearerr(f->stream);
    return OWN_IO_ERROR;
  }
  return VZ_OK;
}

/* Origin 0 counts from the start, 2 from the end. */
VZStatus VZSeekFile(VZFile file, uint64_t offset, uint32_t origin) {
  struct own_file *f = own_lookup(file);
  int whence;
  if (f == NULL) {
    return OWN_BAD_HANDLE;
  }
  if (origin == VZ_SEEK_START) {
    whence = SEEK_SET;
  } else if (origin == VZ_SEEK_END) {
    whence = SEEK_END;
  } else {
    return OWN_BAD_ORIGIN;
  }
  if (offset > (uint64_t)LONG_MAX) {
    return OWN_BAD_OFFSET;
  }
  if (fseek(f->stream, (long)offset, whence) != 0) {
    return OWN_IO_ERROR;
  }
  f->last_op = OWN_OP_NONE;
  return VZ_OK;
}

/* stdio can only hand data to the system; a host that needs the data on
 * disk would call fsync() here (libvzplatform calls fdatasync). */
void VZFlushFile(VZFile file) {
  struct own_file *f = own_lookup(file);
  if (f != NULL) {
    fflush(f->stream);
  }
}

VZStatus VZGetCurrentPositionOfFile(VZFile file, uint64_t *position) {
  struct own_file *f = own_lookup(file);
  long where;
  if (f == NULL) {
    return OWN_BAD_HANDLE;
  }
  if (position == NULL) {
    return VZ_INVALID_POINTER;
  }
  where = ftell(f->stream);
  if (where < 0) {
    return OWN_IO_ERROR;
  }
  *position = (uint64_t)where;
  return VZ_OK;
}

void *VZMalloc(size_t size) { return malloc(size == 0 ? 1 : size); }

void VZFree(void *pointer) { free(pointer); }

void VZMemset(void *pointer, uint8_t value, size_t size) {
  if (pointer != NULL) {
    memset(pointer, value, size);
  }
}

uint32_t VZasciiLength(const char *string) { return string == NULL ? 0 : (uint32_t)strlen(string); }

/* destination receives the first n characters of source, NUL-terminated. */
void VZNCopyAscii(char *destination, const char *source, uint32_t n) {
  uint32_t i = 0;
  if (destination == NULL) {
    return;
  }
  if (source != NULL) {
    for (; i < n && source[i] != '\0'; ++i) {
      destination[i] = source[i];
    }
  }
  destination[i] = '\0';
}

void VZAppendAscii(char *destination, const char *source) {
  if (destination != NULL && source != NULL) {
    strcat(destination, source);
  }
}

/* ==== The host ============================================================ */

#define PID 0x100u
#define KEY_TICKS 524288u /* 2^19: one coarse bucket of relative PTS */

/* The three entries of three.idx: PTS, byte position, tag. Positions above
 * 4 GiB show that the file keeps all 64 bits. */
static const uint64_t entry_pts[3] = {0u, 100u, KEY_TICKS + 100u};
static const uint64_t entry_position[3] = {0x1000u, 0x100002345u, 0x2FEDCBA98u};
static const uint32_t entry_tag[3] = {0x11111111u, 0x22222222u, 0x33333333u};

static int failures = 0;

static int check(VZStatus status, VZStatus wanted, const char *what) {
  if (status != wanted) {
    fprintf(stderr, "own_platform: %s returned %ld, expected %ld\n", what, (long)status,
            (long)wanted);
    ++failures;
    return 0;
  }
  return 1;
}

static void join(char *out, size_t size, const char *dir, const char *name) {
  if ((size_t)snprintf(out, size, "%s/%s", dir, name) >= size) {
    fprintf(stderr, "own_platform: path too long\n");
    exit(1);
  }
}

/* A writer on the host's own file: the file stays the host's to close. */
static int write_index(const char *path, uint8_t flush_flag, unsigned entries) {
  VZMpegSystemIndex *writer = NULL;
  unsigned i;
  VZFile file = VZOpenFile(path, VZ_OPEN_WRITE);
  if (file == 0) {
    fprintf(stderr, "own_platform: cannot create %s\n", path);
    ++failures;
    return 0;
  }
  if (check(VZMpegSystemIndex_create(&writer, file, flush_flag), VZ_OK, "create") &&
      check(VZMpegSystemIndex_prepare_stream_pid(writer, PID), VZ_OK, "prepare_stream_pid")) {
    for (i = 0; i < entries; ++i) {
      check(VZMpegSystemIndex_add_next_entry(writer, entry_pts[i], entry_position[i], entry_tag[i],
                                             0),
            VZ_OK, "add_next_entry");
    }
  }
  if (writer != NULL) {
    check(VZMpegSystemIndex_close(writer), VZ_OK, "close (writer)");
  }
  VZCloseFile(file);
  printf("wrote %s (%u entries)\n", path, entries);
  return failures == 0;
}

static void expect_entry(VZMpegSystemIndex *reader, unsigned i, const char *what) {
  VZMpegSystemIndexEntry entry;
  if (!check(VZMpegSystemIndex_get_current_entry_extended(reader, &entry), VZ_OK, what)) {
    return;
  }
  printf("  %-22s pts %8llu  relative %8llu  position 0x%010llx  tag 0x%08lx\n", what,
         (unsigned long long)entry.pts, (unsigned long long)entry.relative_pts,
         (unsigned long long)entry.position, (unsigned long)entry.tag);
  if (entry.pts != entry_pts[i] || entry.relative_pts != entry_pts[i] ||
      entry.position != entry_position[i] || entry.tag != entry_tag[i]) {
    fprintf(stderr, "own_platform: %s: not entry %u\n", what, i);
    ++failures;
  }
}

/* A reader by name: the library opens (mode 0) and closes the file. */
static void read_back(const char *path) {
  VZMpegSystemIndex *reader = NULL;
  VZMpegSystemIndexInfo info;
  uint64_t pts = 0;
  uint64_t position = 0;
  uint32_t tag = 0;
  unsigned i;
  if (!check(VZMpegSystemIndex_load_file(&reader, path), VZ_OK, "load_file")) {
    return;
  }
  if (check(VZMpegSystemIndex_select_stream_pid(reader, PID), VZ_OK, "select_stream_pid") &&
      check(VZMpegSystemIndex_get_info(reader, &info), VZ_OK, "get_info")) {
    printf("read %s: version %lu, finished %u, %lu stream(s), first PID 0x%lx\n", path,
           (unsigned long)info.version, (unsigned)info.finished, (unsigned long)info.stream_count,
           (unsigned long)info.pids[0]);
    if (info.version != 4 || info.finished != 1 || info.stream_count != 1 || info.pids[0] != PID) {
      fprintf(stderr, "own_platform: unexpected info\n");
      ++failures;
    }
    for (i = 0; i < 3; ++i) {
      if (check(VZMpegSystemIndex_get_next_entry(reader, &pts, &position, &tag), VZ_OK,
                "get_next_entry")) {
        expect_entry(reader, i, "get_next_entry");
      }
    }
    check(VZMpegSystemIndex_get_next_entry(reader, &pts, &position, &tag), VZ_NO_MORE_ENTRIES,
          "get_next_entry past the end");
    if (check(VZMpegSystemIndex_seek(reader, KEY_TICKS + 90u, 0), VZ_OK, "seek")) {
      expect_entry(reader, 2, "seek(2^19 + 90)");
    }
    if (check(VZMpegSystemIndex_seek_ms(reader, 0), VZ_OK, "seek_ms")) {
      expect_entry(reader, 0, "seek_ms(0)");
    }
    if (check(VZMpegSystemIndex_get_next_entry(reader, &pts, &position, &tag), VZ_OK,
              "get_next_entry after seek")) {
      expect_entry(reader, 1, "get_next_entry");
    }
  }
  check(VZMpegSystemIndex_close(reader), VZ_OK, "close (reader)");
}

int main(int argc, char **argv) {
  const char *dir = argc > 1 ? argv[1] : ".";
  char empty_path[4096];
  char three_path[4096];
  char derived[64];

  if (argc > 2) {
    fprintf(stderr, "usage: own_platform [DIR]\n");
    return 2;
  }
  join(empty_path, sizeof empty_path, dir, "empty.idx");
  join(three_path, sizeof three_path, dir, "three.idx");

  /* The string functions at work: the index name for a stream file. */
  if (check(VZMpegSystemIndex_get_index_name("/rec/three.ts", derived), VZ_OK, "get_index_name")) {
    printf("index name of /rec/three.ts: %s\n", derived);
    if (strcmp(derived, "/rec/three.idx") != 0) {
      ++failures;
    }
  }

  write_index(empty_path, 0, 0);
  write_index(three_path, 1, 3);
  if (failures == 0) {
    read_back(three_path);
  }
  if (failures != 0) {
    fprintf(stderr, "own_platform: %d failure(s)\n", failures);
    return 1;
  }
  printf("own_platform: ok\n");
  return 0;
}
