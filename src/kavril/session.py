"""Driving a login or a program from its output: expect an event, answer it.

    with Session.spawn(["ssh", "alice@router"]) as s:
        s.login(password=os.environ["KAVRIL_PASSWORD"])
        s.sendline("show version")
        s.expect("shell_prompt")

A Session reads output from its transport (a pseudo-terminal it spawned, a
file descriptor, a socket or a paramiko channel) into a kavril.watch.Watcher
and returns its events one at a time, in stream order, as expect() asks for
them. AsyncSession does the same with await, on asyncio streams (asyncssh's
process streams among them) or a pty read through the event loop.

Both share one expect core (_Expect: the events not yet returned, the
history, the deadlines, settle, the secrets and the exceptions); under it
the transports only read and write bytes. A Session, sync or async, is for
one thread or one task at a time.

Nothing keeps all the output: the Watcher holds at most a line's head, the
history `events` and the `tail` of the exceptions are bounded.
"""

import asyncio as _asyncio
import errno as _errno
import fcntl as _fcntl
import os as _os
import select as _select
import signal as _signal
import struct as _struct
import subprocess as _subprocess
import termios as _termios
import time as _time
from collections import deque as _deque

from kavril import _search
from kavril import host_patterns as _host_patterns
from kavril import patterns as _patterns
from kavril.watch import Event as _Event
from kavril.watch import Watcher as _Watcher

__all__ = [
    "AsyncSession", "Closed", "HostKeyChanged", "HostKeyUnknown", "LoginError", "LoginFailed",
    "Session", "Timeout", "Unexpected",
]

_HISTORY = 256  # events kept in `events`
_TAIL = 20  # complete lines kept for the exceptions
_TAIL_BYTES = 1024  # of each of them, at most
_GRACE = 0.5  # seconds a spawned program has to end after SIGHUP
_LOGIN_SETTLE = 0.25  # seconds of quiet after a prompt before login() takes it
_SHOWN = 200  # characters of the unfinished line an exception's message shows
_HIDDEN = "***"

_KINDS = frozenset(("banner", "username", "password", "passphrase", "question", "failed", "closed",
                    "pager", "prompt", "other"))
# Kinds that wait for input: their line never ends while they wait, so a
# complete line of theirs is text that only looks like one (a quote, a banner).
_WAITING = frozenset(("username", "password", "passphrase", "question", "pager", "prompt"))


def _default_patterns():
    return {**vars(_patterns.KavrilCorePatterns()), **_host_patterns.patterns}


def _shown(line):
    return repr(line if len(line) <= _SHOWN else "..." + line[-_SHOWN:])


class _Unmet(Exception):
    # What was awaited did not come: what Timeout and Closed carry.

    def __init__(self, message, names=(), line="", tail=()):
        super().__init__(message)
        self.names = tuple(names)
        self.line = line
        self.tail = tuple(tail)


class Timeout(_Unmet):
    """Nothing awaited came within the timeout. `names`: the names waited for
    (empty: any, or a write); `line`: the line not yet ended as it stood;
    `tail`: the last complete lines before it."""


class Closed(_Unmet):
    """The output ended (or the far end said it closed) before what was
    awaited came. `names`, `line` and `tail` as for Timeout."""


class LoginError(Exception):
    """login() met what it cannot go on from. `reason`: the pattern's name,
    or what went wrong; `line`: the line it was found on."""

    def __init__(self, reason, line=""):
        super().__init__(f"{reason}: {_shown(line)}")
        self.reason = reason
        self.line = line


class LoginFailed(LoginError):
    """The far end refused the login (a failure text, or the password
    prompt again after an answer: reason "prompt repeated")."""


class HostKeyUnknown(LoginError):
    """The client asks whether to trust a host key it does not know."""


class HostKeyChanged(LoginError):
    """The client refused a host key that differs from the one it knows."""


class Unexpected(LoginError):
    """A question or a prompt that login() does not answer."""


def _encode(data):
    if isinstance(data, str):
        try:
            return data.encode("utf-8")
        except UnicodeEncodeError:
            pass
        # Lone surrogates (os.environ, sys.argv): the bytes they stand for.
        try:
            return data.encode("utf-8", "surrogateescape")
        except UnicodeEncodeError:
            return data.encode("utf-8", "surrogatepass")
    if isinstance(data, (bytes, bytearray, memoryview)):
        return bytes(data)
    raise TypeError(f"send() takes bytes or str, not {type(data).__name__}")


def _moved(position, found, is_end):
    # Where a position of a text lands once the spans `found` read HIDDEN.
    delta = 0
    for start, end in found:
        if position >= end:
            delta += len(_HIDDEN) - (end - start)
        elif position > start:
            return start + delta + (len(_HIDDEN) if is_end else 0)
        else:
            break
    return position + delta


class _Expect:
    """The expect core, without I/O: it is given bytes and the end of the
    output, and says what expect() returns, or until when to wait for more.

        wait = core.wait(names, timeout, settle, now)
        while (result := wait.step(now)) is not an Event:
            ... read for at most `result` seconds; core.feed(data, now) or core.eof()
    """

    def __init__(self, patterns, clean):
        if patterns is None:
            patterns = _default_patterns()
        elif not callable(getattr(patterns, "items", None)):
            raise TypeError(f"patterns must map names to pattern texts, not {type(patterns).__name__}")
        self.watcher = _Watcher(patterns, clean=clean)
        self.clean = clean
        self.names = tuple(patterns)
        self.pending = _deque()  # [event, time read] not yet returned, in stream order
        self.history = _deque(maxlen=_HISTORY)
        self.tail = _deque(maxlen=_TAIL)  # raw complete lines
        self.partial = b""  # the head of the line not yet ended, for the tail
        self.secrets = []  # texts never shown, longest first
        self.ended = False

    # -- secrets

    def secret(self, data):
        # As the searched text holds it: decoded, and cleaned when the Watcher cleans.
        forms = {data.decode("utf-8", "replace")}
        if self.clean:
            forms.add(_search.clean(data).decode("utf-8", "replace"))
        for form in forms:
            if form and form not in self.secrets:
                self.secrets.append(form)
        self.secrets.sort(key=len, reverse=True)

    def hide(self, text, unfinished=False):
        for secret in self.secrets:
            text = text.replace(secret, _HIDDEN)
        if unfinished:
            # An echo cut short: the start of a secret at the end of the line.
            for secret in self.secrets:
                start = max(0, len(text) - len(secret) + 1)
                at = text.find(secret[0], start) if secret else -1
                while 0 <= at <= len(text) - 3:
                    if secret.startswith(text[at:]):
                        text = text[:at] + _HIDDEN
                        break
                    at = text.find(secret[0], at + 1)
        return text

    def hide_event(self, event):
        if not self.secrets:
            return event
        text, (start, end) = event.text, event.span
        for secret in self.secrets:
            found, at = [], text.find(secret)
            while at >= 0:
                found.append((at, at + len(secret)))
                at = text.find(secret, at + len(secret))
            if found:
                start, end = _moved(start, found, False), _moved(end, found, True)
                text = text.replace(secret, _HIDDEN)
        hidden = self.hide(text, unfinished=not event.complete or len(text) >= _search.LINE_LIMIT)
        return event._replace(text=hidden, span=(min(start, len(hidden)), min(end, len(hidden))))

    # -- what the exceptions show

    def line(self):
        return self.hide(self.watcher.unfinished, unfinished=True)

    def lines(self):
        lines = []
        for raw in self.tail:
            cut = len(raw) >= _TAIL_BYTES
            if self.clean:
                raw = _search.clean(raw)
            lines.append(self.hide(raw.rstrip(b"\r").decode("utf-8", "replace"), unfinished=cut))
        return lines

    def failure(self, kind, message, names):
        line = self.line()
        return kind(f"{message} (line not yet ended: {_shown(line)})", names, line, self.lines())

    # -- the output

    def _keep_tail(self, data):
        if b"\n" not in data:
            if len(self.partial) < _TAIL_BYTES:
                self.partial = (self.partial + data)[:_TAIL_BYTES]
            return
        parts = data.rsplit(b"\n", _TAIL)
        first = parts[0]
        if b"\n" in first:  # more lines than the tail keeps: the earlier ones drop out anyway
            first = first[first.rfind(b"\n") + 1:]
        else:
            first = self.partial + first
        self.tail.append(first[:_TAIL_BYTES])
        self.tail.extend(part[:_TAIL_BYTES] for part in parts[1:-1])
        self.partial = parts[-1][:_TAIL_BYTES]

    def _refresh(self, events, now, line):
        # The events on `line`, the line not yet ended before this feed, that
        # wait for it to settle were reopened: the Watcher found each again
        # if the line as it now stands still matches. Those it found take
        # their place; the others are dropped.
        if not self.pending:
            self.pending.extend([event, now] for event in events)
            return
        again, rest = {}, []
        for event in events:
            if event.line == line:
                again[event.name] = event
            else:
                rest.append(event)
        kept = _deque()
        for entry in self.pending:
            event = entry[0]
            if not event.complete and event.line == line:
                new = again.pop(event.name, None)
                if new is None:
                    self.history.append(event)
                    continue
                entry = [new, now]
            kept.append(entry)
        # The line's events found for the first time follow the old ones.
        kept.extend([event, now] for event in again.values())
        kept.extend([event, now] for event in rest)
        self.pending = kept

    def _reopen(self):
        line = self.watcher.line
        for event, _ in self.pending:
            if not event.complete and event.line == line:
                self.watcher.reopen(event.name)
        return line

    def feed(self, data, now):
        self._keep_tail(data)
        line = self._reopen()
        self._refresh(self.watcher.feed(data), now, line)

    def eof(self, now):
        if self.partial:
            self.tail.append(self.partial)
            self.partial = b""
        line = self._reopen()
        self._refresh(self.watcher.close(), now, line)
        self.ended = True

    def check(self, names):
        unknown = [name for name in names if name not in self.names]
        if unknown:
            raise ValueError(f"no pattern named {', '.join(map(repr, unknown))} in this session")

    def wait(self, names, timeout, settle, now):
        self.check(names)
        return _Wait(self, frozenset(names), names, timeout, settle, now)


class _Wait:
    """One expect() call on the core."""

    def __init__(self, core, wanted, names, timeout, settle, now):
        if settle < 0:
            raise ValueError("settle must not be negative")
        self.core, self.wanted, self.names = core, wanted, tuple(names)
        self.timeout, self.settle = timeout, settle
        self.deadline = None if timeout is None else now + timeout
        self.read = False  # whether output was read for this call: timeout=0 still looks once

    def step(self, now):
        """The event expect() returns, or the seconds to wait for more
        output (None: no limit). Raises Timeout or Closed."""
        core = self.core
        pending, history, wanted = core.pending, core.history, self.wanted
        settles = None
        while pending:
            event, seen = pending[0]
            if wanted and event.name not in wanted:
                history.append(pending.popleft()[0])
                continue
            if event.complete or not self.settle or now - seen >= self.settle:
                pending.popleft()
                history.append(event)
                return core.hide_event(event)
            settles = seen + self.settle
            break
        if core.ended and settles is None:
            what = "any event" if not self.names else ", ".join(self.names)
            raise core.failure(Closed, f"the output ended before {what}", self.names)
        if self.deadline is not None and now >= self.deadline and self.read:
            what = "any event" if not self.names else ", ".join(self.names)
            raise core.failure(Timeout, f"no {what} within {self.timeout} s", self.names)
        until = settles if self.deadline is None else min(settles or self.deadline, self.deadline)
        return None if until is None else max(0.0, until - now)


class _Login:
    """The dialogue of login(), without I/O: given each event, it says what
    to send, or that the login is done, or raises."""

    def __init__(self, core, username, password, accept_new_host_key, kinds):
        table = {**_host_patterns.KINDS, **(kinds or {})}
        for name, kind in (kinds or {}).items():
            if kind not in _KINDS:
                raise ValueError(f"kind of {name!r} must be one of {', '.join(sorted(_KINDS))}, not {kind!r}")
        core.check(list(kinds or ()))
        self.core = core
        self.kinds = {name: table.get(name, "other") for name in core.names}
        self.names = tuple(name for name, kind in self.kinds.items() if kind not in ("other", "banner"))
        self.username, self.password = username, password
        self.accept = accept_new_host_key
        self.answered = set()  # the kinds answered

    def step(self, event):
        """The bytes to send, None to go on, or the event that ends the login."""
        kind = self.kinds[event.name]
        shown = self.core.hide(event.text, unfinished=not event.complete).rstrip("\n")
        if kind in _WAITING and event.complete:
            return None
        if kind == "prompt":
            return event
        if kind in ("username", "password"):
            if kind in self.answered:
                raise LoginFailed("prompt repeated", shown)
            answer = self.username if kind == "username" else self.password
            if answer is None:
                raise ValueError(f"the far end asks for a {'user name' if kind == 'username' else 'password'} "
                                 f"({event.name}: {_shown(shown)}), and login() was given none")
            self.answered.add(kind)
            answer = _encode(answer)
            if kind == "password":
                self.core.secret(answer)
            return answer + b"\n"
        if kind == "question":
            if event.name == "host_key_question":
                if not self.accept:
                    raise HostKeyUnknown(event.name, shown)
                self.answered.add(kind)
                return b"yes\n"
            raise Unexpected(event.name, shown)
        if kind == "passphrase":
            raise Unexpected(event.name, shown)
        if kind == "failed":
            raise (HostKeyChanged if event.name == "host_key_failed" else LoginFailed)(event.name, shown)
        if kind == "closed":
            line = self.core.line()
            raise Closed(f"{event.name}: {_shown(shown)}", self.names, line, self.core.lines())
        if kind == "pager":
            # A pager blocks the dialogue until it is answered; a space shows the next page.
            return b" "
        return None


class _Base:
    # What both sessions share besides the core: the state and what shows it.

    def _setup(self, patterns, clean):
        self._core = _Expect(patterns, clean)
        self._proc = None  # a spawned program
        self._closed = False

    @property
    def events(self):
        """The last events read, returned or passed over, oldest first."""
        return tuple(map(self._core.hide_event, self._core.history))

    @property
    def patterns(self):
        """The names of the session's patterns, in their order."""
        return self._core.names

    @property
    def pid(self):
        """The spawned program's process id (None for another transport)."""
        return None if self._proc is None else self._proc.pid

    @property
    def exitstatus(self):
        """The spawned program's exit status once reaped (minus the signal's
        number if a signal ended it); None before, or for another transport."""
        return None if self._proc is None else self._proc.returncode

    def _prepare(self, data, secret):
        if self._closed:
            raise ValueError("send() on a closed session")
        data = _encode(data)
        if secret:
            self._core.secret(data)
        return data

    # The steps of expect() and send(), which the sync and the async session
    # each drive with a loop of their own: a step yields how long to wait
    # for output (or to write), and is sent what was read (or written).

    def _expecting(self, names, timeout, settle):
        """Yields the seconds to wait for output (None: no limit); is sent
        the bytes read, None for none yet, b"" at the end; returns the event."""
        core = self._core
        clock = _time.monotonic
        wait = core.wait(names, timeout, settle, clock())
        while True:
            left = wait.step(clock())
            if type(left) is _Event:
                return left
            if self._closed:
                raise core.failure(Closed, "the session is closed", names)
            data = yield left
            wait.read = True
            if data is None:
                continue
            if data:
                core.feed(data, clock())
            else:
                core.eof(clock())

    def _sending(self, data, secret, timeout):
        """Yields (bytes still to write, seconds left); is sent how many
        were written, or None for all of them written but not drained in
        time."""
        data = memoryview(self._prepare(data, secret))
        deadline = None if timeout is None else _time.monotonic() + timeout
        while data:
            left = None if deadline is None else deadline - _time.monotonic()
            if left is not None and left <= 0:
                raise self._core.failure(Timeout, f"{len(data)} bytes not sent within {timeout} s", ())
            sent = yield data, left
            if sent is None:
                raise self._core.failure(Timeout, f"the output was not drained within {timeout} s", ())
            data = data[sent:]

    def __repr__(self):
        state = "closed" if self._closed else "open"
        what = f"pid={self._proc.pid}" if self._proc is not None else self._io.kind
        return f"<{type(self).__name__} {what} line={self._core.watcher.line} {state}>"


# -- pseudo-terminals

def _take_terminal():
    # In the child, after setsid: the pty on fd 0 becomes its controlling
    # terminal, as ssh and login(1) want one.
    _fcntl.ioctl(0, _termios.TIOCSCTTY, 0)


def _spawn(argv, env, dimensions):
    if isinstance(argv, (str, bytes)):
        raise TypeError("argv must be a sequence of arguments, not a string")
    master, slave = _os.openpty()
    try:
        rows, cols = dimensions
        _fcntl.ioctl(slave, _termios.TIOCSWINSZ, _struct.pack("HHHH", rows, cols, 0, 0))
        proc = _subprocess.Popen(list(argv), stdin=slave, stdout=slave, stderr=slave, env=env,
                                start_new_session=True, preexec_fn=_take_terminal)
    except BaseException:
        _os.close(master)
        raise
    finally:
        _os.close(slave)
    _os.set_blocking(master, False)
    return master, proc


def _hang_up(proc, grace=_GRACE):
    """SIGHUP to the program's process group, SIGKILL after `grace`; reaped."""
    if proc.poll() is None and grace:
        try:
            _os.killpg(proc.pid, _signal.SIGHUP)
        except ProcessLookupError:
            pass
        try:
            proc.wait(grace)
        except _subprocess.TimeoutExpired:
            pass
    if proc.poll() is None:
        try:
            _os.killpg(proc.pid, _signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()


def _ended(exc):
    # EIO: a pty whose other side closed; a reset connection ends too.
    if exc.errno == _errno.EIO or isinstance(exc, ConnectionResetError):
        return b""
    raise exc


# -- sync transports: read(size, timeout) -> bytes, b"" at the end, None if
# nothing came; write(data, timeout) -> bytes written; close()

def _read_now(fd, size):
    """What a non-blocking descriptor gives now: bytes, b"" at the end of
    the output, None for nothing yet."""
    try:
        return _os.read(fd, size)
    except BlockingIOError:
        return None
    except OSError as exc:
        return _ended(exc)


class _Fd:
    kind = "fd"

    def __init__(self, fd, owner=None):
        self.fd = fd
        self._owner = owner  # an object whose fileno() this is: it closes it
        _os.set_blocking(fd, False)
        self._poll = None

    def _wait(self, events, timeout):
        if self._poll is None:
            self._poll = _select.poll()
            self._poll.register(self.fd, events)
            self._events = events
        elif self._events != events:
            self._poll.modify(self.fd, events)
            self._events = events
        return self._poll.poll(None if timeout is None else max(0, int(timeout * 1000 + 0.999)))

    def read(self, size, timeout):
        data = _read_now(self.fd, size)
        if data is None and self._wait(_select.POLLIN, timeout):
            data = _read_now(self.fd, size)
        return data

    def write(self, data, timeout):
        try:
            return _os.write(self.fd, data)
        except BlockingIOError:
            self._wait(_select.POLLOUT, timeout)
            return 0

    def close(self):
        if self._owner is not None:
            self._owner.close()
        else:
            _os.close(self.fd)


class _Channel:
    """An object with fileno(), recv() and send(): a socket, a paramiko
    channel. Only reading is polled: paramiko's fileno() never reports
    writability; a write waits through settimeout()."""

    kind = "socket"

    def __init__(self, channel):
        self.channel = channel
        self._poll = _select.poll()
        self._poll.register(channel.fileno(), _select.POLLIN)
        self._settimeout = getattr(channel, "settimeout", None)

    def read(self, size, timeout):
        if not self._poll.poll(None if timeout is None else max(0, int(timeout * 1000 + 0.999))):
            return None
        try:
            return self.channel.recv(size)
        except (BlockingIOError, TimeoutError):
            return None
        except ConnectionResetError:
            return b""

    def write(self, data, timeout):
        if self._settimeout is not None:
            self._settimeout(timeout)
        try:
            return self.channel.send(data)
        except (BlockingIOError, TimeoutError):
            return 0

    def close(self):
        close = getattr(self.channel, "close", None)
        if close is not None:
            close()


class Session(_Base):
    """expect() and send() on a program's output and input.

    `transport`: an open file descriptor (pty, pipe, socket), or an object
    with fileno(), recv(n) and send(data) (a socket, a paramiko channel);
    the Session makes a descriptor non-blocking and closes it (or calls the
    object's close()) at close(). Session.spawn() runs a program on a new
    pseudo-terminal. `patterns`: a mapping of names to texts; None is the
    core set and kavril.host_patterns, core names first. `clean`: terminal
    escape sequences and control bytes are removed before a line is
    searched.

    A Session is for one thread at a time: nothing in it is locked.
    """

    read_size = 4096

    def __init__(self, transport, patterns=None, *, clean=True):
        self._setup(patterns, clean)
        if isinstance(transport, int):
            self._io = _Fd(transport)
        elif callable(getattr(transport, "recv", None)) and callable(getattr(transport, "send", None)):
            self._io = _Channel(transport)
        elif callable(getattr(transport, "fileno", None)):
            self._io = _Fd(transport.fileno(), transport)
        else:
            raise TypeError("transport must be a file descriptor or have fileno(), recv() and send(), "
                            f"not {type(transport).__name__}")

    @classmethod
    def spawn(cls, argv, *, env=None, dimensions=(24, 80), patterns=None, clean=True):
        """Runs argv on a new pseudo-terminal of `dimensions` (rows, columns),
        as the session leader with the pty as its controlling terminal."""
        session = cls.__new__(cls)
        session._setup(patterns, clean)  # bad patterns fail before the program starts
        master, session._proc = _spawn(argv, env, dimensions)
        session._io = _Fd(master)
        return session

    def expect(self, *names, timeout=30.0, settle=0.0):
        """The next event, in stream order, named one of `names` (any name
        when none is given); the events passed over go to `events`.

        `settle`: an event on a line not yet ended is returned only after
        `settle` seconds without new bytes on it, and only if the line as it
        then stands still matches; otherwise it is dropped. Raises Timeout
        after `timeout` seconds (None: no limit), Closed at the end of the
        output, ValueError for a name the session has no pattern for."""
        steps = self._expecting(names, timeout, settle)
        try:
            left = next(steps)
            while True:
                left = steps.send(self._io.read(self.read_size, left))
        except StopIteration as done:
            return done.value

    def send(self, data, *, secret=False, timeout=30.0):
        """Writes bytes, or str as UTF-8, all of it within `timeout` seconds
        (Timeout otherwise). A secret never shows in the session's messages,
        exceptions, repr or history, nor in the far end's echo of it."""
        steps = self._sending(data, secret, timeout)
        try:
            rest, left = next(steps)
            while True:
                rest, left = steps.send(self._io.write(rest, left))
        except StopIteration:
            pass

    def sendline(self, text="", *, secret=False, timeout=30.0):
        """send() of text and a line feed."""
        self.send(self._prepare(text, secret) + b"\n", timeout=timeout)

    def login(self, username=None, password=None, *, timeout=30.0, accept_new_host_key=False, kinds=None):
        """Answers a login dialogue from the kinds of its events
        (kavril.host_patterns.KINDS, and `kinds` for this call) until the
        shell prompt after the last answer, and returns that event.

        A prompt counts once nothing follows it for a moment (it waits for
        input); pagers are answered with a space. Raises LoginFailed,
        HostKeyUnknown, HostKeyChanged or Unexpected (all LoginError),
        Closed, Timeout when no event moves the dialogue on within
        `timeout`, and ValueError when asked for a user name or password it
        was not given. The password is sent as a secret."""
        dialog = _Login(self._core, username, password, accept_new_host_key, kinds)
        while True:
            event = self.expect(*dialog.names, timeout=timeout, settle=_LOGIN_SETTLE)
            action = dialog.step(event)
            if type(action) is _Event:
                return self._core.hide_event(action)
            if action is not None:
                self.send(action, timeout=timeout)

    def close(self):
        """Closes the transport; a spawned program gets SIGHUP, SIGKILL after
        a short grace, and is reaped (exitstatus). Closing again does nothing."""
        if self._closed:
            return
        self._closed = True
        try:
            self._io.close()
        finally:
            if self._proc is not None:
                _hang_up(self._proc)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# -- async transports: the same calls, awaited

class _AsyncFd:
    kind = "fd"

    def __init__(self, fd):
        self.fd = fd
        _os.set_blocking(fd, False)

    async def _ready(self, add, remove, timeout):
        loop = _asyncio.get_running_loop()
        ready = loop.create_future()
        add(self.fd, lambda: ready.done() or ready.set_result(None))
        try:
            async with _asyncio.timeout(timeout):
                await ready
            return True
        except TimeoutError:
            return False
        finally:
            remove(self.fd)

    async def read(self, size, timeout):
        data = _read_now(self.fd, size)
        if data is None:
            loop = _asyncio.get_running_loop()
            if await self._ready(loop.add_reader, loop.remove_reader, timeout):
                data = _read_now(self.fd, size)
        return data

    async def write(self, data, timeout):
        try:
            return _os.write(self.fd, data)
        except BlockingIOError:
            loop = _asyncio.get_running_loop()
            await self._ready(loop.add_writer, loop.remove_writer, timeout)
            return 0

    async def close(self):
        _os.close(self.fd)


class _Streams:
    """A reader with read(n) and a writer with write() and drain():
    asyncio's streams, asyncssh's process streams in bytes mode."""

    kind = "streams"

    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer

    async def read(self, size, timeout):
        try:
            async with _asyncio.timeout(timeout):
                data = await self.reader.read(size)
        except TimeoutError:
            return None
        except ConnectionResetError:
            return b""
        if isinstance(data, str):
            raise TypeError("the reader gives str: open it in bytes mode (asyncssh: encoding=None)")
        return data

    async def write(self, data, timeout):
        self.writer.write(bytes(data))
        try:
            async with _asyncio.timeout(timeout):
                await self.writer.drain()
        except TimeoutError:
            return None  # written into the stream, not drained in time
        return len(data)

    async def close(self):
        close = getattr(self.writer, "close", None)
        if close is not None:
            close()
        wait_closed = getattr(self.writer, "wait_closed", None)
        if wait_closed is not None:
            try:
                async with _asyncio.timeout(_GRACE):
                    await wait_closed()
            except (TimeoutError, OSError):
                pass


class AsyncSession(_Base):
    """Session with await, for asyncio: AsyncSession(reader, writer) on
    streams whose reader has read(n) and whose writer has write() and
    drain() (asyncio's streams; asyncssh's process.stdout and process.stdin
    from create_process(..., encoding=None)), or AsyncSession.spawn(argv)
    on a new pseudo-terminal read through the event loop.

    An AsyncSession is for one task at a time: nothing in it is locked.
    """

    read_size = 4096

    def __init__(self, reader, writer, patterns=None, *, clean=True):
        self._setup(patterns, clean)
        self._io = _Streams(reader, writer)

    @classmethod
    def spawn(cls, argv, *, env=None, dimensions=(24, 80), patterns=None, clean=True):
        """Runs argv on a new pseudo-terminal, as Session.spawn() does; its
        output is read through the running event loop."""
        session = cls.__new__(cls)
        session._setup(patterns, clean)
        master, session._proc = _spawn(argv, env, dimensions)
        session._io = _AsyncFd(master)
        return session

    async def expect(self, *names, timeout=30.0, settle=0.0):
        """Session.expect(), awaited."""
        steps = self._expecting(names, timeout, settle)
        try:
            left = next(steps)
            while True:
                left = steps.send(await self._io.read(self.read_size, left))
        except StopIteration as done:
            return done.value

    async def send(self, data, *, secret=False, timeout=30.0):
        """Session.send(), awaited."""
        steps = self._sending(data, secret, timeout)
        try:
            rest, left = next(steps)
            while True:
                rest, left = steps.send(await self._io.write(rest, left))
        except StopIteration:
            pass

    async def sendline(self, text="", *, secret=False, timeout=30.0):
        """Session.sendline(), awaited."""
        await self.send(self._prepare(text, secret) + b"\n", timeout=timeout)

    async def login(self, username=None, password=None, *, timeout=30.0, accept_new_host_key=False,
                    kinds=None):
        """Session.login(), awaited."""
        dialog = _Login(self._core, username, password, accept_new_host_key, kinds)
        while True:
            event = await self.expect(*dialog.names, timeout=timeout, settle=_LOGIN_SETTLE)
            action = dialog.step(event)
            if type(action) is _Event:
                return self._core.hide_event(action)
            if action is not None:
                await self.send(action, timeout=timeout)

    async def close(self):
        """Session.close(), awaited: the grace after SIGHUP is waited out on
        the event loop."""
        if self._closed:
            return
        self._closed = True
        try:
            await self._io.close()
        finally:
            proc = self._proc
            if proc is not None:
                if proc.poll() is None:
                    try:
                        _os.killpg(proc.pid, _signal.SIGHUP)
                    except ProcessLookupError:
                        pass
                    end = _time.monotonic() + _GRACE
                    while proc.poll() is None and _time.monotonic() < end:
                        await _asyncio.sleep(0.01)
                _hang_up(proc, 0)

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        await self.close()
