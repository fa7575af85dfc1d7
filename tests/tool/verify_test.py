#!/usr/bin/env python3
"""mpegidx verify: accepts the index of every test stream (plain and
--all-frames, against the stream given and the one beside the index), and
rejects, with a line naming the fault and exit 1, an index whose entry was
moved by one packet, an index of another stream, and a truncated index.

  verify_test.py MPEGIDX INDEX_FIELD STREAMDIR CASEDIR WORKDIR
INDEX_FIELD is the tests' raw reader of the index file (tests/support), which
makes the damaged indexes. Exits 77 (skipped) when the generated streams are missing (no ffmpeg)."""
import glob
import json
import os
import shutil
import subprocess
import sys

SKIPPED = 77
PACKET = 188


def edited(index_field, index, out, *edits):
    """Writes out: index with fields changed, each edit (record, number,
    field, change) as index_field takes them (change +N, -N or N). Returns
    the last field's new value."""
    source = index
    for edit in edits:
        result = subprocess.run([index_field, source, out] + [str(part) for part in edit],
                                capture_output=True, text=True, check=True)
        source = out
    return int(result.stdout)


def run(args):
    return subprocess.run(args, capture_output=True, text=True)


def main():
    mpegidx, index_field, streams, cases, work = sys.argv[1:6]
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
    # Entry 2 moved by one packet.
    moved_position = edited(index_field, good, moved_index, ("fine", 1, "position", f"+{PACKET}"))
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
    # One valid index, one field of the first record of its kind changed at a
    # time: (record, field, change, exit, words).
    size = os.path.getsize(good)
    mutations = [
        ("header", "magic", "+1", 1, "bad magic"),
        ("header", "finished", "0", 0, "unfinished"),
        ("stream", "first_pts", "+1", 1, "first PTS"),
        ("section", "start", "+1", 1, "starts at relative PTS"),
        ("section", "last", "+1", 1, "ends at relative PTS"),
        ("section", "base", f"+{1 << 40}", 1, "more than 33 bits"),
        ("section", "block", size, 1, "truncated"),
        ("section", "coarse_count", 17, 1, "more than 16"),
        ("section", "fine_count", "-1", 1, "buckets hold"),
        ("coarse", "first_fine", "+1", 1, "starts at entry 1"),
        ("fine", "offset", 1 << 19, 1, "outside its bucket"),
    ]
    for record, field, change, status, words in mutations:
        out = os.path.join(work, f"mutated_{record}_{field}.idx")
        edited(index_field, good, out, (record, 0, field, change))
        result = run([mpegidx, "verify", out, h264])
        if result.returncode != status or words not in result.stdout:
            failures.append(f"{record} {field}: exit {result.returncode}, wanted {status} and '{words}':\n  {result.stdout}")
    # Fields that only together make an index promise more entries than its
    # bytes hold: verify must say so, not read billions of them.
    combined = [
        ((("section", 0, "coarse_count", 2), ("coarse", 0, "fine_count", 0xFFFFFFF0),
          ("coarse", 1, "fine_count", 4)), "bucket 1 starts at entry"),
    ]
    for n, (edits, words) in enumerate(combined):
        out = os.path.join(work, f"combined_{n}.idx")
        edited(index_field, good, out, *edits)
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
