"""Clean mode: terminal control removed before a line is searched, the same
in kavril-match's scan and the Watcher, whatever the chunking."""

import io
import time
import tracemalloc

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import EMULATED, PURE_PYTHON
from scanning import file_scan

import kavril.patterns
from kavril import _search
from kavril.watch import Watcher

pytestmark = PURE_PYTHON

CORE = vars(kavril.patterns.KavrilCorePatterns())
ANY = {"line": "^.*$"}  # fires on every line: reports the text searched


def scanned(data, clean=True, patterns=ANY):
    return [text for _, text, _, _ in file_scan(data, patterns, clean=clean, every_line=True)]


def watched(chunks, clean=True, patterns=None):
    watcher = Watcher(patterns, clean=clean)
    events = [e for chunk in chunks for e in watcher.feed(chunk)] + watcher.close()
    return [(e.name, e.line, e.text, e.complete) for e in events]


@pytest.mark.parametrize(
    ("raw", "text"),
    [
        # CSI: parameters, intermediates, one final byte
        (b"Password: \x1b[0m", "Password: "),
        (b"Username: \x1b[K", "Username: "),
        (b"router1 login: \x1b[?25h", "router1 login: "),
        (b"\x1b[1;31mred\x1b[0m text", "red text"),
        (b"a\x1b[ qb", "ab"),  # an intermediate before the final byte
        # OSC to BEL or to ST, ESC backslash
        (b"\x1b]0;user@host: ~\x07$ ", "$ "),
        (b"\x1b]3008;start=1;type=shell\x1b\\bash$ ", "bash$ "),
        # DCS, SOS, PM and APC to ST; BEL inside them is theirs
        (b"a\x1bPq#0;2\x07x\x1b\\b", "ab"),
        (b"a\x1bXsos\x1b\\b\x1b^pm\x1b\\c\x1b_apc\x1b\\d", "abcd"),
        # the other escapes: intermediates, then one final byte
        (b"\x1b(Bplain\x1b=\x1b7x\x1b8", "plainx"),
        (b"a\x1b#8b", "ab"),
        # NUL, BEL and DEL anywhere
        (b"Password: \x00", "Password: "),
        (b"\x00\x00Debian login: \x07", "Debian login: "),
        (b"ab\x7fc", "abc"),
        # a backspace takes the character before it, never past the line's start
        (b"Passx\x08word:", "Password:"),
        (b"ab\x08\x08\x08cd", "cd"),
        (b"caf\xc3\xa9\x08e", "cafe"),  # the whole character, not a byte of it
        (b"\xff\x08x", "x"),
        # an escape cut short: removed up to the byte it cannot hold
        (b"a\x1b[12\xc3\xa9b", "a\u00e9b"),
        (b"a\x1b\x1b[0mb", "ab"),
        # a CR inside the line stays; tabs and other text too
        (b"\x1b[?2004l\rout\tput", "\rout\tput"),
    ],
)
def test_what_is_removed(raw, text):
    assert scanned(raw + b"\n") == [text + "\n"]
    assert _search.clean(raw) == text.encode()


def test_a_string_sequence_ends_at_the_line_feed_at_the_latest():
    # An OSC with no terminator does not hide the next line; the LF stays.
    data = b"\x1b]0;title never ended\nPassword: \n"
    assert scanned(data) == ["\n", "Password: \n"]
    assert [n for n, *_ in watched([data])] == ["password"]
    assert scanned(b"a\x1b[12\nb\n") == ["a\n", "b\n"]


PROMPTS = [
    b"Password: \x1b[0m", b"Username: \x1b[K", b"router1 login: \x1b[?25h", b"Password: \x00",
    b"\x1b[?2004h\x1b]3008;start=9c5e;user=kavril;hostname=box;machineid=1;bootid=2;pid=77;"
    b"pidfdid=3;comm=bash;type=shell;cwd=/home/kavril\x1b\\Password: \x1b[K",
]


@pytest.mark.parametrize("raw", PROMPTS)
def test_prompts_behind_escapes_fire_in_any_chunking(raw):
    name = "password" if b"assword" in raw else "username"
    prompt = _search.clean(raw).decode()
    assert watched([raw]) == [(name, 1, prompt, False)]
    # Split in two at every place, and a byte at a time: the same event (on
    # the prompt as far as it had come), and no bytes of a sequence cut in
    # two in any text.
    chunkings = [[raw[:cut], raw[cut:]] for cut in range(1, len(raw))] + [[raw[i:i + 1] for i in range(len(raw))]]
    for chunks in chunkings:
        ((got, line, text, complete),) = watched(chunks)
        assert (got, line, complete) == (name, 1, False) and prompt.startswith(text), chunks
    # Raw, the bytes after the prompt keep "$" from matching.
    assert watched([raw], clean=False) == []


def test_raw_mode_searches_the_bytes_as_they_are():
    data = b"\x1b[1mPassword:\x1b[0m\nab\x08c\n"
    assert scanned(data, clean=False) == ["\x1b[1mPassword:\x1b[0m\n", "ab\x08c\n"]
    assert scanned(data) == ["Password:\n", "ac\n"]


def test_event_text_and_span_are_of_the_cleaned_line():
    (event,) = Watcher().feed(b"\x1b[1m\x1b[32mPassword: \x1b[0m")
    assert (event.text, event.span) == ("Password: ", (0, 10))


def test_backspaces_that_take_back_a_prompt_are_searched_again():
    # The text of the unfinished line changes without growing.
    watcher = Watcher({"yes": "yes$"})
    assert [e.text for e in watcher.feed(b"nox")] == []
    assert [e.text for e in watcher.feed(b"\x08\x08\x08yes")] == ["yes"]


@pytest.mark.parametrize("clean", [True, False])
def test_crs_before_the_line_feed_end_the_line_before_its_head_is_cut(clean):
    # The CRs of a line's end never count as its content, however many.
    for crs in (16370, 16371, 40000):
        data = b"% Bad secrets" + b"\r" * crs + b"\n"
        assert scanned(data, clean, CORE) == ["% Bad secrets\n"]
        assert [n for n, *_ in watched([data], clean)] == ["bad_passwords"]
        assert [n for n, *_ in watched([data[:9], data[9:20000], data[20000:]], clean)] == ["bad_passwords"]


def test_crs_past_the_head_of_an_unfinished_line_are_its_content_once_more_follows():
    # "x" after the CRs makes them content: the line is cut at its head,
    # CRs and all, and "$" cannot match at the cut.
    watcher = Watcher({"end": "Password:$", "cut": "\r$"})
    head = b"Password:" + b"\r" * (_search.HEAD - 9)
    assert [e.name for e in watcher.feed(head + b"\r\r")] == ["end"]
    assert [e.name for e in watcher.feed(b"x")] == ["cut"]


def test_a_line_grown_by_crs_in_small_feeds_is_not_decoded_again():
    watcher = Watcher()
    watcher.feed(b"Password for " + b"\xc3\xa9" * 4000)  # an open pattern that cannot fire yet
    watcher.feed(b"\r" * 10000)  # the head is full: the CRs after it are counted
    tracemalloc.start()
    try:
        start = time.perf_counter()
        for _ in range(20000):
            watcher.feed(b"\r")
        spent = time.perf_counter() - start
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    # A decode of the line would make a text of 4,000 characters, 8 KiB.
    assert peak < 4096
    if not EMULATED:  # an emulator is ten times slower; the memory above is the proof there
        assert spent < 20000 * 20e-6  # a few microseconds a feed, not one decode of 16 KiB


PIECES = [b"Password: ", b"ab", b"\xc3\xa9", b"\xe2\x82", b"\xff", b"\r", b"\r\n", b"\n", b"\t", b"\x1b[0m", b"\x1b[",
          b"1;3", b"m", b"K", b"\x1b]0;title", b"\x1b]3008;start=1;type=shell", b"\x07", b"\x1b\\", b"\x1b", b"\\",
          b"\x1bP", b"\x1bX", b"\x1b(", b"B", b"\x00", b"\x7f", b"\x08", b"\x08\x08\x08"]


@settings(max_examples=500, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.lists(st.sampled_from(PIECES), max_size=40), st.data())
def test_every_line_is_cleaned_the_same_in_both_tools_for_any_chunking(pieces, data):
    stream = b"".join(pieces) + b"\n"
    cuts = sorted(data.draw(st.lists(st.integers(0, len(stream)), max_size=10)))
    chunks = [stream[a:b] for a, b in zip([0, *cuts], [*cuts, len(stream)])]
    ends = watched(chunks, patterns={"end": "\n"})
    assert [text for _, _, text, _ in ends] == scanned(stream)
    assert all(complete for *_, complete in ends)
    # No byte of terminal control is left in any text searched.
    assert not any(set(text) & set("\x1b\x00\x07\x7f\x08") for text in scanned(stream))
