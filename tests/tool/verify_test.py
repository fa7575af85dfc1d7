#!/usr/bin/env python3
"""mpegidx verify: accepts the index of every test stream (plain and
--all-frames, against the stream given and the one beside the index), and
rejects, with a line naming the fault and exit 1, an index whose entry was
moved by one packet, an index of another stream, and a truncated index.

  verify_test.py MPEGIDX LIBINDEX LIBPLATFORM STREAMDIR CASEDIR WORKDIR
Exits 77 (skipped) when the generated streams are missing (no ffmpeg)."""
import ctypes
import glob
import json
import os
import shutil
import subprocess
import sys

SKIPPED = 77
PACKET = 188
U64 = (1 << 64) - 1
VZ_OK = 6


def run(args):
    return subprocess.run(args, capture_output=True, text=True)


def write_index(libindex, path, pid, entries):
    """Writes entries (dump --json objects) through the library."""
    c = ctypes
    lib = c.CDLL(libindex)
    lib.VZMpegSystemIndex_create_file.argtypes = [c.POINTER(c.c_void_p), c.c_char_p, c.c_uint8]
    lib.VZMpegSystemIndex_prepare_stream_pid.argtypes = [c.c_void_p, c.c_uint32]
    lib.VZMpegSystemIndex_add_next_entry.argtypes = [c.c_void_p, c.c_uint64, c.c_uint64, c.c_uint32, c.c_uint64]
    lib.VZMpegSystemIndex_set_first_last_pts.argtypes = [c.c_void_p, c.c_uint64, c.c_uint64, c.c_uint8]
    lib.VZMpegSystemIndex_close.argtypes = [c.c_void_p]
    handle = c.c_void_p()
    assert lib.VZMpegSystemIndex_create_file(c.byref(handle), path.encode(), 0) == VZ_OK
    assert lib.VZMpegSystemIndex_prepare_stream_pid(handle, pid) == VZ_OK
    base = 0
    for entry in entries:
        entry_base = (entry["pts"] - entry["relative_pts"]) & U64
        assert lib.VZMpegSystemIndex_add_next_entry(handle, entry["pts"], entry["position"], entry["tag"],
                                                    (entry_base - base) & U64) == VZ_OK
        base = entry_base
    assert lib.VZMpegSystemIndex_set_first_last_pts(handle, entries[0]["pts"], 0, 1) == VZ_OK
    assert lib.VZMpegSystemIndex_close(handle) == VZ_OK


def main():
    mpegidx, libindex, libplatform, streams, cases, work = sys.argv[1:7]
    if not os.path.exists(os.path.join(streams, "h264.ts")):
        print("generated streams missing (no ffmpeg): skipped")
        sys.exit(SKIPPED)
    ctypes.CDLL(libplatform, mode=ctypes.RTLD_GLOBAL)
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
    found = [json.loads(l) for l in run([mpegidx, "dump", good, "--json"]).stdout.splitlines()]
    moved = [dict(e) for e in found]
    moved[1]["position"] += PACKET
    moved_index = os.path.join(work, "moved.idx")
    write_index(libindex, moved_index, 0x100, moved)
    truncated = os.path.join(work, "truncated.idx")
    data = open(good, "rb").read()
    with open(truncated, "wb") as out:
        out.write(data[:len(data) - 20])
    # (arguments, exit status, words stdout must hold)
    cases_table = [
        (["verify", moved_index, h264], 1, [f"entry 2 (byte {moved[1]['position']})"]),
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
    if failures:
        sys.exit("\n".join(failures))
    print(f"{accepted} indexes accepted, {len(cases_table)} rejections behave")


if __name__ == "__main__":
    main()
