"""run(): a command sent at the learnt prompt, its output read to the next
prompt, pagers, questions and password prompts answered on the way.

The echo: the command comes back first, unless the far end does not echo;
a command of several lines (a loop, a here-document, a line ended by a
backslash) comes back a line at a time, each after the shell's
continuation prompt. The echo of a line ends at the first line feed after
which the text read since the line's echo began, cleaned and with blanks
and line ends left out, ends with that line (blanks left out too). A
character right before a carriage return, which a line editor writes again
after it when it wraps at the terminal's width (bash), is left out too. So
an echo wrapped at the width (CR LF, "c\\rc", " \\r", ESC [ K), repainted
after a carriage return, or corrected with backspaces counts. The echo ends
with that of the command's last line. A line feed at which that text does
not end with a start of the line either means the echo ends before it: at
the first line, there is no echo, and the output starts right after what
was sent, but for a first row with nothing on it, the line end that a line
editor that does not echo (bash after stty -echo) still writes. Rows that
only looked like the start of an echo when the prompt came are output.

Where the output ends, at the prompt, is _reach's; pagers, questions and
password prompts are answered once their line is quiet (PROMPT_SETTLE), as
a prompt that may yet grow into output waits: a line that holds their text
and goes on is output.

The output is what a terminal shows (_screen): the echo and the final
prompt left out, lines ended by LF, each whole. Raw bytes are kept, at most
max_output of them after the echo, and rendered once at the end; past
them, only the line not yet ended, which the prompt comes on.
"""

import dataclasses as _dataclasses
import re as _re

from kavril import _search
from kavril.watch import Event as _Event

from . import _refusals
from ._core import PROMPT_SETTLE, _seconds
from ._errors import Closed, CommandFailed, Timeout, Unexpected
from ._prompt import _learning, _pass_over, _reached
from ._reach import ends, quiet_since, standing
from ._screen import render
from ._steps import _READ
from ._transports import _encode

_BLANKS = b" \t\r\n"
_LINES = _re.compile(rb"\r\n?|\n")
# Terminal control at the end of a text: what shows nothing.
_CONTROL = _re.compile(rb"(?:" + _search._SEQUENCE.pattern + rb"|[\r\x00\x07\x7f])+\Z")
# Past max_output, the bytes kept of the line not yet ended: its end, where
# the prompt comes.
_REST = 64 * 1024
# Kinds answered from `answers`; the password kinds as a secret.
_ANSWERED = frozenset(("question", "password", "passphrase"))
_SECRET = frozenset(("password", "passphrase"))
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
    dropped; `errors`, the refusals on the output (error texts on its
    lines, as Refusals); `status`, the shell's exit status with
    run(status=True), None otherwise. `ok`: no refusal, and a status of 0
    where there is one."""

    output: str
    prompt: str
    events: tuple[_Event, ...]
    elapsed: float
    truncated: bool
    errors: tuple[_refusals.Refusal, ...] = ()
    status: int | None = None

    @property
    def ok(self):
        """No refusal in the output, and no exit status other than 0."""
        return not self.errors and not self.status


class _Output:
    """The raw bytes after the command, bounded, and where its echo ends."""

    def __init__(self, command, limit):
        # command None: nothing was sent to echo, the output starts at once.
        lines = [] if command is None else [_search.clean(line).translate(None, _BLANKS)
                                            for line in _LINES.split(command)]
        while len(lines) > 1 and not lines[-1]:
            lines.pop()  # a line end of the command's own, before the newline sent
        self.lines = lines
        self.limit = limit
        # Before the echo is found, room for it beside the limit.
        self.room = 2 * len(command or b"") + 64 * len(lines) + 4096
        self.raw = bytearray()
        self.rest = bytearray()  # past the bound: the line not yet ended
        self.over = False  # bytes went past the bound, to `rest`
        self.lost = False  # and some of them were dropped
        self.echo = None if lines else 0  # where the output starts, once known
        self.index = 0  # the command's line whose echo is looked for
        self.start = 0  # where that echo starts
        self.blank = None  # the end of a first row with nothing on it
        self.seen = b""  # the cleaned text of that echo so far, blanks left out
        self.scanned = 0  # raw bytes looked at for the echo

    def add(self, data, position, secrets):
        """Keeps `data`, read from byte `position` of the session's output
        and fed to the core, with the far end's echo of a secret reading
        *** (an echo is found once its last byte is in: its start may lie
        in what is kept already)."""
        for a, b in secrets.echoes:
            if a < position < b:
                kept = self.rest if self.over else self.raw
                del kept[max(0, len(kept) - (position - a)):]
        data = secrets.hide_echo(data, position)
        if not self.over:
            bound = self.limit + (self.room if self.echo is None else self.echo)
            room = max(0, bound - len(self.raw))
            self.raw += data[:room]
            if self.echo is None:
                self._find_echo()
            if len(data) <= room:
                return
            data = data[room:]
            self.over = True
        feed = data.rfind(b"\n")
        if feed >= 0:
            self.rest.clear()
            self.lost = True
            data = data[feed + 1:]
        self.rest += data
        if len(self.rest) > _REST:
            del self.rest[:-_REST]
            self.lost = True

    def _find_echo(self):
        raw = self.raw
        while self.echo is None:
            feed = raw.find(b"\n", self.scanned)
            if feed < 0:
                return
            row = _search.clean(raw[self.scanned:feed]).rstrip(b"\r")
            row = _WRAP.sub(b"", row).translate(None, _BLANKS)
            if not self.scanned and not row:
                self.blank = feed + 1
            self.scanned = feed + 1
            line = self.lines[self.index]
            self.seen = (self.seen + row)[-len(line):] if line else b""  # only its end can count
            if self.seen.endswith(line):
                self.index += 1
                self.seen = b""
                self.start = feed + 1
                if self.index == len(self.lines):
                    self.echo = feed + 1
            elif self.seen and not self._started(self.seen, line):
                self.echo = self.start if self.index else self.blank or 0

    @staticmethod
    def _started(seen, line):
        # Whether seen ends with a start of the line: a wrapped echo's first rows.
        first = line[:1]
        at = seen.find(first, max(0, len(seen) - len(line))) if first else -1
        while at >= 0:
            if line.startswith(seen[at:]):
                return True
            at = seen.find(first, at + 1)
        return False

    def _begin(self):
        # Where the output starts: after the echo; with none found yet, what
        # would have been echo is output (a first row that merely ends as
        # the command starts: "one" of "echo one").
        if self.echo is not None:
            return self.echo
        return self.start if self.index else self.blank or 0

    def drop_line(self):
        """Cuts the line not yet ended: a pager's, before its erase."""
        if self.over:
            self.rest.clear()
            if self.lost:
                return
        del self.raw[max(self.raw.rfind(b"\n") + 1, self._begin()):]

    def kept(self):
        """The raw output kept: after the echo, within the bound, and the line not yet ended."""
        return bytes(self.raw[self._begin():]) + bytes(self.rest)

    def text(self):
        return render(self.kept())

    def bounded(self, output, prompt):
        """(output, truncated): `output`, the text before `prompt` on text(),
        held to max_output bytes of what came after the echo."""
        kept = self.kept()
        if not self.lost and len(kept) <= self.limit:
            return output, False
        at = _prompt_start(kept, prompt)
        if not self.lost and at <= self.limit:
            return output, False
        return render(kept[:min(at, self.limit)]), True


def _prompt_start(raw, prompt):
    """Where in `raw` the prompt starts that its last line shows at its end:
    the last start of that line that shows as `prompt` (its end if none),
    with the terminal control right before it, which shows nothing."""
    line = max(raw.rfind(b"\n") + 1, len(raw) - 4 * len(prompt) - 4096)
    first = prompt[:1].encode()
    at = raw.rfind(first, line) if first else -1
    while at >= 0 and render(raw[at:]) != prompt:
        at = raw.rfind(first, line, at)
    if at < 0:
        return len(raw)
    control = _CONTROL.search(raw, line, at)
    return at if control is None else control.start()


def _failed(exc, core, out):
    exc.output = core.secrets.hide(out.text())
    return exc


# Kinds that wait for an answer on their line: acted on once the line is quiet.
_WAITING = frozenset(("pager", "pager_end", "question", "password", "passphrase"))


def _reading(session, out, deadline, timeout, answers, pagers, events, strict=False):
    """The steps that read to the prompt, answering pagers (`pagers`: the
    answer by kind), questions and password prompts on the way (_answer)
    and keeping the output in `out`, the events found on it in `events`;
    returns (prompt, start) as _reach.standing() gives them.
    `strict`: what was pending before a command, where any prompt waits for
    quiet and a prompt on the line input was last sent on counts once
    output came after it; otherwise the prompt must be on a later line."""
    core, clock = session._core, session._clock
    sent_line, sent_at = core.sent
    answered = set()
    # Whether the line may stand at a prompt: looked at again only after
    # bytes that a prompt can end in, and once quiet.
    look, ending = True, _re.compile(b"[" + _re.escape(bytes(sorted(ends(core)))) + b"]")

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
                reply = _answer(session, event, kind, answers, pagers, answered, out)
                if reply is not None:
                    yield from session._sending(reply, False, left())
                events.append(core.secrets.hide_event(event))
                continue
            core.pending.popleft()
            core.history.append(event)
            if event.name != "prompt":
                events.append(core.secrets.hide_event(event))
        line = core.watcher.line
        if hold is None and look and (line > sent_line or strict and core.secrets.position > sent_at):
            found = standing(core, strict)
            if found is None:
                look = False
            elif found[2] or now >= quiet_since(core):
                return found[0], found[1]
            else:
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
            look = look or ending.search(data) is not None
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
    nothing = {"pager": None, "pager_end": None}
    prompt, _ = yield from _reading(session, out, deadline, timeout, None, nothing, [], strict=True)
    _pass_over(core)
    _reached(core, prompt)


def _running(session, command, timeout, answers, pager, pager_end, max_output, check=False, errors=None,
             status=False):
    """The steps of run(); returns its Result."""
    core, clock = session._core, session._clock
    timeout = _arguments(timeout, answers, max_output)
    checked = core.checked
    if errors is not None:  # this call's texts, from the session's
        checked = _refusals.watch(core, _refusals.selection(errors, {name: core.errors[name] for name in checked}))
    typed = command
    if status:
        typed = (command.decode("utf-8", "surrogateescape") if isinstance(command, (bytes, bytearray))
                 else str(command)) + _refusals.STATUS_SUFFIX
    sent = session._line(typed, False)
    pagers = {kind: None if answer is None else _encode(answer)
              for kind, answer in (("pager", pager), ("pager_end", pager_end))}
    start = clock()
    deadline = None if timeout is None else start + timeout
    if core.prompt is None:
        yield from _learning(session, None if deadline is None else max(0.0, deadline - clock()))
    elif not core.at_prompt:
        yield from _to_prompt(session, deadline, timeout)
    _pass_over(core)
    start = clock()
    yield from session._sending(sent, False, None if deadline is None else max(0.0, deadline - clock()))
    out = _Output(_encode(typed), max_output)
    events = []
    prompt, at = yield from _reading(session, out, deadline, timeout, answers, pagers, events)
    result = _result(core, out, prompt, at, events, clock() - start)
    result = _dataclasses.replace(result, errors=_refusals.refusals(result.events, checked),
                                  status=_refusals.status(out.kept()) if status else None)
    if check and not result.ok:
        error = result.errors[0] if result.errors else None
        raise CommandFailed(command, error, result, core.secrets.hide(_encode(command).decode("utf-8", "replace")))
    return result


def _interrupting(session, data, timeout):
    """The steps of interrupt(): `data` (Ctrl-C), then the prompt once the
    output is quiet; returns the prompt."""
    core = session._core
    timeout = _seconds(timeout, "timeout")
    deadline = None if timeout is None else session._clock() + timeout
    if core.prompt is None:
        raise ValueError("interrupt() needs a prompt: login() or learn_prompt() first")
    yield from session._sending(data, False, timeout)
    yield from _to_prompt(session, deadline, timeout)
    return core.prompt


def _answer(session, event, kind, answers, pagers, answered, out):
    """What to send to `event` of `kind`, on a line not yet ended: a pager's
    answer (its line left out of the output), or the reply from `answers`
    to a question or a password prompt (a secret); None for nothing.
    Raises Unexpected for one with no answer. A line is answered once,
    whatever else fires on it ("Current password: " is two passwords): by
    the name of any of its events first, then by kind."""
    core = session._core
    if kind in pagers:
        reply = pagers[kind]
        if reply is None:
            raise _failed(Unexpected(event.name, _hidden(core, event)), core, out)
        out.drop_line()
        return reply
    if kind not in _ANSWERED or event.line in answered:
        return None
    line = [event, *(e for e, _ in core.pending if e.line == event.line and not e.complete)]
    kinds = [core.kinds.get(e.name, "other") for e in line]
    keys = [e.name for e in line] + [k for k in kinds if k in _ANSWERED]
    reply = next((answers[key] for key in keys if answers.get(key) is not None), None) if answers else None
    if reply is None:
        raise _failed(Unexpected(event.name, _hidden(core, event)), core, out)
    answered.add(event.line)
    secret = any(k in _SECRET for k in kinds)
    # A str is a line, sent with the newline; bytes go as they are (a single key).
    return session._line(reply, secret) if isinstance(reply, str) else session._prepare(reply, secret)


def _hidden(core, event):
    return core.secrets.hide(event.text, unfinished=not event.complete, line=event.line).rstrip("\n")


def _result(core, out, prompt, at, events, elapsed):
    text = out.text()
    last = text.rfind("\n") + 1
    row = text[last:].rstrip(" \t")
    own = prompt.rstrip(" \t")
    output = text[:last]
    if at and row.endswith(own) and row[:len(row) - len(own)].strip():
        output += row[:len(row) - len(own)]  # output without a line feed before the prompt
    _reached(core, prompt)
    line = core.watcher.line
    # The events on the prompt's own line are the prompt's, not the output's.
    events = tuple(e for e in events if e.complete or e.line != line)
    # Data the caller asked for: only the echo of a secret is masked (in add()).
    output, truncated = out.bounded(output, prompt)
    return Result(output, prompt, events, elapsed, truncated)
