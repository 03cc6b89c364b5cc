"""A far end made from a table: FakeDevice prints a login, a prompt and its
modes, commands' output, a pager, questions and refusals as a router's CLI
does. It is a transport on a clock of its own (Session(device),
AsyncSession(*device.streams())), and a telnet service on a loopback port
(device.serve(), device.serve_async()).

The dialogue is written once, without I/O (_Dialogue: keys in, output out,
each part with the delay it is due after the input that brought it); the
transport gives that output on its own clock, the server on a socket in
real time. Every session and every connection gets a dialogue of its own.
"""

import asyncio as _asyncio
import collections as _collections
import errno as _errno
import re as _re
import threading as _threading
import types as _types
from collections.abc import Mapping as _Mapping

RETURN, CTRL_C, CTRL_U, CTRL_Z, BS, ESC, SPACE, DEL = 0x0D, 0x03, 0x15, 0x1A, 0x08, 0x1B, 0x20, 0x7F
INVALID = "% Invalid input detected at '^' marker."
PAGER = " --More-- "
_ERASE = "\b" * len(PAGER) + " " * len(PAGER) + "\b" * len(PAGER)
_LOGIN_REFUSED, _ENABLE_REFUSED, _NO_ENABLE = "% Login invalid", "% Access denied", "% No password set"
_CONFIGURING = "Enter configuration commands, one per line.  End with CNTL/Z."
_TRIES = 3  # logins and enable secrets asked before the device gives up
_MODES = {"interface": "config-if", "router": "config-router", "line": "config-line", "vlan": "config-vlan"}
_EXEC = ("user", "enable")
_NEWLINES = ("\r\n", "\n")
# The least a wait moves the clock: a settle's wait of a rounding error must still pass.
_TICK = 1e-6
_CTRL_C, _CTRL_Z = object(), object()  # what a line read ended with instead of a Return


class _Refused(Exception):
    def __init__(self, column):
        super().__init__(column)
        self.column = column


def _words(line):
    return [(m.start(), m.group()) for m in _re.finditer(r"\S+", line)]


def _resolve(entries, words, end):
    """The entry (words, takes arguments, what) that `words` name, each word
    an abbreviation of the entry's (an exact word first), and the words
    past it for one that takes arguments; _Refused at the column of the
    first word no entry takes (an ambiguous one among them), or past the
    line for one left incomplete."""
    alive = entries
    for i, (column, word) in enumerate(words):
        word = word.lower()
        keyed = [e for e in alive if len(e[0]) > i and e[0][i].startswith(word)]
        if keyed:
            exact = [e for e in keyed if e[0][i] == word]
            if not exact and len({e[0][i] for e in keyed}) > 1:
                raise _Refused(column)
            alive = exact or keyed
            continue
        taking = [e for e in alive if len(e[0]) == i and e[1]]
        if not taking:
            raise _Refused(column)
        return taking[0], words[i:]
    done = [e for e in alive if len(e[0]) == len(words)]
    if not done:
        raise _Refused(end + 1)
    return done[0], []


def _split(text):
    text = text.replace("\r\n", "\n")
    if not text:
        return []
    return text[:-1].split("\n") if text.endswith("\n") else text.split("\n")


class _Dialogue:
    """One session's dialogue with a FakeDevice: what the code typed goes in
    (feed), what the device prints comes out (take). `mode` ("user",
    "enable", "config" or a submode such as "config-if") may be set by a
    command's callable; `sent` holds the lines read at a prompt, `config`
    the configuration lines accepted, `user` who logged in, `ended` whether
    the device hung up or the code closed."""

    def __init__(self, device):
        self.device = device
        self.hostname, self.mode, self.page = device._hostname, device._first_mode, device.pager
        self.sent, self.config = [], []
        self.user = None
        self.ended = False
        self._newline = device.newline
        self._out = []  # (delay, bytes) not yet taken
        self._delay = 0.0
        self._cr = False  # the last key was a CR: an LF or NUL after it is the same Return
        self._steps = self._run()
        self._step(None)

    @property
    def prompt(self):
        suffix = {"user": ">", "enable": "#"}.get(self.mode) or f"({self.mode})#"
        return self.hostname + suffix + self.device._space

    def __repr__(self):
        return f"<FakeDevice dialogue {self.prompt!r}{' ended' if self.ended else ''}>"

    # the transport's

    def feed(self, data):
        for byte in bytes(data):
            if self.ended:
                return
            if self._cr:
                self._cr = False
                if byte in (0x0A, 0x00):
                    continue
            if byte == RETURN:
                self._cr = True
            elif byte == 0x0A:
                byte = RETURN
            self._step(byte)

    def take(self):
        out, self._out = self._out, []
        return out

    def close(self):
        if not self.ended:
            self.ended = True
            self._steps.close()

    def _step(self, key):
        try:
            self._steps.send(key)
        except StopIteration:
            self.ended = True
        except BaseException:
            self.ended = True  # a command's callable that raised: the device is gone with it
            raise

    # what the device prints

    def _write(self, text):
        if text:
            self._out.append((self._delay, text if isinstance(text, bytes) else text.encode("utf-8")))

    def _say(self, *lines):
        self._write("".join(line + self._newline for line in lines))

    def _key(self):
        self._delay = 0.0  # a delay is the answer's to one line
        return (yield)

    def _read_line(self, echo=True, ctrl_z=False):
        line, escape = bytearray(), None  # escape: inside an arrow key's sequence
        while True:
            key = yield from self._key()
            if escape == "esc":
                escape = "csi" if key in b"[O" else None
            elif escape == "csi":
                escape = None if 0x40 <= key <= 0x7E else "csi"
            elif key == RETURN:
                self._write(self._newline)
                return line.decode("utf-8", "replace")
            elif key == CTRL_C:
                self._write("^C" + self._newline)
                return _CTRL_C
            elif key == CTRL_Z and ctrl_z:
                self._write("^Z" + self._newline)
                return _CTRL_Z
            elif key in (DEL, BS):
                if line:
                    del line[-1]
                    if echo:
                        self._write("\b \b")
            elif key == CTRL_U:
                if echo:
                    self._write("\b \b" * len(line))
                line.clear()
            elif key == ESC:
                escape = "esc"
            elif key >= 0x20:
                line.append(key)
                if echo:
                    self._write(bytes((key,)))

    def _run(self):
        device = self.device
        if device.banner:
            self._write(self._newline + self._newline.join(_split(device.banner)) + self._newline)
        if device._login is not None and not (yield from self._login()):
            return  # hung up
        while True:
            self._write(self.prompt)
            line = yield from self._read_line(echo=device.echo, ctrl_z=self.mode not in _EXEC)
            if line is _CTRL_Z:
                self.mode = "enable"
            elif line is not _CTRL_C and line.strip():
                self.sent.append(" ".join(line.split()))
                if (yield from self._execute(line)):
                    return

    def _login(self):
        user, password = self.device._login
        self._write(self._newline + "User Access Verification" + self._newline * 2)
        for _ in range(_TRIES):
            name = None
            while user is not None and not isinstance(name, str) or name == "":
                self._write("Username: ")
                name = yield from self._read_line(echo=self.device.echo)
            self._delay = self.device._delay_for(None)
            self._write("Password: ")
            typed = yield from self._read_line(echo=False)
            self._delay = self.device._delay_for(None)
            if (user is None or name == user) and typed == password:
                self.user = name
                return True
            self._write(_LOGIN_REFUSED + self._newline * 2)
        return False

    def _refuse(self, column):
        errors = self.device.errors
        # The caret is what a text that names it points at.
        lines = [" " * (len(self.prompt) + column) + "^"] if "^" in errors else []
        self._say(*lines, errors, "")

    def _execute(self, line):
        """Runs a line read at the prompt; True when the device hangs up."""
        words, text = _words(line), " ".join(line.split())
        if self.mode not in _EXEC:
            yield from self._configure(line, words, text)
            return False
        builtins = _USER if self.mode == "user" else _ENABLE
        try:
            (names, _, what), args = _resolve(self.device._entries + builtins, words, len(line.rstrip()))
        except _Refused as refused:
            self._delay = self.device._delay_for(text)
            self._refuse(refused.column)
            return False
        self._delay = self.device._delay_for(" ".join(names))
        if isinstance(what, _Builtin):
            return (yield from getattr(self, what)(args))
        yield from self._answer(what, text)
        return False

    def _answer(self, what, text):
        if isinstance(what, tuple):
            yield from self._ask(what, text)
        else:
            yield from self._show(self._output(what, text))

    def _output(self, what, text):
        if callable(what):
            what = what(text, self)
        if what is None:
            return ""
        if not isinstance(what, str):
            raise TypeError(f"a FakeDevice command's output must be a str, not {type(what).__name__} "
                            f"(for {text!r})")
        return what

    def _ask(self, question, text):
        asked, answer, then = question
        self._write(asked)
        if isinstance(answer, bytes):
            key = yield from self._key()
            self._write(self._newline)
            right = key == answer[0]
        else:
            typed = yield from self._read_line()
            right = isinstance(typed, str) and typed.strip() == answer
        self._delay = self.device._delay_for(text)
        if right:
            yield from self._answer(then, text)

    def _show(self, text):
        """The output, a page at a time where the device pages."""
        lines = _split(text)
        page = self.page
        if not page or len(lines) < page:
            if lines:
                self._say(*lines)
            return
        shown, budget = 0, page - 1  # the last row is the pager's
        while True:
            self._say(*lines[shown:shown + budget])
            shown += budget
            if shown >= len(lines):
                return
            self._write(PAGER)
            key = yield from self._key()
            self._write(_ERASE)
            if key == SPACE:
                budget = page - 1
            elif key == RETURN:
                budget = 1
            else:
                return

    def _configure(self, line, words, text):
        device, first = self.device, words[0][1].lower()
        if text.lower() == "end":
            self.mode = "enable"
        elif text.lower() == "exit":
            self.mode = "enable" if self.mode == "config" else "config"
        elif first == "do" and len(words) > 1:
            try:
                (names, _, what), _ = _resolve(device._entries, words[1:], len(line.rstrip()))
            except _Refused as refused:
                self._refuse(refused.column)
                return
            self._delay = device._delay_for(" ".join(names))
            yield from self._answer(what, " ".join(w for _, w in words[1:]))
        elif text.lower() in device._questions:
            self._delay = device._delay_for(text)
            yield from self._ask(device._questions[text.lower()], text)
        elif device._refused(text, self):
            self._delay = device._delay_for(text)
            self._refuse(words[-1][0])
        else:
            self.config.append(text)
            if first in device.modes and len(words) > 1:
                self.mode = device.modes[first]
            elif first == "hostname" and len(words) == 2:
                self.hostname = words[1][1]
                self.mode = "config"

    # the built-in commands

    def _enable(self, args):
        secret = self.device._enable
        if self.mode == "enable":
            return False
        if secret is None:
            self._say(_NO_ENABLE, "")
            return False
        if secret:
            for _ in range(_TRIES):
                self._write("Password: ")
                typed = yield from self._read_line(echo=False)
                if typed is _CTRL_C:
                    return False
                if typed == secret:
                    break
            else:
                self._say(_ENABLE_REFUSED, "")
                return False
        self.mode = "enable"
        return False

    def _disable(self, args):
        self.mode = "user"
        return False
        yield

    def _hang_up(self, args):
        return True
        yield

    def _configure_terminal(self, args):
        self._say(_CONFIGURING)
        self.mode = "config"
        return False
        yield

    def _terminal_length(self, args):
        column, word = args[0]
        if len(args) > 1 or not word.isdigit() or int(word) > 512:
            self._refuse(args[-1][0] if len(args) > 1 else column)
        else:
            self.page = max(2, int(word)) if int(word) else None
        return False
        yield

    def _terminal_width(self, args):
        if len(args) > 1 or not args[0][1].isdigit():
            self._refuse(args[-1][0])
        return False
        yield


class _Builtin(str):
    """The name of a built-in command's method, as an entry holds it."""


_COMMON = [(("exit",), False, _Builtin("_hang_up")), (("logout",), False, _Builtin("_hang_up")),
           (("quit",), False, _Builtin("_hang_up")), (("enable",), False, _Builtin("_enable")),
           (("terminal", "length"), True, _Builtin("_terminal_length")),
           (("terminal", "width"), True, _Builtin("_terminal_width"))]
_USER = _COMMON
_ENABLE = _COMMON + [(("disable",), False, _Builtin("_disable")),
                     (("configure", "terminal"), False, _Builtin("_configure_terminal"))]


def _check_question(command, question):
    if not isinstance(question, tuple) or len(question) not in (2, 3) or not isinstance(question[0], str):
        raise TypeError(f"questions[{command!r}] must be (question, answer) or (question, answer, then)")
    asked, answer, then = (*question, "") if len(question) == 2 else question
    if isinstance(answer, (bytes, bytearray)):
        if len(answer) != 1:
            raise ValueError(f"questions[{command!r}]: an answer in bytes is a single key")
        answer = b"\r" if answer == b"\n" else bytes(answer)
    elif isinstance(answer, str):
        answer = answer.strip()
    else:
        raise TypeError(f"questions[{command!r}]: the answer must be a str (a line) or bytes (a key)")
    if isinstance(then, tuple):
        then = _check_question(command, then)
    elif not (isinstance(then, str) or callable(then)):
        raise TypeError(f"questions[{command!r}]: what follows must be a str, a callable or a question")
    return asked, answer, then


def _command_words(command, what):
    if not isinstance(command, str) or not command.split():
        raise TypeError(f"a FakeDevice command must be a non-empty str, not {command!r}")
    return tuple(command.lower().split())


class FakeDevice:
    """A router's CLI made from a table, as a far end: Session(device),
    AsyncSession(*device.streams()), or served over telnet on a loopback
    port with `with device.serve() as server` (Session.telnet("127.0.0.1",
    server.port)) or `async with device.serve_async()`.

    `prompt`: "router1#" (enabled), or "router1>" (user mode, `enable`
    elevates). `login`: (user, password), a password alone, or None (the
    prompt at once). `enable`: the enable secret (None: "% No password
    set"; "": none asked). `commands`: command -> its output, a str or a
    callable(command, dialogue) -> str (a callable takes arguments after
    its words; a dialogue's `mode` may be set by it); each word may be
    abbreviated. Built in: enable, disable, exit/logout/quit, configure
    terminal, terminal length N (0: no paging) and terminal width N; in
    configuration mode every line is accepted (`dialogue.config`) unless
    `refuse` (lines, or a callable(line, dialogue) -> bool) refuses it, a
    line whose first word is one of `modes` enters that submode, exit goes
    up, end and Ctrl-Z back, do runs a command. `pager`: the page height
    (" --More-- " after height - 1 lines; None: no paging). `errors`: the
    refusal of an unknown, ambiguous or incomplete command or a refused
    line, under a caret where it mentions one. `questions`: command ->
    (question, answer, then): the question asked, the answer awaited (a str:
    a line; bytes: a single key) and what follows it (output, or another
    question); another answer ends the command. `newline`: how the device
    ends lines; `echo`: whether it echoes what is typed (never a password);
    `banner`: printed first. `delay`: seconds before each answer, or
    command -> seconds, on the transport's clock (no wall time) or in real
    time on a socket.

    `dialogues` holds every session's dialogue, the last one's `sent`
    (the lines read at a prompt) and `config` (configuration lines
    accepted) are `sent` and `config`.
    """

    def __init__(self, *, prompt="router1#", login=None, enable=None, commands=None, pager=None, errors=INVALID,
                 questions=None, refuse=(), modes=None, newline="\r\n", echo=True, banner="", delay=0.0):
        if not isinstance(prompt, str) or not _re.fullmatch(r"\S+[>#] ?", prompt):
            raise ValueError(f"prompt must be a host name and > or #, as 'router1#', not {prompt!r}")
        base = prompt.rstrip(" ")
        self.prompt, self._space = prompt, prompt[len(base):]
        self._hostname, self._first_mode = base[:-1], "enable" if base.endswith("#") else "user"
        if login is None or isinstance(login, str):
            self._login = None if login is None else (None, login)
        elif isinstance(login, tuple) and len(login) == 2 and all(isinstance(part, str) for part in login):
            self._login = login
        else:
            raise TypeError("login must be (user, password), a password or None")
        if enable is not None and not isinstance(enable, str):
            raise TypeError("enable must be the enable secret (a str) or None")
        self._enable = enable
        self.commands = _types.MappingProxyType(dict(commands or {}))  # read once, here
        self._questions = {}
        entries = []
        for command, question in dict(questions or {}).items():
            words = _command_words(command, question)
            self._questions[" ".join(words)] = checked = _check_question(command, question)
            entries.append((words, False, checked))
        for command, what in self.commands.items():
            if not (isinstance(what, str) or callable(what)):
                raise TypeError(f"commands[{command!r}] must be a str or a callable, not {type(what).__name__}")
            entries.append((_command_words(command, what), callable(what), what))
        self._entries = entries
        if pager is not None and (not isinstance(pager, int) or isinstance(pager, bool) or pager < 2):
            raise ValueError(f"pager must be a page height of 2 lines or more, or None, not {pager!r}")
        self.pager = pager
        if not isinstance(errors, str) or not errors.strip():
            raise ValueError("errors must be the refusal text, a non-empty str")
        self.errors = errors
        if callable(refuse):
            self._refusing = refuse
        elif isinstance(refuse, str):
            raise TypeError("refuse must be configuration lines (not a str) or a callable(line, dialogue)")
        else:
            self._refusing = frozenset(" ".join(line.split()) for line in refuse)
        self.modes = dict(_MODES if modes is None else modes)
        if newline not in _NEWLINES:
            raise ValueError(f"newline must be one of {', '.join(map(repr, _NEWLINES))}, not {newline!r}")
        self.newline, self.echo, self.banner = newline, bool(echo), banner
        if isinstance(delay, _Mapping):
            delay = {" ".join(_command_words(c, s)): s for c, s in delay.items()}
            seconds = delay.values()
        else:
            seconds = (delay,)
        if not all(isinstance(s, (int, float)) and not isinstance(s, bool) and s >= 0 for s in seconds):
            raise ValueError("delay must be seconds (0 or more), or a mapping of commands to seconds")
        self.delay = delay
        self.dialogues = []

    def _delay_for(self, command):
        if isinstance(self.delay, dict):
            return 0.0 if command is None else self.delay.get(command.lower(), 0.0)
        return float(self.delay)

    def _refused(self, line, dialogue):
        if callable(self._refusing):
            return bool(self._refusing(line, dialogue))
        return line in self._refusing

    def _dialogue(self):
        dialogue = _Dialogue(self)
        self.dialogues.append(dialogue)
        return dialogue

    @property
    def sent(self):
        """The lines the last session sent at a prompt, whitespace made single."""
        return self.dialogues[-1].sent if self.dialogues else []

    @property
    def config(self):
        """The configuration lines the last session had accepted."""
        return self.dialogues[-1].config if self.dialogues else []

    def _kavril_io(self, asynchronous):
        return (_AsyncIo if asynchronous else _Io)(self._dialogue())

    def streams(self):
        """(reader, writer) for AsyncSession(reader, writer): a session of its own."""
        streams = _Streams(self)
        return _Reader(streams), _Writer(streams)

    def serve(self, host="127.0.0.1", port=0):
        """The device as a telnet service, in a thread: `with device.serve()
        as server` (server.host, server.port; port 0: a free one). Each
        connection gets a dialogue of its own. Leaving the block closes
        every connection and stops the thread; an exception a command's
        callable raised on a connection is raised there."""
        return _Server(self, host, port)

    def serve_async(self, host="127.0.0.1", port=0):
        """serve() on the running event loop: `async with device.serve_async() as server`."""
        return _AsyncServer(self, host, port)

    def __repr__(self):
        return f"<FakeDevice {self.prompt!r} {len(self._entries)} commands>"


class _Io:
    """A dialogue as a session's transport, on a clock of its own: a read
    with nothing due within its timeout moves the clock by the timeout and
    returns None; one with no timeout where the device waits for input
    would wait for ever, and raises AssertionError instead."""

    telnet = True  # send_break() reaches the device as a Ctrl-C

    def __init__(self, dialogue):
        self.kind = f"fake {dialogue.hostname}"
        self._dialogue = dialogue
        self._queue = _collections.deque()  # [due, bytearray], in order
        self._now = self._last = 0.0
        self._tail = b""
        self.closed = False
        self._take()

    def clock(self):
        return self._now

    def _take(self):
        for delay, data in self._dialogue.take():
            due = max(self._now + delay, self._last)
            self._last = due
            if self._queue and self._queue[-1][0] == due:
                self._queue[-1][1] += data
            else:
                self._queue.append([due, bytearray(data)])

    def read(self, size, timeout):
        queue = self._queue
        if queue:
            due, chunk = queue[0]
            if due > self._now:
                if timeout is not None and due > self._now + timeout:
                    self._now += max(timeout, _TICK)
                    return None
                self._now = due
            got = bytes(chunk[:size])
            del chunk[:size]
            if not chunk:
                queue.popleft()
            self._tail = (self._tail + got)[-256:]
            return got
        if self._dialogue.ended:
            return b""
        if timeout is None:
            last = self._tail.decode("utf-8", "replace").replace("\r", "").split("\n")[-1]
            raise AssertionError(f"the code waits for output with no timeout, where the fake device waits for "
                                 f"input after {last!r}")
        self._now += max(timeout, _TICK)
        return None

    def write(self, data, timeout, raw=False):
        if self._dialogue.ended:
            raise BrokenPipeError(_errno.EPIPE, "the fake device has hung up")
        data = bytes(data)
        self._dialogue.feed(bytes((CTRL_C,)) if raw else data)
        self._take()
        return len(data)

    def close(self):
        self.closed = True
        self._dialogue.close()

    _drop = close


class _AsyncIo(_Io):
    async def read(self, size, timeout):
        await _asyncio.sleep(0)  # other tasks run meanwhile, as they would on a socket
        return _Io.read(self, size, timeout)

    async def write(self, data, timeout, raw=False):
        return _Io.write(self, data, timeout, raw)

    async def close(self):
        _Io.close(self)

    def _drop(self):
        _Io.close(self)


class _Streams:
    # What a reader and a writer of device.streams() share: one session's transport.

    def __init__(self, device):
        self.device, self.io = device, None

    def open(self, asynchronous):
        if self.io is not None:
            raise ValueError("these streams carry one session: take device.streams() again for another")
        self.io = (_AsyncIo if asynchronous else _Io)(self.device._dialogue())
        return self.io

    def get(self):
        return self.io or self.open(True)


class _Reader:
    """The reader of FakeDevice.streams(): an AsyncSession takes the device
    from it; read(n) gives what the device prints next, on its clock."""

    def __init__(self, streams):
        self._streams = streams

    def _kavril_io(self, asynchronous):
        return self._streams.open(asynchronous)

    async def read(self, n=-1):
        return _Io.read(self._streams.get(), 4096 if n is None or n < 0 else n, None)


class _Writer:
    def __init__(self, streams):
        self._streams = streams

    def write(self, data):
        _Io.write(self._streams.get(), data, None)

    async def drain(self):
        pass

    def close(self):
        _Io.close(self._streams.get())

    async def wait_closed(self):
        pass


# ---- telnet, the server's side

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
BRK, IP, EC, EL = 243, 244, 247, 248
ECHO, SGA = 1, 3
_DATA, _COMMAND, _SUB, _SUB_IAC = "data", "command", "sub", "sub-iac"


class _Telnet:
    """The server's telnet: it offers to echo and to suppress go-ahead, asks
    the client to suppress it too, and refuses every other option, each
    answer only when an option's state changes (two ends cannot loop on each
    other's answers). IAC BRK and IP are a Ctrl-C, EC a DEL, EL a Ctrl-U."""

    def __init__(self):
        self._state = _DATA
        self._mine, self._his, self._asked = {ECHO, SGA}, set(), {SGA}
        self._refused = set()

    def offer(self):
        return bytes((IAC, WILL, ECHO, IAC, WILL, SGA, IAC, DO, SGA))

    def receive(self, data):
        """(the data in `data`, the replies to send)."""
        out, replies = bytearray(), bytearray()
        for byte in data:
            state = self._state
            if state is _DATA:
                if byte == IAC:
                    self._state = _COMMAND
                else:
                    out.append(byte)
            elif state is _COMMAND:
                self._state = _DATA
                if byte == IAC:
                    out.append(IAC)
                elif byte in (DO, DONT, WILL, WONT):
                    self._state = byte
                elif byte == SB:
                    self._state = _SUB
                else:
                    out += {BRK: b"\x03", IP: b"\x03", EC: b"\x7f", EL: b"\x15"}.get(byte, b"")
            elif state is _SUB:
                if byte == IAC:
                    self._state = _SUB_IAC
            elif state is _SUB_IAC:
                self._state = _DATA if byte == SE else _SUB
            else:
                self._state = _DATA
                self._negotiate(state, byte, replies)
        return bytes(out), bytes(replies)

    def _negotiate(self, verb, option, replies):
        reply = None
        if verb == DO:
            if option in (ECHO, SGA):
                if option not in self._mine:
                    self._mine.add(option)
                    reply = WILL
            elif (DO, option) not in self._refused:
                self._refused.add((DO, option))
                reply = WONT
        elif verb == DONT:
            if option in self._mine:
                self._mine.discard(option)
                reply = WONT
        elif verb == WILL:
            if option == SGA:
                if option not in self._his:
                    self._his.add(option)
                    if option not in self._asked:
                        reply = DO
                    self._asked.discard(option)
            elif (WILL, option) not in self._refused:
                self._refused.add((WILL, option))
                reply = DONT
        else:
            self._asked.discard(option)
            if option in self._his:
                self._his.discard(option)
                reply = DONT
        if reply is not None:
            replies += bytes((IAC, reply, option))

    @staticmethod
    def encode(data):
        """IAC doubled, a CR not followed by LF sent as CR NUL."""
        data = data.replace(b"\xff", b"\xff\xff")
        return _re.sub(rb"\r(?!\n)", b"\r\0", data) if b"\r" in data else data


class _AsyncServer:
    """FakeDevice.serve_async(): a telnet service on the running event loop;
    `host`, `port`; `async with` it, or await start() and close()."""

    def __init__(self, device, host, port):
        self.device, self.host, self.port = device, host, port
        self.errors = []  # what the table's callables raised on a connection
        self._server = None
        self._tasks = set()
        self._closing = False

    async def start(self):
        self._server = await _asyncio.start_server(self._connected, self.host, self.port)
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    async def close(self):
        """Stops listening, closes every connection and waits until they are closed."""
        if self._server is None or self._closing:
            return
        self._closing = True
        for task in list(self._tasks):
            task.cancel()
        self._server.close()
        await _asyncio.gather(*self._tasks, return_exceptions=True)
        await self._server.wait_closed()

    async def __aenter__(self):
        return await self.start()

    async def __aexit__(self, kind, exc, tb):
        await self.close()
        if kind is None and self.errors:
            raise self.errors[0]

    async def _connected(self, reader, writer):
        task = _asyncio.current_task()
        self._tasks.add(task)
        try:
            if not self._closing:
                await self._converse(reader, writer)
        except (_asyncio.CancelledError, ConnectionError):
            pass
        except Exception as exc:
            self.errors.append(exc)
        finally:
            self._tasks.discard(task)
            writer.close()

    async def _converse(self, reader, writer):
        loop = _asyncio.get_running_loop()
        dialogue, telnet = self.device._dialogue(), _Telnet()
        last = 0.0

        async def flush(since):
            nonlocal last
            for delay, data in dialogue.take():
                last = max(since + delay, last)
                if last > loop.time():
                    await writer.drain()
                    await _asyncio.sleep(last - loop.time())
                writer.write(telnet.encode(data))
            await writer.drain()

        try:
            writer.write(telnet.offer())
            await flush(loop.time())
            while not dialogue.ended:
                received = await reader.read(4096)
                if not received:
                    break
                data, replies = telnet.receive(received)
                if replies:
                    writer.write(replies)
                since = loop.time()
                dialogue.feed(data)
                await flush(since)
        finally:
            dialogue.close()


class _Server:
    """FakeDevice.serve(): _AsyncServer on an event loop of its own, in a
    thread; `host`, `port`, `errors`; close() (or leaving `with`) stops it."""

    def __init__(self, device, host, port):
        self.device, self.host, self.port = device, host, port
        self._ready = _threading.Event()
        self._failed = None
        self._inner = self._loop = self._stop = None
        self._thread = _threading.Thread(target=self._run, name=f"kavril fake device {device.prompt}", daemon=True)
        self._thread.start()
        self._ready.wait()
        if self._failed is not None:
            self._thread.join()
            self._thread = None
            raise self._failed

    @property
    def errors(self):
        return [] if self._inner is None else self._inner.errors

    def _run(self):
        try:
            _asyncio.run(self._main())
        except BaseException as exc:
            if self._ready.is_set():
                raise
            self._failed = exc
            self._ready.set()

    async def _main(self):
        self._loop, self._stop = _asyncio.get_running_loop(), _asyncio.Event()
        self._inner = await _AsyncServer(self.device, self.host, self.port).start()
        self.port = self._inner.port
        self._ready.set()
        try:
            await self._stop.wait()
        finally:
            await self._inner.close()

    def close(self):
        """Closes every connection and stops the thread."""
        if self._thread is None:
            return
        thread, self._thread = self._thread, None
        self._loop.call_soon_threadsafe(self._stop.set)
        thread.join()

    def __enter__(self):
        return self

    def __exit__(self, kind, exc, tb):
        self.close()
        if kind is None and self.errors:
            raise self.errors[0]
