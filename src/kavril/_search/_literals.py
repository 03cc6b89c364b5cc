"""What a pattern's parsed form tells about the lines it can match: the
literals one of which every match's text holds, and the characters such a
line can end in. Both are derived from the re module's own parse of the
pattern, so that they hold for any pattern, not only the known texts.

The engine scans a line's bytes for the literals before it decodes them, and
looks at the last character of the text it would search; a line that fails
either is not searched. Both answers may let through lines that do not match
(a search wasted), never the reverse (an event lost).
"""

import functools
import os
import re
import warnings
from re import _constants as _c
from re import _parser

__all__ = ["ends", "required"]

# At most this many literals for a pattern, and alternatives for a node.
LIMIT = 16
# A repeat is multiplied out up to this many rounds.
_ROUNDS = 64

# Never in a literal: the engine scans a line without its line feed, and
# before decoding, so U+FFFD may stand for bytes that are not UTF-8; a lone
# surrogate has no UTF-8 at all.
_UNSAFE = re.compile("[\n\ufffd\ud800-\udfff]")

# Flags as plain ints: the enum's operators cost a call per character.
_IGNORECASE, _DOTALL, _ASCII_ONLY = _c.SRE_FLAG_IGNORECASE, _c.SRE_FLAG_DOTALL, _c.SRE_FLAG_ASCII
_CLASS_FLAGS = _IGNORECASE | _DOTALL | _ASCII_ONLY

_ASCII = [chr(c) for c in range(128)]
_ALL = (1 << 128) - 1
_FEED = 1 << 10

_CATEGORIES = {
    _c.CATEGORY_DIGIT: r"\d", _c.CATEGORY_NOT_DIGIT: r"\D",
    _c.CATEGORY_SPACE: r"\s", _c.CATEGORY_NOT_SPACE: r"\S",
    _c.CATEGORY_WORD: r"\w", _c.CATEGORY_NOT_WORD: r"\W",
}
_NEGATED = {_c.CATEGORY_NOT_DIGIT, _c.CATEGORY_NOT_SPACE, _c.CATEGORY_NOT_WORD}
_REPEATS = (_c.MAX_REPEAT, _c.MIN_REPEAT, _c.POSSESSIVE_REPEAT)
_ONE_CHARACTER = (_c.LITERAL, _c.NOT_LITERAL, _c.IN, _c.ANY, _c.CATEGORY)


def _uncased(character):
    # re matches a character with no case exactly, whatever IGNORECASE says.
    return character.lower() == character == character.upper()


# Literals. A node is summed up as its alternatives, at most LIMIT, each a
# pair (chunks, seen): the chunks of the text it matches, in order, each a
# str that the match holds there or a gap, a 1-tuple of the literals one of
# which the gap holds (None: not known); and the literals one of which a
# lookaround saw in the text (or None). A set of literals is a frozenset;
# an empty one stands for a node that matches nowhere.

def required(pattern):
    """Literals of which every text that the pattern matches in (re.search)
    holds one as a substring; None when no such set is known. () for a
    pattern that matches nowhere."""
    return _derive(*_key(pattern))[0]


def _key(pattern):
    if not isinstance(pattern, re.Pattern) or not isinstance(pattern.pattern, str):
        raise TypeError(f"a compiled str pattern is needed, not {pattern!r}")
    return pattern.pattern, pattern.flags


@functools.lru_cache(maxsize=512)
def _derive(text, flags):
    """(required, ends) of the pattern text compiled with flags."""
    # It compiled already: any warning of its parse was given then.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        parsed = _parser.parse(text, flags)
    flags = parsed.state.flags
    found = _literals(_sequence(parsed, flags))
    empty, mask, other = _Follow()(parsed, flags, _ANYTHING)
    return (None if found is None else tuple(sorted(found)),
            None if empty or (mask == _ALL and other) else (mask, other))


def _best(candidates):
    """The most selective set of literals among candidates: the longest
    shortest literal, then the fewest, then the most text."""
    best, best_key = None, None
    for found in candidates:
        if found is None:
            continue
        if not found:
            return found  # the node matches nowhere
        key = (min(map(len, found)), -len(found), sum(map(len, found)))
        if best_key is None or key > best_key:
            best, best_key = found, key
    return best


def _minimal(literals):
    # A literal that holds another of the set adds nothing.
    return frozenset(one for one in literals if not any(other != one and other in one for other in literals))


def _run(text):
    """The literal that a chunk of text gives: its longest run of characters
    that a literal may hold."""
    run = max(_UNSAFE.split(text), key=len)
    return frozenset([run]) if run else None


def _candidates(alternative):
    chunks, seen = alternative
    return [_run(chunk) if isinstance(chunk, str) else chunk[0] for chunk in chunks] + [seen]


def _literals(alternatives):
    """The literals of a node: one set of each alternative's, when together
    they are few enough; else the best set that all alternatives share."""
    if not alternatives:
        return frozenset()
    picks = [_best(_candidates(alternative)) for alternative in alternatives]
    if None not in picks:
        # An alternative one of whose sets the others' literals stand in for
        # needs none of its own; one whose stand-ins went later gets its
        # own back.
        own = list(picks)
        for index, alternative in enumerate(alternatives):
            if _covered(alternative, frozenset().union(*picks[:index], *picks[index + 1:])):
                picks[index] = frozenset()
        for index, alternative in enumerate(alternatives):
            if not _covered(alternative, frozenset().union(*picks)):
                picks[index] = own[index]
        found = _minimal(frozenset().union(*picks))
        if len(found) <= LIMIT:
            return found
    shared = set(_candidates(alternatives[0]))
    for alternative in alternatives[1:]:
        shared &= set(_candidates(alternative))
    return _best(shared)


def _covered(alternative, literals):
    # Whether each literal of one of the alternative's sets holds one of literals.
    return any(found and all(any(other in literal for other in literals) for literal in found)
               for found in _candidates(alternative) if found is not None)


_EMPTY = [((), None)]
_GAP = [(((None,),), None)]


def _joined(left, right):
    (chunks, seen), (more, more_seen) = left, right
    if chunks and more and isinstance(chunks[-1], str) == isinstance(more[0], str):
        last, first = chunks[-1], more[0]
        middle = last + first if isinstance(last, str) else (_best([last[0], first[0]]),)
        chunks = (*chunks[:-1], middle, *more[1:])
    else:
        chunks = chunks + more
    return chunks, _best([seen, more_seen])


def _concat(left, right):
    """The alternatives of one node followed by another's; the left ones
    squeezed into one where all pairs would be too many."""
    if len(left) * len(right) > LIMIT:
        left = _squeeze(left)
    return list(dict.fromkeys(_joined(a, b) for a in left for b in right))


def _union(left, right):
    alternatives = list(dict.fromkeys(left + right))
    return alternatives if len(alternatives) <= LIMIT else _squeeze(alternatives)


def _squeeze(alternatives):
    """One alternative for many: the text they all start and end with around
    a gap that holds their literals."""
    if len(alternatives) <= 1:
        return alternatives
    # The two may overlap in a short alternative: each is still in its text.
    head = os.path.commonprefix([chunks[0] if chunks and isinstance(chunks[0], str) else ""
                                 for chunks, _ in alternatives])
    tail = os.path.commonprefix([chunks[-1][::-1] if chunks and isinstance(chunks[-1], str) else ""
                                 for chunks, _ in alternatives])[::-1]
    chunks = ((head,) if head else ()) + ((_literals(alternatives),),) + ((tail,) if tail else ())
    return [(chunks, None)]


def _sequence(items, flags):
    alternatives, text = _EMPTY, []
    for op, av in items:
        # A run of plain characters is joined once, not one at a time.
        if op is _c.LITERAL and (not flags & _IGNORECASE or _uncased(chr(av))):
            text.append(chr(av))
            continue
        if text:
            alternatives = _concat(alternatives, [(("".join(text),), None)])
            text = []
        alternatives = _concat(alternatives, _node(op, av, flags))
    if text:
        alternatives = _concat(alternatives, [(("".join(text),), None)])
    return alternatives


def _branches(branches, flags):
    alternatives = []
    for branch in branches:
        alternatives = _union(alternatives, _EMPTY if branch is None else _sequence(branch, flags))
    return alternatives


def _characters(op, av, flags):
    """The characters that a one-character node matches, when they are few
    and IGNORECASE leaves them as they are; else None."""
    ignore = flags & _IGNORECASE
    if op is _c.LITERAL:
        character = chr(av)
        return [character] if not ignore or _uncased(character) else None
    if op is not _c.IN:
        return None
    characters = set()
    for kind, value in av:
        if kind is _c.LITERAL:
            characters.add(chr(value))
        elif kind is _c.RANGE and value[1] - value[0] < LIMIT:
            characters.update(map(chr, range(value[0], value[1] + 1)))
        else:  # a category, a negation, or a long range
            return None
    if len(characters) > LIMIT or ignore and not all(map(_uncased, characters)):
        return None
    return sorted(characters)


def _node(op, av, flags):
    if op in _ONE_CHARACTER:
        characters = _characters(op, av, flags)
        return _GAP if characters is None else [((character,), None) for character in characters]
    if op is _c.SUBPATTERN:
        _, add, remove, items = av
        return _sequence(items, (flags | add) & ~remove)
    if op is _c.ATOMIC_GROUP:
        return _sequence(av, flags)
    if op is _c.BRANCH:
        return _branches(av[1], flags)
    if op is _c.GROUPREF_EXISTS:
        return _branches(av[1:], flags)
    if op in _REPEATS:
        return _repeat(*av, flags)
    if op is _c.ASSERT:
        # What a lookahead or a lookbehind sees lies in the text too.
        return [((), _literals(_sequence(av[1], flags)))]
    if op in (_c.AT, _c.ASSERT_NOT):
        return _EMPTY
    if op is _c.FAILURE:
        return []
    return _GAP  # a back reference, or what this does not know


def _repeat(low, high, item, flags):
    once = _sequence(item, flags)
    if high <= _ROUNDS:
        # Every number of rounds, while they are few.
        found, rounds = [], _EMPTY
        for count in range(high + 1):
            if count >= low:
                found = list(dict.fromkeys(found + rounds))
            if count < high:
                rounds = list(dict.fromkeys(_joined(a, b) for a in rounds for b in once))
            if len(found) > LIMIT or len(rounds) > LIMIT:
                break
        else:
            return found
    if low == 0:
        return _GAP
    # low - 1 rounds, then one, or one, any number and one: a match's first
    # and last rounds are both known. Past _ROUNDS, the gap stands for those
    # not multiplied out.
    first = _EMPTY
    for _ in range(min(low - 1, _ROUNDS)):
        first = _concat(first, once)
    ends_with = _concat(_concat(once, _GAP), once)
    if low - 1 > _ROUNDS:
        rest = ends_with
    else:
        rest = once if high == low else _union(once, ends_with)
    return _concat(first, rest)


# Ends. What may follow a point of the match up to the end of the text, as
# (empty, mask, other): whether that can be nothing, and else which
# characters can be the text's last (bit c of mask for ASCII c; other for
# the rest). A line feed is at most the text's last character, so a match
# that takes one ends there.

_ANYTHING = (True, _ALL, True)
_NOTHING = (False, 0, False)


def ends(pattern):
    """For a line's text (a str with no line feed, or one only as its last
    character): (mask, other), where bit c of the int mask is set for each
    ASCII character c (0..127) that can be the text's LAST character when
    re.search finds the pattern in it, and other says whether a non-ASCII
    last character can; None when no such bound is known (e.g. the pattern
    can match anywhere, or match the empty text)."""
    return _derive(*_key(pattern))[1]


def _join(a, b):
    return a[0] or b[0], a[1] | b[1], a[2] or b[2]


def _meet(a, b):
    return a[0] and b[0], a[1] & b[1], a[2] and b[2]


class _Follow:
    """What may follow the start of a sequence, given what may follow its
    end; remembered per node, so that nested repeats cost no more than their
    size."""

    def __init__(self):
        self.known = {}

    def __call__(self, items, flags, after):
        key = (id(items), flags, after)
        found = self.known.get(key)
        if found is None:
            found = after
            for op, av in reversed(items):
                found = self.node(op, av, flags, found)
            self.known[key] = found
        return found

    def node(self, op, av, flags, after):
        if op in _ONE_CHARACTER:
            return _after_character(_class(op, _hashable(av), flags & _CLASS_FLAGS),
                                    after)
        if op is _c.SUBPATTERN:
            _, add, remove, items = av
            return self(items, (flags | add) & ~remove, after)
        if op is _c.ATOMIC_GROUP:
            return self(av, flags, after)
        if op is _c.BRANCH:
            return functools.reduce(_join, (self(branch, flags, after) for branch in av[1]))
        if op is _c.GROUPREF_EXISTS:
            return functools.reduce(_join, (after if branch is None else self(branch, flags, after)
                                            for branch in av[1:]))
        if op in _REPEATS:
            low, high, item = av
            return self.repeat(low, high, lambda rest: self(item, flags, rest), after)
        if op is _c.AT:
            if av is _c.AT_END_STRING:
                return _meet(after, (True, 0, False))
            if av in (_c.AT_END, _c.AT_END_LINE):
                # Before the final line feed, or at the end.
                return _meet(after, (True, _FEED, False))
            return after
        if op is _c.ASSERT:
            direction, items = av
            return _meet(after, self(items, flags, _ANYTHING)) if direction == 1 else after
        if op is _c.ASSERT_NOT:
            return after
        if op is _c.FAILURE:
            return _NOTHING
        # A back reference, or what this does not know: any text at all.
        empty, mask, other = after
        return empty, mask | (_ALL if empty else 0), other or empty

    @staticmethod
    def repeat(low, high, once, after):
        if high <= 8:
            found, rounds = _NOTHING, after
            for count in range(high + 1):
                if count >= low:
                    found = _join(found, rounds)
                if count < high:
                    rounds = once(rounds)
            return found
        # Any number of rounds: the least fixed point, then the rounds every
        # match starts with.
        found = after
        while (more := _join(found, once(found))) != found:
            found = more
        for _ in range(min(low, 8)):
            found = once(found)
        return found


def _after_character(characters, after):
    mask, other = characters
    empty, later_mask, later_other = after
    rest = mask & ~_FEED
    last = rest or other  # a character that some other may follow
    return (False,
            (later_mask if last else 0) | (rest if empty else 0) | (_FEED if mask & _FEED and empty else 0),
            (later_other if last else False) or (other and empty))


def _hashable(av):
    return tuple(av) if isinstance(av, list) else av


@functools.lru_cache(maxsize=1024)
def _class(op, av, flags):
    """(mask, other) of a one-character node: the ASCII characters it
    matches, tested with re itself, and whether it may match another."""
    if op is _c.ANY:
        return (_ALL if flags & _DOTALL else _ALL & ~_FEED), True
    items = av if op is _c.IN else ((op, av),)
    source, other, negated = [], False, False
    for kind, value in items:
        if kind is _c.NEGATE:
            negated = True
        elif kind is _c.LITERAL:
            source.append(f"\\U{value:08x}")
            other |= value >= 128
        elif kind is _c.NOT_LITERAL:
            negated = True
            source.append(f"\\U{value:08x}")
        elif kind is _c.RANGE:
            source.append(f"\\U{value[0]:08x}-\\U{value[1]:08x}")
            other |= value[1] >= 128
        elif kind is _c.CATEGORY and value in _CATEGORIES:
            source.append(_CATEGORIES[value])
            other |= value in _NEGATED or not flags & _ASCII_ONLY
        else:
            return _ALL, True
    test = re.compile(f"[{'^' if negated else ''}{''.join(source)}]", flags)
    mask = sum(1 << c for c, character in enumerate(_ASCII) if test.fullmatch(character))
    # A cased ASCII letter may match a non-ASCII one (s and U+017F, k and
    # the Kelvin sign) when the case is ignored.
    if flags & _IGNORECASE and not flags & _ASCII_ONLY and mask & sum(1 << ord(c) for c in _LETTERS):
        other = True
    return mask, other or negated


_LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
