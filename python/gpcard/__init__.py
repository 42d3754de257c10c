"""gpcard from Python: the GPIB card library through ctypes.

    >>> import gpcard
    >>> card = gpcard.Card()            # the card the library found when it loaded
    >>> card.init(0); card.timeout = 2
    >>> dmm = card.device(22)
    >>> dmm.query("*IDN?")
    'GPCARD,DMM-1000,SIM00022,1.0'

``gpcard.library()`` is the loaded library itself: all 55 functions under
their C names, with their arguments checked (``library().dll`` has the raw
prototypes).  Failures raise ``GpcardError`` (with ``status`` and
``meaning``), or its subclasses ``DeviceTimeoutError`` (53),
``NotReadyError`` (60), ``BufferFullError`` (61) and ``NoCardError`` (-9).
The library is found from GPCARD_LIBRARY, else where the packages install
it, else by the system's lookup (``LibraryNotFoundError`` says where it
looked).
"""
from ._card import Card, CardInfo, Delimiter, Device, MessageWindow, SrqNotifier, parse_block_header, seconds_from_ms
from ._library import WM_GP_SRQ, Library, candidate_paths, library, load_library
from ._status import (
    GPCARD_BAD_MAXLEN,
    GPCARD_BUFFER_FULL,
    GPCARD_FAILED,
    GPCARD_IO_DEVICE,
    GPCARD_NO_ADDRESS_LEN,
    GPCARD_NO_ADDRESS_MEM,
    GPCARD_NO_DATA_MEM,
    GPCARD_NOT_READY,
    GPCARD_OK,
    GPCARD_SHORT_PIECE,
    GPCARD_SRQ_ON_FAILED,
    GPCARD_SYSTEM_ERROR,
    MEANINGS,
    BufferFullError,
    DeviceTimeoutError,
    GpcardError,
    LibraryNotFoundError,
    NoCardError,
    NotReadyError,
    Status,
    check,
    error_for,
    meaning,
)

__version__ = "1.0.0"

__all__ = [
    "Card", "CardInfo", "Delimiter", "Device", "MessageWindow", "SrqNotifier", "parse_block_header",
    "seconds_from_ms", "WM_GP_SRQ", "Library", "candidate_paths", "library", "load_library",
    "GPCARD_OK", "GPCARD_BAD_MAXLEN", "GPCARD_SHORT_PIECE", "GPCARD_IO_DEVICE", "GPCARD_NOT_READY",
    "GPCARD_BUFFER_FULL", "GPCARD_FAILED", "GPCARD_NO_ADDRESS_LEN", "GPCARD_NO_ADDRESS_MEM",
    "GPCARD_SRQ_ON_FAILED", "GPCARD_NO_DATA_MEM", "GPCARD_SYSTEM_ERROR", "MEANINGS", "Status", "meaning",
    "GpcardError", "DeviceTimeoutError", "NotReadyError", "BufferFullError", "NoCardError",
    "LibraryNotFoundError", "check", "error_for",
]
