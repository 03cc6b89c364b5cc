"""kavril.fleet on Dask: a LocalCluster of processes, a scheduler and workers
started as programs (one killed under a run), and a cluster over TLS, against
the scripted device as inetd's telnet service. The device runs behind a relay
that keeps what each connection sent, so that what reached the device is
counted on its side."""

import asyncio
import datetime
import ipaddress
import json
import os
import pickle
import signal
import socket
import stat
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import LIVE, PURE_PYTHON
from servers import HOST, INETD, PATH, Server, descendants, device_argv, free_port, need, need_terminals

from kavril.fleet import DaskExecutor, Fleet, FleetError, Host, Secret
from kavril.session import (Closed, CommandFailed, ConfigFailed, ConfigResult, ConnectFailed, LoginFailed,
                            Refusal, Timeout, Unexpected)

USERNAME, PASSWORD, ENABLE = "admin", "d4sk-pass", "d4sk-enable"
RELAY = """\
import os, subprocess, sys, threading
log = open(os.path.join(sys.argv[1], f"input.{os.getpid()}"), "ab", buffering=0)
child = subprocess.Popen(sys.argv[2:], stdin=subprocess.PIPE)
# The device's end is the connection's end.
threading.Thread(target=lambda: os._exit(child.wait()), daemon=True).start()
try:
    while data := os.read(0, 4096):
        log.write(data)
        child.stdin.write(data)
        child.stdin.flush()
    child.stdin.close()
except BrokenPipeError:
    pass
child.wait()
"""


def _live(test):
    for mark in LIVE:
        test = mark(test)
    return test


class Device:
    """The device behind the relay on inetd; `inputs()` what each connection sent."""

    def __init__(self, directory, **config):
        need(INETD)
        need_terminals()
        self.directory, self.inputs_dir = directory, directory / "inputs"
        self.inputs_dir.mkdir()
        self.config = directory / "device.json"
        self.configure(**config)
        relay = directory / "relay.py"
        relay.write_text(RELAY)
        self.port = free_port()
        argv = [sys.executable, str(relay), str(self.inputs_dir), *device_argv(self.config, "telnet")]
        (directory / "inetd.conf").write_text(f"{HOST}:{self.port} stream tcp nowait root {argv[0]} "
                                              f"{' '.join(argv)}\n")
        self.server = Server("device-inetd", [INETD, "--foreground", f"--pidfile={directory}/device-inetd.pid",
                                              str(directory / "inetd.conf")], self.port, directory)

    def configure(self, **config):
        """Read by each new connection; those open keep what they read."""
        self.config.write_text(json.dumps({"hostname": "edge1", "username": USERNAME, "password": PASSWORD,
                                           "enable_secret": ENABLE, "slow_lines": 2, "slow_seconds": 0.2,
                                           **config}))

    def inputs(self):
        # The server's own probe of the port sends nothing.
        return [data for data in (p.read_bytes() for p in sorted(self.inputs_dir.iterdir())) if data]

    def seen(self, text):
        return sum(data.count(text.encode()) for data in self.inputs())

    def stop(self):
        self.server.stop()


@pytest.fixture(scope="module")
def device(tmp_path_factory):
    server = Device(tmp_path_factory.mktemp("dask-device"))
    yield server
    server.stop()


@pytest.fixture
def slow_device(tmp_path):
    """A device whose `show slow` takes ten minutes, until configured otherwise."""
    (tmp_path / "slow").mkdir()
    server = Device(tmp_path / "slow", slow_seconds=600.0)
    yield server
    server.stop()


def env_host(name, port, **fields):
    """A host whose password each worker reads from its environment."""
    return Host(name, HOST, port, "telnet", USERNAME, Secret.env("KAVRIL_DASK_PW"), **fields)


@pytest.fixture(scope="module", autouse=True)
def password_env():
    # The workers get this process's environment (a LocalCluster's are its
    # children, the programs below are given it): each reads it where it runs.
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("KAVRIL_DASK_PW", PASSWORD)
        patch.setenv("KAVRIL_DASK_ENABLE", ENABLE)
        yield


def go(run):
    async def main():
        return await run
    return asyncio.run(main())


def same(result):
    """What a host's result says, but for its timings and where its transcript went."""
    out = result.to_json()
    del out["elapsed"]
    out.pop("transcript", None)
    for r in out.get("results", ()):
        del r["elapsed"]
    return out


@PURE_PYTHON[0]
@PURE_PYTHON[1]
@pytest.mark.parametrize("make", [
    lambda r, c: Timeout("no prompt within 5 s", ("prompt",), "edge1(conf", ("a", "b")),
    lambda r, c: Closed("closed", ("prompt",), "tail"),
    lambda r, c: LoginFailed("login-invalid", "% Login invalid"),
    lambda r, c: Unexpected("question", "Really? [y/n]"),
    lambda r, c: ConnectFailed("192.0.2.1", 23, ConnectionRefusedError(111, "Connection refused")),
    lambda r, c: CommandFailed("show bogus", r, None),
    lambda r, c: ConfigFailed(c),
], ids=["Timeout", "Closed", "LoginFailed", "Unexpected", "ConnectFailed", "CommandFailed", "ConfigFailed"])
def test_session_errors_come_back_from_another_process_as_they_were(make):
    refusal = Refusal(line=3, text="% Invalid input detected at '^' marker.", pattern="invalid-input",
                      platform="ios")
    config = ConfigResult(lines=(), applied=("interface Loopback0",), failed=(2, "ip adress", refusal),
                          aborted=False)
    error = make(refusal, config)
    again = pickle.loads(pickle.dumps(error))
    assert type(again) is type(error) and again.args == error.args and str(again) == str(error)
    assert vars(again) == vars(error)
    assert again.errno == error.errno == 111 if isinstance(error, ConnectFailed) else True


@PURE_PYTHON[0]
@PURE_PYTHON[1]
@pytest.mark.parametrize("fields", [
    {"password": Secret.value(PASSWORD)},
    {"password": Secret.call(lambda: PASSWORD)},
    {"password": Secret.env("KAVRIL_DASK_PW"), "elevate": "enable", "elevate_password": Secret.value(ENABLE)},
], ids=["value", "call", "elevate-value"])
def test_a_password_that_cannot_travel_is_refused_before_anything_is_sent(fields):
    hosts = [Host("fine", HOST, 23, "telnet", USERNAME, Secret.file("/nonexistent")),
             Host("r2", HOST, 23, "telnet", USERNAME, **fields)]
    # Nothing listens there: a run that tried to reach it would say so instead.
    executor = DaskExecutor(f"tcp://{HOST}:{free_port()}")
    with pytest.raises(FleetError) as raised:
        go(Fleet(hosts).run(["show version"], executor=executor))
    message = str(raised.value)
    assert message == ("a password given in the inventory or asked for cannot go to Dask workers: "
                       "use password_env or password_file (r2)")
    assert PASSWORD not in message and ENABLE not in message


@PURE_PYTHON[0]
@PURE_PYTHON[1]
def test_importing_the_fleet_leaves_dask_alone():
    code = ("import sys, kavril.fleet\n"
            "kavril.fleet.DaskExecutor('tcp://127.0.0.1:8786', batch_size=5)\n"
            "print(sorted(m for m in sys.modules if m.split('.')[0] in ('dask', 'distributed')))\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0 and out.stdout == "[]\n", out.stderr


@pytest.fixture(scope="module")
def local_cluster():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=2, dashboard_address=":0",
                                  host=HOST) as cluster:
        yield cluster


@_live
def test_a_local_cluster_gives_what_a_local_run_gives(device, local_cluster, tmp_path):
    inventory = [
        env_host("r0", device.port, elevate="enable", elevate_password=Secret.env("KAVRIL_DASK_ENABLE")),
        env_host("r1", device.port),
        env_host("r2", device.port),
        Host("wrong", HOST, device.port, "telnet", USERNAME, Secret.file(tmp_path / "wrong")),
        env_host("nobody", free_port()),
    ]
    (tmp_path / "wrong").write_text("not-it\n")
    executor = DaskExecutor(local_cluster.scheduler_address, batch_size=2)
    for make in (lambda fleet, **kw: fleet.run(["show version", "show bogus"], **kw),
                 lambda fleet, **kw: fleet.configure(["interface Loopback9", "ip adress 192.0.2.9"], **kw)):
        here = go(make(Fleet(inventory, timeout=20)))
        there = go(make(Fleet(inventory, timeout=20, logs=tmp_path / "back", logs_back=True),
                        executor=executor))
        assert sorted(r.name for r in there) == sorted(h.name for h in inventory)
        assert {r.name: same(r) for r in there} == {r.name: same(r) for r in here}
        for r in there:
            assert type(r.error) is type(here[r.name].error) and str(r.error) == str(here[r.name].error)
        assert {r.name: r.status for r in there} == {"r0": "failed", "r1": "failed", "r2": "failed",
                                                     "wrong": "auth", "nobody": "unreachable"}
    # Only r0 is elevated: the others cannot enter configuration mode.
    assert there["r0"].config.failed[0] == 2 and there["r1"].config.failed[0] == 0
    assert isinstance(there["nobody"].error, ConnectFailed) and there["nobody"].error.errno is not None
    assert there["wrong"].error.reason == here["wrong"].error.reason
    # With logs_back the transcripts are written here, private; the workers write none.
    back = tmp_path / "back"
    assert stat.S_IMODE(os.stat(back).st_mode) == 0o700
    assert sorted(os.listdir(back)) == sorted(f"{h.name}.log" for h in inventory)
    for r in there:
        assert r.transcript == str(back / f"{r.name}.log") and stat.S_IMODE(os.stat(r.transcript).st_mode) == 0o600
        assert Path(r.transcript).read_text(newline="") == r.log
    assert "Loopback9" in there["r0"].log and PASSWORD not in there["r0"].log and ENABLE not in there["r0"].log


@_live
def test_the_same_run_twice_at_once_runs_twice_and_logs_stay_on_the_worker(device, local_cluster, tmp_path):
    distributed = pytest.importorskip("distributed")
    inventory = [env_host(f"t{i}", device.port) for i in range(2)]
    before = len(device.inputs())

    async def main(client):
        fleet = Fleet(inventory, timeout=20, logs=tmp_path / "worker-logs")
        # A cluster, and a blocking client (whose scheduler the run connects to on its own loop).
        return await asyncio.gather(fleet.run(["show version"], executor=DaskExecutor(local_cluster)),
                                    fleet.run(["show version"], executor=DaskExecutor(client)))

    with distributed.Client(local_cluster, set_as_default=False) as client:
        first, second = asyncio.run(main(client))
    assert first.ok and second.ok and len(first) == len(second) == 2
    # Identical tasks do not share a result: each run reached the device itself.
    assert len(device.inputs()) - before == 4
    # The workers are on this machine: their transcripts are where logs says.
    assert sorted(os.listdir(tmp_path / "worker-logs")) == ["t0.log", "t1.log"]
    assert first["t0"].transcript == str(tmp_path / "worker-logs" / "t0.log") and first["t0"].log is None


@_live
def test_leaving_a_run_early_stops_its_hosts_on_the_workers(device, slow_device, local_cluster):
    inventory = [env_host("f0", device.port), env_host("s0", slow_device.port), env_host("s1", slow_device.port)]

    async def main():
        # No timeout to end `show slow` before the test does.
        run = Fleet(inventory, timeout=600).run(["show slow"],
                                                executor=DaskExecutor(local_cluster.scheduler_address, batch_size=1))

        async def both_slow_hosts_in_their_command():
            return sum(b"show slow" in data for data in slow_device.inputs()) == 2

        results = aiter(run)
        async for result in results:
            await _until(both_slow_hosts_in_their_command, "s0 and s1 in `show slow`")
            break
        await results.aclose()  # what leaving the loop does once the generator is collected
        return result, run.summary

    first, summary = asyncio.run(main())
    assert first.name == "f0" and first.ok and [r.name for r in summary] == ["f0"]

    async def slow_device_idle():
        return not descendants(slow_device.server.proc.pid)

    # The batches on the workers stopped: their sessions closed, the device's ended.
    asyncio.run(_until(slow_device_idle, "the slow hosts' connections closed"))


class Programs:
    """`dask scheduler` and two `dask worker`s (no nanny, one thread each), stopped by pid."""

    def __init__(self, directory):
        pytest.importorskip("distributed")
        self.directory = directory
        self.port = free_port()
        self.address = f"tcp://{HOST}:{self.port}"
        self.procs = []
        self.scheduler = self._start("scheduler", "--host", HOST, "--port", str(self.port), "--no-dashboard")
        deadline = time.monotonic() + 60
        while True:  # bounded: the scheduler listens, or the test fails
            assert self.scheduler.poll() is None, self._log("scheduler")
            try:
                socket.create_connection((HOST, self.port), timeout=1).close()
                break
            except OSError:
                assert time.monotonic() < deadline, self._log("scheduler")
                time.sleep(0.1)
        self.workers = [self._start(f"worker{i}", self.address, "--host", HOST, "--no-nanny", "--nthreads", "1",
                                    "--no-dashboard", "--name", f"w{i}") for i in range(2)]

    def _start(self, name, *args):
        kind = name.rstrip("0123456789")
        with open(self.directory / f"{name}.log", "wb") as log:
            proc = subprocess.Popen([sys.executable, "-m", "dask", kind, *args], stdin=subprocess.DEVNULL,
                                    stdout=log, stderr=log, start_new_session=True,
                                    env={**os.environ, "PATH": f"{os.path.dirname(sys.executable)}:{PATH}"})
        self.procs.append(proc)
        return proc

    def _log(self, name):
        return (self.directory / f"{name}.log").read_text(errors="replace")[-2000:]

    def stop(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
        for proc in self.procs:
            try:
                proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=5)


@pytest.fixture
def programs(tmp_path):
    cluster = Programs(tmp_path)
    yield cluster
    cluster.stop()


async def _until(check, what, seconds=60):
    deadline = time.monotonic() + seconds
    while not await check():
        assert time.monotonic() < deadline, f"not within {seconds} s: {what}"
        await asyncio.sleep(0.05)


async def _kill_worker_of(client, programs, batch):
    """Kills the worker process running the run's batch number `batch`; its pid."""
    processing = await client.processing()
    [address] = [a for a, keys in processing.items() if any(str(k).endswith(f"-{batch}") for k in keys)]
    [pid] = (await client.run(os.getpid, workers=[address])).values()
    assert pid in [w.pid for w in programs.workers]
    os.kill(pid, signal.SIGKILL)
    return pid


@_live
def test_a_killed_worker_loses_no_host_of_a_read_only_run(device, slow_device, programs):
    distributed = pytest.importorskip("distributed")
    inventory = [env_host("s0", slow_device.port), env_host("s1", slow_device.port),
                 env_host("f0", device.port), env_host("f1", device.port)]

    async def main():
        async with distributed.Client(programs.address, asynchronous=True) as client:
            await client.wait_for_workers(2, timeout=60)
            run = Fleet(inventory, timeout=20).run(["show slow"],
                                                   executor=DaskExecutor(client, batch_size=2))

            async def both_slow_hosts_in_their_command():
                return sum(b"show slow" in data for data in slow_device.inputs()) == 2

            async def kill():
                await _until(both_slow_hosts_in_their_command, "s0 and s1 in `show slow`")
                slow_device.configure(slow_seconds=0.2)  # for the run again
                return await _kill_worker_of(client, programs, 0)

            killing = asyncio.ensure_future(kill())
            results = [r async for r in run]
            return results, await killing

    results, killed = asyncio.run(main())
    assert {r.name: r.status for r in results} == dict.fromkeys(["s0", "s1", "f0", "f1"], "ok")
    assert all("Probe 2 of 2" in r.results[0].output for r in results)
    # Each slow host connected twice: once on the worker killed, once on another.
    assert len(slow_device.inputs()) == 4
    assert [w.pid for w in programs.workers if w.poll() is not None] == [killed]


@_live
def test_a_killed_worker_never_applies_a_configuration_twice(device, programs, tmp_path):
    distributed = pytest.importorskip("distributed")
    inventory = [env_host(f"c{i}", device.port, elevate="enable", elevate_password=Secret.env("KAVRIL_DASK_ENABLE"))
                 for i in range(4)]
    release = tmp_path / "release"

    async def job(session, host):
        config = await session.configure(["interface Loopback9", f"description dask-{host.name}"], timeout=20)
        for _ in range(1200):  # bounded: until the test lets it end
            if os.path.exists(release):
                break
            await asyncio.sleep(0.05)
        return config.applied

    async def main():
        async with distributed.Client(programs.address, asynchronous=True) as client:
            await client.wait_for_workers(2, timeout=60)
            run = Fleet(inventory, timeout=20).each(job, executor=DaskExecutor(client, batch_size=2))

            async def every_line_applied():
                return all(device.seen(f"description dask-c{i}") for i in range(4))

            async def kill():
                await _until(every_line_applied, "every host's line sent")
                pid = await _kill_worker_of(client, programs, 0)
                release.touch()
                return pid

            killing = asyncio.ensure_future(kill())
            results = [r async for r in run]
            return results, await killing

    results, killed = asyncio.run(main())
    status = {r.name: (r.status, r.reason) for r in results}
    lost = ("error", "worker lost: state unknown")
    assert status == {"c0": lost, "c1": lost, "c2": ("ok", ""), "c3": ("ok", "")}
    by_name = {r.name: r for r in results}
    assert by_name["c2"].value == ("interface Loopback9", "description dask-c2")
    # The batch ran again on the other worker and touched no device: each line reached it once.
    assert [device.seen(f"description dask-c{i}") for i in range(4)] == [1, 1, 1, 1]
    assert [w.pid for w in programs.workers if w.poll() is not None] == [killed]


def _certificates(directory):
    """A CA and one certificate for 127.0.0.1 that the scheduler, the worker and the client present."""
    x509 = pytest.importorskip("cryptography.x509")
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

    now = datetime.datetime.now(datetime.UTC)

    def name(text):
        return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, text)])

    def usage(**allowed):
        flags = dict.fromkeys(["digital_signature", "content_commitment", "key_encipherment", "data_encipherment",
                               "key_agreement", "key_cert_sign", "crl_sign", "encipher_only", "decipher_only"],
                              False)
        return x509.KeyUsage(**{**flags, **allowed})

    def builder(subject, issuer, key):
        return (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer).public_key(key.public_key())
                .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(minutes=5))
                .not_valid_after(now + datetime.timedelta(days=1))
                .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False))

    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = (builder(name("kavril test CA"), name("kavril test CA"), ca_key)
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .add_extension(usage(key_cert_sign=True, crl_sign=True), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (builder(name(HOST), ca.subject, key)
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address(HOST))]), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(usage(digital_signature=True, key_agreement=True), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH, ExtendedKeyUsageOID.CLIENT_AUTH]),
                           critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False)
            .sign(ca_key, hashes.SHA256()))
    paths = {"ca": directory / "ca.pem", "cert": directory / "node.pem", "key": directory / "node.key"}
    paths["ca"].write_bytes(ca.public_bytes(serialization.Encoding.PEM))
    paths["cert"].write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    fd = os.open(paths["key"], os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with open(fd, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return {name: str(path) for name, path in paths.items()}


@_live
def test_a_run_over_tls(device, tmp_path):
    distributed = pytest.importorskip("distributed")
    paths = _certificates(tmp_path)
    security = distributed.Security(tls_ca_file=paths["ca"], tls_client_cert=paths["cert"],
                                    tls_client_key=paths["key"], tls_scheduler_cert=paths["cert"],
                                    tls_scheduler_key=paths["key"], tls_worker_cert=paths["cert"],
                                    tls_worker_key=paths["key"], require_encryption=True)
    with distributed.LocalCluster(n_workers=1, processes=False, threads_per_worker=2, protocol="tls://",
                                  host=HOST, security=security, dashboard_address=":0") as cluster:
        address = cluster.scheduler_address
        assert address.startswith("tls://")
        inventory = [env_host(f"t{i}", device.port) for i in range(3)]
        summary = go(Fleet(inventory, timeout=20).run(["show version"],
                                                      executor=DaskExecutor(address, security=security)))
        assert summary.ok and len(summary) == 3
        assert all("Configuration register is" in r.results[0].output for r in summary)
        # Without the certificates nothing gets through.
        with pytest.raises(FleetError, match="cannot reach the Dask scheduler at tls://"):
            go(Fleet(inventory, timeout=20).run(["show version"], executor=DaskExecutor(address)))
