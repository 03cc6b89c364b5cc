"""run(): a command sent at the learnt prompt, its output read to the next
prompt, pagers and questions answered on the way.

The echo: the command comes back first, unless the far end does not echo.
It ends at the first line feed after which the text read so far, cleaned
and with blanks and line ends left out, ends with the command (blanks left
out too). A character right before a carriage return, which a line editor
writes again after it when it wraps at the terminal's width (bash), is
left out too. So an echo wrapped at the width (CR LF, "c\\rc", " \\r",
ESC [ K), repainted after a carriage return, or corrected with backspaces
counts. A line feed at which that text does not end with a start of the
command either means there is no echo: the output starts right after what
was sent.

The output is what a terminal shows (_screen): the echo and the final
prompt left out, lines ended by LF, each whole. Raw bytes are kept, at most
max_output of them, and rendered once at the end.
"""

import dataclasses as _dataclasses
import re as _re
import time as _time

from kavril import _search
from kavril.watch import Event as _Event

from ._core import PROMPT_SETTLE, _answer_for, _seconds
from ._errors import Closed, Timeout, Unexpected
from ._prompt import _learn, _learning, _level, _pass_over
from ._reach import quiet_since, standing
from ._screen import render
from ._steps import _READ
from ._transports import _encode

_BLANKS = b" \t\r\n"
# How a line editor wraps a long line on a terminal of automatic margins:
# the next row's first character (or a space) and a CR, and that row
# written from its start: the character is written twice.
_WRAP = _re.compile(rb"(?:[\x00-\x7f]|[\xc0-\xff][\x80-\xbf]*)\r")


@_dataclasses.dataclass(frozen=True)
class Result:
    """What run() read: `output`, the command's output as a terminal shows
    it (its echo and the final prompt left out, lines ended by LF);
    `prompt`, the prompt it ended on; `events`, the events found on the
    output, in stream order; `elapsed`, seconds from the command's sending
    to the prompt; `truncated`, whether output past max_output bytes was
    dropped."""

    output: str
    prompt: str
    events: tuple[_Event, ...]
    elapsed: float
    truncated: bool


class _Output:
    """The raw bytes after the command, bounded, and where its echo ends."""

    def __init__(self, command, limit):
        # command None: nothing is echoed, the output starts at once.
        self.command = None if command is None else _search.clean(command).translate(None, _BLANKS)
        self.limit = limit
        self.raw = bytearray()
        self.truncated = False
        self.echo = None if command is not None else 0  # where the output starts, once known
        self.seen = b""  # the cleaned text before that, blanks left out
        self.scanned = 0  # raw bytes looked at for the echo

    def add(self, data, position, secrets):
        """Keeps `data`, read from byte `position` of the session's output
        and fed to the core, with the far end's echo of a secret reading
        *** (an echo is found once its last byte is in: its start may lie
        in what is kept already)."""
        for a, b in secrets.echoes:
            if a < position < b:
                del self.raw[max(0, len(self.raw) - (position - a)):]
        data = secrets.hide_echo(data, position)
        room = self.limit - len(self.raw)
        if len(data) > room:
            data = data[:max(0, room)]
            self.truncated = True
        self.raw += data
        if self.echo is None:
            self._find_echo()

    def _find_echo(self):
        raw, command = self.raw, self.command
        while self.echo is None:
            feed = raw.find(b"\n", self.scanned)
            if feed < 0:
                return
            row = _search.clean(raw[self.scanned:feed]).rstrip(b"\r")
            self.seen += _WRAP.sub(b"", row).translate(None, _BLANKS)
            self.scanned = feed + 1
            seen = self.seen
            if seen.endswith(command):
                self.echo = feed + 1
            elif seen and not self._started(seen):
                self.echo = 0

    def _started(self, seen):
        # Whether seen ends with a start of the command: a wrapped echo's first rows.
        command = self.command
        first = command[:1]
        at = seen.find(first, max(0, len(seen) - len(command))) if first else -1
        while at >= 0:
            if command.startswith(seen[at:]):
                return True
            at = seen.find(first, at + 1)
        return False

    def drop_line(self):
        """Cuts the line not yet ended: a pager's, before its erase."""
        if not self.truncated:
            del self.raw[max(self.raw.rfind(b"\n") + 1, self.echo or 0):]

    def text(self):
        return render(bytes(self.raw[self.echo or 0:]))


def _failed(exc, core, out):
    exc.output = core.secrets.hide(out.text())
    return exc


# Kinds that wait for an answer on their line: acted on once the line is quiet.
_WAITING = frozenset(("pager", "question", "password"))


def _reading(session, out, deadline, timeout, answers, pager, events, strict=False):
    """The steps that read to the prompt, answering pagers and questions on
    the way and keeping the output in `out`, the events found on it in
    `events`; returns (prompt, start) as _reach.standing() gives them.
    `strict`: what was pending before a command, where any prompt waits for
    quiet and a prompt on the line input was last sent on counts once
    output came after it; otherwise the prompt must be on a later line."""
    core, clock = session._core, _time.monotonic
    sent_line, sent_at = core.sent

    def left():
        return None if deadline is None else max(0.0, deadline - clock())

    while True:
        now = clock()
        hold = None
        while core.pending:
            event, seen = core.pending[0]
            kind = core.kinds.get(event.name, "other")
            if kind in _WAITING and not event.complete and event.line == core.watcher.line:
                if now - seen < PROMPT_SETTLE and not core.reading(event):
                    hold = seen + PROMPT_SETTLE  # its line may yet grow into output
                    break
                core.pending.popleft()
                core.history.append(event)
                if kind == "pager":
                    if pager is None:
                        raise _failed(Unexpected(event.name, _hidden(core, event)), core, out)
                    out.drop_line()
                    yield from session._sending(pager, False, left())
                elif kind == "question":
                    answer = _answer_for(answers, event.name, kind)
                    if answer is None:
                        raise _failed(Unexpected(event.name, _hidden(core, event)), core, out)
                    yield from session._sending(session._line(answer, False), False, left())
                events.append(core.secrets.hide_event(event))
                continue
            core.pending.popleft()
            core.history.append(event)
            if event.name != "prompt":
                events.append(core.secrets.hide_event(event))
        line = core.watcher.line
        if hold is None and (line > sent_line or strict and core.secrets.position > sent_at):
            found = standing(core, strict)
            if found is not None:
                if found[2] or now >= quiet_since(core):
                    return found[0], found[1]
                hold = quiet_since(core)
        if core.ended:
            raise _failed(core.failure(Closed, "the output ended before the prompt", ("prompt",)), core, out)
        wait = left()
        if wait == 0:
            raise _failed(core.failure(Timeout, f"no prompt within {timeout} s", ("prompt",)), core, out)
        if hold is not None:
            wait = max(0.0, hold - now) if wait is None else min(wait, max(0.0, hold - now))
        data = yield _READ, wait
        if data is None:
            continue
        if data:
            position = core.secrets.position
            core.feed(data, clock())
            out.add(data, position, core.secrets)
        else:
            core.eof(clock())


def _arguments(timeout, answers, max_output):
    timeout = _seconds(timeout, "timeout")
    if isinstance(max_output, bool) or not isinstance(max_output, int) or max_output < 0:
        raise ValueError(f"max_output must be a number of bytes, not {max_output!r}")
    if answers is not None and not callable(getattr(answers, "get", None)):
        raise TypeError(f"answers must map pattern names or kinds to replies, not {type(answers).__name__}")
    return timeout


def _to_prompt(session, deadline, timeout):
    """The steps that read past what is pending to the prompt, before a
    command when input was sent since the far end last showed it (a
    sendline() of the caller's, a Ctrl-C after a run() that timed out):
    its output is no command's. A pager or a question on the way raises
    Unexpected, the pending output in `output`."""
    core = session._core
    _pass_over(core)
    out = _Output(None, 64 * 2**20)
    prompt, start = yield from _reading(session, out, deadline, timeout, None, None, [], strict=True)
    _pass_over(core)
    _arrived(core, prompt)


def _running(session, command, timeout, answers, pager, max_output):
    """The steps of run(); returns its Result."""
    core, clock = session._core, _time.monotonic
    timeout = _arguments(timeout, answers, max_output)
    sent = session._line(command, False)
    if pager is not None:
        pager = _encode(pager)
    start = clock()
    deadline = None if timeout is None else start + timeout
    if core.prompt is None:
        yield from _learning(session, None if deadline is None else max(0.0, deadline - clock()))
    elif not core.at_prompt:
        yield from _to_prompt(session, deadline, timeout)
    _pass_over(core)
    start = clock()
    yield from session._sending(sent, False, None if deadline is None else max(0.0, deadline - clock()))
    out = _Output(_encode(command), max_output)
    events = []
    prompt, at = yield from _reading(session, out, deadline, timeout, answers, pager, events)
    return _result(core, out, prompt, at, events, clock() - start)


def _interrupting(session, data, timeout):
    """The steps of interrupt(): `data` (Ctrl-C), then the prompt once the
    output is quiet; returns the prompt."""
    core = session._core
    timeout = _seconds(timeout, "timeout")
    deadline = None if timeout is None else _time.monotonic() + timeout
    if core.prompt is None:
        raise ValueError("interrupt() needs a prompt: login() or learn_prompt() first")
    yield from session._sending(data, False, timeout)
    yield from _to_prompt(session, deadline, timeout)
    return core.prompt


def _hidden(core, event):
    return core.secrets.hide(event.text, unfinished=not event.complete, line=event.line).rstrip("\n")


def _arrived(core, prompt):
    # The far end stands at `prompt`: one the session stood at (what was
    # above it left: exit, disable), another mode or path of one, or the
    # last with a new stable part.
    level = _level(core, prompt)
    if level is None:
        level = len(core.prompts) - 1
    del core.prompts[level + 1:]
    if core.prompts[level] != prompt:
        _learn(core, prompt)
    core.at_prompt = True


def _result(core, out, prompt, at, events, elapsed):
    text = out.text()
    last = text.rfind("\n") + 1
    row = text[last:].rstrip(" \t")
    own = prompt.rstrip(" \t")
    output = text[:last]
    if at and row.endswith(own) and row[:len(row) - len(own)].strip():
        output += row[:len(row) - len(own)]  # output without a line feed before the prompt
    _arrived(core, prompt)
    line = core.watcher.line
    # The events on the prompt's own line are the prompt's, not the output's.
    events = tuple(e for e in events if e.complete or e.line != line)
    # Data the caller asked for: only the echo of a secret is masked (in add()).
    return Result(output, prompt, events, elapsed, out.truncated)
