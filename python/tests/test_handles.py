"""No handle outlives its ``with`` block, also when the block raises: counted
by the package and, independently, by the files the library holds open
(each handle made by name owns one descriptor of the index file)."""

import os
from pathlib import Path

import pytest

import vzmpegindex as vz


def open_descriptors(path):
    """How many of this process's file descriptors are open on path."""
    target = os.path.realpath(path)
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{fd}") == target
        except OSError:
            pass  # closed meanwhile (listdir's own descriptor)
    return count


class Boom(Exception):
    pass


@pytest.fixture
def index(tmp_path):
    path = tmp_path / "h.idx"
    with vz.create(path, pid=0x100) as writer:
        writer.add(1000, 0)
        writer.add_stream(0x200)
        writer.add(2000, 188)
    return path


def held(path):
    return vz.open_handles(), open_descriptors(path)


def test_index_and_streams_are_closed_at_the_end_of_with(index):
    assert held(index) == (0, 0)
    with vz.open(index) as ix:
        first, second, again = ix.stream(), ix.stream(0x200), ix.stream()
        assert held(index) == (4, 4)  # the index's and one per stream
        assert list(first) == list(again)
    assert held(index) == (0, 0)
    assert ix.closed and first.closed and second.closed and again.closed


@pytest.mark.parametrize("where", ["after open", "after stream", "while iterating", "while following"])
def test_an_exception_inside_with_closes_everything(index, where):
    with pytest.raises(Boom):
        with vz.open(index) as ix:
            if where == "after open":
                raise Boom
            stream = ix.stream()
            if where == "after stream":
                raise Boom
            steps = iter(stream) if where == "while iterating" else stream.follow(timeout=5)
            next(steps)
            raise Boom
    assert held(index) == (0, 0)


def test_a_writer_is_closed_and_finished_on_an_exception(tmp_path):
    path = tmp_path / "w.idx"
    with pytest.raises(Boom):
        with vz.create(path, pid=0x100) as writer:
            writer.add(1000, 0)
            raise Boom
    assert held(path) == (0, 0)
    with vz.open(path) as ix:
        assert ix.finished is True
        assert ix.stream().entries() == [vz.Entry(1000, 1000, 0, 0)]


def test_failed_opens_leave_no_handle(index, tmp_path):
    with pytest.raises(vz.NoSuchStream):
        with vz.open(index) as ix:
            ix.stream(0x999)
    with pytest.raises(vz.OpenFailed):
        vz.open(tmp_path / "missing.idx")
    assert held(index) == (0, 0)


def test_a_stream_closed_on_its_own_is_not_closed_twice(index):
    with vz.open(index) as ix:
        with ix.stream() as stream:
            assert held(index) == (2, 2)
        assert stream.closed and held(index) == (1, 1)
    assert held(index) == (0, 0)


def test_abandoned_handles_are_released_when_collected(index):
    import gc

    vz.open(index).stream()
    gc.collect()
    assert held(index) == (0, 0)


def test_the_module_follow_closes_when_abandoned(index):
    steps = vz.follow(Path(index), timeout=5)
    next(steps)
    assert vz.open_handles() == 2
    steps.close()
    assert held(index) == (0, 0)


def test_threads_sharing_a_stream_each_get_their_own_results(tmp_path):
    # A seek and the read of the entry it found belong together: another
    # thread's seek must not come in between.
    path = tmp_path / "shared.idx"
    with vz.create(path, pid=0x100) as writer:
        for number in range(500):
            writer.add(90_000 * (number + 1), number * 188, tag=number)
    import random
    import threading

    with vz.open(path) as ix:
        stream = ix.stream()
        targets = list(range(0, 520_000, 997))
        expected = {ms: stream.seek_ms(ms) for ms in targets}
        failures = []

        def work(seed):
            rng = random.Random(seed)
            for ms in rng.choices(targets, k=400):
                got = stream.seek_ms(ms)
                if got != expected[ms]:
                    failures.append((ms, got, expected[ms]))

        threads = [threading.Thread(target=work, args=(seed,)) for seed in range(6)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert failures == []
