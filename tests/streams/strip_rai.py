#!/usr/bin/env python3
"""Copies a 188-byte transport stream, clearing every random_access_indicator
in the adaptation fields (as many recorders leave it unset)."""
import sys

PACKET = 188
SYNC = 0x47
ADAPTATION_FIELD = 0x20
RANDOM_ACCESS = 0x40


def main(source, target):
    data = bytearray(open(source, "rb").read())
    cleared = 0
    for at in range(0, len(data) - PACKET + 1, PACKET):
        if data[at] != SYNC:
            sys.exit(f"{source}: no sync byte at {at}")
        if data[at + 3] & ADAPTATION_FIELD and data[at + 4] > 0 and data[at + 5] & RANDOM_ACCESS:
            data[at + 5] &= ~RANDOM_ACCESS & 0xFF
            cleared += 1
    if cleared == 0:
        sys.exit(f"{source}: no random_access_indicator to clear")
    open(target, "wb").write(data)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
