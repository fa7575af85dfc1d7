/*
 * expected_index_bytes.c - lays out, from the format's rules alone, the bytes
 * of the two files examples/own_platform writes, and compares them with the
 * files the example wrote. It includes nothing of the library: every size and
 * offset below is written out from docs/index-format.md.
 *
 *   expected_index_bytes --check EMPTY.idx THREE.idx   compare; exit 0 if equal
 *   expected_index_bytes --write DIR                   write DIR/expected-*.idx
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Header: magic (4), version (4), flush flag (1), finished (1). */
#define HEADER_SIZE 10u
/* Stream record: present (1), PID (4), section table position (4),
 * first PTS (8), last PTS (8); a fixed table of 32 follows the header. */
#define STREAM_RECORD 25u
#define STREAM_TABLE_END (HEADER_SIZE + 32u * STREAM_RECORD) /* 810 */
/* Section record: present (1), start (8), last (8), base (8),
 * block position (4), coarse count (4), fine count (4); 256 per stream. */
#define SECTION_RECORD 37u
#define SECTION_TABLE_END (STREAM_TABLE_END + 256u * SECTION_RECORD) /* 10282 */
/* Data block: 16 coarse records of key (4), first fine (4), fine count (4),
 * then fine records of offset (4), position (8), tag (4). */
#define COARSE_RECORD 12u
#define FINE_RECORD 16u
#define COARSE_BLOCK (16u * COARSE_RECORD)

/* What the example writes (examples/own_platform/own_platform.c). */
#define PID 0x100u
static const uint64_t pts[3] = {0u, 100u, (1u << 19) + 100u};
static const uint64_t position[3] = {0x1000u, 0x100002345u, 0x2FEDCBA98u};
static const uint32_t tag[3] = {0x11111111u, 0x22222222u, 0x33333333u};

static void put8(uint8_t *at, uint8_t v) { at[0] = v; }

static void put32(uint8_t *at, uint32_t v) {
  at[0] = (uint8_t)(v >> 24);
  at[1] = (uint8_t)(v >> 16);
  at[2] = (uint8_t)(v >> 8);
  at[3] = (uint8_t)v;
}

static void put64(uint8_t *at, uint64_t v) {
  put32(at, (uint32_t)(v >> 32));
  put32(at + 4, (uint32_t)v);
}

struct image {
  uint8_t *bytes;
  size_t size;
};

static struct image make(size_t size) {
  struct image im;
  im.bytes = calloc(size, 1);
  im.size = size;
  if (im.bytes == NULL) {
    fprintf(stderr, "out of memory\n");
    exit(2);
  }
  return im;
}

/* Header and stream record 0, common to both files. The first and last PTS
 * of the stream stay 0: the example never calls set_first_last_pts. */
static void header_and_stream(struct image *im, uint8_t flush_flag) {
  uint8_t *s = im->bytes + HEADER_SIZE;
  put32(im->bytes + 0, 0x12DEAD34u);
  put32(im->bytes + 4, 4u);
  put8(im->bytes + 8, flush_flag);
  put8(im->bytes + 9, 1u); /* finished: set by close */
  put8(s + 0, 1u);
  put32(s + 1, PID);
  put32(s + 5, STREAM_TABLE_END);
  put64(s + 9, 0u);
  put64(s + 17, 0u);
}

/* (i) create (flush flag 0), prepare_stream_pid(0x100), close. */
static struct image expected_empty(void) {
  struct image im = make(SECTION_TABLE_END);
  header_and_stream(&im, 0u);
  return im;
}

/* (ii) create (flush flag 1), prepare_stream_pid(0x100), three entries, close.
 * Relative PTS = key * 2^19 + offset: entries 0 and 1 fall in key 0, entry 2
 * in key 1, all in section 0 (no base increment). */
static struct image expected_three(void) {
  const uint32_t block = SECTION_TABLE_END;
  struct image im = make(SECTION_TABLE_END + COARSE_BLOCK + 3u * FINE_RECORD);
  uint8_t *section = im.bytes + STREAM_TABLE_END;
  uint8_t *coarse = im.bytes + block;
  uint8_t *fine = im.bytes + block + COARSE_BLOCK;
  unsigned i;
  header_and_stream(&im, 1u);

  put8(section + 0, 1u);
  put64(section + 1, pts[0]); /* start: relative PTS of the first entry */
  put64(section + 9, pts[2]); /* last: relative PTS of the last entry */
  put64(section + 17, 0u);    /* PTS base */
  put32(section + 25, block); /* data block position */
  put32(section + 29, 2u);    /* coarse records in use */
  put32(section + 33, 3u);    /* fine records in use */

  put32(coarse + 0, 0u); /* key 0: fine records 0 and 1 */
  put32(coarse + 4, 0u);
  put32(coarse + 8, 2u);
  put32(coarse + 12, 1u); /* key 1: fine record 2 */
  put32(coarse + 16, 2u);
  put32(coarse + 20, 1u);
  /* coarse records 2 to 15 stay zero */

  for (i = 0; i < 3; ++i) {
    uint8_t *f = fine + i * FINE_RECORD;
    put32(f + 0, (uint32_t)(pts[i] & ((1u << 19) - 1u)));
    put64(f + 4, position[i]);
    put32(f + 12, tag[i]);
  }
  return im;
}

static int compare(const char *path, const struct image *want) {
  FILE *f = fopen(path, "rb");
  uint8_t *got;
  size_t size = 0;
  size_t i;
  size_t common;
  int shown = 0;
  if (f == NULL) {
    fprintf(stderr, "%s: cannot open\n", path);
    return 0;
  }
  got = malloc(want->size + 1);
  if (got == NULL) {
    fclose(f);
    return 0;
  }
  size = fread(got, 1, want->size + 1, f);
  fclose(f);
  common = size < want->size ? size : want->size;
  for (i = 0; i < common; ++i) {
    if (got[i] != want->bytes[i]) {
      if (shown < 16) {
        fprintf(stderr, "%s: offset %lu: byte 0x%02x, expected 0x%02x\n", path, (unsigned long)i,
                got[i], want->bytes[i]);
      }
      ++shown;
    }
  }
  if (size != want->size) {
    fprintf(stderr, "%s: %lu%s bytes, expected %lu\n", path, (unsigned long)size,
            size > want->size ? " or more" : "", (unsigned long)want->size);
  }
  free(got);
  if (shown == 0 && size == want->size) {
    printf("%s: %lu bytes as expected\n", path, (unsigned long)size);
    return 1;
  }
  if (shown > 0) {
    fprintf(stderr, "%s: %d byte(s) differ\n", path, shown);
  }
  return 0;
}

static int write_image(const char *dir, const char *name, const struct image *im) {
  char path[4096];
  FILE *f;
  if ((size_t)snprintf(path, sizeof path, "%s/%s", dir, name) >= sizeof path) {
    return 0;
  }
  f = fopen(path, "wb");
  if (f == NULL || fwrite(im->bytes, 1, im->size, f) != im->size) {
    fprintf(stderr, "%s: cannot write\n", path);
    if (f != NULL) {
      fclose(f);
    }
    return 0;
  }
  printf("wrote %s (%lu bytes)\n", path, (unsigned long)im->size);
  return fclose(f) == 0;
}

int main(int argc, char **argv) {
  struct image empty = expected_empty();
  struct image three = expected_three();
  int ok;
  if (argc == 4 && strcmp(argv[1], "--check") == 0) {
    ok = compare(argv[2], &empty);
    ok = compare(argv[3], &three) && ok;
  } else if (argc == 3 && strcmp(argv[1], "--write") == 0) {
    ok = write_image(argv[2], "expected-empty.idx", &empty) &&
         write_image(argv[2], "expected-three.idx", &three);
  } else {
    fprintf(stderr,
            "usage: expected_index_bytes --check EMPTY.idx THREE.idx\n"
            "       expected_index_bytes --write DIR\n");
    return 2;
  }
  free(empty.bytes);
  free(three.bytes);
  return ok ? 0 : 1;
}
