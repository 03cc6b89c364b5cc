"""What the live tests share: the test users' passwords, the servers, the
clients and sessions they start, and the run's summary lines. A test module
imports the fixtures it uses by name."""

import json
import socket

import pytest

import kavril.host_patterns
import kavril.patterns
from kavril.session import Session
from servers import (CLIENT_ENV, USER2, Client, assert_hidden, make_user, ssh_argv, start_device_inetd, start_inetd,
                     start_sshd, telnet_argv)

class Secret(str):
    """The test password; its repr keeps it out of pytest's failure reports."""

    def __repr__(self):
        return "<the test password>"


@pytest.fixture(scope="module")
def password():
    return Secret(make_user())


@pytest.fixture(scope="module")
def password2():
    """The second user's: su from the first user to it."""
    return Secret(make_user(USER2))


@pytest.fixture(scope="module")
def sshd(tmp_path_factory, password):
    server = start_sshd(tmp_path_factory.mktemp("sshd"))
    yield server
    server.stop()


@pytest.fixture(scope="module")
def sshd_kbd(tmp_path_factory, password):
    server = start_sshd(tmp_path_factory.mktemp("sshd-kbd"), "keyboard-interactive")
    yield server
    server.stop()


@pytest.fixture(scope="module")
def inetd(tmp_path_factory, password):
    server = start_inetd(tmp_path_factory.mktemp("inetd"))
    yield server
    server.stop()


@pytest.fixture(scope="module")
def device_inetd(tmp_path_factory):
    directory = tmp_path_factory.mktemp("device-telnet")
    config = directory / "device.json"
    # A line of `show slow` a second: what it prints after a break shows that the break stopped it.
    config.write_text(json.dumps({"hostname": "router1", "username": "admin", "password": "d3v-pass",
                                  "enable_secret": "en-s3cret", "slow_lines": 100, "slow_seconds": 100.0}))
    server = start_device_inetd(directory, config)
    yield server
    server.stop()


@pytest.fixture
def client(report, request):
    """Starts clients; on the way out, records what the Watcher saw and stops them."""
    started = []

    def start(argv, timeout=30.0):
        started.append(Client(argv, timeout))
        return started[-1]

    yield start
    for c in started:
        c.stop()
        seen = ", ".join(f"{e.name}@{e.line}{'' if e.complete else '~'}" for e in c.events)
        report(f"{request.node.name}: {seen or '(no events)'}")


PATTERNS = {**vars(kavril.patterns.KavrilCorePatterns()), **kavril.host_patterns.patterns,
            "marker": r"kavril-\w+$"}
HOSTNAME = socket.gethostname().split(".")[0]
# What a prompt waits for before it counts: bash may still add to the line.
SETTLE = 0.3


def seen(session):
    return ", ".join(f"{e.name}@{e.line}{'' if e.complete else '~'}" for e in session.events) or "(no events)"


def shown(exc):
    return f"{type(exc).__name__}({getattr(exc, 'reason', '')}): {exc}"


@pytest.fixture
def note(report, request, password):
    """Records a line for the run's summary, after checking that the test password is not in it."""

    def add(*parts):
        line = f"{request.node.name}: " + "; ".join(parts)
        assert_hidden(password, line, "the report")
        report(line)

    return add


@pytest.fixture
def spawn(note):
    """Session.spawn with the clients' environment; each session is closed at the end and what it saw
    recorded."""
    started = []

    def start(argv, **kwargs):
        started.append(Session.spawn(argv, env=CLIENT_ENV, **kwargs))
        return started[-1]

    yield start
    for session in started:
        session.close()
        note(f"events {seen(session)}", f"exit status {session.exitstatus}")


def client_for(request, via):
    """The server and the client's argv for a way in."""
    server = request.getfixturevalue({"ssh": "sshd", "kbd": "sshd_kbd", "telnet": "inetd"}[via])
    return server, (telnet_argv(server.port) if via == "telnet" else ssh_argv(server))
