"""VISA resource locks, held across the processes of the card.

Each lock is an ``flock`` on a file in the card's class directory, so the
system drops it when its process dies.  For a resource R (``GPIB0-22``):

- ``R.excl``: a session with an exclusive lock holds LOCK_EX on it;
- ``R.shared``: every session with a shared lock holds LOCK_SH on it, and
  ``R.key`` holds their access key, written by the first of them;
- ``visa-locks``: every session with any lock holds LOCK_SH on it, so that
  an operation finds out with one try whether any lock is held at all.

Every look at the locks and every change of them is made holding the card
lock, so that none of them changes between the check of an operation and
the operation itself.  Locks nest as VISA defines: each lock call counts,
and unlock undoes the exclusive ones first.
"""
from __future__ import annotations

import os
import sys
import uuid
from typing import Any, Dict, Optional, Tuple

from pyvisa.constants import AccessModes, StatusCode

from gpcard._cardlock import card_directory

WINDOWS = sys.platform == "win32"
if not WINDOWS:
    import fcntl

ANY_LOCKS = "visa-locks"
MAX_KEY = 255


class SessionLocks:
    """What one session holds: the counts and the open files of its locks."""

    def __init__(self, resource: str) -> None:
        self.resource = resource
        self.exclusive = 0
        self.shared = 0
        self.key: Optional[str] = None
        self.files: Dict[str, int] = {}

    @property
    def held(self) -> bool:
        return bool(self.exclusive or self.shared)


def _open(name: str) -> int:
    return os.open(os.path.join(card_directory(), name), os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)


def _free(name: str) -> bool:
    """Whether nobody holds a lock of any kind on the file (a try, given back at once)."""
    try:
        fd = _open(name)
    except OSError:
        return True  # no card directory: nothing was ever locked there
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        return False
    finally:
        os.close(fd)  # closing gives the try back
    return True


def valid_key(key: object) -> bool:
    return isinstance(key, str) and 0 < len(key) <= MAX_KEY and key.isprintable()


class Locks:
    """The locks of the sessions of one backend; every method is called holding the card lock.

    The card lock file's hint (``CardLock.locks_hinted``) is set by every
    lock taken, and cleared by the first look that finds none held, so that
    an operation on a card without locks costs no look at all."""

    def __init__(self, card_lock: Any) -> None:
        self._any_fd = -1
        self._card_lock = card_lock

    def _any_free(self) -> bool:
        if self._any_fd < 0:
            try:
                self._any_fd = _open(ANY_LOCKS)
            except OSError:
                return True
        try:
            fcntl.flock(self._any_fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            return False
        fcntl.flock(self._any_fd, fcntl.LOCK_UN)
        return True

    def refused(self, mine: SessionLocks) -> bool:
        """Whether another session's lock keeps this one from the resource."""
        if WINDOWS or mine.exclusive or not self._card_lock.locks_hinted:
            return False
        if self._any_free():
            self._card_lock.hint_locks(False)
            return False
        if not _free(mine.resource + ".excl"):
            return True
        return not mine.shared and not _free(mine.resource + ".shared")

    def state(self, mine: SessionLocks) -> AccessModes:
        """The resource's lock state, as any session holds it."""
        if mine.exclusive or (not WINDOWS and not self._any_free() and not _free(mine.resource + ".excl")):
            return AccessModes.exclusive_lock
        if mine.shared or (not WINDOWS and not self._any_free() and not _free(mine.resource + ".shared")):
            return AccessModes.shared_lock
        return AccessModes.no_lock

    def _hold(self, mine: SessionLocks, name: str, how: int) -> bool:
        fd = _open(name)
        try:
            fcntl.flock(fd, how | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            return False
        mine.files[name] = fd
        return True

    def _hold_any(self, mine: SessionLocks) -> None:
        if ANY_LOCKS not in mine.files:
            self._hold(mine, ANY_LOCKS, fcntl.LOCK_SH)
        self._card_lock.hint_locks(True)

    def try_lock(self, mine: SessionLocks, exclusive: bool,
                 key: Optional[str]) -> Tuple[Optional[StatusCode], Optional[str]]:
        """(status, key) when the lock was granted; (None, None) while another session's lock stands in the way."""
        if WINDOWS:
            return StatusCode.error_nonsupported_operation, None
        if exclusive:
            if mine.exclusive:
                mine.exclusive += 1
                return StatusCode.success_nested_exclusive, None
            if not self._hold(mine, mine.resource + ".excl", fcntl.LOCK_EX):
                return None, None
            # A session may make its shared lock exclusive; a shared lock of others only keeps it out.
            if not mine.shared and not _free(mine.resource + ".shared"):
                os.close(mine.files.pop(mine.resource + ".excl"))
                return None, None
            mine.exclusive = 1
            self._hold_any(mine)
            return StatusCode.success, None
        if mine.shared:
            if key is not None and key != mine.key:
                return StatusCode.error_invalid_access_key, None
            mine.shared += 1
            return StatusCode.success_nested_shared, mine.key
        if not mine.exclusive and not _free(mine.resource + ".excl"):
            return None, None
        key_file = os.path.join(card_directory(), mine.resource + ".key")
        if _free(mine.resource + ".shared"):
            key = key if key is not None else "gpcard-" + uuid.uuid4().hex
            fd = os.open(key_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
            try:
                os.write(fd, key.encode())
            finally:
                os.close(fd)
        else:
            try:
                with open(key_file, "rb") as f:
                    held = f.read(MAX_KEY + 1).decode(errors="replace")
            except OSError:
                held = ""
            if key is None or key != held:
                return None, None
        if not self._hold(mine, mine.resource + ".shared", fcntl.LOCK_SH):
            return None, None
        mine.shared, mine.key = 1, key
        self._hold_any(mine)
        return StatusCode.success, key

    def _drop(self, mine: SessionLocks, name: str) -> None:
        fd = mine.files.pop(name, -1)
        if fd >= 0:
            os.close(fd)

    def unlock(self, mine: SessionLocks) -> StatusCode:
        if mine.exclusive:
            mine.exclusive -= 1
            if not mine.exclusive:
                self._drop(mine, mine.resource + ".excl")
        elif mine.shared:
            mine.shared -= 1
            if not mine.shared:
                self._drop(mine, mine.resource + ".shared")
                mine.key = None
        else:
            return StatusCode.error_session_not_locked
        if mine.exclusive:
            return StatusCode.success_nested_exclusive
        if mine.shared:
            return StatusCode.success_nested_shared
        self._drop(mine, ANY_LOCKS)
        return StatusCode.success

    def release_all(self, mine: SessionLocks) -> None:
        for name in list(mine.files):
            self._drop(mine, name)
        mine.exclusive = mine.shared = 0
        mine.key = None
