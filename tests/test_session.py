"""kavril.session: expect(), send() and login() on pipes, sockets, ptys
running small scripted programs, and asyncio streams."""

import array
import asyncio
import errno
import gc
import os
import pathlib
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import PURE_PYTHON
from servers import PATH as SYSTEM_PATH
from servers import PTY_IS_TERMINAL

from kavril import _search as kv_search
from kavril.session import _core as kv_core
from kavril.session import _transports as kv_transports
from kavril.session import (AsyncSession, Closed, HostKeyChanged, HostKeyUnknown, LoginError, LoginFailed, Session,
                            Timeout, Unexpected, ssh_knows)

# Pure Python: the release interpreter's run covers it.
pytestmark = PURE_PYTHON

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"
PASSWORD = "hunter2-Xq9"


needs_tty = pytest.mark.skipif(not PTY_IS_TERMINAL, reason="a pty is not a terminal here")


@pytest.fixture(autouse=True)
def system_programs(monkeypatch):
    # The scripted dialogues run sh, sleep and stty, which a test job's PATH
    # (the installed wheel's: its venv only) may not reach.
    monkeypatch.setenv("PATH", f"{os.environ.get('PATH', '')}:{SYSTEM_PATH}")


@pytest.fixture
def pipe():
    """A Session reading a pipe, and the pipe's write end."""
    r, w = os.pipe()
    s = Session(r)
    yield s, w
    # A writer still sleeping would write to, or close, a descriptor whose
    # number the next test may have reused.
    for writer in _writers:
        writer.join(timeout=30)
    _writers.clear()
    s.close()
    try:
        os.close(w)
    except OSError:
        pass


def later(fd, *steps):
    """Writes to fd from a thread: each step is a delay (float) or bytes;
    None closes fd."""

    def run():
        for step in steps:
            if isinstance(step, float):
                time.sleep(step)
            elif step is None:
                os.close(fd)
            else:
                os.write(fd, step)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    _writers.append(thread)
    return thread


_writers = []


def names(events):
    return [e.name for e in events]


def leaks(text):
    return PASSWORD in text or PASSWORD[:6] in text


# -- expect()

def test_events_in_stream_order_and_nothing_lost_between_calls(pipe):
    s, w = pipe
    os.write(w, b"User Access Verification\r\n\r\nUsername: \r\n% Login invalid\r\nPassword: ")
    # One read brought all of it: the later calls find theirs without new bytes.
    assert s.expect("username").text == "Username: \n"
    assert s.expect().name == "bad_passwords"  # any name
    e = s.expect("password", timeout=0)
    assert (e.name, e.line, e.complete) == ("password", 5, False)
    assert names(s.events) == ["useracess", "username", "bad_passwords", "password"]


def test_other_names_are_passed_over_into_a_bounded_history(pipe):
    s, w = pipe
    later(w, b"Password: \n" * 3 * kv_core._HISTORY + b"x" * 5000 + b"\nrommon 1 >")
    assert s.expect("rommon_prompt").line == 3 * kv_core._HISTORY + 2
    assert len(s.events) == kv_core._HISTORY
    assert s.events[-1].name == "rommon_prompt"
    with pytest.raises(Timeout) as info:
        s.expect("password", timeout=0.05)
    assert len(info.value.tail) <= kv_core._TAIL
    assert info.value.tail[-1] == "x" * kv_core._TAIL_CHARS  # a long line is kept cut


def test_an_unknown_name_fails_at_once(pipe):
    s, _ = pipe
    start = time.monotonic()
    with pytest.raises(ValueError, match="'nosuch'"):
        s.expect("password", "nosuch", timeout=10)
    assert time.monotonic() - start < 1


def test_timeout_zero_looks_once_and_a_file_is_closed_by_its_own_close():
    r, w = os.pipe()
    f = os.fdopen(r, "rb", buffering=0)
    s = Session(f)
    os.write(w, b"Password: ")
    assert s.expect(timeout=0).name == "password"
    with pytest.raises(Timeout):
        s.expect(timeout=0)
    s.close()
    assert f.closed
    os.close(w)


def test_timeout_shows_the_line_not_yet_ended(pipe):
    s, w = pipe
    os.write(w, b"first\r\nsecond\r\nThe authenticity of host 'x' can't be established.\r\nContinue? ")
    start = time.monotonic()
    with pytest.raises(Timeout) as info:
        s.expect("password", "username", timeout=0.3)
    assert 0.3 <= time.monotonic() - start < 2
    exc = info.value
    assert exc.names == ("password", "username")
    assert exc.text == "Continue? "
    assert exc.tail[-3:] == ("first", "second", "The authenticity of host 'x' can't be established.")
    assert "'Continue? '" in str(exc) and "password" in str(exc)


def test_the_end_of_output_closes_the_watcher_then_raises_closed(pipe):
    s, w = pipe
    r2, w2 = os.pipe()
    s2 = Session(r2, {"done": r"done\r$"})  # matches only as close() searches a last line
    later(w2, b"all done\r", None)
    assert s2.expect("done").complete
    with pytest.raises(Closed) as info:
        s2.expect()
    # The last line, never ended, is the line not yet ended, and not also in the tail of complete lines.
    assert (info.value.text, info.value.tail, info.value.names) == ("all done", (), ())
    s2.close()
    later(w, b"Password: \r\nbye\r\nlast", None)
    with pytest.raises(Closed) as info:
        s.expect("username")
    assert info.value.text == "last" and "'last'" in str(info.value)
    assert info.value.tail == ("Password: ", "bye")
    with pytest.raises(Closed):
        s.expect("password")  # passed over on the way to the end


def expected_tail(output):
    """The tail and the text of the line not yet ended that an exception
    carries at the end of `output` (plain text, no terminal control)."""
    *complete, last = output.split(b"\n")
    tail = [line[:kv_search.HEAD].decode().rstrip("\r")[:kv_core._TAIL_CHARS] for line in complete]
    text = last.decode()
    return tail[-kv_core._TAIL:], text if len(last) <= kv_search.HEAD else text[-kv_core._LINE_END_BYTES:]


TAIL_OUTPUTS = {
    "short lines": b"".join(b"row %d\r\n" % n for n in range(100)) + b"router1# ",
    "fewer than the tail": b"a\r\nb\r\nc",
    "lines longer than a head": b"".join(b"%d" % n + b"x" * 20_000 + b"\r\n" + b"short\r\n" for n in range(15))
                                + b"end",
    "a line longer than the reads kept": b"first\r\n" + b"y" * 200_000 + b"\r\nafter\r\n" + b"z" * 70_000,
}


@pytest.mark.parametrize("read", [3, 4096, 65536])
@pytest.mark.parametrize("output", TAIL_OUTPUTS.values(), ids=TAIL_OUTPUTS)
def test_the_tail_and_the_line_whatever_the_reads(read, output):
    r, w = os.pipe()
    with Session(r, {"never": "^never$"}) as s:
        s.read_size = read
        later(w, output, None)
        with pytest.raises(Closed) as info:
            s.expect("never", timeout=30)
        assert (list(info.value.tail), info.value.text) == expected_tail(output)
    _writers.pop().join(timeout=30)


def test_reads_only_keep_their_bytes_until_the_tail_is_shown(pipe, monkeypatch):
    # Building the tail costs more than a small read: it is done once for many reads, and
    # again for what came after it was shown.
    built = []
    keep_tail = kv_core._Expect._keep_tail
    monkeypatch.setattr(kv_core._Expect, "_keep_tail", lambda core, data: built.append(len(data)) or keep_tail(core, data))
    s, w = pipe
    s.read_size = 64
    first = b"".join(b"row %d of the first part\r\n" % n for n in range(1000))  # within a pipe's buffer
    os.write(w, first)
    with pytest.raises(Timeout) as info:
        s.expect("username", timeout=0.2)
    assert list(info.value.tail) == expected_tail(first)[0]
    reads = len(first) // 64
    assert 0 < len(built) < reads / 20
    second = b"".join(b"row %d of the second\r\n" % n for n in range(5)) + b"Continue? "
    later(w, second, None)
    with pytest.raises(Closed) as info:
        s.expect("username", timeout=30)
    assert (list(info.value.tail), info.value.text) == expected_tail(first + second)
    assert len(built) < 2 * reads / 20


@pytest.mark.parametrize("limit", [float("inf"), 1e300])
def test_an_infinite_or_huge_timeout_is_no_limit(pipe, limit):
    s, w = pipe
    later(w, 0.05, b"Password: ")
    assert s.expect("password", timeout=limit).name == "password"


def test_timeout_is_a_timeouterror_and_closed_an_eoferror(pipe):
    s, w = pipe
    with pytest.raises(TimeoutError):
        s.expect(timeout=0)
    os.close(w)
    with pytest.raises(EOFError):
        s.expect()


@pytest.mark.parametrize(
    "exc",
    [Timeout("m", ("password",), "the line", ["before"]), Closed("m", (), "the line"),
     LoginFailed("login_incorrect", "the line")],
)
def test_the_line_text_is_text_and_line_says_so(exc):
    assert exc.text == "the line"
    with pytest.warns(DeprecationWarning, match=r"\.text"):
        assert exc.line == "the line"


@needs_tty
def test_eio_on_a_pty_is_the_end():
    with Session.spawn(["sh", "-c", "printf 'Password: '; exit 3"]) as s:
        assert s.expect("password").name == "password"
        with pytest.raises(Closed):
            s.expect(timeout=5)
    assert s.exitstatus == 3


@pytest.mark.parametrize(
    ("steps", "expected"),
    [
        # Quiet after the prompt: returned once settled.
        ([b"Username: "], ("username", "Username: ", False)),
        # A slow link writing on after the prompt: dropped, the next is taken.
        ([b"Username: ", *(0.05, b"j", 0.05, b"d", 0.05, b"oe  Privilege: 15"), b"\r\nbox# "],
         ("shell_prompt", "box# ", False)),
        # The line ends while the prompt settles: it still matches, complete.
        ([b"Username: ", 0.05, b"\r\n"], ("username", "Username: \n", True)),
        # It grows and still matches: returned as it then stands.
        ([b"a> ", 0.05, b"b> "], ("shell_prompt", "a> b> ", False)),
    ],
)
def test_settle(pipe, steps, expected):
    s, w = pipe
    later(w, *steps)
    start = time.monotonic()
    # Gaps of 50 ms against a second of settling: loaded machines stay well inside.
    e = s.expect("username", "shell_prompt", timeout=10, settle=1.0)
    assert (e.name, e.text, e.complete) == expected
    if not e.complete:
        assert time.monotonic() - start >= 1.0


@pytest.mark.parametrize(("prompt", "settles"), [
    (b"\x1b]3008;start=1;type=shell\x1b\\\x1b[?2004halice@box:~$ ", False),  # bash's readline reads
    (b"\x1b[?2004l\rwarning: 5$ ", True),  # bracketed paste turned off: nothing reads yet
    (b"alice@box:~$ ", True),
])
def test_a_prompt_a_line_editor_reads_at_needs_no_settle(pipe, prompt, settles):
    s, w = pipe
    later(w, b"motd\r\n", prompt)
    start = time.monotonic()
    assert s.expect("shell_prompt", timeout=10, settle=1.0).text.endswith("$ ")
    assert (time.monotonic() - start >= 1.0) is settles


def test_settle_keeps_the_other_events_of_the_line():
    # Two patterns fire on one line; as it grows one drops, the other stays
    # and settles as the line then stands.
    r, w = os.pipe()
    with Session(r, {"gt": r">$", "x": r"^x"}) as s:
        later(w, b"x>", 0.05, b"y")
        e = s.expect("gt", "x", timeout=10, settle=1.0)
        assert (e.name, e.text) == ("x", "x>y")
        assert [(e.name, e.text) for e in s.events] == [("gt", "x>"), ("x", "x>y")]
    os.close(w)


# -- send()

@pytest.fixture(params=["fd", "socket"])
def socket_session(request):
    """A Session on one end of a socketpair, as a descriptor or as an object."""
    ours, theirs = socket.socketpair()
    transport = ours.fileno() if request.param == "fd" else ours
    s = Session(transport)
    yield s, theirs
    s.close()
    if request.param == "fd":
        ours.detach()
    theirs.close()


@pytest.mark.parametrize(
    ("data", "sent"),
    [
        ("passé", "passé".encode()),
        # Lone surrogates as os.environ and sys.argv give them: the bytes they stand for.
        ("pa\udcffss", b"pa\xffss"),
        ("\ud800", "\ud800".encode("utf-8", "surrogatepass")),
        (b"\x00raw\xff", b"\x00raw\xff"),
        # Any buffer, as its bytes.
        (array.array("B", b"abc"), b"abc"),
        (array.array("H", [0x4141]), b"AA"),
        (memoryview(b"abcdef")[::2], b"ace"),
        (bytearray(b"xy"), b"xy"),
    ],
)
def test_send_bytes_and_text(socket_session, data, sent):
    s, theirs = socket_session
    s.sendline(data, secret=True)
    assert theirs.recv(100) == sent + b"\n"


def test_send_refuses_other_types_without_quoting(socket_session):
    s, _ = socket_session
    with pytest.raises(TypeError, match="int"):
        s.send(12345)


def test_the_far_end_closing_a_socket_is_the_end(socket_session):
    s, theirs = socket_session
    theirs.sendall(b"Password: ")
    theirs.shutdown(socket.SHUT_WR)
    with pytest.raises(Closed) as info:
        s.expect("username")
    assert info.value.text == "Password: "


NAN = float("nan")


@pytest.mark.parametrize(
    ("call", "what"),
    [
        (lambda s: s.expect(timeout=NAN), "timeout"),
        (lambda s: s.expect(timeout=-1), "timeout"),
        (lambda s: s.expect(settle=NAN, timeout=2), "settle"),
        (lambda s: s.send(b"x", timeout=NAN), "timeout"),
        (lambda s: s.sendline("x", timeout=-0.5), "timeout"),
        (lambda s: s.login("jdoe", PASSWORD, timeout=NAN), "timeout"),
    ],
)
def test_bad_time_limits_are_refused_at_once(socket_session, call, what):
    s, theirs = socket_session
    theirs.sendall(b"Password: ")
    theirs.shutdown(socket.SHUT_WR)
    start = time.monotonic()
    with pytest.raises(ValueError, match=what):
        call(s)
    assert time.monotonic() - start < 1


def test_a_write_without_limit_waits_as_long_as_it_takes(socket_session):
    s, theirs = socket_session
    s.send(b"x", timeout=float("inf"))
    s.send(b"y", timeout=1e300)
    assert theirs.recv(10) == b"xy"


@pytest.mark.parametrize("how", ["closed", "not reading"])
def test_a_write_to_a_far_end_that_has_gone_is_closed(socket_session, how):
    s, theirs = socket_session
    if how == "closed":
        theirs.close()
    else:
        theirs.sendall(b"still talking")
        theirs.shutdown(socket.SHUT_RD)
    with pytest.raises(Closed) as info:
        s.sendline(PASSWORD, secret=True)
    assert isinstance(info.value.__cause__, BrokenPipeError) and not leaks(str(info.value))


def test_login_to_a_far_end_that_has_gone_is_closed(socket_session):
    s, theirs = socket_session
    theirs.sendall(b"Username: ")
    theirs.shutdown(socket.SHUT_RD)
    with pytest.raises(Closed, match="gone"):
        s.login("jdoe", PASSWORD, timeout=5)


@pytest.mark.parametrize(
    ("error", "raised"),
    [
        (BrokenPipeError(errno.EPIPE, "Broken pipe"), Closed),
        (ConnectionResetError(errno.ECONNRESET, "Connection reset by peer"), Closed),
        (OSError(errno.EIO, "Input/output error"), Closed),
        (OSError("Socket is closed"), Closed),  # paramiko's closed channel
        # Not the far end's going: as it is.
        (OSError(errno.EBADF, "Bad file descriptor"), OSError),
        (OSError("something else"), OSError),
    ],
)
def test_a_channel_write_that_says_the_far_end_is_gone_is_closed(error, raised):
    channel = Channel()

    def send(data):
        raise error

    channel.send = send
    with Session(channel) as s:
        with pytest.raises(raised) as info:
            s.send(b"x")
    assert (info.value.__cause__ if raised is Closed else info.value) is error


@pytest.mark.parametrize("newline", ["\r", "\r\n"])
def test_newline_ends_sendline_and_login_answers(newline):
    ours, theirs = socket.socketpair()
    got = []

    def far_end():
        got.append(theirs.recv(100))
        theirs.sendall(b"\r\nbox$ ")

    with Session(ours, newline=newline) as s:
        s.sendline("show run")
        assert theirs.recv(100) == b"show run" + newline.encode()
        theirs.sendall(b"Username: ")
        thread = threading.Thread(target=far_end, daemon=True)
        thread.start()
        assert s.login("jdoe", timeout=5).text == "box$ "
        thread.join(5)
    assert got == [b"jdoe" + newline.encode()]
    theirs.close()


@pytest.mark.parametrize("bad", ["\n\r", "", "x", b"\n", None])
def test_a_bad_newline_is_refused(bad):
    r, w = os.pipe()
    with pytest.raises(ValueError, match="newline"):
        Session(r, newline=bad)
    with pytest.raises(ValueError, match="newline"):
        Session.spawn(["sh", "-c", "exit 0"], newline=bad)
    with pytest.raises(ValueError, match="newline"):
        AsyncSession(None, None, newline=bad)
    os.close(r)
    os.close(w)


def test_a_blocked_write_times_out(socket_session):
    s, theirs = socket_session  # the far end never reads
    start = time.monotonic()
    with pytest.raises(Timeout) as info:
        s.send(PASSWORD.encode() * 1_000_000, secret=True, timeout=0.3)
    assert time.monotonic() - start < 2
    assert "bytes not sent" in str(info.value) and not leaks(str(info.value))


class Channel:
    """As a paramiko channel: fileno() only ever becomes readable."""

    def __init__(self):
        self.r, self.w = os.pipe()
        self.sent = []

    def fileno(self):
        return self.r

    def recv(self, n):
        return os.read(self.r, n)

    def send(self, data):
        self.sent.append(bytes(data))
        return len(data)

    def settimeout(self, timeout):
        pass

    def close(self):
        os.close(self.r)
        os.close(self.w)


def test_a_channel_is_written_without_waiting_for_writability():
    channel = Channel()
    with Session(channel) as s:
        s.sendline("show run", timeout=1)
        os.write(channel.w, b"Password: ")
        assert s.expect("password", timeout=1).name == "password"
    assert channel.sent == [b"show run\n"]


@needs_tty
def test_a_secret_never_shows_even_echoed():
    # The far end echoes the secret whole, cut short, and on an unfinished line.
    script = f"read p; echo \"got $p!\"; printf 'Password: '; sleep 0.1; printf '\\r\\nmy {PASSWORD[:7]}'; sleep 30"
    with Session.spawn(["sh", "-c", script]) as s:
        s.sendline(PASSWORD, secret=True)
        s.expect("password")
        with pytest.raises(Timeout) as info:
            s.expect("username", timeout=0.3)
        exc = info.value
        shown = [str(exc), repr(exc), exc.text, *exc.tail, repr(s), *map(repr, s.events)]
        assert not [text for text in shown if leaks(text)]
        assert "got ***!" in exc.tail and exc.text == "my ***"


def test_a_hidden_secret_moves_the_spans(pipe):
    s, w = pipe
    s._core.secrets.add(b"secret-1")
    os.write(w, b"a secret-1 b Password: \n")
    e = s.expect("password")
    assert e.text == "a *** b Password: \n"
    assert e.text[e.span[0]:e.span[1]] == e.text.rstrip("\n")


def test_a_secret_never_shows_in_the_groups():
    r, w = os.pipe()
    with Session(r, {"got": r"^got (\S+) (\S*)"}) as s:
        s._core.secrets.add(PASSWORD.encode())
        os.write(w, f"got {PASSWORD} {PASSWORD[:5]}".encode())
        assert s.expect("got").groups == ("***", "***")
    os.close(w)


# -- spawn() and close()

@needs_tty
def test_spawn_gives_a_controlling_terminal_of_its_size_and_the_environment():
    script = "exec </dev/tty && stty size && echo \"$KAVRIL_X\" && printf 'done> '"
    with Session.spawn(["sh", "-c", script], dimensions=(30, 101),
                       env={"PATH": os.environ["PATH"], "KAVRIL_X": "from-env"},
                       patterns={"prompt": r"done> $", "size": r"^30 101$", "env": r"^from-env$"}) as s:
        assert names([s.expect("prompt", timeout=5)] + list(s.events)[:-1]) == ["prompt", "size", "env"]


def ended(pid, within=5.0):
    """Whether the process pid is gone or a zombie, within a bound."""
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rpartition(")")[2].split()[0] in ("Z", "X"):
                    return True
        except FileNotFoundError:
            return True
        time.sleep(0.01)
    return False


# Each far end is past what decides its status once its marker is read:
# waiting in sleep, SIGHUP ignored, or ended (its end of output read).
@needs_tty
@pytest.mark.parametrize(
    ("script", "status"),
    [
        ("printf 'Password: '; exec sleep 30", -signal.SIGHUP),
        # SIGHUP ignored: SIGKILL after the grace.
        ("trap '' HUP; printf 'Password: '; exec sleep 30", -signal.SIGKILL),
        ("printf 'Password: '; exit 0", 0),
    ],
)
def test_close_hangs_up_and_reaps(script, status):
    s = Session.spawn(["sh", "-c", script])
    s.expect("password", timeout=5)
    if status == 0:
        with pytest.raises(Closed):
            s.expect(timeout=5)
    pid = s.pid
    start = time.monotonic()
    s.close()
    assert time.monotonic() - start < kv_transports._GRACE + 2
    assert s.exitstatus == status
    with pytest.raises(ChildProcessError):
        os.waitpid(pid, os.WNOHANG)  # reaped: no zombie
    s.close()  # again: nothing
    assert "closed" in repr(s)
    with pytest.raises(ValueError):
        s.send("x")


@needs_tty
def test_close_kills_what_ignored_the_hangup_in_the_program_group():
    # The leader ends at the hangup; a child of its group ignores it.
    script = "(trap '' HUP; printf 'ready\\n'; exec sleep 30) & printf 'child %s\\n' $!; wait"
    with Session.spawn(["sh", "-c", script], patterns={"child": r"^child (\d+)", "ready": r"^ready"}) as s:
        events = [s.expect("child", "ready", timeout=5) for _ in range(2)]
        (child,) = [int(e.groups[0]) for e in events if e.name == "child"]
    assert s.exitstatus == -signal.SIGHUP
    assert ended(child)


IGNORES_HUP = ["sh", "-c", "trap '' HUP; printf 'Password: '; exec sleep 30"]


@needs_tty
def test_an_interrupted_close_still_kills_and_reaps():
    s = Session.spawn(IGNORES_HUP)
    s.expect("password", timeout=5)

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.1)  # Ctrl-C during the grace
        with pytest.raises(KeyboardInterrupt):
            s.close()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert s.exitstatus == -signal.SIGKILL


@needs_tty
@pytest.mark.parametrize("how", ["wait_for", "cancel"])
def test_a_cancelled_async_close_still_kills_and_reaps(how):
    async def main():
        s = AsyncSession.spawn(IGNORES_HUP)
        await s.expect("password", timeout=5)
        start = time.monotonic()
        if how == "wait_for":
            with pytest.raises(TimeoutError):
                await asyncio.wait_for(s.close(), 0.1)
        else:
            task = asyncio.create_task(s.close())
            await asyncio.sleep(0.1)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
        assert time.monotonic() - start < kv_transports._GRACE
        assert s.exitstatus == -signal.SIGKILL
        with pytest.raises(ChildProcessError):
            os.waitpid(s.pid, os.WNOHANG)
        await s.close()  # nothing left to do

    asyncio.run(main())


@needs_tty
@pytest.mark.parametrize("cls", [Session, AsyncSession])
def test_a_dropped_session_is_closed_with_a_resource_warning(cls):
    fds = len(os.listdir("/proc/self/fd"))
    pids = []
    with pytest.warns(ResourceWarning, match="unclosed session") as caught:
        for _ in range(20):
            s = cls.spawn(["sh", "-c", "exec sleep 30"])
            pids.append(s.pid)
            del s
        gc.collect()
    assert len([w for w in caught if issubclass(w.category, ResourceWarning)]) == 20
    assert len(os.listdir("/proc/self/fd")) <= fds
    for pid in pids:
        with pytest.raises(ChildProcessError):
            os.waitpid(pid, os.WNOHANG)


@needs_tty
def test_a_session_left_at_the_interpreter_end_is_closed_quietly():
    proc = subprocess.run(
        [sys.executable, "-c", "from kavril.session import Session\n"
         "s = Session.spawn(['sh', '-c', 'trap \"\" HUP; exec sleep 30'])\nprint(s.pid)"],
        capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0 and proc.stderr == ""
    assert ended(int(proc.stdout))


def test_spawn_of_a_missing_program_fails_in_the_caller():
    with pytest.raises(FileNotFoundError):
        Session.spawn(["/nonexistent/kavril-x"])


def test_ssh_knows_an_option_by_asking_the_client_once_per_path(tmp_path):
    # A client that takes only Known=yes, and notes each time it is asked.
    asked = tmp_path / "asked"
    client = tmp_path / "fake-ssh"
    client.write_text(f'#!/bin/sh\necho "$*" >> {asked}\ncase "$*" in *" -o Known=yes "*) exit 0;; esac\nexit 255\n')
    client.chmod(0o755)
    assert [ssh_knows("Known=yes", str(client)) for _ in range(3)] == [True] * 3
    assert ssh_knows("Unknown=yes", str(client)) is False
    assert asked.read_text().splitlines() == ["-G -F /dev/null -o Known=yes localhost",
                                              "-G -F /dev/null -o Unknown=yes localhost"]
    assert ssh_knows("Known=yes", str(tmp_path / "nothing")) is False


def test_ssh_knows_what_the_system_client_takes():
    ssh = shutil.which("ssh", path=SYSTEM_PATH)
    if ssh is None:
        pytest.skip("no ssh client")
    version = re.search(r"OpenSSH_(\d+)\.(\d+)", subprocess.run([ssh, "-V"], capture_output=True, text=True).stderr)
    assert ssh_knows("ConnectTimeout=10", ssh) and not ssh_knows("NoSuchOption=yes", ssh)
    assert not ssh_knows("ObscureKeystrokeTiming=sometimes", ssh)
    if version:  # the ticks of typed input came with 9.5
        assert ssh_knows("ObscureKeystrokeTiming=no", ssh) == ((int(version[1]), int(version[2])) >= (9, 5))


# -- login()

def dialogue(body):
    """A login dialogue in sh on a pty: the password is read without echo."""
    prelude = textwrap.dedent("""\
        ask() { printf '%s' "$1"; read -r REPLY; }
        secret() { printf '%s' "$1"; stty -echo; read -r REPLY; stty echo; printf '\\r\\n'; }
        """)
    return ["sh", "-c", prelude + textwrap.dedent(body)]


RIGHT = f"""\
    printf '#####################\\r\\n# authorised use only #\\r\\n#####################\\r\\n'
    ask 'Username: '; user=$REPLY
    secret 'Password: '
    if [ "$user:$REPLY" = "jdoe:{PASSWORD}" ]; then
        printf 'Last login: today\\r\\n###\\r\\n'; printf 'box$ '
    else
        printf 'got %s\\r\\n%% Login invalid\\r\\n' "$REPLY"; ask 'Username: '
    fi
    sleep 30
"""


@needs_tty
@pytest.mark.parametrize(
    ("body", "username", "password", "options", "expected"),
    [
        (RIGHT, "jdoe", PASSWORD, {}, "box$ "),
        (RIGHT, "jdoe", "wrong-one", {}, (LoginFailed, "bad_passwords", "% Login invalid")),
        # Key authentication: no question, the first prompt after the banners.
        ("printf '####\\r\\nmotd\\r\\n'; printf 'box# '; sleep 30", None, None, {}, "box# "),
        # A keyboard-interactive refusal: only the prompt again.
        ("secret 'Password: '; printf 'got %s\\r\\n' \"$REPLY\"; secret 'Password: '; sleep 30",
         None, PASSWORD, {}, (LoginFailed, "prompt repeated", "Password: ")),
        ("ask 'Are you sure you want to continue connecting (yes/no/[fingerprint])? '; sleep 30",
         None, PASSWORD, {}, (HostKeyUnknown, "host_key_question", "(yes/no/[fingerprint])? ")),
        ("ask 'Are you sure you want to continue connecting (yes/no/[fingerprint])? '; [ \"$REPLY\" = yes ] || exit 1\n"
         "secret 'alice@h password: '; printf 'box$ '; sleep 30",
         None, PASSWORD, {"accept_new_host_key": True}, "box$ "),
        ("printf '@@@ REMOTE HOST IDENTIFICATION HAS CHANGED! @@@\\r\\nHost key verification failed.\\r\\n'",
         None, PASSWORD, {"accept_new_host_key": True}, (HostKeyChanged, "host_key_failed", "Host key verification")),
        ("ask 'Enter passphrase for key \"/k\": '; sleep 30", None, PASSWORD, {},
         (Unexpected, "passphrase", "Enter passphrase")),
        ("ask 'Proceed? [yes/no]: '; sleep 30", None, PASSWORD, {}, (Unexpected, "yes_no_prompt", "Proceed?")),
        ("secret 'Password: '; printf 'Connection to h closed.\\r\\n'", None, PASSWORD, {},
         (Closed, None, "Connection to h closed.")),
        ("secret 'Password: '; exit 0", None, PASSWORD, {}, (Closed, None, "")),
        ("secret 'Password: '; sleep 30", None, PASSWORD, {"timeout": 0.8}, (Timeout, None, "")),
        # A pager in the motd is answered with a space.
        ("secret 'Password: '; printf 'motd\\r\\n --More-- '; stty -icanon; head -c 1 >/dev/null; "
         "printf '\\r\\nbox$ '; sleep 30",
         None, PASSWORD, {}, "box$ "),
        # A device's own prompts, by kind.
        ("ask 'Enter PASSCODE: '; [ \"$REPLY\" = " + PASSWORD + " ] && printf 'dev) '; sleep 30",
         None, PASSWORD, {"kinds": {"passcode": "password", "dev": "prompt", "shell_prompt": "other"}}, "dev) "),
    ],
)
def test_login(body, username, password, options, expected):
    patterns = None
    if "kinds" in options:
        patterns = {**kv_core._default_patterns(), "passcode": r"PASSCODE: ?$", "dev": r"^dev\) $"}
    with Session.spawn(dialogue(body), patterns=patterns) as s:
        if isinstance(expected, str):
            assert s.login(username, password, **options).text == expected
            exc = None
        else:
            kind, reason, line = expected
            with pytest.raises(kind) as info:
                s.login(username, password, **options)
            exc = info.value
            if reason is not None:
                assert (exc.reason, exc.text[:len(line)]) == (reason, line) or line in exc.text
                assert exc.reason == reason and line in exc.text
            assert line in str(exc)
        shown = [repr(s), *map(repr, s.events)]
        if exc is not None:
            shown += [str(exc), repr(exc), exc.text, *getattr(exc, "tail", ())]
        assert not [text for text in shown if leaks(text)]


def test_login_errors_are_one_family():
    for kind in (LoginFailed, HostKeyUnknown, HostKeyChanged, Unexpected):
        assert issubclass(kind, LoginError)
    assert not issubclass(Timeout, LoginError) and not issubclass(Closed, LoginError)


@needs_tty
def test_login_without_the_answer_asked_for_names_the_prompt():
    with Session.spawn(dialogue("ask 'gw1 login: '; sleep 30")) as s:
        with pytest.raises(ValueError, match="gw1 login: "):
            s.login(password=PASSWORD)


def test_login_refuses_bad_kinds(pipe):
    s, _ = pipe
    with pytest.raises(ValueError, match="kind of 'password'"):
        s.login(kinds={"password": "secret"})
    with pytest.raises(ValueError, match="'nosuch'"):
        s.login(kinds={"nosuch": "prompt"})


# -- AsyncSession

async def _streams():
    ours, theirs = socket.socketpair()
    reader, writer = await asyncio.open_connection(sock=ours)
    return AsyncSession(reader, writer), theirs


def test_async_streams_expect_send_timeout_closed():
    async def main():
        s, theirs = await _streams()
        async with s:
            theirs.sendall(b"Username: ")
            assert (await s.expect("username")).text == "Username: "
            await s.sendline(PASSWORD, secret=True)
            assert theirs.recv(100) == PASSWORD.encode() + b"\n"
            theirs.sendall(b"got " + PASSWORD.encode() + b"\r\nPassword: x")
            with pytest.raises(Timeout) as info:
                await s.expect("shell_prompt", timeout=0.2)
            assert info.value.tail[-1] == "Username: got ***" and info.value.text == "Password: x"
            with pytest.raises(ValueError):
                await s.expect("nosuch")
            # The far end stops reading: drain() waits, and the timeout ends it.
            start = time.monotonic()
            with pytest.raises(Timeout, match="not drained"):
                await s.send(b"x" * 50_000_000, timeout=0.3)
            assert time.monotonic() - start < 3
            theirs.close()
            with pytest.raises(Closed):
                await s.expect("shell_prompt")
        assert "closed" in repr(s)

    asyncio.run(main())


def test_async_streams_timeout_is_one_deadline_for_a_trickling_far_end():
    # A byte every 0.2 s under a 1 s timeout: each read gets what is left, not 1 s afresh.
    async def main():
        s, theirs = await _streams()
        stop = threading.Event()

        def trickle():
            for _ in range(100):
                if stop.wait(0.2):
                    return
                theirs.sendall(b".")

        thread = threading.Thread(target=trickle)
        async with s:
            # Reads under a longer timeout came first, and a prompt's settle under a shorter
            # one: neither's timer carries over.
            first = time.monotonic()
            theirs.sendall(b"box$ ")
            assert (await s.expect("shell_prompt", timeout=30)).text == "box$ "
            thread.start()
            try:
                start = time.monotonic()
                with pytest.raises(Timeout) as info:
                    await s.expect("shell_prompt", timeout=1.0)
                took = time.monotonic() - start
            finally:
                stop.set()
                thread.join()
            assert 1.0 <= took and start - first < 10 and took < 10 and "." in info.value.text
        theirs.close()

    asyncio.run(main())


@pytest.mark.parametrize("outer", ["timeout", "cancel"])
def test_async_streams_a_cancel_from_outside_is_not_taken_for_a_timeout(outer):
    async def main():
        s, theirs = await _streams()
        async with s:
            with pytest.raises(Timeout):
                await s.expect("shell_prompt", timeout=0.05)
            task = asyncio.current_task()
            assert task.cancelling() == 0  # the session's own timeout leaves no cancel request behind
            if outer == "timeout":
                with pytest.raises(TimeoutError) as info:
                    async with asyncio.timeout(0.1):
                        await s.expect("shell_prompt", timeout=30)
                assert not isinstance(info.value, Timeout)
            else:
                waiting = asyncio.create_task(s.expect("shell_prompt", timeout=30))
                await asyncio.sleep(0.05)
                waiting.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await waiting
            theirs.sendall(b"box$ ")
            assert (await s.expect("shell_prompt", timeout=10)).text == "box$ "
        theirs.close()

    asyncio.run(main())


@pytest.mark.parametrize(("gives", "message"), [("Password: ", "bytes mode"), (None, "gave None")])
def test_async_reader_of_other_than_bytes_is_refused(gives, message):
    class Reader:
        async def read(self, n):
            return gives

    class Writer:
        def write(self, data):
            pass

        async def drain(self):
            pass

    async def main():
        async with AsyncSession(Reader(), Writer()) as s:
            with pytest.raises(TypeError, match=message):
                await s.expect(timeout=2)

    asyncio.run(main())


@needs_tty
def test_async_spawn_login_and_close():
    async def main():
        s = AsyncSession.spawn(dialogue(RIGHT))
        async with s:
            # The event loop runs on while the session waits.
            ticks = 0

            async def tick():
                nonlocal ticks
                while True:
                    await asyncio.sleep(0.01)
                    ticks += 1

            ticker = asyncio.create_task(tick())
            assert (await s.login("jdoe", PASSWORD)).text == "box$ "
            ticker.cancel()
            assert ticks > 3  # the login itself takes a tenth of a second or so
        assert s.exitstatus == -signal.SIGHUP
        with pytest.raises(ValueError, match="names? a password|asks for a password"):
            async with AsyncSession.spawn(dialogue("secret 'Password: '; sleep 30")) as s2:
                await s2.login()

    asyncio.run(main())


# -- the README's example

FAKE_SSH = f"""\
    secret "$1's password: "
    [ "$REPLY" = '{PASSWORD}' ] || {{ printf 'Permission denied\\r\\n'; exit 255; }}
    printf 'Welcome\\r\\n#####\\r\\n'
    while printf 'alice@router:~$ ' && read -r line; do
        [ "$line" = exit ] && exit 0
        printf 'ran %s\\r\\n' "$line"
    done
"""

@needs_tty
@pytest.mark.skipif(not README.exists(), reason="no README beside the tests (a run against the installed wheel)")
def test_the_readme_pty_example_runs(tmp_path):
    text = README.read_text()
    block = re.search(r"<!-- example: pty -->\n```python\n(.*?)```", text, re.S)
    assert block, "README lost its pty example"
    # The example's ssh is a scripted login here.
    ssh = tmp_path / "ssh"
    ssh.write_text("#!/bin/sh\n" + dialogue(FAKE_SSH)[2])
    ssh.chmod(ssh.stat().st_mode | stat.S_IXUSR)
    env = {**os.environ, "PATH": f"{tmp_path}:{os.environ['PATH']}", "KAVRIL_PASSWORD": PASSWORD}
    proc = subprocess.run([sys.executable, "-c", block.group(1)], capture_output=True, text=True, env=env,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert "logged in" in proc.stdout and not leaks(proc.stdout + proc.stderr)
