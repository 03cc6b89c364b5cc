"""Session.telnet() on real far ends: telnetd with login(1) and bash, the
scripted device as inetd's telnet service, and a port nothing listens on."""

import asyncio
import io
import statistics
import time

import pytest

from conftest import LIVE
from live import HOSTNAME, device_inetd, inetd, note, password, spawn  # noqa: F401
from servers import HOST, USER, assert_hidden, free_port, telnet_argv

from kavril.session import AsyncSession, ConnectFailed, Session

pytestmark = LIVE


@pytest.fixture
def telnet():
    """Session.telnet(), each session closed at the end."""
    started = []

    def connect(port, **kwargs):
        started.append(Session.telnet(HOST, port, **kwargs))
        return started[-1]

    yield connect
    for session in started:
        session.close()


def test_login_and_run_against_telnetd(inetd, password, telnet):
    log = io.BytesIO()
    s = telnet(inetd.port, dimensions=(30, 100), term="xterm", log=log)
    first = s.login(USER, password, timeout=20)
    home = f"{USER}@{HOSTNAME}:~$ "
    assert first.text.endswith(home) and s.prompt.endswith(home)
    assert s.run("echo kavril-$((6 * 7))", timeout=20).output == "kavril-42\n"
    # The window (NAWS) and the terminal type (TTYPE) reached the login's terminal.
    assert s.run("stty size; echo $TERM", timeout=20).output == "30 100\nxterm\n"
    s.close()
    transcript = log.getvalue()
    assert_hidden(password.encode(), transcript, "the transcript")
    assert b"\xff" not in transcript and b"\r\0" not in transcript
    assert b"login: " in transcript and b"kavril-42\r\n" in transcript


def test_async_login_and_run_against_telnetd(inetd, password):
    async def go():
        async with await AsyncSession.telnet(HOST, inetd.port) as s:
            await s.login(USER, password, timeout=20)
            return (await s.run("id -un", timeout=20)).output

    assert asyncio.run(go()) == USER + "\n"


def test_device_login_enable_run_and_break(device_inetd, telnet, note):
    s = telnet(device_inetd.port)
    assert s.login("admin", "d3v-pass", timeout=20).text == "router1>"
    assert s.elevate("enable", "en-s3cret", timeout=20).text == "router1#"
    result = s.run("show version", timeout=20)
    assert result.prompt == "router1#" and "router1 uptime is" in result.output
    s.watch("probe", r"^Probe \d+ of 100:")
    s.sendline("show slow")
    assert s.expect("probe", timeout=20).text.startswith("Probe 1 of 100:")
    start = time.monotonic()
    s.send_break()
    # The device takes the break for Ctrl-C: the probes stop, the prompt comes back long before they end.
    s.watch("stopped", r"^\^C$")
    s.expect("stopped", timeout=20)
    assert s.expect("prompt", timeout=20).text == "router1#"
    note(f"prompt {time.monotonic() - start:.3f} s after the break")
    assert s.run("show version", timeout=20).prompt == "router1#"


def test_refused_port_is_connect_failed_at_once():
    port = free_port()
    start = time.monotonic()
    with pytest.raises(ConnectFailed, match=f"{HOST}:{port}") as caught:
        Session.telnet(HOST, port, timeout=5)
    assert time.monotonic() - start < 5
    assert isinstance(caught.value, OSError) and isinstance(caught.value.__cause__, ConnectionRefusedError)


@pytest.mark.parametrize("via", ["in-process", "telnet(1)"])
def test_telnet_login_time(via, inetd, password, telnet, spawn, note):
    times = []
    for _ in range(5):
        start = time.monotonic()
        s = telnet(inetd.port) if via == "in-process" else spawn(telnet_argv(inetd.port))
        s.login(USER, password, timeout=20)
        times.append(time.monotonic() - start)
        s.close()
    note(f"login times {', '.join(f'{t:.3f}' for t in times)} s, median {statistics.median(times):.3f} s")
