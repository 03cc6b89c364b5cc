"""The Watcher on real login sessions: ssh and telnet clients on a pty, against
sshd and telnetd/login(1) that these tests start on 127.0.0.1 (see servers.py)."""

import os
import pathlib
import secrets
import subprocess
import sys

import pytest

from conftest import ASAN
from servers import HOST, PATH, USER, Client, free_port, make_user, start_inetd, start_sshd

pytestmark = [
    # The debug interpreter runs the suite a second time; once against real servers is enough.
    pytest.mark.skipif(hasattr(sys, "gettotalrefcount"), reason="run under the release interpreter only"),
    pytest.mark.skipif(ASAN, reason="pure Python and outside programs, which the release run covers"),
    pytest.mark.skipif(os.geteuid() != 0, reason="the servers and the test user need root"),
]

EXAMPLE = pathlib.Path(__file__).resolve().parent.parent / "examples" / "login.py"
MARKER = b"kavril-42"
TYPE_MARKER = "echo kavril-$((6*7))"  # the echo of what is typed does not hold the marker
SHELL_PROMPT = b"$ "
WRONG = "not-the-password"


class Secret(str):
    """The test password; its repr keeps it out of pytest's failure reports."""

    def __repr__(self):
        return "<the test password>"


@pytest.fixture(scope="module")
def password():
    secret = Secret(secrets.token_urlsafe(12))
    make_user(secret)
    return secret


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


def ssh_argv(server):
    # No user or system client configuration.
    options = [arg for option in server.client_options for arg in ("-o", option)]
    return ["ssh", "-F", "/dev/null", *options, "-p", str(server.port), "-l", USER, HOST]


def telnet_argv(port):
    return ["telnet", HOST, str(port)]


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
    assert password not in c.transcript()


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
    assert password not in c.transcript()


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


@pytest.mark.parametrize(
    ("server", "right", "via", "rc", "said"),
    [
        ("sshd", True, "env", 0, "logged in"),
        ("sshd", False, "stdin", 1, "permission_denied"),
        # Nothing but the prompt again says that the password was wrong.
        ("sshd_kbd", False, "env", 1, "password"),
        ("inetd", True, "stdin", 0, "logged in"),
        ("inetd", False, "env", 1, "login_incorrect"),
    ],
)
def test_example_login(server, right, via, rc, said, password, request):
    s = request.getfixturevalue(server)
    secret = password if right else WRONG
    if server == "inetd":
        argv = ["-p", str(s.port), "telnet", HOST]
    else:
        argv = ["-p", str(s.port), *(f"-o{option}" for option in s.client_options), "ssh", HOST]
    env = {k: v for k, v in os.environ.items() if k != "KAVRIL_PASSWORD"} | {"PATH": PATH}
    if via == "env":
        env["KAVRIL_PASSWORD"] = secret
    proc = subprocess.run([sys.executable, str(EXAMPLE), "-l", USER, *argv],
                          input=secret + "\n" if via == "stdin" else "", capture_output=True, text=True, env=env,
                          timeout=90)
    assert (proc.returncode, proc.stdout.splitlines()[-1:]) == (rc, [said]), proc.stderr
    assert secret not in proc.stdout + proc.stderr
