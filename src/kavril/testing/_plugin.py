"""The pytest plugin (registered by the package, entry point group pytest11):
a test that uses the `kavril_replay` fixture (or the marker of that name)
has every session it opens recorded with --kavril-record, against the real
far ends, into recordings/<module>/<test>.jsonl beside its module; run
without the option, the same sessions are replayed from that file, and a
connection attempt fails the test.

Only pytest imports this module: kavril.testing does not need pytest.
"""

import inspect
import io
import json
import os
import socket
import sys

import pytest


def _not_rewritten():
    # pytest rewrites the asserts of every module in a plugin's distribution,
    # which puts its names into their namespaces: kavril's modules are left
    # as they are (only this one and the two packages above it came in first).
    for hook in sys.meta_path:
        marked = getattr(hook, "_must_rewrite", None)
        if isinstance(marked, set) and "kavril" in marked:
            marked.discard("kavril")
            getattr(hook, "_marked_for_rewrite_cache", {}).clear()


_not_rewritten()

from kavril.fleet._files import file_name  # noqa: E402
from kavril.session import AsyncSession, Session  # noqa: E402
from kavril.testing import Replay  # noqa: E402
from kavril.testing._open import NoRecording, async_ssh_replayed, replayed, ssh_replayed  # noqa: E402

OPTION = "--kavril-record"
_MODES = ("all", "missing")
_OPENERS = ("spawn", "telnet", "ssh")
_STATE: pytest.StashKey["KavrilReplay"] = pytest.StashKey()
_REPORT: pytest.StashKey[pytest.TestReport] = pytest.StashKey()


def pytest_addoption(parser):
    group = parser.getgroup("kavril", "kavril recordings")
    group.addoption(OPTION, nargs="?", const="all", default=None, choices=_MODES, dest="kavril_record",
                    help="record the sessions of the tests that use kavril_replay, against the real far ends "
                         f"(all of them; {OPTION}=missing: those with no recording yet); without it they are "
                         "replayed from their recordings")


def pytest_configure(config):
    config.addinivalue_line("markers", "kavril_replay: the test's sessions are recorded with --kavril-record and "
                                       "replayed from recordings/<module>/<test>.jsonl otherwise")


def pytest_collection_modifyitems(items):
    # The marker's tests get the fixture first, so that their other
    # fixtures' sessions are taken too.
    for item in items:
        if item.get_closest_marker("kavril_replay") is not None and "kavril_replay" not in item.fixturenames:
            item.fixturenames.insert(0, "kavril_replay")


@pytest.hookimpl(wrapper=True)
def pytest_runtest_makereport(item, call):
    report = yield
    if report.when == "call":
        item.stash[_REPORT] = report
    return report


@pytest.hookimpl(wrapper=True)
def pytest_runtest_call(item):
    # What the test did offline is judged once it has run: the code under
    # test may have caught the refusal of a connection (a fleet does).
    try:
        result = yield
    except BaseException as exc:
        state = item.stash.get(_STATE, None)
        if state is not None and state.refused:
            raise pytest.fail.Exception(state.refusals(), pytrace=False) from exc
        raise
    state = item.stash.get(_STATE, None)
    if state is not None:
        problems = state.refusals() or state.unplayed()
        if problems:
            pytest.fail(problems, pytrace=False)
    return result


def recording_path(item):
    """recordings/<module>/<test>.jsonl in the folder of the test's module;
    a class's test is Class.test, a parametrized one keeps its id."""
    module = item.path
    names = item.nodeid.split("::")[1:] or [item.name]
    return module.parent / "recordings" / module.stem / (file_name(".".join(names)) + ".jsonl")


def _sessions_in(path):
    count = 0
    with open(path, "rb") as f:
        for line in f:
            if b'"kavril"' in line:
                try:
                    record = json.loads(line)
                except ValueError:
                    continue
                count += isinstance(record, dict) and record.get("kavril") == "recording"
    return count


class KavrilReplay:
    """The kavril_replay fixture's value: `recording` (whether the test's
    sessions are being recorded, not replayed), `path` (its recording),
    `sessions` (the Replays given, or the recordings' buffers)."""

    def __init__(self, item, mode):
        self.path = recording_path(item)
        self.recording = mode == "all" or (mode == "missing" and not self.path.exists())
        self.sessions = []
        self.refused = []
        self._tees = []

    def __repr__(self):
        return f"<kavril_replay {'recording' if self.recording else 'replaying'} {str(self.path)!r}>"

    # the sessions

    def _recorded(self, options):
        buffer = io.BytesIO()
        self.sessions.append(buffer)
        given = options.get("record")
        if given is not None:
            buffer = _Tee(buffer, given)
            self._tees.append(buffer)
        return {**options, "record": buffer}

    def _replay(self, how):
        n = len(self.sessions)
        shown = os.path.relpath(self.path)
        if not self.path.exists():
            raise self._refuse(f"no recording: {shown} does not exist; run with {OPTION} against the devices to "
                               f"make it ({how}() of session {n})")
        held = _sessions_in(self.path)
        if n >= held:
            raise self._refuse(f"no recording of session {n} ({how}()): {shown} holds {held}; run with {OPTION} "
                               "to record the test again")
        replay = Replay(self.path, session=n)
        self.sessions.append(replay)
        return replay

    def _refuse(self, message):
        self.refused.append(message)
        return NoRecording(message)

    def refusals(self):
        return "\n".join(f"kavril_replay: {m}" for m in dict.fromkeys(self.refused))

    def unplayed(self):
        """What the replayed test left of its recording: sessions not
        opened, sends not made."""
        if self.recording or not self.path.exists():
            return ""
        shown = os.path.relpath(self.path)
        problems = []
        held = _sessions_in(self.path)
        if len(self.sessions) < held:
            problems.append(f"{shown} holds {held} sessions; the test opened {len(self.sessions)}")
        for n, replay in enumerate(self.sessions):
            if replay._io is None:  # never opened
                continue
            sends = replay.unsent
            if sends:
                number, payload = sends[0]
                what = "a break" if payload is None else repr(payload)
                problems.append(f"session {n}: the test ended with {len(sends)} of the recording's sends not made, "
                                f"the first {what} ({shown}:{number})")
        return "\n".join(f"kavril_replay: {p}" for p in problems)

    def _opener(self, how, original):
        async def awaited(cls, *args, **options):
            if self.recording:
                return await original(cls, *args, **self._recorded(options))
            replay = self._replay(how)
            if how == "ssh":
                return await async_ssh_replayed(cls, replay, options)
            return replayed(cls, replay, how, options)

        def called(cls, *args, **options):
            if self.recording:
                return original(cls, *args, **self._recorded(options))
            replay = self._replay(how)
            if how == "ssh":
                return ssh_replayed(cls, replay, options)
            return replayed(cls, replay, how, options)

        opened = awaited if inspect.iscoroutinefunction(original) else called
        opened.__name__ = opened.__qualname__ = how
        opened.__doc__ = original.__doc__
        return opened

    def start(self, monkeypatch):
        for cls in (Session, AsyncSession):
            for how in _OPENERS:
                monkeypatch.setattr(cls, how, classmethod(self._opener(how, cls.__dict__[how].__func__)))
        if not self.recording:
            self._guard(monkeypatch)

    def _guard(self, monkeypatch):
        # Offline, nothing connects but to a unix socket (pytest's own, a
        # local service's).
        state = self

        def guarded(real):
            def connect(sock, address):
                if sock.family != socket.AF_UNIX:
                    raise state._refuse(f"a connection to {address!r} offline; the sessions of the test come from "
                                        f"{os.path.relpath(state.path)} (run with {OPTION} to record them)")
                return real(sock, address)
            return connect

        for name in ("connect", "connect_ex"):
            monkeypatch.setattr(socket.socket, name, guarded(getattr(socket.socket, name)))

    def finish(self, report):
        for tee in self._tees:
            tee.close_given()
        if not self.recording or report is None or not report.passed:
            return  # a failed test's recording would be kept as if it were good: the old one stays
        data = b"".join(buffer.getvalue() for buffer in self.sessions)
        if not data:
            return
        self.path.parent.mkdir(parents=True, exist_ok=True)
        partial = self.path.with_name(f".{self.path.name}.{os.getpid()}")
        fd = os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o644)
        with open(fd, "wb") as f:
            f.write(data)
        os.replace(partial, self.path)


class _Tee:
    """The recording's buffer, and the file or path the code gave as
    record= written as well."""

    def __init__(self, buffer, given):
        self.buffer = buffer
        self._owned = None
        if isinstance(given, (str, bytes, os.PathLike)):
            fd = os.open(given, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o600)
            given = self._owned = open(fd, "wb")
        self._given = given
        self._text = isinstance(given, io.TextIOBase)

    def write(self, data):
        self.buffer.write(data)
        self._given.write(data.decode("utf-8") if self._text else data)

    def flush(self):
        flush = getattr(self._given, "flush", None)
        if callable(flush):
            flush()

    def getvalue(self):
        return self.buffer.getvalue()

    def close_given(self):
        if self._owned is not None:
            self._owned.close()


@pytest.fixture
def kavril_replay(request, monkeypatch):
    """Every session the test opens (Session and AsyncSession's spawn(),
    telnet() and ssh(), a fleet's) recorded with --kavril-record, replayed
    from recordings/<module>/<test>.jsonl otherwise."""
    state = KavrilReplay(request.node, request.config.getoption("kavril_record"))
    request.node.stash[_STATE] = state
    state.start(monkeypatch)
    yield state
    state.finish(request.node.stash.get(_REPORT, None))
