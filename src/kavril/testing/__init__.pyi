from collections.abc import Iterable
from os import PathLike
from typing import IO, Any, TextIO

__all__ = ["NoRecording", "Replay", "ReplayExhausted", "ReplayMismatch"]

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
