"""Recording a session (record=) and playing the recording back as the far
end (kavril.testing.Replay): exact bytes, secrets never written, departures
named at once, the replay's own clock."""

import asyncio
import json
import os
import socket
import threading
import time

import pytest

from kavril.session import AsyncSession, Closed, Session, Timeout
from kavril.session._record import data
from kavril.testing import Replay, ReplayExhausted, ReplayMismatch
from servers import device_argv, need_terminals

USER, PASSWORD, SECRET = "netops", "Pw-7kq2Zr", "En-4vX9mt"


@pytest.fixture
def device(tmp_path):
    """device(record, **options): a Session on the scripted router, recording into `record`."""
    need_terminals()
    made = []

    def start(record, **options):
        path = tmp_path / "device.json"
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump({"username": USER, "password": PASSWORD, "enable_secret": SECRET, **options}, f)
        s = Session.spawn(device_argv(path), newline="\r", record=record)
        made.append(s)
        return s

    yield start
    for s in made:
        s.close()


def script(s, password=PASSWORD, secret=SECRET, commands=("show version", "show interfaces")):
    """What a user's automation does: log in, enable, run commands; what it got."""
    got = [s.login(USER, password).text, s.elevate("enable", secret).text]
    for command in commands:
        result = s.run(command)
        got.append((result.output, result.errors))
    s.sendline("exit")
    with pytest.raises(Closed):
        s.expect("shell_prompt", timeout=5)
    return got


def records(path):
    with open(path, "rb") as f:
        return [json.loads(line) for line in f]


RECV = None  # in a far end's steps: wait for what the session sends


@pytest.fixture
def far_end():
    """far_end(steps): our end of a socket pair whose far end, in a thread, sends each step's bytes (apart,
    so that they come as reads of their own) or waits for input (RECV), then closes."""
    threads = []

    def start(steps):
        ours, theirs = socket.socketpair()

        def play():
            with theirs:
                for step in steps:
                    if step is RECV:
                        theirs.recv(100)
                    else:
                        theirs.sendall(step)
                        time.sleep(0.002)

        threads.append(threading.Thread(target=play))
        threads[-1].start()
        return ours

    yield start
    for thread in threads:
        thread.join(10)


@pytest.fixture
def recorded(device, tmp_path):
    """(the recording's path, what the script got live) of the script on the scripted router."""
    path = tmp_path / "router1.jsonl"
    with device(path) as s:
        live = script(s)
    return path, live


def test_a_recording_replays_the_session_with_the_same_results(recorded):
    path, live = recorded
    assert os.stat(path).st_mode & 0o777 == 0o600
    header, *rest = records(path)
    assert header == {"kavril": "recording", "version": 1, "transport": "fd", "dimensions": [24, 80],
                      "newline": "\r"}
    assert rest[-1].get("end") and [r["t"] for r in rest] == sorted(r["t"] for r in rest)
    start = time.monotonic()
    with Session.replay(path) as s:
        # Secrets are not compared unless the test gives them.
        assert script(s, password="not-the-one", secret="nor-this") == live
    # No settle or quiet is waited out in wall time: faster than the live session, which waited them.
    assert time.monotonic() - start < records(path)[-1]["t"]


@pytest.mark.parametrize("changed, expected, sent", [
    (dict(commands=("show version", "show interface")), "show interfaces\r", "show interface\r"),
    (dict(commands=("show version",)), "show interfaces\r", "exit\r"),  # one command fewer
])
def test_a_changed_script_departs_at_once_naming_the_step(recorded, changed, expected, sent):
    path, _ = recorded
    start = time.monotonic()
    with Session.replay(path) as s, pytest.raises(ReplayMismatch) as raised:
        script(s, **changed)
    assert time.monotonic() - start < records(path)[-1]["t"]  # at once, not a timeout
    mismatch = raised.value
    lines = path.read_bytes().splitlines()
    assert json.loads(lines[mismatch.step - 1]).get("send") == mismatch.expected == expected
    assert mismatch.sent == sent
    assert mismatch.tail[-1] == "router1#"
    assert f"{path}:{mismatch.step}:" in str(mismatch) and "| router1#" in str(mismatch)


def test_a_secret_must_be_sent_as_a_secret_and_as_given(recorded):
    path, _ = recorded
    with Session.replay(path) as s, pytest.raises(ReplayMismatch, match="not as a secret") as raised:
        s.expect("username")
        s.sendline(USER)
        s.expect("password")
        s.sendline(PASSWORD)  # in clear
    assert PASSWORD not in str(raised.value) and raised.value.sent is None
    with Session.replay(path, secrets=[PASSWORD, SECRET]) as s:
        assert script(s)[-1]
    with Session.replay(path, secrets=[PASSWORD, "En-wrong"]) as s:
        s.login(USER, PASSWORD)
        with pytest.raises(ReplayMismatch, match="not the one the test gave") as raised:
            s.elevate("enable", SECRET)
    assert SECRET not in str(raised.value) and "En-wrong" not in str(raised.value)


def test_more_than_the_recording_is_exhausted_and_its_end_is_closed(recorded):
    path, _ = recorded
    with Session.replay(path) as s:
        script(s)
        with pytest.raises(Closed):
            s.expect(timeout=None)
        with pytest.raises(ReplayExhausted, match="the recording has ended"):
            s.sendline("show clock")


def test_waiting_for_ever_where_the_recording_sends_is_a_mismatch(recorded):
    path, _ = recorded
    with Session.replay(path) as s:
        s.expect("username")
        with pytest.raises(ReplayMismatch, match="waits for output with no timeout") as raised:
            s.expect("password", timeout=None)
    assert raised.value.tail[-1] == "Username: "


def test_a_secret_is_never_in_the_recording_whatever_the_far_end_echoes(far_end, tmp_path):
    """A far end that echoes the password a byte a read, prints it again on later lines, and cuts an echo
    short: none of it is written, and the output around it, a text sharing its first letters among it,
    is kept as it came."""
    secret = b"Hunter2-Zq"
    ours = far_end([RECV, b"Password: ", RECV, *(secret[i:i + 1] for i in range(len(secret))), b"\r\n",
                    b"config: enable secret " + secret.upper() + b" and Hunt\r\n", b"echo: Hu\r\nrouter1#", RECV])
    path = tmp_path / "echo.jsonl"
    with Session(ours, record=path) as s:
        s.sendline("")
        s.expect("password")
        s.send(secret + b"\r", secret=True)
        s.expect("shell_prompt")
        s.sendline("exit")
    written = path.read_bytes()
    for form in (secret, secret.lower(), secret.upper(), secret[:7]):
        assert form not in written
    reads = "".join(r.get("read", "") for r in records(path)[1:])
    assert reads == "Password: ***\r\nconfig: enable secret *** and Hunt\r\necho: Hu\r\nrouter1#"
    sends = [r for r in records(path) if "send" in r]
    assert sends[1] == {"t": sends[1]["t"], "send": "{secret 8-15}\r", "secret": True}


RAW = [b"\x1b[1;31mred\x1b[0m\r\n", b"bad \xff\xfe utf-8 \xc3\r\n", b"\x00nul\x00\r\n", b"iac \xff\xfb\x01 x\r\n",
       "caf\u00e9 \u2603\r\n".encode(), b"cut \xe2\x98", b"\x83 end\r\n", b"\\u0041 \"quoted\"\r\nrouter1#"]


def test_raw_bytes_replay_exactly(far_end, tmp_path):
    ours = far_end([*RAW, RECV])
    path, live = tmp_path / "raw.jsonl", []
    with Session(ours, record=path, log=lambda kind, data: live.append((kind, data)), log_raw=True) as s:
        s.expect("shell_prompt")
        s.sendline("quit \xe9 \x1b")
        with pytest.raises(Closed):
            s.expect()
    again = []
    with Session.replay(path, log=lambda kind, data: again.append((kind, data)), log_raw=True) as s:
        s.expect("shell_prompt")
        s.sendline("quit \xe9 \x1b")
        with pytest.raises(Closed):
            s.expect()
    assert b"".join(d for k, d in live if k == "read") == b"".join(RAW)
    assert again == live
    assert b"".join(data(r["read"]) for r in records(path) if "read" in r) == b"".join(RAW)


def hand_made(tmp_path, *events, newline="\n"):
    """A recording written by hand: events (t, kind, value)."""
    path = tmp_path / "hand.jsonl"
    with open(path, "w") as f:
        f.write(json.dumps({"kavril": "recording", "version": 1, "transport": "fd", "dimensions": [24, 80],
                            "newline": newline}) + "\n")
        for t, kind, value in events:
            f.write(json.dumps({"t": t, kind: value}) + "\n")
    return path


def test_speed_keeps_the_recorded_gaps_on_the_replays_clock(tmp_path):
    path = hand_made(tmp_path, (0.0, "read", "router1#"), (0.1, "send", "\n"), (0.11, "read", "\r\nrouter1#"),
                     (0.15, "send", "\n"), (0.16, "read", "\r\nrouter1#"),
                     (0.2, "send", "show slow\n"),
                     (0.3, "read", "show slow\r\nline 1\r\n"), (40.3, "read", "line 2\r\nrouter1#"))
    start = time.monotonic()
    with Session.replay(path) as s:  # as fast as it may: the 40 s gap is none
        s.learn_prompt()
        assert s.run("show slow", timeout=10).output == "line 1\nline 2\n"
    with Session.replay(path, speed=1.0) as s:
        s.learn_prompt()
        with pytest.raises(Timeout) as raised:
            s.run("show slow", timeout=30)
        assert raised.value.output == "line 1\n"
    with Session.replay(path, speed=2.0) as s:  # 20 s now: within 30
        s.learn_prompt()
        assert s.run("show slow", timeout=30).output == "line 1\nline 2\n"
    assert time.monotonic() - start < 10  # of the 40 s and 30 s waits on the replay's clock


def test_wake_is_answered_on_the_replays_clock(tmp_path):
    path = hand_made(tmp_path, (0.0, "read", "\r\nconsole server: port 7\r\n"), (5.01, "send", "\r"),
                     (5.02, "read", "\r\nUsername: "), (5.5, "send", "admin\r"), (5.6, "read", "admin\r\nrouter1>"),
                     newline="\r")
    start = time.monotonic()
    with Session.replay(path) as s:
        assert s.login("admin", wake=5).text == "router1>"
    assert time.monotonic() - start < 5


def test_async_session_replays_through_streams(recorded):
    path, live = recorded

    async def go():
        s = AsyncSession(*Replay(path).streams(), newline="\r")
        got = [(await s.login(USER, "x")).text, (await s.elevate("enable", "y")).text]
        for command in ("show version", "show interfaces"):
            result = await s.run(command)
            got.append((result.output, result.errors))
        await s.sendline("exit")
        with pytest.raises(Closed):
            await s.expect("shell_prompt", timeout=5)
        await s.close()
        return got

    assert asyncio.run(go()) == live


@pytest.mark.parametrize("text, error", [
    ('{"t": 0, "read": "x"}', "not a recording"),
    ('{"kavril": "recording", "version": 9}', "format version 9"),
    ('{"kavril": "recording", "version": 1}\n{"t": 1, "read": "\\ud800"}', "stands for no byte"),
    ('{"kavril": "recording", "version": 1}\n{"read": "x"}', "without its time"),
    ('{"kavril": "recording", "version": 1}\nnot json', ":2: not a recording's line"),
])
def test_a_malformed_recording_names_its_line(tmp_path, text, error):
    path = tmp_path / "bad.jsonl"
    path.write_text(text)
    with pytest.raises(ValueError, match=error):
        Replay(path)


def test_a_file_of_several_sessions_replays_each(recorded, tmp_path):
    path, live = recorded
    both = tmp_path / "both.jsonl"
    both.write_bytes(path.read_bytes() * 2)
    for n in (0, 1):
        with Session.replay(both, session=n) as s:
            assert script(s, "x", "y") == live
    with pytest.raises(ValueError, match="holds 2 sessions"):
        Replay(both, session=2)


def test_a_secret_inside_another_or_sent_again_is_one_placeholder(far_end, tmp_path):
    """Secrets "secret" and "Pw-7kq2Zr-secret" sent, then the longer sent again: each send holds one
    placeholder, and the recording replays."""
    ours = far_end([RECV, b"Password: ", RECV, b"\r\nPassword: ", RECV, b"\r\nrouter1#", RECV, b"\r\nrouter1#"])
    path = tmp_path / "nested.jsonl"

    def script(s, first, second):
        s.sendline("")
        s.expect("password")
        s.sendline(first, secret=True)
        s.expect("password")
        s.sendline(second, secret=True)
        s.expect("shell_prompt")
        s.sendline(second, secret=True)
        s.expect("shell_prompt")

    with Session(ours, record=path) as s:
        script(s, "secret", "Pw-7kq2Zr-secret")
    sends = [r["send"] for r in records(path) if "send" in r]
    assert sends == ["\n", "{secret 1-7}\n", "{secret 16-31}\n", "{secret 16-31}\n"]
    with Session.replay(path) as s:
        script(s, "other", "Pw-other-other-x")


def test_a_line_is_read_as_json_reads_it_whatever_its_blanks(tmp_path):
    # The parse takes a line as the recorder writes it at once; any other as json.loads does.
    path = tmp_path / "edited.jsonl"
    path.write_bytes(b'{"kavril": "recording", "version": 1}\r\n'
                     b'  {"t": 0, "read": "r\\u00e9sum\\u00e9\\r\\nalice@box:~$ "}\t\n\n{"t": 0.1, "end": true}')
    with Session.replay(path) as s:
        assert s.expect("shell_prompt", timeout=1).text == "alice@box:~$ "
    path.write_bytes(b'{"kavril": "recording", "version": 1}\n{"t": 0, "read": "a"} {"t": 1, "read": "b"}\n')
    with pytest.raises(ValueError, match=":2: not a recording's line .*Extra data"):
        Replay(path)


@pytest.mark.parametrize("got", [b"plain", b"back\\slash \\n \\u0041 \\/", b'a "quote"', b"\x08\x0c\t\r\n", b"a/b",
                                 b"\x1b[0m \xff \xed\xa0\x80 \xc3\xa9", b"\\", b"\\\\u"])
def test_every_read_comes_back_as_it_was_written(tmp_path, got):
    from kavril.session._record import line, text
    path = tmp_path / "one.jsonl"
    path.write_bytes(line({"kavril": "recording", "version": 1}) + line({"t": 0.5, "read": text(got)}))
    io = Replay(path)._kavril_io(False)
    assert io.read(4096, 0) == got


def test_unsent_lists_the_sends_the_code_has_not_made(recorded):
    path, _ = recorded
    replay = Replay(path)
    sends = [r["send"] for r in records(path) if "send" in r]
    assert [send for _, send in replay.unsent] == sends and replay.unsent[0][0] == 3  # the file's line
    with Session(replay, newline=replay.newline) as s:
        s.login(USER, "x")
        assert [send for _, send in replay.unsent] == sends[2:]  # the user name and the password made
        s.elevate("enable", "y")
        for command in ("show version", "show interfaces", "exit"):
            s.sendline(command) if command == "exit" else s.run(command)
    assert replay.unsent == []
