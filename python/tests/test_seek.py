"""Seeks from Python land where `mpegidx seek` lands, for seek_ms, absolute
and relative PTS and a byte-position hint, with and without a mode; the
modes pick the entry their rule names, checked against the entry list."""

import bisect

import pytest

import vzmpegindex as vz
from conftest import STREAM_NAMES, entry_fields
from vzmpegindex import _library

ALL_STREAMS = ["sample.ts"] + STREAM_NAMES
#: Entries of a stream used as seek targets (first, last and evenly between).
TARGET_ENTRIES = 8
TICKS_PER_MS = 90


@pytest.fixture(params=ALL_STREAMS)
def index(request, stream_indexes):
    if request.param not in stream_indexes:
        pytest.skip(f"{request.param} was not generated")
    return stream_indexes[request.param]


def some(entries):
    step = max(1, len(entries) // TARGET_ENTRIES)
    return entries[::step] + entries[-1:]


def near(value):
    """A value, its neighbours, and clamped at 0."""
    return sorted({max(0, value - 1), value, value + 1})


def ms_targets(entries):
    origin = entries[0]["relative_pts"]
    targets = {0, 1 << 40}
    for entry, following in zip(some(entries), some(entries)[1:] + [None]):
        targets.update(near(entry["time_ms"]))
        if following is not None:
            middle = (entry["relative_pts"] + following["relative_pts"]) // 2 - origin
            targets.add(max(0, middle // TICKS_PER_MS))
    targets.add(entries[-1]["time_ms"] + 10_000)
    return sorted(targets)


def test_seek_ms_matches_tool(index, tool):
    entries = tool.dump(index)
    with vz.open(index) as ix:
        stream = ix.stream()
        for ms in ms_targets(entries):
            assert tuple(stream.seek_ms(ms)) == entry_fields(tool.seek(index, "--ms", ms)), f"ms {ms}"
            assert stream.current() == stream.seek_ms(ms)


def test_seek_pts_matches_tool(index, tool):
    entries = tool.dump(index)
    with vz.open(index) as ix:
        stream = ix.stream()
        for entry in some(entries):
            for pts in near(entry["pts"]):
                assert tuple(stream.seek(pts)) == entry_fields(tool.seek(index, "--pts", pts)), pts
            for pts in near(entry["relative_pts"]):
                got = stream.seek(pts, relative=True)
                assert tuple(got) == entry_fields(tool.seek(index, "--pts", pts, "--relative")), pts
            # Of the stretches holding this PTS, the one around the entry wins.
            got = stream.seek(entry["pts"], near=entry["position"])
            expected = tool.seek(index, "--pts", entry["pts"], "--near-byte", entry["position"])
            assert tuple(got) == entry_fields(expected)


def test_seek_continues_stepping_from_the_entry_found(index, tool):
    entries = [entry_fields(e) for e in tool.dump(index)]
    with vz.open(index) as ix:
        stream = ix.stream()
        middle = entries[len(entries) // 2]
        assert tuple(stream.seek(middle[1], relative=True)) == middle
        following = stream.next()
        assert following is None or tuple(following) == entries[len(entries) // 2 + 1]


def expected_by_mode(relatives, target, mode):
    """The index of the entry a mode names on the relative timeline."""
    after = bisect.bisect_left(relatives, target)
    before = bisect.bisect_right(relatives, target) - 1
    if mode == "before":
        return max(before, 0)
    if mode == "after":
        return min(after, len(relatives) - 1)
    if before >= 0 and relatives[before] == target:
        return before  # of entries at the target itself, the last
    if after == len(relatives):
        return len(relatives) - 1
    if before < 0:
        return 0
    # Nearest; on equal distance the later.
    return after if relatives[after] - target <= target - relatives[before] else before


def mode_targets(relatives):
    targets = {0, relatives[-1] + 1_000_000}
    for value, following in zip(relatives, relatives[1:]):
        middle = (value + following) // 2
        targets.update(near(value) + near(middle))
        if (value + following) % 2 == 0:
            targets.add(middle)  # an exact tie
    return sorted(targets)


@pytest.mark.skipif(not _library.get().has("VZMpegSystemIndex_seek_with_mode"),
                    reason="the library has no seek_with_mode yet")
@pytest.mark.parametrize("mode", ["nearest", "before", "after"])
def test_seek_modes_pick_the_entry_the_rule_names(index, tool, mode):
    entries = [entry_fields(e) for e in tool.dump(index)]
    relatives = [e[1] for e in entries]
    if relatives != sorted(relatives):
        pytest.skip("the relative timeline of this stream does not rise monotonically")
    with vz.open(index) as ix:
        stream = ix.stream()
        for target in mode_targets(relatives[:200]):
            expected = entries[expected_by_mode(relatives, target, mode)]
            assert tuple(stream.seek(target, relative=True, mode=mode)) == expected, target
            ms = max(0, target - relatives[0]) // TICKS_PER_MS
            ms_target = relatives[0] + ms * TICKS_PER_MS
            expected = entries[expected_by_mode(relatives, ms_target, mode)]
            assert tuple(stream.seek_ms(ms, mode=mode)) == expected, ms


@pytest.mark.skipif(not _library.get().has("VZMpegSystemIndex_seek_with_mode"),
                    reason="the library has no seek_with_mode yet")
@pytest.mark.parametrize("mode", ["nearest", "before", "after"])
def test_seek_modes_match_tool(index, tool, mode):
    entries = tool.dump(index)
    with vz.open(index) as ix:
        stream = ix.stream()
        for entry in some(entries):
            pts, relative, ms = entry["pts"] + 1, max(0, entry["relative_pts"] - 1), entry["time_ms"] + 1
            assert tuple(stream.seek(pts, mode=mode)) == entry_fields(
                tool.seek(index, "--pts", pts, "--mode", mode)), pts
            assert tuple(stream.seek(pts, near=entry["position"], mode=mode)) == entry_fields(
                tool.seek(index, "--pts", pts, "--near-byte", entry["position"], "--mode", mode)), pts
            assert tuple(stream.seek(relative, relative=True, mode=mode)) == entry_fields(
                tool.seek(index, "--pts", relative, "--relative", "--mode", mode)), relative
            assert tuple(stream.seek_ms(ms, mode=mode)) == entry_fields(
                tool.seek(index, "--ms", ms, "--mode", mode)), ms


# Entries on one timeline, three of them at the same PTS.
EQUAL_PTS = [1000, 2000, 2000, 2000, 5000, 9000]
# (mode, target, index into EQUAL_PTS of the entry found)
MODE_CASES = [
    ("before", 2000, 3), ("after", 2000, 1), ("nearest", 2000, 3),  # equal PTS: last, first, last
    ("nearest", 3500, 4),                                             # equal distance: the later
    ("nearest", 3499, 3), ("before", 4999, 3), ("after", 2001, 4),
    ("before", 0, 0), ("after", 0, 0), ("nearest", 0, 0),             # before the first entry
    ("before", 10_000, 5), ("after", 10_000, 5), ("nearest", 10_000, 5),  # after the last
]


@pytest.mark.skipif(not _library.get().has("VZMpegSystemIndex_seek_with_mode"),
                    reason="the library has no seek_with_mode yet")
def test_seek_modes_on_equal_and_outlying_targets(tmp_path):
    path = tmp_path / "equal.idx"
    with vz.create(path, pid=0x100) as writer:
        for number, pts in enumerate(EQUAL_PTS):
            writer.add(pts, number * 188, tag=number)
        writer.first_pts(EQUAL_PTS[0])
    with vz.open(path) as ix:
        stream = ix.stream()
        for mode, target, expected in MODE_CASES:
            for relative in (False, True):
                assert stream.seek(target, relative=relative, mode=mode).tag == expected, (mode, target)
        # seek_ms counts from the first PTS: 12 ms (1080 ticks) is 2080.
        assert stream.seek_ms(0, mode="after").tag == 0
        assert [stream.seek_ms(12, mode=m).tag for m in ("before", "after", "nearest")] == [3, 4, 3]


def test_a_mode_that_is_none_of_the_three_is_refused(stream_indexes):
    with vz.open(stream_indexes["sample.ts"]) as ix:
        with pytest.raises(ValueError, match="nearest"):
            ix.stream().seek(0, mode="closest")
