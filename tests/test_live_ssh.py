"""Session.ssh() (paramiko) and AsyncSession.ssh() (asyncssh) against the
tests' sshd: password, key and agent logins, the host-key checks, the
errors of the client libraries raised as the session's, and a run() after
the login. Each case runs on both."""

import asyncio
import io
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import pytest

from conftest import LIVE
from live import HOSTNAME, note, password  # noqa: F401
import servers
from servers import HOST, PATH, USER, USER_NOISY, assert_hidden, free_port, make_login_users, start_sshd

from kavril.session import (AsyncSession, Closed, ConnectFailed, HostKeyChanged, HostKeyUnknown, LoginFailed,
                            Session, Timeout)

WRONG = "not-the-password"
BACKENDS = ["sync", "async"]  # Session.ssh() on paramiko, AsyncSession.ssh() on asyncssh
LIBRARY = {"sync": "paramiko", "async": "asyncssh"}


def live(test):
    for mark in LIVE:
        test = mark(test)
    return test


@pytest.fixture(scope="module")
def user_key(tmp_path_factory):
    """A client key pair for the test user, its public half where sshd, reading as that user, may read it."""
    directory = tmp_path_factory.mktemp("client")
    key = directory / "id_ed25519"
    subprocess.run([shutil.which("ssh-keygen", path=PATH), "-q", "-t", "ed25519", "-N", "", "-f", str(key)],
                   check=True, capture_output=True, timeout=30)
    public = tempfile.mkdtemp(prefix="kavril-keys-")
    os.chmod(public, 0o755)
    authorized = os.path.join(public, "authorized_keys")
    shutil.copy(f"{key}.pub", authorized)
    os.chmod(authorized, 0o644)
    yield key, authorized
    shutil.rmtree(public)


@pytest.fixture(scope="module")
def users():
    return make_login_users()


@pytest.fixture(scope="module")
def sshd(tmp_path_factory, password, users, user_key):
    """sshd taking passwords and, from the key file above, keys (its directory under /tmp is not the user's:
    StrictModes off)."""
    server = start_sshd(tmp_path_factory.mktemp("sshd-ssh"), users=(USER, USER_NOISY),
                        options=("StrictModes no", "Match all", "PubkeyAuthentication yes",
                                 f"AuthorizedKeysFile {user_key[1]}"))
    yield server
    server.stop()


@pytest.fixture(scope="module")
def agent(tmp_path_factory, user_key):
    """ssh-agent holding the user's key, on a socket of its own; stopped by pid."""
    servers.need("ssh-agent", "ssh-add")
    sock = tmp_path_factory.mktemp("agent") / "agent.sock"
    proc = subprocess.Popen([shutil.which("ssh-agent", path=PATH), "-D", "-a", str(sock)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env={"PATH": PATH})
    try:
        said = proc.stdout.readline().decode()  # SSH_AUTH_SOCK=...: it listens
        assert "SSH_AUTH_SOCK" in said, said
        subprocess.run([shutil.which("ssh-add", path=PATH), str(user_key[0])], check=True, capture_output=True,
                       timeout=30, env={"PATH": PATH, "SSH_AUTH_SOCK": str(sock)})
        yield sock
    finally:
        proc.terminate()
        proc.wait(timeout=10)
        proc.stdout.close()


def ssh(backend, port, check=None, **kwargs):
    """Session.ssh() or AsyncSession.ssh() to 127.0.0.1:port, then check(session) (default: `id -un`'s
    output) in the session, which is closed after it: (the session, what check gave). Raises what ssh()
    raised."""
    check = check or (lambda s: s.run("id -un", timeout=20))
    kwargs.setdefault("timeout", 20)
    if backend == "sync":
        pytest.importorskip("paramiko")
        with Session.ssh(HOST, port, **kwargs) as s:
            result = check(s)
            return s, (result.output if hasattr(result, "output") else result)

    pytest.importorskip("asyncssh")

    async def main():
        async with await AsyncSession.ssh(HOST, port, **kwargs) as s:
            result = await check(s)
            return s, (result.output if hasattr(result, "output") else result)

    return asyncio.run(main())


def known_hosts(server, tmp_path, which):
    """A known_hosts file for the test: the server's key ("known"), another key for the same host and port
    ("changed"), an empty file ("empty") or none ("missing")."""
    path = tmp_path / "ssh" / "known_hosts"
    if which != "missing":
        path.parent.mkdir()
        path.write_text((server.directory / ("known_hosts" if which == "known" else f"known_hosts_{which}")).read_text())
    return path


@live
@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize(
    ("auth", "hosts", "accept", "raised"),
    [
        ("password", "known", False, None),
        ("bytes-password", "known", False, None),
        ("key", "known", False, None),
        ("agent", "known", False, None),
        ("noisy-profile", "known", False, None),
        ("wrong-password", "known", False, LoginFailed),
        ("password", "empty", False, HostKeyUnknown),
        ("password", "empty", True, None),
        ("password", "missing", True, None),
        ("password", "changed", True, HostKeyChanged),
        ("password", "unchecked", False, None),
    ],
    ids=["password", "bytes-password", "key", "agent", "noisy-profile", "wrong-password", "unknown-key",
         "unknown-key-accepted", "no-file-accepted", "changed-key", "no-check"],
)
def test_ssh(auth, hosts, accept, raised, backend, sshd, password, users, user_key, agent, tmp_path, monkeypatch,
             note):
    user, secret = USER, password
    kwargs = {"client_keys": None, "agent_path": None}
    if auth == "key":
        kwargs, secret = {"client_keys": [user_key[0]], "agent_path": None}, None
    elif auth == "agent":
        # The agent's keys come with the default key files (none in this home): client_keys=None is no keys at all.
        monkeypatch.setenv("HOME", str(tmp_path))
        kwargs, secret = {"agent_path": agent}, None
    elif auth == "noisy-profile":
        user, secret = USER_NOISY, users[USER_NOISY]
    elif auth == "wrong-password":
        secret = WRONG
    elif auth == "bytes-password":
        secret = password.encode()
    path = known_hosts(sshd, tmp_path, "changed" if hosts == "unchecked" else hosts)
    before = path.read_text() if path.exists() else None
    log = io.StringIO()
    try:
        s, output = ssh(backend, sshd.port, username=user, password=secret, accept_new_host_key=accept,
                        known_hosts=None if hosts == "unchecked" else path, log=log, **kwargs)
    except Exception as exc:  # noqa: BLE001 - checked below
        failed = exc
        note(f"{type(exc).__name__}({getattr(exc, 'reason', '')}): {exc}; cause {exc.__cause__!r}")
        assert_hidden(password, f"{exc} {exc!r} {exc.__cause__} {exc.__cause__!r} {log.getvalue()}", "the error")
    else:
        failed = None
        note(f"prompt {s.prompt!r}")
        assert_hidden(password, f"{s!r} {log.getvalue()}", "the session")
    if raised is None:
        assert failed is None, failed
        assert s.prompt == f"{user}@{HOSTNAME}:~$ " and output == f"{user}\n"
        if accept:  # the key it was shown is kept, as ssh(1) keeps it
            assert path.read_text().split()[:3] == sshd.known_hosts.read_text().split()[:3]
        return
    assert isinstance(failed, raised), failed
    assert path.read_text() == before  # nothing accepted
    library = pytest.importorskip(LIBRARY[backend])
    if raised is LoginFailed:
        assert failed.reason == "permission_denied"
        assert isinstance(failed.__cause__, library.PermissionDenied if backend == "async"
                          else library.AuthenticationException)
    else:
        assert failed.reason == ("host key unknown" if raised is HostKeyUnknown else "host key changed")
        assert failed.text.startswith(f"[{HOST}]:{sshd.port} offers ssh-ed25519 SHA256:")


@live
@pytest.mark.parametrize("backend", BACKENDS)
def test_password_shown_by_the_far_end_is_masked(backend, sshd, password, tmp_path):
    log = io.StringIO()
    s, output = ssh(backend, sshd.port, check=lambda s: s.run(f"echo '{password[:5]}''{password[5:]}'", timeout=20),
                    username=USER, password=password, known_hosts=known_hosts(sshd, tmp_path, "known"),
                    client_keys=None, agent_path=None, log=log)
    assert output == f"{password}\n"  # the output asked for is as it came
    assert_hidden(password, log.getvalue() + repr(s.events), "the transcript")
    assert "***" in log.getvalue()


@live
@pytest.mark.parametrize("backend", BACKENDS)
def test_default_known_hosts_is_the_users(backend, sshd, password, tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    options = {"username": USER, "password": password, "client_keys": None, "agent_path": None}
    with pytest.raises(HostKeyUnknown):
        ssh(backend, sshd.port, **options)
    ssh(backend, sshd.port, accept_new_host_key=True, **options)
    assert (tmp_path / ".ssh" / "known_hosts").read_text().split()[:3] == sshd.known_hosts.read_text().split()[:3]
    assert ssh(backend, sshd.port, **options)[1] == f"{USER}\n"


@live
@pytest.mark.parametrize("backend", BACKENDS)
def test_close_ends_the_connection(backend, sshd, password, tmp_path):
    before = set(servers.descendants(sshd.proc.pid))

    def ours(s):
        return set(servers.descendants(sshd.proc.pid)) - before

    async def ours_async(s):
        return ours(s)

    _, connection = ssh(backend, sshd.port, check=ours if backend == "sync" else ours_async, username=USER,
                        password=password, known_hosts=known_hosts(sshd, tmp_path, "known"), client_keys=None,
                        agent_path=None)
    assert connection  # sshd's processes for this connection
    deadline = time.monotonic() + 10
    while connection & set(servers.descendants(sshd.proc.pid)) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not connection & set(servers.descendants(sshd.proc.pid))


@pytest.fixture
def listener():
    """A port on 127.0.0.1 that takes TCP connections and either never speaks ("silent": the kernel completes
    them, nothing accepts) or closes each at once ("drop")."""
    sockets = []

    def start(mode):
        s = socket.socket()
        sockets.append(s)
        s.bind((HOST, 0))
        s.listen(8)
        if mode == "drop":
            s.settimeout(30)

            def drop():
                try:
                    for _ in range(2):
                        s.accept()[0].close()
                except OSError:
                    pass

            threading.Thread(target=drop, daemon=True).start()
        return s.getsockname()[1]

    yield start
    for s in sockets:
        try:
            s.shutdown(socket.SHUT_RDWR)  # wakes the accept() of "drop"
        except OSError:
            pass
        s.close()


@live
@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize(("far_end", "raised"), [("closed", ConnectFailed), ("drop", ConnectFailed),
                                                 ("silent", Timeout)])
def test_unreachable(far_end, raised, backend, listener, password, tmp_path):
    port = free_port() if far_end == "closed" else listener(far_end)
    start = time.monotonic()
    with pytest.raises(raised) as caught:
        ssh(backend, port, username=USER, password=password, timeout=1.0, known_hosts=tmp_path / "known_hosts",
            client_keys=None, agent_path=None)
    assert time.monotonic() - start < 15
    assert caught.value.__cause__ is not None
    if far_end == "closed":
        assert isinstance(caught.value.__cause__, ConnectionRefusedError)
        assert (caught.value.host, caught.value.port) == (HOST, port) and f"{HOST}:{port}" in str(caught.value)
    assert not isinstance(caught.value, Closed)


def test_neither_library_is_imported_with_the_package():
    code = "import sys, kavril.session; print([m for m in ('asyncssh', 'paramiko') if m in sys.modules])"
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "[]\n"


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_missing_library_is_an_import_error_naming_it(backend, monkeypatch):
    monkeypatch.setitem(sys.modules, LIBRARY[backend], None)
    with pytest.raises(ImportError, match=f"pip install {LIBRARY[backend]}") as caught:
        if backend == "sync":
            Session.ssh(HOST)
        else:
            asyncio.run(AsyncSession.ssh(HOST))
    assert caught.value.name == LIBRARY[backend]


@live
@pytest.mark.parametrize("backend", BACKENDS)
def test_ssh_login_time(backend, sshd, password, tmp_path, note):
    path = known_hosts(sshd, tmp_path, "known")
    times = []

    def timed(s):
        times.append(time.monotonic() - start)
        return s.prompt

    async def timed_async(s):
        return timed(s)

    for _ in range(5):
        start = time.monotonic()
        ssh(backend, sshd.port, check=timed if backend == "sync" else timed_async, username=USER,
            password=password, known_hosts=path, client_keys=None, agent_path=None)
    note(f"to the first prompt {', '.join(f'{t:.3f}' for t in times)} s, median {statistics.median(times):.3f} s")
