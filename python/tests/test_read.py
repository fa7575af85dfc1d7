"""Reading the indexes mpegidx makes of its test streams gives exactly what
`mpegidx dump --json` and `mpegidx info --json` give."""

import pytest

import vzmpegindex as vz
from conftest import STREAM_NAMES, entry_fields

ALL_STREAMS = ["sample.ts"] + STREAM_NAMES


@pytest.fixture(params=ALL_STREAMS)
def index(request, stream_indexes):
    if request.param not in stream_indexes:
        pytest.skip(f"{request.param} was not generated")
    return stream_indexes[request.param]


def test_entries_match_dump(index, tool):
    with vz.open(index) as ix:
        for pid in ix.pids:
            expected = [entry_fields(e) for e in tool.dump(index, pid)]
            stream = ix.stream(pid)
            assert [tuple(e) for e in stream] == expected
            # Iterating again starts from the first entry again.
            assert [tuple(e) for e in stream.entries()] == expected


def test_summary_matches_info(index, tool):
    info = tool.info(index)
    with vz.open(index) as ix:
        assert list(ix.pids) == info["pids"]
        assert ix.version == info["version"]
        assert ix.finished == info["finished"]
        for expected in info["streams"]:
            got = ix.stream(expected["pid"]).info
            assert got == vz.StreamInfo(expected["pid"], expected["first_pts"], expected["last_pts"],
                                        expected["duration_ms"])
        assert ix.stream().pid == info["pids"][0]


def test_stepping_back_mirrors_forward(index):
    with vz.open(index) as ix:
        stream = ix.stream()
        forward = stream.entries()
        assert stream.next() is None  # past the last entry of a finished index
        backward = []
        while (entry := stream.previous()) is not None:
            backward.append(entry)
        assert backward == forward[-2::-1]
        assert stream.current() == forward[0]


def test_entries_are_immutable_named_tuples(stream_indexes):
    with vz.open(stream_indexes["sample.ts"]) as ix:
        entry = next(iter(ix.stream()))
    assert entry == (entry.pts, entry.relative_pts, entry.position, entry.tag)
    with pytest.raises(AttributeError):
        entry.pts = 0  # type: ignore[misc]
    assert entry._fields == ("pts", "relative_pts", "position", "tag")
