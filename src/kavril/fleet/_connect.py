"""Opening a host's session by its transport, logged in and elevated."""

import os as _os

from kavril.fleet._files import file_name
from kavril.session import AsyncSession, ssh_knows
from kavril.testing import Replay
from kavril.testing._open import NoRecording, async_ssh_replayed, replayed

SSH = "ssh"


def ssh_argv(host, timeout, program=SSH):
    """ssh(1)'s argv for `host`: its own configuration (ssh_config,
    ProxyJump, keys, the agent) applies; the host comes after `--`, so no
    name in an inventory is read as an option."""
    argv = [program]
    # OpenSSH 9.5 on sends what is typed in 20 ms ticks: a command waits for one.
    if ssh_knows("ObscureKeystrokeTiming=no", program):
        argv += ["-o", "ObscureKeystrokeTiming=no"]
    if timeout is not None:
        argv += ["-o", f"ConnectTimeout={max(1, round(timeout))}"]
    if host.port is not None:
        argv += ["-p", str(host.port)]
    if host.username is not None:
        argv += ["-l", host.username]
    return argv + ["--", host.host]


def _options(host, log, patterns, record):
    options = {"log": log}
    if record is not None:
        options["record"] = record
    if host.newline is not None:
        options["newline"] = host.newline
    if host.platform is not None:
        options["errors"] = host.platform
    if patterns is not None:
        options["patterns"] = patterns
    return options


def _replayed(host, replay, password, timeout, options):
    # The host's session on its recording in the folder `replay`: no far end.
    path = _os.path.join(replay, recording_name(host))
    if not _os.path.exists(path):
        raise NoRecording(f"no recording of {host.name} in {replay} ({_os.path.basename(path)})")
    recording = Replay(path)
    if host.transport == "asyncssh":
        return async_ssh_replayed(AsyncSession, recording, {
            **options, "username": host.username, "password": password, "timeout": timeout, "wake": host.wake})
    return replayed(AsyncSession, recording, "telnet" if host.transport == "telnet" else "spawn", options)


def recording_name(host):
    """The file of the host's recording in a record= folder."""
    return file_name(host.name) + ".jsonl"


async def open_session(host, timeout, log=None, patterns=None, record=None, replay=None):
    """The host's session, logged in (and elevated where its vars say so):
    recorded into `record` (a file), or replayed from the folder `replay`
    (NoRecording when it has none for the host). Raises what the session
    raises: ConnectFailed, Closed, LoginError, Timeout."""
    password = None if host.password is None else host.password.get()
    options = _options(host, log, patterns, record)
    if replay is not None:
        session = _replayed(host, replay, password, timeout, options)
        if host.transport == "asyncssh":
            session = await session
    elif host.transport == "asyncssh":
        # ssh() logs in itself: only the elevation is left.
        session = await AsyncSession.ssh(host.host, 22 if host.port is None else host.port, username=host.username,
                                         password=password, accept_new_host_key=host.accept_new_host_key,
                                         timeout=timeout, wake=host.wake, **options)
    elif host.transport == "telnet":
        session = await AsyncSession.telnet(host.host, 23 if host.port is None else host.port, timeout=timeout,
                                            **options)
    elif host.transport == "ssh":
        session = AsyncSession.spawn(ssh_argv(host, timeout), **options)
    else:
        session = AsyncSession.spawn(list(host.command), **options)
    try:
        if host.transport != "asyncssh":
            await session.login(host.username, password, timeout=timeout,
                                accept_new_host_key=host.accept_new_host_key, wake=host.wake)
        if host.elevate:
            secret = None if host.elevate_password is None else host.elevate_password.get()
            await session.elevate(host.elevate, secret, timeout=timeout)
    except BaseException:
        await session.close()
        raise
    return session
