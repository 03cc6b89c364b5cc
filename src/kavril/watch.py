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

import collections as _collections
import functools as _functools

from kavril import _engine, _search

__all__ = ["Event", "Watcher"]

Event = _collections.namedtuple("Event", "name line text span complete groups", defaults=((),))
Event.__doc__ = """A pattern found on a line: its name, the line's number (from 1), the
text searched, the match's (start, end) in it, whether the line had ended,
and the match's groups (re.Match.groups(): a text for each group, None for
one that took no part)."""


def _table(matcher):
    """The engine's table of a Matcher's patterns."""
    literals = [[] for _ in matcher.names]
    for literal, indices in matcher.literals.items():
        for index in indices:
            literals[index].append(literal)
    everywhere = set(matcher.everywhere)
    return _engine.Table(
        tuple(matcher.names),
        tuple(matcher.searches),
        tuple(groups if guarded else None for groups, guarded in zip(matcher.groups, matcher.guarded)),
        tuple(None if index in everywhere else tuple(found) for index, found in enumerate(literals)),
        tuple(matcher.ends),
        tuple(None if found is None else (tuple(tail.encode() for tail in found[0]), found[1])
              for found in matcher.tails),
        Event,
        matcher,
    )


@_functools.lru_cache(maxsize=64)
def _shared(items):
    # Watchers of the same patterns share one table.
    return _table(_search.Matcher(dict(items)))


@_functools.lru_cache(maxsize=64)
def _added(table, name, pattern, literals):
    # (table, index, whether `name` was there): a Watcher's table with the
    # pattern added, shared by the Watchers that add the same to the same,
    # as sessions of one fleet add the same learnt prompt.
    matcher = table.source.copy()
    replaced = name in matcher.names
    index = matcher.add(name, pattern, literals)
    return _table(matcher), index, replaced


def _compiled(patterns):
    items = tuple(patterns.items())
    try:
        hash(items)
    except TypeError:
        return _table(_search.Matcher(patterns))  # it will say what is wrong
    if len(dict(items)) != len(items):
        return _table(_search.Matcher(patterns))
    return _shared(items)


class Watcher(_engine.Watcher):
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

    A Watcher is for one thread at a time: a call into it while another is
    inside it (from another thread, or from a hook that runs in its Python
    code) raises RuntimeError and changes nothing.
    """

    def __init__(self, patterns=None, *, clean=True):
        if patterns is not None and not callable(getattr(patterns, "items", None)):
            raise TypeError(f"patterns must map names to pattern texts, not {type(patterns).__name__}")
        super().__init__(_compiled(_search.CORE if patterns is None else patterns), clean)

    def reopen(self, name):
        """Lets the pattern `name` fire again on the line not yet ended: the
        next feed searches it again (a prompt that a slow link may still
        extend, say), even past the line's first LINE_LIMIT characters."""
        self._reopen(self._table.names.index(name))

    def add(self, name, pattern, *, unfinished=True, literals=None):
        """Adds a pattern, a text or a compiled pattern, to a live Watcher;
        it fires from the next feed on, the line not yet ended searched by it
        as it then stands (unfinished=False: from the next line on). A name
        the Watcher has already takes the new pattern in its place, and keeps
        whether it fired on the line not yet ended. `literals`: texts of which
        every match holds one, so that lines without any are not searched."""
        if self._closed:
            raise ValueError("add() on a closed Watcher")
        key = (self._table, name, pattern, None if literals is None else tuple(literals))
        try:
            hash(key)
        except TypeError:  # not kept: the Matcher says what is wrong, if anything is
            table, index, replaced = _added.__wrapped__(*key)
        else:
            table, index, replaced = _added(*key)
        self._retable(table, index, replaced, unfinished)
