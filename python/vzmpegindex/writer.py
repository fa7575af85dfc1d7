"""Writing an index: vz.create() and the Writer it returns."""

import ctypes
import os
import stat
from typing import Any

from . import _files, _library, _native
from ._handle import NativeHandle, Owner, PathLike, encode_path, failure, path_text
from .errors import UnsafeOutput
from .reader import _check_uint, check_pid

#: A transport stream's sync byte, every 188 bytes (192 in M2TS, after a
#: 4-byte time code): what tells a recording named by mistake.
_SYNC = 0x47
_PACKETS = ((0, 188), (4, 192))
#: Relative PTS (PTS minus the PTS base) the format holds.
_RELATIVE_PTS_BITS = 51


def _is_transport_stream(head: bytes) -> bool:
    return any(len(head) > start + 2 * size and
               all(head[start + k * size] == _SYNC for k in range(3)) for start, size in _PACKETS)


def _check_replaceable(path: str) -> None:
    """Refuses to write where an index must not go, as mpegidx does: onto
    what is no regular file, or over a recording (a transport stream named
    by mistake). A symbolic link is replaced, never written through; any
    other file is replaced."""
    encode_path(path)
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        return
    except OSError:
        return  # the library's own open says what is wrong
    if stat.S_ISLNK(info.st_mode):
        return  # replaced by Writer, whatever it points to
    if not stat.S_ISREG(info.st_mode):
        raise UnsafeOutput(path, "is not a regular file")
    try:
        with open(path, "rb") as file:
            head = file.read(4 + 3 * 192)
    except OSError:
        return
    if _is_transport_stream(head):
        raise UnsafeOutput(path, "holds a transport stream, not an index; it is left as it is")


class Writer(Owner):
    """An index being written (see vzmpegindex.create).

    Every add() is in the file, for every reader, when it returns. Leaving a
    ``with`` block closes the writer, which marks the index finished; that
    happens on an exception too, so that no handle is left behind.
    """

    def __init__(self, path: PathLike, pid: int, flush: bool = False, carry: bool = False,
                 store_first_pts: bool = True) -> None:
        self.path = path_text(path)
        pid = check_pid(pid)
        _check_replaceable(self.path)
        # A link at the name is replaced, never written through.
        _files.replace_link(os.fsencode(self.path))
        self._handle = NativeHandle.make("VZMpegSystemIndex_create_file", self.path, 1 if flush else 0)
        #: Whether add() stores the first entry's PTS as the stream's first PTS.
        self._store_first = store_first_pts
        self._first_stored = False
        #: Added by the library to every appended position (after a carry: the
        #: last carried position + 1; else 0).
        self.position_offset = 0
        #: Whether carry=True found entries to take over.
        self.carried = False
        self.pids = [pid]
        try:
            self._handle.check("VZMpegSystemIndex_prepare_stream_pid", pid)
            if carry:
                self._carry()
        except BaseException:
            self._handle.close()
            raise

    def _carry(self) -> None:
        offset = ctypes.c_uint64()
        status = self._handle.call("VZMpegSystemIndex_load_partial_index", ctypes.byref(offset))
        if status == _native.VZ_ERROR:
            return  # no earlier index (or an empty or damaged one): nothing to carry
        if status != _native.VZ_OK:
            raise self._handle.failure(status, "VZMpegSystemIndex_load_partial_index")
        self.position_offset = int(offset.value)
        self.carried = True

    def add(self, pts: int, position: int, tag: int = 0, base_increment: int = 0) -> None:
        """Appends an entry to the stream added last.

        base_increment is added to the PTS base before the entry is placed
        (modulo 2^64): give it at a timeline discontinuity so that pts minus
        the base goes on continuously; a non-zero one opens a new section.
        The first entry's PTS is stored as the stream's first PTS (seek_ms
        counts from it) unless the writer was made with store_first_pts=False
        or first_pts() came first.
        Raises Error (VZ_ERROR) when all 256 sections are used or pts minus
        the base does not fit in 51 bits (then nothing is written and the
        increment is not taken), or when a write fell short (the increment is
        taken); the message says which. The writer stays usable after a
        failure.
        """
        values = (_check_uint("pts", pts, _native.UINT64_MAX),
                  _check_uint("position", position, _native.UINT64_MAX),
                  _check_uint("tag", tag, _native.UINT32_MAX),
                  _check_uint("base_increment", base_increment, _native.UINT64_MAX))
        with self._handle.locked():
            base_before = self._pts_base()
            status = self._handle.call("VZMpegSystemIndex_add_next_entry", *values)
            if status != _native.VZ_OK:
                raise self._handle.failure(status, "VZMpegSystemIndex_add_next_entry",
                                           self._add_failure(status, values, base_before))
            if self._store_first and not self._first_stored:
                self.first_pts(values[0])

    def _pts_base(self) -> Any:
        """The library's PTS base, None for a library without get_pts_base."""
        if not self._handle.library.has("VZMpegSystemIndex_get_pts_base"):
            return None
        base = ctypes.c_uint64()
        self._handle.check("VZMpegSystemIndex_get_pts_base", ctypes.byref(base))
        return int(base.value)

    def _add_failure(self, status: int, values: Any, base_before: Any) -> str:
        """Why add() failed, as far as the PTS base tells (get_pts_base): a
        refusal leaves it, a failed write has taken the increment."""
        if status != _native.VZ_ERROR or base_before is None:
            return ""
        pts, _, _, increment = values
        if self._pts_base() != base_before:
            return "a write to the index moved fewer bytes than asked; the base increment is taken"
        base = (base_before + increment) & _native.UINT64_MAX
        if (pts - base) & _native.UINT64_MAX >= 1 << _RELATIVE_PTS_BITS:
            return (f"pts {pts} minus the PTS base {base} does not fit in {_RELATIVE_PTS_BITS} "
                    "bits (a PTS below the base?); nothing written, the increment not taken")
        if increment != 0:
            return "all 256 sections of the stream are in use; nothing written"
        return "all 256 sections of the stream are in use, or a write to the index fell short"

    def first_pts(self, pts: int) -> None:
        """Stores the stream's first PTS (only the first such call writes)."""
        self._handle.check("VZMpegSystemIndex_set_first_last_pts",
                           _check_uint("pts", pts, _native.UINT64_MAX), 0, 1)
        self._first_stored = True

    def last_pts(self, pts: int) -> None:
        """Stores the stream's last PTS: pts is a PTS as appended, which the
        library stores minus the PTS base in force (so info.last_pts is on
        the relative timeline)."""
        self._handle.check("VZMpegSystemIndex_set_first_last_pts",
                           0, _check_uint("pts", pts, _native.UINT64_MAX), 0)

    def add_stream(self, pid: int) -> None:
        """Adds another stream (up to 32); entries go to it from then on and
        the earlier stream's entries are final."""
        pid = check_pid(pid)
        self._handle.check("VZMpegSystemIndex_prepare_stream_pid", pid)
        self.pids.append(pid)
        self._first_stored = False  # the new stream's first PTS is not stored yet

    @property
    def closed(self) -> bool:
        """Whether the writer is closed."""
        return self._handle.closed

    def close(self) -> None:
        """Marks the index finished and releases the writer. When the
        finished byte cannot be written this raises and the writer stays
        open, so close() may be called again."""
        self._handle.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<vzmpegindex.Writer {self.path!r} {state}>"


def create(path: PathLike, pid: int, flush: bool = False, carry: bool = False,
           store_first_pts: bool = True) -> Writer:
    """Creates (or replaces) the index file at path with a stream pid (13 bits).

    flush: make every write durable (a sync per write). carry: first take
    over the entries of the index already at path, if any; positions
    appended later are offset by Writer.position_offset. store_first_pts:
    the first add() stores its PTS as the stream's first PTS (False: call
    first_pts() yourself).
    The index is written in place under path, keeping the mode of a file
    there. A symbolic link at path is replaced by the new index (what it
    points to is left alone, and nothing is carried from it).
    Raises OpenFailed when the file cannot be created, UnsafeOutput when
    path is no regular file or holds a transport stream, OSError when a
    link at path cannot be replaced.
    """
    return Writer(path, pid, flush=flush, carry=carry, store_first_pts=store_first_pts)


def index_name(stream_name: PathLike) -> str:
    """The index file name for a stream file: its extension replaced by ".idx".
    ValueError when that is the stream's own name (a stream named *.idx)."""
    encoded = encode_path(stream_name)
    buffer = ctypes.create_string_buffer(len(encoded) + 5)
    library = _library.get()
    status = library.function("VZMpegSystemIndex_get_index_name")(encoded, buffer)
    if status != _native.VZ_OK:
        raise failure(library, status, "VZMpegSystemIndex_get_index_name")
    if buffer.value == encoded:
        # A stream named *.idx: writing its index would replace the stream.
        raise ValueError(f"{path_text(stream_name)}: the index name would be the stream's own")
    return os.fsdecode(buffer.value)
