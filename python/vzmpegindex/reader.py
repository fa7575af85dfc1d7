"""Reading an index: vz.open(), its streams, their entries, seeks and follow()."""

import ctypes
import io
import operator
import os
import struct
import time
from functools import partial
from typing import Any, Callable, ClassVar, Iterator, List, NamedTuple, Optional, Tuple, Type, cast

from . import _native
from ._handle import NativeHandle, Owner, PathLike, path_text
from .errors import Error, NoSuchStream, OpenFailed

#: Seek modes by name, for seek(..., mode=...) and seek_ms(..., mode=...).
SEEK_MODES = {
    "nearest": _native.VZ_SEEK_NEAREST,
    "before": _native.VZ_SEEK_BEFORE,
    "after": _native.VZ_SEEK_AFTER,
}
#: Byte positions a seek hint can carry (bit 63 marks the relative timeline).
MAX_NEAR = _native.VZ_SEEK_RELATIVE - 1
#: Ticks of the 90 kHz clock in a millisecond, and in a second.
TICKS_PER_MS = 90
TICKS_PER_SECOND = 90000
#: PIDs of a transport stream have 13 bits.
MAX_PID = 0x1FFF
#: Entries one get_next_entries call reads: enough that the call's own cost
#: vanishes, few enough that a batch's entries stay in the processor's cache.
BATCH = 512
#: The file's header (its last byte: finished), and the size of an index
#: holding a stream: header, 32 stream records of 25 bytes, 256 section
#: records of 37 (docs/index-format.md).
_HEADER_SIZE = 10
_SMALLEST_WITH_STREAM = _HEADER_SIZE + 32 * 25 + 256 * 37
#: VZMpegSystemIndexEntry as bytes: three u64 and a u32, padded to 8.
_ENTRY_FORMAT = "=QQQI4x"


class _EntryFields(NamedTuple):
    pts: int
    relative_pts: int
    position: int
    tag: int


class Entry(_EntryFields):
    """One index entry, as the writer appended it: a named tuple.

    pts: the PTS (90 kHz ticks). relative_pts: pts minus its section's PTS
    base, the place on the stream's continuous timeline. position: the byte
    position in the stream file. tag: the writer's 32-bit value. seconds (not
    a field): seconds from the stream's first entry.
    """

    __slots__ = ()
    #: The relative PTS that seconds count from (the stream's first entry's).
    _origin: ClassVar[int] = 0

    @property
    def seconds(self) -> float:
        """Seconds from the stream's first entry, on the continuous timeline
        (relative_pts minus the first entry's, over 90000)."""
        return float(self.relative_pts - self._origin) / TICKS_PER_SECOND

    def __reduce__(self) -> Tuple[Any, Tuple[int, int, int, int]]:
        # A stream's own subclass is not importable; its entries pickle as Entry.
        return (Entry, (self.pts, self.relative_pts, self.position, self.tag))


def _entry_class(origin: int) -> Type[Entry]:
    """Entry with seconds counted from origin (a stream's first relative PTS)."""
    return type("Entry", (Entry,), {"__slots__": (), "_origin": origin,
                                    "__module__": Entry.__module__, "__qualname__": "Entry"})


assert struct.calcsize(_ENTRY_FORMAT) == ctypes.sizeof(_native.IndexEntry)


class StreamInfo(NamedTuple):
    """The summary of one stream, as the library reports it.

    first_pts: the stored first PTS. last_pts: the stored last PTS, relative
    to the PTS base in force when it was stored. duration_ms: the library's
    length from the stored first to the stored last PTS, in whole seconds
    (rounded down), given in milliseconds; Stream.duration gives the exact
    length from the entries themselves.
    """

    pid: int
    first_pts: int
    last_pts: int
    duration_ms: int


def _check_uint(name: str, value: Any, limit: int) -> int:
    # ctypes would silently cut a value to the argument's width. Any integer
    # type (numpy's too) is taken through __index__; bool is no number here.
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an int, not bool")
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an int, not {type(value).__name__}") from None
    if not 0 <= number <= limit:
        raise ValueError(f"{name} {number} is outside 0..{limit}")
    return number


def check_pid(value: Any) -> int:
    """A PID as the transport stream has them: 13 bits."""
    return _check_uint("pid", value, MAX_PID)


def _mode_number(mode: str) -> int:
    try:
        return SEEK_MODES[mode]
    except (KeyError, TypeError):
        raise ValueError(f"seek mode {mode!r}: use one of {', '.join(SEEK_MODES)}") from None


class Stream(Owner):
    """One stream of an index, with a reader handle and cursor of its own.

    Iterating gives every entry from the first, and leaves the cursor on the
    last entry it gave. next(), previous(), seek() and seek_ms() move the
    cursor; current() reports the entry under it. The cursor is one: moving
    it while an iteration is under way (a seek in the loop, a second loop)
    makes that iteration raise RuntimeError at its next step, as a dict
    changed during iteration does. For independent walks take one stream each.
    Closed with its Index, or by close() / leaving a ``with`` block.
    """

    def __init__(self, path: str, pid: int) -> None:
        self._path = path
        self._asked_pid = pid
        self._handle = self._open_selected()
        self.pid = self._current_pid()
        # Counts the cursor's moves by anything but the iteration under way.
        self._moves = 0
        # The entries of the batch an iteration is giving, not given yet.
        self._pending: Optional[Iterator[Entry]] = None
        self._entry_type: Optional[Type[Entry]] = None

    # ---- handle --------------------------------------------------------------

    def _open_selected(self) -> NativeHandle:
        handle = NativeHandle.make("VZMpegSystemIndex_load_file", self._path)
        try:
            status = handle.call("VZMpegSystemIndex_select_stream_pid", self._asked_pid)
            if status == _native.VZ_ERROR:
                raise _no_such_stream(handle, status, self._asked_pid)
            if status != _native.VZ_OK:
                raise handle.failure(status, "VZMpegSystemIndex_select_stream_pid")
        except BaseException:
            handle.close()
            raise
        return handle

    def _reopen(self) -> None:
        """A fresh handle: the finished byte and stream table as they are now."""
        fresh = self._open_selected()
        old, self._handle = self._handle, fresh
        old.close()

    def _raw_info(self) -> _native.IndexInfo:
        info = _native.IndexInfo()
        self._handle.check("VZMpegSystemIndex_get_info", ctypes.byref(info))
        return info

    def _current_pid(self) -> int:
        if self._asked_pid != 0:
            return self._asked_pid
        info = self._raw_info()
        return int(info.pids[0]) if info.stream_count else 0

    @property
    def closed(self) -> bool:
        """Whether close() was called."""
        return self._handle.closed

    @property
    def path(self) -> str:
        """The index file."""
        return self._path

    def close(self) -> None:
        """Releases the stream's reader handle. Closing again does nothing."""
        self._handle.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<vzmpegindex.Stream {self._path!r} pid=0x{self.pid:X} {state}>"

    # ---- summary ---------------------------------------------------------------

    @property
    def info(self) -> StreamInfo:
        """first_pts, last_pts and duration_ms of the stream, as the file held
        them when the stream was last (re)selected: at stream(), rewind() and
        the start of an iteration."""
        info = self._raw_info()
        return StreamInfo(self.pid, int(info.first_pts), int(info.last_pts), int(info.duration_ms))

    # ---- entries ---------------------------------------------------------------

    def _read_first(self) -> Optional[Entry]:
        """The stream's first entry, through a handle of its own (the cursor stays)."""
        handle = self._open_selected()
        try:
            pts, position, tag = ctypes.c_uint64(), ctypes.c_uint64(), ctypes.c_uint32()
            if handle.call("VZMpegSystemIndex_get_next_entry", ctypes.byref(pts), ctypes.byref(position),
                           ctypes.byref(tag)) != _native.VZ_OK:
                return None  # no entry yet (or none to be read now)
            raw = _native.IndexEntry()
            handle.check("VZMpegSystemIndex_get_current_entry_extended", ctypes.byref(raw))
            return Entry(int(raw.pts), int(raw.relative_pts), int(raw.position), int(raw.tag))
        finally:
            handle.close()

    def _maker(self, first_relative: Optional[int] = None) -> Type[Entry]:
        """The entry type of this stream: seconds count from its first entry."""
        if self._entry_type is None:
            if first_relative is None:
                first = self._read_first()
                if first is None:
                    return Entry  # no entry yet: nothing to count from
                first_relative = first.relative_pts
            self._entry_type = _entry_class(first_relative)
        return self._entry_type

    def _make(self, raw: _native.IndexEntry) -> Entry:
        return self._maker()(int(raw.pts), int(raw.relative_pts), int(raw.position), int(raw.tag))

    def _moved(self) -> None:
        # An iteration under way has read ahead in its batch: the cursor goes
        # back to the last entry it gave before anything else moves it.
        pending, self._pending = self._pending, None
        if pending is not None:
            left = operator.length_hint(pending)
            if left:
                self._step_back(left)
        self._moves += 1

    # ---- stepping --------------------------------------------------------------

    def _step(self, call: str) -> Tuple[int, Optional[Entry]]:
        pts, position, tag = ctypes.c_uint64(), ctypes.c_uint64(), ctypes.c_uint32()
        self._moved()
        with self._handle.locked():
            status = self._handle.call(call, ctypes.byref(pts), ctypes.byref(position), ctypes.byref(tag))
            return status, (self.current() if status == _native.VZ_OK else None)

    def current(self) -> Entry:
        """The entry under the cursor (after a step or a seek).

        Raises Error (VZ_ERROR) when the cursor names no entry.
        """
        entry = _native.IndexEntry()
        self._handle.check("VZMpegSystemIndex_get_current_entry_extended", ctypes.byref(entry))
        return self._make(entry)

    def next(self) -> Optional[Entry]:
        """Moves to the next entry and returns it; None at the end of what is
        written (the writer may add more: call again later) or of a finished
        index, and while the stream has no entry yet."""
        status, entry = self._step("VZMpegSystemIndex_get_next_entry")
        if status in (_native.VZ_OK, _native.VZ_PENDING, _native.VZ_NO_MORE_ENTRIES):
            return entry
        if self._no_entry_yet(status):
            return None
        raise self._handle.failure(status, "VZMpegSystemIndex_get_next_entry")

    def previous(self) -> Optional[Entry]:
        """Moves to the previous entry and returns it; None at the first entry."""
        status, entry = self._step("VZMpegSystemIndex_get_previous_entry")
        if status in (_native.VZ_OK, _native.VZ_NO_MORE_ENTRIES):
            return entry
        raise self._handle.failure(status, "VZMpegSystemIndex_get_previous_entry")

    def _has_entries(self) -> bool:
        return self._handle.call("VZMpegSystemIndex_seek_ms", 0) == _native.VZ_OK

    def _no_entry_yet(self, status: int) -> bool:
        # get_next_entry's VZ_ERROR means "no entries yet" only while a seek
        # finds none either; seek is the library's own test for that.
        return status == _native.VZ_ERROR and not self._has_entries()

    def rewind(self) -> None:
        """Puts the cursor before the first entry (and re-reads the stream table)."""
        self._moved()
        self._handle.check("VZMpegSystemIndex_select_stream_pid", self._asked_pid)

    def _entries(self, follow: bool) -> Iterator[Tuple[int, Optional[Entry]]]:
        """(status, entry) of every step from the first entry on."""
        self.rewind()
        while True:
            status, entry = self._step("VZMpegSystemIndex_get_next_entry")
            moves = self._moves
            yield status, entry
            if status == _native.VZ_NO_MORE_ENTRIES or (status == _native.VZ_PENDING and not follow):
                return
            if self._moves != moves:
                raise RuntimeError(f"{self._path}: the stream's cursor moved during iteration")

    def _batches(self) -> Iterator[Tuple[int, List[Entry]]]:
        """(status, entries) of get_next_entries calls from the first entry on;
        raises RuntimeError when anything else moved the cursor meanwhile."""
        self.rewind()
        moves = self._moves
        buffer = (_native.IndexEntry * BATCH)()
        view = memoryview(buffer).cast("B")
        count = ctypes.c_uint32()
        call = self._handle.library.function("VZMpegSystemIndex_get_next_entries")
        while True:
            if self._moves != moves:
                raise RuntimeError(f"{self._path}: the stream's cursor moved during iteration")
            status = self._handle.call_with(call, buffer, BATCH, ctypes.byref(count))
            n = count.value
            entries: List[Entry] = []
            if n:
                first = buffer[0].relative_pts if self._entry_type is None else None
                make = cast(Callable[[Tuple[int, ...]], Entry], partial(tuple.__new__, self._maker(first)))
                entries = list(map(make, struct.iter_unpack(_ENTRY_FORMAT, view[:n * ctypes.sizeof(_native.IndexEntry)])))
            yield status, entries
            if status != _native.VZ_OK:
                return

    def __iter__(self) -> Iterator[Entry]:
        """Every entry written so far, forward from the first (rewinds the
        cursor). Entries are read BATCH to a library call."""
        if not self._handle.library.has("VZMpegSystemIndex_get_next_entries"):
            yield from self._stepped()
            return
        moves = -1
        status = _native.VZ_OK
        count = 0
        batches = self._batches()
        for status, entries in batches:
            moves = self._moves
            pending = iter(entries)
            self._pending = pending
            try:
                for entry in pending:
                    yield entry
                    if self._moves != moves:
                        raise RuntimeError(f"{self._path}: the stream's cursor moved during iteration")
            finally:
                if self._pending is pending:
                    # Ended or abandoned: the cursor goes to the last entry given.
                    self._pending = None
                    left = operator.length_hint(pending)
                    if left:
                        self._step_back(left)
            count += len(entries)
        self._check_end(status, count)

    def _stepped(self) -> Iterator[Entry]:
        """Iteration for a library without get_next_entries: a call per entry."""
        count = 0
        for status, entry in self._entries(follow=False):
            if entry is not None:
                count += 1
                yield entry
                continue
            self._check_end(status, count)
            return

    def _step_back(self, steps: int) -> None:
        pts, position, tag = ctypes.c_uint64(), ctypes.c_uint64(), ctypes.c_uint32()
        for _ in range(steps):
            self._handle.call("VZMpegSystemIndex_get_previous_entry", ctypes.byref(pts),
                              ctypes.byref(position), ctypes.byref(tag))

    def _check_end(self, status: int, count: int) -> None:
        """Raises unless status ends a walk of count entries as it should."""
        ends = (_native.VZ_NO_MORE_ENTRIES, _native.VZ_PENDING)
        if status not in ends and not (count == 0 and self._no_entry_yet(status)):
            raise self._handle.failure(status, "VZMpegSystemIndex_get_next_entries")
        if count == 0 and self._cut_short():
            raise self._handle.failure(
                _native.VZ_ERROR, "VZMpegSystemIndex_get_next_entries",
                "the index says it is finished, but the file ends before its stream's "
                "section table: it is cut short")

    def _cut_short(self) -> bool:
        """Finished by its writer, yet shorter than any index that holds a
        stream (the header, the stream table and one section table)."""
        try:
            with io.open(self._path, "rb") as file:
                header = file.read(_HEADER_SIZE)
                size = os.fstat(file.fileno()).st_size
        except OSError:
            return False
        return len(header) == _HEADER_SIZE and header[-1] != 0 and size < _SMALLEST_WITH_STREAM

    def entries(self) -> List[Entry]:
        """Every entry written so far, as a list."""
        return list(self)

    def follow(self, poll: float = 0.2, timeout: Optional[float] = None) -> Iterator[Entry]:
        """Every entry from the first, then new ones as a writer appends them.

        Waits (polling every ``poll`` seconds) while the writer has not yet
        added an entry, or nothing new is there; ends when the writer closes
        the index. With ``timeout``, raises TimeoutError after that many
        seconds without a new entry. The cursor is the stream's own: do not
        seek while following.
        """
        if poll <= 0:
            raise ValueError("poll must be positive")
        count = 0
        last_news = time.monotonic()
        steps = self._entries(follow=True)
        # The first entry may land between the step that found none and the
        # check: then the steps start again, once.
        restarted_for_news = False
        while True:
            status, entry = next(steps)
            if entry is not None:
                count += 1
                last_news = time.monotonic()
                yield entry
                continue
            if status == _native.VZ_NO_MORE_ENTRIES:
                return
            if count == 0 and self._no_entry_yet(status):
                # Only a fresh load tells whether the writer has meanwhile
                # closed an index it never wrote an entry to.
                self._reopen()
                if self._finished_without_entries():
                    return
                steps = self._entries(follow=True)
            elif count == 0 and status == _native.VZ_ERROR and not restarted_for_news:
                restarted_for_news = True
                steps = self._entries(follow=True)
                continue
            elif status != _native.VZ_PENDING:
                raise self._handle.failure(status, "VZMpegSystemIndex_get_next_entry")
            if timeout is not None and time.monotonic() - last_news >= timeout:
                raise TimeoutError(f"{self._path}: no new entry for {timeout} s")
            time.sleep(poll)

    def _finished_without_entries(self) -> bool:
        return bool(self._raw_info().finished) and not self._has_entries()

    # ---- seeking ---------------------------------------------------------------

    def seek(self, pts: int, relative: bool = False, near: Optional[int] = None,
             mode: Optional[str] = None) -> Entry:
        """Puts the cursor on the entry a seek to pts finds and returns it.

        relative: pts is on the relative timeline (pts minus PTS base), not
        an absolute PTS. near: a byte position; when several stretches of the
        index hold the absolute pts (after timeline changes), the one whose
        entry lies nearest it wins. mode: None for the library's plain seek
        (the nearest 2^19-tick bucket first, then the nearest entry in it;
        see vz_mpeg_system_index.h), or "nearest" (the truly nearest entry,
        the later on a tie), "before" (the last entry at or before pts),
        "after" (the first at or after it); where there is none, the first
        or last entry. Modes need library 1.1 (UnsupportedCall otherwise).
        Raises Error (VZ_ERROR) when the stream has no entries.
        """
        pts = _check_uint("pts", pts, _native.UINT64_MAX)
        hint = _native.VZ_SEEK_RELATIVE if relative else 0
        if near is not None:
            hint |= _check_uint("near", near, MAX_NEAR)
        self._moved()
        with self._handle.locked():
            if mode is None:
                self._handle.check("VZMpegSystemIndex_seek", pts, hint)
            else:
                self._handle.check("VZMpegSystemIndex_seek_with_mode", pts, hint, _mode_number(mode))
            return self.current()

    def seek_ms(self, ms: int, mode: Optional[str] = None) -> Entry:
        """Seeks to ms milliseconds after the stream's first PTS (the one the
        writer stored with first_pts(), normally its first entry's), on the
        relative timeline, and returns the entry found; mode as for seek()."""
        ms = _check_uint("ms", ms, _native.UINT64_MAX)
        self._moved()
        with self._handle.locked():
            if mode is None:
                self._handle.check("VZMpegSystemIndex_seek_ms", ms)
            else:
                self._handle.check("VZMpegSystemIndex_seek_ms_with_mode", ms, _mode_number(mode))
            return self.current()

    def _first_relative(self) -> int:
        first = self._read_first()
        if first is None:
            raise self._handle.failure(_native.VZ_ERROR, "VZMpegSystemIndex_get_next_entries",
                                       "the stream has no entry yet")
        self._maker(first.relative_pts)
        return first.relative_pts

    def seek_seconds(self, seconds: float, mode: Optional[str] = None) -> Entry:
        """Seeks to `seconds` after the stream's first entry (what
        Entry.seconds counts), on the relative timeline, and returns the entry
        found; mode as for seek(). Unlike seek_ms this needs no stored first
        PTS: it counts from the first entry itself.
        Raises Error (VZ_ERROR) when the stream has no entries.
        """
        if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
            try:
                seconds = float(seconds)
            except (TypeError, ValueError):
                raise TypeError(f"seconds must be a number, not {type(seconds).__name__}") from None
        if not seconds >= 0:
            raise ValueError(f"seconds {seconds} must be 0 or more")
        target = self._maker()._origin if self._entry_type is not None else self._first_relative()
        target += round(seconds * TICKS_PER_SECOND)
        return self.seek(min(target, _native.UINT64_MAX), relative=True, mode=mode)

    @property
    def duration(self) -> float:
        """Seconds from the first entry to the last one written so far, on the
        continuous timeline (exact, unlike info.duration_ms); 0.0 without
        entries."""
        handle = self._open_selected()
        try:
            entry = _native.IndexEntry()
            if handle.call("VZMpegSystemIndex_seek_with_mode", _native.UINT64_MAX,
                           _native.VZ_SEEK_RELATIVE, _native.VZ_SEEK_BEFORE) != _native.VZ_OK:
                return 0.0
            handle.check("VZMpegSystemIndex_get_current_entry_extended", ctypes.byref(entry))
            last = int(entry.relative_pts)
        finally:
            handle.close()
        return float(last - self._maker()._origin) / TICKS_PER_SECOND


def _no_such_stream(handle: NativeHandle, status: int, pid: int) -> Error:
    error = handle.failure(status, "VZMpegSystemIndex_select_stream_pid")
    what = "no stream yet" if pid == 0 else f"no stream with PID 0x{pid:X}"
    return NoSuchStream(error.status, error.name, error.call, error.path, what)


class Index(Owner):
    """An index opened for reading (see vzmpegindex.open).

    pids, version and finished are as read when it was opened; version and
    finished are None while the index holds no stream (the library reports
    them with a stream only). Every stream() has a handle of its own; closing
    the index closes them all.
    """

    def __init__(self, path: PathLike) -> None:
        self.path = path_text(path)
        self._streams: List[Stream] = []
        self._handle = NativeHandle.make("VZMpegSystemIndex_load_file", self.path)
        self.pids: Tuple[int, ...] = ()
        self.version: Optional[int] = None
        self.finished: Optional[bool] = None
        try:
            self._read_summary()
        except BaseException:
            self._handle.close()
            raise

    def _read_summary(self) -> None:
        status = self._handle.call("VZMpegSystemIndex_select_stream_pid", 0)
        if status == _native.VZ_ERROR:
            return  # no stream in the table yet
        if status != _native.VZ_OK:
            raise self._handle.failure(status, "VZMpegSystemIndex_select_stream_pid")
        info = _native.IndexInfo()
        self._handle.check("VZMpegSystemIndex_get_info", ctypes.byref(info))
        count = min(int(info.stream_count), _native.MAX_STREAMS)
        self.pids = tuple(int(pid) for pid in info.pids[:count])
        self.version = int(info.version)
        self.finished = bool(info.finished)

    def stream(self, pid: Optional[int] = None) -> Stream:
        """The stream with pid, or the first stream (pid None or 0).

        Raises NoSuchStream when the index has no such stream (yet).
        """
        if self.closed:
            raise ValueError(f"{self.path}: the index is closed")
        number = 0 if pid is None else check_pid(pid)
        stream = Stream(self.path, number)
        self._streams = [s for s in self._streams if not s.closed] + [stream]
        return stream

    @property
    def closed(self) -> bool:
        """Whether close() was called."""
        return self._handle.closed

    def close(self) -> None:
        """Closes the index and every stream taken from it."""
        streams, self._streams = self._streams, []
        try:
            for stream in streams:
                stream.close()
        finally:
            self._handle.close()

    def __repr__(self) -> str:
        pids = ", ".join(f"0x{pid:X}" for pid in self.pids)
        return f"<vzmpegindex.Index {self.path!r} pids=[{pids}] finished={self.finished}>"


def open(path: PathLike) -> Index:  # noqa: A001 - the package's entry point, like io.open
    """Opens the index file at path for reading.

    Raises OpenFailed when it cannot be opened, Error (VZ_ERROR) when it is
    not an index (bad magic number or version).
    """
    return Index(path)


def follow(path: PathLike, pid: Optional[int] = None, poll: float = 0.2,
           timeout: Optional[float] = None) -> Iterator[Entry]:
    """Follows a recording from its start: waits for the index file and its
    stream to appear, then yields as Stream.follow does (timeout too), and
    closes its handles when done or when the iteration is abandoned.
    With timeout, raises TimeoutError when no stream appeared in that time."""
    deadline = None if timeout is None else time.monotonic() + timeout
    while True:
        index = _open_with_stream(path, pid)
        if index is not None:
            break
        if deadline is not None and time.monotonic() >= deadline:
            raise TimeoutError(f"{path_text(path)}: no stream appeared in {timeout} s")
        time.sleep(poll)
    with index:
        yield from index.stream(pid).follow(poll=poll, timeout=timeout)


def _open_with_stream(path: PathLike, pid: Optional[int]) -> Optional[Index]:
    """The index, once it exists and has the stream; None until then."""
    try:
        index = open(path)
    except OpenFailed:
        if os.path.exists(path):
            raise
        return None
    try:
        index.stream(pid).close()
    except NoSuchStream:
        index.close()  # the writer has not prepared the stream yet
        return None
    except BaseException:
        index.close()
        raise
    return index
