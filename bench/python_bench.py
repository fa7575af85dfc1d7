"""Walking an index from Python: entries per second stepping with next()
(one library call per entry: the baseline, measured in the same run), by
iteration (a library call per thousand entries) on one thread, and by
iteration on four threads at once, each walking a stream of its own (the
total rate, against one thread's).

    PYTHONPATH=python VZMPEGINDEX_LIBRARY=build/src python3 bench/python_bench.py [--quick]
"""

import os
import sys
import tempfile
import threading
import time

import vzmpegindex as vz


def write(path, count):
    with vz.create(path, pid=0x100) as writer:
        for number in range(count):
            writer.add(900_000 + number * 1800, number * 20_000, tag=number & 0xFFFFFFFF)


def best_rate(walk, count, rounds, threads=1):
    """The best total entries per second of `threads` walks at once."""
    best = 0.0
    for _ in range(rounds):
        done = []
        workers = [threading.Thread(target=lambda: done.append(walk())) for _ in range(threads)]
        start = time.perf_counter()
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        elapsed = time.perf_counter() - start
        if done != [count] * threads:
            raise SystemExit(f"python_bench: a walk read {done}, not {count} entries each")
        best = max(best, count * threads / elapsed)
    return best


def main():
    quick = "--quick" in sys.argv
    count = 20_000 if quick else 1_000_000
    rounds = 1 if quick else 3
    with tempfile.TemporaryDirectory(prefix="vz-python-bench-") as folder:
        path = os.path.join(folder, "bench.idx")
        write(path, count)

        def iterate():
            with vz.open(path) as ix:
                return sum(1 for _ in ix.stream())

        def step():
            with vz.open(path) as ix:
                stream, walked = ix.stream(), 0
                while stream.next() is not None:
                    walked += 1
                return walked

        stepped = best_rate(step, count, 1 if quick else 2)
        one = best_rate(iterate, count, rounds)
        four = best_rate(iterate, count, rounds, threads=4)
    print(f"=== python_bench summary ({count} entries, Python {sys.version.split()[0]})")
    print(f"next(), a call per entry   {stepped / 1e6:7.2f} M entries/s  (baseline)")
    print(f"iteration, 1 thread        {one / 1e6:7.2f} M entries/s  {one / stepped:.1f}x the baseline")
    print(f"iteration, 4 threads       {four / 1e6:7.2f} M entries/s  {four / stepped:.1f}x the baseline, "
          f"{four / one:.2f}x one thread")


if __name__ == "__main__":
    main()
