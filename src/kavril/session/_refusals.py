"""What a command's output says was refused: the error texts a session
watches (kavril.error_patterns), the refusals found on a run()'s output, and
the exit status a shell gives in the same round trip.

`errors=`, per session or per run(), is applied to the default set of error
texts, in order: a platform's name ("ios", "junos", ...) takes that
platform's set in its place; a mapping adds its names' texts (kind
"error"), or turns a name off with None; a list or tuple applies each of
its items. So errors=("junos", {"error_message": None, "mine": r"^Oops"})
is Junos's set without its "error:" lines, with a text of the caller's.
"""

import dataclasses as _dataclasses
import re as _re

from kavril import error_patterns as _error_patterns

from . import _patterns

# An OSC sequence that the shell prints after the command: clean mode and
# the rendering of the output take it away, and `$?` is the command's.
_MARK = "777;kavril-status;"
STATUS_SUFFIX = f"; printf '\\033]{_MARK}%d\\007' $?"
_STATUS = _re.compile(rb"\x1b\]" + _MARK.encode() + rb"(\d+)\x07")


@_dataclasses.dataclass(frozen=True)
class Refusal:
    """An error text found on a command's output: `line`, the line's
    number in the session's output; `text`, the whole line as searched;
    `pattern`, the error text's name; `platform`, the platform it was
    written for (None for a text of the caller's)."""

    line: int
    text: str
    pattern: str
    platform: str | None


def selection(errors, base=None):
    """{name: text} of the error texts that `errors` picks, from `base`
    (the default set when None)."""
    chosen = dict(_error_patterns.patterns if base is None else base)
    for item in errors if isinstance(errors, (list, tuple)) else (errors,):
        if item is None:
            continue
        if isinstance(item, str):
            platform = _error_patterns.PLATFORMS.get(item)
            if platform is None:
                known = ", ".join(sorted(_error_patterns.PLATFORMS))
                raise ValueError(f"no error texts for the platform {item!r}: one of {known}")
            chosen = dict(platform)
        elif callable(getattr(item, "items", None)):
            for name, text in item.items():
                if not isinstance(name, str):
                    raise TypeError(f"an error text's name must be a str, not {type(name).__name__}")
                if text is None:
                    chosen.pop(name, None)
                else:
                    chosen[name] = text
        else:
            raise TypeError("errors must be a platform's name, a mapping of names to texts (None: off), "
                            f"or a list of them, not {type(item).__name__}")
    return chosen


def watch(core, chosen):
    """Watches every text of `chosen` the session does not watch yet, or
    watches with another text; returns the names of `chosen`."""
    for name, text in chosen.items():
        if core.kinds.get(name, "error") != "error":
            raise ValueError(f"the error text {name!r} has the name of a pattern of another kind")
        if core.errors.get(name) != text:
            _patterns._add(core, name, text, "error")
            core.errors[name] = text
    return frozenset(chosen)


def refusals(events, names):
    """The Refusals among a command's events: complete lines only (an error
    text matches a whole line), of the texts named in `names`."""
    platform = _error_patterns.PLATFORM
    return tuple(Refusal(event.line, event.text.rstrip("\n").lstrip("\r"), event.name,
                         platform.get(event.name) if event.name in _error_patterns.ALL else None)
                 for event in events if event.name in names and event.complete)


def status(raw):
    """The exit status that STATUS_SUFFIX printed in `raw`, or None."""
    found = None
    for found in _STATUS.finditer(raw):
        pass
    return None if found is None else int(found.group(1))
