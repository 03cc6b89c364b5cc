"""Session and AsyncSession: the public calls over the expect core and a
transport. Every operation is one generator of steps (_steps), shared by
both: Session drives the steps with blocking calls, AsyncSession with
awaited ones.
"""

import asyncio as _asyncio
import socket as _socket
import time as _time
import warnings as _warnings

from kavril.watch import Event as _Event

from ._commands import _interrupting, _running
from ._configure import _configuring
from ._core import _Expect, _seconds
from ._errors import Closed, ConnectFailed, Timeout
from ._login import _elevating, _logging_in
from ._patterns import _watch
from ._prompt import _learning
from ._record import recording as _recording
from ._replay import Replay as _Replay
from ._steps import _READ, _WRITE
from . import _refusals, _ssh
from ._telnet import BRK as _BRK, IAC as _IAC, _Telnet
from ._transcript import _Transcript
from ._transports import (_AsyncFd, _Channel, _encode, _Fd, _gone, _hang_up, _hang_up_async, _kill, _spawn,
                          _Streams, _TelnetSocket, _TelnetStreams)

_NEWLINES = ("\n", "\r", "\r\n")


class _Base:
    # What both sessions share: the state, what shows it, and the steps.

    read_size = 4096

    def _setup(self, patterns, clean, newline="\n", log=None, log_raw=False, errors=None, record=None,
               dimensions=None):
        if not isinstance(newline, str) or newline not in _NEWLINES:
            raise ValueError(f"newline must be one of {', '.join(map(repr, _NEWLINES))}, not {newline!r}")
        self._core = _Expect(patterns, clean, _refusals.selection(errors))
        if log is not None:
            self._core.log = _Transcript(log, log_raw, self._core.secrets)
        self._newline = newline.encode()
        self._proc = None  # a spawned program
        self._closed = False
        self._clock = _time.monotonic
        self._record = None if record is None else (record, dimensions)

    def _use(self, io):
        # The transport, wrapped to record it where record= asks; a transport
        # with a clock of its own (a replay's) is the session's clock too.
        clock = getattr(io, "clock", None)
        if clock is not None:
            self._clock = clock
        attach = getattr(io, "attach", None)
        if attach is not None:
            attach(self._core.secrets)  # a replay compares the sends with the secrets in place
        if self._record is not None:
            (to, dimensions), self._record = self._record, None
            io = _recording(io, to, self._clock, self._core.secrets, self._newline.decode(), dimensions)
        self._io = io

    @property
    def events(self):
        """The last events read, returned or passed over, oldest first."""
        return tuple(map(self._core.secrets.hide_event, self._core.history))

    @property
    def prompt(self):
        """The prompt learnt by login() or learn_prompt(), as the searched
        text holds it; None before."""
        return self._core.prompt

    @property
    def prompts(self):
        """The prompts the session stood at, the one it stands at last: an
        elevate() (or a login from the shell) adds one, and leaving it
        (exit, disable) is known by the one below."""
        return tuple(self._core.prompts)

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

    def watch(self, name, text, *, kind="other"):
        """Adds the pattern `text` (a str or compiled pattern) named `name` of
        `kind` (one of kavril.host_patterns.KINDS's kinds, or "other") to the
        live session: it fires from the next bytes read on, the line not yet
        ended searched by it too. ValueError for a name the session has
        already, and for "prompt", the learnt prompt's, which the session
        keeps."""
        _watch(self._core, name, text, kind)

    def _prepare(self, data, secret):
        if self._closed:
            raise ValueError("send() on a closed session")
        data = _encode(data)
        if secret:
            self._core.secrets.add(data)
        return data

    def _expecting(self, names, timeout, settle, masked=True):
        """The steps of expect(); returns the event, `masked` as the session
        shows it (login() compares and learns from it as it came).
        `settle`: seconds per pattern name, as _Expect.settles() gives them."""
        timeout = _seconds(timeout, "timeout")
        core = self._core
        clock = self._clock
        now = clock()
        wait = core.wait(names, timeout, settle, now)
        step, feed = wait.step, core.feed
        while True:
            left = step(now)
            if type(left) is _Event:
                if left.name == "prompt":
                    core.at_prompt = True
                return core.secrets.hide_event(left) if masked else left
            if self._closed:
                raise core.failure(Closed, "the session is closed", names)
            data = yield _READ, left
            wait.read = True
            now = clock()  # once a read: what it brought was read then
            if data:
                feed(data, now)
            elif data is not None:
                core.eof(now)

    def _sending(self, data, secret, timeout):
        """The steps of send()."""
        timeout = _seconds(timeout, "timeout")
        data = memoryview(self._prepare(data, secret))
        core = self._core
        core.at_prompt = False  # what the far end shows next answers this
        core.sent = (core.watcher.line, core.secrets.position)
        tap = getattr(self._io, "sending", None)
        if tap is not None:
            tap(data)  # a recording's or a replay's, which may refuse it: before anything of it is written
        if self._core.log is not None:
            self._core.log.sent(data, secret)  # as handed over: a secret whole, before any part is written
        clock = self._clock
        deadline = None if timeout is None else clock() + timeout
        while data:
            left = None if deadline is None else deadline - clock()
            if left is not None and left <= 0:
                raise self._core.failure(Timeout, f"{len(data)} bytes not sent within {timeout} s", ())
            sent = yield _WRITE, data, left
            if sent is None:
                raise self._core.failure(Timeout, f"the output was not drained within {timeout} s", ())
            data = data[sent:]

    def _close_log(self):
        # The transcript's end, before the transport's: it may raise (propagated), the close goes on.
        if self._core.log is not None:
            log, self._core.log = self._core.log, None
            log.close()

    def _line(self, text, secret):
        return self._prepare(text, secret) + self._newline

    def _write_failed(self, steps, exc):
        # The step after a write that raised: a far end that has gone is
        # Closed, raised where the steps wrote, as a read of it ends in Closed.
        if not _gone(exc):
            raise exc
        closed = self._core.failure(Closed, f"the far end is gone ({exc})", ())
        closed.__cause__ = exc
        return steps.throw(closed)

    def _breaking(self, timeout):
        """The steps of send_break(): IAC BRK as it is, not as data (a
        write step whose fourth item, raw, only a telnet transport takes;
        the transcript has no record of it)."""
        timeout = _seconds(timeout, "timeout")
        if self._closed:
            raise ValueError("send_break() on a closed session")
        if getattr(self._io, "telnet", None) is None:
            raise ValueError(f"send_break() needs a telnet session (Session.telnet()), not one on {self._io.kind!r}")
        self._core.at_prompt = False
        sent = yield _WRITE, bytes((_IAC, _BRK)), timeout, True
        if sent is None:
            raise self._core.failure(Timeout, f"the break was not sent within {timeout} s", ())

    def _ended(self):
        # Whether close() is done: the transport closed and a spawned program reaped.
        return self._closed and (self._proc is None or self._proc.returncode is not None)

    def __del__(self):
        # Dropped unclosed, as subprocess.Popen warns of a child still
        # running: the transport is closed and the program killed and reaped
        # here, without the grace that close() gives it. Nothing is raised:
        # at the interpreter's end, part of this may be gone already.
        if not hasattr(self, "_io") or self._ended():
            return
        try:
            if not self._closed:
                self._closed = True
                self._io._drop()
        except Exception:
            pass
        finally:
            try:
                if self._proc is not None:
                    _kill(self._proc)
            except Exception:
                pass
        _warnings.warn(f"unclosed session {self!r}", ResourceWarning, source=self)

    def __repr__(self):
        state = "closed" if self._closed else "open"
        what = f"pid={self._proc.pid}" if self._proc is not None else self._io.kind
        return f"<{type(self).__name__} {what} line={self._core.watcher.line} {state}>"


class Session(_Base):
    """expect() and send() on a program's output and input.

    `transport`: an open file descriptor (pty, pipe, socket), or an object
    with fileno(), recv(n) and send(data) (a socket, a paramiko channel);
    the Session makes a descriptor non-blocking and closes it (or calls the
    object's close()) at close(). Session.spawn() runs a program on a new
    pseudo-terminal, Session.telnet() connects to a telnet server.
    `patterns`: a mapping of names to texts; None is the core set and
    kavril.host_patterns, core names first. `clean`: terminal
    escape sequences and control bytes are removed before a line is
    searched. `newline`: what sendline() ends a line with ("\n"; consoles
    and some devices want "\r"). `log`: a transcript of what is read and
    sent, in order, secrets hidden: a binary file, a text file, or a
    callable log(kind, data) with kind "read" or "sent" and data str
    (bytes with `log_raw`); cleaned of terminal control unless `log_raw`.
    A file holds the reads as they are and each send as a line of its own,
    "\\n[sent] TEXT\\n", TEXT the bytes sent with their control escaped
    (\\\\, \\n, \\r, \\t, \\xHH). close() flushes it; an error it raises is
    passed on.

    A Session is for one thread at a time: nothing in it is locked, but
    a second thread's read into it while another is inside its Watcher
    raises RuntimeError rather than corrupt anything.
    """

    def __init__(self, transport, patterns=None, *, clean=True, newline="\n", log=None, log_raw=False,
                 errors=None, record=None):
        self._setup(patterns, clean, newline, log, log_raw, errors, record)
        own = getattr(transport, "_kavril_io", None)
        if own is not None:
            self._use(own(False))
        elif isinstance(transport, int):
            self._use(_Fd(transport))
        elif callable(getattr(transport, "recv", None)) and callable(getattr(transport, "send", None)):
            self._use(_Channel(transport))
        elif callable(getattr(transport, "fileno", None)):
            self._use(_Fd(transport.fileno(), transport))
        else:
            raise TypeError("transport must be a file descriptor or have fileno(), recv() and send(), "
                            f"not {type(transport).__name__}")

    @classmethod
    def spawn(cls, argv, *, env=None, dimensions=(24, 80), patterns=None, clean=True, newline="\n", log=None,
              log_raw=False, errors=None, record=None):
        """Runs argv on a new pseudo-terminal of `dimensions` (rows, columns),
        as the session leader with the pty as its controlling terminal."""
        session = cls.__new__(cls)
        # Bad patterns fail before the program starts.
        session._setup(patterns, clean, newline, log, log_raw, errors, record, dimensions)
        master, session._proc = _spawn(argv, env, dimensions)
        session._use(_Fd(master))
        return session

    @classmethod
    def telnet(cls, host, port=23, *, timeout=10.0, dimensions=(24, 80), term="vt100", patterns=None, clean=True,
               newline="\r\n", log=None, log_raw=False, errors=None, record=None):
        """Connects to a telnet server at host:port over TCP, with the
        negotiation done here (_telnet): the far end may echo and send
        8-bit data, go-ahead is suppressed, the window is `dimensions`
        (rows, columns) and the terminal type `term`; every other option is
        refused, our own BINARY among them. A far end that never negotiates (a console server's raw
        port) works as well. ConnectFailed (an OSError) within `timeout`
        seconds when the connection cannot be made."""
        session = cls.__new__(cls)
        session._setup(patterns, clean, newline, log, log_raw, errors, record, dimensions)
        telnet = _Telnet(dimensions, term)
        try:
            sock = _socket.create_connection((host, port), timeout=_seconds(timeout, "timeout"))
        except OSError as exc:
            raise ConnectFailed(host, port, exc) from exc
        session._use(_TelnetSocket(sock, telnet, f"{host}:{port}"))
        return session

    @classmethod
    def ssh(cls, host, port=22, **options):
        """Session.ssh(host, port=22, *, username=None, password=None,
        known_hosts="~/.ssh/known_hosts", accept_new_host_key=False,
        timeout=30.0, dimensions=(24, 80), term="vt100", patterns=None,
        clean=True, newline="\\n", log=None, log_raw=False, errors=None,
        wake=None, client_keys=(), agent_path=(), passphrase=None)

        Connects to host:port over SSH with paramiko, opens a shell on a pty
        of `dimensions` (rows, columns) and terminal type `term`, and logs in
        to its first prompt as login() does (a user name or password prompt
        in the shell is answered too; `wake` as login()'s); returns the
        session, whose close() closes the channel and the connection. The
        rest of the arguments are Session.spawn()'s.

        Authentication, with asyncssh's names: the key files of
        `client_keys` (() for the user's default ones; None for no public
        key at all, the agent's neither) and `passphrase` for an encrypted
        one, the agent at `agent_path` (() for $SSH_AUTH_SOCK, None for
        none), and `password` (str or bytes; None for none). The password and
        the passphrase never show in the session's messages, reprs or
        transcript, wherever the far end shows them.

        The host key is checked against `known_hosts`, the user's
        ~/.ssh/known_hosts by default, as ssh(1) does; None checks nothing,
        which lets anyone in the middle read the session and the password:
        unsafe. `timeout` bounds the whole call. Raises ConnectFailed when no
        SSH connection can be made (refused, no route, the name not
        resolved, the connection not made within `timeout`, the connection
        lost in the handshake); HostKeyUnknown for a host that has no key in
        the file, unless `accept_new_host_key`: its key is then added to the
        file, as ssh(1)'s StrictHostKeyChecking=accept-new does;
        HostKeyChanged for a host whose key in the file is another (never
        accepted); LoginFailed("permission_denied") when the server refuses
        authentication; Closed when it gives no shell or the shell ends
        before its prompt; Timeout when the whole call takes over `timeout`;
        and login()'s errors. The client library's error is the __cause__.
        ImportError when paramiko is not installed (AsyncSession.ssh() needs
        asyncssh instead)."""
        return _ssh.sync_ssh(cls, host, port, **options)

    @classmethod
    def replay(cls, source, *, speed=None, secrets=(), session=0, patterns=None, clean=True, log=None,
               log_raw=False, errors=None, record=None):
        """A session whose far end is a recording (record=), played back:
        kavril.testing.Replay(source, speed=, secrets=, session=) with the
        recording's newline. What the code sends departs from the recording:
        ReplayMismatch at once; more than it holds: ReplayExhausted."""
        replay = _Replay(source, speed=speed, secrets=secrets, session=session)
        return cls(replay, patterns, clean=clean, newline=replay.newline, log=log, log_raw=log_raw, errors=errors,
                   record=record)

    def _drive(self, steps):
        io, size = self._io, self.read_size
        try:
            step = next(steps)
            while True:
                if step[0] is _READ:
                    step = steps.send(io.read(size, step[1]))
                else:
                    try:
                        sent = io.write(*step[1:])
                    except OSError as exc:
                        step = self._write_failed(steps, exc)
                        continue
                    step = steps.send(sent)
        except StopIteration as done:
            return done.value

    def expect(self, *names, timeout=30.0, settle=None):
        """The next event, in stream order, named one of `names` (any name
        when none is given); the events passed over go to `events`.

        `settle`: an event on a line not yet ended is returned only after
        `settle` seconds without new bytes on it, and only if the line as it
        then stands still matches; otherwise it is dropped. None (the
        default): events of the prompt kind settle as login() lets them
        (a tenth of a second), the others not; 0: none settles. A prompt
        that came before the deadline is still let settle, past it if need
        be, for at most `settle`. Raises Timeout after `timeout` seconds
        (None: no limit), Closed at the end of the output, ValueError for a
        name the session has no pattern for."""
        return self._drive(self._expecting(names, timeout, self._core.settles(settle)))

    def send(self, data, *, secret=False, timeout=30.0):
        """Writes bytes, or str as UTF-8, all of it within `timeout` seconds
        (Timeout otherwise). A secret never shows in the session's messages,
        exceptions, repr or history, nor in the far end's echo of it."""
        self._drive(self._sending(data, secret, timeout))

    def sendline(self, text="", *, secret=False, timeout=30.0):
        """send() of text and the session's newline."""
        self._drive(self._sending(self._line(text, secret), False, timeout))

    def send_break(self, *, timeout=10.0):
        """Sends a telnet break (IAC BRK): a console's break, a device's
        interrupt. ValueError on a session that is not Session.telnet()'s."""
        self._drive(self._breaking(timeout))

    def login(self, username=None, password=None, *, timeout=30.0, accept_new_host_key=False, kinds=None,
              answers=None, wake=None):
        """Answers a login dialogue from the kinds of its events
        (kavril.host_patterns.KINDS, and `kinds` for this call) until the
        shell prompt after the last answer, learns that prompt (`prompt`)
        and returns its event.

        The user name and the password answer their prompts (the password
        as a secret); `answers` maps pattern names or kinds to further
        replies: a str is sent with the newline, bytes as they are (a
        single key); a pager gets a space, a console's "Press
        RETURN" a Return, and with `wake`, so does a silence of that many
        seconds with no prompt (three times at most). A shell prompt counts
        once a tenth of a second passes with nothing more on its line.

        A failure text before the last answer ends the login at once; after
        it, only once confirmed: by the prompt asked again, the end of the
        output, the end of `timeout`, or the prompt the session stood at
        before; a new prompt instead means it was output (a motd). Raises
        LoginFailed, PasswordChange, HostKeyUnknown, HostKeyChanged or
        Unexpected (all LoginError), Closed, Timeout when the whole login
        takes over `timeout` seconds, and ValueError when asked for a user
        name or password it was not given."""
        return self._drive(_logging_in(self, username, password, timeout, accept_new_host_key, kinds, answers,
                                       wake))

    def elevate(self, command, password=None, *, timeout=30.0):
        """Sends `command` ("enable" on a device, "su -" or "sudo -i" on a
        host), answers its password prompt with `password` (a secret),
        learns the new prompt and returns its event. Refused (a failure
        text, the prompt asked again, or the old prompt back): LoginFailed;
        otherwise as login()."""
        return self._drive(_elevating(self, command, password, timeout))

    def learn_prompt(self, *, timeout=10.0):
        """Learns the prompt of a session that did not log in through
        login(): sends a Return (the session's newline), and takes the line
        that comes back when it is the line the Return was typed on: at once
        where the far end's line editor took the Return and reads again
        (bracketed paste off, then on), or where the line before the Return
        was known whole; otherwise once the output is quiet, when two
        Returns in a row give the same. Returns it (also `prompt`); watches
        for it from then on as the pattern "prompt" (kind "prompt"). Raises
        Timeout, Closed."""
        return self._drive(_learning(self, timeout))

    def interrupt(self, data=b"\x03", *, timeout=10.0):
        """Sends `data` (Ctrl-C; a device's break, or "q" for a pager), and
        reads what follows to the prompt, once the output is quiet: after a
        run() that timed out, say. Returns the prompt. Raises Timeout,
        Closed, Unexpected (a pager or question on the way), and ValueError
        before a prompt is learnt."""
        return self._drive(_interrupting(self, data, timeout))

    def run(self, command, *, timeout=30.0, answers=None, pager=" ", pager_end="q", max_output=64 * 2**20,
            check=False, errors=None, status=False):
        """Sends `command` with the session's newline at the learnt prompt
        (learnt first, as learn_prompt() does, if there is none), and reads
        its output to the prompt; returns a Result. A command of several
        lines (a loop, a here-document) has the echo of each left out.
        Where input was sent since the far end last showed the prompt (a
        sendline(), a run() that raised), what is pending is read to the
        prompt first. The prompt is taken as _reach tells: on a line after
        the command's, at once where the line is exactly one of `prompts`,
        after a tenth of a second of quiet for another mode or path, for
        one that ends output without a line feed, and for a changed host
        name.

        Pagers met on the way (kind "pager") are answered with `pager`, and
        a pager's end (kind "pager_end": less's and man's "(END)") with
        `pager_end`, which quits it; both are left out of the output with
        their erase; None for either raises Unexpected at once instead.
        Questions (kind "question") and password prompts (kinds "password"
        and "passphrase", answered as a secret) are answered from `answers`,
        pattern names or kinds to replies: a str is sent with the newline,
        bytes as they are (a single key); Unexpected at once for one it has
        no answer to. At most `max_output` bytes of output (after the echo,
        before the prompt) are kept, the rest read and dropped
        (Result.truncated). Timeout after `timeout` seconds in all, Closed
        at the end of the output; each exception's `output` holds the
        output read so far. A full-screen program (vi, top) times out with
        its screen in `output`: send() what leaves it, then
        expect("prompt").

        Result.errors holds the error texts (kind "error") found on the
        output's lines, of the session's set or of `errors` for this call
        (see _refusals); status=True reads a shell's exit status in the same
        round trip (Result.status), the command's line followed by a printf
        of $? that shows nowhere. check=True raises CommandFailed when the
        result is not ok: a refusal, or a status other than 0."""
        return self._drive(_running(self, command, timeout, answers, pager, pager_end, max_output, check, errors,
                                    status))

    def configure(self, lines, *, enter="configure terminal", leave="end", commit=None, abort=None,
                  stop_on_error=True, timeout=30.0, errors=None, secrets=()):
        """Enters configuration mode with `enter` (a refusal of it is a
        failure), sends each of `lines` with run() (a str of lines or an
        iterable; blank lines and "!" comments left out; a banner's block as
        one), then `commit` if given, and leaves with `leave` for the prompt
        it started from; returns a ConfigResult. A refused line (an error
        text on its output, of the session's set or `errors`) with
        stop_on_error: no line more is sent, `abort` runs if given, the
        session leaves configuration mode, and ConfigFailed carries the
        result. `secrets`: texts inside the lines (a password of
        `username x secret y`) masked as a password is. `timeout` is each
        line's."""
        return self._drive(_configuring(self, lines, enter, leave, commit, abort, stop_on_error, timeout, errors,
                                        secrets))

    def close(self):
        """Closes the transport. A spawned program's process group gets
        SIGHUP, then SIGKILL once the program has ended or after a short
        grace (what ignored the hangup goes too), and the program is reaped
        (exitstatus). Interrupted (Ctrl-C), it still kills and reaps. Closing
        again does nothing."""
        try:
            if not self._closed:
                self._closed = True
                try:
                    self._close_log()
                finally:
                    self._io.close()
        finally:
            if self._proc is not None and self._proc.returncode is None:
                _hang_up(self._proc)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class AsyncSession(_Base):
    """Session with await, for asyncio: AsyncSession(reader, writer) on
    streams whose reader has read(n) and whose writer has write() and
    drain() (asyncio's streams; asyncssh's process.stdout and process.stdin
    from create_process(..., encoding=None)), AsyncSession.spawn(argv)
    on a new pseudo-terminal read through the event loop, or
    `await AsyncSession.telnet(host)`.

    An AsyncSession is for one task at a time: nothing in it is locked.
    """

    def __init__(self, reader, writer, patterns=None, *, clean=True, newline="\n", log=None, log_raw=False,
                 errors=None, record=None):
        self._setup(patterns, clean, newline, log, log_raw, errors, record)
        own = getattr(reader, "_kavril_io", None)
        self._use(own(True) if own is not None else _Streams(reader, writer))

    @classmethod
    def spawn(cls, argv, *, env=None, dimensions=(24, 80), patterns=None, clean=True, newline="\n", log=None,
              log_raw=False, errors=None, record=None):
        """Runs argv on a new pseudo-terminal, as Session.spawn() does; its
        output is read through the running event loop."""
        session = cls.__new__(cls)
        session._setup(patterns, clean, newline, log, log_raw, errors, record, dimensions)
        master, session._proc = _spawn(argv, env, dimensions)
        session._use(_AsyncFd(master))
        return session

    @classmethod
    async def telnet(cls, host, port=23, *, timeout=10.0, dimensions=(24, 80), term="vt100", patterns=None,
                     clean=True, newline="\r\n", log=None, log_raw=False, errors=None, record=None):
        """Session.telnet(), awaited: `await AsyncSession.telnet(host)`."""
        session = cls.__new__(cls)
        session._setup(patterns, clean, newline, log, log_raw, errors, record, dimensions)
        telnet = _Telnet(dimensions, term)
        try:
            async with _asyncio.timeout(_seconds(timeout, "timeout")):
                reader, writer = await _asyncio.open_connection(host, port)
        except TimeoutError as exc:
            raise ConnectFailed(host, port, TimeoutError("timed out")) from exc
        except OSError as exc:
            raise ConnectFailed(host, port, exc) from exc
        session._use(_TelnetStreams(reader, writer, telnet, f"{host}:{port}"))
        return session

    @classmethod
    async def ssh(cls, host, port=22, **options):
        """Session.ssh() on asyncssh, awaited:
        `s = await AsyncSession.ssh(host, username=..., password=...)`, with
        the same arguments (`client_keys` may hold asyncssh's keys as well as
        key files) and the same errors, asyncssh's as their __cause__
        (PermissionDenied, HostKeyNotVerifiable, ConnectionLost...).
        ImportError when asyncssh is not installed."""
        return await _ssh.async_ssh(cls, host, port, **options)

    @classmethod
    def replay(cls, source, *, speed=None, secrets=(), session=0, patterns=None, clean=True, log=None,
               log_raw=False, errors=None, record=None):
        """Session.replay(), for await: no I/O is made, so it is not
        awaited itself."""
        replay = _Replay(source, speed=speed, secrets=secrets, session=session)
        return cls(*replay.streams(), patterns, clean=clean, newline=replay.newline, log=log, log_raw=log_raw,
                   errors=errors, record=record)

    async def _drive(self, steps):
        io, size = self._io, self.read_size
        try:
            step = next(steps)
            while True:
                if step[0] is _READ:
                    step = steps.send(await io.read(size, step[1]))
                else:
                    try:
                        sent = await io.write(*step[1:])
                    except OSError as exc:
                        step = self._write_failed(steps, exc)
                        continue
                    step = steps.send(sent)
        except StopIteration as done:
            return done.value

    async def expect(self, *names, timeout=30.0, settle=None):
        """Session.expect(), awaited."""
        return await self._drive(self._expecting(names, timeout, self._core.settles(settle)))

    async def send(self, data, *, secret=False, timeout=30.0):
        """Session.send(), awaited."""
        await self._drive(self._sending(data, secret, timeout))

    async def sendline(self, text="", *, secret=False, timeout=30.0):
        """Session.sendline(), awaited."""
        await self._drive(self._sending(self._line(text, secret), False, timeout))

    async def send_break(self, *, timeout=10.0):
        """Session.send_break(), awaited."""
        await self._drive(self._breaking(timeout))

    async def login(self, username=None, password=None, *, timeout=30.0, accept_new_host_key=False,
                    kinds=None, answers=None, wake=None):
        """Session.login(), awaited."""
        return await self._drive(_logging_in(self, username, password, timeout, accept_new_host_key, kinds,
                                             answers, wake))

    async def elevate(self, command, password=None, *, timeout=30.0):
        """Session.elevate(), awaited."""
        return await self._drive(_elevating(self, command, password, timeout))

    async def learn_prompt(self, *, timeout=10.0):
        """Session.learn_prompt(), awaited."""
        return await self._drive(_learning(self, timeout))

    async def interrupt(self, data=b"\x03", *, timeout=10.0):
        """Session.interrupt(), awaited."""
        return await self._drive(_interrupting(self, data, timeout))

    async def run(self, command, *, timeout=30.0, answers=None, pager=" ", pager_end="q", max_output=64 * 2**20,
                  check=False, errors=None, status=False):
        """Session.run(), awaited."""
        return await self._drive(_running(self, command, timeout, answers, pager, pager_end, max_output, check,
                                          errors, status))

    async def configure(self, lines, *, enter="configure terminal", leave="end", commit=None, abort=None,
                        stop_on_error=True, timeout=30.0, errors=None, secrets=()):
        """Session.configure(), awaited."""
        return await self._drive(_configuring(self, lines, enter, leave, commit, abort, stop_on_error, timeout,
                                              errors, secrets))

    async def close(self):
        """Session.close(), awaited: the grace after SIGHUP is waited out on
        the event loop. Cancelled (a timeout, a task group, Ctrl-C), it kills
        and reaps at once, then lets the cancellation on; a close() after a
        cancelled one finishes what that left."""
        proc = self._proc
        try:
            if not self._closed:
                self._closed = True
                try:
                    self._close_log()
                finally:
                    await self._io.close()
        except BaseException:
            if proc is not None:
                _kill(proc)
            raise
        if proc is not None and proc.returncode is None:
            await _hang_up_async(proc)

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        await self.close()
