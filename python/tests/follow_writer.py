"""A recorder in its own process, for test_follow: waits, creates the index,
waits again before the first entry, appends the entries of plan(count) with
a pause between them, and closes the index after a last pause.

  follow_writer.py INDEX COUNT PAUSE_SECONDS [--no-entries]"""

import sys
import time

import vzmpegindex as vz

FRAME = 3600
SPLICE_EVERY = 25


def plan(count):
    """(pts, position, tag, base_increment): a frame apart, with a splice
    (base increment) every SPLICE_EVERY entries."""
    entries = []
    pts = 900_000
    for number in range(count):
        increment = 0
        if number and number % SPLICE_EVERY == 0:
            increment, pts = 1_000_000, pts + 1_000_000
        entries.append((pts, number * 188 * 7, number, increment))
        pts += FRAME
    return entries


def main():
    path, count, pause = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    time.sleep(0.3)  # the index does not exist yet
    with vz.create(path, pid=0x100) as writer:
        time.sleep(0.3)  # a stream without entries
        for number, (pts, position, tag, increment) in enumerate(plan(count)):
            writer.add(pts, position, tag=tag, base_increment=increment)
            if number == 0:
                writer.first_pts(pts)
            if pause:
                time.sleep(pause)
        time.sleep(0.3)  # all written, not yet finished
        print("closing", flush=True)


if __name__ == "__main__":
    main()
