"""The prompt a session learns: the text it ends on once logged in, watched
for as a pattern of its own, named "prompt", of kind "prompt".

The prompt is kept as a terminal shows its line (carriage returns
overwrite, see _screen), leading blanks left out. Its pattern follows the
prompt through the modes and paths a CLI or a shell puts in it:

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
matched exactly. The pattern matches only at the end of an unfinished line
(\\Z): a complete line is searched with its line feed, which the pattern
does not take. It is not anchored at the line's start, so that a prompt
that follows output without a line feed ("printf abc") is found; so
"xrouter1>" would be.
"""

import re as _re
import time as _time

from ._core import _seconds
from ._errors import Closed, Timeout
from ._patterns import _add
from ._screen import shown
from ._steps import _READ

_END = _re.compile(r"[$#>%][ \t]*\Z")
_STABLE = _re.compile(r"\[?[^\s:(\[\]$#>%]+\]?")
_MODE = r"(?:[\s:(\[][^\r\n]{0,1000}?)?"
_ANY_END = r"[$#>%][ \t]*\Z"
_QUIET = 0.2  # seconds without output after a Return before its line counts


def _pattern(prompt):
    """(compiled pattern, literals) that find `prompt` and its other modes."""
    end = _END.search(prompt)
    if end is None:
        text = prompt.rstrip(" \t")
        return _re.compile(_re.escape(text) + r"[ \t]*\Z"), (text,) if text else None
    body = prompt[:end.start()]
    stable = _STABLE.match(body)
    if stable is None:
        return _re.compile(_re.escape(body) + _ANY_END), (body,) if body else None
    text = stable.group()
    return _re.compile(_re.escape(text) + _MODE + _ANY_END), (text,)


def _learn(core, text):
    """Keeps `text`, the prompt as the searched text holds it, as the
    session's prompt, and watches for it (and its other modes) from the next
    line on."""
    prompt = shown(text).lstrip()
    if not prompt:
        raise ValueError("a prompt cannot be blank")
    pattern, literals = _pattern(prompt)
    _add(core, "prompt", pattern, "prompt", unfinished=False, literals=literals)
    core.prompt = prompt


def _pass_over(core):
    # The events not yet returned go to the history: the output they are
    # on is what this call consumes.
    while core.pending:
        core.history.append(core.pending.popleft()[0])


def _learning(session, timeout):
    """The steps of learn_prompt(): a Return, and the line that comes back
    after quiet, until two Returns in a row give the same. Returns the
    prompt."""
    core, clock = session._core, _time.monotonic
    timeout = _seconds(timeout, "timeout")
    deadline = None if timeout is None else clock() + timeout
    previous = None
    while True:
        left = None if deadline is None else max(0.0, deadline - clock())
        yield from session._sending(session._newline, False, left)
        while True:
            left = None if deadline is None else deadline - clock()
            if left is not None and left <= 0:
                raise core.failure(Timeout, f"no prompt came back twice the same within {timeout} s", ())
            data = yield _READ, _QUIET if left is None else min(_QUIET, left)
            if data is None:
                if left is None or left > _QUIET:
                    break  # quiet
                continue
            if not data:
                core.eof(clock())
                raise core.failure(Closed, "the output ended before a prompt came back", ())
            core.feed(data, clock())
        _pass_over(core)
        line = shown(core.watcher.unfinished).lstrip()
        if line and line == previous:
            _learn(core, line)
            return core.prompt
        previous = line
