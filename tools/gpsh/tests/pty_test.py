#!/usr/bin/python3
"""gpsh at a terminal, driven through a pseudo-terminal as a person types.

    pty_test.py GPSH [--no-card]

Against the gpcard-sim that with_sim.sh started (GPCARD_DEVICE_DIR): the text
after the address goes to the bus as typed, Ctrl-C cancels the line at the
prompt and ends `srq wait` and `wsrq` without leaving gpsh, during `red` it
brings the prompt back at once (and a second one neither leaves gpsh nor drops
the armed notice), Ctrl-D ends gpsh on a line of its own, a notice that arrives
while the prompt is idle is shown at once, and the history is saved after
each command.  With --no-card (an empty device directory): the greeting's
hint says that the card is looked for only when gpsh starts.
"""
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import fcntl
import time

GPSH = sys.argv[1]
NO_CARD = "--no-card" in sys.argv[2:]
HOME = tempfile.mkdtemp(prefix="gpsh-pty.")
failures = []


class Terminal:
    """One gpsh on a pseudo-terminal of 100 columns."""

    def __init__(self, **env_more):
        pid, fd = pty.fork()
        if pid == 0:
            env = dict(os.environ, HOME=HOME, TERM="vt100", **env_more)
            os.execve(GPSH, [GPSH], env)
        fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 30, 100, 0, 0))
        self.pid, self.fd, self.seen, self.mark = pid, fd, "", 0
        self.status = None

    def read(self, seconds):
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return
            ready, _, _ = select.select([self.fd], [], [], left)
            if not ready:
                return
            try:
                data = os.read(self.fd, 4096)
            except OSError:  # the other side is closed: gpsh ended
                return
            if not data:
                return
            self.seen += data.decode("latin-1")

    def expect(self, pattern, seconds=5.0):
        """Waits for pattern in what came after the last match; the text up to it."""
        end = time.monotonic() + seconds
        while True:
            m = re.search(pattern, self.seen[self.mark:])
            if m:
                before = self.seen[self.mark:self.mark + m.end()]
                self.mark += m.end()
                return before
            if time.monotonic() >= end or self.ended():
                raise AssertionError("no %r within %.1f s; after the last match:\n%r"
                                     % (pattern, seconds, self.seen[self.mark:]))
            self.read(0.05)

    def type(self, text):
        os.write(self.fd, text.encode("latin-1"))

    def prompt(self):
        return self.expect(r"gpsh> ")

    def ended(self):
        if self.status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid != 0:
                self.status = os.waitstatus_to_exitcode(status)
        return self.status is not None

    def wait_end(self, seconds=5.0):
        end = time.monotonic() + seconds
        while not self.ended() and time.monotonic() < end:
            self.read(0.05)
        # What gpsh wrote just before it ended may still be in the terminal:
        # read it up to the end the closed side gives.
        if self.ended():
            self.read(1.0)
        return self.status

    def close(self):
        if not self.ended():
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        os.close(self.fd)


def case(name, **env_more):
    def run(body):
        term = Terminal(**env_more)
        try:
            body(term)
            print("ok   " + name)
        except AssertionError as e:
            print("FAIL " + name + ": " + str(e))
            failures.append(name)
        finally:
            term.close()
    return run


def gpsh_c(commands):
    """A second gpsh, on the same card, for what must happen while the first is idle."""
    return subprocess.run([GPSH, "-q", "-c", commands], capture_output=True, text=True, timeout=30)


if NO_CARD:
    @case("no card: the hint says the card is looked for only at start")
    def _(t):
        t.expect(r"no card answers: -9")
        t.expect(r"looked for only then: start gpcard-sim first")
        t.expect(r"then start gpsh again")
        t.prompt()
else:
    @case("quotes, runs of blanks and '#' words reach the bus as typed")
    def _(t):
        t.prompt()
        t.type('wrt 22 MMEM:LOAD  "setup.sta"   # a comment\r')
        t.expect(r"0 \(ok\)")
        t.prompt()
        t.type('echo a  "b"  \\n #1\r')
        t.expect(r'\r\na  "b"  \\n #1\r\n')
        t.prompt()
        # The trace check of with_sim.sh sees what the write put on the bus.

    @case("a character of a UTF-8 locale is kept whole", LC_ALL="C.UTF-8")
    def _(t):
        t.prompt()
        t.type("echo caf\xc3\xa9\r")
        t.expect("\r\ncaf\xc3\xa9\r\n")
        t.prompt()

    @case("Ctrl-C at the prompt cancels the line and keeps gpsh")
    def _(t):
        t.prompt()
        t.type("echo never")
        t.expect("echo never")
        t.type("\x03")
        t.prompt()
        t.type("echo after\r")
        t.expect(r"\r\nafter\r\n")
        assert "\r\nnever" not in t.seen, "the cancelled line ran"
        t.prompt()
        assert not t.ended(), "gpsh ended"

    @case("Ctrl-C ends 'wsrq 30' and 'srq wait 30' and returns to the prompt")
    def _(t):
        t.prompt()
        for command in ("wsrq 30", "wsrqb 30", "srq on", "srq wait 30"):
            t.type(command + "\r")
            if command == "srq on":
                t.expect(r"0 \(ok\)")
                t.prompt()
                continue
            time.sleep(0.5)
            start = time.monotonic()
            t.type("\x03")
            t.expect(r"interrupted: no (service request|WM_GP_SRQ) yet")
            took = time.monotonic() - start
            assert took < 3, "%s took %.1f s to end" % (command, took)
            t.prompt()
        t.type("echo alive\r")
        t.expect(r"\r\nalive\r\n")
        t.type("srq off\r")
        t.expect(r"WM_GP_SRQ 4 \(notification turned off\)")
        t.prompt()

    @case("Ctrl-C during red brings the prompt back at once; a second keeps gpsh and its armed notice")
    def _(t):
        t.prompt()
        for command in ("tmout 3", "srq on"):
            t.type(command + "\r")
            t.expect(r"0 \(ok\)")
            t.prompt()
        for command in ("red 22", "wait 10"):  # nothing to read: the read waits for the bus timeout
            t.type(command + "\r")
            time.sleep(0.5)
            start = time.monotonic()
            t.type("\x03")
            # The second command finds the read still in the driver, and Ctrl-C ends that wait.
            t.expect(r"interrupted: (the call finishes in the background|an earlier call is still in the driver)")
            t.prompt()
            took = time.monotonic() - start
            assert took < 0.5, "%s: the prompt came back after %.1f s" % (command, took)
            t.type("\x03")
            t.prompt()
            assert not t.ended(), "gpsh ended"
        t.type("query 22 *IDN?\r")  # waits for the read in the background, then runs
        t.expect(r'red 0 \(ok\)\r\n  \d+ bytes: "GPCARD,DMM-1000', 15)
        t.prompt()
        t.type("srq off\r")
        t.expect(r"WM_GP_SRQ 4 \(notification turned off\)")  # the notice stayed armed
        t.prompt()

    @case("Ctrl-D at the prompt ends gpsh on a line of its own")
    def _(t):
        t.prompt()
        t.type("\x04")
        assert t.wait_end(3) == 0, "gpsh did not end"
        # The terminal may echo the key as ^D; the line ends after it.
        assert re.search(r"gpsh> (\^D)?\r\n$", t.seen), "after Ctrl-D: %r" % t.seen[-20:]

    @case("a notice that arrives while the prompt is idle is shown at once")
    def _(t):
        t.prompt()
        t.type("srq on\r")
        t.expect(r"0 \(ok\)")
        t.prompt()
        # Another process makes the multimeter request service (message available).
        gpsh_c("wrt 22 *SRE 16; wrt 22 *IDN?")
        t.expect(r"notice: WM_GP_SRQ 1 \(service request\)", 3)
        t.prompt()  # drawn again after the notice
        gpsh_c("red 22; wrt 22 *SRE 0")

    @case("history is saved after each command and comes back in the next session")
    def _(t):
        t.prompt()
        t.type("echo kept in history\r")
        t.expect(r"\r\nkept in history\r\n")
        t.prompt()
        path = os.path.join(HOME, ".gpsh_history")
        end = time.monotonic() + 3
        while not (os.path.exists(path) and "kept" in open(path, encoding="latin-1").read()):
            assert time.monotonic() < end, "~/.gpsh_history lacks the command while gpsh runs"
            time.sleep(0.05)
        # Ended the hard way: nothing is saved at the end.
        os.kill(t.pid, signal.SIGKILL)
        t.wait_end()
        again = Terminal()
        try:
            again.prompt()
            again.type("\x1b[A\r")  # the up arrow, then Enter
            again.expect(r"\r\nkept in history\r\n")
        finally:
            again.close()

shutil.rmtree(HOME, ignore_errors=True)
if failures:
    print("%d failed" % len(failures))
    sys.exit(1)
