"""Recording a session (record=) and playing the recording back as the far
end (kavril.testing.Replay): exact bytes, secrets never written, departures
named at once, the replay's own clock."""

import json
import os
import time

import pytest

from kavril.session import Closed, Session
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
    return [json.loads(line) for line in open(path, "rb")]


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
    assert time.monotonic() - start < 2  # no settle or quiet is waited out in wall time
