"""The device farm (tests/farm.py), through kavril.session's AsyncSession.telnet as the fleet's tests use it:
each behaviour, devices of their own at once, and the farm process itself."""

import asyncio
import io
import json
import os
import select
import signal
import socket
import subprocess
import sys
import time

import pytest

from conftest import PURE_PYTHON
from farm_fixture import FARM, device_entry, farm  # noqa: F401
from servers import device_argv

from kavril.session import AsyncSession, Closed, ConfigFailed, ConnectFailed, LoginFailed, Timeout

pytestmark = PURE_PYTHON

TIMEOUT = 20.0
FIRST_LINE = "Kavril Network Software, KR2900 Software (KR2900-UNIVERSALK9-M), Version 15.7(3)M8, RELEASE SOFTWARE (fc2)"
INVALID = "% Invalid input detected at '^' marker."


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 120))


async def logged_in(d, enable=True, **kwargs):
    s = await AsyncSession.telnet(d.host, d.port, timeout=TIMEOUT, **kwargs)
    await s.login(d.username, d.password, timeout=TIMEOUT)
    if enable:
        await s.elevate("enable", d.enable_secret, timeout=TIMEOUT)
    return s


def test_devices_answer_with_their_own_names_and_secrets(farm):
    f = farm([("sw-a",), ("sw-b",), ("core-7",)])

    async def one(d):
        async with await logged_in(d) as s:
            assert s.prompt == f"{d.name}#"
            version = await s.run("show version", timeout=TIMEOUT)
            assert version.output.splitlines()[0] == FIRST_LINE and f"{d.name} uptime is" in version.output
            result = await s.configure(["interface Loopback7", f" description farm {d.name}"], timeout=TIMEOUT)
            assert result.ok and s.prompt == f"{d.name}#"
            config = (await s.run("show running-config", timeout=TIMEOUT)).output
            assert f"interface Loopback7\n description farm {d.name}\n" in config
            assert f"hostname {d.name}\n" in config
            return version.output.replace(d.name, "NAME")

    async def crossed(d, other):
        # One device's login is no other's.
        async with await AsyncSession.telnet(d.host, d.port, timeout=TIMEOUT) as s:
            with pytest.raises(LoginFailed):
                await s.login(other.username, other.password, timeout=TIMEOUT)

    async def go():
        outputs = await asyncio.gather(*(one(d) for d in f.devices))
        await crossed(f.devices[0], f.devices[1])
        return outputs

    outputs = run(go())
    assert outputs[0] == outputs[1] == outputs[2]


def test_a_fresh_device_for_every_connection(farm):
    # What one session configured is not what the next one finds.
    (d,) = farm([("r1",)]).devices

    async def go():
        async with await logged_in(d) as s:
            await s.configure(["hostname changed"], timeout=TIMEOUT)
            assert s.prompt == "changed#"
        async with await logged_in(d) as s:
            return s.prompt

    assert run(go()) == "r1#"


def test_refused_password(farm):
    (d,) = farm([("r1", "auth")]).devices

    async def go():
        async with await AsyncSession.telnet(d.host, d.port, timeout=TIMEOUT) as s:
            with pytest.raises(LoginFailed) as caught:
                await s.login(d.username, d.password, timeout=TIMEOUT)
            return caught.value

    assert "% Login invalid" in run(go()).text


def test_slow_device_answers_late_and_alike(farm):
    f = farm([("sw-a", "slow", {"delay": 0.3}), ("sw-b",)])

    async def go(d):
        async with await logged_in(d) as s:
            return await s.run("show version", timeout=TIMEOUT)

    slow, normal = run(go(f.by_name["sw-a"])), run(go(f.by_name["sw-b"]))
    # A floor: every answer of the slow one waits its delay.
    assert slow.elapsed >= 0.3
    assert slow.output.replace("sw-a", "NAME") == normal.output.replace("sw-b", "NAME")


def test_hanging_command_prints_a_line_and_never_ends(farm):
    (d,) = farm([("r1", "hang")]).devices

    async def go():
        async with await logged_in(d) as s:
            with pytest.raises(Timeout) as caught:
                await s.run("show version", timeout=3.0)
            # The device is still there: it takes input and ignores it.
            await s.sendline("show version")
            with pytest.raises(Timeout):
                await s.expect("prompt", timeout=0.5)
            return caught.value

    assert run(go()).output == FIRST_LINE + "\n"


@pytest.mark.parametrize("behaviour", ["drop", "drop-login"])
def test_dropped_connection(farm, behaviour):
    (d,) = farm([("r1", behaviour)]).devices

    async def go():
        s = await AsyncSession.telnet(d.host, d.port, timeout=TIMEOUT)
        try:
            if behaviour == "drop-login":
                with pytest.raises(Closed):
                    await s.login(d.username, d.password, timeout=TIMEOUT)
                return None
            await s.login(d.username, d.password, timeout=TIMEOUT)
            with pytest.raises(Closed) as caught:
                await s.run("show version", timeout=TIMEOUT)
            return caught.value.output
        finally:
            await s.close()

    assert run(go()) == (FIRST_LINE + "\n" if behaviour == "drop" else None)


def test_paging_device_gives_the_whole_output(farm):
    f = farm([("sw-a", "paging"), ("sw-b",)])

    async def go(d):
        log = io.BytesIO()
        async with await logged_in(d, log=log, log_raw=True) as s:
            output = (await s.run("show running-config", timeout=TIMEOUT)).output
            prompt = s.prompt
        return output, prompt, log.getvalue()

    paged, prompt, transcript = run(go(f.by_name["sw-a"]))
    whole, _, plain = run(go(f.by_name["sw-b"]))
    assert transcript.count(b" --More-- ") >= len(whole.splitlines()) // 9 and b" --More-- " not in plain
    assert paged.replace("sw-a", "NAME") == whole.replace("sw-b", "NAME") and prompt == "sw-a#"


def test_refused_configuration_line(farm):
    (d,) = farm([("r1", "refuse")]).devices
    lines = ["interface GigabitEthernet0/1", " description lab", " ip address 192.0.2.99 255.255.255.0",
             " no shutdown"]

    async def go():
        async with await logged_in(d) as s:
            result = await s.configure(lines, timeout=TIMEOUT, stop_on_error=False)
            with pytest.raises(ConfigFailed) as caught:
                await s.configure(lines, timeout=TIMEOUT)
            return result, caught.value.result, s.prompt

    every, stopped, prompt = run(go())
    assert every.failed[:2] == (3, lines[2]) and every.failed[2].text == INVALID
    # The caret stands under the refused line's last word.
    output = every.lines[2].output
    assert output.splitlines()[0].index("^") == len("r1(config-if)#") + len(lines[2]) - len("255.255.255.0")
    assert every.applied == (lines[0], lines[1], lines[3])
    assert stopped.failed[0] == 3 and stopped.applied == tuple(lines[:2]) and prompt == "r1#"


def test_not_listening_device_refuses_at_once(farm):
    (d,) = farm([("r1", "closed")]).devices

    async def go():
        with pytest.raises(ConnectFailed) as caught:
            await AsyncSession.telnet(d.host, d.port, timeout=TIMEOUT)
        return caught.value

    start = time.monotonic()
    assert isinstance(run(go()).__cause__, ConnectionRefusedError)
    assert time.monotonic() - start < TIMEOUT


def test_many_devices_at_once(farm):
    # One process serves them all together: every session open before any runs a command.
    f = farm([(f"r{i}", "slow", {"delay": 0.05}) for i in range(150)])

    async def go():
        sessions = await asyncio.gather(*(logged_in(d) for d in f.devices))
        try:
            return await asyncio.gather(*(s.run("show version", timeout=60) for s in sessions))
        finally:
            await asyncio.gather(*(s.close() for s in sessions))

    results = run(go())
    assert [r.prompt for r in results] == [f"{d.name}#" for d in f.devices]
    assert all(f"{d.name} uptime is" in r.output for d, r in zip(f.devices, results))


IAC, DO, WILL, ECHO, SGA, NAWS = 255, 253, 251, 1, 3, 31


def dialogue(sock, user, password, secret):
    """What the far end sent between one step and the next of a fixed dialogue, each step waiting for what
    ends the last one's answer (None: the end of the connection)."""
    steps = [
        (b"", b"Username: "),
        # The client agrees, offers a window size (refused) and ends the line with CR NUL.
        (bytes([IAC, DO, ECHO, IAC, WILL, SGA, IAC, DO, SGA, IAC, WILL, NAWS]) + user + b"\r\0", b"Password: "),
        (password + b"\r\n", b"router1>"), (b"enable\r", b"Password: "), (secret + b"\r", b"router1#"),
        (b"show running-config\r", b" --More-- "), (b" ", b" --More-- "), (b"q", b"router1#"),
        (b"conf t\r", b"(config)#"), (b"hostname edge\r", b"edge(config)#"),
        (b"frobnicate now\r", b"edge(config)#"), (b"\x1a", b"edge#"), (b"exit\r", None),
    ]
    buffer, answers = bytearray(), []
    deadline = time.monotonic() + TIMEOUT
    for send, until in steps:
        sock.sendall(send)
        while until is None or until not in buffer:
            if not select.select([sock], [], [], max(0.0, deadline - time.monotonic()))[0]:
                raise AssertionError(f"nothing more after {bytes(buffer[-200:])!r}")
            data = sock.recv(65536)
            if not data:
                break
            buffer += data
        end = len(buffer) if until is None else buffer.index(until) + len(until)
        answers.append(bytes(buffer[:end]))
        del buffer[:end]
    return answers


def test_the_farm_says_what_device_py_says(farm, tmp_path):
    options = {"hostname": "router1", "paging": True, "page_lines": 20}
    (d,) = farm([("r1", "normal", options)]).devices
    entry, _ = device_entry("r1", **options)
    config = tmp_path / "device.json"
    config.write_text(json.dumps({key: value for key, value in entry.items() if key != "name"}))
    ours, its = socket.socketpair()
    proc = subprocess.Popen(device_argv(config, "telnet"), stdin=its, stdout=its, stderr=subprocess.DEVNULL)
    its.close()
    login = (d.username.encode(), d.password.encode(), d.enable_secret.encode())
    try:
        with ours:
            alone = dialogue(ours, *login)
        assert proc.wait(timeout=TIMEOUT) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
    with socket.create_connection((d.host, d.port), timeout=TIMEOUT) as sock:
        served = dialogue(sock, *login)
    assert served == alone
    assert served[0].startswith(bytes([IAC, WILL, ECHO, IAC, WILL, SGA, IAC, DO, SGA]))
    assert served[-1] == b"exit\r\n"


# -- the process


def limits(pid):
    with open(f"/proc/{pid}/limits") as f:
        line = next(line for line in f if line.startswith("Max open files"))
    return line.split()[3:5]


@pytest.mark.parametrize("how", ["sigterm", "eof"])
def test_farm_lists_its_devices_and_stops(farm, how):
    f = farm([("b",), ("a", "closed"), ("c", "hang")])
    assert [d.name for d in f.devices] == ["b", "a", "c"] and len({d.port for d in f.devices}) == 3
    soft, hard = limits(f.pid)
    assert soft == hard
    if how == "sigterm":
        os.kill(f.pid, signal.SIGTERM)
    else:
        f.proc.stdin.close()
    assert f.proc.wait(timeout=TIMEOUT) == 0


@pytest.mark.parametrize(("change", "said"), [
    ({"colour": "red"}, "unknown keys colour"),
    ({"pieces": True}, "pieces are not served"),
    ({"hang": 3}, "hang must be a command"),
    ({"name": "r1"}, "a name of its own"),
    ({"password": ""}, "password must be a non-empty string"),
])
def test_wrong_configuration_is_refused_without_its_secrets(tmp_path, change, said):
    first, _ = device_entry("r1")
    second, _ = device_entry("r2")
    path = tmp_path / "farm.json"
    path.write_text(json.dumps({"devices": [first, {**second, **change}]}))
    proc = subprocess.run([sys.executable, FARM, "--config", str(path)], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=60)
    assert proc.returncode != 0 and said in proc.stderr and proc.stdout == ""
    for secret in (first["password"], second["password"], second["enable_secret"]):
        assert secret not in proc.stderr
