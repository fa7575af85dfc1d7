"""Failures raise vz.Error (or the subclass that fits) carrying the status,
its name and the call; VZ_PENDING and VZ_NO_MORE_ENTRIES never raise; values
that ctypes would cut short are refused before they reach the library."""

import errno
import os

import pytest

import vzmpegindex as vz
from vzmpegindex import _library, _native


@pytest.fixture
def files(tmp_path):
    good = tmp_path / "good.idx"
    with vz.create(good, pid=0x100) as writer:
        writer.add(1000, 0)
    empty_stream = tmp_path / "no_entries.idx"
    vz.create(empty_stream, pid=0x100).close()
    not_index = tmp_path / "not_an_index.idx"
    not_index.write_bytes(b"\x47" * 4096)
    return {"good": good, "no_entries": empty_stream, "not_index": not_index,
            "missing": tmp_path / "missing.idx", "no_dir": tmp_path / "no_such_dir" / "x.idx"}


# (case, action on the files, exception class, status name, words the message holds)
FAILURES = [
    ("open a missing file", lambda f: vz.open(f["missing"]), vz.OpenFailed, "VZ_OPEN_FAILED",
     ["missing.idx", "VZMpegSystemIndex_load_file", "ENOENT"]),
    ("open a file that is no index", lambda f: vz.open(f["not_index"]), vz.Error, "VZ_ERROR",
     ["not_an_index.idx", "VZMpegSystemIndex_load_file", "not an index file"]),
    ("create in a missing directory", lambda f: vz.create(f["no_dir"], pid=0x100), vz.OpenFailed,
     "VZ_OPEN_FAILED", ["no_such_dir", "VZMpegSystemIndex_create_file", "ENOENT"]),
    ("a PID the index does not hold", lambda f: vz.open(f["good"]).stream(0x999), vz.NoSuchStream,
     "VZ_ERROR", ["0x999", "VZMpegSystemIndex_select_stream_pid"]),
    ("seek in a stream without entries", lambda f: vz.open(f["no_entries"]).stream().seek_ms(0),
     vz.Error, "VZ_ERROR", ["VZMpegSystemIndex_seek_ms"]),
    ("the current entry before any step", lambda f: vz.open(f["good"]).stream().current(), vz.Error,
     "VZ_ERROR", ["VZMpegSystemIndex_get_current_entry_extended"]),
    ("a stream prepared twice", lambda f: vz.create(f["good"], pid=0x100).add_stream(0x100),
     vz.Error, "VZ_ERROR", ["VZMpegSystemIndex_prepare_stream_pid"]),
]


@pytest.mark.parametrize("case, action, kind, name, words", FAILURES, ids=[c[0] for c in FAILURES])
def test_failures_name_their_status(files, case, action, kind, name, words):
    with pytest.raises(kind) as raised:
        action(files)
    error = raised.value
    assert isinstance(error, vz.Error)
    assert error.name == name
    assert error.status == getattr(vz, name)
    for word in words:
        assert word in str(error)


def test_statuses_have_their_names():
    for status, name in _native.LIBRARY_STATUS_NAMES.items():
        assert vz.status_name(status) == name
    assert vz.status_name(2006) == "VZ_POSIX_IO_ERROR"
    assert vz.status_name(12345) == "status 12345"


def test_an_open_failure_tells_the_system_reason(files):
    with pytest.raises(vz.OpenFailed) as raised:
        vz.open(files["missing"])
    assert raised.value.detail.startswith(errno.errorcode[errno.ENOENT])


# (case, action on an open stream or writer, exception) for values ctypes would mangle.
BAD_VALUES = [
    ("negative PTS", lambda s, w: s.seek(-1), ValueError),
    ("PTS beyond 64 bits", lambda s, w: s.seek(1 << 64), ValueError),
    ("near beyond 63 bits", lambda s, w: s.seek(0, near=1 << 63), ValueError),
    ("PTS not an int", lambda s, w: s.seek(1.5), TypeError),
    ("PTS a bool", lambda s, w: s.seek_ms(True), TypeError),
    ("unknown seek mode", lambda s, w: s.seek_ms(0, mode="later"), ValueError),
    ("tag beyond 32 bits", lambda s, w: w.add(1, 1, tag=1 << 32), ValueError),
    ("negative position", lambda s, w: w.add(1, -1), ValueError),
    ("PID beyond 32 bits", lambda s, w: w.add_stream(1 << 32), ValueError),
    ("PID beyond 13 bits", lambda s, w: w.add_stream(0x2000), ValueError),
    ("a stream's PID beyond 13 bits", lambda s, w: vz.open(w.path).stream(0x2000), ValueError),
]


@pytest.mark.parametrize("case, action, kind", BAD_VALUES, ids=[c[0] for c in BAD_VALUES])
def test_values_out_of_range_are_refused(files, tmp_path, case, action, kind):
    with vz.create(tmp_path / "w.idx", pid=0x100) as writer, vz.open(files["good"]) as ix:
        stream = ix.stream()
        with pytest.raises(kind):
            action(stream, writer)
        writer.add(5, 6)  # both still usable
        assert stream.seek_ms(0) == vz.Entry(1000, 1000, 0, 0)


def test_a_nul_in_a_file_name_is_refused(tmp_path):
    with pytest.raises(ValueError, match="NUL"):
        vz.open(str(tmp_path / "a\0b.idx"))
    with pytest.raises(ValueError, match="NUL"):
        vz.create(str(tmp_path / "a\0b.idx"), pid=1)


def test_a_closed_stream_or_writer_refuses_calls(files, tmp_path):
    with vz.open(files["good"]) as ix:
        stream = ix.stream()
    with pytest.raises(ValueError, match="closed"):
        stream.seek_ms(0)
    with pytest.raises(ValueError, match="closed"):
        ix.stream()
    writer = vz.create(tmp_path / "w.idx", pid=1)
    writer.close()
    writer.close()  # again: nothing
    with pytest.raises(ValueError, match="closed"):
        writer.add(1, 1)


def test_a_call_the_library_lacks_is_named(files, monkeypatch):
    library = _library.get()
    monkeypatch.setitem(library._calls, "VZMpegSystemIndex_seek_with_mode", None)
    with vz.open(files["good"]) as ix:
        with pytest.raises(vz.UnsupportedCall, match="VZMpegSystemIndex_seek_with_mode"):
            ix.stream().seek(1000, mode="before")


def test_status_names_without_the_library_call(monkeypatch):
    library = _library.get()
    if library.has("VZMpegSystemIndex_get_status_name"):
        # The fallback table says what the library says.
        for status in list(_native.LIBRARY_STATUS_NAMES) + [2006, 0, -1, 12345]:
            with_call = vz.status_name(status)
            monkeypatch.setitem(library._calls, "VZMpegSystemIndex_get_status_name", None)
            assert vz.status_name(status) == with_call
            monkeypatch.undo()
    monkeypatch.setitem(library._calls, "VZMpegSystemIndex_get_status_name", None)
    assert [vz.status_name(s) for s in (6, 49, 2001, 3)] == [
        "VZ_OK", "VZ_NO_MORE_ENTRIES", "VZ_POSIX_BAD_HANDLE", "status 3"]


def another_version(path):
    path.write_bytes(b"\x12\xde\xad\x34\x00\x00\x00\x03" + bytes(2))
    return path


def second_writer(path):
    with vz.create(path, pid=0x100):
        vz.create(path, pid=0x100)


def below_the_base(path):
    with vz.create(path, pid=0x100) as writer:
        writer.add(1000, 0, base_increment=5000)


def fifo(path):
    os.mkfifo(path)
    return path


# (case, action on a fresh path, exception, what its reason says)
REASONS = [
    ("an index of another version", lambda p: vz.open(another_version(p)), vz.Error,
     "an index of version 3; this library reads version 4"),
    ("a second writer", second_writer, vz.OpenFailed, "another writer has the index open (EAGAIN)"),
    ("a PTS below the base", below_the_base, vz.Error,
     "pts 1000 minus the PTS base 5000 does not fit in 51 bits (a PTS below the base?); "
     "nothing written, the increment not taken"),
    ("a pipe to read", lambda p: vz.open(fifo(p)), vz.OpenFailed, "not a regular file (ENXIO)"),
    ("a pipe to write", lambda p: vz.create(fifo(p), pid=0x100), vz.UnsafeOutput,
     "is not a regular file"),
]


@pytest.mark.parametrize("case, action, kind, reason", REASONS, ids=[c[0] for c in REASONS])
def test_failures_say_why(tmp_path, case, action, kind, reason):
    with pytest.raises(kind) as raised:
        action(tmp_path / "x.idx")
    assert reason in str(raised.value)


def test_a_failed_write_is_told_from_a_refusal(tmp_path, monkeypatch):
    library = _library.get()
    add = library.function("VZMpegSystemIndex_add_next_entry")
    with vz.create(tmp_path / "short.idx", pid=0x100) as writer:
        writer.add(1000, 0)

        def short_write(handle, pts, position, tag, increment):
            # As a write cut short: the library has taken the increment.
            add(handle, pts, position, tag, increment)
            return _native.VZ_ERROR

        monkeypatch.setitem(library._calls, "VZMpegSystemIndex_add_next_entry", short_write)
        with pytest.raises(vz.Error, match="fewer bytes than asked; the base increment is taken"):
            writer.add(9000, 188, base_increment=4000)
