"""kavril._search._tails: a pattern that did not match a line as it stood matches it,
once more has come, only where one of its tails ends in what came; or, for
one whose core must end the line, after a backspace took some of it back."""

import itertools
import re
import string

import _sre
import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

from conftest import PURE_PYTHON
from test_literals import PATTERNS, compiled, pieces

from kavril._search import _tails

# Pure Python: the release interpreter's run covers it.
pytestmark = PURE_PYTHON


def check(pattern, befores, mores):
    """Asserts the rule for each line searched before (one of befores, cut
    back to each of its prefixes) and each text that came after it; returns
    how many lines the pattern was then found in."""
    found = _tails.tails(pattern)
    if found is None:
        return 0
    literals, anchored = found
    assert literals and not any(re.search("[\n\r\ufffd\ud800-\udfff]", literal) for literal in literals)
    matched = 0
    for before in befores:
        if "\n" in before or pattern.search(before):
            continue
        # Cut back to a prefix (a backspace), or whole: the line grew.
        for kept in range(0 if not anchored else len(before), len(before) + 1):
            for more in mores:
                after = before[:kept] + more
                if "\n" in after or not pattern.search(after):
                    continue
                matched += 1
                assert any(after.find(literal, max(0, kept - len(literal) + 1)) >= 0 for literal in literals), \
                    (pattern.pattern, before, kept, more, literals)
    return matched


# Every character that a case-insensitive ASCII letter matches beyond its
# cases, and some that are cased but not ASCII.
CASES = ["i", "I", "\u0130", "\u0131", "k", "K", "\u212a", "s", "S", "\u017f", "\u00e9", "\u00c9", "\u00df"]


def texts(pattern):
    """Every text of up to two pieces: the pattern's own, in both cases, and
    characters that a case-insensitive letter matches."""
    own = pieces(pattern)[:4]
    alphabet = list(dict.fromkeys(own + [piece.swapcase() for piece in own] + ["x", "\u212a", "\u017f", "\u0131"]))
    return ["".join(t) for n in range(3) for t in itertools.product(alphabet, repeat=n)]


def test_generated_patterns_keep_the_rule():
    tries, hits = [], []

    @settings(max_examples=300, deadline=None,
              suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much])
    @given(PATTERNS, st.lists(st.sampled_from(CASES + ["a", "b", ":", "#", " ", "ab", "ba"]), max_size=6), st.data())
    def run(source, alphabet, data):
        pattern = compiled(source)
        assume(pattern is not None and _tails.tails(pattern) is not None)
        own = pieces(pattern)[:4] + alphabet
        made = st.lists(st.sampled_from(own or ["a"]), max_size=4).map("".join)
        befores = data.draw(st.lists(made, min_size=1, max_size=8))
        mores = data.draw(st.lists(made, min_size=1, max_size=8))
        tries.append(source)
        hits.append(check(pattern, befores, mores + [m.swapcase() for m in mores]) > 0)

    run()
    assert sum(hits) >= len(tries) // 10, f"found after growth for {sum(hits)} of {len(tries)} patterns"


# Cores that end in a literal whose case is ignored: by the pattern's flags
# or a group's, in a class, optional, and given back by (?-i:...).
HAND_PICKED = [
    r"Proceed\? (?i:y/n)", r"(?i:ab)c", r"a(?i:bc)", r"(?i)continue\?$", r"(?i:[yn])\Z", r"(?i:ok)?!",
    r"(?i:x|ks)", r"(?i)pass(?-i:word)", r"(?i:is)$", r"(?i:\u00e9t)", r"(?i)password:.*$",
    r"(?ai:sk)", r"(?i:[ks]i)\Z", r"Proceed(?i:y/n?)",
]


@pytest.mark.parametrize("source", HAND_PICKED)
def test_patterns_that_ignore_the_case_keep_the_rule(source):
    pattern = re.compile(source)
    candidates = texts(pattern)
    assert check(pattern, candidates, candidates) > 0


@pytest.mark.parametrize(
    ("source", "want"),
    [
        (r"Proceed\? (?i:y/n)", ({"y/n", "Y/n", "y/N", "Y/N"}, False)),
        (r"(?i)a(?-i:b)", ({"b"}, False)),
        (r"(?i:[yn])\Z", ({"y", "Y", "n", "N"}, True)),
        (r"(?i:k)$", ({"k", "K", "\u212a"}, True)),
        (r"x(?i:\u00e9)", None),  # its cases are not known here
        (r"(?i:\u00e9:)", ({":"}, False)),  # the part after it is
    ],
)
def test_a_literal_whose_case_is_ignored_gives_its_spellings(source, want):
    found = _tails.tails(re.compile(source))
    assert (found if found is None else (set(found[0]), found[1])) == want


def test_the_cases_are_what_re_matches_when_the_case_is_ignored():
    everything = "".join(map(chr, range(0x110000)))
    for character in string.ascii_letters + "\u212a":
        for source in (re.escape(character), f"[{character}]"):
            assert sorted(_tails._cases(character)) == sorted(re.findall(source, everything, re.IGNORECASE))
    # A character taken as uncased matches only itself: re does not take it for a cased one.
    uncased = [code for code in range(0x110000) if _tails._cases(chr(code)) == chr(code)]
    assert len(uncased) > 0x100000 and not any(map(_sre.unicode_iscased, uncased))
