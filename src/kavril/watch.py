"""The patterns on a live session: a device's output, searched as it arrives.

    watcher = Watcher()
    for event in watcher.feed(os.read(fd, 4096)):
        if event.name == "password":
            ...

Lines end at a line feed; the carriage returns right before it belong to its
end, so CR LF and CR CR LF both end a line, and a complete line is searched as
its content and one line feed. After each feed the line not yet ended is
searched as read so far, less the carriage returns at its end and a UTF-8
character not yet complete: a prompt is found the moment it arrives. Text is
UTF-8, with U+FFFD for bytes that are not; a line is searched up to its first
LINE_LIMIT characters, as kavril-match searches it. Each pattern is reported
at most once per line, the first time the line as it stands matches. close()
searches a last line without a line feed as it is, carriage returns kept.
"""

from collections import namedtuple

from kavril import _search
from kavril._search import CORE, Decoder, Matcher, found_in_block

__all__ = ["Event", "Watcher"]

Event = namedtuple("Event", "name line text span complete")
Event.__doc__ = """A pattern found on a line: its name, the line's number (from 1), the
text searched, the match's (start, end) in it, and whether the line had
ended."""


class Watcher:
    """Searches output fed in chunks of any size with the patterns, a mapping
    of names to pattern texts (the core set by default), in their order.

    A feed costs time in proportion to its size, plus at most one search of
    the line not yet ended by each pattern that can still fire on it; once
    that line's first LINE_LIMIT characters are in, it is not searched again
    until it ends. No more than its head (HEAD bytes) is held.
    """

    def __init__(self, patterns=None):
        self._match = Matcher(CORE if patterns is None else patterns)
        self._decode = Decoder()
        self._closed = False
        self._line = 1  # the number of the line not yet ended
        self._new_line()

    def _new_line(self):
        self._head = bytearray()  # its first HEAD + 1 bytes: more says "longer than HEAD"
        self._fired = set()  # the patterns found on it
        self._seen = set()  # the literals in its head
        self._wanted = set(self._match.everywhere)  # the patterns whose literal is there
        self._searched = -1  # the length of its text last searched
        self._full = False  # its first LINE_LIMIT characters are searched

    @property
    def replaced(self):
        """Whether some searched text held U+FFFD for bytes that are not UTF-8."""
        return self._decode.replaced

    def feed(self, data):
        """The events of data, output that follows what was fed before."""
        if self._closed:
            raise ValueError("feed() on a closed Watcher")
        if isinstance(data, str):
            raise TypeError("feed() takes the output's bytes, not str")
        if not isinstance(data, bytes):
            try:
                data = memoryview(data).tobytes()
            except TypeError:
                raise TypeError(f"feed() takes bytes, not {type(data).__name__}") from None
        events = []
        first = data.find(b"\n")
        if first < 0:
            if data:
                self._grow(data)
                self._search_unfinished(events)
            return events
        self._end_line(data[:first + 1], events)
        last = data.rfind(b"\n") + 1
        if last > first + 1:
            block = data[first + 1:last]
            names = self._match.names
            for number, text, _, found in found_in_block(self._match, self._decode, block):
                events += [Event(names[i], self._line + number, text, span, True) for i, span in found]
            self._line += block.count(b"\n")
        if last < len(data):
            self._grow(data[last:])
            self._search_unfinished(events)
        return events

    def close(self):
        """Ends the output: the events of a last line without a line feed."""
        if self._closed:
            return []
        self._closed = True
        events = []
        if self._head:
            self._search_line(bytes(self._head), events)
        return events

    def _grow(self, data):
        head, match = self._head, self._match
        start = len(head)
        if start > _search.HEAD:
            return
        head += data[:_search.HEAD + 1 - start]
        # Only a literal that ends in the new bytes can be new to the line.
        if len(data) < 8:
            literals = {literal for byte in data for literal in match.ending.get(byte, ())}
        else:
            literals = match.literals
        for literal in literals:
            if literal not in self._seen and head.find(literal, max(0, start - len(literal) + 1)) >= 0:
                self._seen.add(literal)
                self._wanted.update(match.literals[literal])

    def _search_unfinished(self, events):
        if self._full:
            return
        wanted = self._wanted - self._fired
        if not wanted:
            return
        text = self._decode.unfinished(self._head)
        if len(text) == self._searched:
            return  # only carriage returns or part of a character came
        self._searched = len(text)
        self._full = len(text) >= _search.LINE_LIMIT
        self._report(text, sorted(wanted), False, events)

    def _end_line(self, tail, events):
        head = self._head
        raw = bytes(head) + tail[:max(0, _search.HEAD + 1 - len(head))]
        self._search_line(raw, events)
        self._line += 1
        self._new_line()

    def _search_line(self, raw, events):
        # As the scan of a file searches it: the same text, and so the same events.
        wanted = self._match.needing(raw) - self._fired
        if not wanted:
            if not self._decode.replaced and not raw.isascii():
                self._decode.check(raw)
            return
        text, _ = self._decode.line(raw)
        self._report(text, sorted(wanted), True, events)

    def _report(self, text, indices, complete, events):
        names = self._match.names
        for index, span in self._match.spans(text, indices):
            self._fired.add(index)
            events.append(Event(names[index], self._line, text, span, complete))
