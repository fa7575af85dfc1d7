"""Finding and loading libvzmpegindex and the platform library it calls.

The index library leaves its platform functions (VZOpenFile, VZMalloc, ...)
undefined for the host process to provide. A Python process has none, so
libvzplatform is loaded first with RTLD_GLOBAL, which puts its functions where
the index library's lookups find them.
"""

import ctypes
import os
import threading
from pathlib import Path
from typing import Callable, List, Optional, Sequence, Tuple

from . import _native
from .errors import LibraryError, LibraryNotFound, UnsupportedCall

#: The environment variable naming libvzmpegindex (a file, or a directory holding it).
LIBRARY_VARIABLE = "VZMPEGINDEX_LIBRARY"
#: The same for libvzplatform, when it is not beside libvzmpegindex.
PLATFORM_VARIABLE = "VZPLATFORM_LIBRARY"

INDEX_NAMES = ("libvzmpegindex.so.1", "libvzmpegindex.so")
PLATFORM_NAMES = ("libvzplatform.so.1", "libvzplatform.so")
#: A platform function, to tell whether the process already has them.
PLATFORM_PROBE = "VZOpenFile"
BUNDLED_DIR = Path(__file__).resolve().parent / "_lib"


class Library:
    """A loaded libvzmpegindex with its calls bound to their signatures."""

    def __init__(self, path: str, platform_path: Optional[str], cdll: ctypes.CDLL,
                 platform: Optional[ctypes.CDLL]) -> None:
        self.path = path
        #: Where the platform functions came from; None when the process had them.
        self.platform_path = platform_path
        self._cdll = cdll
        self._platform = platform
        try:
            self._calls = _native.bind(cdll, ctypes.PyDLL(path, mode=ctypes.RTLD_LOCAL))
        except AttributeError as missing:
            raise LibraryError(f"{path} is not a usable libvzmpegindex: it lacks {missing}") from None
        self._last_error = self._platform_last_error()

    def _platform_last_error(self) -> Optional[Callable[[], int]]:
        if self._platform is None:
            return None
        function = getattr(self._platform, _native.PLATFORM_LAST_ERROR, None)
        if function is None:
            return None
        function.restype = ctypes.c_int
        function.argtypes = []
        return function  # type: ignore[no-any-return]

    def has(self, name: str) -> bool:
        """Whether the library provides the call (optional calls may be missing)."""
        return self._calls.get(name) is not None

    def function(self, name: str) -> Callable[..., int]:
        """The bound call; UnsupportedCall when this library lacks it."""
        function = self._calls.get(name)
        if function is None:
            raise UnsupportedCall(name, self.path)
        return function  # type: ignore[no-any-return]

    def status_name(self, status: int) -> str:
        """The name of a status: the library's own, a platform's, or "status N"."""
        function = self._calls.get("VZMpegSystemIndex_get_status_name")
        if function is not None:
            name = ctypes.c_char_p()
            if function(status, ctypes.byref(name)) == _native.VZ_OK and name.value:
                return name.value.decode("ascii", "replace")
        else:
            known = _native.LIBRARY_STATUS_NAMES.get(status)
            if known is not None:
                return known
        return _native.PLATFORM_STATUS_NAMES.get(status, f"status {status}")

    def platform_errno(self) -> int:
        """libvzplatform's errno of its last failed system call, 0 when unknown."""
        return int(self._last_error()) if self._last_error is not None else 0

    def version(self) -> Tuple[int, int, int]:
        """The library's version as (major, minor, patch)."""
        values = [ctypes.c_uint32() for _ in range(3)]
        status = self.function("VZMpegSystemIndex_get_version")(*(ctypes.byref(v) for v in values))
        if status != _native.VZ_OK:
            raise LibraryError(f"{self.path}: get_version returned {self.status_name(status)}")
        return (values[0].value, values[1].value, values[2].value)


# ---- Finding the files -----------------------------------------------------------


class _Attempts:
    """What was tried, for the error when nothing works."""

    def __init__(self) -> None:
        self.lines: List[str] = []

    def add(self, where: str, why: str) -> None:
        line = f"  {where}: {why}"
        if line not in self.lines:
            self.lines.append(line)


def _open(path: str, mode: int, attempts: _Attempts) -> Optional[ctypes.CDLL]:
    try:
        return ctypes.CDLL(path, mode=mode)
    except OSError as error:
        attempts.add(path, str(error).replace(f"{path}: ", "") or "cannot be loaded")
        return None


def _files_in(directory: Path, names: Sequence[str]) -> List[str]:
    return [str(directory / name) for name in names if (directory / name).exists()]


def _installed_libdir() -> Optional[Path]:
    """The library directory `cmake --install` recorded beside the package."""
    try:
        from . import _install  # type: ignore[attr-defined]
    except ImportError:
        return None
    libdir = getattr(_install, "LIBDIR", None)
    return Path(libdir) if libdir else None


def _index_candidates(attempts: _Attempts) -> List[str]:
    """Where to look for libvzmpegindex, in order."""
    named = os.environ.get(LIBRARY_VARIABLE)
    if named:
        # An explicit choice: only this one, so that no other copy is picked up quietly.
        path = Path(named)
        if path.is_dir():
            found = _files_in(path, INDEX_NAMES)
            if not found:
                attempts.add(f"{LIBRARY_VARIABLE}={named}", f"no {' or '.join(INDEX_NAMES)} in it")
            return found
        if not path.exists():
            attempts.add(f"{LIBRARY_VARIABLE}={named}", "no such file")
            return []
        return [str(path)]
    candidates = _files_in(BUNDLED_DIR, INDEX_NAMES)
    if not candidates:
        attempts.add(str(BUNDLED_DIR), "no bundled library")
    libdir = _installed_libdir()
    if libdir is not None:
        installed = _files_in(libdir, INDEX_NAMES)
        if not installed:
            attempts.add(str(libdir), "no library where it was installed")
        candidates += installed
    # Bare names: the dynamic linker's search (LD_LIBRARY_PATH, ld.so.cache, ...).
    return candidates + list(INDEX_NAMES)


def _process_has_platform() -> bool:
    return hasattr(ctypes.CDLL(None), PLATFORM_PROBE)


def _platform_candidates(index_path: str, attempts: _Attempts) -> List[str]:
    named = os.environ.get(PLATFORM_VARIABLE)
    if named:
        path = Path(named)
        found = _files_in(path, PLATFORM_NAMES) if path.is_dir() else [named]
        if not found or not Path(found[0]).exists():
            attempts.add(f"{PLATFORM_VARIABLE}={named}", "no libvzplatform there")
            return []
        return found
    beside: List[str] = []
    if os.sep in index_path:
        folder = Path(index_path).resolve().parent
        # Beside it, as installed; or in a build tree, where the two libraries
        # are built in sibling folders (src/ and platform/).
        beside = _files_in(folder, PLATFORM_NAMES) + _files_in(folder.parent / "platform",
                                                               PLATFORM_NAMES)
    return beside + list(PLATFORM_NAMES)


def _load_platform(index_path: str,
                   attempts: _Attempts) -> Tuple[Optional[str], Optional[ctypes.CDLL], bool]:
    """Loads libvzplatform globally ($VZPLATFORM_LIBRARY, else beside the
    index library or in its build tree's platform/ folder, else by name).

    Returns (path, library, ok); ok without a library when the process
    already defines the platform functions.
    """
    if _process_has_platform():
        return None, None, True
    for name in _platform_candidates(index_path, attempts):
        platform = _open(name, ctypes.RTLD_GLOBAL, attempts)
        if platform is None:
            continue
        if _process_has_platform():
            return name, platform, True
        attempts.add(name, f"loaded, but {PLATFORM_PROBE} is not visible")
    return None, None, False


def _explain_missing_platform(index_path: str, attempts: _Attempts) -> None:
    """Says whether index_path itself was there, when its platform was not."""
    try:
        ctypes.CDLL(index_path, mode=ctypes.RTLD_LOCAL)
    except OSError as error:
        if "cannot open shared object file" in str(error):
            attempts.add(index_path, "cannot open shared object file")
            return
    attempts.add(index_path, "found, but not loaded: no libvzplatform for it")


def load(path: Optional[str] = None) -> Library:
    """Loads the library from path, or from the usual places (see find order).

    Raises LibraryNotFound listing every place tried and why it failed.
    """
    attempts = _Attempts()
    candidates = [path] if path is not None else _index_candidates(attempts)
    for candidate in candidates:
        if os.sep in candidate and not os.path.exists(candidate):
            attempts.add(candidate, "no such file")
            continue
        platform_path, platform, ok = _load_platform(candidate, attempts)
        if not ok:
            _explain_missing_platform(candidate, attempts)
            continue
        cdll = _open(candidate, ctypes.RTLD_LOCAL, attempts)
        if cdll is None:
            continue
        return Library(candidate, platform_path, cdll, platform)
    raise LibraryNotFound("cannot load libvzmpegindex; tried:\n" + "\n".join(attempts.lines) +
                          f"\n(${LIBRARY_VARIABLE} names the library or its directory, "
                          f"${PLATFORM_VARIABLE} libvzplatform's when it is elsewhere)")


_loaded: Optional[Library] = None
_loading = threading.Lock()


def get() -> Library:
    """The process's library, loaded on first use."""
    global _loaded
    with _loading:
        if _loaded is None:
            _loaded = load()
        return _loaded


def use(path: Optional[str] = None) -> Library:
    """Loads the library now (from path, or the usual places) and uses it from then on."""
    global _loaded
    with _loading:
        _loaded = load(path)
        return _loaded

