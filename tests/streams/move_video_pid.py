#!/usr/bin/env python3
"""Rewrites a 188-byte transport stream, as ffmpeg writes one with
`-mpegts_flags pat_pmt_at_frames`, so that its video moves to another PID
in the middle, as a broadcaster's does: from the PMT packet in front of the
middle keyframe on, every PMT section is a new version that
lists the video (and the PCR) on the new PID, and every video packet is on
it. The timestamps run on unchanged.

  move_video_pid.py IN OUT [FROM TO]   (default 0x100 0x200)"""
import sys

from psi_crc import crc32  # beside this script

PACKET = 188
PMT_PID = 0x1000  # ffmpeg's


def pid_of(p):
    return (p[1] & 0x1F) << 8 | p[2]


def set_pid(p, pid):
    p[1] = (p[1] & 0xE0) | (pid >> 8)
    p[2] = pid & 0xFF


def keyframe_start(p, video):
    """A packet that starts a video PES with the random_access_indicator."""
    return pid_of(p) == video and p[1] & 0x40 and p[3] & 0x20 and p[4] > 0 and p[5] & 0x40


def moved_pmt(p, old, new):
    """The single-packet PMT section of p as version 1 with old -> new."""
    payload = 4 + (1 + p[4] if p[3] & 0x20 else 0)
    start = payload + 1 + p[payload]  # past the pointer field
    length = ((p[start + 1] & 0x0F) << 8) | p[start + 2]
    section = bytearray(p[start:start + 3 + length - 4])
    section[5] = (section[5] & 0xC1) | (1 << 1)  # version 1, current
    pcr = ((section[8] & 0x1F) << 8) | section[9]
    if pcr == old:
        section[8] = (section[8] & 0xE0) | (new >> 8)
        section[9] = new & 0xFF
    at = 12 + (((section[10] & 0x0F) << 8) | section[11])
    while at + 5 <= len(section):
        if ((section[at + 1] & 0x1F) << 8) | section[at + 2] == old:
            section[at + 1] = (section[at + 1] & 0xE0) | (new >> 8)
            section[at + 2] = new & 0xFF
        at += 5 + (((section[at + 3] & 0x0F) << 8) | section[at + 4])
    section += crc32(section).to_bytes(4, "big")
    p[start:start + len(section)] = section


def main():
    src, dst = sys.argv[1:3]
    old = int(sys.argv[3], 0) if len(sys.argv) > 3 else 0x100
    new = int(sys.argv[4], 0) if len(sys.argv) > 4 else 0x200
    data = bytearray(open(src, "rb").read())
    count = len(data) // PACKET
    packets = [data[i * PACKET:(i + 1) * PACKET] for i in range(count)]
    keys = [i for i in range(count) if keyframe_start(packets[i], old)]
    if len(keys) < 2:
        sys.exit(f"{src}: fewer than two keyframes")
    key = keys[len(keys) // 2]
    move = next((i for i in range(key, -1, -1) if pid_of(packets[i]) == PMT_PID), None)
    if move is None:
        sys.exit(f"{src}: no PMT in front of the keyframe at packet {key}")
    for p in packets[move:]:
        if pid_of(p) == PMT_PID and p[1] & 0x40:
            moved_pmt(p, old, new)
        elif pid_of(p) == old:
            set_pid(p, new)
    open(dst, "wb").write(b"".join(packets))


if __name__ == "__main__":
    main()
