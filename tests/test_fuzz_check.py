"""The fuzz target's check (fuzz/watch_check.py): the Watcher agrees with the
reference on the seed corpus, the inputs decode as documented, and a Watcher
that differs in any of the compared ways is caught."""

import pathlib
import sys

import pytest

from conftest import PURE_PYTHON

FUZZ = pathlib.Path(__file__).resolve().parent.parent / "fuzz"
pytestmark = pytest.mark.skipif(not FUZZ.is_dir(), reason="fuzz/ is not beside the tests")

if FUZZ.is_dir():
    sys.path.insert(0, str(FUZZ))
    import corpus
    import watch_check
    from kavril.watch import Watcher
    from reference import Watcher as Reference

    SEEDS = corpus.seeds()
else:
    SEEDS = {}


def pure_python(test):
    # The tests of the check itself: pure Python, run once.
    for mark in PURE_PYTHON:
        test = mark(test)
    return test


def header(mode, plan):
    return bytes([mode, len(plan) - 1]) + bytes(plan)


# Under every interpreter and build: the Watcher's engine is an extension.
@pytest.mark.parametrize("name", sorted(SEEDS))
def test_the_watcher_agrees_with_the_reference_on_the_seeds(name):
    watch_check.check(SEEDS[name])


class Recorder:
    """A Watcher that records what it is asked."""

    calls = []

    def __init__(self, patterns=None, *, clean=True):
        self.calls.append(("new", None if patterns is None else list(patterns)[-1], clean))
        self.line, self.unfinished, self.replaced = 1, "", False

    def feed(self, data):
        self.calls.append((type(data).__name__, bytes(data)))
        return []

    def close(self):
        self.calls.append(("close",))
        return []

    def add(self, name, pattern, **keywords):
        self.calls.append(("add", name))

    def reopen(self, name):
        self.calls.append(("reopen", name))


RUN = bytes([watch_check.RUN]) if FUZZ.is_dir() else b""
DECODED = {
    "clean, core and host, all at once": (header(0x00, [0]) + b"ab\ncd", [("bytes", b"ab\ncd")]),
    "raw, core set, twos": (header(0x03, [2]) + b"abcde", [("bytes", b"ab"), ("bytes", b"cd"), ("bytes", b"e")]),
    "user's pattern last": (header(0x08, [0]) + b"x", [("bytes", b"x")]),
    "1 KiB feeds": (header(0x00, [0xE0]) + b"y" * 1500, [("bytes", b"y" * 1024), ("bytes", b"y" * 476)]),
    "ops between feeds": (header(0x02, [1, 0xF1, 0xF7, 0xF8, 0xFD]) + b"ab",
                          [("bytes", b"a"), ("reopen", "escape_char"), ("reopen", "no_such_pattern"), ("add", "address"),
                           ("bytes", b""), ("bytes", b"b")]),
    "no feeds in the plan": (header(0x00, [0xF0, 0xFD]) + b"ab",
                             [("reopen", "useracess"), ("bytes", b""), ("bytes", b"ab")]),
    "calls that feed nothing, bounded": (header(0x02, [0xFD, 1]) + b"x" * 300,
                                         [("bytes", b""), ("bytes", b"x")] * 256 + [("bytes", b"x")] * 44),
    "other buffers": (header(0x00, [0xFE, 0xFF]) + b"z" * 100, [("bytearray", b"z" * 64), ("memoryview", b"z" * 36)]),
    "runs": (header(0x04, [0]) + b"a" + RUN + b"\x41\xc3\xa9" + b"b", [("bytes", b"a" + "é".encode() * 512 + b"b")]),
    "runs off": (header(0x00, [0]) + RUN + b"\x00z", [("bytes", RUN + b"\x00z")]),
}
CLOSING = [("close",), ("close",), ("bytes", b"x\n"), ("add", "address")]


@pytest.mark.parametrize("name", list(DECODED))
@pure_python
def test_an_input_decodes_as_its_header_says(name):
    data, steps = DECODED[name]
    Recorder.calls = []
    watch_check.check(data, new=Recorder, ref=Recorder)
    mode = data[0]
    last = None if mode & 2 and not mode & 8 else list(watch_check.USER)[-1] if mode & 8 else "new_password"
    created = ("new", last, not mode & 1)
    # Each call is made on both, the Watcher first.
    assert Recorder.calls == [created] * 2 + [call for step in steps + CLOSING for call in (step, step)]


@pure_python
def test_runs_stop_at_the_bound():
    output = watch_check.expand(RUN + b"\xff" + b"abcd" + b"tail")
    assert output == b"abcd" * (watch_check.MAX_OUTPUT // 4)


class Wrapped:
    """The Watcher behind its public API only, for mutants to change."""

    def __init__(self, patterns=None, *, clean=True):
        self.watcher = Watcher(patterns, clean=clean)
        self.closed = False

    def feed(self, data):
        return self.watcher.feed(data)

    def close(self):
        self.closed = True
        return self.watcher.close()

    def add(self, name, pattern, **keywords):
        return self.watcher.add(name, pattern, **keywords)

    def reopen(self, name):
        return self.watcher.reopen(name)

    line = property(lambda self: self.watcher.line)
    unfinished = property(lambda self: self.watcher.unfinished)
    replaced = property(lambda self: self.watcher.replaced)


def _events(change):
    return {"feed": lambda self, data: change(self.watcher.feed(data))}


def _each(change):
    return _events(lambda events: [change(e) for e in events])


MUTANTS = {
    "an event dropped": _events(lambda events: events[1:]),
    "an event twice": _events(lambda events: events * 2),
    "a span as a list": _each(lambda e: e._replace(span=list(e.span))),
    "complete as an int": _each(lambda e: e._replace(complete=int(e.complete))),
    "groups lost": _each(lambda e: e._replace(groups=())),
    "the text cleaned twice": _each(lambda e: e._replace(text=e.text.replace("\r", ""))),
    "a line number off": {"line": property(lambda self: self.watcher.line + (self.watcher.line > 1))},
    "close() gives nothing": {"close": lambda self: Wrapped.close(self) and []},
    "replaced never set": {"replaced": property(lambda self: False)},
    "unfinished without its end": {"unfinished": property(lambda self: self.watcher.unfinished[:-1])},
    "reopen() does nothing": {"reopen": lambda self, name: None},
    "add() without groups": {"add": lambda self, name, pattern, **kw: self.watcher.add(
        name, r"\d+\.\d+\.\d+\.\d+" if name == "address" else pattern, **kw)},
    "a memoryview refused": {"feed": lambda self, data: self.watcher.feed(data) if type(data) is not memoryview
                             else int("memoryview")},
    "feed after close() taken": {"feed": lambda self, data: [] if self.closed else self.watcher.feed(data)},
}


@pytest.mark.parametrize("name", list(MUTANTS))
@pure_python
def test_a_watcher_that_differs_is_caught(name):
    mutant = type("Mutant", (Wrapped,), MUTANTS[name])
    caught = []
    for seed in SEEDS.values():
        try:
            watch_check.check(seed, new=mutant, ref=Reference)
        except watch_check.Difference as exc:
            caught.append(str(exc))
    assert caught, f"no seed tells the mutant '{name}' from the reference"
    assert "the Watcher and the reference differ in" in caught[0] and "reference: " in caught[0]
