"""The prompt a session learns: the text it ends on once logged in, watched
for as a pattern of its own, named "prompt", of kind "prompt".

The prompt is kept as a terminal shows its line (carriage returns
overwrite, terminal control gone, see _screen), leading blanks left out.
Its pattern follows the prompt through the modes and paths a CLI or a
shell puts in it:

- the end: the last of "$", "#", ">", "%" and the blanks after it. The
  learnt pattern takes any of the four and any blanks (spaces, tabs), so
  that "router1>" also finds "router1#";
- the stable part: what comes first, from the line's start (an opening
  "[" kept) up to the first blank, ":", "(", "[", "]" or end character (a
  closing "]" kept): the host name "router1" of "router1(config)#",
  "user@host" of "user@host:~$ ", "[K5]" of "[K5]$ ", "[user@host" of
  "[user@host ~]$ ". It is matched exactly;
- the mode or path part, between the two: anything on the line that
  starts with a blank, ":", "(" or "[" (at most 1000 characters), or
  nothing. "router1(config-if)#" and "user@host:/tmp$ " are found, and
  "router10>", "router1-backup>" or "router2>" are not.

A prompt with no stable part (it starts with one of those characters, as
"(venv) user@host:~$ " does) is matched as it is up to its end, whose
character and blanks may change. A prompt without an end character is
matched exactly.

The pattern is tied to the line's start (after blanks, and after the last
carriage return, which a terminal returns to the start on), and matches
only a line not yet ended (\\Z): text that merely holds the prompt
("x router1#", "# router1 lab device #") is output. The session keeps
the prompts it stood at, one on another (an elevate() adds one), and the
pattern finds each: the way back from `sudo -i` or `enable` is a prompt too.
What run() takes for the prompt, and when, is in _reach.
"""

import re as _re

from ._core import _READY, _seconds
from ._errors import Closed, Timeout
from ._patterns import _add
from ._screen import visible
from ._steps import _READ

_END = _re.compile(r"[$#>%][ \t]*\Z")
_STABLE = _re.compile(r"\[?[^\s:(\[\]$#>%]+\]?")
_MODE = r"(?:[\s:(\[][^\r\n]{0,1000}?)?"
_ANY_END = r"[$#>%][ \t]*"
_BLANKS = r"[ \t]*"
# A session that does not clean searches terminal control too: it may stand
# around and inside a prompt (bracketed paste before it, colours in it).
_CONTROL = (r"(?:\x1b(?:\[[0-?]*[ -/]*[@-~]|\][^\x07\x1b\n]*(?:\x07|\x1b\\)?|[ -/]*[0-~])"
            r"|[\x00-\x08\x0e-\x1f\x7f])")
_RAW_MODE = r"(?:[\s:(\[\x1b][^\r\n]{0,1000}?)?"
_RAW_ANY_END = rf"[$#>%](?:[ \t]|{_CONTROL})*"
_RAW_BLANKS = rf"(?:[ \t]|{_CONTROL})*"
_QUIET = 0.2  # seconds without output after a Return before its line counts
# Bracketed paste turned off: a line editor took the line it read.
_TAKEN = b"\x1b[?2004l"


def _source(prompt, raw=False):
    """(regular expression, literal) of one prompt and its other modes, with
    no anchor; the literal is None where the prompt has none."""
    end = _END.search(prompt)
    if end is None:
        text = prompt.rstrip(" \t")
        return _re.escape(text) + (_RAW_BLANKS if raw else _BLANKS), text or None
    body = prompt[:end.start()]
    stable = _STABLE.match(body)
    any_end = _RAW_ANY_END if raw else _ANY_END
    if stable is None:
        return _re.escape(body) + any_end, body or None
    text = stable.group()
    return _re.escape(text) + (_RAW_MODE if raw else _MODE) + any_end, text


def _pattern(*prompts, raw=False):
    """(compiled pattern, literals) that find any of `prompts`, and their
    other modes, as the line not yet ended from its start."""
    sources = dict.fromkeys(_source(prompt, raw) for prompt in prompts)
    start = r"^(?:[^\n]*\r)?" + (_RAW_BLANKS if raw else _BLANKS)
    pattern = _re.compile(start + "(?:" + "|".join(source for source, _ in sources) + r")\Z")
    literals = tuple(dict.fromkeys(literal for _, literal in sources))
    return pattern, None if None in literals else literals


def _watch_prompts(core):
    # The pattern "prompt" finds any prompt the session stood at, from the next line on.
    pattern, literals = _pattern(*core.prompts, raw=not core.clean)
    _add(core, "prompt", pattern, "prompt", unfinished=False, literals=literals)
    core.prompt_pattern = _pattern(*core.prompts)[0]  # for a line as shown


def _shown_prompt(text):
    prompt = visible(text).lstrip()
    if not prompt:
        raise ValueError("a prompt cannot be blank")
    return prompt


def _learn(core, text):
    """Keeps `text`, the prompt's line as the searched text holds it, as
    the prompt the session stands at now, in place of the last, and watches
    for it (and its other modes) from the next line on."""
    prompt = _shown_prompt(text)
    core.prompts[-1:] = [prompt]
    _watch_prompts(core)
    core.at_prompt = True


def _arrive(core, text):
    """The session stands at the prompt of `text` after a login or an
    elevate(): one of those it stood at (what is above it is left), or a
    new one above them."""
    prompt = _shown_prompt(text)
    level = _level(core, prompt, exact=True)
    if level is None:
        core.prompts.append(prompt)
    else:
        del core.prompts[level + 1:]
    _watch_prompts(core)
    core.at_prompt = True


def _reached(core, prompt):
    """The far end stands at `prompt` after a command: one the session
    stood at (what was above it is left: exit, disable), another mode or
    path of one, or the last with a new stable part."""
    level = _level(core, prompt)
    if level is None:
        level = len(core.prompts) - 1
    del core.prompts[level + 1:]
    if core.prompts[level] != prompt:
        _learn(core, prompt)
    core.at_prompt = True


def _level(core, prompt, exact=False):
    """The place in the stack of the prompt that `prompt` (a line as shown)
    is: the last one it is exactly, else (unless `exact`) the last whose
    other modes take it; None for none."""
    text = prompt.strip()
    for level in range(len(core.prompts) - 1, -1, -1):
        if core.prompts[level].strip() == text:
            return level
    if exact:
        return None
    for level in range(len(core.prompts) - 1, -1, -1):
        if _pattern(core.prompts[level])[0].search(prompt):
            return level
    return None


def _pass_over(core):
    # The events not yet returned go to the history: the output they are
    # on is what this call consumes.
    while core.pending:
        core.history.append(core.pending.popleft()[0])


def _current(core):
    # The line not yet ended as a prompt is learnt from it.
    return visible(core.watcher.unfinished).lstrip()


def _whole(core, now):
    """The line not yet ended as shown, where it is known whole: the far end
    reads on it (bracketed paste), or it has been quiet; None otherwise."""
    line = _current(core)
    if line and (_READY in core.head or core.fed is not None and now - core.fed >= _QUIET):
        return line
    return None


def _echoed(core, line):
    """Whether `line`, the line not yet ended as shown, is the far end's
    line editor reading again on the line it took a Return on: bracketed
    paste turned off and on again on it, the line before it the same."""
    head = core.head
    off = head.find(_TAKEN)
    return off >= 0 and head.find(_READY, off) >= 0 and core.last_shown().lstrip() == line


def _learning(session, timeout):
    """The steps of learn_prompt(): a Return, and the line that comes back,
    until it is the line the Return was typed on. Returns the prompt.

    The line that comes back counts at once where the far end's line editor
    took every Return and reads again on a line the same as the one before
    (bracketed paste: bash, zsh), or where it is the line known whole before
    the Return (read at quiet, or reading). Otherwise it counts once quiet,
    and two Returns in a row must give the same."""
    core, clock = session._core, session._clock
    timeout = _seconds(timeout, "timeout")
    deadline = None if timeout is None else clock() + timeout
    previous = _whole(core, clock())
    returns = taken = 0  # the Returns sent, and the lines a line editor took since the first
    carry = b""  # the end of the last read, for a mark split across two
    while True:
        left = None if deadline is None else max(0.0, deadline - clock())
        yield from session._sending(session._newline, False, left)
        returns += 1
        sent = core.watcher.line
        line = None
        while line is None:
            left = None if deadline is None else deadline - clock()
            if left is not None and left <= 0:
                raise core.failure(Timeout, f"no prompt came back twice the same within {timeout} s", ())
            data = yield _READ, _QUIET if left is None else min(_QUIET, left)
            if data is None:
                if left is None or left > _QUIET:
                    line = _current(core)  # quiet
                continue
            if not data:
                core.eof(clock())
                raise core.failure(Closed, "the output ended before a prompt came back", ())
            core.feed(data, clock())
            seen = carry + data
            taken += seen.count(_TAKEN)
            carry = seen[1 - len(_TAKEN):]
            if core.watcher.line <= sent or _READY in core.head and taken < returns:
                continue  # the Return's answer is still to come
            now = _current(core)
            if now and (now == previous or _echoed(core, now)):
                previous = line = now
        _pass_over(core)
        if line and line == previous:
            _learn(core, line)
            return core.prompt
        previous = line
