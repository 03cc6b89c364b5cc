"""kavril-match's search: the guards and the literal filter give exactly what
re.search gives on every line."""

import codecs
import io
import re
import time

import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

from conftest import PURE_PYTHON
from scanning import scan_file

import reference as python_engine

import kavril.host_patterns
import kavril.patterns
from kavril import _search as search

# Pure Python, and costly in generated cases: the release interpreter's run
# covers it.
pytestmark = PURE_PYTHON

CORE = vars(kavril.patterns.KavrilCorePatterns())
BASIC = dict(kavril.patterns.patterns)
HOST = dict(kavril.host_patterns.patterns)
ALL = {**{f"core {k}": v for k, v in CORE.items()}, **{f"basic {k}": v for k, v in BASIC.items()},
       **{f"host {k}": v for k, v in HOST.items()}}
GUARDED = ["escape_char", "password", "bad_passwords", "rommon_prompt", "setup_dialog"]

# Pieces of the texts and of their near misses, from which hostile and random
# lines are made.
PIECES = [
    "password", "Password", " for ", "admin", ":", ": ", " ", "\t", "\u00a0", "\n", "\r", "x", "%", "% ",
    "% Bad secrets", "% Access denied", "Access denied", "Escape character is ", "'^]'.", "[yes", "[yes/no]",
    "[yes,NO]", "]", "]:", "(yes/no)", "[y]", "?", "initial configuration dialog", "basic configuration dialog",
    "[confirm]", "(y/n)", "[y/n]", "Abort Copy? ", "--", "More", "more", "Username", "login", "Login", "Last ",
    "User Access Verification", "Press RETURN to get started", "Connection refused", "Broken pipe",
    "ermission denied", "Login incorrect", "rommon", ">", "\u00e9",
]


def expected(text, line):
    m = re.search(text, line)
    return [("p", m.span())] if m else []


@pytest.mark.parametrize("name", GUARDED)
@pytest.mark.parametrize(
    "line",
    [
        "", "\n", "Password: ", "Password: \n", "password for admin:", "Password for admin: \n",
        "password for  admin:", "passwordpassword:", "password:x:", "password::", "xPassword :", "password:\n\n",
        "a\nPassword: ", "Password for admin", "my password is x:", "password for : ", "password\t:",
        "Escape character is '^]'.\n", "x Escape character is \n", "Escape character is ", "Escape character is\n",
        "Escape character is x Escape character is y\n", "Escape character is x\r\nz\n",
        "% Bad secrets\n", "x % Login invalid foo\n", "% Bad secrets", "% Bad secrets\nmore\n", "a\n% Bad secrets\n",
        "%Bad secrets\n",
        "rommon 1 >", "rommon 1 > \n", "x rommon>", "rommon", ">rommon", "rommon\n>", "rommo>n", "rommon 2 > boot",
        "rommon > rommon rommon", "a\nrommon >", ">>rommon>", "rommon>\n\n",
        "Would you like to enter the initial configuration dialog? [yes/no]: ",
        "enter basic configuration dialog (yes/no): ", "basic configuration dialog (yes/no) [y]:",
        "basic configuration dialog (yes/no)  \n [y]:", "initial configuration dialog\n[yes]:",
        "initial configuration dialog [yes] x]: y]:", "initial configuration dialog [yes]\n]:",
        "initial configuration dialog ? [yes]:", "initial configuration dialog  ? [yes]:",
        "basic configuration dialog [yes]: initial configuration dialog (yes/no)",
        "initial configuration dialog [yes]: basic configuration dialog (yes/no):",
        "initialinitial configuration dialog[yes]:", "abasic configuration dialog\u00a0[yes]:",
    ],
)
def test_guards_give_the_answer_and_span_of_re_search(name, line):
    text = CORE[name]
    assert search.Matcher({"p": text})(line) == expected(text, line)


@settings(max_examples=2000, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.lists(st.sampled_from(PIECES), max_size=24), st.sampled_from(sorted(ALL)))
def test_every_pattern_agrees_with_re_search_on_random_lines(pieces, which):
    line = "".join(pieces)
    text = ALL[which]
    # re.search itself takes seconds on many "rommon" words.
    assume(line.count("rommon") < 10)
    assert search.Matcher({"p": text})(line) == expected(text, line)


def hostile(piece, length):
    return (piece * (length // len(piece) + 1))[:length]


@pytest.mark.parametrize(
    ("name", "piece"),
    [
        ("escape_char", "Escape character is "),
        ("password", "password"),
        ("bad_passwords", "% Bad secrets"),
        ("setup_dialog", "basic configuration dialog [yes/no]"),
        ("setup_dialog", "initial configuration dialog [yes "),
        ("rommon_prompt", "rommon "),
    ],
    ids=["escape_char", "password", "bad_passwords", "setup_dialog-choices", "setup_dialog-open", "rommon_prompt"],
)
def test_guards_take_time_linear_in_hostile_lines(name, piece):
    # The regex takes time quadratic (rommon: exponential) in such lines.
    def best(line):
        times = []
        for _ in range(5):
            start = time.perf_counter()
            guard(line)
            times.append(time.perf_counter() - start)
        return min(times)

    text = CORE[name]
    guard = search.Matcher({"p": text})
    short, long = hostile(piece, search.LINE_LIMIT), hostile(piece, 4 * search.LINE_LIMIT)
    if name != "rommon_prompt":
        assert guard(short) == expected(text, short)
    assert best(long) < 8 * best(short)


@pytest.mark.parametrize("which", sorted(ALL))
def test_literals_hold_for_every_match(which):
    # Any line the pattern matches holds one of the literals the Matcher
    # takes for it (the table's or the derived ones) inside the match.
    text = ALL[which]
    literals = [literal.decode() for literal in search.Matcher({"p": text}).literals]

    @settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
    @given(st.from_regex(text))
    def check(line):
        assume(line.count("rommon") < 10)
        m = re.search(text, line)
        assume(m is not None)
        assert any(literal in line[m.start():m.end()] for literal in literals)

    check()


def searched(raw):
    """The (text, cut) searched for one line's bytes, worked out apart from
    the code under test: the line end (CRs, then LF) becomes one LF; a line
    whose content, less that end, is more than 16384 bytes is its first 16384
    decoded as a head, a character cut in two left out; then the first 4096
    characters."""
    content = re.sub(rb"\r*\n\Z", b"", raw)
    if len(content) > 16384:
        text = codecs.getincrementaldecoder("utf-8")("replace").decode(content[:16384], final=False)
        return text[:4096], True
    text = (content + b"\n" * (content != raw)).decode("utf-8", "replace")
    return text[:4096], len(text) > 4096


def reference(data, patterns, every_line=False):
    """What searching every line with every pattern gives: (number, text,
    cut, found) for each matched line (every_line: for every line), and the
    number of lines."""
    found_lines = []
    lines = data.split(b"\n")
    if lines[-1] == b"":
        lines.pop()
    for number, raw in enumerate(lines, 1):
        raw += b"\n" if number < len(lines) or data.endswith(b"\n") else b""
        text, cut = searched(raw)
        found = []
        for name, text_ in patterns.items():
            m = re.search(text_, text)
            if m:
                found.append((name, m.span()))
        if found or every_line:
            found_lines.append((number, text, cut, found))
    return found_lines, len(lines)


LINE_PIECES = [p.encode() for p in PIECES if p != "\n"] + [b"\r\n", b"\r\r\n", b"\r", b"\xff", b"\xe2\x82", b"\n", b"\n", b"\n"]


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.lists(st.sampled_from(LINE_PIECES), max_size=80), st.booleans(), st.integers(1, 3))
def test_scan_of_a_file_is_the_search_of_every_line(pieces, basic, block_shift):
    data = b"".join(pieces)
    assume(data.count(b"rommon") < 10)
    patterns = BASIC if basic else CORE
    want, lines = reference(data, patterns)
    assert scan_file(data, patterns) == (want, lines)


@pytest.mark.parametrize(
    "line",
    [
        "\u00e9" * 4096, "\u20ac" * 4100, "\U0001f600" * 4096, "x" + "\U0001f600" * 4096,
        "\U0001f600" * 4095 + "ab", "ab" + "\u20ac" * 5000, "Password: " + "\u00e9" * 4090,
        "Password:" + "\r" * 20000,
    ],
    ids=["2-byte", "3-byte", "4-byte-exact", "4-byte-offset", "4-byte-short", "3-byte-long", "prompt", "crs"],
)
@pytest.mark.parametrize("end", [b"\n", b"\r\r\n", b"\xff\n", b""])
def test_multibyte_characters_at_the_cut(line, end):
    # The cut at 4096 characters and at the 16 KiB head falls inside or just
    # after a multi-byte character.
    data = line.encode() + end + b"Password: \n"
    assert scan_file(data, CORE, every_line=True) == reference(data, CORE, every_line=True)


def test_scan_across_blocks_and_long_lines(monkeypatch):
    # Small blocks: lines cross block ends, and lines longer than a block
    # are cut with their rest skipped.
    # The Python reference's bounds, made small (the engine's are fixed).
    monkeypatch.setattr(search, "BLOCK", 7)
    for module in (search, python_engine):
        monkeypatch.setattr(module, "HEAD", 40)
        monkeypatch.setattr(module, "LINE_LIMIT", 12)
    data = (b"Password: \r\nxx\n" + b"y" * 100 + b"Password: \n" + b"Username: " + b"z" * 45
            + b"\n% Bad secrets\nPassword:")
    scan = python_engine.Scan(io.BytesIO(data), search.Matcher(CORE), python_engine.Decoder(), every_line=True)
    got = [(n, t, c, [name for name, _ in f]) for n, t, c, f in scan]
    assert got == [
        (1, "Password: \n", False, ["password"]),
        (2, "xx\n", False, []),
        (3, "y" * 12, True, []),
        (4, "Username: zz", True, []),
        (5, "% Bad secret", True, []),
        (6, "Password:", False, ["password"]),
    ]
    assert scan.lines == 6
