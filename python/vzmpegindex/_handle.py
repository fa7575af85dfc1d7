"""One library handle: its calls, its lock and its release.

ctypes lets other threads run while a call is in the library, and the library
wants a handle used by one thread at a time, so every call on a handle holds
the handle's lock; so do steps of several calls that belong together (a
seek and the read of the entry it found).
"""

import ctypes
import errno
import os
import threading
import weakref
from typing import Any, Callable, Optional, TypeVar, Union

from . import _library, _native
from .errors import Error, class_for

_open_count = 0
_count_lock = threading.Lock()


def open_handles() -> int:
    """How many library handles this process has made and not yet closed."""
    return _open_count


def _count(change: int) -> None:
    global _open_count
    with _count_lock:
        _open_count += change


def _release(library: _library.Library, pointer: ctypes.c_void_p) -> None:
    # A finalizer's last chance; its status has nobody to go to.
    if library.function("VZMpegSystemIndex_close")(pointer) == _native.VZ_OK:
        _count(-1)


_Self = TypeVar("_Self", bound="Owner")


class Owner:
    """An object that owns handles: a ``with`` block closes it on the way out."""

    def close(self) -> None:
        raise NotImplementedError

    def __enter__(self: _Self) -> _Self:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


#: A file name: text, bytes (as the system gives them) or a path object.
PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


def encode_path(path: PathLike) -> bytes:
    """A file name as the library takes it; a NUL would cut it short there."""
    encoded = os.fsencode(path)
    if b"\0" in encoded:
        raise ValueError(f"{path!r}: a file name cannot hold a NUL byte")
    return encoded


def path_text(path: PathLike) -> str:
    """A file name as text, for messages and attributes (bytes decoded as the
    system does)."""
    return os.fsdecode(path)


class NativeHandle:
    """A VZMpegSystemIndex handle made by create_file or load_file."""

    def __init__(self, library: _library.Library, pointer: ctypes.c_void_p, path: str) -> None:
        self.library = library
        self.path = path
        self._pointer: Optional[ctypes.c_void_p] = pointer
        self._lock = threading.RLock()
        _count(+1)
        # Closes a handle its owner forgot, when the owner goes away.
        self._finalizer = weakref.finalize(self, _release, library, pointer)

    @classmethod
    def make(cls, maker: str, path: str, *args: Any) -> "NativeHandle":
        """Calls create_file or load_file on path and wraps the new handle."""
        library = _library.get()
        pointer = ctypes.c_void_p()
        status = library.function(maker)(ctypes.byref(pointer), encode_path(path), *args)
        if status != _native.VZ_OK:
            raise failure(library, status, maker, path)
        return cls(library, pointer, path)

    def call_with(self, function: Callable[..., int], *args: Any) -> int:
        """call() with the bound function at hand, for calls made in a loop."""
        with self._lock:
            if self._pointer is None:
                raise ValueError(f"{self.path}: the index is closed")
            return function(self._pointer, *args)

    @property
    def closed(self) -> bool:
        return self._pointer is None

    def locked(self) -> "threading.RLock":
        """The handle's lock, for a ``with`` around calls that belong together."""
        return self._lock

    def call(self, name: str, *args: Any) -> int:
        """Calls name on this handle with args; returns the status."""
        function: Callable[..., int] = self.library.function(name)
        with self._lock:
            if self._pointer is None:
                raise ValueError(f"{self.path}: the index is closed")
            return function(self._pointer, *args)

    def check(self, name: str, *args: Any) -> None:
        """Calls name and raises Error unless it returns VZ_OK."""
        status = self.call(name, *args)
        if status != _native.VZ_OK:
            raise self.failure(status, name)

    def failure(self, status: int, call: str, reason: str = "") -> Error:
        """The exception for a failed call on this handle, with the reason when known."""
        return failure(self.library, status, call, self.path, reason)

    def close(self) -> None:
        """Releases the handle; again is a no-op. A failed close keeps it, to be retried."""
        with self._lock:
            if self._pointer is None:
                return
            status = self.library.function("VZMpegSystemIndex_close")(self._pointer)
            if status != _native.VZ_OK:
                raise self.failure(status, "VZMpegSystemIndex_close")
            self._pointer = None
            self._finalizer.detach()
            _count(-1)


#: What a failed open means for an index, by the system's errno.
_OPEN_REASONS = {
    errno.EAGAIN: "another writer has the index open",
    errno.ENXIO: "not a regular file",
}


def failure(library: _library.Library, status: int, call: str, path: Optional[str] = None,
            reason: str = "") -> Error:
    """An Error for status, named by the library, with the reason: the one
    given, the system's for I/O failures, or what a VZ_ERROR of the call means."""
    detail = reason
    if not detail and status in (_native.VZ_OPEN_FAILED, _native.VZ_POSIX_IO_ERROR):
        number = library.platform_errno()
        if number:
            name = errno.errorcode.get(number, str(number))
            meaning = _OPEN_REASONS.get(number) if status == _native.VZ_OPEN_FAILED else None
            detail = f"{meaning} ({name})" if meaning else f"{name}: {os.strerror(number)}"
    if not detail and status == _native.VZ_ERROR and call == "VZMpegSystemIndex_load_file":
        detail = _not_an_index(path)
    return class_for(status)(status, library.status_name(status), call, path, detail)


#: The index file's magic number and version (docs/index-format.md).
_MAGIC = b"\x12\xde\xad\x34"
_VERSION = 4


def _not_an_index(path: Optional[str]) -> str:
    """Why load_file refused a file: its magic number or its version."""
    try:
        with open(path or "", "rb") as file:
            head = file.read(8)
    except OSError:
        return "not an index file"
    if head[:4] != _MAGIC:
        return "not an index file (no index magic number at its start)"
    version = int.from_bytes(head[4:8], "big")
    return f"an index of version {version}; this library reads version {_VERSION}"
