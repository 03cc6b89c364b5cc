"""The Watcher's failure paths measured as the patterns' are (see
test_reliability.py): reference and block leaks over rounds of making,
feeding and closing Watchers (debug interpreter), an allocation failure at
every point of each call, and memory errors under valgrind."""

import os
import shutil
import subprocess
import sys
import textwrap
import xml.etree.ElementTree as ET

import pytest

from conftest import ASAN, EMULATED, PRELUDE, run_lines
from test_reliability import LEAK_PRELUDE, NOISE, debug_only, leak_figure

# What the rounds feed: escapes, backspaces, a bell, CRs at line ends, bad
# and cut UTF-8, the guarded texts that give groups, a shell prompt; lines
# past the head (16 KiB) and past LINE_LIMIT characters.
SETUP = r'''
import re
import sys
import kavril.watch
from kavril import _engine, _search
from kavril.watch import Watcher
from kavril.patterns import KavrilCorePatterns
import kavril.host_patterns
CORE = vars(KavrilCorePatterns())
HOST = {**CORE, **kavril.host_patterns.patterns}
USER = {**HOST, "user": re.compile(r"(?m)^(\w+)@([\w.-]+):(\S*)[$#] ?$")}
MIX = (b"\x1b[?2004huser@host:~$ pas\x08\x08\x08\x1b[Kpassword: \x07\r\r\n"
       b"Password for alice: \r\n% Bad secrets\r\nrommon 1 >\r\n"
       b"Pass\xffword: \xe2\x82\xac\xe2\x82\n\x1b]0;title\x07\x1b[1;31mrouter#\x1b[0m \x00\x7f"
       b"\r\nEscape character is '^]'.\r\nalice@box:/tmp$ \xc3")
LONG = b"login: " + b"x" * 17000 + b"\r\n" + "\u00e9".encode() * 5000 + b"\nPassword: "

def run(patterns, clean, data, size, close=True):
    watcher = Watcher(patterns, clean=clean)
    events = []
    for at in range(0, len(data), size):
        events += watcher.feed(data[at:at + size])
    if close:
        events += watcher.close()
    return events

def added():
    watcher = Watcher(HOST)
    watcher.feed(b"alice@box:~$ ")
    watcher.add("address", r"(\d+)\.(\d+)\.(\d+)\.(\d+)")
    watcher.add("wanted", r"[Ww]anted: (\S+)", literals=("anted: ",), unfinished=False)
    watcher.add("password", re.compile(r"(?i)pass(word|phrase)"))
    events = watcher.feed(b"to 192.0.2.1 Password: ")
    watcher.reopen("password")
    events += watcher.feed(b"\r\nwanted: x\nWanted: y\n")
    return events + watcher.close()

def bytes_like():
    watcher = Watcher()
    return watcher.feed(bytearray(MIX[:40])) + watcher.feed(memoryview(MIX)[40:]) + watcher.close()

def refused():
    for make in (lambda: Watcher(5), lambda: Watcher({}), lambda: Watcher({"a": "("}), lambda: Watcher({1: "x"}),
                 lambda: Watcher({"a": b"x"}), lambda: Watcher().feed("text"), lambda: Watcher().feed(5),
                 lambda: Watcher().reopen("nothing"), lambda: Watcher().add("a", "("),
                 lambda: Watcher().add("a", 5)):
        try:
            make()
        except (TypeError, ValueError, re.error):
            continue
        raise AssertionError("accepted")

def closed():
    watcher = Watcher()
    watcher.feed(b"Password: ")
    watcher.close()
    assert watcher.close() == []
    for call in (lambda: watcher.feed(b"x"), lambda: watcher.add("a", "x")):
        try:
            call()
        except ValueError:
            continue
        raise AssertionError("accepted")

def reentered():
    # Each call that a search makes into its own Watcher is refused (a
    # search of Python code; a profiler's hook makes valgrind report the
    # interpreter's own instrumentation).
    refused, box = [], []  # box: the Watcher, held apart from its table's searches until the end
    def hooked(search):
        def searched(text):
            watcher = box[0]
            for call in (lambda: watcher.feed(LONG), watcher.close, lambda: watcher.reopen("password")):
                try:
                    call()
                except RuntimeError:
                    refused.append(1)
            return search(text)
        return searched
    matcher = _search.Matcher(HOST)
    matcher.searches = [hooked(search) for search in matcher.searches]
    watcher = Watcher()
    _engine.Watcher.__init__(watcher, kavril.watch._table(matcher))
    box.append(watcher)
    events = watcher.feed(MIX)
    box.clear()
    assert refused and len(refused) % 3 == 0
    return events + watcher.close()

# The rounds find what they are meant to: groups, replacements, the line
# after the long ones.
assert any(e.groups for e in run(None, True, MIX, len(MIX)))
replacing = Watcher()
replacing.feed(MIX)
assert replacing.replaced
assert [e.line for e in run(HOST, False, LONG, 4096) if e.name == "password"] == [3]
'''


# name -> a call that makes, feeds and closes Watchers (or is refused)
ROUNDS = {
    "default, clean, all at once": "lambda: run(None, True, MIX + LONG, len(MIX + LONG))",
    "default, raw, a byte at a time": "lambda: run(None, False, MIX, 1)",
    "host texts, clean, a byte at a time": "lambda: run(HOST, True, MIX, 1)",
    "host texts, clean, 7 bytes": "lambda: run(HOST, True, MIX, 7)",
    "host texts, raw, long lines in 4 KiB": "lambda: run(HOST, False, LONG + MIX, 4096)",
    "a user's compiled pattern, 13 bytes": "lambda: run(USER, True, MIX, 13)",
    "dropped without close()": "lambda: run(HOST, True, MIX, 5, close=False)",
    "add() and reopen()": "added",
    "bytearray and memoryview": "bytes_like",
    "refused arguments": "refused",
    "calls on a closed Watcher": "closed",
    "calls from inside a feed, refused": "reentered",
}


@debug_only
@pytest.mark.parametrize("name", list(ROUNDS))
def test_watcher_rounds_leak_nothing(name, report):
    out = run_lines(LEAK_PRELUDE + SETUP + f"leak({ROUNDS[name]})\n")
    refs, blocks = map(int, out[-1].split())
    report(leak_figure(f"watcher: {name}", refs, blocks))
    assert abs(refs) <= NOISE and abs(blocks) <= NOISE


# name -> (preparation outside the hooks, the call it returns). Each attempt
# prepares anew, so that no attempt sees another's half-made state.
CALLS = {
    "Watcher()": "lambda: Watcher",
    "Watcher(host texts)": "lambda: lambda: Watcher(HOST)",
    "Watcher(a user's compiled pattern)": "lambda: lambda: Watcher(USER)",
    "Watcher(a text that does not compile)": "lambda: lambda: Watcher({'a': '('})",
    "feed(), clean": "lambda: lambda w=Watcher(HOST): w.feed(MIX)",
    "feed(), raw": "lambda: lambda w=Watcher(HOST, clean=False): w.feed(MIX)",
    "feed(), long lines": "lambda: lambda w=Watcher(HOST): w.feed(LONG)",
    "feed(), one byte that completes a prompt": "lambda: lambda w=fed(b'Passwor'): w.feed(b'd')",
    "feed(), a memoryview": "lambda: lambda w=Watcher(): w.feed(memoryview(MIX))",
    "feed(), a str": "lambda: lambda w=Watcher(): w.feed('text')",
    "close()": "lambda: fed(b'alice@box:~$ \\xc3', USER).close",
    "add()": "lambda: lambda w=fed(b'to 192.0.2.1'): w.add('address', r'(\\d+)\\.(\\d+)\\.(\\d+)\\.(\\d+)')",
    "add() in a name's place": "lambda: lambda w=fed(b'Pass'): w.add('password', re.compile('(?i)pass(word)'))",
    "add() of a text that does not compile": "lambda: lambda w=Watcher(): w.add('a', '(')",
    "reopen()": "lambda: lambda w=fed(b'Password: '): w.reopen('password')",
}
CALL_SWEEP = """
import _testcapi
def fed(data, patterns=None):
    watcher = Watcher(patterns)
    watcher.feed(data)
    return watcher
def attempt(prepare, start, stop):
    call = prepare()
    _testcapi.set_nomemory(start, stop)
    try:
        result = call()
        # The events are used, as a caller would (with no list to grow:
        # see DEBUG_ABORTS).
        for event in result if isinstance(result, list) else ():
            tuple(event)
    except BaseException as e:
        _testcapi.remove_mem_hooks()
        outcome = type(e).__name__
    else:
        _testcapi.remove_mem_hooks()
        outcome = "ok"
    # Whatever the failure left behind, a new Watcher works.
    assert [e[:2] for e in Watcher().feed(b"Password: ")] == [("password", 1)], outcome
    return outcome
"""


# CPython 3.14.8's debug build aborts on its own assertion (in _Py_Dealloc:
# the frame's stack pointer) when a list.append or a comprehension of
# Python code cannot grow its list. add() runs the re module's compiler,
# which appends, on a text it has not compiled yet: under the debug
# interpreter it is swept in the release run only.
DEBUG_ABORTS = pytest.mark.skipif(hasattr(sys, "gettotalrefcount"), reason="run under the release interpreter: the "
                                  "debug one aborts on its own assertion when Python code cannot grow a list")


@pytest.mark.skipif(EMULATED, reason="under emulation: some 20 times slower; the failure points and outcomes "
                    "are the native run's")
@pytest.mark.parametrize("name", [pytest.param(name, marks=DEBUG_ABORTS) if name in ("add()", "add() in a name's place")
                                  else name for name in CALLS])
def test_watcher_calls_survive_every_allocation_failure(name, report):
    pytest.importorskip("_testcapi")
    out = run_lines(SETUP + CALL_SWEEP + f"""
prepare = {CALLS[name]}
expected = attempt(prepare, 10**9, 0)
points = next((k for k in range(20000) if attempt(prepare, k, 0) == expected), None)
assert points is not None, "the call did not get through with 20000 allocations"
outcomes = {{}}
for k in range(points + 1):
    for stop in (k + 1, 0):
        outcome = attempt(prepare, k, stop)
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
print(points, expected, sorted(outcomes.items()))
""")
    points, expected, outcomes = out[-1].split(" ", 2)
    report(f"allocation sweep, watcher {name}: {points} points, outcomes {outcomes}, expected {expected}")
    assert set(dict(eval(outcomes))) <= {expected, "MemoryError"}, outcomes


# The interpreter's own faults on its error paths, seen with the Python
# engine: (kind, the function it is in, a caller): PyByteArray_FromStringAndSize
# frees its half-made object, whose fields are not yet set, when the buffer
# cannot be had.
HOST_FAULTS = [("UninitCondition", "bytearray_dealloc", "PyByteArray_FromStringAndSize")]
# Every SAMPLE-th allocation point of each call fails under valgrind: every
# one is test_watcher_calls_survive_every_allocation_failure's, and would take
# minutes here.
SAMPLE = 5


def _host_fault(error):
    functions = [frame.findtext("fn") or "" for frame in error.find("stack").iter("frame")]
    return any(error.findtext("kind") == kind and functions[0].startswith(where)
               and any(f.startswith(caller) for f in functions) for kind, where, caller in HOST_FAULTS)


@pytest.mark.skipif(shutil.which("valgrind") is None, reason="needs valgrind")
@pytest.mark.skipif(ASAN, reason="valgrind cannot run a process that holds the ASan runtime")
@pytest.mark.skipif(hasattr(sys, "gettotalrefcount"), reason="run once, under the release interpreter")
@pytest.mark.skipif(EMULATED, reason="under emulation: valgrind reports the interpreter's own startup "
                    "(see test_reliability.py); the native run checks the module")
def test_watcher_memcheck_finds_nothing(tmp_path, report):
    script = tmp_path / "watch_stress.py"
    # Every round, then every call with allocations failing one at a time.
    script.write_text(PRELUDE + SETUP + CALL_SWEEP + f"""
for call in [{", ".join(ROUNDS.values())}]:
    call()
for prepare in [{", ".join(CALLS.values())}]:
    expected, k = attempt(prepare, 10**9, 0), 0
    # Up to the first point past the call's last allocation.
    while attempt(prepare, k, 0) != expected:
        attempt(prepare, k, k + 1)
        k += {SAMPLE}
print("done")
""")
    xml = tmp_path / "memcheck.xml"
    env = {**os.environ, "PYTHONMALLOC": "malloc"}
    env.pop("PYTHONWARNINGS", None)
    # Deep stacks: the frames of ours may lie under many of the interpreter's.
    proc = subprocess.run(
        ["valgrind", "--tool=memcheck", "--leak-check=full", "--show-leak-kinds=definite", "--num-callers=50",
         "--xml=yes", f"--xml-file={xml}", sys.executable, str(script)],
        capture_output=True, text=True, env=env, timeout=900,
    )
    assert proc.returncode == 0 and "done" in proc.stdout, proc.stderr[-2000:]
    errors = ET.parse(xml).getroot().findall("error")

    def ours(err):
        # In any of its stacks: where it happened, and where the block was
        # allocated or freed.
        return any("kavril" in (frame.findtext("obj") or "") for frame in err.iter("frame"))

    invalid = [e for e in errors if not e.findtext("kind").startswith("Leak_")]
    faults = [e for e in invalid if ours(e) or not _host_fault(e)]
    lost = [e for e in errors if e.findtext("kind") == "Leak_DefinitelyLost" and ours(e)]
    report(f"memcheck, watcher: {len(faults)} memory errors, {len(lost)} definitely-lost records from the modules "
           f"({len(invalid) - len(faults)} of the interpreter's own error paths)")
    assert not faults, [(e.findtext("kind"), [f.findtext("fn") for f in e.iter("frame")][:8]) for e in faults]
    assert not lost


# A call made while another is inside the Watcher: from a hook that the
# interpreter runs in the Python code of a feed (a search's guard, the
# event's constructor), as a profiler or a signal handler would, or from
# another thread that the interpreter switched to there.
REENTERED = {
    "feed()": lambda w: w.feed(b"\n" + b"\x1b[0m" * 5000 + b"x" * 20000 + b"\nPassword: "),
    "close()": lambda w: w.close(),
    "add()": lambda w: w.add("address", r"(\d+)\.(\d+)"),
    "add() in a name's place": lambda w: w.add("password", "Pass"),
    "reopen()": lambda w: w.reopen("password"),
    "__init__()": lambda w: w.__init__(),
    "_cut()": lambda w: w._cut(),
}
# Lines the searches and the event type see, in a block with escapes: what
# the refused feed would have cleaned over.
REENTERED_INPUT = b"x\r\n" + b"\x1b[0mPassword: \r\n% Bad secrets\n" * 20 + b"router1# "


def _events_of(watcher, data):
    return [tuple(e) for e in watcher.feed(data) + watcher.close()]


@pytest.mark.parametrize("name", list(REENTERED))
def test_a_call_from_inside_a_feed_is_refused_and_the_feed_goes_on(name):
    import kavril.host_patterns
    from kavril import _search
    from kavril.watch import Watcher

    patterns = {**_search.CORE, **kavril.host_patterns.patterns}
    watcher = Watcher(patterns)
    outcomes = []

    def hook(frame, event, arg):
        if event == "call" and not outcomes:
            try:
                REENTERED[name](watcher)
            except RuntimeError as exc:
                outcomes.append(str(exc))
            else:
                outcomes.append("accepted")

    sys.setprofile(hook)
    try:
        events = watcher.feed(REENTERED_INPUT)
    finally:
        sys.setprofile(None)
    assert len(outcomes) == 1 and "while another call is inside this Watcher" in outcomes[0], outcomes
    # The feed went on as if nothing had called: the same events and state.
    want = Watcher(patterns)
    assert [tuple(e) for e in events] == [tuple(e) for e in want.feed(REENTERED_INPUT)]
    assert (watcher.line, watcher.unfinished) == (want.line, want.unfinished)
    assert _events_of(watcher, b"\nPassword: ") == _events_of(want, b"\nPassword: ")


def test_a_call_from_another_thread_while_a_feed_waits_in_a_search_is_refused():
    import threading

    import kavril.watch
    from kavril import _engine, _search
    from kavril.watch import Watcher

    inside, tried = threading.Event(), threading.Event()
    matcher = _search.Matcher({"password": _search.CORE["password"]})

    def waiting(search):
        def searched(text):
            # The feed's thread waits here, in its search, for the other.
            inside.set()
            tried.wait(60)
            return search(text)
        return searched

    matcher.searches = [waiting(search) for search in matcher.searches]
    watcher = Watcher()
    _engine.Watcher.__init__(watcher, kavril.watch._table(matcher))
    found = []
    feeder = threading.Thread(target=lambda: found.extend(watcher.feed(b"x\nPassword: ")))
    feeder.start()
    try:
        assert inside.wait(60)
        outcomes = []
        for call in (lambda: watcher.feed(b"\n" * 1000), watcher.close, lambda: watcher.reopen("password")):
            try:
                call()
                outcomes.append("accepted")
            except RuntimeError:
                outcomes.append("refused")
    finally:
        tried.set()
        feeder.join(60)
    assert outcomes == ["refused"] * 3
    assert [(e.name, e.line, e.text) for e in found] == [("password", 2, "Password: ")]
    assert watcher.line == 2 and not watcher._closed


def test_two_threads_feeding_one_watcher_corrupt_nothing(report):
    out = run_lines(SETUP + """
import threading
sys.setswitchinterval(1e-6)
watcher = Watcher(USER)
outcomes = {}
def hammer(data, rounds):
    for k in range(rounds):
        # Now and then the stream is closed and started over.
        calls = [lambda: watcher.feed(data[k % 7:])] if k % 50 else [watcher.close, lambda: watcher.__init__(USER)]
        for call in calls:
            try:
                call()
                kind = "ok"
            except RuntimeError as exc:
                assert "while another call is inside" in str(exc), exc
                kind = "refused"
            except ValueError as exc:  # the other thread closed it
                assert "closed Watcher" in str(exc), exc
                kind = "closed"
            outcomes[kind] = outcomes.get(kind, 0) + 1
threads = [threading.Thread(target=hammer, args=(data, 300)) for data in (MIX, LONG[:3000] + MIX)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
# What is left works: a new line, then a prompt on it.
assert [e.name for e in watcher.feed(b"\\nPassword: ")] == ["password"]
print(sorted(outcomes.items()))
""")
    report(f"threads: 2 x 300 calls on one Watcher, outcomes {out[-1]}")
    assert "ok" in out[-1]
