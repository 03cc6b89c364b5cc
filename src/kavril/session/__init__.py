"""Driving a login or a program from its output: expect an event, answer it.

    with Session.spawn(["ssh", "alice@router"]) as s:
        s.login(password=os.environ["KAVRIL_PASSWORD"])
        s.sendline("show version")
        s.expect("shell_prompt")

A Session reads output from its transport (a pseudo-terminal it spawned, a
file descriptor, a socket or a paramiko channel) into a kavril.watch.Watcher
and returns its events one at a time, in stream order, as expect() asks for
them. AsyncSession does the same with await, on asyncio streams (asyncssh's
process streams among them) or a pty read through the event loop.

The parts, each in a file of its own: the expect core without I/O (_core:
the events not yet returned, the history, the deadlines, settle and what the
exceptions carry), the secrets and their masking (_secrets), what a
command's output says was refused (_refusals), the login dialogue
(_login), the telnet protocol without I/O (_telnet), the SSH connections
of Session.ssh() and AsyncSession.ssh() on paramiko and asyncssh, imported
only there (_ssh), the transports that only read and write bytes
(_transports), a session's recording (_record) and its replay as the far
end (_replay), and the two sessions that drive them (_session). A Session,
sync or async, is for one thread or one task at a time.

Nothing keeps all the output: the Watcher holds at most a line's head, the
history `events` and the `tail` of the exceptions are bounded.
"""

from types import MappingProxyType as _MappingProxyType

from ._commands import Result
from ._configure import ConfigLine, ConfigResult
from ._core import _default_patterns
from ._errors import (Closed, CommandFailed, ConfigFailed, ConnectFailed, HostKeyChanged, HostKeyUnknown, LoginError,
                      LoginFailed, PasswordChange, SessionError, Timeout, Unexpected)
from ._refusals import Refusal
from ._session import AsyncSession, Session
from ._transports import ssh_knows

__all__ = [
    "DEFAULT_PATTERNS", "AsyncSession", "Closed", "CommandFailed", "ConfigFailed", "ConfigLine", "ConfigResult",
    "ConnectFailed", "HostKeyChanged", "HostKeyUnknown", "LoginError", "LoginFailed", "PasswordChange", "Refusal",
    "Result", "Session", "SessionError", "Timeout", "Unexpected", "ssh_knows",
]

DEFAULT_PATTERNS = _MappingProxyType(_default_patterns())
"""The patterns of a session made with patterns=None, read-only: the core
set, then kavril.host_patterns."""
