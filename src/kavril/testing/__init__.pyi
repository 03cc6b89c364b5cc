from collections.abc import Callable, Iterable, Mapping
from os import PathLike
from types import TracebackType
from typing import IO, Any, Protocol, Self, TextIO, type_check_only

__all__ = ["FakeDevice", "NoRecording", "Replay", "ReplayExhausted", "ReplayMismatch"]

_Source = str | PathLike[str] | IO[bytes] | TextIO | Iterable[str | bytes]

class ReplayMismatch(AssertionError):
    step: int | None
    expected: str | None
    sent: str | None
    tail: tuple[str, ...]
    def __init__(self, message: str, step: int | None = None, expected: str | None = None, sent: str | None = None,
                 tail: Iterable[str] = ()) -> None: ...

class ReplayExhausted(ReplayMismatch): ...

class NoRecording(LookupError): ...

class Replay:
    where: str
    transport: str | None
    dimensions: tuple[int, int] | None
    newline: str
    speed: float | None
    def __init__(self, source: _Source, *, speed: float | None = None, secrets: Iterable[str | bytes] = (),
                 session: int = 0) -> None: ...
    def streams(self) -> tuple[Any, Any]: ...
    @property
    def done(self) -> bool: ...
    @property
    def unsent(self) -> list[tuple[int, str | None]]: ...

@type_check_only
class _Dialogue(Protocol):
    device: FakeDevice
    hostname: str
    mode: str
    page: int | None
    sent: list[str]
    config: list[str]
    user: str | None
    ended: bool
    @property
    def prompt(self) -> str: ...

_Output = str | Callable[[str, _Dialogue], str | None]
_Question = tuple[str, str | bytes] | tuple[str, str | bytes, _Output | tuple[Any, ...]]

@type_check_only
class _Server:
    device: FakeDevice
    host: str
    port: int
    @property
    def errors(self) -> list[Exception]: ...
    def close(self) -> None: ...
    def __enter__(self) -> Self: ...
    def __exit__(self, kind: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None: ...

@type_check_only
class _AsyncServer:
    device: FakeDevice
    host: str
    port: int
    errors: list[Exception]
    async def start(self) -> Self: ...
    async def close(self) -> None: ...
    async def __aenter__(self) -> Self: ...
    async def __aexit__(self, kind: type[BaseException] | None, exc: BaseException | None,
                        tb: TracebackType | None) -> None: ...

class FakeDevice:
    prompt: str
    commands: Mapping[str, _Output]
    pager: int | None
    errors: str
    modes: dict[str, str]
    newline: str
    echo: bool
    banner: str
    delay: float | dict[str, float]
    dialogues: list[_Dialogue]
    def __init__(self, *, prompt: str = "router1#", login: tuple[str, str] | str | None = None,
                 enable: str | None = None, commands: Mapping[str, _Output] | None = None, pager: int | None = None,
                 errors: str = ..., questions: Mapping[str, _Question] | None = None,
                 refuse: Iterable[str] | Callable[[str, _Dialogue], object] = (),
                 modes: Mapping[str, str] | None = None, newline: str = "\r\n", echo: bool = True, banner: str = "",
                 delay: float | Mapping[str, float] = 0.0) -> None: ...
    @property
    def sent(self) -> list[str]: ...
    @property
    def config(self) -> list[str]: ...
    def streams(self) -> tuple[Any, Any]: ...
    def _kavril_io(self, asynchronous: bool) -> Any: ...
    def serve(self, host: str = "127.0.0.1", port: int = 0) -> _Server: ...
    def serve_async(self, host: str = "127.0.0.1", port: int = 0) -> _AsyncServer: ...
