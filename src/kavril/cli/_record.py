"""`kavril record`: a person's session with a far end, passed through the
terminal and recorded (kavril.session's record=) for a device there is no
script for yet.

The terminal is put in raw mode: each key goes to the far end as typed, its
output to the terminal as it comes, the window's size follows the
terminal's. It ends when the far end closes or on Ctrl-] (as telnet's
escape); the terminal is restored on every way out. What is typed at a
password prompt (one of kind "password" just seen, the far end not echoing)
is held here until Enter and sent as a secret, so that the recording holds
its placeholder only.
"""

import asyncio
import fcntl
import os
import signal
import struct
import sys
import termios
import time
import tty

from kavril.session import AsyncSession

ESCAPE = 0x1D  # Ctrl-]
_ENTER = b"\r\n"
_ERASE = b"\x7f\x08"
_KILL = 0x15  # Ctrl-U
_INTERRUPT = 0x03


def terminal_size(fd):
    """(rows, columns) of the terminal on `fd`, 24x80 where it gives none."""
    try:
        rows, cols = struct.unpack("HHHH", fcntl.ioctl(fd, termios.TIOCGWINSZ, bytes(8)))[:2]
    except OSError:
        return 24, 80
    return (rows or 24), (cols or 80)


class _Resize:
    """The far end told of a new window size, as its transport can be."""

    def __init__(self, session):
        io = session._io
        self.io = getattr(io, "_io", io)  # under the recording's wrapper

    async def __call__(self, rows, cols):
        io = self.io
        fd = getattr(io, "fd", None)
        telnet = getattr(io, "telnet", None)
        channel = getattr(getattr(io, "writer", None), "channel", None)
        if fd is not None and io.kind == "fd":
            fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        elif telnet is not None:
            from kavril.session._telnet import NAWS

            telnet.dimensions = (rows, cols)
            if NAWS in telnet.local:
                await io.write(telnet.window(), 10.0, True)
        elif callable(getattr(channel, "change_terminal_size", None)):
            channel.change_terminal_size(cols, rows)


class PassThrough:
    """The session between the terminal's `fd_in`/`fd_out` and the far end."""

    def __init__(self, session, fd_in, fd_out):
        self.session, self.fd_in, self.fd_out = session, fd_in, fd_out
        self.core = session._core
        self.at_password = False
        self.held = None  # what is typed at a password prompt, until Enter
        self.ended = None

    def _out(self, data):
        view = memoryview(data)
        while view:
            try:
                view = view[os.write(self.fd_out, view):]
            except BlockingIOError:
                time.sleep(0.01)

    def _echoing(self):
        # A pty's far end that turned echo off (ssh(1) at its password
        # prompt, or in raw mode for the shell beyond) does not echo; other
        # transports cannot tell, and their prompt is taken as a password's.
        io = getattr(self.session._io, "_io", self.session._io)
        if io.kind != "fd":
            return False
        try:
            return bool(termios.tcgetattr(io.fd)[3] & termios.ECHO)
        except (OSError, termios.error):
            return False

    def seen(self, data):
        """Output read: given to the session's patterns, and shown."""
        core = self.core
        core.feed(data, time.monotonic())
        events = [event for event, _ in core.pending]
        core.pending.clear()
        for event in events:
            core.history.append(event)
        if events and core.kinds.get(events[-1].name) == "password":
            self.at_password = not self._echoing()
        elif data:
            self.at_password = False
        self._out(data)

    async def typed(self, data):
        """Keys typed: to the far end, or held at a password prompt."""
        session = self.session
        plain = bytearray()
        for i, byte in enumerate(data):
            if byte == ESCAPE:
                if plain:
                    await session.send(bytes(plain))
                self.ended = "escape"
                return
            if self.held is None and not self.at_password:
                plain.append(byte)
                continue
            if plain:
                await session.send(bytes(plain))
                plain.clear()
            held = self.held = self.held if self.held is not None else bytearray()
            if byte in _ENTER:
                self.held, self.at_password = None, False
                if held:
                    session._core.secrets.add(bytes(held))
                await session.send(bytes(held) + bytes((byte,)))
            elif byte in _ERASE:
                del held[-1:]
            elif byte == _KILL:
                held.clear()
            elif byte == _INTERRUPT:
                self.held, self.at_password = None, False
                await session.send(bytes((byte,)))
            else:
                held.append(byte)
        if plain:
            await session.send(bytes(plain))

    async def run(self):
        loop = asyncio.get_running_loop()
        keys = asyncio.Queue()
        resize = _Resize(self.session)
        sizes = asyncio.Queue()

        def key():
            try:
                data = os.read(self.fd_in, 1024)
            except BlockingIOError:
                return
            keys.put_nowait(data)
            if not data:
                loop.remove_reader(self.fd_in)

        async def output():
            while self.ended is None:
                data = await self.session._io.read(4096, None)
                if data is None:
                    continue
                if not data:
                    self.ended = "closed"
                    break
                self.seen(data)
            keys.put_nowait(None)

        async def window():
            while True:
                await resize(*await sizes.get())

        loop.add_reader(self.fd_in, key)
        loop.add_signal_handler(signal.SIGWINCH, lambda: sizes.put_nowait(terminal_size(self.fd_out)))
        reading = asyncio.create_task(output())
        resizing = asyncio.create_task(window())
        try:
            self._out(bytes(self.core.head))  # the prompt a login stopped at
            while self.ended is None:
                data = await keys.get()
                if data is None:
                    break
                if not data:
                    self.ended = "end of input"
                    break
                await self.typed(data)
        finally:
            loop.remove_reader(self.fd_in)
            loop.remove_signal_handler(signal.SIGWINCH)
            for task in (reading, resizing):
                task.cancel()
            await asyncio.gather(reading, resizing, return_exceptions=True)
        if reading.done() and not reading.cancelled() and reading.exception() is not None:
            raise reading.exception()
        return self.ended


async def record(opened, fd_in, fd_out):
    """Opens the session (`opened()`, awaited) and passes the terminal
    through to it; the terminal is raw only in between."""
    saved = termios.tcgetattr(fd_in)
    session = None
    try:
        session = await opened()
        tty.setraw(fd_in, termios.TCSANOW)
        return await PassThrough(session, fd_in, fd_out).run()
    finally:
        termios.tcsetattr(fd_in, termios.TCSADRAIN, saved)
        if session is not None:
            await session.close()


def spawned(argv, output, fd):
    async def opened():
        return AsyncSession.spawn(argv, dimensions=terminal_size(fd), record=output)
    return opened


def inventory_host(host, output, timeout):
    async def opened():
        from kavril.fleet import _connect

        return await _connect.open_session(host, timeout, record=output)
    return opened


def main(opts, hosts_of):
    """The command's body: the session opened, passed through, recorded
    into opts.output. Returns the exit status."""
    from kavril.cli import _BadInput
    from kavril.fleet import _files

    fd_in, fd_out = sys.stdin.fileno(), sys.stdout.fileno()
    if not (os.isatty(fd_in) and os.isatty(fd_out)):
        raise _BadInput("record: standard input and output must be a terminal")
    if bool(opts.argv) == (opts.inventory is not None):
        raise _BadInput("record: give -- ARGV... or -i INVENTORY -l HOST, not both or neither")
    if opts.inventory is not None:
        if opts.limit is None:
            raise _BadInput("record: -i INVENTORY needs -l HOST")
        hosts = hosts_of(opts)
        if len(hosts) != 1:
            raise _BadInput(f"record: -l {opts.limit} names {len(hosts)} hosts, not one")
        output = opts.output or _files.file_name(hosts[0].name) + ".jsonl"
        opened = inventory_host(hosts[0], output, opts.timeout)
        what = hosts[0].name
    else:
        output = opts.output or time.strftime("kavril-%Y%m%d-%H%M%S.jsonl")
        opened = spawned(list(opts.argv), output, fd_out)
        what = opts.argv[0]
    print(f"kavril: recording {what} into {output}; Ctrl-] ends", file=sys.stderr, flush=True)
    ended = asyncio.run(record(opened, fd_in, fd_out))
    print(f"\r\nkavril: {ended}; the recording is in {output}", file=sys.stderr, flush=True)
    return 0
