"""The literals that end every match of a pattern, where the parse shows
them: a pattern that did not match a line as it stood can match it once more
has come only if one of them ends in what came, so the engine need not
search a growing line after each byte.

That holds for a pattern made of a core and then, at most, ".*" and "$" or
"\\Z", whose core ends in a literal and looks at nothing after itself (no
lookahead): a match of the core that ends in the line as it stood would have
been a match then, and so would one in a prefix of it, unless the core must
end the line.
"""

import itertools
import re
from re import _constants as _c
from re import _parser

__all__ = ["tails"]

_IGNORECASE = _c.SRE_FLAG_IGNORECASE
# At most this many spellings of a literal whose case is ignored.
LIMIT = 16
# What an ASCII letter matches when the case is ignored, beyond its two
# cases (re's own rules, which a test checks for every character); any other
# cased character stops the part of a literal that the engine looks for.
_MORE_CASES = {"i": "\u0130\u0131", "k": "\u212a", "s": "\u017f"}
_ENDS = (_c.AT_END, _c.AT_END_STRING)
_REPEATS = (_c.MAX_REPEAT, _c.MIN_REPEAT, _c.POSSESSIVE_REPEAT)
# A literal the engine can find in a line's bytes as they grow.
_SAFE = re.compile("[^\n\r\ufffd\ud800-\udfff]+")


def _looks_ahead(items):
    for op, av in items:
        if op in (_c.ASSERT, _c.ASSERT_NOT):
            if av[0] == 1:
                return True
            if _looks_ahead(av[1]):
                return True
        elif op == _c.SUBPATTERN:
            if _looks_ahead(av[3]):
                return True
        elif op == _c.BRANCH:
            if any(_looks_ahead(branch) for branch in av[1]):
                return True
        elif op in _REPEATS:
            if _looks_ahead(av[2]):
                return True
        elif op == _c.GROUPREF_EXISTS:
            if _looks_ahead(av[1]) or (av[2] is not None and _looks_ahead(av[2])):
                return True
        elif op == _c.ATOMIC_GROUP:
            if _looks_ahead(av):
                return True
    return False


def _any_run(item):
    # ".*" (any repeat of ANY from 0): what follows the core, or nothing.
    op, av = item
    return op in _REPEATS and av[0] == 0 and list(av[2]) == [(_c.ANY, None)]


def _cases(character):
    """What the character matches when the case is ignored, or None when
    that is not known here."""
    if character.lower() == character == character.upper():
        return character
    lower = character.lower()
    if len(lower) != 1 or not "a" <= lower <= "z":
        return None
    return lower + lower.upper() + _MORE_CASES.get(lower, "")


def _spelled(text, flags):
    """The texts that match the literal text under flags: one, or when the
    case is ignored the spellings of as long a part at its end as LIMIT
    allows (every match ends in that part too); None for none at all."""
    if not flags & _IGNORECASE:
        return frozenset([text])
    options, count = [], 1
    for character in reversed(text):
        cases = _cases(character)
        if cases is None or count * len(cases) > LIMIT:
            break
        options.append(cases)
        count *= len(cases)
    if not options:
        return None
    return frozenset("".join(reversed(spelling)) for spelling in itertools.product(*options))


def _ending(items, flags):
    """The literals one of which ends every match of the node sequence
    under flags, or None."""
    items = list(items)
    if not items:
        return None
    op, av = items[-1]
    if op == _c.LITERAL:
        run = []
        for op, av in reversed(items):
            if op != _c.LITERAL:
                break
            run.append(chr(av))
        return _spelled("".join(reversed(run)), flags)
    if op == _c.IN and av and all(member[0] == _c.LITERAL for member in av):
        found = set()
        for member in av:
            mine = _spelled(chr(member[1]), flags)
            if mine is None:
                return None
            found |= mine
        return frozenset(found)
    if op in _REPEATS and av[:2] == (0, 1) and len(av[2]) == 1 and av[2][0][0] == _c.LITERAL:
        # An optional last character: what ends the rest, with it or without.
        rest = _ending(items[:-1], flags)
        last = _spelled(chr(av[2][0][1]), flags)
        if rest is None or last is None:
            return None
        return rest | {literal + character for literal in rest for character in last}
    if op == _c.SUBPATTERN:
        _, add, remove, inner = av
        return _ending(inner, (flags | add) & ~remove)
    if op == _c.BRANCH:
        found = set()
        for branch in av[1]:
            mine = _ending(branch, flags)
            if mine is None:
                return None
            found |= mine
        return frozenset(found)
    return None


def tails(pattern):
    """(literals, anchored): the literals (a tuple of str) one of which ends
    what a match of the pattern's core holds, as above, and whether the core
    must end the line ("$" or "\\Z" right after it), so that a line cut back
    to a prefix may match where the longer line did not; None when the parse
    does not show them."""
    if pattern.flags & _c.SRE_FLAG_LOCALE or not isinstance(pattern.pattern, str):
        return None
    parsed = _parser.parse(pattern.pattern, pattern.flags)
    items = list(parsed)
    if _looks_ahead(items):
        return None
    anchored = bool(items) and items[-1][0] == _c.AT and items[-1][1] in _ENDS
    if anchored:
        items.pop()
    if items and _any_run(items[-1]):
        items.pop()
        anchored = False
    found = _ending(items, parsed.state.flags)
    if not found:
        return None
    literals = []
    for literal in found:
        # The part after the last character the engine cannot find in bytes.
        safe = _SAFE.findall(literal)
        if not safe or not literal.endswith(safe[-1]):
            return None
        literals.append(safe[-1])
    return tuple(sorted(set(literals))), anchored
