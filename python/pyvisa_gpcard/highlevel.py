"""The PyVISA backend over gpcard: GPIB0::N::INSTR and GPIB0::INTFC."""
from __future__ import annotations

import collections
import ctypes
import itertools
import random
import threading
import time
import weakref
from typing import Any, Callable, Deque, Dict, Iterable, List, Optional, Tuple

from pyvisa import constants, errors, highlevel, rname
from pyvisa.constants import EventMechanism, EventType, InterfaceType, StatusCode
from pyvisa.constants import ResourceAttribute as RA
from pyvisa.util import LibraryPath

import gpcard
from gpcard import Status
from gpcard._card import COMMAND, DATA, POLL, SLICE_SECONDS, sliced

from ._locks import Locks, SessionLocks, valid_key

__all__ = ["GpcardVisaLibrary", "GpcardVisaError", "VISA_STATUS", "visa_status"]

#: Every gpcard status and the closest VISA status: the one table.
VISA_STATUS: Dict[int, StatusCode] = {
    Status.OK: StatusCode.success,
    Status.BAD_MAXLEN: StatusCode.error_invalid_parameter,
    Status.SHORT_PIECE: StatusCode.success,  # the message ended (END) before the piece was full
    Status.IO_DEVICE: StatusCode.error_timeout,
    Status.NOT_READY: StatusCode.error_no_listeners,
    Status.BUFFER_FULL: StatusCode.error_io,  # a read grows its buffer instead; elsewhere a failed transfer
    Status.FAILED: StatusCode.error_system_error,
    Status.NO_ADDRESS_LEN: StatusCode.error_invalid_parameter,
    Status.NO_ADDRESS_MEM: StatusCode.error_allocation,
    Status.SRQ_ON_FAILED: StatusCode.error_system_error,
    Status.NO_DATA_MEM: StatusCode.error_allocation,
    Status.SYSTEM_ERROR: StatusCode.error_connection_lost,  # on an open session: the card went away
}


def visa_status(status: int) -> StatusCode:
    """The VISA status for a gpcard status (error_system_error for unknown values)."""
    return VISA_STATUS.get(int(status), StatusCode.error_system_error)


class GpcardVisaError(errors.VisaIOError):
    """A VisaIOError that also says what gpcard answered."""

    def __init__(self, error_code: int, detail: str = "") -> None:
        super().__init__(error_code)
        self.detail = detail
        if detail:
            self.args = (f"{self.args[0]} [gpcard: {detail}]",)


DEFAULT_LIBRARY = "(GPCARD_LIBRARY, the installed libgpcard, or the system lookup)"
READ_BUFFER = 64 * 1024
MAX_READ_BUFFER = 64 * 1024 * 1024  # the driver socket's largest request
MAX_QUEUE = 50
# The card's read delimiters that end a read just after a VISA termination character.
CARD_READ_DELIMITER = {0x0A: 2, 0x0D: 3}

# The card's bus-lines register: bit 0 SRQ, bit 1 REN (bit 2 lockout).
BUS_LINES_OFFSET = 2
LINE_BITS = {RA.gpib_srq_state: 0x01, RA.gpib_ren_state: 0x02}

# VISA GPIB command bytes that map onto the library's addressed commands.
GTL, SDC, GET, LLO, DCL, UNL, UNT = 0x01, 0x04, 0x08, 0x11, 0x14, 0x3F, 0x5F


def _limit(timeout_ms: int) -> Optional[float]:
    """How long an operation may wait, in seconds (None: no limit)."""
    return None if timeout_ms == constants.VI_TMO_INFINITE else timeout_ms / 1000.0


class _Session:
    def __init__(self, name: str, kind: str, pad: int) -> None:
        self.name = name
        self.kind = kind  # "INSTR" or "INTFC"
        self.pad = pad
        self.addr = str(pad).encode("ascii")
        self.alen = len(self.addr)
        self.timeout_ms: int = 2000
        self.limit = _limit(2000)
        self.locks = SessionLocks(f"GPIB0-{pad}" if kind == "INSTR" else "GPIB0-INTFC")
        self.termchar = 0x0A
        self.termchar_en = False
        self.delimiters = (0, 0)  # the card's pair this session's reads need
        self.send_end = True
        self.pending = bytearray()
        self.pending_status = StatusCode.success
        self.saved_stb: Optional[int] = None
        self.queue_enabled = False
        self.handler_enabled = False
        self.queue: Deque[int] = collections.deque()
        self.queue_max = MAX_QUEUE
        self.handlers: List[Tuple[Callable, Any]] = []
        self.cond = threading.Condition()


class _IgnoreWarning:
    __slots__ = ("ignored", "codes")

    def __init__(self, ignored: set, codes: Tuple[StatusCode, ...]) -> None:
        self.ignored, self.codes = ignored, codes

    def __enter__(self) -> None:
        self.ignored.update(self.codes)

    def __exit__(self, *exc: Any) -> None:
        self.ignored.difference_update(self.codes)


class GpcardVisaLibrary(highlevel.VisaLibraryBase):
    """PyVISA's low-level library over gpcard.

    ``pyvisa.ResourceManager('@gpcard')`` finds the library as ``gpcard``
    does; ``'PATH@gpcard'`` loads the one at PATH.  The card has one bus
    timeout and one delimiter pair: each session's timeout (rounded up to
    whole seconds) and termination are set on the card before each of its
    operations that needs them, when they differ from what was set last.
    """

    @staticmethod
    def get_library_paths() -> Iterable[LibraryPath]:
        return (LibraryPath(DEFAULT_LIBRARY, "gpcard"),)

    @staticmethod
    def get_debug_info() -> Dict[str, Any]:
        info: Dict[str, Any] = {"Version": gpcard.__version__}
        try:
            lib = gpcard.library()
            info["Library"] = lib.path
            info["Card"] = "found" if gpcard.Card(lib).present else "not found"
        except OSError as e:
            info["Library"] = str(e).splitlines()
        return info

    def _init(self) -> None:
        path = str(self.library_path)
        self.lib = gpcard.library() if path == DEFAULT_LIBRARY else gpcard._library._load(path)
        self.card = gpcard.Card(self.lib)
        self._bind_fast()
        method = weakref.WeakMethod(self._bind_fast)
        self.lib.reload_callbacks.append(lambda: method() and method()())
        self._locks = Locks(self.lib.lock)
        self.sessions: Dict[int, Any] = {}
        self._contexts: Dict[int, EventType] = {}
        self._context_ids = itertools.count(1)
        self._buf = bytearray(READ_BUFFER)
        self._cbuf = (ctypes.c_char * len(self._buf)).from_buffer(self._buf)
        self._listed_stb: Dict[int, int] = {}
        self._srq_subscribed = False
        self._srq_lock = threading.Lock()

    def _bind_fast(self) -> None:
        """The hot two without argument conversion: the backend hands them only
        values it has checked (its own address bytes, buffer and sizes).  Bound
        again when the library is loaded afresh."""
        dll = self.lib.dll
        self._wgp_wrt = dll._FuncPtr(("wgp_wrt", dll))
        self._wgp_red = dll._FuncPtr(("wgp_red", dll))

    # --- helpers -------------------------------------------------------------

    def _fail(self, session: Any, code: int, detail: str = "") -> Any:
        code = StatusCode(code)
        self._last_status = code
        if session is not None:
            self._last_status_in_session[session] = code
        raise GpcardVisaError(code, detail)

    def _ok(self, session: Any, code: StatusCode = StatusCode.success) -> StatusCode:
        """handle_return_value for a success that is no warning, without its lookups."""
        self._last_status = code
        self._last_status_in_session[session] = code
        return code

    def _gp(self, session: Any, status: int, function: str) -> None:
        if status != 0:
            detail = f"{function}: {status} ({gpcard.meaning(status)})"
            if status == Status.SYSTEM_ERROR:
                self.lib.check_card = True  # the next operation looks for the card again
                detail += f"; {self.lib.no_card_detail()}"
            self._fail(session, visa_status(status), detail)

    def _bus(self, session: Any, s: _Session, call: Callable[[], int], function: str, kind: str = COMMAND) -> None:
        """An operation of the session on the bus: its lock checked, then one-second calls
        for as long as its timeout (see gpcard's ``sliced``); a failure raised."""
        def checked() -> int:
            self._access(session, s)
            return call()
        try:
            status = sliced(self.lib, s.limit, checked, kind)
        except gpcard.GpcardError as e:
            return self._gp(session, e.status, e.function)
        self._gp(session, status, function)

    def _access(self, session: Any, s: _Session) -> None:
        """Holding the card lock: refused while another session's lock keeps this one out."""
        if self.lib.lock.locks_hinted and self._locks.refused(s.locks):
            self._fail(session, StatusCode.error_resource_locked, f"{s.name} is locked by another session")

    def _register(self, obj: Any) -> int:
        while True:
            handle = random.randint(1000000, 9999999)
            if handle not in self.sessions:
                self.sessions[handle] = obj
                return handle

    def _get(self, session: Any, kinds: Tuple[str, ...] = ("INSTR", "INTFC")) -> _Session:
        s = self.sessions.get(session) if isinstance(session, int) else None
        if not isinstance(s, _Session):
            return self._fail(session, StatusCode.error_invalid_object, "no such session (closed?)")
        if s.kind not in kinds:
            return self._fail(session, StatusCode.error_nonsupported_operation, f"not an operation of {s.kind}")
        return s

    def ignore_warning(self, session: Any, *warnings_constants: StatusCode) -> "_IgnoreWarning":
        """As the base class's, as a plain context manager: PyVISA enters it on every read."""
        return _IgnoreWarning(self._ignore_warning_in_session[session], warnings_constants)

    # --- resource manager -------------------------------------------------------

    def open_default_resource_manager(self) -> Tuple[Any, StatusCode]:
        return self._register(self), self.handle_return_value(None, StatusCode.success)

    def list_resources(self, session: Any, query: str = "?*::INSTR") -> Tuple[str, ...]:
        """GPIB0::INTFC and every address whose device answers a serial poll."""
        found = ["GPIB0::INTFC"]
        one = bytearray(1)
        if self.lib.check_card:
            self.lib.reload()
        for pad in range(31):
            if pad == self.card.own_address:
                continue
            # A device that does not answer costs one second at most.
            if sliced(self.lib, 0, lambda: self.lib.gp_rds(pad, one), POLL) == 0:
                found.append(f"GPIB0::{pad}::INSTR")
                if one[0] & 0x40:  # the poll took its request: keep the byte for read_stb
                    self._listed_stb[pad] = one[0]
        return tuple(rname.filter(found, query))

    def open(self, session: Any, resource_name: str, access_mode: constants.AccessModes = constants.AccessModes.no_lock,
             open_timeout: int = constants.VI_TMO_IMMEDIATE) -> Tuple[int, StatusCode]:
        if not isinstance(resource_name, str):
            raise TypeError("resource_name must be str")
        s = self._parse(resource_name)
        if not self.lib.reload():
            return self._fail(None, StatusCode.error_resource_not_found, self.lib.no_card_detail())
        if s.kind == "INSTR":
            if s.pad == self.card.own_address:
                return self._fail(None, StatusCode.error_resource_not_found,
                                  f"{s.pad} is the controller's own address")
            s.saved_stb = self._listed_stb.pop(s.pad, None)
        try:
            mode = constants.AccessModes(access_mode)
        except ValueError:
            return self._fail(None, StatusCode.error_invalid_access_mode, f"access mode {access_mode!r}")
        handle = self._register(s)
        if mode & (constants.AccessModes.exclusive_lock | constants.AccessModes.shared_lock):
            exclusive = bool(mode & constants.AccessModes.exclusive_lock)
            try:
                self.lock(handle, constants.Lock.exclusive if exclusive else constants.Lock.shared, open_timeout)
            except BaseException:
                self.sessions.pop(handle, None)
                raise
        return handle, self.handle_return_value(None, StatusCode.success)

    def _parse(self, resource_name: str) -> _Session:
        """A session for a resource name; VI_ERROR_INV_RSRC_NAME for a malformed one,
        VI_ERROR_RSRC_NFOUND for one that the card does not have."""
        bad = StatusCode.error_invalid_resource_name
        try:
            parsed = rname.parse_resource_name(resource_name)
        except ValueError as e:
            return self._fail(None, bad, str(e))
        if parsed.interface_type_const != InterfaceType.gpib:
            return self._fail(None, StatusCode.error_resource_not_found, "gpcard has only GPIB resources")
        board = getattr(parsed, "board", "0")
        if not board.isdigit():
            return self._fail(None, bad, f"board {board!r} is not a number")
        if board != "0":
            return self._fail(None, StatusCode.error_resource_not_found, f"board {board}: the card is board 0 (GPIB0)")
        if parsed.resource_class == "INTFC":
            return _Session(str(parsed), "INTFC", self.card.own_address)
        if parsed.resource_class != "INSTR":
            return self._fail(None, StatusCode.error_resource_not_found,
                              f"{parsed.resource_class}: gpcard has INSTR and INTFC resources only")
        primary, secondary = parsed.primary_address, parsed.secondary_address
        if not primary.isdigit() or not 0 <= int(primary) <= 30:
            return self._fail(None, bad, f"{resource_name!r}: the primary address {primary!r} is not 0 to 30")
        # PyVISA 1.11 writes a resource without a secondary address with
        # secondary address 0 (GPIB0::22::0::INSTR), so 0 stands for none.
        if secondary not in ("", "0"):
            if not secondary.isdigit() or not 0 <= int(secondary) <= 30:
                return self._fail(None, bad, f"{resource_name!r}: the secondary address {secondary!r} is not 0 to 30")
            return self._fail(None, StatusCode.error_resource_not_found,
                              "secondary addresses: the card's address list holds primary addresses only")
        return _Session(str(parsed), "INSTR", int(primary))

    def close(self, session: Any) -> StatusCode:
        obj = self.sessions.get(session) if isinstance(session, int) else None
        if obj is None:
            if session in self._contexts:
                del self._contexts[session]
                return StatusCode.success
            return self._fail(session, StatusCode.error_invalid_object, "no such session (closed?)")
        if obj is self:
            for handle, other in list(self.sessions.items()):
                if isinstance(other, _Session):
                    self._close_session(handle, other)
            del self.sessions[session]
            return self.handle_return_value(None, StatusCode.success)
        self._close_session(session, obj)
        return self.handle_return_value(None, StatusCode.success)

    def _close_session(self, handle: int, s: _Session) -> None:
        if s.locks.held:
            with self.lib.lock:
                self._locks.release_all(s.locks)
        s.queue_enabled = s.handler_enabled = False
        s.handlers.clear()
        with s.cond:
            s.queue.clear()
            s.cond.notify_all()
        self.sessions.pop(handle, None)
        self._update_srq()

    # --- message transfer ---------------------------------------------------------

    def write(self, session: Any, data: bytes) -> Tuple[int, StatusCode]:
        s = self._get(session, ("INSTR",))
        if not isinstance(data, bytes):
            data = bytes(memoryview(data))  # TypeError for what is not bytes-like
        n = len(data)
        if n > gpcard._library.INT32_MAX:
            return self._fail(session, StatusCode.error_invalid_parameter, "more than 2 GiB in one write")
        lib = self.lib
        if not s.send_end:
            fn, name = lib.dll.wgp_tfrout_unt, "wgp_tfrout_unt"
        elif b"\0" in data:
            fn, name = lib.dll.wgp_tfrout, "wgp_tfrout"
        else:
            # Text with nothing appended (write delimiter 0) is the same
            # message, and the driver takes it faster than a transfer.
            fn, name = self._wgp_wrt, "wgp_wrt"
        start = time.monotonic()
        with lib.lock:
            if lib.card_timeout != SLICE_SECONDS or lib.card_delimiters != s.delimiters:
                self._prepare(session, s)
            self._access(session, s)
            status = fn(s.addr, s.alen, data, n)
            if status == Status.IO_DEVICE and lib.dll.gp_count() == 0:
                status = -1000  # nothing moved in this second: go on while the timeout lasts
        if status == -1000:
            left = None if s.limit is None else s.limit - (time.monotonic() - start)
            if left is None or left > 0:
                self._bus(session, s, lambda: fn(s.addr, s.alen, data, n), name, DATA)
                return n, self._ok(session)
            status = Status.IO_DEVICE
        if status:
            self._gp(session, status, name)
        return n, self._ok(session)

    def _prepare(self, session: Any, s: _Session) -> None:
        """The card's one timeout and delimiter pair set for this session: nothing
        appended to writes, reads ended at the termination character when the
        card can end them there."""
        try:
            if self.lib.card_timeout != SLICE_SECONDS:
                gpcard.check(self.lib.gp_tmout(SLICE_SECONDS), "gp_tmout")
            self.card.set_delimiters(*s.delimiters)
        except gpcard.GpcardError as e:
            self._gp(session, e.status, e.function)

    def read(self, session: Any, count: int) -> Tuple[bytes, StatusCode]:
        s = self._get(session, ("INSTR",))
        if isinstance(count, bool) or not isinstance(count, int):
            raise TypeError(f"count must be an int, not {type(count).__name__}")
        if not 0 <= count <= gpcard._library.UINT32_MAX:
            return self._fail(session, StatusCode.error_invalid_parameter, f"count {count}")
        if s.pending:
            data = bytes(s.pending[:count])
            del s.pending[:count]
            status = StatusCode.success_max_count_read if s.pending else s.pending_status
            return data, self.handle_return_value(session, status)
        if count == 0:
            return b"", self.handle_return_value(session, StatusCode.success_max_count_read)
        data, status = self._read_message(session, s, count)
        if len(data) > count:
            s.pending = bytearray(data[count:])
            s.pending_status = status
            data, status = data[:count], StatusCode.success_max_count_read
            return data, self.handle_return_value(session, status)
        return data, self._ok(session, status)

    def _read_message(self, session: Any, s: _Session, count: int) -> Tuple[bytes, StatusCode]:
        """One read from the device: to END, or to the termination character."""
        lib = self.lib
        code = s.delimiters[1]
        start = time.monotonic()
        while True:
            with lib.lock:
                if lib.card_timeout != SLICE_SECONDS or lib.card_delimiters != s.delimiters:
                    self._prepare(session, s)
                self._access(session, s)
                while len(self._buf) < count:
                    self._grow()
                try:
                    data, by_termchar = self._read_once(session, s, code, start)
                except BaseException:
                    # Ctrl-C included: the buffer holds no byte of a read that was not taken.
                    ctypes.memset(self._cbuf, 0, len(self._buf))
                    raise
            if data is not None:
                break
        n = len(data)
        if by_termchar:
            return data, StatusCode.success_termination_character_read
        if s.termchar_en:
            # A termination character the card cannot end a read at: cut here.
            i = data.find(s.termchar)
            if 0 <= i < n - 1:
                s.pending[0:0] = data[i + 1 :]
                s.pending_status = StatusCode.success
                return data[: i + 1], StatusCode.success_termination_character_read
            if i == n - 1 and n:
                return data, StatusCode.success_termination_character_read
        return data, StatusCode.success

    def _read_once(self, session: Any, s: _Session, code: int, start: float) -> Tuple[Optional[bytes], bool]:
        """One read of at most a second, holding the card lock: (data, ended at
        the termination character), or (None, False) to read again."""
        lib = self.lib
        while True:
            size = len(self._buf)
            status = self._wgp_red(s.addr, s.alen, self._cbuf, size)
            if status == Status.BUFFER_FULL:
                if size >= MAX_READ_BUFFER:
                    ctypes.memset(self._cbuf, 0, size)
                    return self._fail(session, StatusCode.error_io, "a message longer than 64 MiB")
                self._grow()
                continue
            break
        buf = self._buf
        if status:
            ctypes.memset(self._cbuf, 0, size)
            if status == Status.IO_DEVICE and lib.dll.gp_count() == 0 and (
                    s.limit is None or time.monotonic() - start < s.limit):
                return None, False  # nothing came in this second: the timeout goes on
            self._gp(session, status, "wgp_red")
        # The buffer holds no delimiter byte outside a read's data, and a
        # read with the card's delimiter ends just after its first one: so
        # the first delimiter byte ends the data.  Otherwise ask the count.
        n = buf.find(s.termchar, 0, size) + 1 if code else 0
        by_termchar = n > 0
        if not by_termchar:
            n = lib.dll.gp_count()
            if not 0 <= n <= size:
                ctypes.memset(self._cbuf, 0, size)
                self._fail(session, StatusCode.error_io, f"gp_count: {n}")
        data = bytes(buf[:n])
        buf[:n] = bytes(n)
        return data, by_termchar

    def _grow(self) -> None:
        try:
            new = bytearray(2 * len(self._buf))
        except MemoryError:
            self._fail(None, StatusCode.error_allocation, "no memory for a larger read buffer")
        self._cbuf = (ctypes.c_char * len(new)).from_buffer(new)
        self._buf = new

    def buffer_read(self, session: Any, count: int) -> Tuple[bytes, StatusCode]:
        return self.read(session, count)

    def buffer_write(self, session: Any, data: bytes) -> Tuple[int, StatusCode]:
        return self.write(session, data)

    def flush(self, session: Any, mask: Any) -> StatusCode:
        s = self._get(session)
        s.pending.clear()
        return self.handle_return_value(session, StatusCode.success)

    # --- locks -------------------------------------------------------------------------

    def lock(self, session: Any, lock_type: constants.Lock, timeout: int,
             requested_key: Optional[str] = None) -> Tuple[Optional[str], StatusCode]:
        """An exclusive or shared VISA lock, across the processes of the card;
        waits up to timeout ms (VI_TMO_INFINITE: without a limit) for it."""
        s = self._get(session)
        try:
            exclusive = constants.Lock(lock_type) == constants.Lock.exclusive
        except ValueError:
            return self._fail(session, StatusCode.error_invalid_lock_type, f"lock type {lock_type!r}")
        if isinstance(timeout, bool) or not isinstance(timeout, int) or not 0 <= timeout <= constants.VI_TMO_INFINITE:
            return self._fail(session, StatusCode.error_invalid_parameter, f"lock timeout {timeout!r}")
        if exclusive:
            requested_key = None
        elif requested_key is not None and not valid_key(requested_key):
            return self._fail(session, StatusCode.error_invalid_access_key, f"access key {requested_key!r}")
        deadline = None if timeout == constants.VI_TMO_INFINITE else time.monotonic() + timeout / 1000.0
        while True:
            with self.lib.lock:
                status, key = self._locks.try_lock(s.locks, exclusive, requested_key)
            if status is not None:
                if status < 0:
                    return self._fail(session, status, "locks need the card's directory (Linux)"
                                      if status == StatusCode.error_nonsupported_operation else "")
                return key, self.handle_return_value(session, status)
            if deadline is not None and time.monotonic() >= deadline:
                return self._fail(session, StatusCode.error_resource_locked,
                                  f"{s.name} is locked by another session ({timeout} ms waited)")
            time.sleep(0.01 if deadline is None else max(0.0, min(0.01, deadline - time.monotonic())))

    def unlock(self, session: Any) -> StatusCode:
        s = self._get(session)
        with self.lib.lock:
            status = self._locks.unlock(s.locks)
        if status < 0:
            return self._fail(session, status, f"{s.name}: this session holds no lock")
        return self.handle_return_value(session, status)

    # --- bus operations ---------------------------------------------------------------

    def read_stb(self, session: Any) -> Tuple[int, StatusCode]:
        s = self._get(session, ("INSTR",))
        if s.saved_stb is not None:
            # The byte the automatic poll of a service request took.
            stb, s.saved_stb = s.saved_stb, None
            return stb, self.handle_return_value(session, StatusCode.success)
        one = bytearray(1)
        self._bus(session, s, lambda: self.lib.gp_rds(s.addr, one), "gp_rds", POLL)
        return one[0], self.handle_return_value(session, StatusCode.success)

    def assert_trigger(self, session: Any, protocol: constants.TriggerProtocol) -> StatusCode:
        s = self._get(session, ("INSTR",))
        if protocol not in (constants.TriggerProtocol.default, 0):
            return self._fail(session, StatusCode.error_invalid_protocol, "GPIB triggers with the default protocol")
        self._bus(session, s, lambda: self.lib.wgp_trg(s.addr, s.alen), "wgp_trg")
        return self.handle_return_value(session, StatusCode.success)

    def clear(self, session: Any) -> StatusCode:
        s = self._get(session, ("INSTR",))
        s.pending.clear()
        self._bus(session, s, lambda: self.lib.wgp_clr(s.addr, s.alen), "wgp_clr")
        return self.handle_return_value(session, StatusCode.success)

    def gpib_send_ifc(self, session: Any) -> StatusCode:
        s = self._get(session, ("INTFC",))
        self._bus(session, s, self.lib.gp_cli, "gp_cli")
        for other in self.sessions.values():
            if isinstance(other, _Session):
                other.pending.clear()
        return self.handle_return_value(session, StatusCode.success)

    def gpib_control_ren(self, session: Any, mode: constants.RENLineOperation) -> StatusCode:
        s = self._get(session)
        lib = self.lib
        try:
            m = constants.RENLineOperation(mode)
        except ValueError:
            return self._fail(session, StatusCode.error_invalid_mode, f"REN mode {mode!r}")
        device = s.kind == "INSTR"
        R = constants.RENLineOperation
        if not device and m in (R.asrt_address, R.asrt_address_llo, R.address_gtl):
            return self._fail(session, StatusCode.error_invalid_mode, "that mode names a device: use an INSTR session")
        steps: List[Tuple[str, Callable[[], int]]] = []
        if m in (R.deassert_gtl, R.address_gtl):
            # A device: GTL to it; the interface: GTL to every device (the card's go-to-local register).
            steps.append(("wgp_lcl", (lambda: lib.wgp_lcl(s.addr, s.alen)) if device else (lambda: lib.wgp_lcl(b"", 1))))
        if m in (R.asrt, R.asrt_address, R.asrt_llo, R.asrt_address_llo):
            steps.append(("gp_ren", lib.gp_ren))
        if m in (R.asrt_llo, R.asrt_address_llo):
            steps.append(("gp_llo", lib.gp_llo))
        if m in (R.deassert, R.deassert_gtl):
            # The card drops REN only with its initialisation (which also clears the interface).
            steps.append(("gp_init", lambda: lib.gp_init(self.card.own_address)))
        with lib.lock:
            for name, step in steps:
                self._bus(session, s, step, name)
        return self.handle_return_value(session, StatusCode.success)

    def gpib_control_atn(self, session: Any, mode: constants.ATNLineOperation) -> StatusCode:
        """The card's requests set ATN themselves, for their commands, and have no way to hold it."""
        self._get(session, ("INTFC",))
        return self._fail(session, StatusCode.error_nonsupported_operation,
                          "control_atn: no request of the card asserts or releases ATN on its own")

    def gpib_command(self, session: Any, data: bytes) -> Tuple[int, StatusCode]:
        """The bus commands of a command string: listeners, then GET, SDC, GTL, or DCL, LLO."""
        s = self._get(session, ("INTFC",))
        listeners: List[int] = []
        lib = self.lib
        with lib.lock:
            self._access(session, s)
            for byte in bytes(data):
                if 0x20 <= byte <= 0x3E:
                    if byte - 0x20 not in listeners:
                        listeners.append(byte - 0x20)
                elif byte == UNL:
                    listeners = []
                elif 0x40 <= byte <= 0x5F:
                    pass  # talk addresses and UNT: the library addresses talkers itself
                elif byte in (GET, SDC, GTL):
                    name, fn = {GET: ("wgp_trg", lib.wgp_trg), SDC: ("wgp_clr", lib.wgp_clr),
                                GTL: ("wgp_lcl", lib.wgp_lcl)}[byte]
                    if listeners:
                        text = ",".join(map(str, listeners)).encode()
                        self._bus(session, s, lambda: fn(text, len(text)), name)
                elif byte == DCL:
                    self._bus(session, s, lambda: lib.wgp_clr(b"", 1), "wgp_clr")
                elif byte == LLO:
                    self._bus(session, s, lib.gp_llo, "gp_llo")
                else:
                    self._fail(session, StatusCode.error_nonsupported_operation,
                               f"bus command 0x{byte:02X} has no gpcard call")
        return len(data), self.handle_return_value(session, StatusCode.success)

    # --- attributes ---------------------------------------------------------------------

    def get_attribute(self, session: Any, attribute: Any) -> Tuple[Any, StatusCode]:
        if session in self._contexts:
            if attribute == constants.EventAttribute.event_type:
                return self._contexts[session], StatusCode.success
            return self._fail(session, StatusCode.error_nonsupported_attribute, "event attribute")
        s = self._get(session)
        instr = s.kind == "INSTR"
        values = {
            RA.timeout_value: s.timeout_ms,
            RA.termchar: s.termchar,
            RA.termchar_enabled: s.termchar_en,
            RA.send_end_enabled: s.send_end,
            RA.suppress_end_enabled: False,
            RA.io_prot: constants.IOProtocol.normal,
            RA.dma_allow_enabled: False,
            RA.resource_name: s.name,
            RA.resource_class: s.kind,
            RA.interface_type: InterfaceType.gpib,
            RA.interface_number: 0,
            RA.interface_instrument_name: "gpcard GPIB card",
            RA.resource_manufacturer_name: "gpcard",
            RA.resource_impl_version: 0x00100000,
            RA.resource_spec_version: 0x00500800,
            RA.resource_lock_state: None,
            RA.max_queue_length: s.queue_max,
            RA.gpib_primary_address: s.pad,
            RA.gpib_secondary_address: constants.VI_NO_SEC_ADDR,
            RA.gpib_unadress_enable: False,
            RA.gpib_readdress_enabled: True,
        }
        if not instr:
            values[RA.gpib_cic_state] = True
            values[RA.gpib_system_controller] = True
            values[RA.gpib_srq_state] = None
        values[RA.gpib_ren_state] = None
        if attribute not in values:
            return self._fail(session, StatusCode.error_nonsupported_attribute, f"{attribute!r}")
        if attribute == RA.resource_lock_state:
            with self.lib.lock:
                values[attribute] = self._locks.state(s.locks)
        elif attribute in LINE_BITS:
            values[attribute] = self._line_state(session, s, LINE_BITS[attribute])
        return values[attribute], self.handle_return_value(session, StatusCode.success)

    def _line_state(self, session: Any, s: _Session, bit: int) -> constants.LineState:
        """A bus line from the card's bus-lines register (port base + 2)."""
        status, _, base, _ = self.lib.gp_cardinfo()
        self._gp(session, status, "gp_cardinfo")
        value = self.card.inport_word(base + BUS_LINES_OFFSET) & 0xFFFF
        if value > 0xFF:  # only a status is wider than a byte
            self._gp(session, value - 0x10000 if value >= 0x8000 else value, "InPort")
        return constants.LineState.asserted if value & bit else constants.LineState.unasserted

    def set_attribute(self, session: Any, attribute: Any, attribute_state: Any) -> StatusCode:
        s = self._get(session)
        v = attribute_state
        if attribute == RA.timeout_value:
            if isinstance(v, bool) or not isinstance(v, int) or not 0 <= v <= constants.VI_TMO_INFINITE:
                return self._fail(session, StatusCode.error_nonsupported_attribute_state, f"timeout {v!r}")
            s.timeout_ms = v
            s.limit = _limit(v)
        elif attribute == RA.termchar:
            if isinstance(v, bool) or not isinstance(v, int) or not 0 <= v <= 255:
                return self._fail(session, StatusCode.error_nonsupported_attribute_state, f"termchar {v!r}")
            s.termchar = v
        elif attribute == RA.termchar_enabled:
            s.termchar_en = bool(v)
        elif attribute == RA.send_end_enabled:
            s.send_end = bool(v)
        elif attribute == RA.max_queue_length:
            if isinstance(v, bool) or not isinstance(v, int) or v < 1:
                return self._fail(session, StatusCode.error_nonsupported_attribute_state, f"queue length {v!r}")
            s.queue_max = v
        elif attribute in (RA.suppress_end_enabled, RA.dma_allow_enabled) and not v:
            pass
        elif attribute == RA.io_prot and v == constants.IOProtocol.normal:
            pass
        else:
            return self._fail(session, StatusCode.error_nonsupported_attribute_state
                              if attribute in (RA.suppress_end_enabled, RA.io_prot, RA.dma_allow_enabled)
                              else StatusCode.error_nonsupported_attribute, f"{attribute!r} = {v!r}")
        s.delimiters = (0, CARD_READ_DELIMITER.get(s.termchar, 0) if s.termchar_en else 0)
        return self.handle_return_value(session, StatusCode.success)

    # --- service requests ---------------------------------------------------------------

    def _events(self, session: Any, event_type: Any, mechanism: Any, allow_all: bool) -> Tuple[_Session, int]:
        s = self._get(session)
        ok = [EventType.service_request] + ([EventType.all_enabled] if allow_all else [])
        if event_type not in ok:
            return self._fail(session, StatusCode.error_invalid_event, "gpcard has service-request events only")
        try:
            mech = int(mechanism)
        except (TypeError, ValueError):
            return self._fail(session, StatusCode.error_invalid_mechanism, f"{mechanism!r}")
        return s, mech

    def enable_event(self, session: Any, event_type: EventType, mechanism: EventMechanism,
                     context: Any = None) -> StatusCode:
        s, mech = self._events(session, event_type, mechanism, False)
        if mech not in (EventMechanism.queue, EventMechanism.handler, EventMechanism.queue | EventMechanism.handler):
            return self._fail(session, StatusCode.error_invalid_mechanism, f"{mechanism!r}")
        already = (not mech & EventMechanism.queue or s.queue_enabled) and \
                  (not mech & EventMechanism.handler or s.handler_enabled)
        if mech & EventMechanism.queue:
            s.queue_enabled = True
        if mech & EventMechanism.handler:
            s.handler_enabled = True
        try:
            self._update_srq()
        except gpcard.GpcardError as e:
            s.queue_enabled = s.handler_enabled = False
            self._gp(session, e.status, "gp_srq")
        return self.handle_return_value(
            session, StatusCode.success_event_already_enabled if already else StatusCode.success)

    def disable_event(self, session: Any, event_type: EventType, mechanism: EventMechanism) -> StatusCode:
        s, mech = self._events(session, event_type, mechanism, True)
        was = s.queue_enabled or s.handler_enabled
        if mech & EventMechanism.queue:
            s.queue_enabled = False
        if mech & EventMechanism.handler:
            s.handler_enabled = False
        self._update_srq()
        return self.handle_return_value(
            session, StatusCode.success if was else StatusCode.success_event_already_disabled)

    def discard_events(self, session: Any, event_type: EventType, mechanism: EventMechanism) -> StatusCode:
        s, mech = self._events(session, event_type, mechanism, True)
        with s.cond:
            had = bool(s.queue)
            if mech & EventMechanism.queue:
                s.queue.clear()
        return self.handle_return_value(
            session, StatusCode.success if had else StatusCode.success_queue_already_empty)

    def wait_on_event(self, session: Any, in_event_type: EventType, timeout: int) -> Tuple[EventType, Any, StatusCode]:
        s, _ = self._events(session, in_event_type, EventMechanism.queue, True)
        if not s.queue_enabled:
            return self._fail(session, StatusCode.error_not_enabled, "enable the queue mechanism first")
        if timeout is None or timeout == constants.VI_TMO_INFINITE:
            limit = None
        elif isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or timeout < 0:
            return self._fail(session, StatusCode.error_invalid_parameter,
                              f"timeout must be milliseconds >= 0 or None, not {timeout!r}")
        else:
            limit = time.monotonic() + timeout / 1000.0
        with s.cond:
            while not s.queue:
                left = None if limit is None else limit - time.monotonic()
                if (left is not None and left <= 0) or not s.queue_enabled:
                    return self._fail(session, StatusCode.error_timeout, "no service request in time")
                s.cond.wait(left)
            context = s.queue.popleft()
        return EventType.service_request, context, self.handle_return_value(session, StatusCode.success)

    def install_handler(self, session: Any, event_type: EventType, handler: Callable, user_handle: Any) -> Tuple:
        s, _ = self._events(session, event_type, EventMechanism.handler, False)
        if not callable(handler):
            raise TypeError("handler must be callable")
        s.handlers.append((handler, user_handle))
        return handler, user_handle, handler, StatusCode.success

    def uninstall_handler(self, session: Any, event_type: EventType, handler: Callable, user_handle: Any = None) -> StatusCode:
        s, _ = self._events(session, event_type, EventMechanism.handler, True)
        for i, (h, u) in enumerate(s.handlers):
            if h == handler and u is user_handle:
                del s.handlers[i]
                return StatusCode.success
        return self._fail(session, StatusCode.error_handler_not_installed, "no such handler")

    def _update_srq(self) -> None:
        """Subscribe to the card's notifier while any session has SRQ events enabled."""
        want = any(isinstance(s, _Session) and (s.queue_enabled or s.handler_enabled) for s in self.sessions.values())
        with self._srq_lock:
            notifier = gpcard.SrqNotifier.of(self.lib)
            if want and not self._srq_subscribed:
                notifier.subscribe(self._on_srq)
                self._srq_subscribed = True
            elif not want and self._srq_subscribed:
                self._srq_subscribed = False
                notifier.unsubscribe(self._on_srq)

    def _on_srq(self) -> None:
        """A service request: poll the devices of the enabled sessions to find who asked
        (keeping each byte for its read_stb), then queue or hand over the event."""
        targets = [s for s in list(self.sessions.values())
                   if isinstance(s, _Session) and (s.queue_enabled or s.handler_enabled)]
        pads = sorted({s.pad for s in targets if s.kind == "INSTR"})
        stb: Dict[int, int] = {}
        with self.lib.lock:
            for i in range(0, len(pads), 14):
                group = pads[i : i + 14]
                out = bytearray(len(group))
                if self.lib.gp_rds(group, out) == 0:
                    stb.update(zip(group, out))
                else:  # one absent device fails the whole poll: poll them one by one
                    for pad in group:
                        one = bytearray(1)
                        if self.lib.gp_rds(pad, one) == 0:
                            stb[pad] = one[0]
        delivered = False
        for s in targets:
            if s.kind == "INSTR":
                byte = stb.get(s.pad)
                if byte is None or not byte & 0x40:
                    continue
                s.saved_stb = byte
            self._deliver(s)
            delivered = True
        if not delivered:
            time.sleep(0.05)  # another device asks: do not poll it in a tight loop

    def _deliver(self, s: _Session) -> None:
        handle = next((h for h, o in list(self.sessions.items()) if o is s), None)
        if handle is None:
            return
        if s.queue_enabled:
            context = next(self._context_ids)
            self._contexts[context] = EventType.service_request
            with s.cond:
                if len(s.queue) < s.queue_max:
                    s.queue.append(context)
                s.cond.notify_all()
        if s.handler_enabled:
            for handler, user_handle in list(s.handlers):
                context = next(self._context_ids)
                self._contexts[context] = EventType.service_request
                try:
                    handler(handle, EventType.service_request, context, user_handle)
                finally:
                    self._contexts.pop(context, None)  # a handler's event ends with the handler
