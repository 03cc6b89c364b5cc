"""What a session raises."""

import warnings as _warnings

_SHOWN = 200  # characters of the unfinished line an exception's message shows


def _shown(text):
    return repr(text if len(text) <= _SHOWN else "..." + text[-_SHOWN:])


def _remade(cls, args):
    error = cls.__new__(cls)
    error.args = args
    return error


class SessionError(Exception):
    """What every error of a session is besides its own base (Timeout is a
    TimeoutError, Closed an EOFError, LoginError and the rest an Exception):
    a loop over many hosts catches this one type."""

    def __reduce__(self):
        # Results come back from other processes (a Dask worker's) with their
        # errors: the default would call __init__ again with the message only.
        state = dict(self.__dict__)
        if isinstance(self, OSError):
            state["errno"] = self.errno
        return _remade, (type(self), self.args), state


class _Text:
    # The old name of `text`: Event.line is a line's number, so an
    # exception's text of the line is `text`.

    @property
    def line(self):
        """Deprecated: `text`."""
        _warnings.warn(f"{type(self).__name__}.line is deprecated: use .text", DeprecationWarning, stacklevel=2)
        return self.text


class _Unmet(_Text, SessionError):
    # What was awaited did not come: what Timeout and Closed carry.

    output = None  # in run(): the command's output read so far

    def __init__(self, message, names=(), text="", tail=()):
        super().__init__(message)
        self.names = tuple(names)
        self.text = text
        self.tail = tuple(tail)


class Timeout(_Unmet, TimeoutError):
    """Nothing awaited came within the timeout. `names`: the names waited for
    (empty: any, or a write); `text`: the line not yet ended as it stood;
    `tail`: the last complete lines before it."""


class Closed(_Unmet, EOFError):
    """The output ended (or the far end said it closed) before what was
    awaited came. `names`, `text` and `tail` as for Timeout."""


class LoginError(_Text, SessionError):
    """login() met what it cannot go on from. `reason`: the pattern's name,
    or what went wrong; `text`: the line it was found on."""

    output = None  # in run(): the command's output read so far

    def __init__(self, reason, text=""):
        super().__init__(f"{reason}: {_shown(text)}")
        self.reason = reason
        self.text = text


class LoginFailed(LoginError):
    """The far end refused the login (a failure text, or the password
    prompt again after an answer: reason "prompt repeated")."""


class PasswordChange(LoginError):
    """The far end wants the password changed before it lets anyone in (a
    password that expired, or passwd's own prompts)."""


class HostKeyUnknown(LoginError):
    """The client asks whether to trust a host key it does not know."""


class HostKeyChanged(LoginError):
    """The client refused a host key that differs from the one it knows."""


class Unexpected(LoginError):
    """A question or a prompt that login() does not answer."""


class CommandFailed(SessionError):
    """run(check=True) on output that holds a refusal, or a shell's exit
    status other than 0. `command`: what was run; `error`: the first
    Refusal (None when only the status says so); `result`: the Result."""

    def __init__(self, command, error, result, shown_command=None):
        what = repr(shown_command if shown_command is not None else command)
        if error is not None:
            message = f"{what} refused: {_shown(error.text)} ({error.pattern})"
        else:
            message = f"{what} exited with status {result.status}"
        super().__init__(message)
        self.command = command
        self.error = error
        self.result = result


class ConnectFailed(SessionError, ConnectionError):
    """Session.telnet() or ssh() could not connect: refused, timed out, the
    name not resolved, or (ssh) the connection lost in its handshake. An OSError (a ConnectionError) with the cause's errno;
    `host` and `port` say where, the cause is its __cause__."""

    def __init__(self, host, port, cause):
        super().__init__(f"cannot connect to {host}:{port}: {cause}")
        self.errno = getattr(cause, "errno", None)
        self.host, self.port = host, port


class ConfigFailed(SessionError):
    """configure() met a refused line (or a refused commit, or a refused
    command to enter configuration mode), with stop_on_error. `result`: the
    ConfigResult, whose `failed` names the line and its Refusal, `applied`
    the lines before it that were taken, `aborted` whether the abort ran."""

    def __init__(self, result, shown_line=None):
        number, line, error = result.failed
        what = repr(shown_line if shown_line is not None else line)
        super().__init__(f"configuration line {number} refused, {what}: {_shown(error.text)} ({error.pattern})")
        self.result = result
