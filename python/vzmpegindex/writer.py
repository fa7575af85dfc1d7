"""Writing an index: vz.create() and the Writer it returns."""

import ctypes
import os
from typing import Union

from . import _files, _library, _native
from ._handle import NativeHandle, Owner, encode_path, failure
from .reader import _check_uint

PathLike = Union[str, "os.PathLike[str]"]


class Writer(Owner):
    """An index being written (see vzmpegindex.create).

    Every add() is in the file, for every reader, when it returns. Leaving a
    ``with`` block closes the writer, which marks the index finished; that
    happens on an exception too, so that no handle is left behind.
    """

    def __init__(self, path: PathLike, pid: int, flush: bool = False, carry: bool = False) -> None:
        self.path = os.fspath(path)
        _check_uint("pid", pid, _native.UINT32_MAX)
        # A link at the name is replaced, never written through.
        _files.replace_link(os.fsencode(self.path))
        self._handle = NativeHandle.make("VZMpegSystemIndex_create_file", self.path, 1 if flush else 0)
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
        Raises Error (VZ_ERROR) when all 256 sections are used or pts minus
        the base does not fit in 51 bits (then nothing is written); the
        writer stays usable after a failure.
        """
        self._handle.check("VZMpegSystemIndex_add_next_entry",
                           _check_uint("pts", pts, _native.UINT64_MAX),
                           _check_uint("position", position, _native.UINT64_MAX),
                           _check_uint("tag", tag, _native.UINT32_MAX),
                           _check_uint("base_increment", base_increment, _native.UINT64_MAX))

    def first_pts(self, pts: int) -> None:
        """Stores the stream's first PTS (only the first such call writes)."""
        self._handle.check("VZMpegSystemIndex_set_first_last_pts",
                           _check_uint("pts", pts, _native.UINT64_MAX), 0, 1)

    def last_pts(self, pts: int) -> None:
        """Stores the stream's last PTS: pts is a PTS as appended, which the
        library stores minus the PTS base in force (so info.last_pts is on
        the relative timeline)."""
        self._handle.check("VZMpegSystemIndex_set_first_last_pts",
                           0, _check_uint("pts", pts, _native.UINT64_MAX), 0)

    def add_stream(self, pid: int) -> None:
        """Adds another stream (up to 32); entries go to it from then on and
        the earlier stream's entries are final."""
        self._handle.check("VZMpegSystemIndex_prepare_stream_pid",
                           _check_uint("pid", pid, _native.UINT32_MAX))
        self.pids.append(pid)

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


def create(path: PathLike, pid: int, flush: bool = False, carry: bool = False) -> Writer:
    """Creates (or replaces) the index file at path with a stream pid.

    flush: make every write durable (a sync per write). carry: first take
    over the entries of the index already at path, if any; positions
    appended later are offset by Writer.position_offset.
    The index is written in place under path, keeping the mode of a file
    there. A symbolic link at path is replaced by the new index (what it
    points to is left alone, and nothing is carried from it).
    Raises OpenFailed when the file cannot be created, OSError when a link
    at path cannot be replaced.
    """
    return Writer(path, pid, flush=flush, carry=carry)


def index_name(stream_name: PathLike) -> str:
    """The index file name for a stream file: its extension replaced by ".idx"."""
    encoded = encode_path(stream_name)
    buffer = ctypes.create_string_buffer(len(encoded) + 5)
    library = _library.get()
    status = library.function("VZMpegSystemIndex_get_index_name")(encoded, buffer)
    if status != _native.VZ_OK:
        raise failure(library, status, "VZMpegSystemIndex_get_index_name")
    return os.fsdecode(buffer.value)
