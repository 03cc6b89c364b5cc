"""The C++ engine against the Python reference: the same events, texts,
spans, groups and flags for any output cut into any chunks, in both modes."""

import io
import re

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import reference
from kavril import _engine, _search
from kavril.watch import Watcher, _compiled

CORE = _search.CORE
HOST = {**_search.CORE, **_search.HOST}
# A user's texts: literals and ends derived from their parse, cores that end
# in a literal (or an optional one, or a class of them) before ".*" or "$",
# ones whose core ends in a group that ignores the case, ones that look
# ahead, and one that matches nowhere.
USER = {
    "tail": r"^.*Router\d+ ready", "optional": r"(?:ab|cd)e?", "class": r"x[yz]", "dollar": r"Router\d+#.*$",
    "ahead": r"ab(?=c)", "end": r"[>#] ?\Z", "anywhere": r"\d\d", "everywhere": r"(?m)^$",
    "scoped": r"Proceed\? (?i:y/n)", "scoped_end": r"(?i:\[yes/no\]):? ?$", "never": r"x(?!)",
}
SETS = {"core": CORE, "host": HOST, "basic": _search.BASIC, "user": {**USER, **CORE}}

PIECES = [
    b"Password: ", b"password for admin:", b"Username: ", b"login:", b"Login incorrect", b"% Bad secrets",
    b"Escape character is '^]'.", b"Connection refused", b"Connection closed by foreign host.",
    b"Permission denied", b"--More--", b" --More-- ", b"[confirm]", b"(y/n)", b"[yes/no]:", b"rommon 1 >",
    b"rommon", b">", b"x", b" ", b":", b"(END)", b"$ ", b"# ", b"user@box:~$ ", b"router1>", b"[Y/n] ",
    b"\r", b"\r\n", b"\r\r\n", b"\n", b"\n", b"\xff", b"\xc3\xa9", b"\xe2\x82", b"\xac", b"\xf0\x9f", b"\t",
    b"initial configuration dialog? [yes/no]: ", b"Press RETURN to get started", b"Host key verification failed.",
    b"Enter passphrase for key '/k': ", b"Sorry, try again.", b"Name (box:me): ",
    b"\x1b[0m", b"\x1b[?2004h", b"\x1b[", b"K", b"\x1b]0;title", b"\x07", b"\x1b\\", b"\x1b", b"\x1bP",
    b"\x1b(", b"B", b"\x00", b"\x7f", b"\x08", b"\x08\x08\x08",
    b"y" * 5000, b"\xe2\x82\xac" * 1400, b"\r" * 3000,
    b"Router", b"12", b" ready", b"#", b"ab", b"c", b"cd", b"e", b"xz", b"y",
    b"Proceed? ", b"Y/N", b"y/n", b"[YES/no]", b"[yes/NO]: ",
]


def observe(watcher, chunks):
    """What a Watcher gives for the chunks: per feed its events and state."""
    seen = []
    for chunk in chunks:
        seen.append((watcher.feed(chunk), watcher.line, watcher.replaced))
        seen.append(watcher.unfinished)
    seen.append((watcher.close(), watcher.line, watcher.replaced))
    return seen


def both(patterns, clean, chunks):
    ours = observe(Watcher(patterns, clean=clean), chunks)
    theirs = observe(reference.Watcher(patterns, clean=clean), chunks)
    assert ours == theirs


def chunked(data, cuts):
    points = sorted({cut % (len(data) + 1) for cut in cuts})
    return [data[a:b] for a, b in zip([0, *points], [*points, len(data)])]


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    pieces=st.lists(st.sampled_from(PIECES), max_size=40),
    cuts=st.lists(st.integers(min_value=0, max_value=1 << 20), max_size=30),
    clean=st.booleans(),
    which=st.sampled_from(sorted(SETS)),
)
def test_the_engine_is_the_reference_for_any_chunking(pieces, cuts, clean, which):
    data = b"".join(pieces)
    both(SETS[which], clean, chunked(data, cuts))


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(data=st.binary(max_size=300), cuts=st.lists(st.integers(0, 400), max_size=20), clean=st.booleans())
def test_the_engine_is_the_reference_on_any_bytes(data, cuts, clean):
    both(HOST, clean, chunked(data, cuts))


@pytest.mark.parametrize("clean", [True, False])
@pytest.mark.parametrize("size", [1, 2, 3, 64])
def test_the_engine_is_the_reference_a_few_bytes_at_a_time(size, clean):
    data = b"".join(PIECES[:60]) * 2
    both(HOST, clean, [data[i:i + size] for i in range(0, len(data), size)])
    # The user's texts, completed as a line grows, and after backspaces.
    data = (b"x Router12 ready abcde xz Router7# \x08\x08# ab\x08\x08abc 12 Router3 read\x08\x08\x08ready "
            b"Proceed? Y/\x08/N [Yes/No]\n") * 3
    both(SETS["user"], clean, [data[i:i + size] for i in range(0, len(data), size)])


def test_added_and_reopened_patterns_fire_as_in_the_reference():
    steps = [
        ("feed", b"Router1 uptime\r\nRouter1(conf"), ("add", "mode", r"\(conf[a-z-]*\)#\Z", True, None),
        ("feed", b"ig)#"), ("reopen", "mode"), ("feed", b" "), ("add", "late", r"Router\d", False, ("Router",)),
        ("feed", b"\r\nRouter2 Password: "), ("add", "password", re.compile("Pass"), True, None),
        ("feed", b"x\r\nPass"), ("reopen", "password"), ("feed", b"\n"),
    ]
    results = []
    for cls in (Watcher, reference.Watcher):
        watcher, seen = cls(HOST), []
        for step in steps:
            if step[0] == "feed":
                seen.append(watcher.feed(step[1]))
            elif step[0] == "add":
                watcher.add(step[1], step[2], unfinished=step[3], literals=step[4])
            else:
                watcher.reopen(step[1])
            seen.append((watcher.line, watcher.unfinished))
        seen.append(watcher.close())
        results.append(seen)
    assert results[0] == results[1]
    assert any(e.name == "mode" for events in results[0] if isinstance(events, list) for e in events)


def test_watchers_of_the_same_patterns_share_one_table_until_one_adds():
    a, b, c = Watcher(HOST), Watcher(dict(HOST)), Watcher(CORE)
    assert a._table is b._table and a._table is not c._table
    a.add("mode", r"#\Z")
    assert a._table is not b._table and "mode" not in b._table.names


@pytest.mark.parametrize("pattern", [r"kavril-once-\d+\$ \Z", re.compile(r"kavril-once-\d+#\Z")])
def test_a_pattern_added_to_many_watchers_is_analysed_once(monkeypatch, pattern):
    # As each session of a fleet adds its learnt prompt: the same text to the same patterns.
    parsed = []
    tails = _search._tails.tails
    monkeypatch.setattr(_search._tails, "tails", lambda compiled: parsed.append(compiled) or tails(compiled))
    first, second, other = Watcher(HOST), Watcher(HOST), Watcher(CORE)
    for watcher in (first, second, other):
        watcher.add("prompt", pattern, literals=["kavril-once-"])
    assert len(parsed) == 1
    assert first._table is second._table and other._table is not first._table
    assert "prompt" not in Watcher(HOST)._table.names  # the shared table of HOST is not changed
    # Another name, or other literals, make a table of their own from the same analysis.
    second.add("again", pattern)
    assert len(parsed) == 1 and second._table is not first._table
    line = b"kavril-once-1" + (b"$ " if isinstance(pattern, str) else b"#")
    for watcher in (first, second, other):
        assert "prompt" in [event.name for event in watcher.feed(line)]


def scanned(patterns, clean, every_line, chunks):
    scan = _engine.Watcher(_compiled(patterns), clean, scan=True, every_line=every_line)
    found = [line for chunk in chunks for line in scan.feed(chunk)] + scan.close()
    return found, scan.line - 1 + scan._pending, scan.replaced


def reference_scan(patterns, clean, every_line, data):
    match, decode = _search.Matcher(patterns), reference.Decoder()
    scan = reference.Scan(io.BytesIO(data), match, decode, every_line=every_line, clean=clean)
    return list(scan), scan.lines, decode.replaced


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    pieces=st.lists(st.sampled_from(PIECES), max_size=40),
    cuts=st.lists(st.integers(min_value=0, max_value=1 << 20), max_size=30),
    clean=st.booleans(),
    every_line=st.booleans(),
)
def test_a_scan_is_the_file_scan_of_the_reference_for_any_chunking(pieces, cuts, clean, every_line):
    data = b"".join(pieces)
    ours = scanned(HOST, clean, every_line, chunked(data, cuts))
    theirs = reference_scan(HOST, clean, every_line, data)
    assert ours == theirs


def both_steps(patterns, steps, clean=True):
    """The events and state of both engines after each step: bytes to feed,
    or a call on the Watcher."""
    results = []
    for cls in (Watcher, reference.Watcher):
        watcher, seen = cls(patterns, clean=clean), []
        for step in steps:
            seen.append(watcher.feed(step) if isinstance(step, bytes) else step(watcher))
            seen.append((watcher.line, watcher.unfinished, watcher.replaced))
        seen.append(watcher.close())
        seen.append(watcher.replaced)
        results.append(seen)
    assert results[0] == results[1]
    return results[0]


def names(seen):
    return [(e.name, len(e.text)) for events in seen if isinstance(events, list) for e in events]


@pytest.mark.parametrize("clean", [True, False])
@pytest.mark.parametrize("text", [b"Proceed? Y/N", b"Proceed? y/N [YES/NO]: "])
def test_a_core_that_ends_in_a_group_that_ignores_the_case_is_searched_as_the_line_grows(text, clean):
    seen = both_steps({"scoped": USER["scoped"], "scoped_end": USER["scoped_end"]},
                      [text[i:i + 1] for i in range(len(text))], clean)
    want = [("scoped", 12)] + ([("scoped_end", text.index(b"]") + 1)] if b"[" in text else [])
    assert names(seen) == want


@pytest.mark.parametrize("size", [_search.LINE_LIMIT + 1, 3 * _search.HEAD], ids=["past the limit", "cut"])
def test_reopen_searches_a_line_past_the_line_limit_once_more(size):
    # As expect(settle=...) does: the event is reopened before each feed, and
    # found again on the line as it stands.
    steps = [b"x" * size]
    for more in (b"y", b"y" * 5000, b"\r"):
        steps += [lambda w: w.reopen("x"), more]
    steps += [b"z"]  # not reopened: not again
    seen = both_steps({"x": r"^x+"}, steps)
    assert names(seen) == [("x", _search.LINE_LIMIT)] * 4


def test_add_finds_a_literal_typed_again_after_backspaces_took_it_back():
    steps = [b"abc", b"\x08\x08\x08", lambda w: w.add("new", r"abc"), b"ab", b"c"]
    seen = both_steps({"old": r"abc\d"}, steps)
    assert names(seen) == [("new", 3)]


@pytest.mark.parametrize("clean", [True, False])
@pytest.mark.parametrize(
    "patterns",
    [{"everywhere": r"\d"}, {"literal": r"x"}, {"never": r"x(?!)"}, {"reopened": r"\xff?"}],
    ids=["searched on every line", "open on no line", "never open", "reopened"],
)
def test_replaced_says_whether_an_ended_line_held_a_replacement_whatever_was_open(patterns, clean):
    # Bytes that are not UTF-8 on a line not yet ended count only once it
    # ends: a backspace may still take them back.
    reopen = [lambda w: w.reopen("reopened")] if "reopened" in patterns else []
    steps = [b"a\xff", *reopen, b"\xc3", b"\x08\x08", *reopen, b"b", b"\n", b"c\xff"]
    seen = both_steps(patterns, steps, clean)
    replaced = [state[2] for state in seen if isinstance(state, tuple)]
    # Cleaned, the line ends as "ab\n"; raw, it keeps its bad bytes. The
    # last, "c\xff", counts at close.
    ended = steps.index(b"\n")
    assert replaced == [not clean and step >= ended for step in range(len(steps))]
    assert seen[-1] is True


@pytest.mark.parametrize(
    ("data", "want"),
    [
        # A backspace past the first 16 KiB takes the character before it,
        # and the line goes on: nothing of it is cut.
        (b"a" * 20000 + b"\x08" + b"bc\nnext", b"a" * 19999 + b"bc\nnext"),
        (b"\x1b[0m" + "\u00e9".encode() * 9000 + b"\x08\x08x\x08y\n", "\u00e9".encode() * 8998 + b"y\n"),
        (b"\r" * 17000 + b"\x08" * 2 + b"x", b"\r" * 16998 + b"x"),
        (b"b" * 16384 + b"\x08" * 16385 + b"c", b"c"),
    ],
    ids=["past the head", "characters", "carriage returns", "back to the start"],
)
def test_clean_takes_backspaces_on_a_line_of_any_length(data, want):
    assert _engine.clean(data) == want
    assert reference.clean(data) == want
