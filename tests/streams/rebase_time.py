#!/usr/bin/env python3
"""Rewrites a 188-byte transport stream so that its time base changes in
the middle of a GOP, as a broadcast's does: from the first video PES after
the middle of the file that is no keyframe on, every PTS, DTS and PCR moves
back by an hour (modulo 2^33), and the first PCR after it carries the
discontinuity_indicator. The pictures decode on as before.

  rebase_time.py IN OUT [VIDEO_PID]   (default 0x100)"""
import sys

PACKET = 188
SHIFT = -3600 * 90000
MASK = (1 << 33) - 1


def read_ts(field):
    return ((field[0] >> 1) & 7) << 30 | field[1] << 22 | (field[2] >> 1) << 15 | \
        field[3] << 7 | field[4] >> 1


def write_ts(p, at, value):
    p[at] = (p[at] & 0xF1) | ((value >> 30) & 7) << 1
    p[at + 1] = (value >> 22) & 0xFF
    p[at + 2] = ((value >> 15) & 0x7F) << 1 | (p[at + 2] & 1)
    p[at + 3] = (value >> 7) & 0xFF
    p[at + 4] = (value & 0x7F) << 1 | (p[at + 4] & 1)


def payload_offset(p):
    return 4 + (1 + p[4] if p[3] & 0x20 else 0)


def shift_packet(p, first_pcr):
    """Moves the PCR and a PES start's PTS and DTS; returns whether a PCR was moved."""
    moved_pcr = False
    if p[3] & 0x20 and p[4] >= 7 and p[5] & 0x10:
        base = int.from_bytes(p[6:11], "big") >> 7
        base = (base + SHIFT) & MASK
        p[6:10] = (base >> 1).to_bytes(4, "big")
        p[10] = (base & 1) << 7 | (p[10] & 0x7F)
        if first_pcr:
            p[5] |= 0x80  # discontinuity_indicator
        moved_pcr = True
    at = payload_offset(p)
    if p[1] & 0x40 and p[3] & 0x10 and p[at:at + 3] == b"\0\0\1" and at + 19 <= PACKET:
        flags = p[at + 7]
        if flags & 0x80:
            write_ts(p, at + 9, (read_ts(p[at + 9:at + 14]) + SHIFT) & MASK)
        if flags & 0x40:
            write_ts(p, at + 14, (read_ts(p[at + 14:at + 19]) + SHIFT) & MASK)
    return moved_pcr


def main():
    src, dst = sys.argv[1:3]
    video = int(sys.argv[3], 0) if len(sys.argv) > 3 else 0x100
    data = bytearray(open(src, "rb").read())
    count = len(data) // PACKET
    start = None
    for i in range(count // 2, count):
        p = data[i * PACKET:(i + 1) * PACKET]
        pid = (p[1] & 0x1F) << 8 | p[2]
        random_access = p[3] & 0x20 and p[4] > 0 and p[5] & 0x40
        if pid == video and p[1] & 0x40 and not random_access:
            start = i
            break
    if start is None:
        sys.exit(f"{src}: no video PES after the middle")
    first_pcr = True
    for i in range(start, count):
        p = data[i * PACKET:(i + 1) * PACKET]
        if shift_packet(p, first_pcr):
            first_pcr = False
        data[i * PACKET:(i + 1) * PACKET] = p
    open(dst, "wb").write(data)


if __name__ == "__main__":
    main()
