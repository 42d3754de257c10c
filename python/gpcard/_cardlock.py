"""The card lock: one bus user at a time across the processes of a card.

The driver keeps one address list for the card, so an addressed call (the
list, then its request) from one process must not meet another's.  Every
bus operation of this package, of the PyVISA backend and of gpsh holds the
card lock for its length: on Linux an ``flock`` on ``card.lock`` in the
card's class directory (``DEVICE_DIR/{class GUID}/``), on Windows a named
mutex.  The system drops either when its process dies.

The lock file also records the card's timeout and delimiters as the last
process that set them left them (8 bytes; all zero when they are not known,
as gpsh leaves them), so that a process whose operation needs others sets
them first; its ninth byte is set while VISA locks may be held on the card,
so that an operation on a card without any looks no further.
"""
from __future__ import annotations

import mmap
import os
import struct
import sys
import threading
from typing import Callable, Optional, Tuple

__all__ = ["CardLock", "card_directory", "CARD_INTERFACE_CLASS", "LOCK_FILE"]

WINDOWS = sys.platform == "win32"

#: The card's device interface class, as the driver's directory names it.
CARD_INTERFACE_CLASS = "{8286AF40-9C5E-11D3-A2E3-0008C76B2933}"
LOCK_FILE = "card.lock"
HEAD_SIZE = 16  # the settings record (8 bytes), the locks hint (1), room
MUTEX_NAME = "Local\\gpcard-card-lock"

if not WINDOWS:
    import fcntl


def _record(timeout: Optional[int], delimiters: Optional[Tuple[int, int]]) -> bytes:
    """The 8-byte settings record: flags (1 timeout known, 2 delimiters known),
    the timeout in seconds (4 bytes, little-endian), the two delimiter codes."""
    known = delimiters is not None and all(0 <= d <= 255 for d in delimiters)
    flags = (1 if timeout is not None and 0 <= timeout < 2**32 else 0) | (2 if known else 0)
    return bytes([flags]) + struct.pack("<I", timeout if flags & 1 else 0) + \
        bytes(delimiters if known else (0, 0)) + b"\0"  # type: ignore[arg-type]


def _parse(record: bytes) -> Tuple[Optional[int], Optional[Tuple[int, int]]]:
    flags = record[0]
    timeout = struct.unpack("<I", record[1:5])[0] if flags & 1 else None
    return timeout, ((record[5], record[6]) if flags & 2 else None)


def device_directory() -> str:
    """The device directory as the library finds it."""
    d = os.environ.get("GPCARD_DEVICE_DIR")
    if d:
        return os.path.normpath(d)
    runtime = os.environ.get("XDG_RUNTIME_DIR")
    if runtime:
        return os.path.join(runtime, "gpcard", "devices")
    return f"/tmp/gpcard-{os.geteuid()}/devices"


def card_directory() -> str:
    """The card's class directory, where gpcard-sim serves the card and the lock file lives."""
    return os.path.join(device_directory(), CARD_INTERFACE_CLASS)


class CardLock:
    """Reentrant within a thread; the outermost hold takes the cross-process lock.

    ``settings_seen`` is called (holding the lock) with the recorded timeout
    and delimiters (None for what is not known) when another process changed
    the record.  Without a card directory there is no card to share and
    nothing is locked."""

    def __init__(self, settings_seen: Optional[Callable[[Optional[int], Optional[Tuple[int, int]]], None]] = None
                 ) -> None:
        self._local = threading.RLock()
        self._depth = 0
        self._fd = -1
        self._mutex = None
        self._seen = b""  # the settings record as this process last read or wrote it
        self._stale = False
        self._map: Optional[mmap.mmap] = None  # the lock file's first bytes: no system call to read them
        self.settings_seen = settings_seen
        self.on_take: Optional[Callable[[], None]] = None  # called holding the outermost lock, when check is set
        self.check = False
        if not WINDOWS:
            os.register_at_fork(after_in_child=self._forked)

    def _forked(self) -> None:
        # A child shares the parent's open file, and with it the flock: it opens its own.
        self._fd = -1
        self._map = None
        self._depth = 0
        self._local = threading.RLock()
        self._seen = b""

    def _open(self) -> None:
        if WINDOWS:
            import ctypes
            kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
            kernel32.CreateMutexW.restype = ctypes.c_void_p
            kernel32.CreateMutexW.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_wchar_p]
            kernel32.WaitForSingleObject.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
            kernel32.ReleaseMutex.argtypes = [ctypes.c_void_p]
            self._kernel32 = kernel32
            self._mutex = kernel32.CreateMutexW(None, 0, MUTEX_NAME)
            return
        try:
            fd = os.open(os.path.join(card_directory(), LOCK_FILE),
                         os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        except OSError:
            return  # no card directory: no card to share
        try:
            if os.fstat(fd).st_size < HEAD_SIZE:
                os.ftruncate(fd, HEAD_SIZE)  # only ever made longer: what another process wrote stays
            self._map = mmap.mmap(fd, HEAD_SIZE)
        except OSError:
            os.close(fd)
            return
        self._fd = fd

    def reopen(self) -> None:
        """Open the lock file again once the lock is given back (the card's directory may be a new one)."""
        self._stale = True

    def _take_windows(self) -> None:
        if self._mutex is None:
            self._open()
        if self._mutex:
            # Waits of 100 ms keep Ctrl-C working; WAIT_ABANDONED (0x80) is
            # a holder that died: the mutex is ours then.
            while self._kernel32.WaitForSingleObject(self._mutex, 100) not in (0, 0x80):
                pass

    def _give(self) -> None:
        if WINDOWS:
            if self._mutex:
                self._kernel32.ReleaseMutex(self._mutex)
        elif self._fd >= 0:
            fcntl.flock(self._fd, fcntl.LOCK_UN)
            if self._stale:
                self._close()
        self._stale = False

    # Every bus operation passes here twice: kept to a few steps.
    def __enter__(self) -> "CardLock":
        self._local.acquire()
        if self._depth:
            self._depth += 1
            return self
        try:
            if WINDOWS:
                self._take_windows()
            else:
                if self._fd < 0:
                    self._open()
                if self._fd >= 0:
                    fcntl.flock(self._fd, fcntl.LOCK_EX)  # Ctrl-C interrupts the wait
                    record = self._map[:8]  # type: ignore[index]
                    if record != self._seen:
                        self._seen = record
                        if self.settings_seen is not None:
                            self.settings_seen(*_parse(record))
        except BaseException:
            self._local.release()
            raise
        self._depth = 1
        if self.check:
            try:
                self.on_take()  # type: ignore[misc]
            except BaseException:
                self.__exit__()
                raise
        return self

    def __exit__(self, *exc: object) -> None:
        self._depth -= 1
        if not self._depth:
            if self._fd >= 0 and not self._stale:
                fcntl.flock(self._fd, fcntl.LOCK_UN)
            else:
                self._give()
        self._local.release()

    acquire = __enter__

    def release(self) -> None:
        self.__exit__()

    @property
    def locks_hinted(self) -> bool:
        """Holding the lock: whether a VISA lock may be held on the card (a hint
        that the last holder of one left; it is never missing while one is held)."""
        return self._map is None or self._map[8] != 0

    def hint_locks(self, held: bool) -> None:
        """Holding the lock: record that VISA locks may be held (or are known to be none)."""
        if self._map is not None and self._depth:
            self._map[8] = 1 if held else 0

    def record_settings(self, timeout: Optional[int], delimiters: Optional[Tuple[int, int]]) -> None:
        """Record (holding the lock) the card's settings as this process left them."""
        if self._map is not None and self._depth:
            record = _record(timeout, delimiters)
            self._map[:8] = record
            self._seen = record

    def _close(self) -> None:
        if self._map is not None:
            self._map.close()
            self._map = None
        os.close(self._fd)
        self._fd = -1
