"""kavril.session's secrets: nothing the session shows holds one, however the
far end echoes it; the transcript (log=); the bounds on what a session keeps."""

import asyncio
import gc
import io
import re
import socket
import tracemalloc

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import PURE_PYTHON

from kavril import _search
from kavril.session import AsyncSession, Session, Timeout
from kavril.session import _core as kv_core
from kavril.session._transcript import _Transcript

pytestmark = PURE_PYTHON

PASSWORD = "hunter2-Xq9"


def visible(text):
    """What a terminal shows of text: control applied, CRs left out, in lower case."""
    return _search.clean(text.encode("utf-8", "surrogateescape")).decode("utf-8", "replace").replace("\r", "").lower()


def leaks(text, secret=PASSWORD, typed=True):
    """Whether text shows what the rules hide: the secret; for one of 3 characters or more, a prefix of 3
    of it, or (typed: text where its echo is typed) a prefix of 1 or 2 at a line's end after neither a
    letter nor a digit."""
    shown, secret = visible(text), secret.lower()
    if len(secret) < 3:
        return secret in shown
    if secret[:3] in shown:
        return True
    if not typed:
        return False
    for line in shown.split("\n"):
        for n in (1, 2):
            if line.endswith(secret[:n]) and (len(line) == n or not line[-n - 1].isalnum()):
                return True
    return False


def shown_by(core, messages=True):
    """Everything a session shows of the core: its events, pending or past, and an exception's line, tail,
    message and repr (messages: the last two, which hold the session's own words too)."""
    events = [core.secrets.hide_event(e) for e in [*core.history, *(entry[0] for entry in core.pending)]]
    exc = core.failure(Timeout, "no event", ())
    texts = [e.text for e in events] + [exc.text, *exc.tail]
    return texts + ([str(exc), repr(exc)] + [repr(e) for e in events] if messages else [])


def fed(data, clean=True, sent=PASSWORD, chunks=None):
    core = kv_core._Expect(None, clean)
    core.secrets.add(sent.encode() if isinstance(sent, str) else sent)
    for chunk in chunks or [data]:
        core.feed(chunk, 0.0)
    return core


@pytest.fixture
def pair():
    """A Session on one end of a socket pair, and the far end."""
    ours, theirs = socket.socketpair()
    s = Session(ours)
    yield s, theirs
    s.close()
    theirs.close()


# -- the masking rules

@pytest.mark.parametrize("sent", [PASSWORD + "\n", PASSWORD + "\r", PASSWORD + "\r\n", "\x15" + PASSWORD + "\r",
                                  "\x1b[200~" + PASSWORD + "\x1b[201~\n"])
def test_a_secret_sent_with_its_line_end_or_control_is_hidden(pair, sent):
    s, theirs = pair
    s.send(sent, secret=True)
    assert theirs.recv(100) == sent.encode()
    theirs.sendall(f"% Bad passwords for {PASSWORD}\r\nPermission denied for {PASSWORD}\r\nlogin: ".encode())
    with pytest.raises(Timeout) as info:
        s.expect("shell_prompt", timeout=0.2)
    exc = info.value
    assert exc.tail[-2:] == ("% Bad passwords for ***", "Permission denied for ***")
    assert "bad_passwords" in [e.name for e in s.events]
    assert not [text for text in [str(exc), *exc.tail, repr(s.events)] if leaks(text)]


@pytest.mark.parametrize(
    ("clean", "data", "expected"),
    [
        # A prefix followed by other text, or of 1-2 characters at a line's end, in another case.
        (True, b"got hunter2-X...\r\n", ["got ***..."]),
        (True, b"Password: h", "Password: ***"),
        (True, b"Password: hu\r\nnext", ["Password: ***"]),
        (True, b"Password: HUNTER2-xQ9\r\n", ["Password: ***"]),
        (True, b"Password: HUn", "Password: ***"),
        # ... but neither within a word, nor 1-2 characters that other text follows.
        (True, b"via ssh\r\nh.\r\n", ["via ssh", "h."]),
        # Raw: control of any kind inside the echo.
        (False, b"hun\x1b[1mter2-Xq9 ok\r\n", ["*** ok"]),
        (False, b"hunt\x1b]0;title\x07er2-Xq9 ok\r\n", ["*** ok"]),
        (False, b"hu\x00nt\x7fer2-Xq9 ok\r\n", ["*** ok"]),
        (False, b"hunZ\bter2-Xq9 ok\r\n", ["*** ok"]),
        (False, b"hun\rter2-Xq9 ok\r\n", ["*** ok"]),
        (False, b"Password: h\x1b[K", "Password: ***\x1b[K"),
        # The tail's cut at 1024 characters comes after cleaning, not inside the echo's edits.
        (True, b"x" * 1012 + b"hunterQQQQ\b\b\b\b2-Xq9\r\n", ["x" * 1012 + "***"]),
        # A line longer than the searched 4096 characters shows its end, and a secret cut at its start.
        (True, b"x" * 5000 + f"{PASSWORD} Continue? ".encode(), "x" * 4074 + "*** Continue? "),
        (True, b"y" * 5000 + PASSWORD.encode() + b"z" * 4090 + b"?", "***" + "z" * 4090 + "?"),
    ],
)
def test_echo_forms_are_hidden(clean, data, expected):
    core = fed(data, clean)
    exc = core.failure(Timeout, "no event", ())
    if isinstance(expected, str):
        assert exc.text == expected
    else:
        assert list(exc.tail[-len(expected):]) == expected
    assert not [text for text in shown_by(core) if leaks(text)]


def test_a_secret_split_across_reads_and_lines_is_hidden():
    data = f"Password: {PASSWORD}\r\n{PASSWORD[:4]}".encode()
    core = fed(data, chunks=[data[i:i + 3] for i in range(0, len(data), 3)])
    core.eof(0.0)
    assert core.lines()[-1] == "Password: ***" and core.line() == "***"
    assert not [text for text in shown_by(core) if leaks(text)]


def test_a_short_secret_is_hidden_in_diagnostics_and_its_echo_alone_in_the_output():
    core = fed(b"", sent="root\n", chunks=[b"root\r\n", b"$ id -un\r\nroot\r\nroom\r\n$ "])
    assert core.lines() == ["***", "$ id -un", "***", "***m"]
    # The output a caller asked for: the echo alone, where the far end echoed it.
    data = b"root\r\n$ id -un\r\nroot\r\nroom\r\n$ "
    assert core.secrets.hide_echo(data, 0) == b"***\r\n$ id -un\r\nroot\r\nroom\r\n$ "
    assert core.secrets.hide_echo(data[4:], 4) == data[4:]  # from the echo's end on
    assert core.secrets.hide_echo(data[2:], 2) == b"***" + data[4:]


# -- where an echo being typed stands: right after the send, at the end of the cursor's line

ZERO = "01x-Secret"  # a secret that ordinary text may end as it starts


def typed(script, log_raw=False):
    """What a session shows of `script`: the parts read in turn, ZERO sent as a secret at each None.
    (line, tail, texts of the events, transcript)."""
    core = kv_core._Expect({"end": r"\S$"}, True)
    log = io.BytesIO()
    core.log = _Transcript(log, log_raw, core.secrets)
    for part in script:
        if part is None:
            core.secrets.add(ZERO.encode() + b"\r")
            core.log.sent(ZERO.encode() + b"\r", True)
        else:
            core.feed(part, 0.0)
    events = [core.secrets.hide_event(e).text for e in [*core.history, *(entry[0] for entry in core.pending)]]
    exc = core.failure(Timeout, "no event", ())
    core.log.close()
    return exc.text, list(exc.tail), events, log.getvalue()


ORDINARY = ["interface GigabitEthernet0/0", "line con 0", "Description: port 0", "ntp server 192.0.2.123 key 01",
            "Vlan 01", "0", "  total 0"]


@pytest.mark.parametrize("log_raw", [False, True])
@pytest.mark.parametrize("text", ORDINARY)
def test_ordinary_lines_ending_as_a_secret_starts_show_as_they_are(text, log_raw):
    data = f"router1#show run\r\n{text}\r\n{text}".encode()
    line, tail, events, log = typed([b"Password: ", None, b"\r\n", data], log_raw)
    assert (line, tail[-1]) == (text, text)
    assert events[-2:] == [text + "\n", text]
    assert log == b"Password: \n[sent] ***\\r\n\r\n" + data


@pytest.mark.parametrize(
    ("script", "line", "tail"),
    [
        # The echo being typed: the first characters of the secret right after it was sent.
        ([b"Password: ", None, b"0"], "Password: ***", []),
        ([b"Password: ", None, b"0", b"1"], "Password: ***", []),
        ([b"Password: ", None, b"\x1b[K01"], "Password: ***", []),
        ([b"Password: ", None, b"0\r\n"], "", ["Password: ***"]),
        ([b"Password: ", None, b"01\r\nline con 0"], "line con 0", ["Password: ***"]),
        # The same characters elsewhere are output: on a later line, past the bytes read soon after the
        # send, or on the cursor's line before the send.
        ([b"Password: ", None, b"\r\n0"], "0", ["Password: "]),
        ([b"Password: ", None, b"x" * 300 + b" 0"], "Password: " + "x" * 300 + " 0", []),
        ([b"line con 0", None], "line con 0", []),
        ([b"line con 0", None, b"\r\n"], "", ["line con 0"]),
        # A secret sent again: its new cursor line.
        ([b"Password: ", None, b"\r\nPassword: 0", None, b"\r\nPassword: ", None, b"0"], "Password: ***",
         ["Password: ", "Password: 0"]),
    ],
)
def test_an_echo_being_typed_is_hidden_where_it_stands(script, line, tail):
    for log_raw in (False, True):
        shown, lines, events, log = typed(script, log_raw)
        assert (shown, lines[-len(tail):] if tail else []) == (line, tail)
        assert events and {text.rstrip("\n") for text in events} <= {*lines, shown}
        # The transcript: what it read, each record taken out, reads as the line and tail do.
        reads = re.sub(rb"\n\[sent\] [^\n]*\n", b"", log).decode()
        assert visible(reads).split("\n")[-len(tail) - 1:] == [t.lower() for t in [*tail, line]]


# -- fuzzing: whatever the far end does with the echo, no shown text holds it

JUNK_CLEAN = ["\x1b[K", "\x1b[1;31m", "\x1b]0;t\x07", "\x00", "\x7f", "\r", "Z\b", "ab\b\b", "\x07", "\x1b7"]
JUNK_RAW = JUNK_CLEAN  # each a form the rules name: the raw text holds them as they are
ALPHABET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_!#$%&+=.,:;?@~éß"


@st.composite
def far_end(draw):
    secret = draw(st.text(ALPHABET, min_size=1, max_size=20))
    chars = [c.swapcase() if len(c.swapcase()) == 1 and draw(st.booleans()) else c for c in secret]
    length = draw(st.integers(1, len(chars))) if draw(st.booleans()) else len(chars)
    echo = chars[0]
    for c in chars[1:length]:
        echo += "".join(draw(st.lists(st.sampled_from(JUNK_RAW), max_size=2))) + c
    before = draw(st.sampled_from(["", "Password: ", "got ", "x" * 1020 + " ", "y" * 4500 + " "]))
    after = draw(st.sampled_from(["", "\r\n", "\r\nbox$ ", " ok\r\n", "...", "\x1b[K"]))
    data = (before + echo + after).encode()
    cuts = sorted(draw(st.lists(st.integers(0, len(data)), max_size=6)))
    chunks = [data[a:b] for a, b in zip([0, *cuts], [*cuts, len(data)]) if b > a]
    sent = draw(st.sampled_from(["", "\n", "\r", "\r\n"])) if draw(st.booleans()) else ""
    # The echo being typed is masked within the bytes read soon after the send, on its line; later
    # the same characters are output. No other line can end in a prefix: the afters end in a blank.
    return secret, sent, chunks, len(before) < 256


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(far_end(), st.booleans(), st.booleans(), st.booleans())
def test_no_echo_of_a_secret_shows(case, clean, log_raw, ended):
    secret, line_end, chunks, typed = case
    core = kv_core._Expect(None, clean)
    logged = []
    core.log = _Transcript(lambda kind, data: logged.append(data), log_raw, core.secrets)
    core.secrets.add((secret + line_end).encode())
    core.log.sent((secret + line_end).encode(), True)
    for chunk in chunks:
        core.feed(chunk, 0.0)
        wait = core.wait(("username",), 0, 0, 0.0)
        wait.step(0.0)  # the events passed over go to the history
    if ended:
        core.eof(0.0)
    core.log.close()
    joined = b"".join(logged).decode("utf-8", "replace") if log_raw else "".join(logged)
    shown = shown_by(core, messages=False) + [joined]
    assert not [text for text in shown if leaks(text, secret, typed)]


# -- the transcript

SCRIPT = [b"Password: ", f"{PASSWORD}\r\n% Bad passwords for {PASSWORD}\r\nbox$ \x1b[1m".encode()]
CLEANED = f"Password: ***\n***\r\n% Bad passwords for ***\r\nbox$ "
FILED = CLEANED.replace("***\n", "\n[sent] ***\\n\n", 1)  # a file's record of the send


def dialogue(s, theirs):
    theirs.sendall(SCRIPT[0])
    s.expect("password")
    s.sendline(PASSWORD, secret=True)
    assert theirs.recv(100) == PASSWORD.encode() + b"\n"
    theirs.sendall(SCRIPT[1])
    return s.expect("shell_prompt", settle=0.05)


@pytest.mark.parametrize("log_raw", [False, True])
@pytest.mark.parametrize("form", ["binary", "text", "callable"])
def test_the_transcript_in_each_form(form, log_raw):
    log = {"binary": io.BytesIO(), "text": io.StringIO(), "callable": []}[form]
    records = log
    if form == "callable":
        log = lambda kind, data: records.append((kind, data))  # noqa: E731
    ours, theirs = socket.socketpair()
    with theirs, Session(ours, log=log, log_raw=log_raw) as s:
        dialogue(s, theirs)
    expected = CLEANED if form == "callable" else FILED
    if log_raw:
        expected = expected.replace("box$ ", "box$ \x1b[1m")
    if form == "callable":
        kinds = [kind for kind, _ in records]
        assert kinds[:3] == ["read", "sent", "read"] and set(kinds[3:]) <= {"read"}
        assert all(type(data) is (bytes if log_raw else str) for _, data in records)
        assert records[1][1] == (b"***\n" if log_raw else "***\n")
        text = "".join(data.decode() if log_raw else data for _, data in records)
    else:
        text = log.getvalue().decode() if form == "binary" else log.getvalue()
    assert text == expected


# The far end, and what is sent at each None: a login, a command, control and bytes that are not UTF-8.
MARKED = [b"Username: ", ("admin\n", False), b"admin\r\nPassword: ", (PASSWORD + "\n", True),
          b"\r\nrouter1>", ("show interfaces\n", False), b"show interfaces\r\n\x1b[1mup\x1b[m\r\nrouter1>",
          ("\x15", False), (b"a\\b\t\xff\x1b[A caf\xc3\xa9 \xc2\x85", False), (PASSWORD, False)]
MARKED_TEXT = ("Username: \n[sent] admin\\n\nadmin\r\nPassword: \n[sent] ***\\n\n\r\nrouter1>\n"
               "[sent] show interfaces\\n\nshow interfaces\r\nup\r\nrouter1>\n[sent] \\x15\n"
               "\n[sent] a\\\\b\\t\\xff\\x1b[A café \\xc2\\x85\n\n[sent] ***\n")


def unescaped(text):
    return re.sub(rb"\\(x..|.)", lambda m: {b"n": b"\n", b"r": b"\r", b"t": b"\t", b"\\": b"\\"}.get(
        m.group(1)) or bytes.fromhex(m.group(1)[1:].decode()), text)


@pytest.mark.parametrize("log_raw", [False, True])
@pytest.mark.parametrize("form", ["binary", "text"])
def test_a_file_log_records_each_send_on_a_line_of_its_own(form, log_raw):
    core = kv_core._Expect(None, True)
    log, calls = io.BytesIO() if form == "binary" else io.StringIO(), []
    core.log = _Transcript(log, log_raw, core.secrets)
    apart = _Transcript(lambda kind, data: calls.append((kind, data)), True, core.secrets)
    for step in MARKED:
        if isinstance(step, bytes):
            core.feed(step, 0.0)
            apart.read(step)
        else:
            data, secret = step
            data = data.encode() if isinstance(data, str) else data
            if secret:
                core.secrets.add(data)
            core.log.sent(data, secret)
            apart.sent(data, secret)
    core.log.close()
    apart.close()
    filed = log.getvalue() if form == "binary" else log.getvalue().encode()
    if form == "text" and not log_raw:
        assert filed.decode() == MARKED_TEXT
    # Parsed back: taken out whole, the records leave the reads as the callable got them (raw: as read),
    # and hold the bytes sent, secrets as ***.
    parts = re.split(rb"\n\[sent\] ([^\n]*)\n", filed)
    reads = b"".join(data for kind, data in calls if kind == "read")
    expected = reads if log_raw else _search.clean(reads)
    if form == "text":
        expected = expected.decode("utf-8", "replace").encode()
    assert b"".join(parts[::2]) == expected
    assert [unescaped(sent) for sent in parts[1::2]] == [data for kind, data in calls if kind == "sent"]
    assert [data for kind, data in calls if kind == "sent"][-1] == b"***"


def test_the_transcript_of_an_async_session_and_of_a_secret_sent_as_one():
    async def main():
        ours, theirs = socket.socketpair()
        reader, writer = await asyncio.open_connection(sock=ours)
        log = io.BytesIO()
        async with AsyncSession(reader, writer, log=log) as s:
            await s.send(PASSWORD + "\r", secret=True)
            theirs.sendall(f"{PASSWORD[:2]}\r\ngot {PASSWORD[:8]}...\r\nPassword: {PASSWORD[:2]}".encode())
            with pytest.raises(Timeout):
                await s.expect("shell_prompt", timeout=0.2)
        theirs.close()
        return log.getvalue()

    # The echo being typed, on the cursor's line, is hidden; the same two characters later are output.
    assert asyncio.run(main()) == b"\n[sent] ***\\r\n***\r\ngot ***...\r\nPassword: hu"


def test_a_log_that_raises_passes_its_error_on_and_the_session_goes_on():
    ours, theirs = socket.socketpair()
    failing = [True]

    def log(kind, data):
        if failing[0]:
            raise OSError("disk full")

    with theirs, Session(ours, log=log) as s:
        theirs.sendall(b"Username: \r\nPassword: ")
        with pytest.raises(OSError, match="disk full"):
            s.expect("password")
        failing[0] = False
        assert s.expect("password").text == "Password: "  # read before the log failed
        assert [e.name for e in s.events] == ["username", "password"]


@pytest.mark.parametrize("log", [object(), "transcript.txt", 3])
def test_a_log_of_another_type_is_refused(log):
    with pytest.raises(TypeError, match="log must be"):
        Session.spawn(["true"], log=log)


# -- what a session keeps

def test_hostile_output_leaves_the_session_its_bounded_size():
    # Long lines of wide characters, each an event: the history bounds their bytes as well as their number.
    line = "% Bad secrets {} ".encode() + "\U0001f600".encode() * 4000 + b"\r\n"
    tracemalloc.start()
    try:
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        core = kv_core._Expect(None, True)
        idle = tracemalloc.get_traced_memory()[0] - before
        for n in range(300):  # 4.9 MB
            data = line.replace(b"{}", str(n).encode())
            for at in range(0, len(data), 4096):
                core.feed(data[at:at + 4096], 0.0)
            core.wait(("username",), 0, 0, 0.0).step(0.0)
        gc.collect()
        used = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert used < idle + kv_core._HISTORY_BYTES + 512 * 1024, (idle, used)
    assert 1 <= len(core.history) < kv_core._HISTORY
