"""A session's recording (record=): every read, its bytes exactly and its
time, and every send, in order, as JSON Lines (one JSON object a line) that
a person can read and diff:

    {"kavril": "recording", "version": 1, "transport": "telnet 192.0.2.1:23", "dimensions": [24, 80], "newline": "\\r\\n"}
    {"t": 0.012301, "read": "Username: "}
    {"t": 0.503114, "send": "admin\\r\\n"}
    {"t": 0.910207, "send": "{secret 8-15}\\r\\n", "secret": true}
    {"t": 1.002, "break": true}
    {"t": 2.300012, "end": true}

The header comes first ("dimensions" null where the transport has none).
`t` is the seconds since the session started. A read or a send holds the
bytes as a JSON string: UTF-8 as it is, each byte that is not UTF-8 as the
escape of the lone surrogate Python's surrogateescape reads it as (\\udcff
for 0xff), so that every byte string comes back exactly. "break" is a telnet
break, "end" the end of the output. A file may hold several sessions, each
from its header on.

No secret is written: in a send, each secret's text reads {secret N-M}, the
class of its length, with the control sent with it kept (the line end); in
the reads, the far end's echo of a secret being typed and every whole text
of one, any case and control inside, read *** (the transcript's rules 1 and
3: a part of a secret elsewhere is the device's output, kept as it came).
"""

import inspect as _inspect
import io as _io
import json as _json
import os as _os
import re as _re

VERSION = 1
FORMAT = "recording"
_HIDDEN = b"***"


def length_class(n):
    """The class of a secret's length that its placeholder shows: 1-7,
    8-15, 16-31, 32-63 or 64+."""
    if n < 8:
        return "1-7"
    low = 8
    while low < 64:
        if n < 2 * low:
            return f"{low}-{2 * low - 1}"
        low *= 2
    return "64+"


def placeholder(n):
    return f"{{secret {length_class(n)}}}"


def text(data):
    """Bytes as a recording's JSON string holds them."""
    return data.decode("utf-8", "surrogateescape")


def data(text):
    """A recording's string as the bytes it stands for."""
    return text.encode("utf-8", "surrogateescape")


def line(record):
    """One record as its line of the file, bytes: UTF-8, a byte that is not
    UTF-8 as its surrogate's JSON escape."""
    return _json.dumps(record, ensure_ascii=False).encode("utf-8", "backslashreplace") + b"\n"


def masked_send(sent, secrets):
    """What a recording holds of the bytes `sent`: each secret's text (of
    the session's `secrets`) in place of a placeholder; and whether there
    was one."""
    shown = text(sent)
    if not secrets:
        return shown, False
    # One pass, the longest first: a shorter secret inside a longer one, or
    # inside a placeholder, is not taken again.
    found = _re.compile("|".join(map(_re.escape, secrets.texts)))
    masked, n = found.subn(lambda m: placeholder(len(data(m.group()))), shown)
    return masked, n > 0


class _Writer:
    """The records, written to a path (created 0600, as a transcript is) or
    to an open file, binary or text."""

    def __init__(self, to):
        self._owned = None
        if isinstance(to, (str, bytes, _os.PathLike)):
            fd = _os.open(to, _os.O_WRONLY | _os.O_CREAT | _os.O_TRUNC | _os.O_CLOEXEC, 0o600)
            to = self._owned = open(fd, "wb")
        write = getattr(to, "write", None)
        if not callable(write):
            raise TypeError(f"record must be a path or a file, not {type(to).__name__}")
        self._file = to
        self._write = (lambda b: write(b.decode("utf-8"))) if isinstance(to, _io.TextIOBase) else write

    def write(self, record):
        self._write(line(record))

    def close(self):
        if self._owned is not None:
            self._owned.close()
        else:
            flush = getattr(self._file, "flush", None)
            if callable(flush):
                flush()


class Recording:
    """A session's records, without I/O of its own: given the reads and
    sends as they happen. Reads that end in what may be the start of a
    secret's echo wait for the next, so that the whole echo is hidden; they
    keep their own times and bytes."""

    def __init__(self, to, clock, secrets, header):
        self._out = _Writer(to)
        self._clock = clock
        self._start = clock()
        self._secrets = secrets
        self._pending = []  # [time, bytes] of reads not yet written
        self._line = 1  # the number of the line the pending reads start on, as the session counts
        self.closed = False
        self._out.write({"kavril": FORMAT, "version": VERSION, **header})

    def _time(self):
        return round(self._clock() - self._start, 6)

    def read(self, got):
        if self.closed:
            return
        if not got:
            self._settle(final=True)
            self._out.write({"t": self._time(), "end": True})
            return
        if not self._secrets and not self._pending:
            self._out.write({"t": self._time(), "read": text(got)})
            self._line += got.count(b"\n")
            return
        self._pending.append([self._time(), got])
        self._settle(final=False)

    def sent(self, sent):
        if self.closed:
            return
        self._settle(final=True)  # what came before a send is not the start of a secret echo
        shown, secret = masked_send(bytes(sent), self._secrets)
        record = {"t": self._time(), "send": shown}
        if secret:
            record["secret"] = True
        self._out.write(record)

    def broke(self):
        if not self.closed:
            self._settle(final=True)
            self._out.write({"t": self._time(), "break": True})

    def close(self):
        if self.closed:
            return
        self.closed = True
        try:
            self._settle(final=True)
        finally:
            self._out.close()

    def _settle(self, final):
        # Writes the pending reads that no later byte can make part of a
        # secret's echo: all of them when final.
        pending = self._pending
        if not pending:
            return
        joined = b"".join(got for _, got in pending)
        shown = text(joined)
        cut = len(joined) if final else self._secrets.held(joined)
        spans = []
        for a, b in self._secrets.spans(shown, unfinished=final, line=self._line, whole=True):
            a, b = len(data(shown[:a])), len(data(shown[:b]))
            if b > cut and not final:
                cut = min(cut, a)  # a span that may yet grow: wait with it
            else:
                spans.append((a, b))
        start, written = 0, 0
        for when, got in pending:
            end = start + len(got)
            if end > cut:
                break
            kept = _hide(got, start, spans)
            if kept:  # a read that was all a secret's echo leaves no record
                self._out.write({"t": when, "read": text(kept)})
            self._line += got.count(b"\n")
            start, written = end, written + 1
        del pending[:written]


def _hide(got, start, spans):
    # The bytes of one read (from byte `start` of the pending reads) with
    # what the spans cover taken out, *** where a span starts.
    end = start + len(got)
    for a, b in reversed(spans):
        if b <= start or a >= end:
            continue
        lo, hi = max(a, start) - start, min(b, end) - start
        got = got[:lo] + (_HIDDEN if a >= start else b"") + got[hi:]
    return got


class _Recorded:
    """A transport whose reads and sends are recorded as they pass."""

    def __init__(self, io, recording):
        self._io, self._recording = io, recording
        self.kind = io.kind
        self.telnet = getattr(io, "telnet", None)

    def read(self, size, timeout):
        got = self._io.read(size, timeout)
        if got is not None:
            self._recording.read(got)
        return got

    def write(self, sent, timeout, *raw):
        if raw and raw[0]:
            self._recording.broke()
        return self._io.write(sent, timeout, *raw)

    def sending(self, sent):
        inner = getattr(self._io, "sending", None)
        if inner is not None:
            inner(sent)  # a replay's: a departure raises before it is recorded
        self._recording.sent(sent)

    def close(self):
        try:
            self._recording.close()
        finally:
            self._io.close()

    def _drop(self):
        try:
            self._recording.close()
        except Exception:
            pass
        self._io._drop()


class _AsyncRecorded(_Recorded):
    async def read(self, size, timeout):
        got = await self._io.read(size, timeout)
        if got is not None:
            self._recording.read(got)
        return got

    async def write(self, sent, timeout, *raw):
        if raw and raw[0]:
            self._recording.broke()
        return await self._io.write(sent, timeout, *raw)

    async def close(self):
        try:
            self._recording.close()
        finally:
            await self._io.close()


def recording(io, to, clock, secrets, newline, dimensions):
    """`io` wrapped to record into `to` (a path or an open file)."""
    header = {"transport": io.kind, "dimensions": None if dimensions is None else list(dimensions),
              "newline": newline}
    rec = Recording(to, clock, secrets, header)
    wrapped = _AsyncRecorded if _inspect.iscoroutinefunction(io.read) else _Recorded
    return wrapped(io, rec)
