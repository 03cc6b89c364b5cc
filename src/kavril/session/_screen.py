"""A command's raw output as a terminal shows it.

The rules, in this order:
- a line ends at a line feed, and the carriage returns right before it
  belong to its end: CR LF and CR CR LF are one LF;
- terminal control is removed as clean mode removes it (kavril._search):
  escape sequences, NUL, BEL and DEL, each backspace with the character
  before it; except erase to the end of the line (ESC [ K, ESC [ 0 K),
  which erases from where the line's cursor stands;
- a bare carriage return goes back to the line's start, and what follows
  overwrites: "abc\\rX" shows "Xbc";
- text is UTF-8, U+FFFD where the bytes are not.

Lines are whole however long. The work is per line only where a line holds
a carriage return, a backspace or an escape; the rest is one pass.
"""

import re as _re

from kavril import _search

_LINE_END = _re.compile(rb"\r+\n")
_ERASE = (b"\x1b[K", b"\x1b[0K")
_PIECES = _re.compile("(\r|\b|\x1b\\[0?K)")
_CONTROL = _re.compile("[" + _re.escape(_search._CONTROL_BYTES.decode()) + "]")


def _strip_control(data):
    # Clean mode's removals, but erase-to-end stays for the line's cursor.
    if b"\x1b" in data:
        data = _search._SEQUENCE.sub(lambda m: m.group() if m.group() in _ERASE else b"", data)
    return data.translate(None, _search._CONTROL_BYTES)


def _line(text):
    # One line with a cursor: CR moves it to the start, text overwrites,
    # a backspace takes the character before it (as clean mode does), and
    # erase cuts the line at it.
    cells, at = [], 0
    for piece in _PIECES.split(text):
        if not piece:
            continue
        if piece == "\r":
            at = 0
        elif piece == "\b":
            if at:
                at -= 1
                del cells[at]
        elif piece[0] == "\x1b" and _PIECES.fullmatch(piece):
            del cells[at:]
        else:
            cells[at:at + len(piece)] = piece
            at += len(piece)
    return "".join(cells)


def shown(text):
    """The line `text` (str, no line feed) as a terminal shows it."""
    return _line(text) if "\r" in text or "\b" in text or "\x1b" in text else text


def visible(text):
    """The line `text` as a terminal shows it, whatever terminal control it
    still holds (a session that does not clean): the line a prompt is."""
    if "\x1b" in text or _CONTROL.search(text):
        text = _strip_control(text.encode("utf-8", "surrogateescape")).decode("utf-8", "replace")
    return shown(text)


def render(raw):
    """The text a terminal shows for `raw`, lines ended by LF."""
    data = _LINE_END.sub(b"\n", bytes(raw)) if b"\r" in raw else bytes(raw)
    data = _strip_control(data)
    text = data.decode("utf-8", "replace")
    if "\r" not in text and "\b" not in text and "\x1b" not in text:
        return text
    lines = text.split("\n")
    for number, line in enumerate(lines):
        if "\r" in line or "\b" in line or "\x1b" in line:
            lines[number] = _line(line)
    return "\n".join(lines)
