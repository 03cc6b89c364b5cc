"""Opening a host's session by its transport, logged in and elevated."""

from kavril.session import AsyncSession, ssh_knows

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


def _options(host, log, patterns):
    options = {"log": log}
    if host.newline is not None:
        options["newline"] = host.newline
    if host.platform is not None:
        options["errors"] = host.platform
    if patterns is not None:
        options["patterns"] = patterns
    return options


async def open_session(host, timeout, log=None, patterns=None):
    """The host's session, logged in (and elevated where its vars say so).
    Raises what the session raises: ConnectFailed, Closed, LoginError,
    Timeout."""
    password = None if host.password is None else host.password.get()
    options = _options(host, log, patterns)
    if host.transport == "asyncssh":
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
