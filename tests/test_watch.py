"""kavril.watch: the patterns searched on output as it arrives."""

import importlib
import io
import re
import tracemalloc

import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

from conftest import PURE_PYTHON
from scanning import file_scan

import kavril.patterns
import kavril.watch
from kavril import _engine, _search
from kavril.watch import Event, Watcher

# Pure Python: the release interpreter's run covers it.
pytestmark = PURE_PYTHON

CORE = vars(kavril.patterns.KavrilCorePatterns())


def fired(watcher, *chunks, close=True):
    events = [event for chunk in chunks for event in watcher.feed(chunk)]
    return events + (watcher.close() if close else [])


def short(events):
    return [(e.name, e.line, e.text, e.complete) for e in events]


@pytest.mark.parametrize(
    ("chunks", "expected"),
    [
        # A prompt fires the moment it arrives, and not again when the echo
        # completes its line.
        ([b"Password: ", b"secret\r\n"], [("password", 1, "Password: ", False)]),
        ([b"Pass", b"word:", b" "], [("password", 1, "Password:", False)]),
        # The CRs at the end of an unfinished line are left out: they may
        # start its end.
        ([b"Password: \r"], [("password", 1, "Password: ", False)]),
        # CR LF and CR CR LF end a line; it is searched with one LF.
        ([b"% Bad secrets\r\r", b"\n"], [("bad_passwords", 1, "% Bad secrets\n", True)]),
        ([b"x\r\r\n% Bad secrets\r\n"], [("bad_passwords", 2, "% Bad secrets\n", True)]),
        # A CR elsewhere stays.
        ([b"Password:\rx\n"], []),
        # Each pattern once per line; again on the next.
        ([b"Password: ", b"\n", b"Password: "],
         [("password", 1, "Password: ", False), ("password", 2, "Password: ", False)]),
        # Line order, then pattern order, within one feed.
        ([b"Username: \nx [confirm] (y/n)\n"],
         [("username", 1, "Username: \n", True), ("confirm_prompt", 2, "x [confirm] (y/n)\n", True),
          ("confirm_prompt_y_n", 2, "x [confirm] (y/n)\n", True)]),
        # A line fed across chunks ends with the patterns that had not fired.
        ([b"Username: ", b"admin\r\n% Login invalid\r\n"],
         [("username", 1, "Username: ", False), ("bad_passwords", 2, "% Login invalid\n", True)]),
        # close() searches a last line as it is, CRs kept.
        ([b"Escape character is '^]'.\r"], []),
        ([b"Escape character is '^]'.\n"], [("escape_char", 1, "Escape character is '^]'.\n", True)]),
    ],
)
def test_events(chunks, expected):
    assert short(fired(Watcher(), *chunks)) == expected


def test_close_searches_the_last_line_as_it_is():
    watcher = Watcher({"cr": "x\r$", "end": "x$"})
    assert short(watcher.feed(b"x\r")) == [("end", 1, "x", False)]
    assert short(watcher.close()) == [("cr", 1, "x\r", True)]
    assert watcher.close() == []
    with pytest.raises(ValueError):
        watcher.feed(b"more")


def test_utf8_characters_wait_until_complete_and_bad_bytes_are_replaced():
    watcher = Watcher({"e": "\u00e9$", "bad": "\ufffd"})
    assert watcher.feed(b"caf\xc3") == []  # half a character: left out
    assert not watcher.replaced
    assert short(watcher.feed(b"\xa9")) == [("e", 1, "caf\u00e9", False)]
    assert short(watcher.feed(b"\xff\n")) == [("bad", 1, "caf\u00e9\ufffd\n", True)]
    assert watcher.replaced


def test_event_fields_and_spans():
    (event,) = Watcher().feed(b"\r\nalice@127.0.0.1's password: ")
    assert event == Event("password", 2, "alice@127.0.0.1's password: ", (0, 28), False, (None, None))
    assert event._fields == ("name", "line", "text", "span", "complete", "groups")
    # Made by hand as before the groups came: none.
    assert Event("p", 1, "x", (0, 1), True).groups == ()


@pytest.mark.parametrize(
    ("patterns", "data", "groups"),
    [
        ({"who": r"^(\w+)@([\w.-]+):"}, b"alice@box-1:~$ ", [("alice", "box-1")]),
        # On a complete line, found in a block of lines as on a line not yet ended.
        ({"who": r"^(\w+)@([\w.-]+):"}, b"x\nalice@box-1:~$ \ny\n", [("alice", "box-1")]),
        ({"who": r"^(\w+)(@)?(?P<host>h)?"}, b"alice\n", [("alice", None, None)]),
        ({"none": r"box"}, b"box\n", [()]),
        ({"password": CORE["password"]}, b"x\nPassword for bob: \n", [(" for ", "bob")]),
        # Its guard's stand-in gives no groups.
        ({"setup": CORE["setup_dialog"]}, b"basic configuration dialog [yes/no]: ", [()]),
    ],
)
def test_events_carry_the_match_groups(patterns, data, groups):
    watcher = Watcher(patterns)
    assert [e.groups for e in watcher.feed(data) + watcher.close()] == groups


@pytest.mark.parametrize(
    ("name", "line"),
    [
        ("password", "Password for bob: "),
        ("password", "old password, new Password:"),
        ("password", "Password: "),
        ("bad_passwords", "% Bad passwords\n"),
        ("bad_passwords", "x % Access denied y % Bad secrets\n"),
        ("rommon_prompt", "rommon 1 >"),
        ("rommon_prompt", "a rommon b > rommon c > d"),
        ("rommon_prompt", "rommon a > rommon"),
        ("rommon_prompt", "rommon > rommon rommon rommon"),
    ],
)
def test_a_guarded_pattern_gives_the_groups_of_its_regex(name, line):
    (event,) = Watcher({name: CORE[name]}).feed(line.encode())
    assert event.groups == re.search(CORE[name], event.text).groups()


def test_patterns_given_as_a_mapping_in_its_own_order():
    patterns = {"u": CORE["username"], "p": CORE["password"], "digit": r"\d"}
    assert [e.name for e in fired(Watcher(patterns), b"4 Password:\n")] == ["p", "digit"]
    reordered = {"digit": r"\d", "p": CORE["password"]}
    assert [e.name for e in fired(Watcher(reordered), b"4 Password:\n")] == ["digit", "p"]
    basic = fired(Watcher(kavril.patterns.patterns), b"Username: \nAccess denied\n")
    assert [(e.name, e.line) for e in basic] == [("username", 1), ("bad_passwords", 2)]


@pytest.mark.parametrize(
    ("data", "message"),
    [("Password: ", "not str"), (42, "not int"), ([80, 97], "not list"), (None, "not NoneType")],
)
def test_feed_takes_bytes_only(data, message):
    with pytest.raises(TypeError, match=message):
        Watcher().feed(data)


@pytest.mark.parametrize(
    ("patterns", "error", "message"),
    [
        (["password"], TypeError, "must map names"),
        ({"p": b"x"}, TypeError, "'p' is not a str"),
        ({"p": re.compile(b"x")}, TypeError, "'p' is compiled from bytes"),
        ({1: "x"}, TypeError, "name must be a str, not int"),
        ({}, ValueError, "no patterns given"),
        # A bad text is named, so that a user with many knows which.
        ({"ok": "x", "mine": "([a-z]+"}, re.error, "pattern 'mine': missing \\), unterminated subpattern"),
    ],
)
def test_patterns_must_map_names_to_texts(patterns, error, message):
    with pytest.raises(error, match=message):
        Watcher(patterns)


def test_compiled_patterns_keep_their_flags():
    patterns = {"p": re.compile(r"^password: ?$", re.IGNORECASE), "core": re.compile(CORE["password"])}
    assert [e.name for e in fired(Watcher(patterns), b"PASSWORD: ")] == ["p"]
    assert [e.name for e in fired(Watcher(patterns), b"Password for x: ")] == ["core"]


@pytest.mark.parametrize("module", ["kavril.watch", "kavril.session", "kavril.host_patterns"])
def test_public_namespace_is_what_it_exports(module):
    module = importlib.import_module(module)
    assert [name for name in dir(module) if not name.startswith("_")] == sorted(module.__all__)


@pytest.mark.parametrize("kind", [bytearray, memoryview])
def test_feed_takes_any_bytes_like_object(kind):
    assert [e.name for e in Watcher().feed(kind(b"Password: "))] == ["password"]


def spied(patterns=CORE):
    """A Watcher of the patterns, and the texts they were searched on (each
    text once, however many patterns searched it)."""
    texts = []

    def spy(search):
        def searched(text):
            if not texts or texts[-1] is not text:
                texts.append(text)
            return search(text)
        return searched

    matcher = _search.Matcher(patterns)
    matcher.searches = [spy(search) for search in matcher.searches]
    watcher = Watcher()
    _engine.Watcher.__init__(watcher, kavril.watch._table(matcher))
    return watcher, texts


def test_a_long_line_is_searched_up_to_its_cut_and_held_as_its_head_only():
    # A pattern that any growth of the line may complete, and never does.
    watcher, texts = spied({**CORE, "open": r"password(?=y)"})
    watcher.feed(b"password")
    # Blanks: a line the password pattern is found in can end in one, so
    # that each text is searched (the engine skips one ending in "x").
    for _ in range(_search.LINE_LIMIT + 100):
        watcher.feed(b" ")
    # Once the first LINE_LIMIT characters are in, nothing more is searched
    # until the line ends.
    lengths = [len(text) for text in texts]
    assert lengths[-1] == _search.LINE_LIMIT and lengths.count(_search.LINE_LIMIT) == 1
    searched = len(texts)
    tracemalloc.start()
    try:
        for _ in range(200):
            watcher.feed(b"y" * 65536)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert len(texts) == searched
    assert peak < 4 * _search.HEAD + 2 * 65536
    # The line's end, and the next line, are found as usual.
    assert short(watcher.feed(b"\nPassword: ")) == [("password", 2, "Password: ", False)]


def test_complete_lines_are_searched_once():
    watcher, calls = spied()
    watcher.feed(b"Username: \nhello\nPassword: \n")
    watcher.feed(b"Password: \n")
    assert calls == ["Username: \n", "Password: \n", "Password: \n"]


# Pieces of login dialogues, with the line ends, carriage returns and bytes
# that chunks may split.
PIECES = [
    b"Password: ", b"password for admin:", b"Username: ", b"login:", b"Login incorrect", b"% Bad secrets",
    b"Escape character is '^]'.", b"Connection refused", b"Connection closed by foreign host.",
    b"Permission denied", b"--More--", b"[confirm]", b"(y/n)", b"[yes/no]:", b"rommon 1 >", b"x", b" ",
    b"\r", b"\r\n", b"\r\r\n", b"\n", b"\n", b"\xff", b"\xc3\xa9", b"\xe2\x82", b"\t",
    b"initial configuration dialog? [yes/no]: ", b"Press RETURN to get started",
    # terminal control, whole and in parts
    b"\x1b[0m", b"\x1b[?2004h", b"\x1b[", b"K", b"\x1b]3008;start=1;type=shell", b"\x07", b"\x1b\\", b"\x1b",
    b"\x1bP", b"\x1b(", b"\x00", b"\x7f", b"\x08",
]


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.lists(st.sampled_from(PIECES), max_size=60), st.data(), st.booleans(), st.booleans())
def test_every_pair_the_file_scan_reports_fires_for_any_chunking(pieces, data, basic, clean):
    stream = b"".join(pieces)
    assume(stream.count(b"rommon") < 10)
    patterns = kavril.patterns.patterns if basic else CORE
    cuts = sorted(data.draw(st.lists(st.integers(0, len(stream)), max_size=12)))
    chunks = [stream[a:b] for a, b in zip([0, *cuts], [*cuts, len(stream)])]
    events = fired(Watcher(patterns, clean=clean), *chunks)
    scan = file_scan(stream, patterns, clean=clean)
    wanted = {(number, name) for number, _, _, found in scan for name, _ in found}
    pairs = [(e.line, e.name) for e in events]
    assert wanted <= set(pairs)
    assert len(pairs) == len(set(pairs))  # once per line
    assert pairs == sorted(pairs, key=lambda pair: pair[0])  # line order


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.lists(st.sampled_from(PIECES), max_size=60), st.booleans())
def test_fed_at_once_it_reports_what_the_file_scan_reports(pieces, clean):
    stream = b"".join(pieces) + b"\n"
    assume(stream.count(b"rommon") < 10)
    events = Watcher(clean=clean).feed(stream)
    scan = file_scan(stream, CORE, clean=clean)
    want = [(number, name, text, span) for number, text, _, found in scan for name, span in found]
    assert [(e.line, e.name, e.text, e.span) for e in events] == want
    assert all(e.complete for e in events)

