"""Telnet in the process: the protocol without I/O (kavril.session._telnet),
and Session.telnet() / AsyncSession.telnet() against far ends on sockets of
127.0.0.1 (one that never negotiates, one that does, a refused port)."""

import asyncio
import io
import socket
import threading
import time

import pytest

from conftest import PURE_PYTHON
from kavril.session import AsyncSession, Closed, ConnectFailed, LoginError, Session
from kavril.session._telnet import _Telnet

pytestmark = PURE_PYTHON

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
BRK, NOP = 243, 241
BINARY, ECHO, SGA, TTYPE, NAWS, TSPEED, LINEMODE = 0, 1, 3, 24, 31, 32, 34


def b(*parts):
    """Bytes from ints and bytes."""
    return b"".join(bytes([p]) if isinstance(p, int) else p for p in parts)


def fed(telnet, chunks):
    data, replies = b"", b""
    for chunk in chunks:
        d, r = telnet.receive(chunk)
        data += d
        replies += r
    return data, replies


def splits(wire):
    """The wire whole, and cut in two at every byte boundary, and byte by byte."""
    yield [wire]
    for i in range(1, len(wire)):
        yield [wire[:i], wire[i:]]
    yield [wire[i:i + 1] for i in range(len(wire))]


# What the far end sends; the data and the replies that must come of it, however it is cut.
CASES = {
    "plain": (b"login: ", b"login: ", b""),
    "iac-iac-in-data": (b(b"a", IAC, IAC, b"b"), b"a\xffb", b""),
    "cr-nul-is-cr": (b"one\r\0two\r\n", b"one\rtwo\r\n", b""),
    "cr-nul-nul-keeps-one-nul": (b"x\r\0\0y", b"x\r\0y", b""),
    "nul-alone-stays": (b"a\0b", b"a\0b", b""),
    "will-echo-and-sga": (b(IAC, WILL, ECHO, IAC, WILL, SGA, b"Password: "), b"Password: ",
                          b(IAC, DO, ECHO, IAC, DO, SGA)),
    # Not our BINARY: telnetd would take the CR LF of each line as two.
    "do-sga-not-binary": (b(IAC, DO, SGA, IAC, DO, BINARY, IAC, WILL, BINARY), b"",
                          b(IAC, WILL, SGA, IAC, WONT, BINARY, IAC, DO, BINARY)),
    "do-naws-gives-the-window": (b(IAC, DO, NAWS), b"", b(IAC, WILL, NAWS, IAC, SB, NAWS, 0, 132, 0, 50, IAC, SE)),
    "ttype-send": (b(IAC, DO, TTYPE, IAC, SB, TTYPE, 1, IAC, SE, b"ok"), b"ok",
                   b(IAC, WILL, TTYPE, IAC, SB, TTYPE, 0, b"vt100", IAC, SE)),
    "unknown-options-refused": (b(IAC, DO, TSPEED, IAC, DO, LINEMODE, IAC, WILL, 0x25, IAC, DO, ECHO), b"",
                                b(IAC, WONT, TSPEED, IAC, WONT, LINEMODE, IAC, DONT, 0x25, IAC, WONT, ECHO)),
    "repeated-will-answered-once": (b(IAC, WILL, ECHO, IAC, WILL, ECHO, IAC, WILL, ECHO, IAC, DO, 99, IAC, DO, 99),
                                    b"", b(IAC, DO, ECHO, IAC, WONT, 99)),
    "wont-after-will": (b(IAC, WILL, SGA, IAC, WONT, SGA, IAC, WONT, SGA), b"", b(IAC, DO, SGA, IAC, DONT, SGA)),
    "dont-after-do": (b(IAC, DO, SGA, IAC, DONT, SGA, IAC, DO, SGA), b"",
                      b(IAC, WILL, SGA, IAC, WONT, SGA, IAC, WILL, SGA)),
    "sub-negotiation-dropped-from-data": (b(b"a", IAC, SB, 5, 1, IAC, IAC, 2, IAC, SE, b"b"), b"ab", b""),
    "commands-dropped": (b(b"a", IAC, NOP, b"b", IAC, 249, b"c"), b"abc", b""),
    "sub-negotiation-without-se": (b(IAC, SB, 5, 1, IAC, NOP, b"z"), b"z", b""),
}


@pytest.mark.parametrize(("wire", "data", "replies"), CASES.values(), ids=CASES.keys())
def test_received_at_every_cut(wire, data, replies):
    for chunks in splits(wire):
        assert fed(_Telnet((50, 132)), chunks) == (data, replies), chunks


def test_ttype_send_before_do_is_not_answered():
    telnet = _Telnet()
    assert telnet.receive(b(IAC, SB, TTYPE, 1, IAC, SE)) == (b"", b"")


def test_naws_doubles_an_iac_in_the_dimensions():
    # 255 columns: a byte of the window that must be sent as IAC IAC.
    assert _Telnet((24, 255)).receive(b(IAC, DO, NAWS))[1] == b(IAC, WILL, NAWS, IAC, SB, NAWS, 0, IAC, IAC, 0, 24,
                                                                IAC, SE)


def test_binary_keeps_the_nul_after_cr():
    telnet = _Telnet()
    telnet.receive(b(IAC, WILL, BINARY))
    assert telnet.receive(b"a\r\0b") == (b"a\r\0b", b"")


@pytest.mark.parametrize(
    ("data", "wire"),
    [(b"show run\r\n", b"show run\r\n"), (b"a\xffb", b"a\xff\xffb"), (b"\r", b"\r\0"), (b"x\ry\r\n", b"x\r\0y\r\n"),
     (b"\n", b"\n")],
    ids=["crlf", "iac-doubled", "bare-cr", "cr-inside", "lf"])
def test_encoded(data, wire):
    assert _Telnet().encode(data) == wire


@pytest.mark.parametrize(("dimensions", "term"), [((24, 70000), "vt100"), ((24, 80), "vt100é"), ((24, 80), None)])
def test_bad_window_or_term(dimensions, term):
    with pytest.raises(ValueError):
        _Telnet(dimensions, term)


# -- far ends on a socket

class FarEnd:
    """A server on a free port of 127.0.0.1 for one connection: it sends `greeting`, then keeps what it gets in
    `received` and answers each chunk with `answer(chunk)` (bytes to send, None to close)."""

    def __init__(self, greeting=b"", answer=lambda chunk: b""):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.received = bytearray()
        self.got = threading.Condition()
        self.greeting, self.answer = greeting, answer
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        self.listener.settimeout(20)
        try:
            conn, _ = self.listener.accept()
        except TimeoutError:
            return
        with conn:
            conn.settimeout(20)
            conn.sendall(self.greeting)
            while True:
                try:
                    chunk = conn.recv(4096)
                except OSError:
                    return
                with self.got:
                    self.received += chunk
                    self.got.notify_all()
                if not chunk:
                    return
                reply = self.answer(chunk)
                if reply is None:
                    return
                conn.sendall(reply)

    def wait_for(self, data, timeout=10.0):
        """Waits until `data` is in what the far end got."""
        with self.got:
            assert self.got.wait_for(lambda: data in self.received, timeout), bytes(self.received)

    def close(self):
        self.listener.close()
        self.thread.join(25)


@pytest.fixture
def far_end():
    started = []

    def start(*args, **kwargs):
        started.append(FarEnd(*args, **kwargs))
        return started[-1]

    yield start
    for end in started:
        end.close()


def console(chunk):
    """A console server's raw port in front of a device that echoes: a prompt after every line."""
    out = b""
    for line in bytes(chunk).split(b"\r\n")[:-1]:
        out += line + b"\r\n" + (b"you said " + line + b"\r\n" if line else b"") + b"router1>"
    return out


def test_a_far_end_that_never_negotiates(far_end):
    end = far_end(b"\r\nrouter1>", console)
    log = io.BytesIO()
    with Session.telnet("127.0.0.1", end.port, timeout=5, log=log) as s:
        assert repr(s).startswith(f"<Session telnet 127.0.0.1:{end.port} ")
        assert s.learn_prompt(timeout=10) == "router1>"
        assert s.run("show clock", timeout=10).output == "you said show clock\n"
        s.sendline(b"\xff")
        end.wait_for(b"\r\n\xff\xff\r\n")
        # The far end's echo of the doubled IAC is one 0xFF byte of data.
        s.watch("said", r"^you said ")
        assert s.expect("said", timeout=10).text.rstrip("\n") == "you said \ufffd"
        assert s.run("x", timeout=10).output == "you said x\n"
    # Nothing but the lines was sent: no negotiation unasked, CR LF, the IAC doubled.
    assert bytes(end.received) == b"\r\n\r\nshow clock\r\n\xff\xff\r\nx\r\n"


def negotiating(chunk):
    return b"ok\r\n$ " if b"go" in chunk else b""


GREETING = b(IAC, DO, TTYPE, IAC, DO, NAWS, IAC, WILL, ECHO, IAC, DO, TSPEED, b"\r\0\r\0hello\r\n$ ")


@pytest.mark.parametrize("asynchronous", [False, True], ids=["sync", "async"])
def test_negotiation_answered_and_kept_out_of_the_output(asynchronous, far_end):
    end = far_end(GREETING + b(IAC, SB, TTYPE, 1, IAC, SE), negotiating)
    log = io.BytesIO()
    replies = b(IAC, WILL, TTYPE, IAC, WILL, NAWS, IAC, SB, NAWS, 0, 100, 0, 30, IAC, SE, IAC, DO, ECHO,
                IAC, WONT, TSPEED)

    async def go_async():
        s = await AsyncSession.telnet("127.0.0.1", end.port, dimensions=(30, 100), log=log)
        try:
            assert repr(s).startswith("<AsyncSession telnet ")
            first = await s.expect("shell_prompt", timeout=10)
            end.wait_for(replies + b(IAC, SB, TTYPE, 0, b"vt100", IAC, SE))
            await s.sendline("go")
            await s.send_break()
            end.wait_for(b"go\r\n" + b(IAC, BRK))
            return first
        finally:
            await s.close()

    def go_sync():
        with Session.telnet("127.0.0.1", end.port, dimensions=(30, 100), log=log) as s:
            first = s.expect("shell_prompt", timeout=10)
            end.wait_for(replies + b(IAC, SB, TTYPE, 0, b"vt100", IAC, SE))
            s.sendline("go")
            s.send_break()
            end.wait_for(b"go\r\n" + b(IAC, BRK))
            return first

    first = asyncio.run(go_async()) if asynchronous else go_sync()
    assert first.text == "$ "
    # The transcript has the data only: no IAC sequence, no NUL after a CR, no record of the break.
    assert log.getvalue() == b"\r\rhello\r\n$ \n[sent] go\\r\\n\n"


def test_send_break_on_another_transport_is_refused():
    a, b_ = socket.socketpair()
    try:
        with Session(a) as s, pytest.raises(ValueError, match="telnet"):
            s.send_break()
    finally:
        b_.close()


def test_far_end_closing_is_closed(far_end):
    end = far_end(b"bye\r\n", lambda chunk: None)
    with Session.telnet("127.0.0.1", end.port, timeout=5) as s:
        s.sendline("x")
        with pytest.raises(Closed):
            s.expect("shell_prompt", timeout=10)


@pytest.mark.parametrize("asynchronous", [False, True], ids=["sync", "async"])
def test_refused_port_raises_connect_failed_naming_it(asynchronous):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))  # bound, never listening: a connection to it is refused
        port = taken.getsockname()[1]
        start = time.monotonic()
        with pytest.raises(ConnectFailed) as caught:
            if asynchronous:
                asyncio.run(AsyncSession.telnet("127.0.0.1", port, timeout=5))
            else:
                Session.telnet("127.0.0.1", port, timeout=5)
    assert time.monotonic() - start < 5
    exc = caught.value
    assert isinstance(exc, OSError) and isinstance(exc, ConnectionError) and not isinstance(exc, LoginError)
    assert f"127.0.0.1:{port}" in str(exc) and (exc.host, exc.port) == ("127.0.0.1", port)
    assert isinstance(exc.__cause__, ConnectionRefusedError) and exc.errno == exc.__cause__.errno


@pytest.mark.parametrize("asynchronous", [False, True], ids=["sync", "async"])
def test_connection_that_is_not_accepted_times_out(asynchronous):
    # A listener whose queue is full: the kernel drops further SYNs, and a connect waits.
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        port = listener.getsockname()[1]
        queued = []
        try:
            for _ in range(8):
                c = socket.socket()
                c.setblocking(False)
                queued.append(c)
                c.connect_ex(("127.0.0.1", port))
            start = time.monotonic()
            with pytest.raises(ConnectFailed, match=f"127.0.0.1:{port}: .*timed out") as caught:
                if asynchronous:
                    asyncio.run(AsyncSession.telnet("127.0.0.1", port, timeout=0.5))
                else:
                    Session.telnet("127.0.0.1", port, timeout=0.5)
            assert 0.4 < time.monotonic() - start < 5
            assert isinstance(caught.value.__cause__, TimeoutError)
        finally:
            for c in queued:
                c.close()
