"""Failure paths measured: reference and block leaks (debug interpreter),
allocation failures at every point, memory errors under valgrind, threads."""

import concurrent.futures
import os
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET

import pytest

from conftest import ASAN, EMULATED, PRELUDE, run_lines

debug_only = pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs the debug interpreter")

# A path runs in chunks of rounds until one chunk leaves the counts (nearly)
# unchanged; the host's caches settle over the first thousands of rounds.
# A real leak shows in every chunk, so the smallest chunk is the figure.
# Even a leak on one round in ten is 20 counts a chunk; the host's own
# caches have left up to 5 in the best of 15 chunks.
CHUNK, NOISE = 200, 10
LEAK_PRELUDE = f"""
import gc
CHUNK, CHUNKS = {CHUNK}, 15
def measure(fn, rounds):
    gc.collect()
    refs, blocks = sys.gettotalrefcount(), sys.getallocatedblocks()
    for _ in range(rounds):
        fn()
    gc.collect()
    return sys.gettotalrefcount() - refs, sys.getallocatedblocks() - blocks

def leak(fn, floor=(0, 0)):
    for _ in range(20):
        fn()
    best = None
    for _ in range(CHUNKS):
        refs, blocks = measure(fn, CHUNK)
        refs, blocks = refs - floor[0] * CHUNK, blocks - floor[1] * CHUNK
        if best is None or abs(refs) + abs(blocks) < abs(best[0]) + abs(best[1]):
            best = refs, blocks
        if abs(refs) <= 2 and abs(blocks) <= 2:
            break
    print(*best)

def expect(exc_type, fn, *args, **kwargs):
    def call():
        try:
            fn(*args, **kwargs)
        except exc_type:
            return
        raise AssertionError("no " + exc_type.__name__)
    return call
"""

def leak_figure(name, refs, blocks):
    return (f"leak per round  {name:<48} refs {round(refs / CHUNK):+d}  blocks {round(blocks / CHUNK):+d}  "
            f"(chunk of {CHUNK}: {refs:+d}, {blocks:+d})")


CALLS = {
    "instance": "KavrilCorePatterns",
    "init on an existing instance": "lambda o=KavrilCorePatterns(): o.__init__()",
    "init on an unrelated object": "lambda: KavrilCorePatterns.__init__(Other())",
    "init with self by keyword": "lambda: KavrilCorePatterns.__init__(self=Other())",
    "two positional": "expect(TypeError, KavrilCorePatterns, 1)",
    "none given": "expect(TypeError, KavrilCorePatterns.__init__)",
    "multiple values": "expect(TypeError, KavrilCorePatterns, self=1)",
    "unexpected keyword": "expect(TypeError, KavrilCorePatterns, x=1)",
    "keywords not strings": "expect(TypeError, _testcapi.pyobject_vectorcall, KavrilCorePatterns.__init__, (Other(), 1), (1,))",
    "str subclass keyword": "lambda: KavrilCorePatterns.__init__(**{Key('self'): Other()})",
    "refused first assignment": "expect(AttributeError, KavrilCorePatterns.__init__, 5)",
    "refused at password": "expect(KeyError, Picky)",
}


@debug_only
@pytest.mark.parametrize("name", list(CALLS))
def test_calls_leak_nothing(name, report):
    out = run_lines(
        LEAK_PRELUDE
        + f"""
import _testcapi
from kavril.patterns import KavrilCorePatterns
class Other: pass
class Key(str): pass
class Picky(KavrilCorePatterns):
    def __setattr__(self, name, value):
        if name == "password":
            raise KeyError(name)
        super().__setattr__(name, value)
leak({CALLS[name]})
"""
    )
    refs, blocks = map(int, out[-1].split())
    report(leak_figure(name, refs, blocks))
    assert abs(refs) <= NOISE and abs(blocks) <= NOISE


FAILED_LOADS = {
    "kavril.utils missing": (None, ""),
    "AttributeDict missing": ("x = 1\n", ""),
    "AttributeDict raising": ("def AttributeDict(m):\n    raise ValueError(len(m))\n", ""),
    "attribute and submodule missing": (
        None,
        "import types\nU = types.ModuleType('kavril.utils'); U.__path__ = []\n",
    ),
}


@debug_only
@pytest.mark.parametrize("name", list(FAILED_LOADS))
def test_failed_loads_leak_nothing(fake_package, name, report):
    utils, setup = FAILED_LOADS[name]
    out = run_lines(
        LEAK_PRELUDE
        + setup
        + """
def failed_load():
    if "U" in globals():
        sys.modules["kavril.utils"] = U
    try:
        import kavril.patterns
    except Exception:
        pass
    else:
        raise AssertionError("loaded")
    sys.modules.pop("kavril.patterns", None)
    sys.modules.pop("kavril.utils", None)
leak(failed_load)
sys.modules["kavril.utils"] = type(sys)("kavril.utils")
sys.modules["kavril.utils"].AttributeDict = dict
import kavril.patterns
def reimport():
    del sys.modules["kavril.patterns"]
    import kavril.patterns
# The host itself loses one block per re-import of a module whose create
# slot hands back an existing module.
leak(reimport, floor=(0, 1))
""",
        **fake_package(utils),
    )
    (refs, blocks), (re_refs, re_blocks) = (map(int, line.split()) for line in out[-2:])
    report(leak_figure(f"failed load: {name}", refs, blocks))
    report(leak_figure("  then re-import (less the host's block)", re_refs, re_blocks))
    assert abs(refs) <= NOISE and abs(blocks) <= NOISE
    assert abs(re_refs) <= NOISE and abs(re_blocks) <= NOISE


# One allocation failure (or all from one point on) during an import, then a
# second import in the same process, which must succeed.
SWEEP_CHILD = """
import importlib.util, _testcapi
start, stop, warm = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "1"
if warm:
    import kavril.utils
importlib.util.find_spec("kavril.patterns")
_testcapi.set_nomemory(start, stop)
try:
    import kavril.patterns
except BaseException as e:
    _testcapi.remove_mem_hooks()
    chain, c = [], e
    while c is not None and len(chain) < 5:
        chain.append(type(c).__name__)
        c = c.__context__
    verdict = "raised " + ",".join(chain) + " " + str(e)[:80].replace(chr(10), " ")
    print("ENTRIES", [(name, line) for _, name, line in ours(e)])
    for name in [n for n in sys.modules if n.startswith("kavril.")]:
        del sys.modules[name]
else:
    _testcapi.remove_mem_hooks()
    verdict = "ok"
import kavril.patterns
assert len(vars(kavril.patterns.KavrilCorePatterns())) == 16
print("VERDICT", verdict)
"""


def _sweep_point(k, stop, warm):
    proc = subprocess.run(
        [sys.executable, "-c", PRELUDE + SWEEP_CHILD, str(k), str(stop), "1" if warm else "0"],
        capture_output=True,
        text=True,
        timeout=120,
    )
    verdict = next((line[8:] for line in proc.stdout.splitlines() if line.startswith("VERDICT ")), None)
    entries = next((line[8:] for line in proc.stdout.splitlines() if line.startswith("ENTRIES ")), "[]")
    if proc.returncode < 0 or "Fatal Python error" in proc.stderr:
        return "crash", f"{k},{stop}: rc {proc.returncode} {proc.stderr[-400:]}"
    if verdict is None:
        return "fault", f"{k},{stop}: no verdict, rc {proc.returncode} {proc.stderr[-400:]}"
    if "SystemError" in verdict:
        return "SystemError", f"{k},{stop}: {verdict}"
    if verdict == "ok":
        return "ok", ""
    # A clean failure: memory ran out somewhere in the chain, or the host's
    # import lock could not be made.
    if "MemoryError" in verdict or verdict.startswith("raised RuntimeError"):
        return "clean", entries
    return "other", f"{k},{stop}: {verdict}"


@pytest.mark.parametrize("warm", [True, False], ids=["utils-imported", "cold"])
@pytest.mark.skipif(EMULATED, reason="under emulation: about 2,200 interpreter starts, each some 20 times slower "
                    "(20 minutes on 2 cores); the failure points and outcomes are the native run's")
def test_import_survives_every_allocation_failure(warm, report):
    pytest.importorskip("_testcapi")
    # The number of allocations: the first point from which failing them all
    # still gives a successful import.
    points = next((k for k in range(3000) if _sweep_point(k, 0, warm)[0] == "ok"), None)
    assert points is not None, "the import did not get through with 3000 allocations"
    jobs = [(k, k + 1) for k in range(points)] + [(k, 0) for k in range(points)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.process_cpu_count() or 2) as pool:
        results = list(pool.map(lambda job: _sweep_point(*job, warm), jobs))
    counts = {kind: sum(1 for r in results if r[0] == kind) for kind in ("ok", "clean", "crash", "SystemError", "fault", "other")}
    report(
        f"allocation sweep, import ({'kavril.utils imported' if warm else 'cold'}): {points} points, "
        f"{len(jobs)} runs: " + ", ".join(f"{k} {v}" for k, v in counts.items())
    )
    bad = [detail for kind, detail in results if kind not in ("ok", "clean")]
    assert not bad, "\n".join(bad[:10])
    # Where the failure hit the module's own steps, the exception carries one
    # entry of ours, at a line of a load step.
    entries = [eval(detail) for kind, detail in results if kind == "clean"]
    lines = sorted({line for e in entries for _, line in e})
    report(f"  entries seen at lines {lines}, {sum(1 for e in entries if e)} runs with one")
    assert all(len(e) <= 1 for e in entries)
    assert all(name == "init kavril.patterns" for e in entries for name, _ in e)
    assert set(lines) <= {1, 4, 6, 7, 15, 16}
    assert {1, 6, 15, 16} <= set(lines)


def test_calls_survive_every_allocation_failure(report):
    pytest.importorskip("_testcapi")
    out = run_lines(
        """
        import _testcapi
        from kavril.patterns import KavrilCorePatterns
        TEXTS = vars(KavrilCorePatterns())
        class Other: pass
        calls = {
            "instance": lambda: KavrilCorePatterns(),
            "argument error": lambda: KavrilCorePatterns(1),
            "refused assignment": lambda: KavrilCorePatterns.__init__(5),
            "unrelated object": lambda: KavrilCorePatterns.__init__(Other()),
            # A materialised attribute dict grows, and may fail, while the texts go in.
            "object with a dict": lambda: KavrilCorePatterns.__init__(with_dict()),
        }
        def with_dict():
            o = Other()
            o.__dict__
            return o
        def attempt(call, start, stop):
            _testcapi.set_nomemory(start, stop)
            try:
                call()
            except BaseException as e:
                _testcapi.remove_mem_hooks()
                return type(e).__name__
            _testcapi.remove_mem_hooks()
            return "ok"
        for name, call in calls.items():
            expected = attempt(call, 10**9, 0)
            points = next(k for k in range(1000) if attempt(call, k, 0) == expected)
            outcomes = {}
            for k in range(points + 1):
                for stop in (k + 1, 0):
                    outcome = attempt(call, k, stop)
                    assert vars(KavrilCorePatterns()) == TEXTS
                    outcomes[outcome] = outcomes.get(outcome, 0) + 1
            print(f"{name}: {points} points, outcomes {sorted(outcomes.items())}, expected {expected}")
            assert set(outcomes) <= {expected, "MemoryError"}, outcomes
        """
    )
    for line in out:
        report(f"allocation sweep, call {line}")
    assert len(out) == 5


STRESS = """
import sys, threading
from kavril.patterns import KavrilCorePatterns
import kavril.patterns
TEXTS = vars(KavrilCorePatterns())
class Other: pass
class Picky(KavrilCorePatterns):
    def __setattr__(self, name, value):
        if name == "password":
            raise KeyError(name)
        super().__setattr__(name, value)
for _ in range(200):
    KavrilCorePatterns().__init__()
    KavrilCorePatterns.__init__(self=Other())
    for bad in (lambda: KavrilCorePatterns(1), lambda: KavrilCorePatterns(x=1), lambda: KavrilCorePatterns.__init__(5), Picky):
        try:
            bad()
        except (TypeError, AttributeError, KeyError):
            pass
print("done")
"""


@pytest.mark.skipif(shutil.which("valgrind") is None, reason="needs valgrind")
@pytest.mark.skipif(ASAN, reason="valgrind cannot run a process that holds the ASan runtime")
@pytest.mark.skipif(hasattr(sys, "gettotalrefcount"), reason="run once, under the release interpreter")
@pytest.mark.skipif(EMULATED, reason="under emulation: valgrind reports 3 uninitialised-value jumps in the "
                    "interpreter's own startup, before main (python3.14 -c pass shows the same); "
                    "the native run checks the module")
def test_memcheck_finds_nothing(fake_package, tmp_path, report):
    where = fake_package("def AttributeDict(m):\n    raise ValueError(len(m))\n")
    script = tmp_path / "stress.py"
    # A failed load first, then a good one, then the calls.
    script.write_text(
        "import sys\ntry:\n    import kavril.patterns\nexcept ValueError:\n    pass\n"
        "sys.modules.pop('kavril.patterns', None)\n"
        "u = type(sys)('kavril.utils'); u.AttributeDict = dict; sys.modules['kavril.utils'] = u\n" + STRESS
    )
    xml = tmp_path / "memcheck.xml"
    proc = subprocess.run(
        ["valgrind", "--tool=memcheck", "--leak-check=full", "--show-leak-kinds=definite",
         "--xml=yes", f"--xml-file={xml}", sys.executable, str(script)],
        capture_output=True, text=True, env={**os.environ, "PYTHONMALLOC": "malloc", **where["env"]},
        cwd=where["cwd"], timeout=900,
    )
    assert proc.returncode == 0 and "done" in proc.stdout, proc.stderr[-2000:]
    errors = ET.parse(xml).getroot().findall("error")

    def ours(err):
        return any("kavril" in (frame.findtext("obj") or "") for frame in err.iter("frame"))

    invalid = [e for e in errors if not e.findtext("kind").startswith("Leak_")]
    lost = [e for e in errors if e.findtext("kind") == "Leak_DefinitelyLost" and ours(e)]
    report(f"memcheck: {len(invalid)} memory errors, {len(lost)} definitely-lost records from the module")
    assert not invalid, [e.findtext("kind") for e in invalid]
    assert not lost


def test_threads_share_the_texts_safely(report):
    out = run_lines(
        """
        import threading
        from kavril.patterns import KavrilCorePatterns
        TEXTS = vars(KavrilCorePatterns())
        shared = [KavrilCorePatterns() for _ in range(8)]
        stop = threading.Event()
        bad = []
        def make(n):
            for i in range(n):
                obj = KavrilCorePatterns()
                if obj.username is not TEXTS["username"] or vars(shared[i % 8]) != TEXTS:
                    bad.append(i)
        def rerun():
            while not stop.is_set():
                for obj in shared:
                    obj.__init__()
        runner = threading.Thread(target=rerun)
        runner.start()
        workers = [threading.Thread(target=make, args=(100_000,)) for _ in range(8)]
        for w in workers: w.start()
        for w in workers: w.join()
        stop.set(); runner.join()
        print(len(bad))
        """
    )
    report("threads: 8 x 100000 instances beside a re-running initialiser, mismatches " + out[-1])
    assert out == ["0"]
