"""Session.ssh() and AsyncSession.ssh(): an SSH connection, a shell on a pty
and the login to its first prompt in one call, on paramiko (sync) or
asyncssh (async), with the client library's errors raised as the session's.

Neither library is imported before the call. The host key is checked here,
against an OpenSSH known_hosts file, as ssh(1) does with
StrictHostKeyChecking=yes (or accept-new): a key known for the host passes;
a host with no key in the file is unknown (accepted and added with
accept_new_host_key); any other key for a host that has one is a changed
key, never accepted. The user's ~/.ssh/config is not read.
"""

import asyncio as _asyncio
import os as _os
import socket as _socket
import threading as _threading
import time as _time

from ._core import _seconds
from ._errors import Closed, ConnectFailed, HostKeyChanged, HostKeyUnknown, LoginFailed, SessionError, Timeout
from ._login import _dialogue, _Login
from ._transports import _GRACE, _Channel, _encode, _Streams

KNOWN_HOSTS = "~/.ssh/known_hosts"
_PORT = 22


def _missing(module, call):
    return ImportError(f"{call} needs {module}: install it (pip install {module}, or Debian's python3-{module})",
                       name=module)


class _HostKeys:
    """The known_hosts file (None: no check) and what was decided on the
    host's key: the error that refused it, or None."""

    def __init__(self, path, accept_new):
        self.path = None if path is None else _os.path.expanduser(_os.fspath(path))
        self.accept_new = accept_new
        self.listed = False  # whether the file has a key (or a CA) for the host
        self.refused = None

    @staticmethod
    def name(host, port):
        # As ssh(1) writes a host in known_hosts: a port other than 22 in brackets.
        return host if port == _PORT else f"[{host}]:{port}"

    def unlisted(self, host, port, algorithm, data, fingerprint):
        """A key offered by a host that has none in the file: accepted (and
        added) with accept_new, refused otherwise. Whether it is accepted."""
        name = self.name(host, port)
        if not self.accept_new:
            self.refused = HostKeyUnknown("host key unknown",
                                          f"{name} offers {algorithm} {fingerprint}, not in {self.path}")
            return False
        directory = _os.path.dirname(self.path)
        if directory:
            _os.makedirs(directory, mode=0o700, exist_ok=True)
        with open(self.path, "a+b") as f:
            f.seek(0, _os.SEEK_END)
            if f.tell():
                f.seek(-1, _os.SEEK_END)
                if f.read(1) != b"\n":
                    f.write(b"\n")
            f.write(f"{name} {algorithm} {data}\n".encode())
        return True

    def changed(self, host, port, algorithm, fingerprint):
        self.refused = HostKeyChanged(
            "host key changed",
            f"{self.name(host, port)} offers {algorithm} {fingerprint}, not the key {self.path} has for it")
        return self.refused


def _check_password(password):
    if password is not None and not isinstance(password, (str, bytes)):
        raise TypeError(f"password must be str, bytes or None, not {type(password).__name__}")


def _prepared(cls, password, passphrase, dimensions, timeout, wake, setup):
    """What both calls check and make before connecting: (the session not
    yet connected, rows, columns, timeout and wake checked, the deadline)."""
    _check_password(password)
    timeout, wake = _seconds(timeout, "timeout"), _seconds(wake, "wake")
    deadline = None if timeout is None else _time.monotonic() + timeout
    session = cls.__new__(cls)
    session._setup(*setup)
    rows, cols = dimensions
    if not (0 < rows <= 0xFFFF and 0 < cols <= 0xFFFF):
        raise ValueError(f"dimensions must be (rows, columns) from 1 to 65535, not {dimensions!r}")
    # Given to the SSH layer, not typed: still masked wherever the far end shows them.
    for secret in (password, passphrase):
        if secret:
            session._core.secrets.add(_encode(secret))
    return session, rows, cols, timeout, wake, deadline


def _logging_in(session, username, password, deadline, wake):
    """The steps of the login after the SSH layer's: the first prompt (and
    an in-band user name or password prompt answered, as some devices ask
    one). The SSH layer gave the last answer already, so a failure text on
    the way (a motd, a profile) only ends the login once what follows
    confirms it, as after a password typed."""
    dialog = _Login(session._core, username, password, False, None, session._newline)
    dialog.final = True
    left = None if deadline is None else max(0.0, deadline - _time.monotonic())
    return _dialogue(session, dialog, left, wake)


def _timed_out(session, what, timeout):
    return session._core.failure(Timeout, f"no {what} within {timeout} s", ())


# -- asyncssh

class _AsyncSsh(_Streams):
    """The shell's streams; closing closes the channel, then the connection."""

    def __init__(self, process, conn, where):
        super().__init__(process.stdout, process.stdin)
        self.conn = conn
        self.kind = f"ssh {where}"

    async def close(self):
        try:
            await super().close()
        finally:
            self.conn.close()
            try:
                async with _asyncio.timeout(_GRACE):
                    await self.conn.wait_closed()
            except (TimeoutError, OSError):
                pass

    def _drop(self):
        try:
            super()._drop()
        finally:
            self.conn.close()


async def _tcp(host, port):
    # The TCP connection apart from the SSH one: what fails or times out here is ConnectFailed.
    loop = _asyncio.get_running_loop()
    error = None
    for family, kind, proto, _, address in await loop.getaddrinfo(host, port, type=_socket.SOCK_STREAM):
        sock = _socket.socket(family, kind, proto)
        try:
            sock.setblocking(False)
            await loop.sock_connect(sock, address)
            return sock
        except OSError as exc:
            sock.close()
            error = exc
        except BaseException:
            sock.close()
            raise
    raise error


def _async_client(asyncssh, keys):
    """asyncssh's client class, with the host key decided here (made with
    type(): asyncssh is imported in the call only)."""

    def validate_host_public_key(self, host, addr, port, key):
        # Only a key that the file does not trust comes here.
        algorithm, data = key.export_public_key("openssh").decode().split()[:2]
        if keys.listed:
            keys.changed(host, port, algorithm, key.get_fingerprint())
            return False
        return keys.unlisted(host, port, algorithm, data, key.get_fingerprint())

    return type("_Client", (asyncssh.SSHClient,), {"validate_host_public_key": validate_host_public_key})


def _async_known_hosts(asyncssh, keys):
    if keys.path is None:
        return None
    try:
        with open(keys.path) as f:
            known = asyncssh.import_known_hosts(f.read())
    except FileNotFoundError:
        known = asyncssh.import_known_hosts("")

    def match(host, addr, port):
        found = known.match(host, addr, port)
        keys.listed = bool(found[0] or found[1])
        return found

    return match


async def async_ssh(cls, host, port=22, *, username=None, password=None, known_hosts=KNOWN_HOSTS,
                    accept_new_host_key=False, timeout=30.0, dimensions=(24, 80), term="vt100", patterns=None,
                    clean=True, newline="\n", log=None, log_raw=False, errors=None, wake=None, client_keys=(),
                    agent_path=(), passphrase=None, record=None):
    """AsyncSession.ssh()."""
    try:
        import asyncssh  # type: ignore[import-not-found]  # optional: may not be installed
    except ImportError as exc:
        raise _missing("asyncssh", "AsyncSession.ssh()") from exc
    session, rows, cols, timeout, wake, deadline = _prepared(cls, password, passphrase, dimensions, timeout, wake,
                                                             (patterns, clean, newline, log, log_raw, errors, record,
                                                              dimensions))
    keys = _HostKeys(known_hosts, accept_new_host_key)
    where = f"{host}:{port}"
    options = {} if username is None else {"username": username}
    conn = sock = None
    try:
        async with _asyncio.timeout(timeout):
            try:
                sock = await _tcp(host, port)
            except OSError as exc:
                raise ConnectFailed(host, port, exc) from exc
            try:
                conn = await asyncssh.connect(
                    host, port, sock=sock, config=None, password=password, passphrase=passphrase,
                    known_hosts=_async_known_hosts(asyncssh, keys), client_factory=_async_client(asyncssh, keys),
                    client_keys=client_keys, agent_path=agent_path, **options)
            except asyncssh.PermissionDenied as exc:
                raise LoginFailed("permission_denied", exc.reason) from exc
            except asyncssh.HostKeyNotVerifiable as exc:
                # A key the file revokes is refused as a changed one is.
                raise (keys.refused or HostKeyChanged("host key changed", exc.reason)) from exc
            except (asyncssh.DisconnectError, OSError) as exc:
                raise ConnectFailed(host, port, exc) from exc
            try:
                process = await conn.create_process(term_type=term, term_size=(cols, rows), encoding=None)
            except (asyncssh.Error, OSError) as exc:
                raise session._core.failure(Closed, f"{where} gave no shell ({exc})", ()) from exc
    except TimeoutError as exc:
        if conn is not None:
            conn.close()
        if sock is None:
            raise ConnectFailed(host, port, TimeoutError("timed out")) from exc
        raise _timed_out(session, f"shell from {where}", timeout) from exc
    except BaseException:
        if conn is not None:
            conn.close()
        elif sock is not None:
            sock.close()
        raise
    session._use(_AsyncSsh(process, conn, where))
    try:
        await session._drive(_logging_in(session, username, password, deadline, wake))
    except BaseException:
        await session.close()
        raise
    return session


# -- paramiko

class _SyncSsh(_Channel):
    """The shell's channel; closing closes it, then the client."""

    def __init__(self, channel, client, where):
        super().__init__(channel)
        self.client = client
        self.kind = f"ssh {where}"

    def close(self):
        try:
            super().close()
        finally:
            self.client.close()

    _drop = close


class _Policy:
    """paramiko's missing-host-key policy (it takes any object with the
    method). paramiko asks it only for a host with no key at all in the
    file; another key it refuses itself (BadHostKeyException)."""

    def __init__(self, keys, host, port):
        self.keys, self.host, self.port = keys, host, port

    def missing_host_key(self, client, hostname, key):
        keys = self.keys
        if keys.path is not None and not keys.unlisted(self.host, self.port, key.get_name(), key.get_base64(),
                                                       key.fingerprint):
            raise keys.refused


class _Agent:
    """The agent at a path, as paramiko's SSHClient uses its own (get_keys(),
    close()): that one it opens at $SSH_AUTH_SOCK alone."""

    def __init__(self, paramiko, path):
        self.agent = paramiko.agent.AgentSSH()
        sock = _socket.socket(_socket.AF_UNIX)
        try:
            sock.connect(_os.fspath(path))
            self.agent._connect(sock)
        except BaseException:
            sock.close()
            raise

    def get_keys(self):
        return self.agent.get_keys()

    def close(self):
        self.agent._close()


def sync_ssh(cls, host, port=22, *, username=None, password=None, known_hosts=KNOWN_HOSTS,
             accept_new_host_key=False, timeout=30.0, dimensions=(24, 80), term="vt100", patterns=None, clean=True,
             newline="\n", log=None, log_raw=False, errors=None, wake=None, client_keys=(), agent_path=(),
             passphrase=None, record=None):
    """Session.ssh()."""
    try:
        import paramiko  # type: ignore[import-untyped]
    except ImportError as exc:
        raise _missing("paramiko", "Session.ssh()") from exc
    session, rows, cols, timeout, wake, deadline = _prepared(cls, password, passphrase, dimensions, timeout, wake,
                                                             (patterns, clean, newline, log, log_raw, errors, record,
                                                              dimensions))
    keys = _HostKeys(known_hosts, accept_new_host_key)
    where = f"{host}:{port}"
    try:
        sock = _socket.create_connection((host, port), timeout=timeout)
    except OSError as exc:
        raise ConnectFailed(host, port, exc) from exc
    client = paramiko.SSHClient()
    # At the deadline the socket is shut: whatever paramiko waits for then ends.
    cut = _threading.Event()

    def shut():
        cut.set()
        try:
            sock.shutdown(_socket.SHUT_RDWR)
        except OSError:
            pass

    timer = None
    if timeout is not None:
        timer = _threading.Timer(max(0.0, deadline - _time.monotonic()), shut)
        timer.daemon = True
        timer.start()
    try:
        if keys.path is not None and _os.path.exists(keys.path):
            client.load_host_keys(keys.path)
        client.set_missing_host_key_policy(_Policy(keys, host, port))
        if agent_path not in ((), None):
            client._agent = _Agent(paramiko, agent_path)  # where SSHClient keeps the one it opens
        files = None if client_keys in ((), None) else [_os.fspath(path) for path in client_keys]
        try:
            client.connect(host, port, username, password, key_filename=files, look_for_keys=client_keys == (),
                           allow_agent=client_keys is not None and agent_path is not None, passphrase=passphrase, sock=sock, timeout=timeout,
                           banner_timeout=timeout, auth_timeout=timeout, channel_timeout=timeout)
        except SessionError:
            raise
        except Exception as exc:
            if cut.is_set():
                raise _timed_out(session, f"shell from {where}", timeout) from exc
            if isinstance(exc, paramiko.BadHostKeyException):
                raise keys.changed(host, port, exc.key.get_name(), exc.key.fingerprint) from exc
            if isinstance(exc, paramiko.AuthenticationException):
                raise LoginFailed("permission_denied", str(exc)) from exc
            if isinstance(exc, (paramiko.SSHException, EOFError, OSError)):
                raise ConnectFailed(host, port, exc) from exc
            raise
        try:
            channel = client.invoke_shell(term=term, width=cols, height=rows)
        except (paramiko.SSHException, EOFError, OSError) as exc:
            if cut.is_set():
                raise _timed_out(session, f"shell from {where}", timeout) from exc
            raise session._core.failure(Closed, f"{where} gave no shell ({exc})", ()) from exc
    except BaseException:
        client.close()
        sock.close()
        raise
    finally:
        if timer is not None:
            timer.cancel()
    session._use(_SyncSsh(channel, client, where))
    try:
        session._drive(_logging_in(session, username, password, deadline, wake))
    except BaseException:
        session.close()
        raise
    return session
