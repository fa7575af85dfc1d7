#!/usr/bin/env python3
"""Indexes a stream with mpegidx and compares the entries with ffprobe's
packet list: every keyframe has exactly one entry with its PTS (modulo
2^33) and position and nothing else is indexed; with --all-frames, every
video packet with a PTS has one.

  ffprobe_compare.py MPEGIDX STREAM WORKDIR [--all-frames] [--pid PID]
Exits 77 (skipped) without ffprobe."""
import json
import os
import shutil
import subprocess
import sys

PTS_MODULUS = 1 << 33
SKIPPED = 77


def run(args):
    result = subprocess.run(args, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"{' '.join(args)} failed ({result.returncode}): {result.stderr.strip()}")
    return result.stdout


def index_entries(mpegidx, stream, index, options):
    run([mpegidx, "index", stream, "-o", index, "--quiet"] + options)
    info = json.loads(run([mpegidx, "info", index, "--json"]))
    if not info["finished"]:
        sys.exit(f"{index}: not finished after indexing")
    pid = info["pids"][0]
    lines = run([mpegidx, "dump", index, "--json"]).splitlines()
    return pid, [json.loads(line) for line in lines]


def ffprobe_packets(stream, pid):
    out = run(["ffprobe", "-v", "error", "-select_streams", f"i:{pid}", "-show_packets",
               "-show_entries", "packet=pts,pos,flags", "-of", "json", stream])
    return [p for p in json.loads(out)["packets"] if "pts" in p]


def main():
    mpegidx, stream, workdir = sys.argv[1:4]
    options = sys.argv[4:]
    all_frames = "--all-frames" in options
    if shutil.which("ffprobe") is None:
        print("ffprobe not found: skipped")
        sys.exit(SKIPPED)
    os.makedirs(workdir, exist_ok=True)
    name = os.path.basename(stream) + "".join(o.strip("-") for o in options) + ".idx"
    pid, entries = index_entries(mpegidx, stream, os.path.join(workdir, name), options)
    packets = ffprobe_packets(stream, pid)
    wanted = [p for p in packets if all_frames or "K" in p["flags"]]
    expected = sorted((int(p["pts"]) % PTS_MODULUS, int(p["pos"])) for p in wanted)
    got = sorted((e["pts"] % PTS_MODULUS, e["position"]) for e in entries)
    if not expected:
        sys.exit(f"{stream}: ffprobe lists no packets to compare with")
    if got != expected:
        missing = sorted(set(expected) - set(got))
        extra = sorted(set(got) - set(expected))
        sys.exit(f"{stream}: {len(got)} entries, ffprobe {len(expected)}; "
                 f"missing {missing[:10]}, extra {extra[:10]}")
    if not all_frames and not all(e["random_access"] for e in entries):
        sys.exit(f"{stream}: an entry is not tagged as a random-access point")
    print(f"{stream}: {len(got)} entries match ffprobe (PID {pid})")


if __name__ == "__main__":
    main()
