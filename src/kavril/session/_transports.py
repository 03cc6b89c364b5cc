"""What a session reads from and writes to: a pty it spawned, a descriptor,
a socket or channel, asyncio streams. Each only moves bytes:

    read(size, timeout) -> bytes, b"" at the end of the output, None if nothing came
    write(data, timeout) -> how many bytes were written (None: written, not drained in time)
    close()
    _drop(): close() without await, for a session dropped unclosed

the async ones with await. A write to a far end that has gone raises the
OSError that _gone() tells.
"""

import asyncio as _asyncio
import errno as _errno
import fcntl as _fcntl
import os as _os
import select as _select
import shutil as _shutil
import signal as _signal
import struct as _struct
import subprocess as _subprocess
import termios as _termios
import time as _time

_GRACE = 0.5  # seconds a spawned program has to end after SIGHUP
_LONGEST_MS = 2**31 - 1  # the longest wait poll() and settimeout() are given, in milliseconds
_SLACK = 0.001  # seconds by which an async read's timer may fall due early and be kept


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
    if type(data) is bytes:
        return data
    try:
        # Any buffer (bytearray, memoryview, array.array, mmap), as its bytes.
        return memoryview(data).tobytes()
    except TypeError:
        raise TypeError(f"send() takes bytes, a buffer or str, not {type(data).__name__}") from None


def _gone(exc):
    """Whether a write's OSError says the far end has gone: then the session
    raises Closed, as a read of the same end does."""
    if isinstance(exc, (BrokenPipeError, ConnectionResetError, ConnectionAbortedError)):
        return True
    if exc.errno == _errno.EIO:  # a pty whose other side closed
        return True
    # paramiko's closed channel: a bare OSError of its own words.
    return type(exc) is OSError and exc.errno is None and exc.args == ("Socket is closed",)


def _ms(timeout):
    # poll()'s milliseconds, rounded up; a longer wait than poll() takes
    # comes back as nothing yet, and the caller waits again.
    if timeout is None:
        return None
    return _LONGEST_MS if timeout * 1000 >= _LONGEST_MS else max(0, int(timeout * 1000 + 0.999))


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


def ssh_knows(option, program="ssh"):
    """Whether the OpenSSH client `program` (a path, or a name looked up on
    PATH) takes `option`, an -o argument such as
    "ObscureKeystrokeTiming=no" (OpenSSH 9.5 and later): asked once per
    program path and option, without a shell, with `ssh -G`, which only
    prints the configuration. False where the program is not there."""
    path = _shutil.which(program)
    if path is None:
        return False
    key = (_os.path.realpath(path), option)
    known = _SSH_TAKES.get(key)
    if known is None:
        known = _SSH_TAKES[key] = _ssh_takes(*key)
    return known


_SSH_TAKES: dict[tuple[str, str], bool] = {}  # (an ssh's path, an option): whether it takes it


def _ssh_takes(path, option):
    try:
        done = _subprocess.run([path, "-G", "-F", "/dev/null", "-o", option, "localhost"], stdin=_subprocess.DEVNULL,
                               stdout=_subprocess.DEVNULL, stderr=_subprocess.DEVNULL, timeout=10)
    except (OSError, _subprocess.TimeoutExpired):
        return False
    return done.returncode == 0


# Ending a spawned program. Its process group's id is the leader's pid, and
# while the leader is not reaped no other process can take that id: so the
# leader is waited for without reaping it, the group is killed, and only then
# is the leader reaped.

def _signal_group(proc, sig):
    try:
        _os.killpg(proc.pid, sig)
    except (ProcessLookupError, PermissionError):
        pass


def _ended_leader(proc):
    """Whether the leader has ended (reaped or not), without reaping it."""
    if proc.returncode is not None:
        return True
    try:
        return _os.waitid(_os.P_PID, proc.pid, _os.WEXITED | _os.WNOHANG | _os.WNOWAIT) is not None
    except ChildProcessError:
        return True


def _pidfd(proc):
    # A descriptor that becomes readable when the leader ends; None when it has.
    try:
        return _os.pidfd_open(proc.pid)
    except ProcessLookupError:
        return None


def _kill(proc):
    """SIGKILL to the whole process group (what ignored SIGHUP, and what the
    leader left behind), then the leader reaped."""
    if proc.returncode is None:
        _signal_group(proc, _signal.SIGKILL)
        proc.wait()


def _hang_up(proc, grace=_GRACE):
    """SIGHUP to the program's process group; once the leader ends, or after
    `grace`, SIGKILL to the group; the leader reaped. Interrupted (Ctrl-C),
    it still kills and reaps."""
    try:
        if grace and not _ended_leader(proc):
            _signal_group(proc, _signal.SIGHUP)
            pidfd = _pidfd(proc)
            if pidfd is not None:
                try:
                    _select.select([pidfd], [], [], grace)
                finally:
                    _os.close(pidfd)
    finally:
        _kill(proc)


async def _hang_up_async(proc, grace=_GRACE):
    """_hang_up() with the grace waited out on the event loop. Cancelled,
    it still kills and reaps, then lets the cancellation on."""
    try:
        if grace and not _ended_leader(proc):
            _signal_group(proc, _signal.SIGHUP)
            pidfd = _pidfd(proc)
            if pidfd is not None:
                try:
                    await _ready(pidfd, False, grace)
                finally:
                    _os.close(pidfd)
    finally:
        _kill(proc)


def _ended(exc):
    # A read of a far end that has gone: the end of the output.
    if _gone(exc):
        return b""
    raise exc


# -- sync transports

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
        return self._poll.poll(_ms(timeout))

    def read(self, size, timeout):
        try:
            return _os.read(self.fd, size)  # what _read_now does, without a call: the way every read goes
        except BlockingIOError:
            pass
        except OSError as exc:
            return _ended(exc)
        return _read_now(self.fd, size) if self._wait(_select.POLLIN, timeout) else None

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

    _drop = close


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
        if not self._poll.poll(_ms(timeout)):
            return None
        try:
            return self.channel.recv(size)
        except (BlockingIOError, TimeoutError):
            return None
        except OSError as exc:
            return _ended(exc)

    def write(self, data, timeout):
        if self._settimeout is not None:
            self._settimeout(None if timeout is None else min(timeout, _LONGEST_MS / 1000))
        try:
            return self.channel.send(data)
        except (BlockingIOError, TimeoutError):
            return 0

    def close(self):
        close = getattr(self.channel, "close", None)
        if close is not None:
            close()

    _drop = close


class _TelnetSocket:
    """A TCP socket with telnet on it (_telnet): reads give the data only,
    the replies to the far end's negotiation are sent on the way; writes
    are encoded, and a write not drained within its timeout stays queued
    for the next."""

    def __init__(self, sock, telnet, where):
        sock.setblocking(False)
        self.sock, self.telnet = sock, telnet
        self.kind = f"telnet {where}"
        self._out = bytearray()
        self._poll = _select.poll()
        self._poll.register(sock.fileno(), _select.POLLIN)

    def _flush(self):
        while self._out:
            try:
                sent = self.sock.send(self._out)
            except BlockingIOError:
                return
            del self._out[:sent]

    def read(self, size, timeout):
        if self._out:
            try:
                self._flush()
            except OSError as exc:
                return _ended(exc)
        if not self._poll.poll(_ms(timeout)):
            return None
        try:
            received = self.sock.recv(size)
        except BlockingIOError:
            return None
        except OSError as exc:
            return _ended(exc)
        if not received:
            return b""
        data, replies = self.telnet.receive(received)
        if replies:
            self._out += replies
            try:
                self._flush()
            except OSError as exc:
                return _ended(exc) or data  # gone: the data, then the end
        return data or None  # only negotiation: nothing yet

    def write(self, data, timeout, raw=False):
        self._out += data if raw else self.telnet.encode(data)
        deadline = None if timeout is None else _time.monotonic() + timeout
        out = _select.poll()
        out.register(self.sock.fileno(), _select.POLLOUT)
        while True:
            self._flush()
            if not self._out:
                return len(data)
            left = None if deadline is None else deadline - _time.monotonic()
            if left is not None and left <= 0:
                return None  # queued, not drained in time
            out.poll(_ms(left))

    def close(self):
        self.sock.close()

    _drop = close


async def _ready(fd, writing, timeout):
    """Whether fd became readable (writing: writable) within timeout."""
    loop = _asyncio.get_running_loop()
    add, remove = (loop.add_writer, loop.remove_writer) if writing else (loop.add_reader, loop.remove_reader)
    ready = loop.create_future()
    add(fd, lambda: ready.done() or ready.set_result(None))
    try:
        return (await _within(ready, timeout))[0]
    finally:
        remove(fd)


class _AsyncFd:
    kind = "fd"

    def __init__(self, fd):
        self.fd = fd
        _os.set_blocking(fd, False)

    async def read(self, size, timeout):
        data = _read_now(self.fd, size)
        if data is None and await _ready(self.fd, False, timeout):
            data = _read_now(self.fd, size)
        return data

    async def write(self, data, timeout):
        try:
            return _os.write(self.fd, data)
        except BlockingIOError:
            await _ready(self.fd, True, timeout)
            return 0

    async def close(self):
        _os.close(self.fd)

    def _drop(self):
        _os.close(self.fd)


def _expire(task, fired):
    fired.append(True)
    task.cancel()


async def _within(awaitable, timeout):
    """(True, what `awaitable` gave) or (False, None) when `timeout`
    seconds passed first: asyncio.timeout()'s cancel and uncancel, without
    its context object, as a session awaits it on every read and drain."""
    if timeout is None:
        return True, await awaitable
    task = _asyncio.current_task()
    cancelling, fired = task.cancelling(), []
    handle = _asyncio.get_running_loop().call_later(timeout, _expire, task, fired)
    try:
        result = await awaitable
    except _asyncio.CancelledError:
        # Ours alone, not one from outside: a timeout.
        if fired and task.uncancel() <= cancelling:
            return False, None
        raise
    finally:
        handle.cancel()
    if fired:  # an awaitable that swallowed our cancel: no request is left behind
        task.uncancel()
    return True, result


class _Streams:
    """A reader with read(n) and a writer with write() and drain():
    asyncio's streams, asyncssh's process streams in bytes mode."""

    kind = "streams"

    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer
        # One timer for the reads of an operation, which share its deadline:
        # armed again only when the time a read is given moves.
        self._timer, self._when = None, 0.0
        self._waiting, self._fired = None, False  # the task in a read, whether the timer cancelled it

    def _expired(self):
        self._timer = None
        if self._waiting is not None:
            self._fired = True
            self._waiting.cancel()

    def _stop_timer(self):
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None

    async def read(self, size, timeout):
        self._fired = False
        if timeout is None:
            self._stop_timer()
        else:
            loop = _asyncio.get_running_loop()
            when = loop.time() + timeout
            # A timer due a little before is kept: a read that it ends early is read again.
            if self._timer is None or not when - _SLACK <= self._when <= when:
                self._stop_timer()
                self._timer, self._when = loop.call_at(when, self._expired), when
            task = _asyncio.current_task()
            cancelling = task.cancelling()
            self._waiting = task
        try:
            data = await self.reader.read(size)
        except _asyncio.CancelledError:
            # Ours alone, not one from outside: a timeout.
            if self._fired and task.uncancel() <= cancelling:
                return None
            raise
        except OSError as exc:
            return _ended(exc)
        finally:
            self._waiting = None
        if self._fired:  # a reader that swallowed our cancel: no request is left behind
            task.uncancel()
        if isinstance(data, str):
            raise TypeError("the reader gives str: open it in bytes mode (asyncssh: encoding=None)")
        if data is None:  # taken for "nothing yet", it would be read again at once, for ever
            raise TypeError("the reader's read() gave None, not bytes")
        return data

    async def write(self, data, timeout):
        self.writer.write(bytes(data))
        drained, _ = await _within(self.writer.drain(), timeout)
        return len(data) if drained else None  # else: written into the stream, not drained in time

    async def close(self):
        self._stop_timer()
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

    def _drop(self):
        self._stop_timer()
        close = getattr(self.writer, "close", None)
        if close is not None:
            close()


class _TelnetStreams(_Streams):
    """_TelnetSocket on asyncio streams."""

    def __init__(self, reader, writer, telnet, where):
        super().__init__(reader, writer)
        self.telnet = telnet
        self.kind = f"telnet {where}"

    async def read(self, size, timeout):
        received = await super().read(size, timeout)
        if not received:
            return received
        data, replies = self.telnet.receive(received)
        if replies:
            try:
                self.writer.write(replies)
            except OSError as exc:
                return _ended(exc) or data  # gone: the data, then the end
        return data or None

    async def write(self, data, timeout, raw=False):
        sent = await super().write(data if raw else self.telnet.encode(data), timeout)
        return None if sent is None else len(data)
