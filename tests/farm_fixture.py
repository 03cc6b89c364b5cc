"""The device farm (tests/farm.py) from a test or the benchmark: start_farm() runs it as a subprocess on
127.0.0.1 and gives its devices; the `farm` fixture starts farms and stops each by pid at the end.

A device's behaviour is one of BEHAVIOURS; what the client is given (FarmDevice) is the login that a normal
device takes, so that "auth" is a device with another password configured."""

import dataclasses
import json
import os
import select
import signal
import subprocess
import sys
import time

import pytest

FARM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "farm.py")
HOST = "127.0.0.1"
START_TIMEOUT = 60.0  # a thousand listeners under emulation

# What each behaviour sets in the device's configuration (tests/device.py's keys, and the farm's `listen`).
BEHAVIOURS = {
    "normal": {},
    "auth": {},  # the password configured differs from the client's
    "slow": {"delay": 0.2},
    "hang": {"hang": "show version"},
    "drop": {"drop": "show version"},
    "drop-login": {"drop": "login"},
    "paging": {"paging": True, "page_lines": 10},
    "refuse": {"refuse": ["ip address 192.0.2.99 255.255.255.0"]},
    "closed": {"listen": False},
}
# Normal devices answer in one go: the pager is a behaviour of its own.
BASE = {"paging": False}


@dataclasses.dataclass(frozen=True)
class FarmDevice:
    name: str
    port: int
    behaviour: str
    username: str
    password: str = dataclasses.field(repr=False)
    enable_secret: str = dataclasses.field(repr=False)
    host: str = HOST


def device_entry(name, behaviour="normal", **options):
    """A device's entry in the farm's configuration and what its client is given (without the port)."""
    login = {"username": f"op-{name}", "password": f"pw-{name}-7kq2", "enable_secret": f"en-{name}-4vx9"}
    entry = {"name": name, **BASE, **login, **BEHAVIOURS[behaviour], **options}
    if behaviour == "auth":
        entry["password"] = login["password"] + "-not"
    return entry, {"name": name, "behaviour": behaviour, **login}


class Farm:
    """A running farm: `devices` (FarmDevice), `by_name`, `pid`; stop() ends it."""

    def __init__(self, directory, entries, logins):
        config = directory / f"farm-{os.getpid()}-{time.monotonic_ns()}.json"
        fd = os.open(config, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump({"devices": entries}, f)
        self.stderr = directory / (config.stem + ".log")
        with open(self.stderr, "wb") as log:
            # Standard input a pipe: the farm ends with it if this process goes first.
            self.proc = subprocess.Popen([sys.executable, FARM, "--config", str(config)], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=log, start_new_session=True)
        self.pid = self.proc.pid
        try:
            ports = self._ports()
        except BaseException:
            self.stop()
            raise
        self.devices = [FarmDevice(port=ports[login["name"]], **login) for login in logins]
        self.by_name = {d.name: d for d in self.devices}

    def _ports(self):
        deadline = time.monotonic() + START_TIMEOUT
        line = b""
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                raise RuntimeError(f"the farm did not list its devices within {START_TIMEOUT} s")
            chunk = os.read(self.proc.stdout.fileno(), 1 << 20)
            if not chunk:
                self.proc.wait(timeout=10)
                raise RuntimeError(f"the farm exited with {self.proc.returncode}: "
                                   f"{self.stderr.read_text(errors='replace')[-500:]}")
            line += chunk
        return {d["name"]: d["port"] for d in json.loads(line)["devices"]}

    def log_text(self):
        return self.stderr.read_text(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(self.pid, signal.SIGKILL)
                self.proc.wait(timeout=10)
        for pipe in (self.proc.stdin, self.proc.stdout):
            pipe.close()


def start_farm(directory, devices):
    """A farm of devices given as (name, behaviour) or (name, behaviour, options) tuples."""
    made = [device_entry(name, *rest[:1], **(rest[1] if len(rest) > 1 else {})) for name, *rest in devices]
    entries, logins = zip(*made) if made else ((), ())
    return Farm(directory, list(entries), list(logins))


@pytest.fixture
def farm(tmp_path):
    """farm(devices) -> Farm; each farm stopped at the end."""
    started = []

    def start(devices):
        started.append(start_farm(tmp_path, devices))
        return started[-1]

    yield start
    for f in started:
        f.stop()
