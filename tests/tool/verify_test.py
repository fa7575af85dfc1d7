#!/usr/bin/env python3
"""mpegidx verify: accepts the index of every test stream (plain and
--all-frames, against the stream given and the one beside the index), and
rejects, with a line naming the fault and exit 1, an index whose entry was
moved by one packet, an index of another stream, and a truncated index.

  verify_test.py MPEGIDX STREAMDIR CASEDIR WORKDIR
Exits 77 (skipped) when the generated streams are missing (no ffmpeg)."""
import glob
import json
import os
import shutil
import subprocess
import sys

SKIPPED = 77
PACKET = 188
# Offsets of the index format (docs/index-format.md).
MAGIC = 0
FINISHED = 9
STREAM_TABLE = 10
STREAM_SECTION_TABLE = 5
STREAM_FIRST_PTS = 9
SECTION_START = 1
SECTION_LAST = 9
SECTION_BASE = 17
SECTION_BLOCK = 25
SECTION_COARSE_COUNT = 29
SECTION_FINE_COUNT = 33
COARSE_FIRST_FINE = 4
COARSE_FINE_COUNT = 8
COARSE_RECORD = 12
COARSE_BLOCK = 192
FINE_RECORD = 16
FINE_OFFSET = 0
FINE_POSITION = 4


def mutated(index, out, edits):
    """Writes index with fields changed: edits maps a field to a function
    of its old value. Fields are (record, offset, size) with record one of
    'file', 'stream', 'section', 'coarse', 'fine' (the first of each)."""
    data = bytearray(open(index, "rb").read())
    get = lambda at, size: int.from_bytes(data[at:at + size], "big")
    table = get(STREAM_TABLE + STREAM_SECTION_TABLE, 4)
    block = get(table + SECTION_BLOCK, 4)
    bases = {"file": 0, "stream": STREAM_TABLE, "section": table, "coarse": block,
             "fine": block + COARSE_BLOCK}
    for (record, offset, size), change in edits.items():
        at = bases[record] + offset
        data[at:at + size] = (change(get(at, size)) % (1 << (8 * size))).to_bytes(size, "big")
    open(out, "wb").write(bytes(data))


def run(args):
    return subprocess.run(args, capture_output=True, text=True)


def move_entry(index, moved, number, by):
    """Moves entry `number` (from 0) of the first stream's first section by
    `by` bytes, editing the fine record in place (docs/index-format.md)."""
    data = bytearray(open(index, "rb").read())
    be32 = lambda at: int.from_bytes(data[at:at + 4], "big")
    table = be32(STREAM_TABLE + STREAM_SECTION_TABLE)
    block = be32(table + SECTION_BLOCK)
    at = block + COARSE_BLOCK + number * FINE_RECORD + FINE_POSITION
    position = int.from_bytes(data[at:at + 8], "big") + by
    data[at:at + 8] = position.to_bytes(8, "big")
    open(moved, "wb").write(bytes(data))
    return position


def main():
    mpegidx, streams, cases, work = sys.argv[1:5]
    if not os.path.exists(os.path.join(streams, "h264.ts")):
        print("generated streams missing (no ffmpeg): skipped")
        sys.exit(SKIPPED)
    os.makedirs(work, exist_ok=True)
    failures = []
    inputs = sorted(glob.glob(os.path.join(streams, "*.ts")) + glob.glob(os.path.join(streams, "*.m2ts")) +
                    glob.glob(os.path.join(cases, "*.ts")))
    inputs = [s for s in inputs if "audio_only" not in s]
    accepted = 0
    for stream in inputs:
        for extra in ([], ["--all-frames"]):
            index = os.path.join(work, os.path.basename(stream) + "".join(extra) + ".idx")
            subprocess.run([mpegidx, "index", stream, "-o", index, "--quiet"] + extra, check=True)
            result = run([mpegidx, "verify", index, stream, "--json"])
            report = json.loads(result.stdout) if result.stdout else {}
            if result.returncode != 0 or not report.get("ok") or report.get("entries", 0) == 0:
                failures.append(f"verify {index} {stream}: exit {result.returncode}: {result.stdout}{result.stderr}")
            accepted += 1

    # The stream beside the index, found by name.
    beside = os.path.join(work, "beside.ts")
    shutil.copy(os.path.join(streams, "h264.ts"), beside)
    subprocess.run([mpegidx, "index", beside, "--quiet"], check=True)
    result = run([mpegidx, "verify", os.path.join(work, "beside.idx")])
    if result.returncode != 0 or "checked against " + beside not in result.stdout:
        failures.append(f"verify beside.idx: exit {result.returncode}: {result.stdout}")

    good = os.path.join(work, "h264.ts.idx")
    h264 = os.path.join(streams, "h264.ts")
    moved_index = os.path.join(work, "moved.idx")
    moved_position = move_entry(good, moved_index, 1, PACKET)
    truncated = os.path.join(work, "truncated.idx")
    data = open(good, "rb").read()
    with open(truncated, "wb") as out:
        out.write(data[:len(data) - 20])
    # (arguments, exit status, words stdout must hold)
    cases_table = [
        (["verify", moved_index, h264], 1, [f"entry 2 (byte {moved_position})"]),
        (["verify", good, os.path.join(streams, "mpeg2.ts")], 1, ["entry 1", "PES"]),
        (["verify", truncated, h264], 1, ["truncated"]),
        (["verify"], 2, []),
    ]
    for args, status, words in cases_table:
        result = run([mpegidx] + args)
        problems = [f"exit {result.returncode}, wanted {status}"] if result.returncode != status else []
        problems += [f"no '{w}'" for w in words if w not in result.stdout]
        if status == 1:
            report = json.loads(run([mpegidx] + args + ["--json"]).stdout)
            if report["ok"] or not report["problems"]:
                problems.append(f"--json: {report}")
        if problems:
            failures.append(f"mpegidx {' '.join(args)}: {'; '.join(problems)}\n  {result.stdout}{result.stderr}")
    # One valid index, one field changed at a time: (field, change, exit, words).
    size = os.path.getsize(good)
    mutations = [
        (("file", MAGIC, 4), lambda v: v + 1, 1, "bad magic"),
        (("file", FINISHED, 1), lambda v: 0, 0, "unfinished"),
        (("stream", STREAM_FIRST_PTS, 8), lambda v: v + 1, 1, "first PTS"),
        (("section", SECTION_START, 8), lambda v: v + 1, 1, "starts at relative PTS"),
        (("section", SECTION_LAST, 8), lambda v: v + 1, 1, "ends at relative PTS"),
        (("section", SECTION_BASE, 8), lambda v: v + (1 << 40), 1, "more than 33 bits"),
        (("section", SECTION_BLOCK, 4), lambda v: size, 1, "truncated"),
        (("section", SECTION_COARSE_COUNT, 4), lambda v: 17, 1, "more than 16"),
        (("section", SECTION_FINE_COUNT, 4), lambda v: v - 1, 1, "buckets hold"),
        (("coarse", COARSE_FIRST_FINE, 4), lambda v: v + 1, 1, "starts at entry 1"),
        (("fine", FINE_OFFSET, 4), lambda v: 1 << 19, 1, "outside its bucket"),
    ]
    for field, change, status, words in mutations:
        out = os.path.join(work, f"mutated_{field[0]}_{field[1]}.idx")
        mutated(good, out, {field: change})
        result = run([mpegidx, "verify", out, h264])
        if result.returncode != status or words not in result.stdout:
            failures.append(f"{field}: exit {result.returncode}, wanted {status} and '{words}':\n  {result.stdout}")
    # Fields that only together make an index promise more entries than its
    # bytes hold: verify must say so, not read billions of them.
    second_bucket = COARSE_RECORD
    combined = [
        ({("section", SECTION_COARSE_COUNT, 4): lambda v: 2,
          ("coarse", COARSE_FINE_COUNT, 4): lambda v: 0xFFFFFFF0,
          ("coarse", second_bucket + COARSE_FINE_COUNT, 4): lambda v: 4}, "bucket 1 starts at entry"),
    ]
    for n, (edits, words) in enumerate(combined):
        out = os.path.join(work, f"combined_{n}.idx")
        mutated(good, out, edits)
        try:
            result = subprocess.run([mpegidx, "verify", out, h264], capture_output=True, text=True,
                                    timeout=60)
        except subprocess.TimeoutExpired:
            failures.append(f"combined case {n}: verify did not end within 60 s")
            continue
        if result.returncode != 1 or words not in result.stdout:
            failures.append(f"combined case {n}: exit {result.returncode}, wanted 1 and '{words}':\n"
                            f"  {result.stdout}{result.stderr}")
    # A recording's name need not be UTF-8 (Latin-1 names from older boxes):
    # the JSON reports are still made, the name's odd bytes replaced.
    latin1 = os.path.join(os.fsencode(work), b"caf\xe9.idx")
    shutil.copy(good, latin1)
    for command, status in ((["verify", latin1, h264, "--json"], 0), (["info", latin1, "--json"], 0)):
        result = subprocess.run([mpegidx] + command, capture_output=True)
        try:
            report = json.loads(result.stdout.decode("utf-8"))
        except ValueError:
            report = None
        if result.returncode != status or not isinstance(report, dict):
            failures.append(f"{command[0]} --json on a Latin-1 name: exit {result.returncode}: "
                            f"{result.stdout[:200]!r} {result.stderr[:300]!r}")
    if failures:
        sys.exit("\n".join(failures))
    rejections = len(cases_table) + len(mutations) + len(combined)
    print(f"{accepted} indexes accepted, {rejections} rejections behave")


if __name__ == "__main__":
    main()
