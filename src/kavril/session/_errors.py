"""What a session raises."""

_SHOWN = 200  # characters of the unfinished line an exception's message shows


def _shown(line):
    return repr(line if len(line) <= _SHOWN else "..." + line[-_SHOWN:])


class _Unmet(Exception):
    # What was awaited did not come: what Timeout and Closed carry.

    output = None  # in run(): the command's output read so far

    def __init__(self, message, names=(), line="", tail=()):
        super().__init__(message)
        self.names = tuple(names)
        self.line = line
        self.tail = tuple(tail)


class Timeout(_Unmet, TimeoutError):
    """Nothing awaited came within the timeout. `names`: the names waited for
    (empty: any, or a write); `line`: the line not yet ended as it stood;
    `tail`: the last complete lines before it."""


class Closed(_Unmet, EOFError):
    """The output ended (or the far end said it closed) before what was
    awaited came. `names`, `line` and `tail` as for Timeout."""


class LoginError(Exception):
    """login() met what it cannot go on from. `reason`: the pattern's name,
    or what went wrong; `line`: the line it was found on."""

    output = None  # in run(): the command's output read so far

    def __init__(self, reason, line=""):
        super().__init__(f"{reason}: {_shown(line)}")
        self.reason = reason
        self.line = line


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


