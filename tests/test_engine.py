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
# and ones that look ahead.
USER = {
    "tail": r"^.*Router\d+ ready", "optional": r"(?:ab|cd)e?", "class": r"x[yz]", "dollar": r"Router\d+#.*$",
    "ahead": r"ab(?=c)", "end": r"[>#] ?\Z", "anywhere": r"\d\d", "everywhere": r"(?m)^$",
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
    data = b"x Router12 ready abcde xz Router7# \x08\x08# ab\x08\x08abc 12 Router3 read\x08\x08\x08ready\n" * 3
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
