"""A stream as a Python user walks it: entries read hundreds to a library
call and the same as stepping gives them, one cursor that a second loop or a
seek inside a loop cannot silently share, seconds from the first entry, the
duration, numpy-style integers, and a cut-short index that says so."""

import threading
from itertools import islice

import pytest

import vzmpegindex as vz
from vzmpegindex import _library
from vzmpegindex.reader import BATCH

SECOND = 90_000


class Integer:
    """An integer type that is no int (as numpy's are): it has __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def write(path, count, first=5 * SECOND, step=SECOND // 2, jump_at=None):
    """count entries, step ticks apart; with jump_at a new base there."""
    entries = []
    with vz.create(path, pid=0x100) as writer:
        pts = first
        for number in range(count):
            increment = 0
            if number == jump_at:
                increment, pts = 40 * SECOND, pts + 40 * SECOND
            writer.add(pts, 188 * number, tag=number, base_increment=increment)
            entries.append((pts, number))
            pts += step
    return entries


@pytest.fixture
def long_index(tmp_path):
    path = tmp_path / "long.idx"
    write(path, 5000, jump_at=3000)
    return path


def stepped(stream):
    stream.rewind()
    out = []
    while (entry := stream.next()) is not None:
        out.append(entry)
    return out


def test_iteration_reads_in_batches_and_gives_what_stepping_gives(long_index, monkeypatch):
    library = _library.get()
    calls = {}

    def counted(name):
        function = library.function(name)

        def call(*args):
            calls[name] = calls.get(name, 0) + 1
            return function(*args)
        return call

    with vz.open(long_index) as ix:
        stream = ix.stream()
        by_step = stepped(stream)
        for name in ("VZMpegSystemIndex_get_next_entries", "VZMpegSystemIndex_get_next_entry"):
            monkeypatch.setitem(library._calls, name, counted(name))
        listed = stream.entries()
        monkeypatch.undo()
    assert len(by_step) == 5000 and listed == by_step
    assert [e.relative_pts for e in listed] == [e.relative_pts for e in by_step]
    # A call per batch (the last one finds the end), none per entry.
    assert calls.get("VZMpegSystemIndex_get_next_entries") == 5000 // BATCH + 1
    assert "VZMpegSystemIndex_get_next_entry" not in calls


def test_breaking_out_of_a_loop_leaves_the_cursor_on_the_last_entry_given(long_index):
    with vz.open(long_index) as ix:
        stream = ix.stream()
        for taken, entry in enumerate(stream):
            if taken == 1500:
                break
        assert stream.current() == entry
        assert stream.next().tag == 1501


def test_a_step_during_iteration_goes_on_from_the_last_entry_given(long_index):
    with vz.open(long_index) as ix:
        stream = ix.stream()
        walk = iter(stream)
        assert [next(walk).tag, next(walk).tag] == [0, 1]
        assert stream.next().tag == 2  # not past what the batch read ahead
        assert stream.previous().tag == 1
        with pytest.raises(RuntimeError):
            next(walk)


@pytest.mark.parametrize("move", [
    ("a second loop", lambda s: next(iter(s))),
    ("a seek", lambda s: s.seek_ms(1000)),
    ("a step", lambda s: s.next()),
    ("a rewind", lambda s: s.rewind()),
])
def test_moving_the_cursor_during_iteration_raises(long_index, move):
    _, action = move
    with vz.open(long_index) as ix:
        stream = ix.stream()
        walk = iter(stream)
        next(walk)
        action(stream)
        with pytest.raises(RuntimeError, match="cursor moved during iteration"):
            next(walk)


def test_pairs_of_one_stream_are_refused_and_two_streams_make_them(long_index):
    with vz.open(long_index) as ix:
        stream = ix.stream()
        with pytest.raises(RuntimeError):
            list(zip(stream, islice(stream, 1, None)))
        pairs = list(zip(ix.stream(), islice(ix.stream(), 1, None)))
    assert len(pairs) == 4999
    assert all(b.tag == a.tag + 1 for a, b in pairs)


def test_threads_walking_streams_of_their_own_each_get_every_entry(long_index):
    with vz.open(long_index) as ix:
        expected = ix.stream().entries()
        results = [None] * 4

        def walk(slot):
            with vz.open(long_index) as own:
                results[slot] = own.stream().entries()

        threads = [threading.Thread(target=walk, args=(slot,)) for slot in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert all(result == expected for result in results)


def test_seconds_count_from_the_first_entry_across_a_base_change(tmp_path):
    path = tmp_path / "seconds.idx"
    write(path, 10, first=7 * SECOND, step=SECOND, jump_at=6)
    with vz.open(path) as ix:
        stream = ix.stream()
        entries = stream.entries()
        # The jump moves the PTS by 40 s, the continuous timeline not at all.
        assert [e.seconds for e in entries] == [float(n) for n in range(10)]
        assert stream.seek_seconds(3.4).seconds == 3.0
        assert stream.seek_seconds(3.6, mode="after").tag == 4
        assert stream.seek_seconds(6.0).pts == entries[6].pts
        assert stream.seek_seconds(99).tag == 9
        assert stream.current().seconds == 9.0
        assert stream.duration == 9.0
        with pytest.raises(ValueError):
            stream.seek_seconds(-1)
    assert repr(entries[0]).startswith("Entry(pts=")
    assert vz.Entry(*entries[0]) == entries[0]


def test_duration_is_exact_where_the_summary_keeps_whole_seconds(tmp_path):
    path = tmp_path / "duration.idx"
    with vz.create(path, pid=0x100) as writer:
        writer.add(SECOND, 0)
        writer.add(SECOND + 61 * SECOND + SECOND // 2, 188)
        writer.last_pts(SECOND + 61 * SECOND + SECOND // 2)
    with vz.open(path) as ix:
        stream = ix.stream()
        assert stream.info.duration_ms == 61_000
        assert stream.duration == 61.5
    empty = tmp_path / "empty.idx"
    vz.create(empty, pid=0x100).close()
    with vz.open(empty) as ix:
        assert ix.stream().duration == 0.0


def test_integer_types_other_than_int_are_taken(tmp_path):
    path = tmp_path / "numpy.idx"
    with vz.create(path, pid=Integer(0x100)) as writer:
        writer.add(Integer(1000), Integer(5), tag=Integer(7), base_increment=Integer(0))
        writer.last_pts(Integer(1000))
    with vz.open(path) as ix:
        stream = ix.stream(Integer(0x100))
        assert stream.seek(Integer(1000), near=Integer(5), mode="nearest") == (1000, 1000, 5, 7)
        assert stream.seek_ms(Integer(0)).tag == 7
    with pytest.raises(TypeError):
        vz.create(tmp_path / "x.idx", pid=True)


def test_a_cut_short_index_says_so(tmp_path):
    path = tmp_path / "cut.idx"
    write(path, 20)
    data = path.read_bytes()
    path.write_bytes(data[:2000])  # the header says finished; the section table is gone
    with vz.open(path) as ix:
        assert ix.finished is True
        with pytest.raises(vz.Error, match="cut short"):
            ix.stream().entries()
    empty = tmp_path / "no_entries.idx"
    vz.create(empty, pid=0x100).close()
    with vz.open(empty) as ix:
        assert ix.stream().entries() == []  # finished and whole: no entry, no error


def test_a_library_without_batches_is_walked_a_step_at_a_time(long_index, monkeypatch):
    with vz.open(long_index) as ix:
        stream = ix.stream()
        batched = stream.entries()
        monkeypatch.setitem(_library.get()._calls, "VZMpegSystemIndex_get_next_entries", None)
        assert stream.entries() == batched
        walk = iter(stream)
        next(walk)
        stream.seek_ms(0)
        with pytest.raises(RuntimeError, match="cursor moved during iteration"):
            next(walk)
