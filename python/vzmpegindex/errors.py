"""Exceptions of the package.

A call that fails raises Error (or one of its subclasses) with the library's
status and its name. VZ_PENDING and VZ_NO_MORE_ENTRIES are not failures:
iteration and follow() end or wait on them, and no exception carries them.
"""

from typing import Dict, Optional, Type

from . import _native


class Error(Exception):
    """A library call returned a failure status.

    Attributes:
        status: the status code (VZ_ERROR is 9, platform statuses pass through).
        name: its name, e.g. "VZ_OPEN_FAILED", or "status N" for an unknown one.
        call: the library call that returned it, e.g. "VZMpegSystemIndex_load_file".
        path: the index file concerned, when there is one.
    """

    def __init__(self, status: int, name: str, call: str, path: Optional[str] = None,
                 detail: str = "") -> None:
        self.status = status
        self.name = name
        self.call = call
        self.path = path
        self.detail = detail
        where = f"{path}: " if path else ""
        extra = f" ({detail})" if detail else ""
        super().__init__(f"{where}{call} failed: {name}{extra}")


class OpenFailed(Error):
    """VZ_OPEN_FAILED: the index file cannot be opened or created."""


class NoMemory(Error):
    """VZ_NO_MEMORY: the library's allocation failed."""


class InvalidPointer(Error):
    """VZ_INVALID_POINTER: the library saw a null pointer (a bug in this package)."""


class NoSuchStream(Error):
    """The index has no stream with the PID asked for (or no stream at all yet)."""


class PlatformError(Error):
    """A status of the platform library, passed through: an I/O failure."""


#: The subclass for a status; others raise Error itself.
STATUS_CLASSES: Dict[int, Type[Error]] = {
    _native.VZ_OPEN_FAILED: OpenFailed,
    _native.VZ_NO_MEMORY: NoMemory,
    _native.VZ_INVALID_POINTER: InvalidPointer,
}


def class_for(status: int) -> Type[Error]:
    """The exception class for a failure status."""
    if status in STATUS_CLASSES:
        return STATUS_CLASSES[status]
    if status not in _native.LIBRARY_STATUS_NAMES:
        return PlatformError
    return Error


class UnsafeOutput(OSError):
    """vz.create() refused a path: no regular file, or a recording (a
    transport stream), which it will not write over."""

    def __init__(self, path: str, why: str) -> None:
        self.path = path
        super().__init__(f"{path}: {why}")


class LibraryError(OSError):
    """The shared library cannot be used (wrong file, a call missing)."""


class LibraryNotFound(LibraryError):
    """No libvzmpegindex (or no libvzplatform) could be loaded; the message lists
    every place tried."""


class UnsupportedCall(LibraryError):
    """The loaded library is older than the call a feature needs."""

    def __init__(self, call: str, path: str) -> None:
        self.call = call
        self.library_path = path
        super().__init__(f"{path} has no {call}: this feature needs a newer libvzmpegindex")
