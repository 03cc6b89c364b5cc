"""tests/device.py, the router CLI the sessions are tested against, as a raw byte dialogue: on a pty, on a
socket as its telnet service, and behind inetd with the real telnet client."""

import json
import os
import select
import signal
import socket
import subprocess
import sys
import time
import tty

import pytest

from conftest import LIVE, PURE_PYTHON
from servers import PTY_IS_TERMINAL, Client, assert_hidden, device_argv, start_device_inetd, telnet_argv

# Pure Python: the release interpreter's run covers it.
pytestmark = PURE_PYTHON

needs_tty = pytest.mark.skipif(not PTY_IS_TERMINAL, reason="a pty is not a terminal here")

USER = "netops"
PASSWORD = "Pw-7kq2Zr"
SECRET = "En-4vX9mt"
WAIT = 10.0
INVALID = b"% Invalid input detected at '^' marker.\r\n\r\n"
ERASE = b"\b" * 10 + b" " * 10 + b"\b" * 10


@pytest.fixture
def config(tmp_path):
    """Writes a configuration file (0600, as the secrets ask) with the login and the options given."""
    made = []

    def make(**options):
        path = tmp_path / f"device{len(made)}.json"
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump({"username": USER, "password": PASSWORD, "enable_secret": SECRET, **options}, f)
        made.append(path)
        return path

    return make


class Dialogue:
    """The device on one end of a pty or a socket. Every wait is for bytes it printed, within WAIT."""

    def __init__(self, argv, stderr, raw=False, ends=None):
        """ends: the two descriptors to use (the test's, the device's) instead of a new pty."""
        if ends is None:
            self.fd, far = os.openpty()
            if raw:
                tty.setraw(far)  # nothing the kernel would echo, whenever the input comes
        else:
            self.fd, far = ends
        self.proc = subprocess.Popen(argv, stdin=far, stdout=far, stderr=stderr, start_new_session=True)
        os.close(far)
        self.out = bytearray()
        self.chunks = []  # (time, bytes) of every read
        self.mark = 0
        self.closed = False

    def _read(self, deadline):
        remaining = deadline - time.monotonic()
        ready, _, _ = select.select([self.fd], [], [], max(0.0, remaining))
        if not ready:
            raise AssertionError(f"nothing more within {WAIT} s; after the last mark: {bytes(self.out[self.mark:])!r}")
        try:
            data = os.read(self.fd, 65536)
        except OSError:  # EIO: the device closed the pty
            data = b""
        if not data:
            self.closed = True
        self.chunks.append((time.monotonic(), data))
        self.out += data

    def expect(self, marker):
        """Reads until marker; returns all since the last mark, up to and with the marker, and moves the mark."""
        deadline = time.monotonic() + WAIT
        while (at := self.out.find(marker, self.mark)) < 0:
            if self.closed:
                raise AssertionError(f"the device ended without {marker!r}; after the last mark: "
                                     f"{bytes(self.out[self.mark:])!r}")
            self._read(deadline)
        got = bytes(self.out[self.mark:at + len(marker)])
        self.mark = at + len(marker)
        return got

    def until_end(self):
        """Reads to the end; returns what came after the mark and the exit status."""
        deadline = time.monotonic() + WAIT
        while not self.closed:
            self._read(deadline)
        return bytes(self.out[self.mark:]), self.proc.wait(timeout=WAIT)

    def send(self, data):
        os.write(self.fd, data)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=WAIT)
        os.close(self.fd)


@pytest.fixture
def device(config, tmp_path):
    """Starts the device: device(mode="pty", quiet=False, raw=False, **options)."""
    started = []

    def start(mode="pty", quiet=False, raw=False, **options):
        stderr = open(tmp_path / f"stderr{len(started)}", "wb")
        d = Dialogue(device_argv(config(**options), mode, quiet), stderr, raw)
        stderr.close()
        started.append(d)
        return d

    yield start
    for d in started:
        d.stop()


def login(d):
    d.expect(b"Username: ")
    d.send(USER.encode() + b"\r")
    d.expect(b"Password: ")
    d.send(PASSWORD.encode() + b"\r")
    d.expect(b"router1>")


def enable(d):
    d.send(b"enable\r")
    d.expect(b"Password: ")
    d.send(SECRET.encode() + b"\r")
    d.expect(b"router1#")


def typed(d, line, until):
    """Types line and Return; returns what the device printed up to until."""
    d.send(line + b"\r")
    return d.expect(until)


@needs_tty
class TestLogin:
    def test_right_login_echoes_the_name_only(self, device):
        d = device()
        assert d.expect(b"Username: ") == b"\r\nUser Access Verification\r\n\r\nUsername: "
        # LF alone is a Return too (pexpect's sendline); CR LF is one Return, not two.
        d.send(USER.encode() + b"\n")
        assert d.expect(b"Password: ") == USER.encode() + b"\r\nPassword: "
        d.send(PASSWORD.encode() + b"\r\n")
        assert d.expect(b"router1>") == b"\r\nrouter1>"
        assert typed(d, b"", b"router1>") == b"\r\nrouter1>"

    def test_banner_comes_first(self, device):
        d = device(banner="Authorized access only.\nDisconnect now.")
        assert d.expect(b"Username: ") == (b"\r\nAuthorized access only.\r\nDisconnect now.\r\n"
                                           b"\r\nUser Access Verification\r\n\r\nUsername: ")

    @pytest.mark.parametrize(("choice", "refusal"), [("login-invalid", b"% Login invalid"),
                                                     ("authentication-failed", b"% Authentication failed")])
    def test_three_wrong_logins_hang_up(self, device, choice, refusal):
        d = device(login_refusal=choice)
        d.expect(b"Username: ")
        tries = [(USER, "not-it"), ("nobody", PASSWORD), (USER, "")]
        for n, (user, password) in enumerate(tries):
            d.send(user.encode() + b"\r")
            d.expect(b"Password: ")
            d.send(password.encode() + b"\r")
            if n < len(tries) - 1:
                assert d.expect(b"Username: ") == b"\r\n" + refusal + b"\r\n\r\nUsername: "
        assert d.until_end() == (b"\r\n" + refusal + b"\r\n\r\n", 1)


@needs_tty
class TestEnable:
    def test_right_secret_and_disable(self, device):
        d = device()
        login(d)
        assert typed(d, b"enable", b"Password: ") == b"enable\r\nPassword: "
        d.send(SECRET.encode() + b"\r")
        assert d.expect(b"router1#") == b"\r\nrouter1#"
        assert typed(d, b"disable", b"router1>") == b"disable\r\nrouter1>"

    @pytest.mark.parametrize(("choice", "refusal"), [("access-denied", b"% Access denied"),
                                                     ("bad-secrets", b"% Bad secrets")])
    def test_wrong_secrets_are_refused(self, device, choice, refusal):
        d = device(enable_refusal=choice)
        login(d)
        typed(d, b"enable", b"Password: ")
        for wrong in (PASSWORD, ""):
            d.send(wrong.encode() + b"\r")
            assert d.expect(b"Password: ") == b"\r\nPassword: "
        d.send(b"x" + SECRET.encode() + b"\r")
        assert d.expect(b"router1>") == b"\r\n" + refusal + b"\r\n\r\nrouter1>"
        # Still in user mode.
        assert typed(d, b"configure terminal", b"router1>").endswith(INVALID + b"router1>")

    def test_no_secret_set(self, device):
        d = device(enable_secret=None)
        login(d)
        assert typed(d, b"enable", b"router1>") == b"enable\r\n% No password set\r\n\r\nrouter1>"


@needs_tty
def test_configuration_modes(device):
    d = device()
    login(d)
    enable(d)
    steps = [
        (b"conf t", b"conf t\r\nEnter configuration commands, one per line.  End with CNTL/Z.\r\nrouter1(config)#"),
        (b"interface GigabitEthernet0/1", b"interface GigabitEthernet0/1\r\nrouter1(config-if)#"),
        (b"exit", b"exit\r\nrouter1(config)#"),
        (b"int lo 0", b"int lo 0\r\nrouter1(config-if)#"),
        (b"description to core", b"description to core\r\nrouter1(config-if)#"),
        (b"end", b"end\r\nrouter1#"),
        (b"configure terminal", b"configure terminal\r\nEnter configuration commands, one per line.  "
                                b"End with CNTL/Z.\r\nrouter1(config)#"),
        (b"exit", b"exit\r\nrouter1#"),
        (b"conf t", b"router1(config)#"),
        (b"hostname core2", b"hostname core2\r\ncore2(config)#"),
        (b"int gi0/2", b"int gi0/2\r\ncore2(config-if)#"),
    ]
    for line, printed in steps:
        assert typed(d, line, printed.rsplit(b"\r\n", 1)[-1]).endswith(printed)
    d.send(b"\x1a")  # Ctrl-Z
    assert d.expect(b"core2#") == b"^Z\r\ncore2#"
    typed(d, b"exit", b"exit\r\n")
    assert d.until_end() == (b"", 0)


@needs_tty
@pytest.mark.parametrize(("mode", "line", "printed"), [
    ("user", b"shw version", b" " * 8 + b"^\r\n" + INVALID),
    ("user", b"show verzion", b" " * 13 + b"^\r\n" + INVALID),
    # Privileged commands are not there in user mode.
    ("user", b"configure terminal", b" " * 8 + b"^\r\n" + INVALID),
    ("user", b"show running-config", b" " * 13 + b"^\r\n" + INVALID),
    ("user", b"  terminal length x", b" " * 26 + b"^\r\n" + INVALID),
    ("user", b"show version extra", b" " * 21 + b"^\r\n" + INVALID),
    ("user", b"terminal", b"% Incomplete command.\r\n\r\n"),
    ("user", b"e", b'% Ambiguous command:  "e"\r\n'),
    ("enable", b"conf t now", b" " * 15 + b"^\r\n" + INVALID),
    ("enable", b"delete", b"% Incomplete command.\r\n\r\n"),
], ids=["misspelt-command", "misspelt-keyword", "privileged", "privileged-keyword", "bad-argument",
        "extra-word", "incomplete", "ambiguous", "extra-argument", "missing-argument"])
def test_errors(device, mode, line, printed):
    d = device()
    login(d)
    prompt = b"router1>"
    if mode == "enable":
        enable(d)
        prompt = b"router1#"
    assert typed(d, line, prompt) == line + b"\r\n" + printed + prompt


@needs_tty
def test_line_editing(device):
    d = device(paging=False)
    login(d)
    # BS and DEL both erase; on an empty line there is nothing to erase.
    d.send(b"\x7fshox\x7fw verr\x08sion\r")
    assert d.expect(b"\r\n") == b"shox\b \bw verr\b \bsion\r\n"
    assert b"uptime is" in d.expect(b"router1>")
    # Ctrl-C abandons the line: no question follows.
    d.send(b"reload\x03")
    assert d.expect(b"router1>") == b"reload^C\r\nrouter1>"
    # Ctrl-U erases what was typed; an arrow key's sequence is no input.
    d.send(b"shw\x15\x1b[Ashow tech-line 5\r")
    assert d.expect(b"router1>") == b"shw\b \b\b \b\b \bshow tech-line 5\r\n01234\r\nrouter1>"


@needs_tty
def test_paging(device):
    d = device(page_lines=5)
    login(d)
    enable(d)
    first = typed(d, b"show running-config", b" --More-- ")
    d.send(b" ")
    space = d.expect(b" --More-- ")
    d.send(b"\r")
    one = d.expect(b" --More-- ")
    d.send(b"q")
    assert d.expect(b"router1#") == ERASE + b"router1#"

    typed(d, b"terminal length 0", b"router1#")
    listing = typed(d, b"show running-config", b"router1#")
    assert b"--More--" not in listing
    lines = listing.split(b"\r\n")
    assert lines[0] == b"show running-config" and lines[-2:] == [b"end", b"router1#"] and len(lines) > 100
    # A page is page_lines - 1 lines; space gives another page, Return one line; each key erases the pager.
    page = lambda part: b"".join(line + b"\r\n" for line in lines[1 + part.start:1 + part.stop])
    assert first == b"show running-config\r\n" + page(range(0, 4)) + b" --More-- "
    assert space == ERASE + page(range(4, 8)) + b" --More-- "
    assert one == ERASE + page(range(8, 9)) + b" --More-- "

    # To the end: the last page has no pager after it.
    typed(d, b"terminal length 10", b"router1#")
    typed(d, b"show logging", b" --More-- ")
    d.send(b" ")
    rest = d.expect(b"router1#")
    assert rest.startswith(ERASE) and b"--More--" not in rest and rest.count(b"\r\n") == 7


@needs_tty
def test_questions(device):
    d = device()
    login(d)
    enable(d)
    assert typed(d, b"copy running-config startup-config", b"? ").endswith(
        b"\r\nDestination filename [startup-config]? ")
    assert typed(d, b"", b"router1#") == b"\r\nBuilding configuration...\r\n[OK]\r\nrouter1#"
    assert typed(d, b"wr mem", b"router1#") == b"wr mem\r\nBuilding configuration...\r\n[OK]\r\nrouter1#"
    assert typed(d, b"delete flash:x", b"? ") == b"delete flash:x\r\nDelete filename [x]? "
    assert typed(d, b"", b"[confirm]") == b"\r\nDelete flash:/x? [confirm]"
    d.send(b"\r")
    assert d.expect(b"router1#") == b"\r\nrouter1#"
    assert typed(d, b"reload", b"[confirm]") == b"reload\r\nProceed with reload? [confirm]"
    d.send(b"n")
    assert d.expect(b"router1#") == b"\r\nrouter1#"

    # A changed configuration is offered for saving first; the answer must be yes or no.
    typed(d, b"conf t", b"(config)#")
    typed(d, b"hostname edge", b"(config)#")
    typed(d, b"end", b"edge#")
    assert typed(d, b"reload", b": ").endswith(b"System configuration has been modified. Save? [yes/no]: ")
    assert typed(d, b"maybe", b": ") == (b"maybe\r\n% Please answer 'yes' or 'no'.\r\n"
                                         b"System configuration has been modified. Save? [yes/no]: ")
    assert typed(d, b"no", b"[confirm]") == b"no\r\nProceed with reload? [confirm]"
    d.send(b"\r")
    output, status = d.until_end()
    assert b"%SYS-5-RELOAD" in output and status == 0


@needs_tty
@pytest.mark.parametrize("how", ["config", "command"])
def test_pieces_split_lines_across_writes(device, how):
    d = device(pieces=how == "config", pieces_delay=0.01, paging=False)
    login(d)
    if how == "command":
        typed(d, b"terminal pieces", b"router1>")
    start = len(d.chunks)
    output = typed(d, b"show version", b"router1>")
    assert b"Configuration register is 0x2102\r\n\r\nrouter1>" in output
    # Reads that end inside a line: the device wrote the line in parts, with pauses between.
    torn = [data for _, data in d.chunks[start:] if data and not data.endswith((b"\r\n", b"router1>"))]
    assert len(torn) > 10, d.chunks[start:]


@needs_tty
@pytest.mark.parametrize(("line", "check"), [
    (b"show tech-line 10000", lambda lines: len(lines) == 1 and len(lines[0]) == 10000),
    (b"show tech-line", lambda lines: len(lines) == 1 and len(lines[0]) == 10000),
    (b"show logging", lambda lines: all(any(text in line for line in lines)
                                        for text in (b"denied tcp", b"Permission denied", b"% Access denied",
                                                     b"Login incorrect", b"Failed"))),
    (b"show interfaces", lambda lines: len(lines) > 200 and lines[0].startswith(b"GigabitEthernet0/0 is up")),
    (b"sh int gi0/3", lambda lines: lines[0] == b"GigabitEthernet0/3 is administratively down, "
                                               b"line protocol is down"),
], ids=["long-line", "long-line-default", "failure-texts", "interfaces", "one-interface"])
def test_outputs(device, line, check):
    d = device(paging=False)
    login(d)
    output = typed(d, line, b"router1>")
    lines = output.split(b"\r\n")
    assert lines[0] == line and lines[-1] == b"router1>"
    assert check(lines[1:-1])


@needs_tty
def test_slow_command_spreads_its_lines(device):
    d = device(slow_lines=3, slow_seconds=1.0)
    login(d)
    typed(d, b"show slow", b"Probe 1 of 3")
    first = d.chunks[-1][0]
    assert d.expect(b"router1>").count(b"\r\n") == 3
    last = next(at for at, data in reversed(d.chunks) if b"Probe 3 of 3" in data)
    # Two pauses of a third of a second between the first line and the last.
    assert last - first >= 0.5


FIRST_LINE = b"Kavril Network Software, KR2900 Software (KR2900-UNIVERSALK9-M), Version 15.7(3)M8, RELEASE SOFTWARE (fc2)"


@needs_tty
@pytest.mark.parametrize("behaviour", ["drop", "drop-login", "refuse", "delay"])
def test_behaviours(device, behaviour):
    options = {"drop": {"drop": "show version"}, "drop-login": {"drop": "login"}, "delay": {"delay": 0.3, "paging": False},
               "refuse": {"refuse": ["description  lab   uplink"]}}[behaviour]
    d = device(**options)
    if behaviour == "drop-login":
        d.expect(b"Username: ")
        d.send(USER.encode() + b"\r" + PASSWORD.encode() + b"\r")
        # Hung up once the password is taken: no prompt.
        assert d.until_end() == (f"{USER}\r\nPassword: \r\n".encode(), 0)
        return
    login(d)
    if behaviour == "drop":
        d.send(b"sh ver\r")
        assert d.until_end() == (b"sh ver\r\n" + FIRST_LINE + b"\r\n", 0)
    elif behaviour == "refuse":
        enable(d)
        typed(d, b"conf t", b"(config)#")
        typed(d, b"int gi0/1", b"(config-if)#")
        # The same words, however spaced, are refused; others are taken.
        assert typed(d, b"description lab  uplink", b"(config-if)#") == \
            b"description lab  uplink\r\n" + b" " * 36 + b"^\r\n" + INVALID + b"router1(config-if)#"
        assert typed(d, b"description lab", b"(config-if)#") == b"description lab\r\nrouter1(config-if)#"
    else:
        sent = time.monotonic()
        d.send(b"show version\r")
        d.expect(b"router1>")
        # The echo is the answer's first byte, after the delay.
        assert next(at for at, data in d.chunks if at >= sent and data) - sent >= 0.3


@needs_tty
@pytest.mark.parametrize("end", ["idle", "sighup", "closed"])
def test_ends_by_itself(device, end):
    d = device(idle_timeout=0.5 if end == "idle" else 60)
    login(d)
    if end == "sighup":
        d.proc.send_signal(signal.SIGHUP)
    elif end == "closed":
        os.close(d.fd)
        d.fd = os.open(os.devnull, os.O_RDONLY)  # for stop()
        assert d.proc.wait(timeout=WAIT) == 0
        return
    assert d.until_end() == (b"", 0)


@needs_tty
class TestConsole:
    def test_waits_for_return_then_logs_in_and_back(self, device):
        d = device(mode="console")
        boot = d.expect(b"Press RETURN to get started.\r\n")
        assert boot.startswith(b"System Bootstrap") and boot.endswith(b"\r\n\r\nPress RETURN to get started.\r\n")
        d.send(b"x\r")  # other keys wake nothing, and are not echoed
        assert d.expect(b"Username: ") == b"\r\nUser Access Verification\r\n\r\nUsername: "
        d.send(USER.encode() + b"\r")
        d.expect(b"Password: ")
        d.send(PASSWORD.encode() + b"\r")
        d.expect(b"router1>")
        # A console's session ends in the wait for Return, not in a hangup.
        assert typed(d, b"exit", b"started.\r\n") == (b"exit\r\n\r\nrouter1 con0 is now available\r\n\r\n\r\n"
                                                      b"\r\n\r\n\r\nPress RETURN to get started.\r\n")
        d.send(b"\r")
        assert d.expect(b"Username: ").endswith(b"User Access Verification\r\n\r\nUsername: ")

    def test_quiet_console_prints_nothing_before_return(self, device):
        d = device(mode="console", quiet=True, raw=True)
        d.send(b"\r")
        assert d.expect(b"Username: ") == b"\r\nUser Access Verification\r\n\r\nUsername: "


IAC, DONT, DO, WONT, WILL, SB, SE, IP = 255, 254, 253, 252, 251, 250, 240, 244
ECHO, SGA, TTYPE, NAWS = 1, 3, 24, 31


def test_telnet_negotiation_and_input(config, tmp_path):
    # The device's socket as inetd passes it: its standard input and output.
    ours, its = socket.socketpair()
    with open(tmp_path / "stderr", "wb") as stderr:
        d = Dialogue(device_argv(config(), "telnet"), stderr, ends=(ours.detach(), its.detach()))
    try:
        # The device offers to echo and to suppress go-ahead, and asks the client to suppress it.
        assert d.expect(b"Username: ") == bytes([IAC, WILL, ECHO, IAC, WILL, SGA, IAC, DO, SGA]) + \
            b"\r\nUser Access Verification\r\n\r\nUsername: "
        # The client's agreement needs no answer; other options are refused; a subnegotiation is dropped.
        d.send(bytes([IAC, DO, ECHO, IAC, WILL, SGA, IAC, DO, SGA, IAC, WILL, NAWS, IAC, DO, TTYPE,
                      IAC, SB, NAWS, 0, 80, 0, 24, IAC, SE]) + b"net" + bytes([IAC, IAC]) + b"ops\r\0")
        assert d.expect(b"Password: ") == bytes([IAC, DONT, NAWS, IAC, WONT, TTYPE]) + b"netops\r\nPassword: "
        d.send(PASSWORD.encode() + b"\r\n")
        assert d.expect(b"router1>") == b"\r\nrouter1>"
        # Interrupt Process is Ctrl-C.
        d.send(b"reload" + bytes([IAC, IP]))
        assert d.expect(b"router1>") == b"reload^C\r\nrouter1>"
        # Each Return is one, whether CR NUL, CR LF or CR.
        d.send(b"\r\0\r\n\r")
        assert d.expect(b"router1>\r\nrouter1>\r\nrouter1>") == b"\r\nrouter1>\r\nrouter1>\r\nrouter1>"
        typed(d, b"exit", b"exit\r\n")
        assert d.until_end() == (b"", 0)
    finally:
        d.stop()


@pytest.fixture
def device_inetd(tmp_path, config):
    server = start_device_inetd(tmp_path, config(page_lines=10))
    yield server
    server.stop()


def live(test):
    for mark in LIVE:
        test = mark(test)
    return test


@live
def test_telnet_client_through_inetd(device_inetd):
    c = Client(telnet_argv(device_inetd.port))
    try:
        c.until_output(b"Username: ")
        c.send(USER)
        # The device echoes the name; the password shows nowhere, so the client echoes nothing itself.
        c.until_output(USER.encode() + b"\r\nPassword: ")
        c.send(PASSWORD)
        c.until_output(b"router1>")
        assert_hidden(PASSWORD, c.transcript(), "the telnet session")
        c.send("show interfaces")
        c.until_output(b" --More-- ")
        c.child.send("q")
        c.until_output(ERASE + b"router1>")
        c.send("exit")
        assert c.until_end() == 0
        assert "Connection closed by foreign host." in c.transcript()
    finally:
        c.stop()


# -- ./dev demo's session against the device

DEMO = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools", "demo_session.py")


@needs_tty
@pytest.mark.skipif(not os.path.exists(DEMO), reason="no tools/ beside the tests (a run against the installed wheel)")
def test_the_demo_session_runs():
    proc = subprocess.run([sys.executable, DEMO], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == "logged in, prompt 'router1>'"
    assert "enable: prompt 'router1#'" in lines and "configuring: prompt 'router1(config-if)#'" in lines
    assert "copy: '[OK]'" in lines
