"""The Pythonic layer: the card, a device on its bus, and SRQ notification."""
from __future__ import annotations

import ctypes
import enum
import logging
import math
import threading
import time
from typing import Any, Callable, Dict, Iterable, List, NamedTuple, Optional, Union

from . import _library as L
from ._library import WM_GP_SRQ, Library, library
from ._status import GpcardError, Status, check, error_for

__all__ = ["Card", "Device", "CardInfo", "Delimiter", "SrqNotifier", "MessageWindow",
           "parse_block_header", "seconds_from_ms"]

log = logging.getLogger("gpcard")

#: The most a read grows its buffer to before it gives up (61).
DEFAULT_MAX_READ = 64 * 1024 * 1024

#: The card's timeout while a call of this package waits on the bus.  A
#: longer timeout is made of calls of one second each, repeated while one
#: ends in a timeout having moved nothing: Ctrl-C, which Python sees when a
#: call returns, ends any wait within about a second (nothing is left in the
#: driver, no buffer is written after the caller has it back), and other
#: processes get the card between two of them.
SLICE_SECONDS = 1

#: The bus timeout of the Pythonic layer until ``Card.timeout`` sets one.
DEFAULT_TIMEOUT = 10


#: What a call that timed out may be repeated after: a transfer when it moved
#: no byte, a serial poll always (a poll that timed out took nothing), a bus
#: command never (it may have reached some of its devices).
DATA, POLL, COMMAND = "data", "poll", "command"


def sliced(lib: Library, total: Optional[float], call: Callable[[], int], kind: str = DATA) -> int:
    """call() (a library call giving a status) under the card lock, with the
    card's timeout at one second, again after a timeout that ``kind`` allows
    to repeat until total seconds have passed (None: no limit).  The last status."""
    start = time.monotonic()
    while True:
        with lib.lock:
            if lib.card_timeout != SLICE_SECONDS:
                check(lib.gp_tmout(SLICE_SECONDS), "gp_tmout")
            status = call()
            if status != Status.IO_DEVICE or kind == COMMAND or (kind == DATA and lib.dll.gp_count() != 0):
                return status
        if total is not None and time.monotonic() - start >= total:
            return status


class CardInfo(NamedTuple):
    first: int  #: always 0
    base: int  #: the card's port base
    second: int  #: the second resource word (the card's interrupt line on gpcard-sim)


class Delimiter(enum.IntEnum):
    """The card's delimiter codes, for the write side and the read side."""

    EOI = 0  #: write: nothing appended; read: ends at EOI
    CRLF = 1  #: CR LF appended; ends after CR LF (or EOI)
    LF = 2
    CR = 3


def seconds_from_ms(ms: Optional[float]) -> int:
    """The card's whole seconds for a timeout in milliseconds, rounded up.

    None (no limit) gives 0, which the card takes as no limit; 0 ms gives
    1 s, the shortest the card has; more than it can hold gives no limit."""
    if ms is None or ms == float("inf"):
        return 0
    if ms < 0:
        raise ValueError(f"a timeout cannot be negative: {ms}")
    seconds = max(1, math.ceil(ms / 1000.0))
    return 0 if seconds > L.MAX_SECONDS else seconds


def parse_block_header(data: Union[bytes, bytearray, memoryview]) -> "tuple[int, int]":
    """(header length, data length) of an IEEE 488.2 block ``#<n><length>``.

    ``#0`` (indefinite length) gives a data length of -1.  ValueError when
    the bytes do not start with a block header."""
    if len(data) < 2 or data[0] != ord("#"):
        raise ValueError("not an IEEE 488.2 block: it does not start with '#'")
    digits = data[1] - ord("0")
    if not 0 <= digits <= 9:
        raise ValueError("not an IEEE 488.2 block: no digit count after '#'")
    if digits == 0:
        return 2, -1
    if len(data) < 2 + digits:
        raise ValueError("IEEE 488.2 block header cut short")
    text = bytes(data[2 : 2 + digits])
    if not text.isdigit():
        raise ValueError(f"IEEE 488.2 block length is not decimal: {text!r}")
    return 2 + digits, int(text)


class MessageWindow:
    """A window of the calling thread that WM_GP_SRQ can be posted to."""

    def __init__(self, lib: Library) -> None:
        self._lib = lib
        self.handle: Optional[int] = None
        if L.WINDOWS:
            user32 = ctypes.WinDLL("user32")
            user32.CreateWindowExA.restype = ctypes.c_void_p
            user32.CreateWindowExA.argtypes = [ctypes.c_uint32, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint32,
                                               ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                               ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
            user32.GetMessageA.argtypes = [ctypes.POINTER(L.MSG), ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint]
            user32.PeekMessageA.argtypes = [ctypes.POINTER(L.MSG), ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint,
                                            ctypes.c_uint]
            user32.DestroyWindow.argtypes = [ctypes.c_void_p]
            self._user32 = user32
            hwnd_message = ctypes.c_void_p(-3 & (2 ** (8 * ctypes.sizeof(ctypes.c_void_p)) - 1))
            self.handle = user32.CreateWindowExA(0, b"STATIC", b"gpcard", 0, 0, 0, 0, 0, hwnd_message,
                                                 None, None, None)
            self._get, self._peek = user32.GetMessageA, user32.PeekMessageA
        else:
            if not lib.has_message_window:
                raise GpcardError(Status.FAILED, "gpcard_create_message_window", "the library has no message window")
            self.handle = lib.dll.gpcard_create_message_window()
            self._get, self._peek = lib.dll.GetMessageA, lib.dll.PeekMessageA
        if not self.handle:
            raise GpcardError(Status.FAILED, "create a message window")

    def get(self) -> Optional[int]:
        """Wait for the next WM_GP_SRQ and return its notice code (None on failure)."""
        msg = L.MSG()
        if self._get(ctypes.byref(msg), self.handle, WM_GP_SRQ, WM_GP_SRQ) <= 0:
            return None
        return int(msg.wParam)

    def peek(self) -> Optional[int]:
        """The notice code of a waiting WM_GP_SRQ, or None when there is none."""
        msg = L.MSG()
        if self._peek(ctypes.byref(msg), self.handle, WM_GP_SRQ, WM_GP_SRQ, L.PM_REMOVE):
            return int(msg.wParam)
        return None

    def close(self) -> None:
        if self.handle:
            if L.WINDOWS:
                self._user32.DestroyWindow(self.handle)
            else:
                self._lib.dll.gpcard_destroy_message_window(self.handle)
            self.handle = None


class SrqNotifier:
    """Service requests delivered to callbacks, through the library's one-shot notice.

    One thread of its own keeps the notice armed: it arms it (gp_srq), waits
    for the WM_GP_SRQ message, calls every subscriber, and arms it again.  The
    library has one notify thread per process, so there is one notifier per
    library; ``Card.on_srq`` and the PyVISA backend share it.  A subscriber
    should serial-poll the device that asked: while a request stands, the
    notice comes again as soon as it is armed.
    """

    _by_library: Dict[int, "SrqNotifier"] = {}
    _registry_lock = threading.Lock()

    @classmethod
    def of(cls, lib: Library) -> "SrqNotifier":
        with cls._registry_lock:
            n = cls._by_library.get(id(lib))
            if n is None:
                n = cls._by_library[id(lib)] = cls(lib)
            return n

    def __init__(self, lib: Library) -> None:
        self._lib = lib
        self._lock = threading.Lock()
        self._subscribers: List[Callable[[], None]] = []
        self._thread: Optional[threading.Thread] = None
        self._stop = threading.Event()  # one per thread: a new thread never inherits an old stop
        self.error: Optional[GpcardError] = None

    def subscribe(self, callback: Callable[[], None]) -> None:
        """Call ``callback()`` (in the notifier's thread) on every service request."""
        with self._lock:
            self._subscribers.append(callback)
            if self._thread is None or not self._thread.is_alive():
                self._start()

    def unsubscribe(self, callback: Callable[[], None]) -> None:
        with self._lock:
            if callback in self._subscribers:
                self._subscribers.remove(callback)
            last = not self._subscribers
        if last:
            self.stop()

    @property
    def running(self) -> bool:
        return self._thread is not None and self._thread.is_alive()

    def _start(self) -> None:
        self._stop = threading.Event()
        self.error = None
        armed = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(armed, self._stop), name="gpcard-srq", daemon=True)
        self._thread.start()
        armed.wait(5.0)
        if self.error is not None:
            raise self.error

    def _arm(self, window: MessageWindow) -> int:
        # -2 also means an earlier notify thread has not ended yet: it soon will.
        for _ in range(100):
            status = self._lib.gp_srq(window, 1)
            if status != Status.NO_ADDRESS_LEN:
                return status
            time.sleep(0.01)
        return status

    def _run(self, armed: threading.Event, stop: threading.Event) -> None:
        window: Optional[MessageWindow] = None
        try:
            window = MessageWindow(self._lib)
            while not stop.is_set():
                status = self._arm(window)
                if status != 0:
                    self.error = error_for(status, "gp_srq")
                    log.error("service-request notification stopped: %s", self.error)
                    return
                armed.set()
                notice = window.get()
                if notice is None or stop.is_set():
                    return
                if notice == 1:
                    with self._lock:
                        subscribers = list(self._subscribers)
                    for callback in subscribers:
                        try:
                            callback()
                        except Exception:  # a subscriber's fault must not end the others' notices
                            log.exception("service-request callback failed")
                elif notice == 8:
                    time.sleep(0.05)  # the wait failed: try again, without spinning
                # 4: notification was turned off (by another user of the card): arm again.
        except GpcardError as e:
            self.error = e
        finally:
            armed.set()
            if window is not None:
                window.close()

    def stop(self) -> None:
        """Turn the notification off and end the thread."""
        thread = self._thread
        self._stop.set()
        if thread is None:
            return
        if thread is threading.current_thread():
            # Stopped from a subscriber: the thread ends once the callbacks return.
            self._lib.gp_srq(None, 0)
            self._thread = None
            return
        # Turning it off answers the armed wait; a wait still on its way gets
        # the next try.
        for _ in range(50):
            self._lib.gp_srq(None, 0)
            thread.join(0.1)
            if not thread.is_alive():
                break
        self._thread = None


class Card:
    """The card and its bus.  The library needs no open call: the card is the
    one the library found when it was loaded (or loaded afresh: see
    ``Library.reload``).

    ``timeout`` is the bus timeout of this process's operations, in seconds
    (rounded up to whole seconds; None for no limit), made of one-second
    calls so that Ctrl-C ends any of them within about a second."""

    def __init__(self, lib: Optional[Library] = None) -> None:
        self.lib = lib if lib is not None else library()
        self._srq_callbacks: Dict[Callable[["Card"], None], Callable[[], None]] = {}

    def __repr__(self) -> str:
        return f"<gpcard.Card {self.lib.path!r}>"

    # --- the card ---------------------------------------------------------

    def init(self, own_address: int = 0) -> None:
        """Initialise the interface with the controller's own bus address."""
        L._int(own_address, "own_address", 0, 30)
        status = self.lib.gp_init(own_address)
        check(status, "gp_init")

    def cardinfo(self) -> CardInfo:
        """The card's resource words; NoCardError without a card."""
        status, first, base, second = self.lib.gp_cardinfo()
        check(status, "gp_cardinfo")
        return CardInfo(first, base, second)

    @property
    def present(self) -> bool:
        """Whether the library found a card (a driver) when it was loaded."""
        return self.lib.gp_cardinfo()[0] == 0

    def myadr(self) -> int:
        """The driver's own-address value (a status looks the same)."""
        return self.lib.gp_myadr()

    def count(self) -> int:
        """Bytes moved by this process's last write or read (a status looks the same)."""
        return self.lib.gp_count()

    @property
    def own_address(self) -> int:
        """The controller's own address as the library holds it (0 until init)."""
        return self.lib.own_address

    # --- bus commands -----------------------------------------------------

    def ifc(self) -> None:
        """Interface clear."""
        check(self._bus(lambda: self.lib.gp_cli(), COMMAND), "gp_cli")

    def ren(self) -> None:
        """Remote enable."""
        check(self._bus(lambda: self.lib.gp_ren(), COMMAND), "gp_ren")

    def llo(self) -> None:
        """Local lockout."""
        check(self._bus(lambda: self.lib.gp_llo(), COMMAND), "gp_llo")

    def local_all(self) -> None:
        """Go to local without addresses (through the card's register)."""
        check(self._bus(lambda: self.lib.wgp_lcl(b"", 1), COMMAND), "gp_lcl")

    def trigger_all(self) -> None:
        """Trigger every device, without addressing."""
        check(self._bus(lambda: self.lib.wgp_trg(b"", 1), COMMAND), "gp_trg")

    def clear_all(self) -> None:
        """Device clear of every device (DCL)."""
        check(self._bus(lambda: self.lib.wgp_clr(b"", 1), COMMAND), "gp_clr")

    # --- timing and delimiters ----------------------------------------------

    @property
    def timeout(self) -> Optional[float]:
        """The bus timeout of this process's operations, in whole seconds (None: no limit; 10 until set).

        Kept by the package, one for the process, as the card has one: the
        card itself waits one second at a time (``SLICE_SECONDS``)."""
        seconds = getattr(self.lib, "bus_seconds", DEFAULT_TIMEOUT)
        return float(seconds) if seconds else None

    @timeout.setter
    def timeout(self, seconds: Optional[float]) -> None:
        if seconds is not None and (isinstance(seconds, bool) or not isinstance(seconds, (int, float))):
            raise TypeError("timeout must be a number of seconds or None")
        self.lib.bus_seconds = seconds_from_ms(None if seconds is None else seconds * 1000.0)

    def _bus(self, call: Callable[[], int], kind: str = DATA) -> int:
        return sliced(self.lib, getattr(self.lib, "bus_seconds", DEFAULT_TIMEOUT) or None, call, kind)

    @property
    def delimiters(self) -> Optional["tuple[Delimiter, Delimiter]"]:
        """(write side, read side) last set in this process."""
        if self.lib.card_delimiters is None:
            return None
        return Delimiter(self.lib.card_delimiters[0]), Delimiter(self.lib.card_delimiters[1])

    @delimiters.setter
    def delimiters(self, pair: "tuple[int, int]") -> None:
        write, read = pair
        self.set_delimiters(write, read, force=True)

    def set_delimiters(self, write: int, read: int, force: bool = False) -> None:
        write, read = Delimiter(write), Delimiter(read)
        if force or self.lib.card_delimiters != (write, read):
            check(self.lib.gp_delm(int(write), int(read)), "gp_delm")  # Library.gp_delm records what it set

    def wait(self, seconds: int) -> None:
        """Have the driver pause for whole seconds (a second at a time, so that Ctrl-C ends it)."""
        L._seconds(seconds)
        for _ in range(seconds):
            check(self.lib.gp_wait(1), "gp_wait")

    def set_settle_delay(self, ms: int) -> None:
        """The driver's delay value (milliseconds before every write and read on gpcard-sim)."""
        L._int(ms, "delay", 1, L.INT32_MAX)
        if self.lib.gp_setdelay(ms) != ms:
            raise GpcardError(Status.FAILED, "gp_setdelay")

    # --- ports ---------------------------------------------------------------

    def _port_result(self, result: int, value: Optional[int], function: str) -> int:
        if value is not None:
            if result == value:
                return result
        elif result <= 0xFF:
            return result
        raise error_for(result - 0x10000 if result >= 0x8000 else result, function)

    def inport(self, port: int) -> int:
        """The byte at an I/O port of the card."""
        return self._port_result(self.lib.InPort(L._u16(port, "port")), None, "InPort")

    def inport_word(self, port: int) -> int:
        """The word at an I/O port (a failure reads as its status cut to 16 bits)."""
        return self.lib.wInPort(L._u16(port, "port"))

    def outport(self, port: int, value: int) -> None:
        """Write a byte to an I/O port."""
        self._port_result(self.lib.OutPort(L._u16(port, "port"), L._int(value, "value", 0, 0xFF)), value, "OutPort")

    def outport_word(self, port: int, value: int) -> None:
        """Write a word to an I/O port."""
        self._port_result(self.lib.wOutPort(L._u16(port, "port"), L._u16(value, "value")), value, "wOutPort")

    # --- service requests ------------------------------------------------------

    def wait_srq(self, timeout: float) -> bool:
        """Wait up to timeout seconds (rounded up) for a service request.

        True when one came, False when the time ran out.  The library answers
        -1 for a timeout and for a failed wait alike; a -1 that comes well
        before the time is up is raised as the failure."""
        if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
            raise TypeError("timeout must be a number of seconds")
        seconds = seconds_from_ms(timeout * 1000.0)
        if seconds == 0:
            raise ValueError(f"timeout too long: {timeout}")
        # A second at a time, so that Ctrl-C ends it: SRQ is a level that only
        # a serial poll takes away, so nothing is missed between two waits.
        for _ in range(seconds):
            start = time.monotonic()
            status = self.lib.gp_wsrq(1)
            if status == 0:
                return True
            if status != Status.FAILED or time.monotonic() - start < 0.9:
                raise error_for(status, "gp_wsrq")
        return False

    def serial_poll(self, addresses: Iterable[int]) -> Dict[int, int]:
        """Serial-poll up to 14 devices in one request: address -> status byte."""
        addrs = [L._int(a, "bus address", 0, 30) for a in addresses]
        if len(addrs) > 14:
            raise ValueError("at most 14 addresses in one serial poll")
        status = bytearray(len(addrs))
        if addrs:
            check(self._bus(lambda: self.lib.gp_rds(addrs, status), POLL), "gp_rds")
        return dict(zip(addrs, status))

    def on_srq(self, callback: Callable[["Card"], None]) -> None:
        """Call ``callback(card)`` from a thread of its own on every service request."""
        if not callable(callback):
            raise TypeError("callback must be callable")
        wrapped = lambda: callback(self)  # noqa: E731
        self._srq_callbacks[callback] = wrapped
        SrqNotifier.of(self.lib).subscribe(wrapped)

    def remove_srq(self, callback: Callable[["Card"], None]) -> None:
        wrapped = self._srq_callbacks.pop(callback, None)
        if wrapped is not None:
            SrqNotifier.of(self.lib).unsubscribe(wrapped)

    def device(self, address: int) -> "Device":
        return Device(address, self)


class Device:
    """A device at a primary bus address, 0 to 30."""

    def __init__(self, address: int, card: Optional[Card] = None, *, max_read: int = DEFAULT_MAX_READ) -> None:
        L._int(address, "address", 0, 30)
        self.card = card if card is not None else Card()
        self.lib = self.card.lib
        self.address = address
        self._addr = str(address).encode("ascii")
        self.max_read = L._int(max_read, "max_read", 1, L.UINT32_MAX)
        self._buffer = bytearray(4096)
        self._query_lock = threading.RLock()  # a query's write and read, and the read buffer

    def __repr__(self) -> str:
        return f"<gpcard.Device {self.address}>"

    # --- messages ------------------------------------------------------------

    def write(self, data: Union[str, bytes, bytearray, memoryview], *, end: bool = True, encoding: str = "ascii") -> int:
        """Send the bytes exactly (any values, NULs too), with EOI on the last
        one unless end is False.  Returns the number of bytes sent."""
        if isinstance(data, str):
            data = data.encode(encoding)
        view = memoryview(data)
        n = view.nbytes
        delimiters = self.lib.card_delimiters
        text = data if isinstance(data, (bytes, bytearray)) else view.tobytes()
        if end and delimiters is not None and delimiters[0] == 0 and n <= L.INT32_MAX and b"\0" not in text:
            # With nothing appended to text, a text write is the same message, and faster.
            check(self.card._bus(lambda: self.lib.wgp_wrt(self._addr, len(self._addr), data, n)), "wgp_wrt")
            return n
        fn, name = (self.lib.wgp_tfrout, "wgp_tfrout") if end else (self.lib.wgp_tfrout_unt, "wgp_tfrout_unt")
        check(self.card._bus(lambda: fn(self._addr, len(self._addr), data, n)), name)
        return n

    def read(self, max_size: Optional[int] = None) -> bytes:
        """One message, up to EOI (or the card's read delimiter), with its real length.

        The buffer grows while the message does not fit, up to max_size
        (default: the device's max_read); beyond it BufferFullError."""
        limit = self.max_read if max_size is None else L._int(max_size, "max_size", 1, L.UINT32_MAX)
        lib = self.lib
        got: List[Any] = [b""]

        def call() -> int:
            # The count and the data are taken in the same hold of the lock as the read.
            status = lib.wgp_red(self._addr, len(self._addr), buffer, size)
            if status == 0:
                n = lib.gp_count()
                if not 0 <= n <= size:
                    raise GpcardError(n if n < 0 else Status.FAILED, "gp_count")
                got[0] = bytes(buffer[:n])
            return status

        with self._query_lock:
            while True:
                buffer = self._buffer
                size = min(len(buffer), limit)
                status = self.card._bus(call)
                if status == Status.BUFFER_FULL and size < limit:
                    self._buffer = bytearray(min(2 * len(buffer), limit))
                    continue
                check(status, "gp_red")
                return got[0]

    def query(self, command: Union[str, bytes], *, encoding: str = "ascii") -> str:
        """Write a command and read the answer, as text without its line end."""
        with self._query_lock:
            self.write(command, encoding=encoding)
            return self.read().decode(encoding).rstrip("\r\n")

    # --- bus commands ----------------------------------------------------------

    def read_stb(self) -> int:
        """Serial-poll the device: its status byte."""
        status = bytearray(1)
        check(self.card._bus(lambda: self.lib.gp_rds(self._addr, status), POLL), "gp_rds")
        return status[0]

    def trigger(self) -> None:
        """Group execute trigger to this device."""
        check(self.card._bus(lambda: self.lib.wgp_trg(self._addr, len(self._addr)), COMMAND), "gp_trg")

    def clear(self) -> None:
        """Selected device clear."""
        check(self.card._bus(lambda: self.lib.wgp_clr(self._addr, len(self._addr)), COMMAND), "gp_clr")

    def local(self) -> None:
        """Go to local."""
        check(self.card._bus(lambda: self.lib.wgp_lcl(self._addr, len(self._addr)), COMMAND), "gp_lcl")

    # --- staged transfers ---------------------------------------------------------

    def _piece(self, view: memoryview) -> "tuple[int, bool]":
        """The next piece of an open staged transfer into view: (bytes, ended)."""
        if len(view) == 0:
            return 0, False
        status = self.card._bus(lambda: self.lib.wgp_tfrins(view, len(view)))
        if status == 0:
            return len(view), False
        if status == Status.SHORT_PIECE:
            n = self.lib.gp_count()
            if not 0 <= n <= len(view):
                raise GpcardError(Status.FAILED, "gp_count", "no byte count for the short piece")
            return n, True
        raise error_for(status, "gp_tfrins")

    def read_into(self, buffer: Any, piece: int = 65536) -> int:
        """Read one message (binary, to EOI) straight into a writable buffer, in
        staged pieces; returns the number of bytes.  The rest of a message
        longer than the buffer is dropped."""
        L._int(piece, "piece", 1, L.UINT32_MAX)
        view = memoryview(buffer)
        if view.readonly:
            raise TypeError("buffer must be writable")
        view = view.cast("B")
        total = 0
        with self.lib.lock:
            check(self.card._bus(lambda: self.lib.wgp_tfrinit(self._addr, len(self._addr)), COMMAND), "gp_tfrinit")
            try:
                while total < len(view):
                    n, ended = self._piece(view[total : total + piece])
                    total += n
                    if ended:
                        break
            finally:
                self.lib.wgp_tfrend()
        return total

    def _block(self, into: Optional[memoryview]) -> "tuple[int, Optional[bytearray]]":
        lib = self.lib
        with lib.lock:
            check(self.card._bus(lambda: lib.wgp_tfrinit(self._addr, len(self._addr)), COMMAND), "gp_tfrinit")
            try:
                head = bytearray(11)
                n, ended = self._piece(memoryview(head)[:2])
                if n < 2:
                    raise ValueError("not an IEEE 488.2 block: the answer is too short")
                digits = head[1] - ord("0")
                if head[0] != ord("#") or not 0 <= digits <= 9:
                    raise ValueError(f"not an IEEE 488.2 block: it starts with {bytes(head[:2])!r}")
                if digits:
                    n, ended = self._piece(memoryview(head)[2 : 2 + digits])
                header, length = parse_block_header(head[: 2 + n])
                if length < 0:  # '#0': the data run to EOI
                    data = bytearray()
                    chunk = bytearray(65536)
                    while not ended:
                        n, ended = self._piece(memoryview(chunk))
                        data += chunk[:n]
                    if data.endswith(b"\n"):
                        del data[-1:]
                    if into is not None:
                        if len(data) > len(into):
                            raise BufferError(f"the {len(data)}-byte block does not fit the {len(into)}-byte buffer")
                        into[: len(data)] = data
                        return len(data), None
                    return len(data), data
                if into is not None:
                    if length > len(into):
                        raise BufferError(f"the {length}-byte block does not fit the {len(into)}-byte buffer")
                    target, data = into[:length], None
                else:
                    data = bytearray(length)
                    target = memoryview(data)
                got = 0
                while got < length and not ended:
                    n, ended = self._piece(target[got:])
                    got += n
                if got < length:
                    raise ValueError(f"the block ended after {got} of its {length} bytes")
                return length, data
            finally:
                lib.wgp_tfrend()  # drops the terminator behind the block

    def read_block(self) -> bytes:
        """An IEEE 488.2 definite-length block (``#<n><length><data>``): its data."""
        _, data = self._block(None)
        return bytes(data or b"")

    def read_block_into(self, buffer: Any) -> int:
        """The data of an IEEE 488.2 block straight into a writable buffer (no
        copy); returns its length.  BufferError when it does not fit."""
        view = memoryview(buffer)
        if view.readonly:
            raise TypeError("buffer must be writable")
        n, _ = self._block(view.cast("B"))
        return n
