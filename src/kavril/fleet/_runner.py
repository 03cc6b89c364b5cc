"""Running a job on many hosts at once on one event loop: bounded, paced,
each host apart from the others."""

import asyncio as _asyncio
import dataclasses as _dataclasses
import io as _io
import os as _os
import resource as _resource
import time as _time
from typing import Any as _Any

from kavril.fleet import _connect, _files
from kavril.fleet._host import Host
from kavril.fleet._results import HostResult, Summary
from kavril.fleet._secrets import SecretError
from kavril.session import (Closed, CommandFailed, ConfigFailed, ConnectFailed, HostKeyChanged, HostKeyUnknown,
                            LoginError, LoginFailed, PasswordChange, Timeout)


class FleetError(RuntimeError):
    """A run that cannot start: its hosts would not fit the process's
    limits, or its settings contradict each other."""


@_dataclasses.dataclass(frozen=True)
class Job:
    """What each host does once logged in: `kind` "login" (nothing),
    "run" (`payload` the commands), "configure" (`payload` the lines) or
    "each" (`payload` the coroutine function job(session, host)); `options`
    the keyword arguments of run() or configure(). `changes`: whether doing
    it twice could change a device twice (a run elsewhere that lost its
    worker is then not done again)."""

    kind: str
    payload: _Any = None
    options: dict = _dataclasses.field(default_factory=dict)

    @property
    def changes(self):
        """Whether the job may change devices (configure, each): such a batch never runs twice."""
        return self.kind in ("configure", "each")


@_dataclasses.dataclass(frozen=True)
class Settings:
    """How a run goes, the same wherever its hosts run (all of it pickles;
    no secret is in it)."""

    forks: int = 100
    connect_rate: float | None = 20.0
    timeout: float | None = 30.0
    retries: int = 0
    backoff: float = 1.0
    logs: str | None = None
    logs_back: bool = False
    file_mode: int = _files.FILE_MODE
    dir_mode: int = _files.DIR_MODE
    patterns: _Any = None
    record: str | None = None
    replay: str | None = None

    def __post_init__(self):
        if self.record is not None and self.replay is not None:
            raise ValueError("record and replay cannot go together: a replay's recording is the one it plays")
        if not isinstance(self.forks, int) or self.forks < 1:
            raise ValueError(f"forks must be a positive int, not {self.forks!r}")
        if self.connect_rate is not None and not self.connect_rate > 0:
            raise ValueError(f"connect_rate must be positive or None, not {self.connect_rate!r}")
        if not isinstance(self.retries, int) or self.retries < 0:
            raise ValueError(f"retries must be an int >= 0, not {self.retries!r}")


# File descriptors a session holds: a pty's master (and its child's pidfd
# where asyncio uses one), or one socket; and what the process keeps besides.
_FDS = {"ssh": 2, "command": 2, "telnet": 1, "asyncssh": 1}
_SPARE = 64


def fit_descriptors(hosts, forks):
    """Raises the soft limit of open files to what `forks` sessions need (up
    to the hard limit); FleetError when even that is too little."""
    per = max((_FDS[h.transport] for h in hosts), default=1)
    need = min(forks, len(hosts)) * per + _SPARE + (1 if any(h.transport != "telnet" for h in hosts) else 0)
    soft, hard = _resource.getrlimit(_resource.RLIMIT_NOFILE)
    if soft == _resource.RLIM_INFINITY or need <= soft:
        return
    if hard != _resource.RLIM_INFINITY and need > hard:
        raise FleetError(f"{min(forks, len(hosts))} sessions at once need about {need} open files, and this "
                         f"process may have {hard} (ulimit -Hn): lower forks to {max(1, (hard - _SPARE) // per)}")
    _resource.setrlimit(_resource.RLIMIT_NOFILE, (need if hard == _resource.RLIM_INFINITY else hard, hard))


class _Pacer:
    """New connections no faster than `rate` a second, in turn."""

    def __init__(self, rate):
        self.gap = 0.0 if rate is None else 1.0 / rate
        self.next = 0.0

    async def wait(self):
        if not self.gap:
            return
        now = _time.monotonic()
        at = max(now, self.next)
        self.next = at + self.gap
        if at > now:
            await _asyncio.sleep(at - now)


def _line(text):
    return " ".join(str(text).split())


def _classify(exc, logged_in):
    """(status, reason) of what a host raised."""
    if isinstance(exc, (LoginFailed, PasswordChange, HostKeyUnknown, HostKeyChanged)):
        return "auth", _line(f"{type(exc).__name__}: {exc}")
    if isinstance(exc, (CommandFailed, ConfigFailed)):
        return "failed", _line(exc)
    if isinstance(exc, ConnectFailed):
        return "unreachable", _line(exc)
    if isinstance(exc, (Timeout, TimeoutError)):
        return "timeout", _line(f"no answer within the timeout: {exc}" if str(exc) else "no answer within the timeout")
    if isinstance(exc, Closed) and not logged_in:
        return "unreachable", _line(f"closed before the login ended: {exc}")
    if isinstance(exc, Closed):
        return "error", _line(f"closed: {exc}")
    if isinstance(exc, SecretError):
        return "error", _line(exc)
    if isinstance(exc, LoginError):
        return "error", _line(f"{type(exc).__name__}: {exc}")
    if isinstance(exc, OSError) and not logged_in:
        return "unreachable", _line(f"{type(exc).__name__}: {exc}")
    return "error", _line(f"{type(exc).__name__}: {exc}")


async def _job(session, host, job, timeout):
    """(status, reason, fields of the HostResult) of the job on a logged-in session."""
    if job.kind == "login":
        return "ok", "", {}
    if job.kind == "run":
        options = {"timeout": timeout, **job.options}
        results, reason = [], ""
        for command in job.payload:
            result = await session.run(command, **options)
            results.append(result)
            if not result.ok and not reason:
                error = result.errors[0].text if result.errors else f"exit status {result.status}"
                reason = _line(f"{command}: {error}")
        return ("failed" if reason else "ok"), reason, {"results": tuple(results)}
    if job.kind == "configure":
        options = {"timeout": timeout, **job.options}
        try:
            config = await session.configure(job.payload, **options)
        except ConfigFailed as exc:  # stop_on_error: the result, refused line and all
            config = exc.result
        if config.ok:
            return "ok", "", {"config": config}
        number, line, refusal = config.failed
        return "failed", _line(f"line {number} {line!r}: {refusal.text}"), {"config": config}
    value = await job.payload(session, host)
    return "ok", "", {"value": value}


class _Recording:
    """A host's recording file, made when the session writes its first line:
    a host that could not be reached leaves none."""

    def __init__(self, path, mode):
        self.path, self.mode, self.file = path, mode, None

    def write(self, data):
        if self.file is None:
            self.file = _files.open_private(self.path, self.mode, binary=True)
        self.file.write(data)

    def close(self):
        if self.file is not None:
            self.file.close()


async def run_host(host, job, settings, pacer=None):
    """One host from connection to close; never raises but for cancellation."""
    timeout = settings.timeout if host.timeout is None else host.timeout
    start = _time.monotonic()
    transcript = log = None
    attempts, fields = 0, {}
    logged_in = False
    if settings.logs is not None and settings.logs_back:
        log = _io.StringIO()
    elif settings.logs is not None:
        transcript = _os.path.join(settings.logs, _files.file_name(host.name) + ".log")
    out = None
    try:
        if transcript is not None:
            out = _files.open_private(transcript, settings.file_mode)
        while True:
            attempts += 1
            session = record = None
            if settings.record is not None:
                record = _Recording(_os.path.join(settings.record, _connect.recording_name(host)), settings.file_mode)
            try:
                if pacer is not None and settings.replay is None:
                    await pacer.wait()
                session = await _connect.open_session(host, timeout, out if out is not None else log,
                                                      settings.patterns, record, settings.replay)
                logged_in = True
                status, reason, fields = await _job(session, host, job, timeout)
                error = None
            except Exception as exc:
                status, reason = _classify(exc, logged_in)
                error = exc
            finally:
                if session is not None:
                    try:
                        await session.close()
                    except Exception:
                        pass
                if record is not None:
                    record.close()
            if status != "unreachable" or attempts > settings.retries:  # a refused login is never tried again
                break
            await _asyncio.sleep(settings.backoff * 2 ** (attempts - 1))
    except OSError as exc:  # the transcript's file
        status, reason, error = "error", _line(f"cannot write the transcript: {exc}"), exc
    finally:
        if out is not None:
            out.close()
    return HostResult(name=host.name, status=status, reason=reason, error=error, elapsed=_time.monotonic() - start,
                      transcript=transcript, log=None if log is None else log.getvalue(), attempts=attempts, **fields)


async def stream(settings, job, hosts):
    """The local runner: HostResults as hosts finish. Closed early (a break,
    a cancelled task, Ctrl-C), it cancels every host still going; each
    closes its session on the way out."""
    hosts = list(hosts)
    fit_descriptors(hosts, settings.forks)
    if settings.logs is not None and not settings.logs_back:
        _files.make_dir(settings.logs, settings.dir_mode)
    if settings.record is not None:
        _files.make_dir(settings.record, settings.dir_mode)
    pacer = _Pacer(settings.connect_rate)
    gate = _asyncio.Semaphore(settings.forks)
    done = _asyncio.Queue()

    async def one(host):
        async with gate:
            result = await run_host(host, job, settings, pacer)
        done.put_nowait(result)

    tasks = [_asyncio.create_task(one(host), name=f"kavril host {host.name}") for host in hosts]
    try:
        for _ in tasks:
            yield await done.get()
    finally:
        for task in tasks:
            task.cancel()
        await _asyncio.gather(*tasks, return_exceptions=True)


class Local:
    """Runs hosts on this process's event loop (the default executor)."""

    def stream(self, settings, job, hosts):
        """The hosts' results as they finish, run in this process."""
        return stream(settings, job, hosts)


def run_batch(settings, job, hosts):
    """A batch of hosts on a fresh event loop, to the end: what a task on
    another machine (a Dask worker) runs. Returns the HostResults."""

    async def collect():
        return [result async for result in stream(settings, job, hosts)]

    return _asyncio.run(collect())


class Run:
    """A run under way: `async for result in run` gives HostResults as hosts
    finish; `await run` runs to the end and gives the Summary (also
    `run.summary` once the iteration ends, however it ends)."""

    def __init__(self, settings, job, hosts, executor):
        self.settings, self.job, self.hosts = settings, job, tuple(hosts)
        self.executor = Local() if executor is None else executor
        self.summary = None
        self._started = False
        self._iterator = None

    async def _iterate(self):
        if self._started:
            raise RuntimeError("a run goes once: make another with the fleet")
        self._started = True
        start = _time.monotonic()
        results = []
        results_of = self.executor.stream(self.settings, self.job, self.hosts)
        try:
            async for result in results_of:
                results.append(result)
                yield result
        finally:
            await results_of.aclose()
            self.summary = Summary(tuple(results), _time.monotonic() - start)

    def __aiter__(self):
        self._iterator = self._iterate()
        return self._iterator

    async def aclose(self):
        """Stops the hosts still going, as leaving the iteration early does
        once the loop gets to it: `async with fleet.run(...) as run:` calls
        it at the block's end, so that a `break` stops them at once."""
        if self._iterator is not None:
            await self._iterator.aclose()

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        await self.aclose()

    async def _to_end(self):
        async for _ in self:
            pass
        return self.summary

    def __await__(self):
        return self._to_end().__await__()


class Fleet:
    """Jobs on the hosts of an inventory (or any iterable of Hosts): each
    host connects, logs in, elevates where its vars say so, does the job
    and closes, `forks` hosts at once, new connections no faster than
    `connect_rate` a second (None: unpaced). `timeout` bounds each step of a
    host (connecting, the login, each command) where the host has none of
    its own. A host that cannot be reached is tried `retries` more times,
    `backoff` seconds apart and doubling; a refused login never is. `logs`:
    a folder for a masked transcript per host (made 0700, files 0600, or
    `dir_mode`/`file_mode`). `record`: a folder for each host's recording
    (kavril.session's record=), named as its transcript is, `HOST.jsonl`;
    `replay`: such a folder, whose recordings the hosts' sessions play
    instead of their far ends (no device contacted, no pacing; a host
    without one is an "error", NoRecording)."""

    def __init__(self, hosts, *, forks=100, connect_rate=20.0, timeout=30.0, retries=0, backoff=1.0, logs=None,
                 logs_back=False, file_mode=_files.FILE_MODE, dir_mode=_files.DIR_MODE, patterns=None, record=None,
                 replay=None):
        self.hosts = tuple(hosts)
        for host in self.hosts:
            if not isinstance(host, Host):
                raise TypeError(f"a fleet runs Hosts, not {type(host).__name__}")
        self.settings = Settings(forks=forks, connect_rate=connect_rate, timeout=timeout, retries=retries,
                                 backoff=backoff, logs=None if logs is None else _os.fspath(logs),
                                 logs_back=logs_back, file_mode=file_mode, dir_mode=dir_mode, patterns=patterns,
                                 record=None if record is None else _os.fspath(record),
                                 replay=None if replay is None else _os.fspath(replay))

    def login(self, *, executor=None):
        """Logs in to every host and out again: who is reachable, who refuses."""
        return Run(self.settings, Job("login"), self.hosts, executor)

    def run(self, commands, *, executor=None, **options):
        """run() of each command in turn on every host (`options` are
        run()'s: timeout, answers, pager, errors, status...). A host whose
        command is refused is "failed"; its other commands still run."""
        if isinstance(commands, (str, bytes)):
            commands = (commands,)
        return Run(self.settings, Job("run", tuple(commands), options), self.hosts, executor)

    def configure(self, lines, *, executor=None, **options):
        """configure() of `lines` on every host (`options` are configure()'s)."""
        if not isinstance(lines, (str, bytes)):
            lines = tuple(lines)
        return Run(self.settings, Job("configure", lines, options), self.hosts, executor)

    def each(self, job, *, executor=None):
        """`await job(session, host)` on every host; its value is the
        HostResult's `value`."""
        if not callable(job):
            raise TypeError("each() takes a coroutine function job(session, host)")
        return Run(self.settings, Job("each", job), self.hosts, executor)
