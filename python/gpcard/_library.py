"""Finding and loading the shared library, and its functions.

``Library`` holds the loaded library.  Its ``dll`` attribute has every
function with its C prototype (stdcall through WinDLL on Windows, cdecl
elsewhere); the methods of the same names check their arguments first, so
that no value outside its C type and no buffer shorter than its size ever
reaches the library, and hand buffers to it without a copy.
"""
from __future__ import annotations

import ctypes
import ctypes.util
import os
import re
import sys
import sysconfig
import threading
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

from . import _status
from ._cardlock import CardLock
from ._status import LibraryNotFoundError

__all__ = ["Library", "library", "load_library", "candidate_paths", "AddressArg", "WM_GP_SRQ"]

WINDOWS = sys.platform == "win32"

#: Posted to the window given to gp_srq; wParam is the notice code.
WM_GP_SRQ = 0x1105
PM_REMOVE = 0x0001

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
UINT32_MAX = 2**32 - 1
UINT16_MAX = 0xFFFF
MAX_SECONDS = INT32_MAX // 1000

AddressArg = Union[str, bytes, int, Sequence[int]]

c_int, c_uint, c_ushort = ctypes.c_int, ctypes.c_uint, ctypes.c_ushort
c_char_p, c_void_p = ctypes.c_char_p, ctypes.c_void_p
P_USHORT = ctypes.POINTER(c_ushort)
P_DOUBLE = ctypes.POINTER(ctypes.c_double)
P_FLOAT = ctypes.POINTER(ctypes.c_float)


class POINT(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int32), ("y", ctypes.c_int32)]


class MSG(ctypes.Structure):
    _fields_ = [
        ("hwnd", c_void_p),
        ("message", c_uint),
        ("wParam", ctypes.c_size_t),
        ("lParam", ctypes.c_ssize_t),
        ("time", ctypes.c_uint32),
        ("pt", POINT),
    ]


# name: (result type, argument types), in the order of the C header: one for
# every DLL export of src/api/exports.txt (tests/test_exports_table.py).
PROTOTYPES = {
    "GetMyCardResource": (c_int, [c_int, c_int, c_int, P_USHORT, P_USHORT]),
    "gp_cardinfo": (c_int, [P_USHORT, P_USHORT, P_USHORT]),
    "gp_init": (c_int, [c_int, c_int, c_int]),
    "gp_myadr": (c_int, []),
    "gp_count": (c_int, []),
    "wgp_wrt": (c_int, [c_char_p, c_int, c_char_p, c_int]),
    "gp_wrt": (c_int, [c_char_p, c_char_p]),
    "wgp_wtb": (c_int, [c_char_p, c_int]),
    "gp_wtb": (c_int, [c_char_p]),
    "wgp_tfrout": (c_int, [c_char_p, c_int, c_void_p, c_uint]),
    "gp_tfrout": (c_int, [c_char_p, c_uint, c_void_p]),
    "wgp_tfrout_unt": (c_int, [c_char_p, c_int, c_void_p, c_uint]),
    "gp_tfrout_unt": (c_int, [c_char_p, c_uint, c_void_p]),
    "wgp_red": (c_int, [c_char_p, c_int, c_void_p, c_uint]),
    "gp_red": (c_int, [c_char_p, c_void_p, c_uint]),
    "gp_red1": (c_int, [c_void_p, c_uint]),
    "wgp_red2": (c_int, [c_char_p, c_int, c_void_p, c_uint]),
    "gp_red2": (c_int, [c_char_p, c_void_p, c_uint]),
    "gp_redrst": (c_int, []),
    "wgp_tfrin": (c_int, [c_char_p, c_int, c_void_p, c_uint]),
    "gp_tfrin": (c_int, [c_char_p, c_uint, c_void_p]),
    "wgp_tfrinit": (c_int, [c_char_p, c_int]),
    "gp_tfrinit": (c_int, [c_char_p]),
    "wgp_tfrins": (c_int, [c_void_p, c_uint]),
    "gp_tfrins": (c_int, [c_uint, c_void_p]),
    "wgp_tfrend": (c_int, []),
    "gp_tfrend": (c_int, []),
    "gp_cli": (c_int, []),
    "gp_ren": (c_int, []),
    "wgp_clr": (c_int, [c_char_p, c_int]),
    "gp_clr": (c_int, [c_char_p]),
    "wgp_lcl": (c_int, [c_char_p, c_int]),
    "gp_lcl": (c_int, [c_char_p]),
    "gp_llo": (c_int, []),
    "wgp_trg": (c_int, [c_char_p, c_int]),
    "gp_trg": (c_int, [c_char_p]),
    "wgp_rds": (c_int, [c_char_p, c_int, c_void_p]),
    "gp_rds": (c_int, [c_char_p, c_void_p]),
    "wgp_rds1": (c_int, [c_char_p, c_int, c_void_p]),
    "gp_rds1": (c_int, [c_char_p, c_void_p]),
    "gp_wsrq": (c_int, [c_int]),
    "gp_wsrqb": (c_int, [c_int]),
    "gp_tmout": (c_int, [c_int]),
    "wgp_wait": (c_int, [c_int]),
    "gp_wait": (c_int, [c_int]),
    "gp_delay": (c_int, [c_int]),
    "gp_setdelay": (c_int, [c_int]),
    "gp_delm": (c_int, [c_int, c_int]),
    "gp_strtodbl": (None, [c_void_p, P_DOUBLE]),
    "gp_strtoflt": (None, [c_void_p, P_FLOAT]),
    "InPort": (c_ushort, [c_int]),
    "wInPort": (c_ushort, [c_int]),
    "OutPort": (c_ushort, [c_int, c_ushort]),
    "wOutPort": (c_ushort, [c_int, c_ushort]),
    "gp_srq": (c_int, [c_void_p, c_int]),
}

# Linux only: the message window the notification is posted to.
LINUX_EXTRAS = {
    "gpcard_create_message_window": (c_void_p, []),
    "gpcard_destroy_message_window": (c_int, [c_void_p]),
    "GetMessageA": (c_int, [ctypes.POINTER(MSG), c_void_p, c_uint, c_uint]),
    "PeekMessageA": (c_int, [ctypes.POINTER(MSG), c_void_p, c_uint, c_uint, c_uint]),
}


def _int(value: Any, name: str, low: int, high: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if not low <= value <= high:
        raise ValueError(f"{name} must lie in {low}..{high}, not {value}")
    return value


def _i32(value: Any, name: str) -> int:
    return _int(value, name, INT32_MIN, INT32_MAX)


def _u32(value: Any, name: str) -> int:
    return _int(value, name, 0, UINT32_MAX)


def _u16(value: Any, name: str) -> int:
    return _int(value, name, 0, UINT16_MAX)


def _seconds(value: Any) -> int:
    """Whole seconds of a wait or timeout: as milliseconds they must fit an int32."""
    return _int(value, "seconds", 0, MAX_SECONDS)


def _bytes_arg(value: Any, name: str) -> bytes:
    """A NUL-terminated C string: str (ASCII) or bytes; ctypes adds the NUL."""
    if isinstance(value, str):
        try:
            return value.encode("ascii")
        except UnicodeEncodeError:
            raise ValueError(f"{name} must be ASCII text") from None
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    raise TypeError(f"{name} must be str or bytes, not {type(value).__name__}")


def address_string(addresses: AddressArg) -> bytes:
    """An address string from text, bytes, one address or a list of addresses."""
    if isinstance(addresses, bool):
        raise TypeError("addresses must be text, bytes, an int or a list of ints")
    if isinstance(addresses, int):
        addresses = [addresses]
    if isinstance(addresses, (list, tuple)):
        for a in addresses:
            _int(a, "bus address", 0, 30)
        return ",".join(str(a) for a in addresses).encode("ascii")
    text = _bytes_arg(addresses, "addresses")
    if b"\0" in text:
        raise ValueError("addresses must not hold a NUL byte")
    return text


def count_addresses(text: bytes) -> int:
    """How many addresses the library reads from an address string (runs of
    digits are cut into two-digit addresses from the left)."""
    return sum((len(run) + 1) // 2 for run in re.findall(rb"[0-9]+", text))


def _size_within(view: memoryview, size: Optional[int], name: str) -> int:
    """The size handed with a contiguous buffer: all of it by default, never more."""
    if not view.c_contiguous:
        raise ValueError(f"{name} must be contiguous")
    if size is None:
        size = view.nbytes
    _u32(size, "size")
    if size > view.nbytes:
        raise ValueError(f"size {size} is larger than the {view.nbytes}-byte {name}")
    return size


def _readable(buffer: Any, size: Optional[int], name: str = "buffer") -> Tuple[Any, int]:
    """A pointer argument to size bytes of buffer, no copy for bytes or writable buffers."""
    if isinstance(buffer, str):
        raise TypeError(f"{name} must be a bytes-like object, not str")
    try:
        view = memoryview(buffer)
    except TypeError:
        raise TypeError(f"{name} must be a bytes-like object, not {type(buffer).__name__}") from None
    size = _size_within(view, size, name)
    if isinstance(buffer, bytes):
        return buffer, size
    if view.readonly or view.nbytes == 0:
        return bytes(view), size
    return (ctypes.c_char * view.nbytes).from_buffer(view.cast("B")), size


def _writable(buffer: Any, size: Optional[int], name: str = "buffer") -> Tuple[Any, int]:
    """A pointer to a writable buffer of at least size bytes, without a copy."""
    try:
        view = memoryview(buffer)
    except TypeError:
        raise TypeError(f"{name} must be a writable bytes-like object, not {type(buffer).__name__}") from None
    if view.readonly:
        raise TypeError(f"{name} must be writable (a bytearray, array, ctypes or numpy buffer)")
    size = _size_within(view, size, name)
    if view.nbytes == 0:
        return (ctypes.c_char * 1)(), 0
    return (ctypes.c_char * view.nbytes).from_buffer(view.cast("B")), size


def _window(window: Any) -> Optional[int]:
    if window is None:
        return None
    value = getattr(window, "handle", window)
    if value is None:
        return None
    return _int(value, "window", 0, 2 ** (8 * ctypes.sizeof(c_void_p)) - 1)


def _package_prefix() -> Path:
    # <prefix>/lib/python3/dist-packages/gpcard -> <prefix>
    return Path(__file__).resolve().parent.parent.parent.parent.parent


def candidate_paths() -> List[Tuple[str, str]]:
    """Where the library is looked for, in order, as (what, path or name)."""
    if WINDOWS:
        here = Path(__file__).resolve().parent
        return [
            ("beside the package", str(here / "gpcard.dll")),
            ("the installed prefix", str(_package_prefix() / "bin" / "gpcard.dll")),
            ("the system lookup", "gpcard.dll"),
        ]
    found: List[Tuple[str, str]] = []
    multiarch = sysconfig.get_config_var("MULTIARCH")
    # The package's own prefix; in a virtual environment also the prefix of
    # the Python it was made from (where the Debian packages put the library),
    # and /usr/local, where an install with CMake's default prefix does.
    prefixes = [("the installed prefix", _package_prefix())]
    if sys.prefix != sys.base_prefix:
        prefixes.append(("the Python's prefix", Path(sys.base_prefix)))
    prefixes.append(("the default install prefix", Path("/usr/local")))
    seen = set()
    for what, prefix in prefixes:
        dirs = [prefix / "lib" / multiarch] if multiarch else []
        for d in dirs + [prefix / "lib", prefix / "lib64"]:
            if d not in seen:
                seen.add(d)
                found.append((what, str(d / "libgpcard.so.1")))
    system = ctypes.util.find_library("gpcard")
    if system:
        found.append(("the system lookup", system))
    found.append(("the system lookup", "libgpcard.so.1"))
    return found


def _open(path: str) -> ctypes.CDLL:
    if WINDOWS:
        return ctypes.WinDLL(path)  # stdcall on 32-bit Windows, the one convention on 64-bit
    return ctypes.CDLL(path)


def _unload(dll: ctypes.CDLL) -> bool:
    """Drop this process's reference to a loaded library; True when it is gone from memory."""
    if WINDOWS:
        kernel32 = ctypes.WinDLL("kernel32")
        kernel32.FreeLibrary.argtypes = [c_void_p]
        kernel32.GetModuleHandleW.restype = c_void_p
        kernel32.GetModuleHandleW.argtypes = [ctypes.c_wchar_p]
        kernel32.FreeLibrary(dll._handle)
        return not kernel32.GetModuleHandleW(dll._name)
    import _ctypes
    _ctypes.dlclose(dll._handle)
    try:
        ctypes.CDLL(dll._name, mode=os.RTLD_NOLOAD | os.RTLD_NOW)
    except OSError:
        return True
    _ctypes.dlclose(ctypes.CDLL(dll._name, mode=os.RTLD_NOLOAD | os.RTLD_NOW)._handle)
    return False


def _declare(dll: ctypes.CDLL, prototypes: Dict[str, Tuple[Any, List[Any]]]) -> None:
    """Give each function of the table its C prototype; AttributeError for one the library lacks."""
    for name, (restype, argtypes) in prototypes.items():
        fn = getattr(dll, name)
        fn.restype = restype
        fn.argtypes = argtypes


def _load(path: Optional[str] = None) -> "Library":
    tried: List[Tuple[str, str]] = []
    if path is not None:
        candidates = [("the path given", str(path))]
    elif os.environ.get("GPCARD_LIBRARY"):
        # Set on purpose: loading any other library instead would hide the mistake.
        candidates = [("GPCARD_LIBRARY", os.environ["GPCARD_LIBRARY"])]
    else:
        candidates = [("GPCARD_LIBRARY", "")] + candidate_paths()
    for where, candidate in candidates:
        if not candidate:
            tried.append((where, "not set"))
            continue
        is_path = os.sep in candidate or (os.altsep or os.sep) in candidate
        if is_path and not os.path.exists(candidate):
            tried.append((f"{where} {candidate}", "no such file"))
            continue
        try:
            dll = _open(candidate)
        except OSError as e:
            tried.append((f"{where} {candidate}", str(e)))
            continue
        key = os.path.realpath(candidate) if is_path else candidate
        with _loaded_lock:
            known = _loaded.get(key)
            if known is not None:
                return known  # one Library, and one reference to the library, per file
            try:
                lib = _loaded[key] = Library(dll, candidate)
                return lib
            except AttributeError as e:
                tried.append((f"{where} {candidate}", f"not the gpcard library ({e})"))
    raise LibraryNotFoundError(tried)


PINNED = ("an SRQ notification was armed in this process, which keeps the library loaded "
          "(it looks for its card only when it is loaded): only a new process finds the card again")

_default: Optional["Library"] = None
_default_lock = threading.Lock()
_loaded: Dict[str, "Library"] = {}
_loaded_lock = threading.Lock()


def _card_missing() -> str:
    """A -9 was seen: each library checks for its card (and loads afresh) at its next operation."""
    with _loaded_lock:
        libs = list(_loaded.values())
    for lib in libs:
        lib.check_card = True
    return libs[0].no_card_detail() if len(libs) == 1 else ""


_status.on_no_card = _card_missing


def load_library(path: Optional[str] = None) -> "Library":
    """Load the library and make it the default one of this process.

    Without a path: GPCARD_LIBRARY if it is set (and only it), else where the
    packages install it beside this package's prefix, else the system's
    lookup.  Raises LibraryNotFoundError naming every place it tried.  The
    library looks for its card when it is loaded: start the card's driver
    (gpcard-sim) first.
    """
    global _default
    with _default_lock:
        _default = _load(path)
    if _default.check_card:
        _default.reload()
    return _default


def library() -> "Library":
    """The default library, loaded on first use."""
    lib = _default
    if lib is not None:
        return lib
    with _default_lock:
        if _default is None:
            globals()["_default"] = _load()
        return _default  # type: ignore[return-value]


class Library:
    """The loaded library: ``dll`` has the raw prototypes; the methods check first.

    Buffers are any bytes-like object (writable ones for data that comes
    back) and are handed to the library without a copy.  Address strings
    are text or bytes (``"22"``, ``"1,5 12"``), or an address or a list of
    addresses.  Every method returns the C result unchanged.

    Every bus operation runs under ``lock``, the card lock (reentrant within
    a thread, and across the processes of the card: see ``_cardlock``): the
    library takes no lock itself, and an addressed call is two requests
    with nothing between them keeping another caller's addressing out.

    The library looks for its card when it is loaded.  When a call found no
    card (-9), the next operation that takes the lock asks again and, if
    there is still none, loads the library afresh (``reload``), so that a
    gpcard-sim started or restarted since is found.  That is not done once
    an SRQ notification was armed (on Linux the arming keeps the library
    loaded for the life of the process) or while a wait runs outside the
    lock; ``no_card_detail`` says which.
    """

    def __init__(self, dll: ctypes.CDLL, path: str) -> None:
        self.path = path
        self.lock = CardLock(self._settings_seen)
        self.lock.on_take = self._on_take
        self.armed = False  # an SRQ notification was armed: the library stays loaded
        self.outside = 0  # waits running outside the lock
        self.loads = 1
        self.reload_refused = ""
        self.reload_callbacks: List[Any] = []
        self._bind(dll)
        status = self.dll.gp_cardinfo(ctypes.byref(c_ushort()), ctypes.byref(c_ushort()), ctypes.byref(c_ushort()))
        self.check_card = status != 0

    @property
    def check_card(self) -> bool:
        """Set when a call found no card: the next operation looks for it again."""
        return self.lock.check

    @check_card.setter
    def check_card(self, value: bool) -> None:
        self.lock.check = value

    def _bind(self, dll: ctypes.CDLL) -> None:
        _declare(dll, PROTOTYPES)
        self.has_message_window = False
        if not WINDOWS:
            try:
                _declare(dll, LINUX_EXTRAS)
                self.has_message_window = True
            except AttributeError:
                pass
        self.dll = dll
        # What this process last set on the card: it has one timeout, one
        # delimiter pair and one own address for every user in the process.
        self.card_timeout: Optional[int] = None
        self.card_delimiters: Optional[Tuple[int, int]] = None
        self.own_address = 0

    def _settings_seen(self, timeout: Optional[int], delimiters: Optional[Tuple[int, int]]) -> None:
        # Another process changed the card's settings: they are what it recorded.
        self.card_timeout = timeout
        self.card_delimiters = delimiters

    def _on_take(self) -> None:
        self.check_card = False
        self.reload()

    def _card_found(self) -> bool:
        words = c_ushort(), c_ushort(), c_ushort()
        return self.dll.gp_cardinfo(*(ctypes.byref(w) for w in words)) == 0

    def reload(self) -> bool:
        """Load the library afresh when the loaded one has no card; True when a card answers.

        Only where it is safe: never after an SRQ arming, nor while a wait
        runs outside the lock; ``reload_refused`` then says why."""
        with self.lock:
            if self._card_found():
                return True
            if self.armed:
                self.reload_refused = PINNED
                return False
            if self.outside:
                self.reload_refused = "a wait of another thread is still in the library"
                return False
            if not _unload(self.dll):
                self.reload_refused = ("another part of this process holds the library loaded: only a new "
                                       "process finds the card again")
                self._bind(_open(self.path))
                return False
            self._bind(_open(self.path))
            self.loads += 1
            self.reload_refused = ""
            self.lock.reopen()
            for callback in list(self.reload_callbacks):
                callback()
            return self._card_found()

    def no_card_detail(self) -> str:
        """Why there is no card, and what becomes of it, in a line."""
        if self.reload_refused or self.armed:
            return f"no card: {self.reload_refused or PINNED}"
        return ("no card: none was found (is gpcard-sim running, with the same GPCARD_DEVICE_DIR?); "
                "the next operation looks for it again")

    def __repr__(self) -> str:
        return f"<gpcard.Library {self.path!r}>"

    # --- Initialization and interface information --------------------------

    def GetMyCardResource(self, r1: int = 0, r2: int = 0, r3: int = 0) -> Tuple[int, int, int]:
        """(status, port base, second resource word)."""
        base, second = c_ushort(0), c_ushort(0)
        with self.lock:
            status = self.dll.GetMyCardResource(_i32(r1, "r1"), _i32(r2, "r2"), _i32(r3, "r3"),
                                                ctypes.byref(base), ctypes.byref(second))
        return status, base.value, second.value

    def gp_cardinfo(self) -> Tuple[int, int, int, int]:
        """(status, first word (0), port base, second resource word)."""
        first, base, second = c_ushort(0), c_ushort(0), c_ushort(0)
        with self.lock:
            status = self.dll.gp_cardinfo(ctypes.byref(first), ctypes.byref(base), ctypes.byref(second))
        return status, first.value, base.value, second.value

    def gp_init(self, own_address: int, reserved1: int = 0, reserved2: int = 0) -> int:
        with self.lock:
            status = self.dll.gp_init(_i32(own_address, "own_address"), _i32(reserved1, "reserved1"),
                                      _i32(reserved2, "reserved2"))
            self.own_address = own_address & 0xFFFF  # kept by the library even when the init fails
            return status

    def gp_myadr(self) -> int:
        with self.lock:
            return self.dll.gp_myadr()

    def gp_count(self) -> int:
        with self.lock:
            return self.dll.gp_count()

    # --- Sending data ---------------------------------------------------------

    def wgp_wrt(self, addresses: AddressArg, maxlen: int, text: Any, length: int) -> int:
        a, t = address_string(addresses), _bytes_arg(text, "text")
        with self.lock:
            return self.dll.wgp_wrt(a, _i32(maxlen, "maxlen"), t, _i32(length, "length"))

    def gp_wrt(self, addresses: AddressArg, text: Any) -> int:
        a, t = address_string(addresses), _bytes_arg(text, "text")
        with self.lock:
            return self.dll.gp_wrt(a, t)

    def wgp_wtb(self, text: Any, length: int) -> int:
        t = _bytes_arg(text, "text")
        with self.lock:
            return self.dll.wgp_wtb(t, _i32(length, "length"))

    def gp_wtb(self, text: Any) -> int:
        t = _bytes_arg(text, "text")
        with self.lock:
            return self.dll.gp_wtb(t)

    def wgp_tfrout(self, addresses: AddressArg, maxlen: int, buffer: Any, size: Optional[int] = None) -> int:
        a = address_string(addresses)
        p, n = _readable(buffer, size)
        with self.lock:
            return self.dll.wgp_tfrout(a, _i32(maxlen, "maxlen"), p, n)

    def gp_tfrout(self, addresses: AddressArg, size: int, buffer: Any) -> int:
        a = address_string(addresses)
        p, n = _readable(buffer, size)
        with self.lock:
            return self.dll.gp_tfrout(a, n, p)

    def wgp_tfrout_unt(self, addresses: AddressArg, maxlen: int, buffer: Any, size: Optional[int] = None) -> int:
        a = address_string(addresses)
        p, n = _readable(buffer, size)
        with self.lock:
            return self.dll.wgp_tfrout_unt(a, _i32(maxlen, "maxlen"), p, n)

    def gp_tfrout_unt(self, addresses: AddressArg, size: int, buffer: Any) -> int:
        a = address_string(addresses)
        p, n = _readable(buffer, size)
        with self.lock:
            return self.dll.gp_tfrout_unt(a, n, p)

    # --- Receiving data -------------------------------------------------------

    def wgp_red(self, addresses: AddressArg, maxlen: int, buffer: Any, size: Optional[int] = None) -> int:
        a = address_string(addresses)
        p, n = _writable(buffer, size)
        with self.lock:
            return self.dll.wgp_red(a, _i32(maxlen, "maxlen"), p, n)

    def gp_red(self, addresses: AddressArg, buffer: Any, size: Optional[int] = None) -> int:
        a = address_string(addresses)
        p, n = _writable(buffer, size)
        with self.lock:
            return self.dll.gp_red(a, p, n)

    def gp_red1(self, buffer: Any, size: Optional[int] = None) -> int:
        p, n = _writable(buffer, size)
        with self.lock:
            return self.dll.gp_red1(p, n)

    def wgp_red2(self, addresses: AddressArg, maxlen: int, buffer: Any, size: Optional[int] = None) -> int:
        a = address_string(addresses)
        p, n = _writable(buffer, size)
        with self.lock:
            return self.dll.wgp_red2(a, _i32(maxlen, "maxlen"), p, n)

    def gp_red2(self, addresses: AddressArg, buffer: Any, size: Optional[int] = None) -> int:
        a = address_string(addresses)
        p, n = _writable(buffer, size)
        with self.lock:
            return self.dll.gp_red2(a, p, n)

    def gp_redrst(self) -> int:
        with self.lock:
            return self.dll.gp_redrst()

    def wgp_tfrin(self, addresses: AddressArg, maxlen: int, buffer: Any, size: Optional[int] = None) -> int:
        a = address_string(addresses)
        p, n = _writable(buffer, size)
        with self.lock:
            return self.dll.wgp_tfrin(a, _i32(maxlen, "maxlen"), p, n)

    def gp_tfrin(self, addresses: AddressArg, size: int, buffer: Any) -> int:
        a = address_string(addresses)
        p, n = _writable(buffer, size)
        with self.lock:
            return self.dll.gp_tfrin(a, n, p)

    def wgp_tfrinit(self, addresses: AddressArg, maxlen: int) -> int:
        a = address_string(addresses)
        with self.lock:
            return self.dll.wgp_tfrinit(a, _i32(maxlen, "maxlen"))

    def gp_tfrinit(self, addresses: AddressArg) -> int:
        a = address_string(addresses)
        with self.lock:
            return self.dll.gp_tfrinit(a)

    def wgp_tfrins(self, buffer: Any, size: Optional[int] = None) -> int:
        p, n = _writable(buffer, size)
        with self.lock:
            return self.dll.wgp_tfrins(p, n)

    def gp_tfrins(self, size: int, buffer: Any) -> int:
        p, n = _writable(buffer, size)
        with self.lock:
            return self.dll.gp_tfrins(n, p)

    def wgp_tfrend(self) -> int:
        with self.lock:
            return self.dll.wgp_tfrend()

    def gp_tfrend(self) -> int:
        with self.lock:
            return self.dll.gp_tfrend()

    # --- Bus control commands -------------------------------------------------

    def gp_cli(self) -> int:
        with self.lock:
            return self.dll.gp_cli()

    def gp_ren(self) -> int:
        with self.lock:
            return self.dll.gp_ren()

    def wgp_clr(self, addresses: AddressArg, maxlen: int) -> int:
        a = address_string(addresses)
        with self.lock:
            return self.dll.wgp_clr(a, _i32(maxlen, "maxlen"))

    def gp_clr(self, addresses: AddressArg) -> int:
        a = address_string(addresses)
        with self.lock:
            return self.dll.gp_clr(a)

    def wgp_lcl(self, addresses: AddressArg, maxlen: int) -> int:
        a = address_string(addresses)
        with self.lock:
            return self.dll.wgp_lcl(a, _i32(maxlen, "maxlen"))

    def gp_lcl(self, addresses: AddressArg) -> int:
        a = address_string(addresses)
        with self.lock:
            return self.dll.gp_lcl(a)

    def gp_llo(self) -> int:
        with self.lock:
            return self.dll.gp_llo()

    def wgp_trg(self, addresses: AddressArg, maxlen: int) -> int:
        a = address_string(addresses)
        with self.lock:
            return self.dll.wgp_trg(a, _i32(maxlen, "maxlen"))

    def gp_trg(self, addresses: AddressArg) -> int:
        a = address_string(addresses)
        with self.lock:
            return self.dll.gp_trg(a)

    # --- Serial poll and service-request waits --------------------------------

    def _poll(self, fn: Any, addresses: AddressArg, maxlen: Optional[int], status: Any) -> int:
        a = address_string(addresses)
        n = min(count_addresses(a if maxlen is None else a[: max(maxlen, 0)]), 14)
        view = memoryview(status) if not isinstance(status, str) else None
        if view is None or view.readonly:
            raise TypeError("status must be a writable bytes-like object (one byte per address)")
        view = view.cast("B")
        if len(view) < n:
            raise ValueError(f"status has room for {len(view)} bytes, the addresses need {n}")
        # The library writes one byte per address it parsed; a private record
        # of the largest list keeps any miscount of ours inside it.
        reply = (ctypes.c_ubyte * 16)()
        with self.lock:
            result = fn(a, reply) if maxlen is None else fn(a, _i32(maxlen, "maxlen"), reply)
        if result == 0:
            view[:n] = bytes(reply[:n])
        return result

    def wgp_rds(self, addresses: AddressArg, maxlen: int, status: Any) -> int:
        return self._poll(self.dll.wgp_rds, addresses, maxlen, status)

    def gp_rds(self, addresses: AddressArg, status: Any) -> int:
        return self._poll(self.dll.gp_rds, addresses, None, status)

    def wgp_rds1(self, addresses: AddressArg, maxlen: int, status: Any) -> int:
        return self._poll(self.dll.wgp_rds1, addresses, maxlen, status)

    def gp_rds1(self, addresses: AddressArg, status: Any) -> int:
        return self._poll(self.dll.gp_rds1, addresses, None, status)

    # Waits run outside the lock: they hold the caller, not the bus.
    def _outside(self, fn: Any, seconds: int) -> int:
        seconds = _seconds(seconds)
        self.outside += 1
        try:
            return fn(seconds)
        finally:
            self.outside -= 1

    def gp_wsrq(self, seconds: int) -> int:
        return self._outside(self.dll.gp_wsrq, seconds)

    def gp_wsrqb(self, seconds: int) -> int:
        return self._outside(self.dll.gp_wsrqb, seconds)

    # --- Timing, delimiter and value helpers ----------------------------------

    def gp_tmout(self, seconds: int) -> int:
        with self.lock:
            status = self.dll.gp_tmout(_seconds(seconds))
            self.card_timeout = seconds if status == 0 else None
            self.lock.record_settings(self.card_timeout, self.card_delimiters)
            return status

    def wgp_wait(self, seconds: int) -> int:
        return self._outside(self.dll.wgp_wait, seconds)

    def gp_wait(self, seconds: int) -> int:
        return self._outside(self.dll.gp_wait, seconds)

    def gp_delay(self, value: int) -> int:
        with self.lock:
            return self.dll.gp_delay(_i32(value, "value"))

    def gp_setdelay(self, value: int) -> int:
        with self.lock:
            return self.dll.gp_setdelay(_i32(value, "value"))

    def gp_delm(self, first: int, second: int) -> int:
        with self.lock:
            status = self.dll.gp_delm(_i32(first, "first"), _i32(second, "second"))
            self.card_delimiters = (first, second) if status == 0 else None
            self.lock.record_settings(self.card_timeout, self.card_delimiters)
            return status

    def gp_strtodbl(self, source: Any) -> float:
        """The 8 bytes of source as a double, unconverted (host byte order)."""
        p, _ = _readable(source, 8, "source")
        out = ctypes.c_double(0.0)
        self.outside += 1
        try:
            self.dll.gp_strtodbl(p, ctypes.byref(out))
        finally:
            self.outside -= 1
        return out.value

    def gp_strtoflt(self, source: Any) -> float:
        """The 4 bytes of source as a float, unconverted (host byte order)."""
        p, _ = _readable(source, 4, "source")
        out = ctypes.c_float(0.0)
        self.outside += 1
        try:
            self.dll.gp_strtoflt(p, ctypes.byref(out))
        finally:
            self.outside -= 1
        return out.value

    # --- Register access (16-bit results) -------------------------------------

    def InPort(self, port: int) -> int:
        with self.lock:
            return self.dll.InPort(_i32(port, "port"))

    def wInPort(self, port: int) -> int:
        with self.lock:
            return self.dll.wInPort(_i32(port, "port"))

    def OutPort(self, port: int, value: int) -> int:
        with self.lock:
            return self.dll.OutPort(_i32(port, "port"), _u16(value, "value"))

    def wOutPort(self, port: int, value: int) -> int:
        with self.lock:
            return self.dll.wOutPort(_i32(port, "port"), _u16(value, "value"))

    # --- Service-request notification -----------------------------------------

    def gp_srq(self, window: Any, mode: int) -> int:
        """Arm (mode 1) or disarm (mode 0) the one-shot WM_GP_SRQ notice to window."""
        w, m = _window(window), _i32(mode, "mode")
        if m:
            self.armed = True  # on Linux the first arming keeps the library loaded
        return self.dll.gp_srq(w, m)
