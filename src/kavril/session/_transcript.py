"""The transcript of a session: what was read and what was sent, in order,
secrets hidden.

`log` is a binary file (its write() is given bytes), a text file (an
io.TextIOBase: given str) or a callable ``log(kind, data)``, kind "read" or
"sent", data str (bytes with log_raw=True), each read and send as it came.

A file is given the reads as they are (cleaned or raw, below), and each send
as a line of its own, so that what was sent is never taken for output:

    \\n[sent] TEXT\\n

a line feed always (the send's record starts a line whether or not the
reads before it ended one: the reads are what is left once each record is
taken out whole), "[sent] ", the bytes sent with ``\\\\`` for a backslash,
``\\n``, ``\\r`` and ``\\t``, ``\\xHH`` for each byte of other control
characters (C0, DEL, C1) and of bytes that are not UTF-8, and a line feed.
TEXT holds no control, so the record is one line. Only a far end that
prints such a line itself makes output read as a send; a callable, given
the data sent apart (cleaned unless log_raw, as the reads), tells them
apart whatever it prints.

Cleaned (the default), a line is given once it ends (or once it is
HEAD bytes long, or before the next send, or at the end), cleaned as a
line is searched: control that a later read brings cannot edit what was
given already. Raw (log_raw=True), the bytes are given as read, but for
an end that may be the start of a secret the next read completes. Both
hide the secrets as everything the session shows does (_secrets); what was
sent as a secret reads ***, its line end or control kept. A log that raises
passes its error on to the call that read or sent, which has taken in what
it read: the next expect() finds its events.
"""

import io as _io
import re as _re

from kavril import _search

_WORDS = _re.compile(rb"[^\x00-\x1f\x7f]+")
_ESCAPE_ROOM = 64  # bytes an escape sequence cut by a read may span
_SENT = b"\n[sent] "
# What a send's record escapes: control (C0, DEL, C1), the backslash, and
# the bytes that are not UTF-8 (read as lone surrogates).
_UNSHOWN = _re.compile("[\x00-\x1f\x7f-\x9f\\\\\udc80-\udcff]")
_NAMED = {"\\": "\\\\", "\n": "\\n", "\r": "\\r", "\t": "\\t"}


def _escape(found):
    char = found.group()
    named = _NAMED.get(char)
    if named is not None:
        return named
    return "".join(f"\\x{byte:02x}" for byte in char.encode("utf-8", "surrogateescape"))


def _record(data):
    """The record of the bytes `data` sent, as a file log holds it."""
    text = _UNSHOWN.sub(_escape, data.decode("utf-8", "surrogateescape"))
    return _SENT + text.encode() + b"\n"


class _Transcript:
    def __init__(self, log, raw, secrets):
        self.records = True  # a file: sends are given as records
        if isinstance(log, _io.TextIOBase):
            self._give = lambda kind, data: log.write(data.decode("utf-8", "replace"))
        elif callable(getattr(log, "write", None)):
            self._give = lambda kind, data: log.write(data)
        elif callable(log):
            self.records = False
            self._give = (lambda kind, data: log(kind, data)) if raw else (
                lambda kind, data: log(kind, data.decode("utf-8", "replace")))
        else:
            raise TypeError(f"log must be a file or a callable, not {type(log).__name__}")
        self.file = log
        self.clean = not raw
        self.secrets = secrets
        self.held = b""  # read, not yet given
        self.line = 1  # the number of the line the next bytes given start on
        self.done = False

    def read(self, data):
        """Bytes read; b"" at the end of the output, where what is held is given."""
        if self.done:
            return
        if not data:
            self.done = True
            self._flush()
            return
        data = self.held + data
        cut = self._cut(data)
        self.held = data[cut:]
        if cut:
            self._write("read", data[:cut])

    def sent(self, data, secret):
        """Bytes handed to the far end: what was read before them is given first."""
        self._flush()
        data = bytes(data)
        if secret:
            data = _WORDS.sub(b"***", data)
        if not self.records:
            self._write("sent", data)
            return
        # The bytes as sent, not cleaned: their control is escaped.
        data = self.secrets.hide_bytes(data)
        if data:
            self._give("sent", _record(data))

    def close(self):
        """Gives what is held and flushes the log."""
        try:
            self._flush()
        finally:
            flush = getattr(self.file, "flush", None)
            if callable(flush):
                flush()

    def _flush(self):
        held, self.held = self.held, b""
        if held:
            self._write("read", held)

    def _cut(self, data):
        # Where what can be given ends.
        if self.clean:
            cut = data.rfind(b"\n") + 1
            if len(data) - cut <= _search.HEAD:
                return cut
        room = _ESCAPE_ROOM + 16 * self.secrets.longest
        start = max(0, len(data) - room)
        cut = start + self.secrets.held(data[start:])
        if self.clean:
            # Not inside an escape sequence: cleaned in two parts, it would show.
            escape = data.rfind(b"\x1b", max(0, cut - _ESCAPE_ROOM), cut)
            if escape >= 0 and _search._SEQUENCE.match(data, escape).end() >= cut:
                cut = escape
        # Nor inside a character, nor before one not yet complete: a text log
        # decodes each part on its own, and the secrets are matched as text.
        for at in range(max(0, len(data) - 3), len(data)):
            lead = data[at]
            if lead >= 0xC0 and len(data) - at < (2 if lead < 0xE0 else 3 if lead < 0xF0 else 4):
                cut = min(cut, at)
                break
        back = cut
        while 0 < back < len(data) and cut - back < 3 and data[back] & 0xC0 == 0x80:
            back -= 1
        if back != cut and data[back] >= 0xC0:
            cut = back
        return cut

    def _write(self, kind, data):
        line = None
        if kind == "read":
            line = self.line
            self.line += data.count(b"\n")
        if self.clean:
            data = _search.clean(data)
        data = self.secrets.hide_bytes(data, unfinished=True, line=line)
        if data:
            self._give(kind, data)
