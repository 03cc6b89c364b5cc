"""What a session reads from and writes to: a pty it spawned, a descriptor,
a socket or channel, asyncio streams. Each only moves bytes:

    read(size, timeout) -> bytes, b"" at the end of the output, None if nothing came
    write(data, timeout) -> how many bytes were written (None: written, not drained in time)
    close()

the async ones with await.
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

_GRACE = 0.5  # seconds a spawned program has to end after SIGHUP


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


