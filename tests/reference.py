"""The Python engine that kavril._engine replaces, kept as the reference the
engine is compared with: the same events, texts, spans and flags for every
chunking."""

import re as _re

import codecs

from kavril import _search
from kavril._search import _CONTROL_BYTES, _SEQUENCE, BACKSPACE, HEAD, LINE_LIMIT, reader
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

    A Watcher is for one thread at a time (the engine refuses a call while
    another is inside it; this one does not).
    """

    def __init__(self, patterns=None, *, clean=True):
        if patterns is not None and not callable(getattr(patterns, "items", None)):
            raise TypeError(f"patterns must map names to pattern texts, not {type(patterns).__name__}")
        self._match = _search.Matcher(_search.CORE if patterns is None else patterns)
        self._decode = Decoder()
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
        self._current = Line(self._clean)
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
        return self._current.text(_search.Decoder()) if self._current.head else ""

    def reopen(self, name):
        """Lets the pattern `name` fire again on the line not yet ended: the
        next feed searches it again (a prompt that a slow link may still
        extend, say)."""
        index = self._match.names.index(name)
        if index in self._fired:
            self._fired.discard(index)
            self._open.add(index)
            self._searched = None
            self._full = False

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
        # The literals the head holds now: one a backspace took back opens
        # the new pattern when it comes again.
        head = self._current.head
        self._seen = {literal for literal in self._match.literals if literal in head}
        if replaced:
            if index in self._fired:
                return
        elif not unfinished:
            self._fired.add(index)
            return
        self._open.discard(index)
        if index in self._match.everywhere or any(literal in self._seen for literal in self._match.literals
                                                  if index in self._match.literals[literal]):
            self._open.add(index)
        self._searched = None

    @property
    def replaced(self):
        """Whether the text of a line that has ended held U+FFFD for bytes that
        are not UTF-8."""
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
                block = clean_block(block)
            names = self._match.names
            for number, text, _, found in found_in_block(self._match, self._decode, block):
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
        # Only the lines that have ended count for `replaced`.
        text = line.text(_search.Decoder())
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


# -- lines, their cleaning and decoding, as the engine does them

def _unfinished_sequence(sequence):
    """What stands for a sequence cut short by the end of the bytes so far,
    to be completed by the next: its introducer (what a string or a CSI
    holds is removed anyway), or "" if the sequence is complete."""
    if len(sequence) == 1:
        return b"\x1b"
    kind, last = sequence[1], sequence[-1]
    if kind == 0x5B:  # [
        return b"\x1b[" if len(sequence) == 2 or not 0x40 <= last <= 0x7E else b""
    if kind == 0x5D:  # ]
        return b"" if len(sequence) > 2 and last == 0x07 else b"\x1b]"
    if kind in b"PX^_":
        return b"\x1bP"  # ends at its ST's ESC, which has not come
    return b"" if 0x30 <= last <= 0x7E else b"\x1b "


def _last_character(head):
    """The length of the character at the end of head: a UTF-8 sequence, or
    one byte that is not UTF-8."""
    if head[-1] < 0x80:
        return 1
    start = len(head) - 1
    while start > len(head) - 4 and start > 0 and 0x80 <= head[start] < 0xC0:
        start -= 1
    try:
        return len(head) - start if len(bytes(head[start:]).decode("utf-8")) == 1 else 1
    except UnicodeDecodeError:
        return 1


class Line:
    """A line as it is read, before its line feed: cleaned of terminal
    control (clean mode), with its first HEAD bytes held. Carriage returns
    after those are counted, not held, while they may still be the line's
    end; any other byte there cuts the line, which then stays as it is until
    its line feed."""

    __slots__ = ("clean", "head", "crs", "cut", "held")

    def __init__(self, clean=True):
        self.clean = clean
        self.head = bytearray()
        self.crs = 0
        self.cut = False
        self.held = b""  # the start of a sequence that the next bytes complete

    def add(self, data):
        """Adds bytes that hold no line feed; returns the lowest index of the
        head that changed (its old length when bytes were only appended)."""
        if self.cut:
            return len(self.head)
        if not self.clean:
            start = len(self.head)
            self._put(data)
            return start
        if self.held:
            data = self.held + data
            self.held = b""
        escape = data.rfind(b"\x1b")
        if escape >= 0:
            last = _SEQUENCE.match(data, escape)
            if last.end() == len(data):
                self.held = _unfinished_sequence(last.group())
                if self.held:
                    data = data[:escape]
            data = _SEQUENCE.sub(b"", data)
        data = data.translate(None, _CONTROL_BYTES)
        changed = len(self.head)
        if BACKSPACE not in data:
            self._put(data)
            return changed
        pieces = data.split(b"\b")
        self._put(pieces[0])
        for piece in pieces[1:]:
            if self.cut:
                break
            if self.crs:
                self.crs -= 1
            elif self.head:
                del self.head[-_last_character(self.head):]
                changed = min(changed, len(self.head))
            self._put(piece)
        return changed

    def _put(self, data):
        if not data or self.cut:
            return
        if not self.crs:
            room = HEAD - len(self.head)
            if len(data) <= room:
                self.head += data
                return
            self.head += data[:room]
            data = data[room:]
        if data.strip(b"\r"):
            self.cut = True
        else:
            self.crs += len(data)

    def ended(self):
        """The line's bytes as a complete line is searched (Decoder.line):
        with its line feed; a cut line with a byte past its head."""
        return bytes(self.head) + (b"\x00\n" if self.cut else b"\n")

    def last(self):
        """The bytes of a last line without a line feed, as it is: carriage
        returns kept, so that counted ones make it longer than its head."""
        return bytes(self.head) + (b"\x00" if self.cut or self.crs else b"")

    def text(self, decode):
        """The text searched for the line read so far: the carriage returns
        at its end, which may start its end, are left out (unless the line
        is cut, and they are its content), and so is a character not yet
        complete."""
        head = bytes(self.head)
        return decode(head if self.cut else head.rstrip(b"\r"), final=False)[0]

    def is_cut(self):
        """Whether the line read so far is searched cut: past its head, or
        longer than LINE_LIMIT characters."""
        return self.cut or len(codecs.utf_8_decode(bytes(self.head).rstrip(b"\r"), "replace")[0]) > LINE_LIMIT


def _without_control(data):
    if b"\x1b" in data:
        data = _SEQUENCE.sub(b"", data)
    return data.translate(None, _CONTROL_BYTES)


def clean_block(block):
    """A block of whole lines (the last perhaps unfinished) as both tools
    search it in clean mode; a line that a backspace left cut keeps a byte
    past its head, so that Decoder.line cuts it."""
    block = _without_control(block)
    if BACKSPACE not in block:
        return block
    lines = block.split(b"\n")
    for number, raw in enumerate(lines):
        if BACKSPACE in raw:
            line = Line()
            line.add(raw)
            lines[number] = line.ended()[:-1] if number < len(lines) - 1 else line.last()
    return b"\n".join(lines)


def _erased(raw):
    # Each backspace with the character before it, the whole line kept.
    pieces = raw.split(b"\b")
    out = bytearray(pieces[0])
    for piece in pieces[1:]:
        if out:
            del out[-_last_character(out):]
        out += piece
    return bytes(out)


def clean(data):
    """Output cleaned of terminal control as clean mode cleans it: control
    sequences, NUL, BEL and DEL removed, and each backspace with the
    character before it on its line, however long the line. A sequence not
    finished at the end of data is removed."""
    data = _without_control(bytes(data))
    if BACKSPACE not in data:
        return data
    return b"\n".join(_erased(raw) if BACKSPACE in raw else raw for raw in data.split(b"\n"))


def line_end(raw):
    """Where the end of the line `raw` starts: its final line feed and the
    carriage returns right before it; len(raw) when it has no line feed."""
    if not raw.endswith(b"\n"):
        return len(raw)
    return len(raw[:-1].rstrip(b"\r"))


class Decoder(_search.Decoder):
    """The searched text of whole lines and blocks, beside the arguments'."""

    def line(self, raw):
        """(text, cut) searched for a line's bytes: with its line feed, if it
        has one; the head of a line whose content (less its end) is longer
        than HEAD bytes."""
        end = line_end(raw)
        if end > HEAD:
            return self(raw[:HEAD], final=False)
        if end < len(raw) - 1:
            raw = raw[:end] + b"\n"
        return self(raw)

    def check(self, block):
        """Notes a replacement in the searched part of any line of block."""
        at = 0
        while not self.replaced:
            try:
                codecs.utf_8_decode(memoryview(block)[at:], "strict", True)
                return
            except UnicodeDecodeError as exc:
                bad = at + exc.start
            start = block.rfind(b"\n", 0, bad) + 1
            at = block.find(b"\n", bad) + 1 or len(block)
            self.line(block[start:at])


def _blocks(stream, clean):
    """Whole lines, many at a time, cleaned (clean mode): (block, True), the
    last line of the input perhaps without its line feed; or (head, False)
    for a line cut at HEAD bytes, whose rest is read past and dropped, so
    that no line is held whole."""
    chunks = reader(stream)
    pending = b""
    for data in chunks:
        if pending:
            data = pending + data
        end = data.rfind(b"\n") + 1
        if end:
            block = data if end == len(data) else data[:end]
            yield (clean_block(block) if clean else block), True
        pending = data[end:]
        if len(pending) <= HEAD:
            continue
        # A long line: only its head is held, and the CRs after it counted.
        line = Line(clean)
        line.add(pending)
        data, feed = b"", -1
        while not line.cut:
            data = next(chunks, None)
            if data is None:
                yield line.last(), True
                return
            feed = data.find(b"\n")
            line.add(data if feed < 0 else data[:feed])
            if feed >= 0:
                break
        if line.cut:
            # Reported now: the rest may never come (a device, /dev/zero).
            yield bytes(line.head), False
            while feed < 0:
                data = next(chunks, None)
                if data is None:
                    return
                feed = data.find(b"\n")
        else:
            yield line.ended(), True
        pending = data[feed + 1:]
    if pending:
        yield (clean_block(pending) if clean else pending), True


def found_in_block(match, decode, block, every_line=False):
    """(line index in block, text, cut, [(pattern index, span, groups)]) for each
    line of a block of whole lines, cleaned already, in which some pattern
    was found (every
    line: for every line). The literals pick the lines and patterns worth a
    search; the result is that of searching every line with every pattern."""
    if not decode.replaced and not block.isascii():
        decode.check(block)
    lines = match.candidates(block)
    if not (every_line or match.everywhere):
        counted, number = 0, 0
        for start in sorted(lines):
            end, indices = lines[start]
            number += block.count(b"\n", counted, start)
            counted = start
            text, cut = decode.line(block[start:end])
            found = match.found(text, sorted(indices))
            if found:
                yield number, text, cut, found
        return
    everywhere = match.everywhere
    start, size, number = 0, len(block), 0
    while start < size:
        entry = lines.get(start)
        end = entry[0] if entry else block.find(b"\n", start) + 1 or size
        indices = sorted({*entry[1], *everywhere}) if entry else everywhere
        text, cut = decode.line(block[start:end])
        found = match.found(text, indices)
        if found or every_line:
            yield number, text, cut, found
        start = end
        number += 1


class Scan:
    """Iterates (number, text, cut, [(name, span)]) over the lines of a binary
    stream in which some pattern was found (every_line: over every line), and
    counts the lines in `lines`. clean: lines cleaned of terminal control."""

    def __init__(self, stream, match, decode, every_line=False, clean=True):
        self.stream, self.match, self.decode, self.every_line = stream, match, decode, every_line
        self.clean = clean
        self.lines = 0

    def __iter__(self):
        match, decode, names = self.match, self.decode, self.match.names
        for block, whole in _blocks(self.stream, self.clean):
            if not whole:
                self.lines += 1
                text, cut = decode(block, final=False)
                found = match(text)
                if found or self.every_line:
                    yield self.lines, text, cut, found
                continue
            for number, text, cut, found in found_in_block(match, decode, block, self.every_line):
                yield self.lines + number + 1, text, cut, [(names[i], span) for i, span, _ in found]
            self.lines += block.count(b"\n") + (not block.endswith(b"\n"))
