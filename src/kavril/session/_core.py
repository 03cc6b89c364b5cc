"""The expect core, without I/O: the events not yet returned, the history,
the deadlines, settle and what the exceptions carry."""

import sys as _sys
from collections import deque as _deque

from kavril import _search
from kavril import host_patterns as _host_patterns
from kavril import patterns as _patterns
from kavril.watch import Watcher as _Watcher

from . import _screen
from ._errors import Closed, Timeout, _shown
from ._secrets import _Secrets

_HISTORY = 256  # events kept in `events`
_HISTORY_BYTES = 256 * 1024  # and the memory their texts may take, the newest kept whatever its size
_TAIL = 20  # complete lines kept for the exceptions
_TAIL_CHARS = 1024  # of each of them, at most, cut once cleaned
_LINE_END_BYTES = 4096  # the end of a long line not yet ended, kept to show it
# Bytes read and not yet taken into the tail, and reads, at most: the tail
# and the line not yet ended are built from the reads when something shows
# them, so that a read only keeps its bytes.
_UNFOLDED = 64 * 1024
_UNFOLDED_READS = 256
# Seconds of quiet before a shell prompt counts: the line may still grow (a
# prompt printed in pieces, a slow line). Short, as a login waits it out once.
PROMPT_SETTLE = 0.1
# Bracketed paste turned on: a line editor (bash's readline, zsh) writes it
# right before it reads a line, so the prompt on that line is whole.
_READY = b"\x1b[?2004h"


def _default_patterns():
    return {**vars(_patterns.KavrilCorePatterns()), **_host_patterns.patterns}


def _seconds(value, what):
    """A time limit as the loops take it: None (or infinity) for none;
    ValueError for NaN or a negative number."""
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{what} must be a number of seconds or None, not {type(value).__name__}")
    if value != value or value < 0:
        raise ValueError(f"{what} must be a number of seconds, not {value!r}")
    return None if value == float("inf") else float(value)


def _answer_for(answers, name, kind):
    """The reply `answers` gives to the pattern `name` of `kind`: by its
    name first, then by its kind; None for none."""
    if not answers:
        return None
    answer = answers.get(name)
    return answers.get(kind) if answer is None else answer


class _History:
    """The events kept for `events`: the last _HISTORY, oldest dropped first
    while their texts take more than _HISTORY_BYTES."""

    def __init__(self):
        self.events = _deque(maxlen=_HISTORY)
        self.size = 0

    def append(self, event):
        events = self.events
        if len(events) == _HISTORY:
            self.size -= _sys.getsizeof(events[0].text)
        events.append(event)
        self.size += _sys.getsizeof(event.text)
        while self.size > _HISTORY_BYTES and len(events) > 1:
            self.size -= _sys.getsizeof(events.popleft().text)

    def __iter__(self):
        return iter(self.events)

    def __reversed__(self):
        return reversed(self.events)

    def pop(self):
        event = self.events.pop()
        self.size -= _sys.getsizeof(event.text)
        return event

    def __len__(self):
        return len(self.events)


class _Expect:
    """The expect core, without I/O: it is given bytes and the end of the
    output, and says what expect() returns, or until when to wait for more.

        wait = core.wait(names, timeout, settle, now)
        while (result := wait.step(now)) is not an Event:
            ... read for at most `result` seconds; core.feed(data, now) or core.eof()
    """

    def __init__(self, patterns, clean, errors=None):
        if patterns is None:
            patterns = _default_patterns()
        elif not callable(getattr(patterns, "items", None)):
            raise TypeError(f"patterns must map names to pattern texts, not {type(patterns).__name__}")
        # The error texts (kind "error") that run() looks for, after the patterns.
        self.errors = dict(errors or {})
        clash = [name for name in self.errors if name in patterns]
        if clash:
            raise ValueError(f"error texts named as patterns of the session: {', '.join(map(repr, clash))}")
        self.watcher = _Watcher({**patterns, **self.errors}, clean=clean)
        self.clean = clean
        self.names = (*patterns, *self.errors)
        # What each pattern is to a login or a command: host_patterns.KINDS's kinds, "other" for the rest.
        self.kinds = {name: _host_patterns.KINDS.get(name, "other") for name in patterns}
        self.kinds.update(dict.fromkeys(self.errors, "error"))
        self.checked = frozenset(self.errors)  # what run() reports by default
        # The prompts the session stood at, the one it stands at last: an
        # elevate() or a login from its shell adds one, and the way back (exit,
        # disable) is known by it.
        self.prompts = []
        self.at_prompt = False  # whether nothing was sent since the far end showed the prompt
        self.prompt_pattern = None  # what finds them on a line as shown
        self.sent = (0, 0)  # the line number and the bytes read when input was last sent
        self.pending = _deque()  # [event, time read] not yet returned, in stream order
        self.history = _History()
        self._tail = _deque(maxlen=_TAIL)  # complete lines' bytes (their heads), shown when asked for
        # The line not yet ended: its head (for the tail, once it ends), its
        # end (for line(), when it is long) and its length, all in raw bytes.
        self._head, self._end, self._size = bytearray(), bytearray(), 0
        self._reads, self._unfolded = [], 0  # the reads not yet taken into those, and their bytes
        self.secrets = _Secrets(clean)
        self.log = None  # a _Transcript, given what is read
        self.ended = False
        self.fed = None  # when output was last read

    @property
    def prompt(self):
        """The prompt the session stands at, once learnt."""
        return self.prompts[-1] if self.prompts else None

    # -- what the exceptions show

    @property
    def tail(self):
        """The last complete lines' raw bytes (their heads), oldest first."""
        self._fold()
        return self._tail

    @property
    def head(self):
        """The head of the line not yet ended, in raw bytes."""
        self._fold()
        return self._head

    def shown(self):
        """The line not yet ended as a terminal shows it (a carriage return
        and an erase to its end take effect), unmasked: its end, for a line
        longer than the head."""
        self._fold()
        if self._size <= _search.HEAD:
            return _screen.render(bytes(self._head))
        return _screen.render(bytes(self._end)).lstrip("\ufffd")

    def last_shown(self):
        """The last complete line as a terminal shows it, unmasked; "" for none."""
        tail = self.tail
        return _screen.render(bytes(tail[-1]).rstrip(b"\r")) if tail else ""

    def line(self):
        """The line not yet ended as shown: as searched, or the end of a
        line longer than that."""
        text, line = self.watcher.unfinished, self.watcher.line
        self._fold()
        if self._size <= _search.HEAD and len(text) < _search.LINE_LIMIT:
            return self.secrets.hide(text, unfinished=True, line=line)
        end = bytes(self._end)
        if self.clean:
            end = _search.clean(end)
        text = end.decode("utf-8", "replace").lstrip("\ufffd").rstrip("\r")
        return self.secrets.hide(text, unfinished=True, cut=True, line=line)

    def lines(self):
        """The complete lines of the tail as shown."""
        first = self.watcher.line - len(self.tail)
        return [self.secrets.hide(self._shown(raw), unfinished=True, line=first + n)
                for n, raw in enumerate(self.tail)]

    def reading(self, event):
        """Whether the far end's line editor reads input on the line of
        `event`, not yet ended: its prompt cannot grow, so it need not settle."""
        return not event.complete and event.line == self.watcher.line and _READY in self.head

    def failure(self, kind, message, names):
        line = self.line()
        return kind(f"{message} (line not yet ended: {_shown(line)})", names, line, self.lines())

    # -- the output

    def _shown(self, raw):
        # A complete line of the tail: cleaned, decoded, then cut, so that the
        # cut never falls inside the edits of an echo.
        if self.clean:
            raw = _search.clean(raw)
        return raw.decode("utf-8", "replace").rstrip("\r")[:_TAIL_CHARS]

    def _grow(self, data):
        head = self._head
        if len(head) < _search.HEAD:
            head += data[:_search.HEAD - len(head)]
        self._end += data[-_LINE_END_BYTES:]
        del self._end[:-_LINE_END_BYTES]
        self._size += len(data)

    def _keep_tail(self, data):
        if b"\n" not in data:
            self._grow(data)
            return
        parts = data.rsplit(b"\n", _TAIL)
        first = parts[0]
        if b"\n" in first:  # more lines than the tail keeps: the earlier ones drop out anyway
            first = first[first.rfind(b"\n") + 1:][:_search.HEAD]
        else:
            self._grow(first)
            first = bytes(self._head)
        self._tail.append(first)
        self._tail.extend(part[:_search.HEAD] for part in parts[1:-1])
        self._head, self._end, self._size = bytearray(), bytearray(), 0
        self._grow(parts[-1])

    def _fold(self):
        # The reads not yet taken into the tail and the line not yet ended,
        # at once: from the newest back to the read that holds the line feed
        # before the oldest line the tail keeps, what came before drops out.
        reads = self._reads
        if not reads:
            return
        self._reads, self._unfolded = [], 0
        start, feeds = len(reads), 0
        while start and feeds <= _TAIL:
            start -= 1
            feeds += reads[start].count(b"\n")
        self._keep_tail(b"".join(reads[start:] if feeds > _TAIL else reads))

    def _refresh(self, events, now, line):
        # The events on `line`, the line not yet ended before this feed, that
        # wait for it to settle were reopened: the Watcher found each again
        # if the line as it now stands still matches. Those it found take
        # their place; the others are dropped.
        if not self.pending:
            self.pending.extend([event, now] for event in events)
            return
        again, rest = {}, []
        for event in events:
            if event.line == line:
                again[event.name] = event
            else:
                rest.append(event)
        kept = _deque()
        for entry in self.pending:
            event = entry[0]
            if not event.complete and event.line == line:
                new = again.pop(event.name, None)
                if new is None:
                    self.history.append(event)
                    continue
                entry = [new, now]
            kept.append(entry)
        # The line's events found for the first time follow the old ones.
        kept.extend([event, now] for event in again.values())
        kept.extend([event, now] for event in rest)
        self.pending = kept

    def _reopen(self):
        line = self.watcher.line
        for event, _ in self.pending:
            if not event.complete and event.line == line:
                self.watcher.reopen(event.name)
        return line

    def feed(self, data, now):
        self.fed = now
        if type(data) is not bytes:
            data = bytes(data)  # kept as read: a buffer might change under it
        reads = self._reads
        reads.append(data)
        self._unfolded += len(data)
        if self._unfolded > _UNFOLDED or len(reads) > _UNFOLDED_READS:
            self._fold()
        if self.pending:
            line = self._reopen()
            self._refresh(self.watcher.feed(data), now, line)
        else:
            events = self.watcher.feed(data)
            if events:
                self.pending.extend([event, now] for event in events)
        self.secrets.saw(data)
        if self.log is not None:
            self.log.read(data)  # last: a log that raises leaves the state whole

    def eof(self, now):
        # A last line without a line feed stays the line not yet ended: `line` shows it, not the tail.
        line = self._reopen()
        self._refresh(self.watcher.close(), now, line)
        self.ended = True
        if self.log is not None:
            self.log.read(b"")

    def check(self, names):
        unknown = [name for name in names if name not in self.names]
        if unknown:
            raise ValueError(f"no pattern named {', '.join(map(repr, unknown))} in this session")

    def settles(self, settle):
        """What a wait's `settle` stands for, per pattern name: expect()'s
        None is PROMPT_SETTLE for the prompt kind and none for the others;
        a number is that for every name."""
        if settle is None:
            return {name: PROMPT_SETTLE for name, kind in self.kinds.items() if kind == "prompt"}
        settle = _seconds(settle, "settle")
        return {} if not settle else dict.fromkeys(self.names, settle)

    def wait(self, names, timeout, settle, now):
        """One expect() on the core. `settle`: seconds per pattern name
        (a name that is not in it does not settle)."""
        self.check(names)
        return _Wait(self, frozenset(names), names, timeout, settle, now)

    def unread(self):
        """Puts the event last returned back in front of those not yet
        returned: one that ended a login is left to what comes next."""
        self.pending.appendleft([self.history.pop(), float("-inf")])


class _Wait:
    """One expect() call on the core."""

    def __init__(self, core, wanted, names, timeout, settle, now):
        self.core, self.wanted, self.names = core, wanted, tuple(names)
        self.timeout, self.settle = timeout, settle
        self.deadline = None if timeout is None else now + timeout
        self.read = False  # whether output was read for this call: timeout=0 still looks once

    def step(self, now):
        """The event expect() returns (unmasked), or the seconds to wait
        for more output (None: no limit). Raises Timeout or Closed."""
        core = self.core
        pending = core.pending
        if not pending and not core.ended and self.deadline is None:
            return None  # the usual case between reads: nothing to return, no limit
        history, wanted = core.history, self.wanted
        settles = None
        while pending:
            event, seen = pending[0]
            if wanted and event.name not in wanted:
                history.append(pending.popleft()[0])
                continue
            settle = self.settle.get(event.name, 0.0)
            # An event that was there by the deadline is not timed out on: it
            # may settle for up to `settle` past it, and is taken as it then stands.
            late = self.deadline is not None and now >= self.deadline + settle
            if event.complete or not settle or now - seen >= settle or late or core.reading(event):
                pending.popleft()
                history.append(event)
                return event  # as read: the caller shows it masked
            settles = seen + settle
            if self.deadline is not None:
                settles = min(settles, max(self.deadline, seen) + settle)
            break
        if core.ended and settles is None:
            what = "any event" if not self.names else ", ".join(self.names)
            raise core.failure(Closed, f"the output ended before {what}", self.names)
        if settles is not None:
            return max(0.0, settles - now)
        if self.deadline is not None and now >= self.deadline and self.read:
            what = "any event" if not self.names else ", ".join(self.names)
            raise core.failure(Timeout, f"no {what} within {self.timeout} s", self.names)
        return None if self.deadline is None else max(0.0, self.deadline - now)
