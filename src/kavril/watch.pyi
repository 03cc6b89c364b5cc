import re
from collections.abc import Buffer, Mapping, Sequence
from typing import NamedTuple

__all__ = ["Event", "Watcher"]

class Event(NamedTuple):
    name: str
    line: int
    text: str
    span: tuple[int, int]
    complete: bool
    groups: tuple[str | None, ...] = ()

class Watcher:
    def __init__(self, patterns: Mapping[str, str | re.Pattern[str]] | None = None, *, clean: bool = True) -> None: ...
    @property
    def line(self) -> int: ...
    @property
    def unfinished(self) -> str: ...
    def reopen(self, name: str) -> None: ...
    def add(self, name: str, pattern: str | re.Pattern[str], *, unfinished: bool = True,
            literals: Sequence[str] | None = None) -> None: ...
    @property
    def replaced(self) -> bool: ...
    def feed(self, data: Buffer, /) -> list[Event]: ...
    def close(self) -> list[Event]: ...
