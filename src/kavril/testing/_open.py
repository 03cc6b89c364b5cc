"""Sessions opened on recordings where the code would open them on a far
end: the arguments of the call that still apply, and what Session.ssh()
does once connected (the login to the first prompt) done on the replay."""

import time as _time

from kavril.session import _ssh
from kavril.session._core import _seconds
from kavril.session._transports import _encode

# What a session's constructor takes of the arguments of spawn(), telnet() and ssh().
_KEPT = ("patterns", "clean", "newline", "log", "log_raw", "errors", "record")
NEWLINES = {"spawn": "\n", "telnet": "\r\n", "ssh": "\n"}


class NoRecording(LookupError):
    """A session was to be replayed and there is no recording of it."""


def replayed(cls, replay, how, options):
    """A `cls` (Session or AsyncSession) on `replay` in place of
    cls.<how>(..., **options): not logged in (see ssh_steps)."""
    kept = {name: options[name] for name in _KEPT if name in options}
    kept.setdefault("newline", NEWLINES[how])
    if _is_async(cls):
        return cls(*replay.streams(), **kept)
    return cls(replay, **kept)


def _is_async(cls):
    from kavril.session import AsyncSession

    return issubclass(cls, AsyncSession)


def ssh_steps(session, options):
    """The steps of what ssh() does on its shell before it returns, with
    ssh()'s `options`: its secrets masked, the login to the first prompt."""
    password, passphrase = options.get("password"), options.get("passphrase")
    _ssh._check_password(password)
    for secret in (password, passphrase):
        if secret:
            session._core.secrets.add(_encode(secret))
    timeout = _seconds(options.get("timeout", 30.0), "timeout")
    deadline = None if timeout is None else _time.monotonic() + timeout
    return _ssh._logging_in(session, options.get("username"), password, deadline,
                            _seconds(options.get("wake"), "wake"))


def ssh_replayed(cls, replay, options):
    """Session.ssh(**options) on `replay`."""
    session = replayed(cls, replay, "ssh", options)
    try:
        session._drive(ssh_steps(session, options))
    except BaseException:
        session.close()
        raise
    return session


async def async_ssh_replayed(cls, replay, options):
    """AsyncSession.ssh(**options) on `replay`."""
    session = replayed(cls, replay, "ssh", options)
    try:
        await session._drive(ssh_steps(session, options))
    except BaseException:
        await session.close()
        raise
    return session
