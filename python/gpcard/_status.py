"""The library's status values, their meanings, and the exceptions they raise."""
from __future__ import annotations

import enum
from typing import Callable, Dict, Optional, Type


class Status(enum.IntEnum):
    """A status returned by the library's functions (0 is success)."""

    OK = 0
    BAD_MAXLEN = 2
    SHORT_PIECE = 24
    IO_DEVICE = 53
    NOT_READY = 60
    BUFFER_FULL = 61
    FAILED = -1
    NO_ADDRESS_LEN = -2
    NO_ADDRESS_MEM = -3
    SRQ_ON_FAILED = -4
    NO_DATA_MEM = -5
    SYSTEM_ERROR = -9

    @property
    def meaning(self) -> str:
        """What the status means, in a few words."""
        return MEANINGS[self]


MEANINGS: Dict[Status, str] = {
    Status.OK: "success",
    Status.BAD_MAXLEN: "maximum length of the address string is 0 or negative",
    Status.SHORT_PIECE: "a staged read piece came short of the buffer",
    Status.IO_DEVICE: "device I/O error (bus timeout)",
    Status.NOT_READY: "not ready: no listener or no device",
    Status.BUFFER_FULL: "buffer full, or a transfer filled it",
    Status.FAILED: "failed: bad address string, own address, more than 14 addresses, "
    "or a failed wait",
    Status.NO_ADDRESS_LEN: "maximum length of the address string is 0 or negative, "
    "or the notify thread could not be started",
    Status.NO_ADDRESS_MEM: "no memory for the copy of the address string",
    Status.SRQ_ON_FAILED: "switching the service-request notification on failed",
    Status.NO_DATA_MEM: "no memory for the copy of the data, or a negative length",
    Status.SYSTEM_ERROR: "system error, or no card",
}

# The status constants under the names the C header gives them.
GPCARD_OK = Status.OK
GPCARD_BAD_MAXLEN = Status.BAD_MAXLEN
GPCARD_SHORT_PIECE = Status.SHORT_PIECE
GPCARD_IO_DEVICE = Status.IO_DEVICE
GPCARD_NOT_READY = Status.NOT_READY
GPCARD_BUFFER_FULL = Status.BUFFER_FULL
GPCARD_FAILED = Status.FAILED
GPCARD_NO_ADDRESS_LEN = Status.NO_ADDRESS_LEN
GPCARD_NO_ADDRESS_MEM = Status.NO_ADDRESS_MEM
GPCARD_SRQ_ON_FAILED = Status.SRQ_ON_FAILED
GPCARD_NO_DATA_MEM = Status.NO_DATA_MEM
GPCARD_SYSTEM_ERROR = Status.SYSTEM_ERROR


def meaning(status: int) -> str:
    """The meaning of a status value; values the library never returns say so."""
    try:
        return Status(status).meaning
    except ValueError:
        return "not a status of the library"


class GpcardError(Exception):
    """A library call failed: ``status`` is its status, ``function`` the call."""

    def __init__(self, status: int, function: str = "", detail: str = "") -> None:
        self.status = int(status)
        self.function = function
        self.meaning = meaning(status)
        self.detail = detail
        text = f"{self.status} ({self.meaning})"
        if function:
            text = f"{function}: {text}"
        if detail:
            text = f"{text}: {detail}"
        super().__init__(text)


class DeviceTimeoutError(GpcardError, TimeoutError):
    """Status 53: the bus timeout ran out (a silent device, or nothing to read)."""


class NotReadyError(GpcardError):
    """Status 60: no listener, no talker, or no device at an address."""


class BufferFullError(GpcardError):
    """Status 61: the message did not fit the buffer (a read takes nothing then)."""


class NoCardError(GpcardError):
    """Status -9: no card, a card that was lost, or a system error.

    The library looks for its card when it is loaded; the package loads it
    afresh at the next operation when it can (see ``Library.reload``), and
    the message says whether it can."""


class LibraryNotFoundError(OSError):
    """The shared library could not be found or loaded; ``tried`` lists where."""

    def __init__(self, tried: "list[tuple[str, str]]") -> None:
        self.tried = list(tried)
        lines = ["the gpcard library could not be loaded; looked in:"]
        lines += [f"  {where}: {why}" for where, why in self.tried]
        lines.append("set GPCARD_LIBRARY to the library's path (gpcard.dll on Windows): "
                     "PREFIX/lib/<multiarch>/libgpcard.so.1 of an install with cmake --install, "
                     "/usr/lib/<multiarch>/libgpcard.so.1 from the libgpcard1 package, or "
                     "src/libgpcard.so.1 in a build directory")
        super().__init__("\n".join(lines))


_SUBCLASSES: Dict[int, Type[GpcardError]] = {
    Status.IO_DEVICE: DeviceTimeoutError,
    Status.NOT_READY: NotReadyError,
    Status.BUFFER_FULL: BufferFullError,
    Status.SYSTEM_ERROR: NoCardError,
}


#: Called for every -9 made into an exception: returns what to say about the missing card.
on_no_card: Optional[Callable[[], str]] = None


def error_for(status: int, function: str = "", detail: str = "") -> GpcardError:
    """The exception for a failed status: a subclass for the common ones."""
    if int(status) == Status.SYSTEM_ERROR and on_no_card is not None:
        detail = detail or on_no_card()
    cls = _SUBCLASSES.get(int(status), GpcardError)
    return cls(status, function, detail)


def check(status: int, function: str = "", ok: "Optional[tuple[int, ...]]" = None) -> int:
    """Return ``status`` when it is 0 (or in ``ok``), else raise its exception."""
    if status == 0 or (ok is not None and status in ok):
        return status
    raise error_for(status, function)
