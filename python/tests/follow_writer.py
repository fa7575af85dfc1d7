"""A recorder in its own process, for test_follow: waits, creates the index,
waits again before the first entry, appends entries FIRST to COUNT-1 of
plan() with a pause between them, and closes the index after a last pause.

  follow_writer.py INDEX COUNT PAUSE_SECONDS [--first N] [--carry] [--no-close]

--carry takes over the index already there; --no-close prints "written"
and waits to be killed instead of closing (a recorder that died)."""

import argparse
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
    parser = argparse.ArgumentParser()
    parser.add_argument("path")
    parser.add_argument("count", type=int)
    parser.add_argument("pause", type=float)
    parser.add_argument("--first", type=int, default=0)
    parser.add_argument("--carry", action="store_true")
    parser.add_argument("--no-close", action="store_true")
    args = parser.parse_args()
    if not args.carry:
        time.sleep(0.3)  # the index does not exist yet
    writer = vz.create(args.path, pid=0x100, carry=args.carry)
    time.sleep(0.3)  # a stream without (new) entries
    for number, (pts, position, tag, increment) in enumerate(plan(args.count)[args.first:]):
        writer.add(pts, position, tag=tag, base_increment=increment)
        if number == 0:
            writer.first_pts(pts)
        if args.pause:
            time.sleep(args.pause)
    if args.no_close:
        print("written", flush=True)
        time.sleep(600)
    time.sleep(0.3)  # all written, not yet finished
    writer.close()


if __name__ == "__main__":
    main()
