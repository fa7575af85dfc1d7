"""The files the package writes, placed as mpegidx places them.

A writer writes its index in place, under its name, so that readers can
follow it as it grows. A symbolic link at that name is replaced by a new
file first, never written through. The new file is made beside the name
under a temporary name (FINAL.mpegidx-tmp-XXXXXX, FINAL cut short to fit
the longest name a folder takes), locked while its writer lives, synced,
renamed over the name, and the folder synced; a temporary whose writer is
gone is removed by the next writer of that name.
"""

import errno
import fcntl
import os
import secrets
import stat
import string
import struct

TEMP_MARKER = ".mpegidx-tmp-"
RANDOM_CHARS = 6
LONGEST_NAME = 255
_CHARS = string.ascii_letters + string.digits
_CREATE_ATTEMPTS = 100


def _temp_prefix(name: bytes) -> bytes:
    room = LONGEST_NAME - len(TEMP_MARKER) - RANDOM_CHARS
    return name[:room] + TEMP_MARKER.encode()


def _lock(fd: int) -> bool:
    """The writers' claim on a temporary: a lock of the open file itself,
    as mpegidx takes it, so that it lasts as long as the descriptor."""
    command = getattr(fcntl, "F_OFD_SETLK", fcntl.F_SETLK)
    # struct flock of 64-bit Linux: l_type, l_whence, l_start, l_len, l_pid.
    lock = struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0)
    try:
        fcntl.fcntl(fd, command, lock)
    except OSError:
        return False
    return True


def _same_file(fd: int, path: bytes) -> bool:
    try:
        named = os.lstat(path)
    except OSError:
        return False
    opened = os.fstat(fd)
    return (opened.st_dev, opened.st_ino) == (named.st_dev, named.st_ino)


def _remove_abandoned(folder: bytes, name: bytes) -> None:
    prefix = _temp_prefix(name)
    try:
        names = os.listdir(folder)
    except OSError:
        return
    for candidate in names:
        if not candidate.startswith(prefix) or len(candidate) != len(prefix) + RANDOM_CHARS:
            continue
        path = os.path.join(folder, candidate)
        try:
            fd = os.open(path, os.O_RDWR | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            if stat.S_ISREG(os.fstat(fd).st_mode) and _lock(fd) and _same_file(fd, path):
                os.unlink(path)
        finally:
            os.close(fd)


def _sync_folder(folder: bytes) -> None:
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    except OSError as error:
        # Some file systems cannot sync a folder; they order the rename themselves.
        if error.errno not in (errno.EINVAL, errno.ENOTSUP):
            raise
    finally:
        os.close(fd)


def replace_link(path: bytes) -> None:
    """Puts an empty regular file in place of a symbolic link at path;
    leaves any other name alone. Raises OSError."""
    if not os.path.islink(path):
        return
    folder, name = os.path.split(path)
    folder = folder or b"."
    _remove_abandoned(folder, name)
    for _ in range(_CREATE_ATTEMPTS):
        random = "".join(secrets.choice(_CHARS) for _ in range(RANDOM_CHARS)).encode()
        temp = os.path.join(folder, _temp_prefix(name) + random)
        try:
            fd = os.open(temp, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                         0o666)
        except FileExistsError:
            continue
        try:
            # Another writer may have taken it for abandoned before the lock.
            if not (_lock(fd) and _same_file(fd, temp)):
                continue
            try:
                os.fsync(fd)
                os.replace(temp, path)
            except BaseException:
                os.unlink(temp)
                raise
            _sync_folder(folder)
            return
        finally:
            os.close(fd)
    raise OSError(errno.EEXIST, "cannot make a file beside it", os.fsdecode(path))
