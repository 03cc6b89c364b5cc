import re
from collections.abc import Buffer, Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass
from os import PathLike
from typing import IO, Any, Protocol, Self, TextIO, type_check_only
from warnings import deprecated

from kavril.watch import Event

__all__ = [
    "DEFAULT_PATTERNS", "AsyncSession", "Closed", "CommandFailed", "ConfigFailed", "ConfigLine", "ConfigResult",
    "ConnectFailed", "HostKeyChanged", "HostKeyUnknown", "LoginError", "LoginFailed", "PasswordChange", "Refusal",
    "Result", "Session", "SessionError", "Timeout", "Unexpected", "ssh_knows",
]

_Patterns = Mapping[str, str | re.Pattern[str]]
_Kind = str
_Errors = str | Mapping[str, str | re.Pattern[str] | None] | Sequence[str | Mapping[str, str | re.Pattern[str] | None]]

DEFAULT_PATTERNS: Mapping[str, str]

def ssh_knows(option: str, program: str = "ssh") -> bool: ...

@type_check_only
class _ChannelLike(Protocol):
    def fileno(self) -> int: ...
    def recv(self, n: int, /) -> bytes: ...
    def send(self, data: bytes, /) -> int: ...

@type_check_only
class _OwnTransport(Protocol):
    def _kavril_io(self, asynchronous: bool, /) -> Any: ...

@type_check_only
class _HasFileno(Protocol):
    def fileno(self) -> int: ...

@type_check_only
class _StreamReader(Protocol):
    async def read(self, n: int = ..., /) -> bytes: ...

@type_check_only
class _StreamWriter(Protocol):
    def write(self, data: bytes, /) -> Any: ...
    async def drain(self) -> Any: ...

class SessionError(Exception): ...

class Timeout(SessionError, TimeoutError):
    names: tuple[str, ...]
    text: str
    tail: tuple[str, ...]
    output: str | None
    def __init__(self, message: str, names: Sequence[str] = (), text: str = "", tail: Sequence[str] = ()) -> None: ...
    @property
    @deprecated("use .text")
    def line(self) -> str: ...

class Closed(SessionError, EOFError):
    names: tuple[str, ...]
    text: str
    tail: tuple[str, ...]
    output: str | None
    def __init__(self, message: str, names: Sequence[str] = (), text: str = "", tail: Sequence[str] = ()) -> None: ...
    @property
    @deprecated("use .text")
    def line(self) -> str: ...

@dataclass(frozen=True)
class ConfigLine:
    line: str
    output: str
    error: Refusal | None = None

@dataclass(frozen=True)
class ConfigResult:
    lines: tuple[ConfigLine, ...]
    applied: tuple[str, ...]
    failed: tuple[int, str, Refusal] | None
    aborted: bool
    @property
    def ok(self) -> bool: ...

class ConfigFailed(SessionError):
    result: ConfigResult
    def __init__(self, result: ConfigResult, shown_line: str | None = None) -> None: ...

class ConnectFailed(SessionError, ConnectionError):
    host: str
    port: int
    def __init__(self, host: str, port: int, cause: BaseException) -> None: ...

class LoginError(SessionError):
    reason: str
    text: str
    output: str | None
    def __init__(self, reason: str, text: str = "") -> None: ...
    @property
    @deprecated("use .text")
    def line(self) -> str: ...

class LoginFailed(LoginError): ...
class PasswordChange(LoginError): ...
class HostKeyUnknown(LoginError): ...
class HostKeyChanged(LoginError): ...
class Unexpected(LoginError): ...

@dataclass(frozen=True)
class Refusal:
    line: int
    text: str
    pattern: str
    platform: str | None

@dataclass(frozen=True)
class Result:
    output: str
    prompt: str
    events: tuple[Event, ...]
    elapsed: float
    truncated: bool
    errors: tuple[Refusal, ...] = ()
    status: int | None = None
    @property
    def ok(self) -> bool: ...

class CommandFailed(SessionError):
    command: str | Buffer
    error: Refusal | None
    result: Result
    def __init__(self, command: str | Buffer, error: Refusal | None, result: Result,
                 shown_command: str | None = None) -> None: ...

class _Base:
    @property
    def events(self) -> tuple[Event, ...]: ...
    @property
    def prompt(self) -> str | None: ...
    @property
    def prompts(self) -> tuple[str, ...]: ...
    def watch(self, name: str, text: str | re.Pattern[str], *, kind: _Kind = "other") -> None: ...
    @property
    def patterns(self) -> tuple[str, ...]: ...
    @property
    def pid(self) -> int | None: ...
    @property
    def exitstatus(self) -> int | None: ...

_Log = Callable[[str, Any], object] | IO[bytes] | TextIO
_Path = str | PathLike[str]
_Record = str | PathLike[str] | IO[bytes] | TextIO
_Source = str | PathLike[str] | IO[bytes] | TextIO | Iterable[str | bytes]

class Session(_Base):
    read_size: int
    def __init__(self, transport: int | _ChannelLike | _HasFileno | _OwnTransport, patterns: _Patterns | None = None, *,
                 clean: bool = True, newline: str = "\n", log: _Log | None = None,
                 log_raw: bool = False, errors: _Errors | None = None,
                 record: _Record | None = None) -> None: ...
    @classmethod
    def spawn(cls, argv: Sequence[str | bytes], *, env: Mapping[str, str] | None = None,
              dimensions: tuple[int, int] = (24, 80), patterns: _Patterns | None = None,
              clean: bool = True, newline: str = "\n", log: _Log | None = None,
              log_raw: bool = False, errors: _Errors | None = None, record: _Record | None = None) -> Self: ...
    @classmethod
    def telnet(cls, host: str, port: int = 23, *, timeout: float | None = 10.0,
               dimensions: tuple[int, int] = (24, 80), term: str = "vt100", patterns: _Patterns | None = None,
               clean: bool = True, newline: str = "\r\n", log: _Log | None = None, log_raw: bool = False,
               errors: _Errors | None = None, record: _Record | None = None) -> Self: ...
    @classmethod
    def ssh(cls, host: str, port: int = 22, *, username: str | None = None, password: str | bytes | None = None,
            known_hosts: _Path | None = "~/.ssh/known_hosts", accept_new_host_key: bool = False,
            timeout: float | None = 30.0, dimensions: tuple[int, int] = (24, 80), term: str = "vt100",
            patterns: _Patterns | None = None, clean: bool = True, newline: str = "\n", log: _Log | None = None,
            log_raw: bool = False, errors: _Errors | None = None, wake: float | None = None,
            client_keys: Sequence[_Path] | None = (), agent_path: _Path | tuple[()] | None = (),
            passphrase: str | bytes | None = None, record: _Record | None = None) -> Self: ...
    @classmethod
    def replay(cls, source: _Source, *, speed: float | None = None, secrets: Iterable[str | bytes] = (),
               session: int = 0, patterns: _Patterns | None = None, clean: bool = True, log: _Log | None = None,
               log_raw: bool = False, errors: _Errors | None = None, record: _Record | None = None) -> Self: ...
    def expect(self, *names: str, timeout: float | None = 30.0, settle: float | None = None) -> Event: ...
    def send(self, data: Buffer | str, *, secret: bool = False, timeout: float | None = 30.0) -> None: ...
    def sendline(self, text: Buffer | str = "", *, secret: bool = False, timeout: float | None = 30.0) -> None: ...
    def send_break(self, *, timeout: float | None = 10.0) -> None: ...
    def login(self, username: str | None = None, password: str | bytes | None = None, *,
              timeout: float | None = 30.0, accept_new_host_key: bool = False,
              kinds: Mapping[str, _Kind] | None = None, answers: Mapping[str, str | Buffer] | None = None,
              wake: float | None = None) -> Event: ...
    def elevate(self, command: str, password: str | bytes | None = None, *,
                 timeout: float | None = 30.0) -> Event: ...
    def learn_prompt(self, *, timeout: float | None = 10.0) -> str: ...
    def interrupt(self, data: Buffer | str = b"\x03", *, timeout: float | None = 10.0) -> str: ...
    def run(self, command: Buffer | str, *, timeout: float | None = 30.0,
            answers: Mapping[str, str | Buffer] | None = None, pager: str | Buffer | None = " ",
            pager_end: str | Buffer | None = "q", max_output: int = 67108864, check: bool = False,
            errors: _Errors | None = None, status: bool = False) -> Result: ...
    def configure(self, lines: str | Iterable[str], *, enter: str | None = "configure terminal",
                  leave: str | None = "end", commit: str | None = None, abort: str | None = None,
                  stop_on_error: bool = True, timeout: float | None = 30.0, errors: _Errors | None = None,
                  secrets: Iterable[str | Buffer] = ()) -> ConfigResult: ...
    def close(self) -> None: ...
    def __enter__(self) -> Self: ...
    def __exit__(self, *exc: object) -> None: ...

class AsyncSession(_Base):
    read_size: int
    def __init__(self, reader: _StreamReader, writer: _StreamWriter, patterns: _Patterns | None = None, *,
                 clean: bool = True, newline: str = "\n", log: _Log | None = None,
                 log_raw: bool = False, errors: _Errors | None = None,
                 record: _Record | None = None) -> None: ...
    @classmethod
    def spawn(cls, argv: Sequence[str | bytes], *, env: Mapping[str, str] | None = None,
              dimensions: tuple[int, int] = (24, 80), patterns: _Patterns | None = None,
              clean: bool = True, newline: str = "\n", log: _Log | None = None,
              log_raw: bool = False, errors: _Errors | None = None, record: _Record | None = None) -> Self: ...
    @classmethod
    async def telnet(cls, host: str, port: int = 23, *, timeout: float | None = 10.0,
                     dimensions: tuple[int, int] = (24, 80), term: str = "vt100", patterns: _Patterns | None = None,
                     clean: bool = True, newline: str = "\r\n", log: _Log | None = None,
                     log_raw: bool = False, errors: _Errors | None = None, record: _Record | None = None) -> Self: ...
    @classmethod
    async def ssh(cls, host: str, port: int = 22, *, username: str | None = None,
                  password: str | bytes | None = None, known_hosts: _Path | None = "~/.ssh/known_hosts",
                  accept_new_host_key: bool = False, timeout: float | None = 30.0,
                  dimensions: tuple[int, int] = (24, 80), term: str = "vt100", patterns: _Patterns | None = None,
                  clean: bool = True, newline: str = "\n", log: _Log | None = None, log_raw: bool = False,
                  errors: _Errors | None = None, wake: float | None = None,
                  client_keys: Sequence[Any] | None = (), agent_path: _Path | tuple[()] | None = (),
                  passphrase: str | bytes | None = None, record: _Record | None = None) -> Self: ...
    @classmethod
    def replay(cls, source: _Source, *, speed: float | None = None, secrets: Iterable[str | bytes] = (),
               session: int = 0, patterns: _Patterns | None = None, clean: bool = True, log: _Log | None = None,
               log_raw: bool = False, errors: _Errors | None = None, record: _Record | None = None) -> Self: ...
    async def expect(self, *names: str, timeout: float | None = 30.0, settle: float | None = None) -> Event: ...
    async def send(self, data: Buffer | str, *, secret: bool = False, timeout: float | None = 30.0) -> None: ...
    async def sendline(self, text: Buffer | str = "", *, secret: bool = False,
                       timeout: float | None = 30.0) -> None: ...
    async def send_break(self, *, timeout: float | None = 10.0) -> None: ...
    async def login(self, username: str | None = None, password: str | bytes | None = None, *,
                    timeout: float | None = 30.0, accept_new_host_key: bool = False,
                    kinds: Mapping[str, _Kind] | None = None, answers: Mapping[str, str | Buffer] | None = None,
                    wake: float | None = None) -> Event: ...
    async def elevate(self, command: str, password: str | bytes | None = None, *,
                       timeout: float | None = 30.0) -> Event: ...
    async def learn_prompt(self, *, timeout: float | None = 10.0) -> str: ...
    async def interrupt(self, data: Buffer | str = b"\x03", *, timeout: float | None = 10.0) -> str: ...
    async def run(self, command: Buffer | str, *, timeout: float | None = 30.0,
                  answers: Mapping[str, str | Buffer] | None = None, pager: str | Buffer | None = " ",
                  pager_end: str | Buffer | None = "q", max_output: int = 67108864, check: bool = False,
            errors: _Errors | None = None, status: bool = False) -> Result: ...
    async def configure(self, lines: str | Iterable[str], *, enter: str | None = "configure terminal",
                        leave: str | None = "end", commit: str | None = None, abort: str | None = None,
                        stop_on_error: bool = True, timeout: float | None = 30.0, errors: _Errors | None = None,
                        secrets: Iterable[str | Buffer] = ()) -> ConfigResult: ...
    async def close(self) -> None: ...
    async def __aenter__(self) -> Self: ...
    async def __aexit__(self, *exc: object) -> None: ...
