"""Python access to libvzmpegindex, the seek index for MPEG transport-stream
recordings, through ctypes.

    import vzmpegindex as vz

    with vz.open("rec.idx") as ix:          # ix.pids, ix.finished, ix.version
        s = ix.stream()                      # the first stream, or ix.stream(pid=0x100)
        s.info                               # first_pts, last_pts, duration_ms
        for e in s:                          # e.pts, e.relative_pts, e.position, e.tag, e.seconds
            ...
        e = s.seek_ms(90_000)                # or s.seek(pts, relative=False, near=None, mode=None)
        e = s.seek_seconds(90.0, mode="before")  # seconds from the first entry
        for e in s.follow(poll=0.2):         # new entries while a writer extends the index
            ...

    with vz.create("new.idx", pid=0x100) as w:
        w.add(pts, position, tag=0, base_increment=0)   # the first add stores the first PTS
        w.last_pts(pts)

The shared libraries are looked for through VZMPEGINDEX_LIBRARY, then beside
the package, then on the system's library path (see load_library).
"""

from typing import Optional, Tuple

from . import _library
from ._handle import open_handles
from ._native import (VZ_ERROR, VZ_INVALID_POINTER, VZ_NO_MEMORY, VZ_NO_MORE_ENTRIES, VZ_OK,
                      VZ_OPEN_FAILED, VZ_PENDING, VZ_SEEK_AFTER, VZ_SEEK_BEFORE, VZ_SEEK_NEAREST,
                      VZ_SEEK_RELATIVE)
from .errors import (Error, InvalidPointer, LibraryError, LibraryNotFound, NoMemory, NoSuchStream,
                     OpenFailed, PlatformError, UnsafeOutput, UnsupportedCall)
from .reader import SEEK_MODES, Entry, Index, Stream, StreamInfo, follow, open
from .writer import Writer, create, index_name

__version__ = "1.1.0"

__all__ = [
    "Entry", "Error", "Index", "InvalidPointer", "LibraryError", "LibraryNotFound", "NoMemory",
    "NoSuchStream", "OpenFailed", "PlatformError", "SEEK_MODES", "Stream", "StreamInfo",
    "UnsafeOutput", "UnsupportedCall", "VZ_ERROR", "VZ_INVALID_POINTER", "VZ_NO_MEMORY", "VZ_NO_MORE_ENTRIES",
    "VZ_OK", "VZ_OPEN_FAILED", "VZ_PENDING", "VZ_SEEK_AFTER", "VZ_SEEK_BEFORE", "VZ_SEEK_NEAREST",
    "VZ_SEEK_RELATIVE", "Writer", "create", "follow", "index_name", "library_path",
    "library_version", "load_library", "open", "open_handles", "status_name",
]


def load_library(path: Optional[str] = None) -> str:
    """Loads libvzmpegindex now and returns the path it was loaded from.

    Without path it is looked for in this order: the file (or directory)
    named by the VZMPEGINDEX_LIBRARY environment variable, alone when set;
    the libraries bundled beside the package (vzmpegindex/_lib, in a
    wheel); the directory `cmake --install` installed them to; the dynamic
    linker's search (LD_LIBRARY_PATH, ld.so.cache). libvzplatform is taken
    from the same directory, else by name. Raises LibraryNotFound, listing
    every place tried, when none loads. Later calls use this library.
    """
    return _library.use(path).path


def library_path() -> str:
    """Where the library in use was loaded from (loading it if need be)."""
    return _library.get().path


def library_version() -> Tuple[int, int, int]:
    """The library's (major, minor, patch); UnsupportedCall for a library
    older than get_version."""
    return _library.get().version()


def status_name(status: int) -> str:
    """The name of a status code ("VZ_OK", "VZ_POSIX_IO_ERROR", "status 1234")."""
    return _library.get().status_name(status)
