"""The Watcher on real login sessions: ssh and telnet clients on a pty, against
sshd and telnetd/login(1) that these tests start on 127.0.0.1 (see servers.py)."""

import asyncio
import os
import pathlib
import re
import secrets
import socket
import subprocess
import sys
import textwrap
import time

import pytest

import kavril.host_patterns
import kavril.patterns
from conftest import LIVE
from kavril.session import (AsyncSession, Closed, HostKeyChanged, HostKeyUnknown, LoginFailed, Session,
                            Timeout)
import servers
from servers import (CLIENT_ENV, HOST, PATH, USER, USER2, Client, Server, assert_hidden, free_port, make_user,
                     ssh_argv, start_inetd, start_sshd, telnet_argv)
from live import (HOSTNAME, PATTERNS, SETTLE, Secret, client, client_for, inetd, note, password, password2, seen,
                  shown, spawn, sshd, sshd_kbd)

pytestmark = LIVE

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
EXAMPLE = EXAMPLES / "login.py"
MARKER = b"kavril-42"
TYPE_MARKER = "echo kavril-$((6*7))"  # the echo of what is typed does not hold the marker
SHELL_PROMPT = b"$ "
WRONG = "not-the-password"


def test_ssh_right_password_reaches_the_shell(sshd, password, client):
    c = client(ssh_argv(sshd))
    prompt = c.until("password")
    # It fires on the prompt as it arrives, before any line feed; ssh starts the prompt with a CR.
    assert not prompt.complete and prompt.text == f"\r{USER}@{HOST}'s password: "
    c.send(password)
    c.until_output(SHELL_PROMPT)
    # Ordinary command output: permission_denied fires on it, a known misfire after login.
    c.send(f"cat /etc/shadow; {TYPE_MARKER}")
    c.until_output(MARKER)
    c.send("exit")
    assert c.until_end() == 0
    # ssh's own "Connection to HOST closed." at the end is no event: nothing covers it.
    assert f"Connection to {HOST} closed." in c.transcript()
    assert c.names() == ["password", "permission_denied"]
    assert "/etc/shadow: Permission denied" in c.events[-1].text
    assert_hidden(password, c.transcript(), "the transcript")


@pytest.mark.parametrize(
    ("server", "expected", "last"),
    [
        # Each retry prints "Permission denied, please try again." before the prompt.
        ("sshd", ["password", "permission_denied"] * 3, "Permission denied (password)"),
        # Keyboard-interactive retries print no failure text, only the prompt again.
        ("sshd_kbd", ["password"] * 3 + ["permission_denied"], "Permission denied (keyboard-interactive)"),
    ],
    ids=["password", "keyboard-interactive"],
)
def test_ssh_three_wrong_passwords(server, expected, last, request, client):
    c = client(ssh_argv(request.getfixturevalue(server)))
    for _ in range(3):
        c.until("password")
        c.send(WRONG)
    assert c.until_end() == 255
    # A prompt is not reported again when the line feed after the typed password completes its line.
    assert c.names() == expected
    assert c.events[-1].complete and c.events[-1].text == f"{USER}@{HOST}: {last}.\n"


def test_telnet_wrong_then_right_login(inetd, password, client):
    c = client(telnet_argv(inetd.port))
    c.until("username")
    c.send(USER)
    c.until("password")
    c.send(WRONG)
    c.until("login_incorrect")
    again = c.until("username")
    c.send(USER)
    c.until("password")
    c.send(password)
    c.until_output(SHELL_PROMPT)
    c.send(TYPE_MARKER)
    c.until_output(MARKER)
    c.send("exit")
    c.until_end()
    # The server's closing, "Connection closed by foreign host.", is one of connection_refused's texts.
    assert c.names() == ["escape_char", "username", "password", "login_incorrect", "username", "password",
                         "connection_refused"]
    assert not again.complete and again.text.endswith(" login: ")
    assert c.events[-1].text == "Connection closed by foreign host.\n"
    assert_hidden(password, c.transcript(), "the transcript")


@pytest.mark.parametrize(
    ("argv", "expected"),
    [
        (lambda port: ["ssh", "-F", "/dev/null", "-p", str(port), HOST],
         "ssh: connect to host 127.0.0.1 port {port}: Connection refused\n"),
        (telnet_argv, "telnet: Unable to connect to remote host: Connection refused\n"),
    ],
    ids=["ssh", "telnet"],
)
def test_closed_port_is_connection_refused(argv, expected, client):
    port = free_port()
    c = client(argv(port))
    assert c.until_end() != 0
    assert [(e.name, e.text) for e in c.events] == [("connection_refused", expected.format(port=port))]


@pytest.mark.parametrize(
    ("server", "start", "prompt", "answer", "expected", "closing"),
    [
        # ssh reads the password without watching the connection: it sees the close once the prompt is answered.
        # A known miss: OpenSSH's text for a server that closes is none of connection_refused's.
        ("sshd", ssh_argv, "password", WRONG, ["password"], "Connection closed by 127.0.0.1 port {port}"),
        # The close joins the unfinished prompt line.
        ("inetd", lambda s: telnet_argv(s.port), "username", None,
         ["escape_char", "username", "connection_refused"], "login: Connection closed by foreign host."),
    ],
    ids=["ssh", "telnet"],
)
def test_server_closing_at_the_prompt(server, start, prompt, answer, expected, closing, request, client):
    s = request.getfixturevalue(server)
    c = client(start(s))
    c.until(prompt)
    assert s.drop_connections()
    if answer:
        c.send(answer)
    c.until_end()
    assert c.names() == expected
    assert closing.format(port=s.port) in c.transcript()



# -- Sessions on the same servers

# The session's default patterns and a marker for a command's output ("kavril-" and a word at a line's end:
# never the echo of the command that prints it, which ends in a parenthesis).
@pytest.mark.parametrize(("via", "clean"), [("ssh", True), ("ssh", False), ("telnet", True)],
                         ids=["ssh", "ssh-raw", "telnet"])
def test_session_by_hand_to_the_shell_and_out(via, clean, request, password, spawn, note):
    server, argv = client_for(request, via)
    s = spawn(argv, patterns=PATTERNS, clean=clean)
    if via == "telnet":
        s.expect("username")
        s.sendline(USER)
    s.expect("password")
    s.sendline(password, secret=True)
    prompt = s.expect("shell_prompt", settle=SETTLE)
    assert not prompt.complete
    if clean:
        assert prompt.text == f"{USER}@{HOSTNAME}:~$ "
    else:
        # What bash prints around its prompt: bracketed paste on, the shell integration's OSC 3008.
        assert prompt.text.endswith(f"{USER}@{HOSTNAME}:~$ ") and "\x1b[?2004h" in prompt.text
    s.sendline("echo kavril-$((6*7))")
    out = s.expect("marker")
    if clean:
        assert out.complete and out.text.lstrip("\r") == "kavril-42\n"
    else:
        assert out.text.endswith("\x1b\\kavril-42\n") and "\x1b]3008;" in out.text
    s.expect("shell_prompt", settle=SETTLE)
    s.sendline("exit 3")
    with pytest.raises(Closed) as closed:
        s.expect("shell_prompt", timeout=10)
    s.close()
    note(shown(closed.value))
    assert closed.value.names == ("shell_prompt",)
    if via == "ssh":
        assert s.exitstatus == 3  # ssh passes on the remote shell's status
        assert f"Connection to {HOST} closed." in "\n".join(closed.value.tail)
    else:
        assert s.exitstatus == 0
        assert "Connection closed by foreign host." in "\n".join(closed.value.tail)


def test_first_connection_question_is_left_unanswered(sshd, tmp_path, spawn, note):
    known = tmp_path / "known_hosts"
    known.write_text("")
    s = spawn(ssh_argv(sshd, known_hosts=known, ask=True))
    with pytest.raises(Timeout) as timeout:
        s.expect("password", timeout=2)
    note(shown(timeout.value))
    question = timeout.value.text
    assert question.startswith("Are you sure you want to continue connecting (yes/no")
    assert question.endswith("? ")  # nothing typed after it
    assert repr(question) in str(timeout.value) and timeout.value.names == ("password",)
    assert "host_key_question" in [e.name for e in s.events]
    assert "key fingerprint is" in "\n".join(timeout.value.tail)
    assert known.read_text() == ""


def check_secret_hidden(secret, session, *exceptions):
    for exc in exceptions:
        for where, text in [("a message", str(exc)), ("a repr", repr(exc)), ("a line", exc.text),
                            ("a tail", "\n".join(exc.tail))]:
            assert_hidden(secret, text, where)
    assert_hidden(secret, repr(session), "the session's repr")
    assert_hidden(secret, repr(session.events), "the events")


def test_secret_echoed_by_the_far_end_stays_hidden(sshd, password, spawn, note):
    s = spawn(ssh_argv(sshd), patterns=PATTERNS)
    s.login(password=password, timeout=20)
    secret = secrets.token_urlsafe(16)
    # The secret arrives while bash's readline has echo off: the pty echoes the typed line ending, and cat
    # prints the secret back, on a line of its own.
    s.sendline("stty echo; cat")
    s.send(secret, secret=True)
    with pytest.raises(Timeout) as on_the_line:
        s.expect("marker", timeout=1)
    assert on_the_line.value.text.endswith("***")
    s.sendline()
    with pytest.raises(Timeout) as in_the_tail:
        s.expect("marker", timeout=1)
    assert "***" in in_the_tail.value.tail[-2]
    s.send(b"\x04")  # cat's end of input
    s.sendline("exit")
    with pytest.raises(Closed) as closed:
        s.expect("marker", timeout=10)
    note(shown(on_the_line.value), shown(in_the_tail.value), shown(closed.value))
    check_secret_hidden(secret, s, on_the_line.value, in_the_tail.value, closed.value)
    assert "***" in repr(in_the_tail.value.tail)


def su_by_hand(s, password2):
    """From the first user's shell to the second's through su, and back out; returns the shell prompts."""
    first = s.expect("shell_prompt", settle=SETTLE)
    s.sendline(f"su - {USER2}")
    s.expect("password")
    s.sendline(password2, secret=True)
    second = s.expect("shell_prompt", settle=SETTLE)
    s.sendline("echo kavril-$(id -un)")
    out = s.expect("marker")
    # The second user's prompt after the output, before the exit that the
    # first user's prompt follows.
    s.expect("shell_prompt", settle=SETTLE)
    s.sendline("exit")
    s.expect("shell_prompt", settle=SETTLE)
    s.sendline("exit 4")
    with pytest.raises(Closed) as closed:
        s.expect("shell_prompt", timeout=10)
    return first, second, out, closed.value


def check_su(password2, first, second, out, closed):
    assert first.text.endswith(f"{USER}@{HOSTNAME}:~$ ")
    assert second.text.endswith(f"{USER2}@{HOSTNAME}:~$ ")
    assert out.text.lstrip("\r") == f"kavril-{USER2}\n"
    assert_hidden(password2, repr(closed) + "\n".join(closed.tail), "the exception")


def test_paramiko_channel_su(sshd, tmp_path, password, password2, note):
    paramiko = pytest.importorskip("paramiko")
    # The tests' known_hosts only: a server not in it is refused, never added.
    stranger = paramiko.SSHClient()
    stranger.set_missing_host_key_policy(paramiko.RejectPolicy())
    with pytest.raises(paramiko.SSHException, match="not found in known_hosts"):
        stranger.connect(HOST, sshd.port, USER, password=password, look_for_keys=False, allow_agent=False,
                         timeout=10)
    stranger.close()
    client = paramiko.SSHClient()
    client.load_host_keys(str(sshd.known_hosts))
    client.set_missing_host_key_policy(paramiko.RejectPolicy())
    client.connect(HOST, sshd.port, USER, password=password, look_for_keys=False, allow_agent=False, timeout=10)
    try:
        channel = client.invoke_shell(term="vt100")
        with Session(channel, patterns=PATTERNS) as s:
            first, second, out, closed = su_by_hand(s, password2)
            note(f"events {seen(s)}", shown(closed), f"exit status {channel.recv_exit_status()}")
        check_su(password2, first, second, out, closed)
        assert channel.recv_exit_status() == 4
    finally:
        client.close()


async def asyncssh_shell(asyncssh, server, password):
    conn = await asyncssh.connect(HOST, server.port, username=USER, password=password,
                                  known_hosts=str(server.known_hosts), client_keys=None, agent_path=None,
                                  preferred_auth="password", connect_timeout=10)
    process = await conn.create_process(term_type="vt100", encoding=None)
    return conn, process, AsyncSession(process.stdout, process.stdin, patterns=PATTERNS)


async def asyncssh_su_by_hand(asyncssh, server, password, password2):
    conn, process, s = await asyncssh_shell(asyncssh, server, password)
    async with conn, s:
        first = await s.expect("shell_prompt", settle=SETTLE)
        await s.sendline(f"su - {USER2}")
        await s.expect("password")
        await s.sendline(password2, secret=True)
        second = await s.expect("shell_prompt", settle=SETTLE)
        await s.sendline("echo kavril-$(id -un)")
        out = await s.expect("marker")
        await s.expect("shell_prompt", settle=SETTLE)  # the second user's, as above
        await s.sendline("exit")
        await s.expect("shell_prompt", settle=SETTLE)
        await s.sendline("exit 4")
        try:
            await s.expect("shell_prompt", timeout=10)
        except Closed as exc:
            closed = exc
        else:
            pytest.fail("the shell did not end")
        await process.wait(timeout=10)
        return (first, second, out, closed), process.exit_status, seen(s)


def test_asyncssh_sessions_at_once_su(sshd, password, password2, note):
    asyncssh = pytest.importorskip("asyncssh")

    async def main():
        return await asyncio.gather(*(asyncssh_su_by_hand(asyncssh, sshd, password, password2)
                                      for _ in range(3)))

    start = time.monotonic()
    results = asyncio.run(main())
    note(f"3 at once in {time.monotonic() - start:.2f} s", *(f"events {events}, exit status {status}, "
                                                             f"{shown(found[-1])}" for found, status, events in results))
    for found, status, _ in results:
        check_su(password2, *found)
        assert status == 4


# -- login()

@pytest.mark.parametrize(
    ("via", "right", "reason"),
    [
        ("ssh", True, None),
        ("ssh", False, "permission_denied"),
        # Keyboard-interactive says nothing of a wrong password, it asks again.
        ("kbd", True, None),
        ("kbd", False, "prompt repeated"),
        ("telnet", True, None),
    ],
)
def test_login(via, right, reason, request, password, spawn, note):
    server, argv = client_for(request, via)
    s = spawn(argv)
    if right:
        prompt = s.login(USER, password)
        note(f"prompt {prompt.text!r}")
        assert prompt.name == "shell_prompt" and prompt.text.endswith(f"{USER}@{HOSTNAME}:~$ ")
        s.sendline("exit")
        with pytest.raises(Closed):
            s.expect("shell_prompt", timeout=10)
    else:
        with pytest.raises(LoginFailed) as failed:
            s.login(USER, WRONG)
        note(shown(failed.value))
        assert failed.value.reason == reason
        if via == "ssh":
            assert failed.value.text == "Permission denied, please try again."
        else:
            assert failed.value.text.endswith(f"({USER}@{HOST}) Password: ")


def login_retries():
    """login(1)'s tries before it hangs up: LOGIN_RETRIES in /etc/login.defs."""
    try:
        with open("/etc/login.defs") as f:
            found = re.findall(r"^\s*LOGIN_RETRIES\s+(\d+)", f.read(), re.MULTILINE)
    except OSError:
        found = []
    return int(found[-1]) if found else None


def test_login_telnet_wrong_until_the_tries_run_out(inetd, spawn, note):
    s = spawn(telnet_argv(inetd.port))
    failed = []
    for _ in range(10):
        try:
            s.login(USER, WRONG, timeout=20)
        except LoginFailed as exc:
            failed.append(exc)
        except Closed as exc:
            closed = exc
            break
    else:
        pytest.fail("login(1) never hung up")
    note(f"{len(failed)} x {shown(failed[0])}", shown(closed))
    assert {(exc.reason, exc.text) for exc in failed} == {("login_incorrect", "Login incorrect")}
    if login_retries() is not None:
        assert len(failed) == login_retries()
    assert "Connection closed by foreign host." in "\n".join(closed.tail) + closed.text


@pytest.mark.parametrize(
    ("known", "accept", "raised", "reason"),
    [
        ("empty", False, HostKeyUnknown, "host_key_question"),
        ("empty", True, None, None),
        ("changed", False, HostKeyChanged, "host_key_failed"),
    ],
    ids=["first-connection", "first-connection-accepted", "changed-key"],
)
def test_login_host_key(known, accept, raised, reason, sshd, tmp_path, password, spawn, note):
    hosts = tmp_path / "known_hosts"
    hosts.write_text((sshd.directory / f"known_hosts_{known}").read_text())
    s = spawn(ssh_argv(sshd, known_hosts=hosts, ask=known == "empty"))
    if raised is None:
        prompt = s.login(USER, password, accept_new_host_key=accept)
        note(f"prompt {prompt.text!r}")
        assert prompt.text.endswith(f"{USER}@{HOSTNAME}:~$ ")
        # Accepted: ssh keeps the key it was shown.
        assert hosts.read_text().split()[:3] == sshd.known_hosts.read_text().split()[:3]
    else:
        with pytest.raises(raised) as exc:
            s.login(USER, password, accept_new_host_key=accept)
        note(shown(exc.value))
        assert exc.value.reason == reason
        if known == "empty":
            assert "(yes/no" in exc.value.text
        else:
            assert exc.value.text == "Host key verification failed."
        assert hosts.read_text() == (sshd.directory / f"known_hosts_{known}").read_text()


@pytest.mark.parametrize("right", [True, False], ids=["right", "wrong"])
def test_login_su_in_asyncssh_shell(right, sshd, password, password2, note):
    asyncssh = pytest.importorskip("asyncssh")

    async def main():
        conn, process, s = await asyncssh_shell(asyncssh, sshd, password)
        async with conn, s:
            await s.expect("shell_prompt", settle=SETTLE)
            await s.sendline(f"su - {USER2}")
            try:
                return await s.login(password=password2 if right else WRONG), seen(s)
            except LoginFailed as exc:
                return exc, seen(s)

    result, events = asyncio.run(main())
    note(f"events {events}", shown(result) if isinstance(result, Exception) else f"prompt {result.text!r}")
    if right:
        assert result.name == "shell_prompt" and result.text.endswith(f"{USER2}@{HOSTNAME}:~$ ")
    else:
        assert isinstance(result, LoginFailed) and result.reason == "auth_failed"
        assert result.text == "su: Authentication failure"


# -- the examples

def example_env(password=None):
    env = {k: v for k, v in os.environ.items() if k != "KAVRIL_PASSWORD"} | {"PATH": PATH}
    if password is not None:
        env["KAVRIL_PASSWORD"] = password
    return env


def example_argv(server, known_hosts=None, ask=False):
    if server.name == "inetd":
        return ["-p", str(server.port), "telnet", HOST]
    options = ssh_argv(server, known_hosts=known_hosts, ask=ask)
    options = [options[i + 1] for i, arg in enumerate(options) if arg == "-o"]
    return ["-p", str(server.port), *(f"-o{option}" for option in options), "ssh", HOST]


@pytest.mark.parametrize(
    ("server", "right", "via", "rc", "said"),
    [
        ("sshd", True, "env", 0, "logged in"),
        ("sshd", False, "stdin", 1, "permission_denied"),
        # Nothing but the prompt again says that the password was wrong.
        ("sshd_kbd", False, "env", 1, "prompt repeated"),
        ("inetd", True, "stdin", 0, "logged in"),
        ("inetd", False, "env", 1, "login_incorrect"),
    ],
)
def test_example_login(server, right, via, rc, said, password, request, note):
    s = request.getfixturevalue(server)
    secret = password if right else WRONG
    env = example_env(secret if via == "env" else None)
    proc = subprocess.run([sys.executable, str(EXAMPLE), "-l", USER, *example_argv(s)],
                          input=secret + "\n" if via == "stdin" else "", capture_output=True, text=True, env=env,
                          timeout=90)
    assert_hidden(secret, proc.stdout + proc.stderr, "the example's output")
    note(f"rc {proc.returncode}, {proc.stdout.strip()!r}")
    assert (proc.returncode, proc.stdout.splitlines()[-1:]) == (rc, [said]), proc.stderr


@pytest.mark.parametrize("known", ["empty", "changed"])
def test_example_login_host_key(known, sshd, tmp_path, password, note):
    hosts = tmp_path / "known_hosts"
    hosts.write_text((sshd.directory / f"known_hosts_{known}").read_text())
    proc = subprocess.run([sys.executable, str(EXAMPLE), "-l", USER,
                           *example_argv(sshd, known_hosts=hosts, ask=known == "empty")],
                          input="", capture_output=True, text=True, env=example_env(password), timeout=90)
    assert_hidden(password, proc.stdout + proc.stderr, "the example's output")
    note(f"rc {proc.returncode}, {proc.stdout.strip()!r}")
    assert proc.returncode == 3, proc.stdout + proc.stderr
    assert proc.stdout.startswith({"empty": "host key unknown", "changed": "host key changed"}[known])
    assert hosts.read_text() == (sshd.directory / f"known_hosts_{known}").read_text()


def test_example_login_usage():
    proc = subprocess.run([sys.executable, str(EXAMPLE), "ssh"], capture_output=True, text=True,
                          env=example_env(), timeout=30)
    assert proc.returncode == 2 and "usage:" in proc.stderr


def fake_client(directory, name, body):
    """A stand-in for a client program, first on PATH: a script on the pty that plays the far end."""
    servers.need_terminals()  # it sets its terminal's modes, and the session makes the pty its terminal
    directory.mkdir(exist_ok=True)
    path = directory / name
    path.write_text(f"#!{sys.executable}\nimport os, sys, time\n" + textwrap.dedent(body))
    path.chmod(0o755)
    return f"{directory}:{PATH}"


@pytest.mark.parametrize(
    ("user", "client", "line"),
    [
        # A user name longer than the pty's input buffer, and a client that stops reading with its terminal in
        # raw mode, as ssh and telnet keep it (in canonical mode the pty would drop what does not fit): the
        # write blocks.
        ("u" * 100_000, """
            import tty
            tty.setraw(0)
            sys.stdout.write("box login: ")
            sys.stdout.flush()
            time.sleep(60)
         """, "the line: 'box login: '"),
        # The far end echoes the password (the pty does not: raw mode) and then says nothing: the line shows
        # it masked.
        (USER, """
            import tty
            tty.setraw(0)
            os.write(1, b"box login: ")
            sys.stdin.buffer.readline()
            os.write(1, b"Password: ")
            os.write(1, sys.stdin.buffer.readline().rstrip(b"\\n"))
            time.sleep(60)
         """, "the line: 'box login: Password: ***'"),
    ],
    ids=["client-stops-reading", "password-echoed"],
)
def test_example_login_timeout(user, client, line, tmp_path, note):
    secret = secrets.token_urlsafe(12)
    path = fake_client(tmp_path / "bin", "telnet", client)
    start = time.monotonic()
    proc = subprocess.run([sys.executable, str(EXAMPLE), "-l", user, "--timeout", "2", "telnet", HOST],
                          input=secret + "\n", capture_output=True, text=True,
                          env=example_env() | {"PATH": path}, timeout=15)
    took = time.monotonic() - start
    note(f"rc {proc.returncode} after {took:.1f} s, {proc.stdout.strip()!r}")
    assert_hidden(secret, proc.stdout + proc.stderr, "the example's output")
    assert proc.returncode == 1, proc.stderr
    assert proc.stdout.startswith("timeout after 2 s waiting for ") and proc.stdout.rstrip().endswith(line)
    assert took < 10


def test_example_login_password_not_utf8(tmp_path, note):
    # From the environment, a password that is not UTF-8 is a str with surrogates; its bytes reach the client.
    secret = b"pw\xff\xfe-\xc3"
    path = fake_client(tmp_path / "bin", "telnet", """
        os.write(1, b"box login: ")
        sys.stdin.buffer.readline()
        os.write(1, b"Password: ")
        typed = sys.stdin.buffer.readline().rstrip(b"\\n")
        # The password reaches the client typed, never through its environment.
        right = typed == bytes.fromhex(os.environ["EXPECTED"]) and "KAVRIL_PASSWORD" not in os.environ
        os.write(1, b"\\r\\n$ " if right else b"\\r\\nLogin incorrect\\r\\n")
        time.sleep(5)
    """)
    env = {os.fsencode(k): os.fsencode(v) for k, v in example_env().items()}
    env |= {b"PATH": path.encode(), b"KAVRIL_PASSWORD": secret, b"EXPECTED": secret.hex().encode()}
    proc = subprocess.run([sys.executable, str(EXAMPLE), "-l", USER, "--timeout", "10", "telnet", HOST],
                          capture_output=True, env=env, timeout=30)
    out = proc.stdout + proc.stderr
    # Before anything that would show the output: a traceback of an encoding error quotes its characters.
    for piece in (b"pw", b"\\xff", b"\\udcff", b"\xff"):
        assert_hidden(piece, out, "the example's output")
    note(f"rc {proc.returncode}, {proc.stdout.strip()!r}")
    assert (proc.returncode, proc.stdout.splitlines()[-1:]) == (0, [b"logged in"]), out


def test_example_login_async_several_hosts(sshd, sshd_kbd, inetd, password, note):
    example = EXAMPLES / "login_async.py"
    targets = [f"ssh://{HOST}:{sshd.port}", f"ssh://{HOST}:{sshd_kbd.port}", f"telnet://{HOST}:{inetd.port}",
               # A user that sshd does not allow: refused after PAM's delay, at the same time as the others.
               f"ssh://nobody-{USER}@{HOST}:{sshd.port}"]
    options = [f"-o{o}" for o in sshd.client_options if not o.startswith(("UserKnownHostsFile=",
                                                                            "PreferredAuthentications="))]
    # Both servers' keys, for the one known_hosts ssh is given.
    hosts = sshd.directory / "known_hosts_both"
    hosts.write_text(sshd.known_hosts.read_text() + sshd_kbd.known_hosts.read_text())
    start = time.monotonic()
    proc = subprocess.run([sys.executable, str(example), "-l", USER, *options, f"-oUserKnownHostsFile={hosts}",
                           *targets], input="", capture_output=True, text=True, env=example_env(password),
                          timeout=90)
    took = time.monotonic() - start
    note(f"rc {proc.returncode} in {took:.1f} s", *proc.stdout.splitlines())
    assert_hidden(password, proc.stdout + proc.stderr, "the example's output")
    assert proc.stdout.splitlines() == [f"{targets[0]}: logged in", f"{targets[1]}: logged in",
                                        f"{targets[2]}: logged in", f"{targets[3]}: permission_denied"], proc.stderr
    assert proc.returncode == 1


# -- the leak checks themselves

def test_leak_check_keeps_the_secret_out_of_pytest_output(tmp_path):
    secret = secrets.token_urlsafe(12)
    (tmp_path / "test_leak.py").write_text(textwrap.dedent(f"""
        import os, sys
        sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
        from servers import assert_hidden

        SECRET = os.environ["LEAK_SECRET"]

        def test_checked():
            transcript = "Password: " + SECRET + "\\n$ "
            assert_hidden(SECRET, transcript, "the transcript")

        def test_plain_assert():
            transcript = "Password: " + SECRET + "\\n$ "
            assert SECRET not in transcript
    """))

    def run(name):
        return subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-l", "-vv",
                               f"{tmp_path / 'test_leak.py'}::{name}"], capture_output=True, text=True,
                              cwd=tmp_path, env=os.environ | {"LEAK_SECRET": secret}, timeout=60)

    checked, plain = run("test_checked"), run("test_plain_assert")
    assert checked.returncode == 1 and "the password shows in the transcript" in checked.stdout
    if secret in checked.stdout + checked.stderr:
        pytest.fail("the secret shows in pytest's report of a failed leak check")
    # What the plain assert does, for comparison: pytest quotes the transcript.
    assert plain.returncode == 1 and secret in plain.stdout


# -- sshd whose connections die at once, as under an emulator that refuses its seccomp sandbox

@pytest.mark.parametrize(("log", "emulated", "outcome"), [
    ("fatal: ssh_sandbox_child: prctl(PR_SET_SECCOMP): Invalid argument\n", False, "skip"),
    ("", True, "skip"),
    ("", False, "error"),
], ids=["sandbox-refused", "emulated", "other-cause"])
def test_sshd_probe(log, emulated, outcome, tmp_path, monkeypatch):
    servers.need("ssh")
    # A listener that closes each connection at once, as such an sshd does, with that sshd's log.
    port = free_port()
    listener = textwrap.dedent(f"""
        import socket
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(({HOST!r}, {port}))
        s.listen()
        for _ in range(20):
            s.accept()[0].close()
    """)
    server = Server("sshd", [sys.executable, "-c", listener], port, tmp_path)
    try:
        server.log.write_text(log)
        server.client_options = [f"UserKnownHostsFile={tmp_path / 'none'}", "StrictHostKeyChecking=yes"]
        monkeypatch.setattr(servers, "EMULATED", emulated)
        if outcome == "skip":
            with pytest.raises(pytest.skip.Exception, match="sshd refuses connections here"):
                servers._probe(server)
        else:
            with pytest.raises(RuntimeError, match="did not reach authentication"):
                servers._probe(server)
    finally:
        server.stop()
