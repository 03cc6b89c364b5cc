"""Recordings in tests and runs: the pytest plugin (kavril_replay, recorded
with --kavril-record against the scripted device, replayed offline), the
fleet's record= and replay= folders, and `kavril record` in a terminal."""

import asyncio
import json
import os
import re
import stat
import subprocess
import sys

import pytest

from conftest import PURE_PYTHON
from servers import device_argv, need_terminals
from test_cli import PROMPT, Terminal, live

from kavril.fleet import Fleet, Host, Secret
from kavril.testing import Replay

pytest_plugins = ["pytester"]
pytestmark = PURE_PYTHON

USER, PASSWORD, SECRET = "netops", "Pl-7kq2Zr", "Pe-4vX9mt"
KAVRIL = os.path.join(os.path.dirname(sys.executable), "kavril")


@pytest.fixture
def device_config(tmp_path):
    """The scripted router's configuration file (removed, the device cannot start)."""
    need_terminals()
    path = tmp_path / "device.json"
    path.write_text(json.dumps({"username": USER, "password": PASSWORD, "enable_secret": SECRET, "paging": False}))
    return path


# The tests a user writes: each session a test opens is recorded or replayed.
INNER = '''
import asyncio, json, os, socket
import pytest
from kavril.fleet import Fleet, Host, Secret
from kavril.session import AsyncSession, Session

ARGV, USER, PASSWORD, SECRET, OUT = {argv!r}, {user!r}, {password!r}, {secret!r}, {out!r}
COMMAND = "show version"


def keep(name, value):
    with open(os.path.join(OUT, name + ".json"), "w") as f:
        json.dump(value, f)


def script(s):
    got = [s.login(USER, PASSWORD).text, s.elevate("enable", SECRET).text]
    got.append(s.run(COMMAND).output)
    s.sendline("exit")
    return got


def test_sync(kavril_replay):
    with Session.spawn(ARGV, newline="\\r") as s:
        keep("sync", script(s))


@pytest.mark.kavril_replay
@pytest.mark.parametrize("name", ["a/b", "../x y"])
def test_two_sessions(name):
    got = []
    for _ in range(2):
        with Session.spawn(ARGV, newline="\\r") as s:
            got.append(script(s)[-1])
    keep("two-" + name.replace("/", "_").replace(" ", "_"), got)


def test_async(kavril_replay):
    async def main():
        async with AsyncSession.spawn(ARGV, newline="\\r") as s:
            await s.login(USER, PASSWORD)
            await s.elevate("enable", SECRET)
            return (await s.run("show interfaces")).output
    keep("async", asyncio.run(main()))


def test_fleet(kavril_replay):
    hosts = [Host(name, transport="command", command=tuple(ARGV), username=USER,
                  password=Secret.value(PASSWORD), newline="\\r") for name in ("r1", "r2")]
    summary = asyncio.run(_run(Fleet(hosts, connect_rate=None, forks=1).run(["show version"])))
    keep("fleet", {{r.name: [r.status, r.results[0].output] for r in summary}})
    assert summary.ok


async def _run(run):
    return await run
'''


@pytest.fixture
def inner(pytester, device_config, tmp_path):
    """Writes the user's test module (its COMMAND replaced by `command`);
    run(*options) runs it in a pytest of its own and gives (the outcome, what
    each test kept)."""
    out = tmp_path / "kept"
    out.mkdir()
    argv = device_argv(device_config)

    def write(command="show version"):
        source = INNER.format(argv=argv, user=USER, password=PASSWORD, secret=SECRET, out=str(out))
        pytester.makepyfile(test_inner=source.replace('COMMAND = "show version"', f"COMMAND = {command!r}"))

    def run(*options):
        for kept in out.iterdir():
            kept.unlink()
        result = pytester.runpytest_subprocess("-p", "no:cacheprovider", *options)
        return result, {p.stem: json.loads(p.read_text()) for p in out.iterdir()}

    write()
    run.write = write
    run.recordings = pytester.path / "recordings" / "test_inner"
    return run


def test_recorded_then_replayed_offline_with_the_same_results(inner, device_config):
    recorded, live = inner("--kavril-record")
    recorded.assert_outcomes(passed=5)
    names = sorted(p.name for p in inner.recordings.iterdir())
    assert names == ["test_async.jsonl", "test_fleet.jsonl", "test_sync.jsonl", "test_two_sessions%5B..%2Fx%20y%5D.jsonl",
                     "test_two_sessions%5Ba%2Fb%5D.jsonl"]
    for name in names:
        text = (inner.recordings / name).read_bytes()
        assert PASSWORD.encode() not in text and SECRET.encode() not in text
    headers = [line for line in (inner.recordings / names[-1]).read_text().splitlines() if '"kavril"' in line]
    assert len(headers) == 2  # both sessions, in the order opened
    assert "uptime is" in live["sync"][2]
    device_config.unlink()  # offline: a device that started now would fail at once
    replayed, again = inner()
    replayed.assert_outcomes(passed=5)
    assert again == live


def test_missing_records_only_the_tests_without_a_recording(inner):
    inner("--kavril-record", "-k", "sync or async")[0].assert_outcomes(passed=2)
    kept = (inner.recordings / "test_sync.jsonl").read_bytes()
    (inner.recordings / "test_async.jsonl").unlink()
    result, _ = inner("--kavril-record=missing", "-k", "sync or async")
    result.assert_outcomes(passed=2)
    assert (inner.recordings / "test_sync.jsonl").read_bytes() == kept  # its times would differ if recorded again
    assert (inner.recordings / "test_async.jsonl").exists()


def test_a_changed_command_fails_naming_the_step(inner):
    inner("--kavril-record", "-k", "test_sync")[0].assert_outcomes(passed=1)
    inner.write(command="show inventory")
    result, _ = inner("-k", "test_sync")
    result.assert_outcomes(failed=1)
    text = result.stdout.str()
    assert "ReplayMismatch" in text and "expected: 'show version\\r'" in text
    assert re.search(r"recordings/test_inner/test_sync\.jsonl:\d+: the code departs from the recording", text)


def test_an_offline_test_that_connects_fails_clearly(pytester):
    pytester.makepyfile(test_offline='''
        import socket, pytest
        from kavril.session import Session

        def test_no_recording(kavril_replay):
            Session.spawn(["true"])

        def test_a_socket_caught(kavril_replay):
            try:
                socket.create_connection(("127.0.0.1", 9), timeout=5)
            except Exception:
                pass  # the code under test hides it: the test fails all the same

        def test_unix_sockets_are_left_alone(kavril_replay):
            server = socket.socket(socket.AF_UNIX)
            server.bind("\\0kavril-plugin-test")  # abstract: no path to outgrow
            server.listen()
            with server, socket.socket(socket.AF_UNIX) as client:
                client.connect("\\0kavril-plugin-test")
    ''')
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider")
    result.assert_outcomes(passed=1, failed=2)
    result.stdout.fnmatch_lines([
        "*kavril_replay: no recording: recordings/test_offline/test_no_recording.jsonl does not exist; "
        "run with --kavril-record against the devices to make it*",
        "*kavril_replay: a connection to ('127.0.0.1', 9) offline*--kavril-record*",
    ])


def test_a_replay_that_stops_short_fails(inner):
    inner("--kavril-record", "-k", "test_two_sessions and a/b")[0].assert_outcomes(passed=1)
    # The same test opening one session of the two it recorded.
    (inner.recordings.parent.parent / "test_inner.py").write_text(
        "from kavril.session import Session\n"
        "def test_two_sessions(kavril_replay):\n"
        "    pass\n")
    path = inner.recordings / "test_two_sessions%5Ba%2Fb%5D.jsonl"
    path.rename(inner.recordings / "test_two_sessions.jsonl")
    result, _ = inner()
    result.assert_outcomes(failed=1)
    result.stdout.fnmatch_lines(["*kavril_replay: recordings/test_inner/test_two_sessions.jsonl holds 2 sessions; "
                                 "the test opened 0*"])


# The fleet's folders of recordings.

def _hosts(device_config, *names):
    return [Host(name, transport="command", command=tuple(device_argv(device_config)), username=USER,
                 password=Secret.value(PASSWORD), elevate="enable", elevate_password=Secret.value(SECRET), newline="\r") for name in names]


def test_a_fleet_run_recorded_and_replayed_from_its_folder(device_config, tmp_path):
    folder = tmp_path / "recorded"
    hosts = _hosts(device_config, "r1", "core/r2")

    async def run(**options):
        return await Fleet(hosts + _hosts(device_config, *options.pop("more", ())), connect_rate=None,
                           **options).run(["show version", "show bogus"])

    live = asyncio.run(run(record=folder))
    assert {r.name: r.status for r in live} == {"r1": "failed", "core/r2": "failed"}  # show bogus is refused
    assert sorted(os.listdir(folder)) == ["core%2Fr2.jsonl", "r1.jsonl"]
    assert stat.S_IMODE(os.stat(folder).st_mode) == 0o700
    for name in os.listdir(folder):
        assert stat.S_IMODE(os.stat(folder / name).st_mode) == 0o600
        assert PASSWORD.encode() not in (folder / name).read_bytes()
    device_config.unlink()
    again = asyncio.run(run(replay=folder, more=["r3"]))
    for result in live:
        replayed = again[result.name]
        assert (replayed.status, replayed.reason) == (result.status, result.reason)
        assert [r.output for r in replayed.results] == [r.output for r in result.results]
    assert again["r3"].status == "error" and "no recording of r3 in" in again["r3"].reason
    with pytest.raises(ValueError, match="record and replay cannot go together"):
        Fleet(hosts, record=folder, replay=folder)


def test_kavril_run_replays_a_recorded_folder(device_config, tmp_path):
    folder, inventory = tmp_path / "recorded", tmp_path / "hosts.yaml"
    inventory.write_text(json.dumps({"all": {"vars": {
        "transport": "command", "command": device_argv(device_config), "username": USER,
        "password_env": "KAVRIL_TEST_PASSWORD", "newline": "\r"}, "hosts": {"r1": None}}}))
    env = {**os.environ, "KAVRIL_TEST_PASSWORD": PASSWORD}
    live = subprocess.run([KAVRIL, "run", "-i", str(inventory), "--record", str(folder), "--", "show version"],
                          capture_output=True, text=True, env=env, timeout=120)
    assert live.returncode == 0, live.stderr
    device_config.unlink()
    again = subprocess.run([KAVRIL, "run", "-i", str(inventory), "--replay", str(folder), "--", "show version"],
                           capture_output=True, text=True, env=env, timeout=120)
    assert again.returncode == 0, again.stderr
    assert "uptime is" in again.stdout and again.stdout.count("uptime is") == live.stdout.count("uptime is")


# `kavril record` in a real terminal (tmux).

@pytest.fixture
def terminal():
    started = []
    yield lambda: started.append(Terminal({})) or started[-1]
    for t in started:
        t.stop()


def _records(path):
    return [json.loads(line) for line in path.read_text().splitlines()]


@live  # the installed command in a terminal: as the other terminal tests run
def test_kavril_record_passes_a_session_by_hand_through_and_keeps_its_secrets(device_config, tmp_path, terminal):
    path, modes = tmp_path / "by-hand.jsonl", tmp_path / "stty"
    argv = " ".join(device_argv(device_config))
    t = terminal()
    t.until(PROMPT, "the prompt")
    t.type(f"stty -g > {modes}.before; {KAVRIL} record -o {path} -- {argv}; echo rc=$?; stty -g > {modes}.after; echo modes-kept")
    for shown, typed in [("Username: ", USER), ("Password: ", PASSWORD), ("router1>", "enable"),
                         ("Password: ", SECRET), ("router1#", "show version")]:
        t.until(lambda s: s.rstrip().endswith(shown.rstrip()), repr(shown))
        t.type(typed)
    t.until(lambda s: "uptime is" in s and s.rstrip().endswith("router1#"), "the command's output")
    t.tmux("send-keys", "C-]")
    screen = t.until(lambda s: re.search(r"^rc=\d+$", s, re.M), "the exit status")
    assert "rc=0" in screen.splitlines() and PASSWORD not in screen and SECRET not in screen
    t.until(lambda s: re.search(r"^modes-kept$", s, re.M), "the terminal's modes")
    before, after = (tmp_path / "stty.before").read_text(), (tmp_path / "stty.after").read_text()
    assert before == after  # restored, not left raw
    text = path.read_text()
    assert PASSWORD not in text and SECRET not in text
    records = _records(path)
    secrets = [r["send"] for r in records if r.get("secret")]
    assert secrets == ["{secret 8-15}\r", "{secret 8-15}\r"]
    # Everything else as typed, key by key, and all of the device's output.
    typed = "".join(r["send"] for r in records if "send" in r and not r.get("secret"))
    assert typed == f"{USER}\renable\rshow version\r"
    assert "uptime is" in "".join(r.get("read", "") for r in records)
    assert Replay(path).transport == "fd"


@live  # the installed command in a terminal: as the other terminal tests run
def test_kavril_record_passes_the_window_size_on_and_ends_with_the_far_end(tmp_path, terminal):
    path = tmp_path / "shell.jsonl"
    t = terminal()
    t.until(PROMPT, "the prompt")
    t.type(f"{KAVRIL} record -o {path} -- bash --norc --noprofile -i; echo rc=$?")
    t.until(lambda s: s.count("$") >= 2 or s.count("#") >= 2, "the recorded shell's prompt")
    t.type("stty size")
    t.until(lambda s: "50 150" in s, "the terminal's size")
    t.tmux("resize-window", "-x", "100", "-y", "30")
    t.type("stty size")
    t.until(lambda s: "30 100" in s, "the new size")
    t.type("exit")
    screen = t.until(lambda s: re.search(r"^rc=\d+$", s, re.M), "the exit status")
    assert "rc=0" in screen.splitlines()
    assert "30 100" in "".join(r.get("read", "") for r in _records(path))


@live  # the installed command in a terminal: as the other terminal tests run
def test_kavril_record_of_an_inventory_host_logs_in_then_hands_over(device_config, tmp_path, terminal):
    inventory = tmp_path / "hosts.yaml"
    inventory.write_text(json.dumps({"all": {"vars": {
        "transport": "command", "command": device_argv(device_config), "username": USER,
        "password_env": "KAVRIL_TEST_PASSWORD", "newline": "\r",
        "elevate": {"command": "enable", "password_env": "KAVRIL_TEST_ENABLE"}}, "hosts": {"r1": None, "r2": None}}}))
    t = terminal()
    t.until(PROMPT, "the prompt")
    t.type(f"cd {tmp_path}; KAVRIL_TEST_PASSWORD={PASSWORD} KAVRIL_TEST_ENABLE={SECRET} {KAVRIL} record -i {inventory} "
           "-l r1; echo rc=$?")
    t.until(lambda s: s.rstrip().endswith("router1#"), "the prompt the login stopped at")
    t.type("show clock")
    t.until(lambda s: s.count("router1#") >= 2, "the command's output")
    t.tmux("send-keys", "C-]")
    screen = t.until(lambda s: re.search(r"^rc=\d+$", s, re.M), "the exit status")
    assert "rc=0" in screen.splitlines()
    records = _records(tmp_path / "r1.jsonl")  # named after the host
    assert [r["send"] for r in records if r.get("secret")] == ["{secret 8-15}\r", "{secret 8-15}\r"]
    sends = "".join(r["send"] for r in records if "send" in r and not r.get("secret"))
    assert sends.startswith(f"{USER}\renable\r") and sends.endswith("show clock\r")
    assert PASSWORD not in (tmp_path / "r1.jsonl").read_text()
