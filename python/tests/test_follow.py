"""follow() sees every entry of a writer in another process, in order, from
before the index exists until the writer closes it; it waits (not raises)
while there is no stream or no entry yet, and times out only when asked."""

import ctypes
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import vzmpegindex as vz
from follow_writer import plan

WRITER = Path(__file__).resolve().parent / "follow_writer.py"
POLL = 0.01
LIMIT = 60


def start_writer(path, count, pause, *options):
    return subprocess.Popen([sys.executable, str(WRITER), str(path), str(count), str(pause), *options],
                            stdout=subprocess.PIPE, text=True)


def expected(count, position_offset=0, carried=0):
    base, out = 0, []
    for number, (pts, position, tag, increment) in enumerate(plan(count)):
        base += increment
        offset = position_offset if number >= carried else 0
        out.append(vz.Entry(pts, pts - base, position + offset, tag))
    return out


@pytest.mark.parametrize("count, pause", [(60, 0.01), (3000, 0.0)], ids=["paced", "burst"])
def test_follow_sees_every_entry_of_another_process(tmp_path, count, pause):
    path = tmp_path / "live.idx"
    writer = start_writer(path, count, pause)
    try:
        seen, writer_running = [], []
        for entry in vz.follow(path, poll=POLL, timeout=LIMIT):
            if not seen:
                writer_running.append(writer.poll() is None)
            seen.append(entry)
        assert writer.wait(timeout=LIMIT) == 0
    finally:
        writer.kill()
        writer.wait()
    assert seen == expected(count)
    assert writer_running == [True]  # entries came while the recording went on
    assert vz.open_handles() == 0


def test_stream_follow_waits_for_the_first_entry_and_ends_at_close(tmp_path):
    path = tmp_path / "empty_first.idx"
    with vz.create(path, pid=0x100) as writer:
        with vz.open(path) as ix:
            stream = ix.stream()
            assert stream.entries() == [] and stream.next() is None
            seen = []

            def follow():
                seen.extend(stream.follow(poll=POLL, timeout=LIMIT))

            follower = threading.Thread(target=follow)
            follower.start()
            time.sleep(0.2)
            assert follower.is_alive() and seen == []  # waiting, not failing
            writer.add(1000, 0)
            writer.add(4600, 188)
            time.sleep(0.2)
            assert follower.is_alive()
            writer.close()
            follower.join(LIMIT)
            assert not follower.is_alive()
    assert seen == [vz.Entry(1000, 1000, 0, 0), vz.Entry(4600, 4600, 188, 0)]


def test_follow_takes_a_first_entry_that_lands_between_a_step_and_the_check(tmp_path, monkeypatch):
    # The step finds no section yet (VZ_ERROR); the writer appends its first
    # entry before follow asks whether there are any: that entry must come,
    # not an error.
    path = tmp_path / "racing.idx"
    with vz.create(path, pid=0x100) as writer:
        with vz.open(path) as ix:
            stream = ix.stream()
            real_has_entries = type(stream)._has_entries
            landed = []

            def has_entries_after_the_writer(self):
                if not landed:
                    writer.add(1000, 0, tag=5)
                    landed.append(True)
                return real_has_entries(self)

            monkeypatch.setattr(type(stream), "_has_entries", has_entries_after_the_writer)
            seen = []
            for entry in stream.follow(poll=POLL, timeout=LIMIT):
                seen.append(entry)
                writer.close()
    assert seen == [vz.Entry(1000, 1000, 0, 5)]


def test_follow_ends_for_a_writer_that_closed_without_entries(tmp_path):
    path = tmp_path / "never.idx"
    with vz.create(path, pid=0x100) as writer:
        with vz.open(path) as ix:
            stream = ix.stream()
            writer.close()
            assert list(stream.follow(poll=POLL, timeout=LIMIT)) == []


def test_follow_times_out_when_asked(tmp_path):
    path = tmp_path / "stalled.idx"
    with vz.create(path, pid=0x100) as writer:
        writer.add(1000, 0)
        with vz.open(path) as ix:
            seen = []
            started = time.monotonic()
            with pytest.raises(TimeoutError):
                for entry in ix.stream().follow(poll=POLL, timeout=0.3):
                    seen.append(entry)
            assert time.monotonic() - started >= 0.3
            assert seen == [vz.Entry(1000, 1000, 0, 0)]
    with pytest.raises(TimeoutError):
        list(vz.follow(tmp_path / "never_created.idx", poll=POLL, timeout=0.2))


def test_iteration_of_an_unfinished_index_ends_without_error(tmp_path):
    path = tmp_path / "open.idx"
    with vz.create(path, pid=0x100) as writer:
        writer.add(1000, 0)
        with vz.open(path) as ix:
            assert ix.finished is False
            stream = ix.stream()
            assert stream.entries() == [vz.Entry(1000, 1000, 0, 0)]
            assert stream.next() is None  # VZ_PENDING: more may come
            writer.add(4600, 188)
            assert stream.next() == vz.Entry(4600, 4600, 188, 0)


class BareWriter:
    """A writer through the raw calls, to hold an index with no stream yet
    (vz.create prepares its stream at once)."""

    def __init__(self, path):
        from vzmpegindex import _library

        self.library = _library.get()
        self.handle = ctypes.c_void_p()
        assert self.call("VZMpegSystemIndex_create_file", ctypes.byref(self.handle),
                         os.fsencode(path), 0) == vz.VZ_OK

    def call(self, name, *args):
        return self.library.function(name)(*args)

    def on_handle(self, name, *args):
        assert self.call(name, self.handle, *args) == vz.VZ_OK


def test_an_index_without_a_stream_yet(tmp_path):
    path = tmp_path / "bare.idx"
    bare = BareWriter(path)
    with vz.open(path) as ix:
        assert (ix.pids, ix.version, ix.finished) == ((), None, None)
        with pytest.raises(vz.NoSuchStream):
            ix.stream()
    seen = []
    follower = threading.Thread(target=lambda: seen.extend(vz.follow(path, poll=POLL, timeout=LIMIT)))
    follower.start()
    time.sleep(0.2)
    assert follower.is_alive() and seen == []  # waiting for the stream
    bare.on_handle("VZMpegSystemIndex_prepare_stream_pid", 0x100)
    bare.on_handle("VZMpegSystemIndex_add_next_entry", 1000, 0, 5, 0)
    bare.on_handle("VZMpegSystemIndex_close")
    follower.join(LIMIT)
    assert seen == [vz.Entry(1000, 1000, 0, 5)]
    with vz.open(path) as ix:
        assert (ix.pids, ix.finished) == ((0x100,), True)


def test_follow_goes_on_in_an_index_recreated_under_it(tmp_path):
    # A recorder dies; another takes its index over (carry) under the same
    # name. A follower that catches the new file while it differs from what
    # it read starts over at its first entry (the carried ones again); one
    # that finds the carried part the same goes straight on. Either way no
    # entry is lost or changed, and it ends at the close.
    path = tmp_path / "recreated.idx"
    first, later = 30, 20
    dead = start_writer(path, first, 0.0, "--no-close")
    seen = []
    follower = threading.Thread(target=lambda: seen.extend(vz.follow(path, poll=POLL, timeout=LIMIT)))
    try:
        assert dead.stdout.readline() == "written\n"
        follower.start()
        deadline = time.monotonic() + LIMIT
        while len(seen) < first and time.monotonic() < deadline:
            time.sleep(POLL)
        dead.kill()
        dead.wait()
        successor = start_writer(path, first + later, 0.01, "--carry", "--first", str(first))
        assert successor.wait(timeout=LIMIT) == 0
        follower.join(LIMIT)
        assert not follower.is_alive()
    finally:
        dead.kill()
        dead.wait()
    offset = plan(first)[-1][1] + 1
    recreated = expected(first + later, position_offset=offset, carried=first)
    assert seen[:first] == expected(first)
    assert seen[first:] in (recreated[first:], recreated)
