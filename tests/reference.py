"""The Python engine that kavril._engine replaces, kept as the reference the
engine is compared with: the same events, texts, spans and flags for every
chunking."""

import re as _re

from kavril import _search
from kavril.watch import Event

class Watcher:
    """Searches output fed in chunks of any size with the patterns, a mapping
    of names to pattern texts or compiled patterns (the core set by default),
    in their order. clean: terminal control (escape sequences, NUL, BEL, DEL,
    backspaces) is removed before a line is searched; clean=False searches
    the bytes as they are.

    A feed costs time in proportion to its size, plus at most one search of
    the line not yet ended by each pattern that can still fire on it; once
    that line's first LINE_LIMIT characters are in, it is not searched again
    until it ends (or a backspace takes some back). No more than its head
    (HEAD bytes) is held.

    A Watcher is for one thread at a time: feeds from several threads at once
    lose and repeat events.
    """

    def __init__(self, patterns=None, *, clean=True):
        if patterns is not None and not callable(getattr(patterns, "items", None)):
            raise TypeError(f"patterns must map names to pattern texts, not {type(patterns).__name__}")
        self._match = _search.Matcher(_search.CORE if patterns is None else patterns)
        self._decode = _search.Decoder()
        self._clean = clean
        self._closed = False
        self._line = 1  # the number of the line not yet ended
        self._find_literals()
        self._new_line()

    def _find_literals(self):
        # Any literal at all, so that most output needs one look, not one per literal.
        literals = self._match.literals
        self._ending = self._match.ending
        self._any_literal = _re.compile(b"|".join(map(_re.escape, literals))) if literals else None

    def _new_line(self):
        self._current = _search.Line(self._clean)
        self._seen = set()  # the literals in its head
        self._open = set(self._match.everywhere)  # patterns worth a search that have not fired
        self._fired = set()
        self._searched = None  # its text last searched
        self._changed = False  # whether its text may differ from that
        self._full = False  # its first LINE_LIMIT characters are searched

    @property
    def line(self):
        """The number of the line not yet ended (from 1)."""
        return self._line

    @property
    def unfinished(self):
        """The line not yet ended, as it is searched now ("" before its first byte)."""
        return self._current.text(self._decode) if self._current.head else ""

    def reopen(self, name):
        """Lets the pattern `name` fire again on the line not yet ended: the
        next feed searches it again (a prompt that a slow link may still
        extend, say)."""
        index = self._match.names.index(name)
        if index in self._fired:
            self._fired.discard(index)
            self._open.add(index)
            self._searched = None

    def add(self, name, pattern, *, unfinished=True, literals=None):
        """Adds a pattern, a text or a compiled pattern, to a live Watcher;
        it fires from the next feed on, the line not yet ended searched by it
        as it then stands (unfinished=False: from the next line on). A name
        the Watcher has already takes the new pattern in its place, and keeps
        whether it fired on the line not yet ended. `literals`: texts of which
        every match holds one, so that lines without any are not searched."""
        if self._closed:
            raise ValueError("add() on a closed Watcher")
        replaced = name in self._match.names
        index = self._match.add(name, pattern, literals)
        self._find_literals()
        if replaced:
            if index in self._fired:
                return
        elif not unfinished:
            self._fired.add(index)
            return
        self._open.discard(index)
        if index in self._match.everywhere or any(literal in self._current.head for literal in self._match.literals
                                                  if index in self._match.literals[literal]):
            self._open.add(index)
        self._searched = None

    @property
    def replaced(self):
        """Whether some searched text held U+FFFD for bytes that are not UTF-8."""
        return self._decode.replaced

    def feed(self, data):
        """The events of data, output that follows what was fed before."""
        if type(data) is not bytes:
            data = _as_bytes(data)
        if self._closed:
            raise ValueError("feed() on a closed Watcher")
        line = self._current
        if len(data) == 1 and data[0] >= 0x20 and data[0] != 0x7F and not line.held and not line.crs:
            # A byte at a time, as an echo or a slow line comes: the short way.
            head = line.head
            if len(head) < _search.HEAD:
                head += data
                self._changed = True
                for literal in self._ending.get(data[0], ()):
                    if literal not in self._seen and head.endswith(literal):
                        self._saw(literal)
            else:
                line.add(data)
                self._changed = line.cut  # its CRs are content now
            events = []
            if self._open and not self._full:
                self._search_unfinished(events)
            return events
        first = data.find(b"\n")
        if first < 0:
            if not data:
                return []
            self._grow(data)
            events = []
            if self._open and not self._full:
                self._search_unfinished(events)
            return events
        events = []
        self._grow(data[:first])
        self._end_line(events)
        last = data.rfind(b"\n") + 1
        if last > first + 1:
            block = data[first + 1:last]
            if self._clean:
                block = _search.clean_block(block)
            names = self._match.names
            for number, text, _, found in _search.found_in_block(self._match, self._decode, block):
                events += [Event(names[i], self._line + number, text, span, True, groups) for i, span, groups in found]
            self._line += block.count(b"\n")
        if last < len(data):
            self._grow(data[last:])
            if self._open and not self._full:
                self._search_unfinished(events)
        return events

    def close(self):
        """Ends the output: the events of a last line without a line feed."""
        if self._closed:
            return []
        self._closed = True
        events = []
        raw = self._current.last()
        if raw and self._open:
            self._report(self._decode.line(raw)[0], True, events)
        elif not self._decode.replaced and not raw.isascii():
            self._decode.check(raw)
        return events

    def _grow(self, data):
        line = self._current
        if line.cut:
            return  # past the head: nothing there is searched
        before = len(line.head)
        start = line.add(data)
        head, match = line.head, self._match
        if start < before:
            # A backspace took some of the line back.
            self._changed = True
            self._full = line.cut
        elif line.cut or head[before:].strip(b"\r"):
            # Carriage returns alone change nothing: they may start its end.
            self._changed = True
        # Only a literal that ends in the new bytes can be new to the line.
        since = max(0, start - match.longest + 1)
        if self._any_literal is None or not self._any_literal.search(head, since):
            return
        for literal in match.literals:
            if literal not in self._seen and head.find(literal, max(0, start - len(literal) + 1)) >= 0:
                self._saw(literal)

    def _saw(self, literal):
        self._seen.add(literal)
        self._open.update(index for index in self._match.literals[literal] if index not in self._fired)

    def _search_unfinished(self, events):
        if not self._changed and self._searched is not None:
            return  # only carriage returns or control came: the text is as it was
        self._changed = False
        line = self._current
        text = line.text(self._decode)
        if text == self._searched:
            return  # part of a character came
        self._searched = text
        self._full = len(text) >= _search.LINE_LIMIT or line.cut
        self._report(text, False, events)

    def _end_line(self, events):
        # As the scan of a file searches the line: the same text, and so the
        # same events.
        raw = self._current.ended()
        if self._open:
            self._report(self._decode.line(raw)[0], True, events)
        elif not self._decode.replaced and not raw.isascii():
            self._decode.check(raw)
        self._line += 1
        self._new_line()

    def _cut(self):
        # Whether the line not yet ended is searched cut (kavril-match --follow).
        return self._current.is_cut()

    def _report(self, text, complete, events):
        names, line = self._match.names, self._line
        for index, span, groups in self._match.found(text, sorted(self._open)):
            self._open.discard(index)
            self._fired.add(index)
            events.append(Event(names[index], line, text, span, complete, groups))


def _as_bytes(data):
    if isinstance(data, str):
        raise TypeError("feed() takes the output's bytes, not str")
    try:
        return memoryview(data).tobytes()
    except TypeError:
        raise TypeError(f"feed() takes bytes, not {type(data).__name__}") from None
