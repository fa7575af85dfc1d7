#!/usr/bin/env python3
"""mpegidx index on streams whose PMT changes on the way (written by
make_ts_cases): a --pid that only a later PMT version announces; the
program's video moving to another PID (a second stream of the index); and
moving back (indexing ends there, with a message); a PMT whose CRC fails in
every copy (used, with one warning); a stream of four packets. Every entry
must sit on a packet that starts a PES of its stream's PID.

  pmt_test.py MPEGIDX CASEDIR WORKDIR"""
import json
import os
import subprocess
import sys

PACKET = 188


def run(args, status=0):
    result = subprocess.run(args, capture_output=True, text=True)
    if status is not None and result.returncode != status:
        sys.exit(f"{' '.join(args)}: exit {result.returncode}, wanted {status}: {result.stderr.strip()}")
    return result


def entries(mpegidx, index, pid):
    lines = run([mpegidx, "dump", index, "--json", "--pid", str(pid)]).stdout.splitlines()
    return [json.loads(line) for line in lines]


def check_positions(stream, pid, found, failures, name):
    data = open(stream, "rb").read()
    for entry in found:
        at = entry["position"]
        packet = data[at:at + PACKET]
        packet_pid = ((packet[1] & 0x1F) << 8) | packet[2] if len(packet) == PACKET else None
        if at % PACKET or packet[0] != 0x47 or packet_pid != pid or not packet[1] & 0x40:
            failures.append(f"{name}: entry at byte {at} is no PES start of PID {pid:#x}")


def main():
    mpegidx, cases, work = sys.argv[1:4]
    os.makedirs(work, exist_ok=True)
    failures = []

    def index(name, extra=(), status=0):
        stream = os.path.join(cases, name)
        out = os.path.join(work, name + "".join(extra).replace("-", "") + ".idx")
        result = run([mpegidx, "index", stream, "-o", out] + list(extra), status)
        info = json.loads(run([mpegidx, "info", out, "--json"]).stdout)
        return stream, out, result.stderr, info

    # (stream, options, PIDs the index must hold, entries per PID, words on
    # stderr, each said once)
    cases_table = [
        ("pmt_late.ts", ["--pid", "0x200"], [0x200], [3], []),
        ("pmt_late.ts", [], [0x100], [6], []),
        ("pmt_move.ts", [], [0x100, 0x200], [3, 3],
         ["moved from PID 0x100 to PID 0x200", "stream 2 of the index"]),
        ("pmt_move_back.ts", [], [0x100, 0x200], [3, 3],
         ["moved from PID 0x200 to PID 0x100", "already holds", "indexing ends here"]),
        ("pmt_bad_crc.ts", [], [0x100], [3], ["PMT on PID 0x1000 fails its CRC"]),
        ("pmt_bad_crc.ts", ["--pid", "0x100"], [0x100], [3], ["PMT on PID 0x1000 fails its CRC"]),
        ("four_packets.ts", [], [0x100], [1], []),
    ]
    for name, extra, pids, counts, words in cases_table:
        label = f"{name} {' '.join(extra)}".strip()
        stream, out, stderr, info = index(name, extra)
        if info["pids"] != pids or not info["finished"]:
            failures.append(f"{label}: PIDs {info['pids']} finished {info['finished']}, wanted {pids}")
            continue
        for pid, count in zip(pids, counts):
            found = entries(mpegidx, out, pid)
            if len(found) != count:
                failures.append(f"{label}: {len(found)} entries on {pid:#x}, wanted {count}")
            check_positions(stream, pid, found, failures, label)
        failures += [f"{label}: not once '{w}' in: {stderr.strip()}"
                     for w in words if stderr.count(w) != 1]
    failures += check_cut_of_later_video(mpegidx, cases, work)
    failures += check_cut_warns_of_failed_crc(mpegidx, cases, work)
    if failures:
        sys.exit("\n".join(failures))
    print(f"{len(cases_table)} PMT cases behave")


def check_cut_warns_of_failed_crc(mpegidx, cases, work):
    """cut takes a PMT that fails its CRC in every copy as index does, and
    says so once as index does."""
    out = os.path.join(work, "bad_crc_cut.ts")
    stderr = run([mpegidx, "cut", os.path.join(cases, "pmt_bad_crc.ts"), "--from", "0",
                  "-o", out]).stderr
    words = "PMT on PID 0x1000 fails its CRC in every copy"
    if stderr.count(words) != 1:
        return [f"cut of pmt_bad_crc.ts: not once '{words}' in: {stderr.strip()}"]
    return []


def check_cut_of_later_video(mpegidx, cases, work):
    """cut --pid of a video that a later PMT version announces: the cut's
    PMT holds that video and names a PCR PID the cut carries, so the cut
    indexes as its own index says."""
    out = os.path.join(work, "late_cut.ts")
    run([mpegidx, "cut", os.path.join(cases, "pmt_late.ts"), "--pid", "0x200", "--from", "0",
         "-o", out, "--quiet"])
    data = open(out, "rb").read()
    packets = [data[i:i + 188] for i in range(0, len(data), 188)]
    pmt_packet = next(p for p in packets if ((p[1] & 0x1F) << 8 | p[2]) == 0x1000)
    pmt = pmt_packet[5:]
    pcr_pid = (pmt[8] & 0x1F) << 8 | pmt[9]
    at = 12 + ((pmt[10] & 0x0F) << 8 | pmt[11])
    pids = []
    while at + 5 <= 3 + ((pmt[1] & 0x0F) << 8 | pmt[2]) - 4:
        pids.append((pmt[at + 1] & 0x1F) << 8 | pmt[at + 2])
        at += 5 + ((pmt[at + 3] & 0x0F) << 8 | pmt[at + 4])
    failures = []
    if 0x200 not in pids or pcr_pid not in pids:
        failures.append(f"cut --pid 0x200: the PMT lists {[hex(p) for p in pids]}, PCR {pcr_pid:#x}")
    fresh = out + ".fresh.idx"
    result = run([mpegidx, "index", out, "-o", fresh, "--quiet"], None)
    written = os.path.splitext(out)[0] + ".idx"
    if result.returncode != 0:
        failures.append(f"cut --pid 0x200: index of the cut fails: {result.stderr.strip()}")
    elif open(fresh, "rb").read() != open(written, "rb").read():
        failures.append("cut --pid 0x200: the cut's index is not the one index makes of it")
    return failures


if __name__ == "__main__":
    main()
