"""configure(): configuration lines sent one by one with run(), each line's
refusal known (the error texts, _refusals), and the session brought back to
the prompt it started from whatever happened.

The lines: a str is split into lines; blank lines and "!" comments are
left out. A block that gets no prompt until its last line, a banner
(`banner motd ^C` ... `^C`, any delimiter), is sent as one command of
several lines, whose echoes run() passes over.

A refused line (stop_on_error): no line after it is sent, `abort` runs if
given (Junos `rollback 0`, IOS-XR `abort`, an EOS session's `abort`), the
session leaves configuration mode, and ConfigFailed carries the
ConfigResult. Without stop_on_error, every line is sent and each refusal
is in the result. `commit` is sent after the lines; its refusal is the
result's failure too.
"""

import dataclasses as _dataclasses
import re as _re

from ._commands import _running
from ._errors import ConfigFailed

# A banner's first line: its kind, then the delimiter ("^C", or a character) and maybe text.
_BANNER = _re.compile(r"\s*banner\s+\S+\s+(\^C|\S)")


@_dataclasses.dataclass(frozen=True)
class ConfigLine:
    """One line configure() sent: `line`; `output`, what the device said to
    it; `error`, the first Refusal on that output (None: accepted)."""

    line: str
    output: str
    error: object = None


@_dataclasses.dataclass(frozen=True)
class ConfigResult:
    """What configure() did: `lines`, a ConfigLine per line sent (the
    commit's last, if any); `applied`, the lines accepted; `failed`, (its
    number from 1, the line, the Refusal) of the first refused line (0 for
    the command that enters configuration mode), or None; `aborted`, whether
    `abort` ran. `ok`: nothing failed."""

    lines: tuple[ConfigLine, ...]
    applied: tuple[str, ...]
    failed: tuple | None
    aborted: bool

    @property
    def ok(self):
        """No line (nor the commit) was refused."""
        return self.failed is None


def _lines(lines):
    # The lines to send: blank lines and "!" comments left out, a banner's block as one command.
    if isinstance(lines, (bytes, bytearray)):
        lines = lines.decode()
    if isinstance(lines, str):
        lines = lines.splitlines()
    out, block = [], None
    for line in lines:
        if not isinstance(line, str):
            raise TypeError(f"a configuration line must be a str, not {type(line).__name__}")
        if block is not None:
            block[0].append(line)
            if block[1] in line:
                out.append("\n".join(block[0]))
                block = None
            continue
        bare = line.strip()
        if not bare or bare.startswith("!"):
            continue
        banner = _BANNER.match(line)
        if banner is not None and banner.group(1) not in line[banner.end():]:
            block = ([line], banner.group(1))
            continue
        out.append(line)
    if block is not None:
        raise ValueError(f"a banner opened with {block[1]!r} is not closed: {block[0][0]!r}")
    return out


def _configuring(session, lines, enter, leave, commit, abort, stop_on_error, timeout, errors, secrets):
    """The steps of configure(); returns its ConfigResult, or raises
    ConfigFailed with it."""
    lines = _lines(lines)
    for secret in secrets or ():
        session._core.secrets.add(secret.encode() if isinstance(secret, str) else bytes(secret))

    def run(command):
        return _running(session, command, timeout, None, " ", "q", 64 * 2**20, False, errors, False)

    def hide(line):
        return session._core.secrets.hide(line)

    start = session._core.prompt
    entries, applied, failed, aborted = [], [], None, False
    if enter:
        result = yield from run(enter)
        if not result.ok:
            failed = (0, enter, result.errors[0])
            raise ConfigFailed(ConfigResult((ConfigLine(enter, result.output, result.errors[0]),), (), failed, False),
                               hide(enter))
    for number, line in enumerate(lines, 1):
        result = yield from run(line)
        error = result.errors[0] if result.errors else None
        entries.append(ConfigLine(line, result.output, error))
        if error is None:
            applied.append(line)
            continue
        if failed is None:
            failed = (number, line, error)
        if stop_on_error:
            break
    if commit and failed is None:
        result = yield from run(commit)
        error = result.errors[0] if result.errors else None
        entries.append(ConfigLine(commit, result.output, error))
        if error is not None:
            failed = (len(lines) + 1, commit, error)
    if failed is not None and abort:
        yield from run(abort)
        aborted = True
    if leave and session._core.prompt != start:
        yield from run(leave)
    done = ConfigResult(tuple(entries), tuple(applied), failed, aborted)
    if failed is not None and stop_on_error:
        raise ConfigFailed(done, hide(failed[1]))
    return done
