"""Recordings made live, replayed with the same results: ssh(1) to the
tests' sshd, Session.telnet() to telnetd and to the scripted device (with a
break), AsyncSession.ssh() on asyncssh."""

import asyncio
import json

import pytest

from conftest import LIVE
from live import device_inetd, inetd, password, sshd  # noqa: F401
from servers import CLIENT_ENV, HOST, USER, assert_hidden, ssh_argv

from kavril.session import AsyncSession, Session

pytestmark = LIVE

COMMANDS = ["echo kavril-$((6 * 7))", r"printf '\033[1mbold\033[0m \377\000 caf\303\251 \\\\ \"q\"\n'", "id -un"]


def commands(s):
    return [(r.output, r.errors) for r in map(lambda c: s.run(c, timeout=20), COMMANDS)]


def live_and_replayed(open_live, path, login):
    with open_live(path) as s:
        login(s)
        live = commands(s)
    with Session.replay(path) as s:
        login(s)
        again = commands(s)
    return live, again


@pytest.mark.parametrize("via", ["ssh", "telnet"])
def test_a_live_session_replays_the_same(via, request, password, tmp_path):
    path = tmp_path / f"{via}.jsonl"
    if via == "ssh":
        server = request.getfixturevalue("sshd")
        open_live = lambda p: Session.spawn(ssh_argv(server), env=CLIENT_ENV, record=p)  # noqa: E731
        login = lambda s: s.login(password=password, timeout=20)  # noqa: E731
    else:
        server = request.getfixturevalue("inetd")
        open_live = lambda p: Session.telnet(HOST, server.port, record=p)  # noqa: E731
        login = lambda s: s.login(USER, password, timeout=20)  # noqa: E731
    live, again = live_and_replayed(open_live, path, login)
    assert live == again and live[0][0] == "kavril-42\n" and "\ufffd" in live[1][0]
    assert_hidden(password.encode(), path.read_bytes(), "the recording")
    header = json.loads(path.read_bytes().splitlines()[0])
    assert header["transport"] == ("fd" if via == "ssh" else f"telnet {HOST}:{server.port}")


def test_the_devices_telnet_session_replays_with_its_break(device_inetd, tmp_path):
    path = tmp_path / "device.jsonl"

    def script(s):
        got = [s.login("admin", "d3v-pass", timeout=20).text, s.elevate("enable", "en-s3cret", timeout=20).text]
        s.watch("probe", r"^Probe \d+ of 100:")
        s.watch("stopped", r"^\^C$")
        s.sendline("show slow")
        got.append(s.expect("probe", timeout=20).text)
        s.send_break()
        s.expect("stopped", timeout=20)
        got.append(s.expect("prompt", timeout=20).text)
        got.append(s.run("show version", timeout=20).output)
        return got

    with Session.telnet(HOST, device_inetd.port, record=path) as s:
        live = script(s)
    with Session.replay(path) as s:
        assert script(s) == live
    text = path.read_bytes()
    assert b'"break": true' in text and b"d3v-pass" not in text and b"en-s3cret" not in text


def test_asyncssh_session_replays_the_same(sshd, password, tmp_path):
    pytest.importorskip("asyncssh")
    path = tmp_path / "asyncssh.jsonl"

    async def script(s):
        return [((await s.run(c, timeout=20)).output) for c in COMMANDS]

    async def main():
        async with await AsyncSession.ssh(HOST, sshd.port, username=USER, password=password, timeout=20,
                                          known_hosts=str(sshd.known_hosts), record=path) as s:
            live = await script(s)
        async with AsyncSession.replay(path) as s:
            await s.login(timeout=20)  # ssh() logged in to the first prompt: here it is read as it came
            again = await script(s)
        return live, again

    live, again = asyncio.run(main())
    assert live == again and live[0] == "kavril-42\n"
    assert_hidden(password.encode(), path.read_bytes(), "the recording")
