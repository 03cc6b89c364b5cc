import os
from collections.abc import AsyncIterator, Awaitable, Callable, Generator, Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, Protocol, Self, type_check_only

from kavril.session import AsyncSession, ConfigResult, Result

__all__ = ["STATUSES", "TRANSPORTS", "DaskExecutor", "Fleet", "FleetError", "Host", "HostResult", "Inventory", "InventoryError",
           "Job", "Local", "Run", "Secret", "SecretError", "Settings", "Summary", "run_batch"]

STATUSES: tuple[str, ...]
TRANSPORTS: tuple[str, ...]

class SecretError(ValueError): ...

class Secret:
    def __init__(self, kind: str, where: str | None, value: Any = None) -> None: ...
    @classmethod
    def env(cls, name: str) -> Self: ...
    @classmethod
    def file(cls, path: str | Any) -> Self: ...
    @classmethod
    def value(cls, text: str | bytes) -> Self: ...
    @classmethod
    def call(cls, function: Callable[[], str | bytes]) -> Self: ...
    @property
    def kind(self) -> str: ...
    @property
    def portable(self) -> bool: ...
    def get(self) -> str | bytes: ...
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

@dataclass(frozen=True)
class Host:
    name: str
    host: str = ""
    port: int | None = None
    transport: str = "ssh"
    username: str | None = None
    password: Secret | None = None
    elevate: str | None = None
    elevate_password: Secret | None = None
    platform: str | None = None
    newline: str | None = None
    wake: float | None = None
    accept_new_host_key: bool = False
    timeout: float | None = None
    command: tuple[str, ...] | None = None
    groups: tuple[str, ...] = ()
    vars: dict[str, Any] = ...
    def __post_init__(self) -> None: ...
    @classmethod
    def from_vars(cls, name: str, vars: Mapping[str, Any], groups: Iterable[str] = ()) -> Self: ...

_PasswordLike = str | bytes | Secret | Callable[[], str | bytes] | None

class InventoryError(ValueError): ...

class Inventory:
    hosts: dict[str, Host]
    groups: dict[str, tuple[str, ...]]
    source: str | None
    def __init__(self, hosts: Iterable[Host], groups: Mapping[str, Iterable[str]] | None = None, *,
                 source: str | None = None, password: _PasswordLike = None,
                 elevate_password: _PasswordLike = None) -> None: ...
    @classmethod
    def load(cls, path: str | os.PathLike[str], *, password: _PasswordLike = None,
             elevate_password: _PasswordLike = None) -> Self: ...
    @classmethod
    def from_hosts(cls, hosts: Iterable[Mapping[str, Any]], *, password: _PasswordLike = None,
                   elevate_password: _PasswordLike = None) -> Self: ...
    def select(self, pattern: str) -> Self: ...
    def __iter__(self) -> Iterator[Host]: ...
    def __len__(self) -> int: ...
    def __getitem__(self, name: str) -> Host: ...

class FleetError(RuntimeError): ...

@dataclass(frozen=True)
class HostResult:
    name: str
    status: str
    reason: str = ""
    results: tuple[Result, ...] = ()
    config: ConfigResult | None = None
    value: Any = None
    error: BaseException | None = None
    elapsed: float = 0.0
    transcript: str | None = None
    log: str | None = None
    attempts: int = 1
    def __post_init__(self) -> None: ...
    @property
    def ok(self) -> bool: ...
    def to_json(self) -> dict[str, Any]: ...

@dataclass(frozen=True)
class Summary:
    results: tuple[HostResult, ...]
    elapsed: float = 0.0
    @property
    def counts(self) -> dict[str, int]: ...
    @property
    def failed(self) -> tuple[HostResult, ...]: ...
    @property
    def ok(self) -> bool: ...
    def slowest(self, n: int = 5) -> tuple[HostResult, ...]: ...
    def __getitem__(self, name: str) -> HostResult: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[HostResult]: ...

@dataclass(frozen=True)
class Job:
    kind: str
    payload: Any = None
    options: dict[str, Any] = ...
    @property
    def changes(self) -> bool: ...

@dataclass(frozen=True)
class Settings:
    forks: int = 100
    connect_rate: float | None = 20.0
    timeout: float | None = 30.0
    retries: int = 0
    backoff: float = 1.0
    logs: str | None = None
    logs_back: bool = False
    file_mode: int = 0o600
    dir_mode: int = 0o700
    patterns: Any = None
    record: str | None = None
    replay: str | None = None
    def __post_init__(self) -> None: ...

@type_check_only
class _Executor(Protocol):
    def stream(self, settings: Settings, job: Job, hosts: Sequence[Host], /) -> AsyncIterator[HostResult]: ...

class Local:
    def stream(self, settings: Settings, job: Job, hosts: Sequence[Host]) -> AsyncIterator[HostResult]: ...

class DaskExecutor:
    def __init__(self, client_or_address: Any, *, batch_size: int = 25, security: Any = None) -> None: ...
    def stream(self, settings: Settings, job: Job, hosts: Sequence[Host]) -> AsyncIterator[HostResult]: ...

def run_batch(settings: Settings, job: Job, hosts: Sequence[Host]) -> list[HostResult]: ...

class Run:
    settings: Settings
    job: Job
    hosts: tuple[Host, ...]
    executor: _Executor
    summary: Summary | None
    def __init__(self, settings: Settings, job: Job, hosts: Iterable[Host], executor: _Executor | None) -> None: ...
    def __aiter__(self) -> AsyncIterator[HostResult]: ...
    def __await__(self) -> Generator[Any, None, Summary]: ...
    async def aclose(self) -> None: ...
    async def __aenter__(self) -> Self: ...
    async def __aexit__(self, *exc: object) -> None: ...

_Job = Callable[[AsyncSession, Host], Awaitable[Any]]

class Fleet:
    hosts: tuple[Host, ...]
    settings: Settings
    def __init__(self, hosts: Iterable[Host], *, forks: int = 100, connect_rate: float | None = 20.0,
                 timeout: float | None = 30.0, retries: int = 0, backoff: float = 1.0, logs: str | Any | None = None,
                 logs_back: bool = False, file_mode: int = 0o600, dir_mode: int = 0o700,
                 patterns: Mapping[str, Any] | None = None, record: str | os.PathLike[str] | None = None,
                 replay: str | os.PathLike[str] | None = None) -> None: ...
    def login(self, *, executor: _Executor | None = None) -> Run: ...
    def run(self, commands: str | Iterable[str], *, executor: _Executor | None = None, **options: Any) -> Run: ...
    def configure(self, lines: str | Iterable[str], *, executor: _Executor | None = None, **options: Any) -> Run: ...
    def each(self, job: _Job, *, executor: _Executor | None = None) -> Run: ...
