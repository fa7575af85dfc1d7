"""The C interface as ctypes sees it: constants, records and call signatures.

Everything here mirrors include/vz_mpeg_system_index.h (and the status codes
of the POSIX platform); the package's tests parse those headers and compare,
so a change on either side fails the build instead of corrupting memory.
"""

import ctypes
from typing import Dict, List, NamedTuple, Optional, Type

# ---- Status codes --------------------------------------------------------------

VZ_OK = 6
VZ_PENDING = 7
VZ_ERROR = 9
VZ_INVALID_POINTER = 15
VZ_NO_MEMORY = 40
VZ_OPEN_FAILED = 44
VZ_NO_MORE_ENTRIES = 49

#: The library's own codes by value, for libraries without get_status_name.
LIBRARY_STATUS_NAMES: Dict[int, str] = {
    VZ_OK: "VZ_OK",
    VZ_PENDING: "VZ_PENDING",
    VZ_ERROR: "VZ_ERROR",
    VZ_INVALID_POINTER: "VZ_INVALID_POINTER",
    VZ_NO_MEMORY: "VZ_NO_MEMORY",
    VZ_OPEN_FAILED: "VZ_OPEN_FAILED",
    VZ_NO_MORE_ENTRIES: "VZ_NO_MORE_ENTRIES",
}

#: Statuses of libvzplatform (vz_platform_posix.h), passed through by the library.
PLATFORM_STATUS_NAMES: Dict[int, str] = {
    2001: "VZ_POSIX_BAD_HANDLE",
    2002: "VZ_POSIX_BAD_ORIGIN",
    2003: "VZ_POSIX_BAD_OFFSET",
    2004: "VZ_POSIX_NOT_WRITABLE",
    2005: "VZ_POSIX_BAD_ARGUMENT",
    2006: "VZ_POSIX_IO_ERROR",
}
VZ_POSIX_IO_ERROR = 2006

# ---- Seeking -------------------------------------------------------------------

VZ_SEEK_RELATIVE = 0x8000000000000000
VZ_SEEK_NEAREST = 1
VZ_SEEK_BEFORE = 2
VZ_SEEK_AFTER = 3

# ---- Limits of the argument types ---------------------------------------------

UINT8_MAX = 0xFF
UINT32_MAX = 0xFFFFFFFF
UINT64_MAX = 0xFFFFFFFFFFFFFFFF
MAX_STREAMS = 32

# ---- Records -------------------------------------------------------------------

VZStatus = ctypes.c_int32
VZFile = ctypes.c_uint32
Handle = ctypes.c_void_p  # VZMpegSystemIndex *, opaque


class IndexInfo(ctypes.Structure):
    """VZMpegSystemIndexInfo."""

    _fields_ = [
        ("version", ctypes.c_uint32),
        ("finished", ctypes.c_uint8),
        ("stream_count", ctypes.c_uint32),
        ("pids", ctypes.c_uint32 * MAX_STREAMS),
        ("duration_ms", ctypes.c_uint64),
        ("first_pts", ctypes.c_uint64),
        ("last_pts", ctypes.c_uint64),
    ]


class IndexEntry(ctypes.Structure):
    """VZMpegSystemIndexEntry."""

    _fields_ = [
        ("pts", ctypes.c_uint64),
        ("relative_pts", ctypes.c_uint64),
        ("position", ctypes.c_uint64),
        ("tag", ctypes.c_uint32),
    ]


#: The records that cross the interface, by their C names.
RECORDS: Dict[str, Type[ctypes.Structure]] = {
    "VZMpegSystemIndexInfo": IndexInfo,
    "VZMpegSystemIndexEntry": IndexEntry,
}

# ---- Calls ---------------------------------------------------------------------


class Signature(NamedTuple):
    """A call's return type, argument types, and whether a library may lack it."""

    restype: type
    argtypes: List[type]
    optional: bool = False


_u8, _u32, _u64 = ctypes.c_uint8, ctypes.c_uint32, ctypes.c_uint64
_p = ctypes.POINTER

#: Every call of the header. Optional ones came after the first release; a
#: library without them still loads, and what needs them says so when used.
SIGNATURES: Dict[str, Signature] = {
    "VZMpegSystemIndex_create": Signature(VZStatus, [_p(Handle), VZFile, _u8]),
    "VZMpegSystemIndex_create_file": Signature(VZStatus, [_p(Handle), ctypes.c_char_p, _u8]),
    "VZMpegSystemIndex_prepare_stream_pid": Signature(VZStatus, [Handle, _u32]),
    "VZMpegSystemIndex_load_partial_index": Signature(VZStatus, [Handle, _p(_u64)]),
    "VZMpegSystemIndex_add_next_entry": Signature(VZStatus, [Handle, _u64, _u64, _u32, _u64]),
    "VZMpegSystemIndex_set_first_last_pts": Signature(VZStatus, [Handle, _u64, _u64, _u8]),
    "VZMpegSystemIndex_close": Signature(VZStatus, [Handle]),
    "VZMpegSystemIndex_get_index_name": Signature(VZStatus, [ctypes.c_char_p, ctypes.c_char_p]),
    "VZMpegSystemIndex_load": Signature(VZStatus, [_p(Handle), VZFile]),
    "VZMpegSystemIndex_load_file": Signature(VZStatus, [_p(Handle), ctypes.c_char_p]),
    "VZMpegSystemIndex_select_stream_pid": Signature(VZStatus, [Handle, _u32]),
    "VZMpegSystemIndex_get_info": Signature(VZStatus, [Handle, _p(IndexInfo)]),
    "VZMpegSystemIndex_get_current_entry": Signature(VZStatus, [Handle, _p(_u64), _p(_u64), _p(_u32)]),
    "VZMpegSystemIndex_get_current_entry_extended": Signature(VZStatus, [Handle, _p(IndexEntry)]),
    "VZMpegSystemIndex_get_next_entry": Signature(VZStatus, [Handle, _p(_u64), _p(_u64), _p(_u32)]),
    "VZMpegSystemIndex_get_previous_entry": Signature(VZStatus, [Handle, _p(_u64), _p(_u64), _p(_u32)]),
    "VZMpegSystemIndex_seek": Signature(VZStatus, [Handle, _u64, _u64]),
    "VZMpegSystemIndex_seek_ms": Signature(VZStatus, [Handle, _u64]),
    "VZMpegSystemIndex_seek_with_mode": Signature(VZStatus, [Handle, _u64, _u64, _u32], optional=True),
    "VZMpegSystemIndex_seek_ms_with_mode": Signature(VZStatus, [Handle, _u64, _u32], optional=True),
    "VZMpegSystemIndex_get_status_name": Signature(VZStatus, [VZStatus, _p(ctypes.c_char_p)], optional=True),
    "VZMpegSystemIndex_get_version": Signature(VZStatus, [_p(_u32), _p(_u32), _p(_u32)], optional=True),
    "VZMpegSystemIndex_get_next_entries": Signature(VZStatus, [Handle, _p(IndexEntry), _u32, _p(_u32)],
                                                    optional=True),
    "VZMpegSystemIndex_get_pts_base": Signature(VZStatus, [Handle, _p(_u64)], optional=True),
}

#: Calls made without giving up the interpreter lock: a batch of entries
#: takes microseconds, less than handing the lock to another thread and back,
#: so threads walking streams of their own would only slow each other down.
KEEP_LOCK = frozenset({"VZMpegSystemIndex_get_next_entries"})

#: libvzplatform's errno of its last failed system call (not a library call).
PLATFORM_LAST_ERROR = "VZPosixLastError"


def bind(cdll: ctypes.CDLL,
         keeping: Optional[ctypes.CDLL] = None) -> Dict[str, Optional[ctypes._CFuncPtr]]:  # type: ignore[name-defined]
    """Resolves every call in cdll and gives it its signature; those of
    KEEP_LOCK come from keeping (the same library, loaded as ctypes.PyDLL).

    Optional calls the library lacks map to None; a missing required call
    raises AttributeError naming it.
    """
    calls: Dict[str, Optional[ctypes._CFuncPtr]] = {}  # type: ignore[name-defined]
    for name, signature in SIGNATURES.items():
        source = keeping if keeping is not None and name in KEEP_LOCK else cdll
        try:
            function = getattr(source, name)
        except AttributeError:
            if signature.optional:
                calls[name] = None
                continue
            raise AttributeError(name) from None
        function.restype = signature.restype
        function.argtypes = signature.argtypes
        calls[name] = function
    return calls
