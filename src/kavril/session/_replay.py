"""A recording (_record) played back as the far end: Replay is a transport.

The recorded reads are given as the code reads, each once everything sent
before it in the recording has been sent; what the code sends is compared
with the recording's next send as the send is made, and a departure raises
ReplayMismatch there, at once. The session's clock is the replay's: a read
that has nothing to give moves the clock by its whole timeout and returns,
so a timeout, a settle or a `wake` costs no wall time. Recorded gaps count
only with `speed` (1.0: as recorded, 2.0: half of them); by default every
read comes as soon as it may.
"""

import json as _json
import os as _os
import re as _re

from ._record import FORMAT, VERSION, data as _data, text as _text
from ._telnet import BRK as _BRK, IAC as _IAC

_READ, _SEND, _BREAK, _END = "read", "send", "break", "end"
_PLACEHOLDER = _re.compile(r"\{secret [0-9+-]+\}")
_TAIL = 5  # lines of the output before a departure that its message shows
_SHOWN = 160  # characters of a send that a message shows, at most
# The least a wait moves the replay's clock: a wait of a rounding error
# (settled at 0.1 s past 0.09999999) must still let the time pass.
_TICK = 1e-6


class ReplayMismatch(AssertionError):
    """What the code sent departs from the recording: `step` (the number of
    the recording's record, its header 0), `expected` and `sent` (as the
    recording shows a send: str, secrets as placeholders), `tail` (the last
    lines of output given before it)."""

    def __init__(self, message, step=None, expected=None, sent=None, tail=()):
        super().__init__(message)
        self.step, self.expected, self.sent, self.tail = step, expected, sent, tuple(tail)

    def __reduce__(self):
        return type(self), (self.args[0], self.step, self.expected, self.sent, self.tail)


class ReplayExhausted(ReplayMismatch):
    """The code sent more than the recording holds."""


def _records(source):
    # The lines of a recording: a path, an open file (binary or text) or an iterable of lines.
    if isinstance(source, (str, bytes, _os.PathLike)):
        with open(source, "rb") as file:
            return _os.fspath(source), file.read().splitlines()
    name = getattr(source, "name", "<recording>")
    lines = source.read() if callable(getattr(source, "read", None)) else source
    if isinstance(lines, (str, bytes)):
        lines = lines.splitlines()
    return str(name), list(lines)


_SCAN = _json.JSONDecoder().raw_decode


def _load(raw):
    # A line's JSON value. A line as the recorder writes it (one value, no
    # blank around it) is scanned at once; json.loads takes any other, with
    # its blanks and its errors, as it takes every line.
    try:
        text = raw.decode("utf-8") if isinstance(raw, (bytes, bytearray)) else raw
        value, end = _SCAN(text)
        if end == len(text):
            return value
    except (ValueError, TypeError):
        pass
    return _json.loads(raw)


def _parse(source, session):
    """(where, header, records) of the `session`th session of `source`."""
    where, lines = _records(source)
    header, records, seen = None, [], -1
    for number, raw in enumerate(lines, 1):
        if not raw.strip():
            continue
        try:
            record = _load(raw)
        except ValueError as exc:
            raise ValueError(f"{where}:{number}: not a recording's line ({exc})") from None
        if not isinstance(record, dict):
            raise ValueError(f"{where}:{number}: not a recording's line (a JSON object is)")
        if record.get("kavril") == FORMAT:
            seen += 1
            if seen > session:
                break
            if seen == session:
                version = record.get("version")
                if not isinstance(version, int) or version > VERSION:
                    raise ValueError(f"{where}:{number}: a recording of format version {version!r}; "
                                     f"this kavril reads version {VERSION}")
                header = record
            continue
        if seen != session:
            if seen < 0:
                raise ValueError(f"{where}:{number}: not a recording (its first line is not a header)")
            continue
        records.append(_entry(record, where, number))
    if header is None:
        if seen < 0:
            raise ValueError(f"{where}: not a recording (no header)")
        raise ValueError(f"{where}: holds {seen + 1} sessions, not a session {session}")
    return where, header, records


def _entry(record, where, number):
    t = record.get("t")
    if not isinstance(t, (int, float)) or isinstance(t, bool):
        raise ValueError(f"{where}:{number}: a record without its time (\"t\")")
    for kind in (_READ, _SEND):
        value = record.get(kind)
        if value is not None:
            if not isinstance(value, str):
                raise ValueError(f"{where}:{number}: {kind!r} must be a string")
            try:
                payload = _data(value) if kind == _READ else value
            except UnicodeEncodeError:
                raise ValueError(f"{where}:{number}: {kind!r} holds a surrogate that stands for no byte") from None
            return kind, float(t), payload, bool(record.get("secret")), number
    if record.get("break"):
        return _BREAK, float(t), None, False, number
    if record.get("end"):
        return _END, float(t), b"", False, number
    raise ValueError(f"{where}:{number}: a record of none of the kinds read, send, break, end")


def _short(text):
    shown = repr(text)
    return shown if len(shown) <= _SHOWN else shown[:_SHOWN - 4] + "...'"


def _differs(expected, sent):
    # Where two sends' reprs first differ.
    expected, sent = repr(expected), repr(sent)
    return next((i for i, (a, b) in enumerate(zip(expected, sent)) if a != b), min(len(expected), len(sent)))


class Replay:
    """A recording as a transport: Session(Replay(path)), Session.replay(path)
    or AsyncSession(*Replay(path).streams()).

    `source`: a path, an open file or the lines of a recording; `session`:
    which of its sessions (0, the first). `speed`: None (every read as soon
    as the sends before it are made) or a factor of the recorded gaps'
    speed (1.0: as recorded), on the replay's clock, which costs no wall
    time. `secrets`: the values the secrets sent must have, in the order
    they are sent (by default a secret must only be sent as one where the
    recording has one). The header's `transport`, `dimensions` and
    `newline` are attributes.
    """

    def __init__(self, source, *, speed=None, secrets=(), session=0):
        if speed is not None and not speed > 0:
            raise ValueError(f"speed must be a positive factor or None, not {speed!r}")
        self.where, header, self._records = _parse(source, session)
        self.transport = header.get("transport")
        dimensions = header.get("dimensions")
        self.dimensions = None if dimensions is None else tuple(dimensions)
        self.newline = header.get("newline", "\n")
        self.speed = speed
        self._secrets_given = [_data(s) if isinstance(s, str) else bytes(s) for s in secrets]
        self._io = None

    def _kavril_io(self, asynchronous):
        if self._io is not None:
            raise ValueError("a Replay plays one session: make another for the next")
        self._io = (_AsyncReplayIo if asynchronous else _ReplayIo)(self)
        return self._io

    def streams(self):
        """(reader, writer) for AsyncSession(reader, writer): the session
        takes the replay through them."""
        return _Reader(self), _Writer(self)

    @property
    def done(self):
        """Whether every record has been played: all read and all sent."""
        return self._io is not None and self._io.done

    @property
    def unsent(self):
        """The recording's sends not made yet, in order: (its line, the
        send as the recording shows it, None for a break)."""
        io = self._io
        left = self._records if io is None else [io._records[i] for i in io._sends[io._next_send:]]
        return [(number, payload if kind == _SEND else None) for kind, _, payload, _, number in left
                if kind in (_SEND, _BREAK)]

    def __repr__(self):
        return f"<Replay {self.where!r} {len(self._records)} records>"


class _ReplayIo:
    def __init__(self, replay):
        records = replay._records
        self.kind = f"replay {replay.transport}"
        self.telnet = True if (replay.transport or "").startswith("telnet") else None
        self._where = replay.where
        self._speed = replay.speed
        self._given = list(replay._secrets_given)
        self._records = records
        self._reads = [i for i, r in enumerate(records) if r[0] in (_READ, _END)]
        self._sends = [i for i, r in enumerate(records) if r[0] in (_SEND, _BREAK)]
        # How many sends come before each read, in the recording.
        self._before, k = [], 0
        for i in self._reads:
            while k < len(self._sends) and self._sends[k] < i:
                k += 1
            self._before.append(k)
        self._next_read = self._next_send = 0
        self._played_at = {}  # a record's index: the replay's time it was played at
        self._rest = b""  # of a read given in part
        self._owed = 0  # bytes of the send compared, not yet written
        self._now = 0.0
        self._tail = []
        self._secrets = None
        self.closed = False

    # the session's

    def clock(self):
        return self._now

    def attach(self, secrets):
        self._secrets = secrets

    @property
    def done(self):
        return not self._rest and self._next_read == len(self._reads) and self._next_send == len(self._sends)

    def read(self, size, timeout):
        if self._rest:
            return self._give(self._rest, size)
        if self._next_read == len(self._reads):
            # All read. A far end that ended gave its end ("end") in order;
            # one the session closed stays as it was then: silent.
            return self._wait(timeout, "output")
        if self._before[self._next_read] > self._next_send:
            return self._wait(timeout, "output")
        index = self._reads[self._next_read]
        kind, t, payload = self._records[index][:3]
        due = self._now
        if self._speed is not None and index:
            before = self._played_at.get(index - 1)
            if before is not None:
                due = max(self._now, before + (t - self._records[index - 1][1]) / self._speed)
        if timeout is not None and due > self._now + timeout:
            self._now += max(timeout, _TICK)
            return None
        self._now = due
        self._played_at[index] = due
        self._next_read += 1
        if kind == _END:
            return b""
        return self._give(payload, size)

    def _give(self, payload, size):
        got, self._rest = payload[:size], payload[size:]
        self._tail.append(got)
        if len(self._tail) > 64:
            del self._tail[:-32]
        return got

    def _wait(self, timeout, what):
        if timeout is None:
            # The code would wait for ever: the far end waits for a send, or has no more to say.
            if self._next_send == len(self._sends):
                raise self._mismatch(ReplayExhausted, f"the recording has ended; the code waits for {what} with no "
                                     "timeout", None, None)
            raise self._mismatch(ReplayMismatch, f"the code waits for {what} with no timeout, where the recording "
                                 f"has it send {self._expected_shown()} first", self._sends[self._next_send], None)
        self._now += max(timeout, _TICK)
        return None

    def _expected_shown(self):
        if self._next_send == len(self._sends):
            return "nothing more"
        kind, _, payload = self._records[self._sends[self._next_send]][:3]
        return "a break" if kind == _BREAK else _short(payload)

    def _lines(self):
        shown = b"".join(self._tail)[-2048:].decode("utf-8", "replace")
        if self._secrets:
            shown = self._secrets.hide(shown)
        return [line.rstrip("\r") for line in shown.split("\n")][-_TAIL:]

    def _mismatch(self, cls, message, step, sent):
        number = None if step is None else self._records[step][4]
        expected = None if step is None else self._records[step][2]
        tail = self._lines()
        where = f"{self._where}:{number}" if number is not None else self._where
        text = f"replay {where}: {message}"
        if tail:
            text += "\nthe output before it:\n" + "\n".join(f"  | {line}" for line in tail)
        return cls(text, number, expected, sent, tail)

    def sending(self, sent):
        sent = bytes(sent)
        if self._next_send == len(self._sends):
            raise self._mismatch(ReplayExhausted, f"the recording has ended; the code sent {self._show(sent)}",
                                 None, self._hide(sent))
        step = self._sends[self._next_send]
        kind, t, expected, secret = self._records[step][:4]
        if kind == _BREAK:
            raise self._mismatch(ReplayMismatch, f"the recording sends a break; the code sent {self._show(sent)}",
                                 step, self._hide(sent))
        if not secret:
            if sent != _data(expected):
                self._departed(step, expected, sent)
        else:
            self._compare_secret(step, expected, sent)
        self._played_at[step] = self._now
        self._next_send += 1
        self._owed += len(sent)

    def _compare_secret(self, step, expected, sent):
        # The recording's literal parts as they are, each placeholder a
        # text the session sent as a secret (and, with secrets=, the next
        # of those).
        parts = _PLACEHOLDER.split(expected)
        pattern = "(.+?)".join(_re.escape(part) for part in parts)
        found = _re.fullmatch(pattern, _text(sent), _re.DOTALL)
        if found is None:
            self._departed(step, expected, sent)
        texts = self._secrets.texts if self._secrets else ()
        for value in found.groups():
            if value not in texts:
                raise self._mismatch(ReplayMismatch, f"the recording sends a secret here; the code sent "
                                     f"{len(_data(value))} bytes in its place, not as a secret", step, None)
            if self._given:
                if _data(value) != self._given.pop(0):
                    raise self._mismatch(ReplayMismatch, "the secret sent is not the one the test gave", step, None)

    def _departed(self, step, expected, sent):
        shown = self._hide(sent)
        at = _differs(expected, shown)
        message = (f"the code departs from the recording\n  expected: {_short(expected)}\n"
                   f"  sent:     {_short(shown)}\n" + " " * (12 + at) + "^")
        raise self._mismatch(ReplayMismatch, message, step, shown)

    def _hide(self, sent):
        # A send as a message shows it: what looks like a secret hidden.
        shown = _text(sent)
        return self._secrets.hide(shown) if self._secrets else shown

    def _show(self, sent):
        return _short(self._hide(sent))

    def write(self, sent, timeout, raw=False):
        if raw:
            if bytes(sent) != bytes((_IAC, _BRK)):
                raise self._mismatch(ReplayMismatch, "a raw write that is not a break", None, None)
            step = self._sends[self._next_send] if self._next_send < len(self._sends) else None
            if step is None:
                raise self._mismatch(ReplayExhausted, "the recording has ended; the code sent a break", None, None)
            if self._records[step][0] != _BREAK:
                raise self._mismatch(ReplayMismatch, f"the recording sends {self._expected_shown()}; the code sent "
                                     "a break", step, None)
            self._played_at[step] = self._now
            self._next_send += 1
            return len(sent)
        if len(sent) > self._owed:
            raise self._mismatch(ReplayMismatch, "bytes written that no send compared", None, None)
        self._owed -= len(sent)
        return len(sent)

    def close(self):
        self.closed = True

    _drop = close


class _AsyncReplayIo(_ReplayIo):
    async def read(self, size, timeout):
        return _ReplayIo.read(self, size, timeout)

    async def write(self, sent, timeout, raw=False):
        return _ReplayIo.write(self, sent, timeout, raw)

    async def close(self):
        self.closed = True

    def _drop(self):
        self.closed = True


class _Reader:
    """The reader of Replay.streams(): an AsyncSession takes the replay from
    it; read(n) gives what the replay may give now."""

    def __init__(self, replay):
        self._replay = replay

    def _kavril_io(self, asynchronous):
        return self._replay._kavril_io(asynchronous)

    async def read(self, n=-1):
        io = self._replay._io or self._replay._kavril_io(True)
        got = _ReplayIo.read(io, 4096 if n is None or n < 0 else n, 0)
        return got or b""


class _Writer:
    def __init__(self, replay):
        self._replay = replay

    def write(self, sent):
        io = self._replay._io or self._replay._kavril_io(True)
        io.sending(sent)
        _ReplayIo.write(io, sent, None)

    async def drain(self):
        pass

    def close(self):
        if self._replay._io is not None:
            self._replay._io.closed = True

    async def wait_closed(self):
        pass

