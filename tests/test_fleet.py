"""kavril.fleet's runner on real far ends: the scripted device as inetd's
telnet service and on a pty (the "command" transport), a port nothing
listens on, and the tests' sshd through ssh(1)."""

import asyncio
import json
import os
import pickle
import shutil
import stat
import subprocess
import sys
import time

import pytest

from conftest import LIVE
from live import password, sshd  # noqa: F401
from servers import HOST, USER, alive, descendants, device_argv, free_port, start_edge_device

from kavril.fleet import _connect
from kavril.fleet import Fleet, Host, Inventory, Secret, Summary
from kavril.session import ConfigResult, ssh_knows

pytestmark = LIVE

USERNAME, PASSWORD, ENABLE = "admin", "fl33t-pass", "fl33t-enable"


@pytest.fixture(scope="module")
def device(tmp_path_factory):
    server = start_edge_device(tmp_path_factory.mktemp("fleet-device"), USERNAME, PASSWORD, ENABLE)
    yield server
    server.stop()


def telnet_host(name, port, password=PASSWORD, **extra):
    return {"name": name, "host": HOST, "port": port, "transport": "telnet", "username": USERNAME,
            "password": password, **extra}


def go(run):
    return asyncio.run(_await(run))


async def _await(run):
    return await run


def test_every_host_gets_its_own_status(device):
    hung = [telnet_host(f"hung{i}", device.port, timeout=1.0) for i in range(4)]
    inventory = Inventory.from_hosts([
        telnet_host("good", device.port, elevate={"command": "enable", "password": ENABLE}),
        telnet_host("refuses", device.port),
        telnet_host("wrong", device.port, password="not-it"),
        telnet_host("nobody", free_port()),
        *hung,
    ])
    commands = {"good": ["show version", "show running-config"], "refuses": ["show version", "show bogus"]}

    async def main():
        fleet = Fleet(inventory, timeout=20, connect_rate=None)
        seen = []
        # One job for all: the hung hosts' command never ends, the others' do.
        run = fleet.each(lambda session, host: _commands(session, host, commands))
        async for result in run:
            seen.append(result.name)
        return seen, run.summary

    start = time.monotonic()
    seen, summary = asyncio.run(main())
    wall = time.monotonic() - start
    assert sorted(seen) == sorted(h.name for h in inventory) and isinstance(summary, Summary)
    status = {r.name: r.status for r in summary}
    assert status == {"good": "ok", "refuses": "failed", "wrong": "auth", "nobody": "unreachable",
                      **{h["name"]: "timeout" for h in hung}}
    assert summary.counts == {"ok": 1, "failed": 1, "auth": 1, "unreachable": 1, "timeout": 4, "error": 0}
    good = summary["good"].value
    assert good[0].prompt == "edge1#" and "Configuration register is" in good[0].output and good[1].output
    assert "show bogus" in summary["refuses"].reason and "% Invalid input detected" in summary["refuses"].reason
    assert "LoginFailed" in summary["wrong"].reason and summary["wrong"].attempts == 1
    # The four hung hosts wait out one timeout together, not one after another.
    assert wall < 4 * 1.0 + 15, wall
    assert PASSWORD not in str(summary) and PASSWORD not in repr(summary.results)


async def _commands(session, host, commands):
    if host.name.startswith("hung"):
        return await session.run("show slow", timeout=host.timeout)
    # A refusal raises CommandFailed: the host's status is "failed".
    return [await session.run(command, timeout=20, check=True) for command in commands[host.name]]


def test_run_and_configure_report_the_refused_command_and_line(device):
    inventory = Inventory.from_hosts([telnet_host("r1", device.port, elevate={"command": "enable",
                                                                               "password": ENABLE})])
    fleet = Fleet(inventory, timeout=20)
    summary = go(fleet.run(["show version", "show bogus", "show logging"]))
    r1 = summary["r1"]
    assert r1.status == "failed" and r1.reason == "show bogus: % Invalid input detected at '^' marker."
    assert [r.ok for r in r1.results] == [True, False, True]  # a refused command does not stop the others

    summary = go(fleet.configure(["interface Loopback0", "description lab", "ip adress 192.0.2.9 255.255.255.255"]))
    r1 = summary["r1"]
    assert r1.status == "failed" and isinstance(r1.config, ConfigResult)
    assert r1.config.applied == ("interface Loopback0", "description lab")
    assert r1.reason == "line 3 'ip adress 192.0.2.9 255.255.255.255': % Invalid input detected at '^' marker."
    record = json.loads(json.dumps(r1.to_json()))
    assert record["config"]["failed"]["number"] == 3 and record["status"] == "failed"

    assert go(fleet.configure(["interface Loopback0", "description lab"]))["r1"].status == "ok"


def test_a_job_that_raises_is_its_host_error_alone(device):
    inventory = Inventory.from_hosts([telnet_host(f"r{i}", device.port) for i in range(3)])

    async def job(session, host):
        if host.name == "r1":
            raise ZeroDivisionError("the job's own fault")
        return (await session.run("show version")).prompt

    summary = go(Fleet(inventory, timeout=20).each(job))
    assert {r.name: r.status for r in summary} == {"r0": "ok", "r1": "error", "r2": "ok"}
    assert summary["r0"].value == "edge1>" and isinstance(summary["r1"].error, ZeroDivisionError)
    assert summary["r1"].reason == "ZeroDivisionError: the job's own fault"


def test_only_unreachable_hosts_are_tried_again(device):
    inventory = Inventory.from_hosts([telnet_host("nobody", free_port()),
                                      telnet_host("wrong", device.port, password="not-it")])
    start = time.monotonic()
    summary = go(Fleet(inventory, timeout=20, retries=2, backoff=0.1).login())
    assert summary["nobody"].status == "unreachable" and summary["nobody"].attempts == 3
    assert summary["wrong"].status == "auth" and summary["wrong"].attempts == 1
    assert time.monotonic() - start >= 0.1 + 0.2  # the backoff doubles


def test_forks_bound_the_sessions_and_connections_are_paced(device, monkeypatch):
    inventory = Inventory.from_hosts([telnet_host(f"r{i}", device.port) for i in range(6)])
    live, most, connects = 0, 0, []
    opening = _connect.open_session

    async def open_session(*args, **kwargs):
        connects.append(time.monotonic())
        return await opening(*args, **kwargs)

    async def job(session, host):
        nonlocal live, most
        live += 1
        most = max(most, live)
        await session.run("show version")
        live -= 1

    monkeypatch.setattr(_connect, "open_session", open_session)
    summary = go(Fleet(inventory, forks=3, connect_rate=20.0, timeout=20).each(job))
    assert summary.ok and most <= 3 and len(connects) == 6
    # The k-th connection starts no sooner than k gaps after the first (a busy loop may wake one late, so
    # two in a row can be closer).
    assert all(at - connects[0] >= k * 0.05 - 0.002 for k, at in enumerate(connects)), connects


def test_transcripts_are_private_and_apart(device, tmp_path):
    logs = tmp_path / "logs"
    inventory = Inventory.from_hosts([telnet_host("r1", device.port), telnet_host("../escape", device.port),
                                      telnet_host(".hidden", device.port, password="not-it")])
    go(Fleet(inventory, timeout=20, logs=logs).run(["show version"]))
    assert stat.S_IMODE(os.stat(logs).st_mode) == 0o700
    files = sorted(os.listdir(logs))
    assert files == ["%2E.%2Fescape.log", "%2Ehidden.log", "r1.log"] and not (tmp_path / "escape.log").exists()
    for name in files:
        assert stat.S_IMODE(os.stat(logs / name).st_mode) == 0o600
        text = (logs / name).read_bytes()
        assert PASSWORD.encode() not in text and b"not-it" not in text
        assert b"Username: " in text
    assert b"Configuration register is" in (logs / "r1.log").read_bytes()
    assert b"Configuration register is" not in (logs / "%2Ehidden.log").read_bytes()
    # A folder kept wider is narrowed, a file mode asked for is kept.
    os.chmod(logs, 0o755)
    go(Fleet(Inventory.from_hosts([telnet_host("r1", device.port)]), timeout=20, logs=logs, file_mode=0o640)
       .login())
    assert stat.S_IMODE(os.stat(logs).st_mode) == 0o700 and stat.S_IMODE(os.stat(logs / "r1.log").st_mode) == 0o640


@pytest.mark.parametrize("how", ["cancel", "break"])
def test_a_run_stopped_early_closes_every_session_and_leaves_no_process(device, how):
    # The device on a pty, as a console server's client would be: a process per host. c0 ends at once, the
    # others' command would take 100 s.
    argv = device_argv(device.config)
    inventory = [Host(f"c{i}", transport="command", command=tuple(argv), username=USERNAME,
                      password=Secret.value(PASSWORD)) for i in range(4)]
    started = []

    async def job(session, host):
        started.append(session.pid)
        while host.name == "c0" and len(started) < 4:  # bounded by the test's wait below
            await asyncio.sleep(0.05)
        await session.run("show version" if host.name == "c0" else "show slow", timeout=60)

    async def wait_for_logins():
        for _ in range(400):  # bounded: every host's login done
            if len(started) == 4:
                break
            await asyncio.sleep(0.05)
        assert len(started) == 4 and all(alive(pid) for pid in started)

    async def main():
        run = Fleet(inventory, timeout=20, connect_rate=None).each(job)
        if how == "cancel":
            task = asyncio.ensure_future(_await(run))
            await wait_for_logins()
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
        else:
            async with run:
                async for result in run:
                    assert result.name == "c0" and len(started) == 4
                    break
        return run

    before = descendants(os.getpid())  # the device's telnet service's, which come and go
    run = asyncio.run(main())
    assert [r.name for r in run.summary] == ([] if how == "cancel" else ["c0"])
    assert not any(alive(pid) for pid in started) and not set(descendants(os.getpid())) - set(before)


def test_a_run_that_cannot_fit_its_descriptors_says_so_before_it_starts():
    code = (
        "import resource, asyncio\n"
        "from kavril.fleet import Fleet, FleetError, Host, Secret\n"
        "resource.setrlimit(resource.RLIMIT_NOFILE, (100, 200))\n"
        "hosts = [Host(f'h{i}', transport='command', command=('true',)) for i in range(500)]\n"
        "try:\n"
        "    asyncio.run(Fleet(hosts, forks=500).login())\n"
        "except FleetError as e:\n"
        "    print(e)\n"
        "hosts = [Host(f'h{i}', port=9, transport='telnet') for i in range(120)]\n"
        "asyncio.run(Fleet(hosts, forks=120, connect_rate=None, timeout=5).login())\n"
        "print(resource.getrlimit(resource.RLIMIT_NOFILE))\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0].startswith("500 sessions at once need about") and "lower forks to 68" in lines[0]
    assert lines[1] == "(200, 200)"  # raised to the hard limit for a run that needs more


def test_results_and_settings_pickle_and_secrets_do_not(device, monkeypatch):
    inventory = Inventory.from_hosts([{"name": "r1", "transport": "telnet"}])
    monkeypatch.setenv("KAVRIL_FLEET_PW", PASSWORD)
    host = Host("r1", HOST, device.port, "telnet", USERNAME, Secret.env("KAVRIL_FLEET_PW"))
    summary = go(Fleet([host], timeout=20).run(["show version", "show bogus"]))
    again = pickle.loads(pickle.dumps(summary))
    assert again["r1"].results[0].output == summary["r1"].results[0].output and again["r1"].status == "failed"
    assert pickle.loads(pickle.dumps(host)).password.get() == PASSWORD
    assert PASSWORD.encode() not in pickle.dumps(host)
    with pytest.raises(TypeError, match="password_env or password_file"):
        pickle.dumps(Host("r1", password=Secret.value(PASSWORD)))
    assert PASSWORD not in repr(Host("r1", password=Secret.value(PASSWORD)))
    assert inventory["r1"].password is None


@pytest.fixture
def ssh_known(sshd, tmp_path, monkeypatch):
    """ssh(1) on PATH without the user's configuration and asyncssh's ~/.ssh/known_hosts both trusting the
    tests' sshd's key only."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    wrapper = bin_dir / "ssh"
    wrapper.write_text(f"#!/bin/sh\nexec /usr/bin/ssh -F /dev/null -o UserKnownHostsFile={sshd.known_hosts} "
                       "-o StrictHostKeyChecking=yes \"$@\"\n")
    wrapper.chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_dir}:{os.environ['PATH']}")
    (tmp_path / ".ssh").mkdir()
    shutil.copy(sshd.known_hosts, tmp_path / ".ssh" / "known_hosts")
    monkeypatch.setenv("HOME", str(tmp_path))
    return sshd


@pytest.mark.parametrize("transport", ["ssh", "asyncssh"])
def test_ssh_hosts_give_the_same_statuses_on_either_client(ssh_known, password, transport):  # noqa: F811
    port = ssh_known.port
    hostile = "-oProxyCommand=touch /tmp/kavril-owned"
    inventory = Inventory.from_hosts([
        {"name": name, "host": HOST, "port": port, "username": USER, "password": password, "transport": transport,
         **extra} for name, extra in [("shell", {}), ("wrong", {"password": "not-it"}),
                                      ("nobody", {"port": free_port()}), (hostile, {"host": hostile})]])
    summary = go(Fleet(inventory, timeout=20).run(["id -un"]))
    assert summary["shell"].status == "ok" and summary["shell"].results[0].output == USER + "\n"
    assert summary["wrong"].status == "auth" and "LoginFailed" in summary["wrong"].reason
    assert summary["nobody"].status == "unreachable"
    # A name is never an option of ssh(1).
    assert summary[hostile].status == "unreachable" and not os.path.exists("/tmp/kavril-owned")


def test_the_ssh_transports_argv():
    argv = _connect.ssh_argv(Host("r1", host="-oProxyCommand=x", port=2222, username="ops"), 7.4)
    assert argv[0] == "ssh" and argv[-2:] == ["--", "-oProxyCommand=x"]
    assert argv[argv.index("-p") + 1] == "2222" and argv[argv.index("-l") + 1] == "ops"
    assert "ConnectTimeout=7" in argv
    # The root's OpenSSH sends typed input in ticks unless told not to.
    assert ("ObscureKeystrokeTiming=no" in argv) == ssh_knows("ObscureKeystrokeTiming=no")
