"""login() and elevate() on real logins: sshd and telnetd with bash, su and
sudo, a profile that prints failure texts, a missing home, an expired
password; and the scripted device (tests/device.py), on a pty and as a
console."""

import json
import statistics
import time

import pytest

from conftest import LIVE
from live import HOSTNAME, inetd, note, password, password2, seen, shown, spawn, sshd  # noqa: F401
from servers import (USER, USER2, USER_EXPIRED, USER_HOMELESS, USER_NOISY, USER_NOLOGIN, device_argv,
                     make_login_users, ssh_argv, start_sshd, telnet_argv)

from kavril.session import LoginFailed, PasswordChange

pytestmark = LIVE

WRONG = "not-the-password"


@pytest.fixture(scope="module")
def users():
    return make_login_users()


@pytest.fixture(scope="module")
def sshd_users(tmp_path_factory, users, password):
    server = start_sshd(tmp_path_factory.mktemp("sshd-login"),
                        users=(USER, USER2, USER_NOISY, USER_HOMELESS, USER_EXPIRED, USER_NOLOGIN))
    yield server
    server.stop()


def outcome(s, call):
    try:
        result = call()
    except Exception as exc:  # noqa: BLE001 - recorded, then checked by the caller
        return exc, f"events {seen(s)}; {shown(exc)}"
    return result, f"events {seen(s)}; prompt {result.text!r}"


@pytest.mark.parametrize("via", ["ssh", "telnet"])
def test_profile_printing_failure_texts_still_logs_in(via, users, sshd_users, inetd, spawn, note):
    argv = ssh_argv(sshd_users, user=USER_NOISY) if via == "ssh" else telnet_argv(inetd.port)
    s = spawn(argv)
    result, said = outcome(s, lambda: s.login(USER_NOISY, users[USER_NOISY], timeout=20))
    note(said)
    assert not isinstance(result, Exception), said
    assert result.text.endswith(f"{USER_NOISY}@{HOSTNAME}:~$ ")
    names = [e.name for e in s.events]
    assert "connection_refused" in names and "permission_denied" in names


def test_missing_home_still_logs_in(users, sshd_users, spawn, note):
    s = spawn(ssh_argv(sshd_users, user=USER_HOMELESS))
    result, said = outcome(s, lambda: s.login(USER_HOMELESS, users[USER_HOMELESS], timeout=20))
    note(said)
    assert not isinstance(result, Exception), said
    assert "permission_denied" in [e.name for e in s.events]


@pytest.mark.parametrize("via", ["ssh", "telnet"])
def test_expired_password_is_a_password_change(via, users, sshd_users, inetd, spawn, note):
    argv = ssh_argv(sshd_users, user=USER_EXPIRED) if via == "ssh" else telnet_argv(inetd.port)
    s = spawn(argv)
    result, said = outcome(s, lambda: s.login(USER_EXPIRED, users[USER_EXPIRED], timeout=20))
    note(said)
    assert isinstance(result, PasswordChange), said


@pytest.mark.parametrize(
    ("command", "right"),
    [("su - " + USER2, True), ("su - " + USER2, False), ("sudo -i", True), ("sudo -i", False)],
    ids=["su-right", "su-wrong", "sudo-right", "sudo-wrong"],
)
def test_elevate_on_a_host(command, right, users, sshd_users, password, password2, spawn, note):
    s = spawn(ssh_argv(sshd_users))
    s.login(USER, password, timeout=20)
    answer = (password2 if command.startswith("su ") else password) if right else WRONG
    result, said = outcome(s, lambda: s.elevate(command, answer, timeout=20))
    note(said)
    home = f"{USER}@{HOSTNAME}:~$ "
    if right:
        who = USER2 if command.startswith("su ") else "root"
        assert not isinstance(result, Exception), said
        assert result.text.endswith(f"{who}@{HOSTNAME}:~{'$' if who == USER2 else '#'} ") and s.prompt == result.text
        assert s.prompts == (home, result.text)
        assert s.run("id -un", timeout=20).output == who + "\n"
        # Leaving the elevated shell comes back to the prompt below it, known at once.
        start = time.monotonic()
        assert s.run("exit", timeout=20).prompt == home and s.prompts == (home,)
        assert s.run("id -un", timeout=20).output == USER + "\n"
        note(f"exit and id -un after {command}: {time.monotonic() - start:.3f} s")
    else:
        assert isinstance(result, LoginFailed), said
        assert result.reason == "auth_failed"
        # The far end's tries are used up: the session stands at its prompt again.
        assert s.prompts == (home,)
        assert s.run("id -un", timeout=20).output == USER + "\n"


def test_an_account_that_may_not_log_in_is_refused(users, sshd_users, spawn, note):
    s = spawn(ssh_argv(sshd_users, USER_NOLOGIN))
    result, said = outcome(s, lambda: s.login(USER_NOLOGIN, users[USER_NOLOGIN], timeout=20))
    note(said)
    assert isinstance(result, LoginFailed) and result.reason == "account_unavailable", said
    assert result.text == "This account is currently not available."


def test_a_session_that_does_not_clean_logs_in_to_bash(sshd_users, password, spawn):
    s = spawn(ssh_argv(sshd_users), clean=False)
    s.login(USER, password, timeout=20)
    assert s.prompt == f"{USER}@{HOSTNAME}:~$ "
    assert s.run("echo raw", timeout=20).output == "raw\n"
    assert s.run("cd /tmp", timeout=20).prompt == f"{USER}@{HOSTNAME}:/tmp$ "


@pytest.mark.parametrize("via", ["ssh", "telnet"])
def test_login_time(via, sshd_users, inetd, password, spawn, note):
    times = []
    for _ in range(5):
        s = spawn(ssh_argv(sshd_users) if via == "ssh" else telnet_argv(inetd.port))
        start = time.monotonic()
        s.login(USER, password, timeout=20)
        times.append(time.monotonic() - start)
        s.close()
    note(f"login times {', '.join(f'{t:.3f}' for t in times)} s, median {statistics.median(times):.3f} s")


# -- the scripted device

@pytest.fixture
def device_config(tmp_path):
    def make(**options):
        path = tmp_path / "device.json"
        path.write_text(json.dumps({"hostname": "router1", "username": "admin", "password": "d3v-pass",
                                    "enable_secret": "en-s3cret", **options}))
        return path

    return make


@pytest.mark.parametrize(
    ("secret", "refusal", "expected"),
    [
        ("en-s3cret", "access-denied", "router1#"),
        (WRONG, "access-denied", "bad_passwords"),
        (WRONG, "bad-secrets", "bad_passwords"),
    ],
    ids=["right", "access-denied", "bad-secrets"],
)
def test_device_login_and_enable(secret, refusal, expected, device_config, spawn, note):
    s = spawn(device_argv(device_config(enable_refusal=refusal, enable_tries=1)))
    first = s.login("admin", "d3v-pass", timeout=20)
    assert first.text == "router1>"
    result, said = outcome(s, lambda: s.elevate("enable", secret, timeout=20))
    note(said)
    if expected.startswith("router1"):
        assert result.text == expected and s.prompt == expected
    else:
        assert isinstance(result, LoginFailed) and result.reason == expected, said


@pytest.mark.parametrize("quiet", [False, True], ids=["press-return", "wake"])
def test_device_console(quiet, device_config, spawn, note):
    s = spawn(device_argv(device_config(), "console", quiet=quiet), newline="\r")
    result, said = outcome(s, lambda: s.login("admin", "d3v-pass", timeout=20, wake=1.0 if quiet else None))
    note(said)
    assert not isinstance(result, Exception), said
    assert result.text == "router1>"
