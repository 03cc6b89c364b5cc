"""kavril.session's costs: Session.expect of a prompt after 1 MB and 10 MB of
device output read from a pipe in 4 KiB reads, beside pexpect's expect on the
same bytes with the same texts; the same expect in 4 KiB and 64 B reads beside
a loop that only reads the pipe and one that also feeds a Watcher the same
texts; the memory of an idle Session and Watcher; 1,000 Sessions alive at once.

    python bench/session.py [--quick]
"""

import argparse
import gc
import os
import re
import resource
import subprocess
import sys
import time
import tracemalloc

import kavril.patterns
from kavril.session import Session, _default_patterns
from kavril.watch import Watcher

import inspector

PROMPT = b"\r\nbench-host# "
# The core texts and a prompt text, as a caller waiting for its prompt has them.
PATTERNS = {**vars(kavril.patterns.KavrilCorePatterns()), "bench_prompt": r"^bench-host# $"}
READ = 4096
CAP = 60.0  # seconds: pexpect's whole-buffer search is left out past this


def output(workdir, megabytes):
    path = workdir / f"out-{megabytes}.txt"
    if not path.exists():
        path.write_bytes(inspector.realistic_mix(int(megabytes * 1_000_000)) + PROMPT)
    return path


def piped(path):
    # A separate writer, so that the reader's time is the reader's own.
    return subprocess.Popen(["cat", str(path)], stdout=subprocess.PIPE, bufsize=0)


def ours(path, read=READ):
    proc = piped(path)
    start = time.perf_counter()
    with Session(os.dup(proc.stdout.fileno()), PATTERNS) as s:
        s.read_size = read
        event = s.expect("bench_prompt", timeout=None)
        passed = len(s.events)
    seconds = time.perf_counter() - start
    proc.stdout.close()
    proc.wait()
    assert event.text == "bench-host# ", event
    return seconds, passed


def theirs(path, window):
    """pexpect's expect on the same pipe, for the prompt, the other texts
    consumed on the way as Session.expect passes over their events."""
    import pexpect.fdpexpect

    texts = [re.compile(text.encode(), re.MULTILINE) for text in PATTERNS.values()]
    prompt = len(texts) - 1
    proc = piped(path)
    start = time.perf_counter()
    child = pexpect.fdpexpect.fdspawn(proc.stdout.fileno(), maxread=READ, timeout=None)
    matches = 0
    while child.expect(texts, searchwindowsize=window) != prompt:
        matches += 1
        if time.perf_counter() - start > CAP:
            proc.kill()
            proc.stdout.close()
            proc.wait()
            return None, matches
    seconds = time.perf_counter() - start
    proc.stdout.close()
    proc.wait()
    return seconds, matches


def reading(path, read, watch):
    """Seconds of a loop that reads the pipe to its end, `read` bytes at a
    time, feeding a Watcher with PATTERNS if `watch`: what Session.expect
    adds to is this."""
    proc = piped(path)
    fd = proc.stdout.fileno()
    feed = Watcher(PATTERNS).feed if watch else len
    start = time.perf_counter()
    while data := os.read(fd, read):
        feed(data)
    seconds = time.perf_counter() - start
    proc.stdout.close()
    proc.wait()
    return seconds


def per_read(path, quick):
    """Session.expect beside the two loops at 4 KiB and 64 B reads; the best of 3."""
    size = path.stat().st_size
    print(f"Session.expect of that prompt beside a loop of os.read() alone, and of os.read() and Watcher.feed() "
          f"with the same texts, {size / 1e6:.2g} MB, best of 3")
    print()
    print("| reads | os.read() | os.read() and feed() | Session.expect | per read | expect / read loop "
          "| expect / read and feed |")
    print("|---:|---:|---:|---:|---:|---:|---:|")
    for read in (READ, 64):
        alone = min(reading(path, read, False) for _ in range(3))
        fed = min(reading(path, read, True) for _ in range(3))
        expect = min(ours(path, read)[0] for _ in range(3))
        reads = -(-size // read)
        print(f"| {read:,} B | {alone:.3f} s | {fed:.3f} s | {expect:.3f} s | {expect / reads * 1e6:.2f} us "
              f"| {alone / expect:.2f}x | {fed / expect:.2f}x |")


def idle_bytes(make, count):
    gc.collect()
    tracemalloc.start()
    before = tracemalloc.take_snapshot()
    keep = [make() for _ in range(count)]
    after = tracemalloc.take_snapshot()
    tracemalloc.stop()
    grown = sum(stat.size_diff for stat in after.compare_to(before, "filename"))
    return (grown - sys.getsizeof(keep)) / count, keep


def descriptors(count):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 64), hard))


def many(count):
    """count Sessions over pipes at once, each fed a prompt and expecting it."""
    descriptors(2 * count)
    ends = []
    gc.collect()
    tracemalloc.start()
    start = time.perf_counter()
    sessions = []
    for _ in range(count):
        r, w = os.pipe()
        sessions.append(Session(r))
        ends.append(w)
    made = time.perf_counter() - start
    for w in ends:
        os.write(w, b"line of output\r\nalice@box:~$ ")
    start = time.perf_counter()
    for s in sessions:
        s.expect("shell_prompt", timeout=5, settle=0)
    waited = time.perf_counter() - start
    held = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    for s, w in zip(sessions, ends):
        s.close()
        os.close(w)
    return made, waited, held


def report(workdir, quick):
    sizes = (0.25, 1) if quick else (1, 10)
    print(f"Session.expect of a prompt after device output from a pipe, {READ}-byte reads, "
          f"{len(PATTERNS) - 1} core texts and a prompt text")
    print()
    print("| output | kavril.session | per MB | pexpect, default window | / session "
          "| pexpect, searchwindowsize=2000 | / session |")
    print("|---:|---:|---:|---:|---:|---:|---:|")
    try:
        import pexpect  # noqa: F401
        have = True
    except ImportError:
        have = False
    per_mb = {}
    for megabytes in sizes:
        path = output(workdir, megabytes)
        seconds, _ = min(ours(path) for _ in range(1 if quick or megabytes >= 10 else 3))
        per_mb[megabytes] = seconds / megabytes
        cells = [f"{megabytes:g} MB", f"{seconds:.3f} s", f"{seconds / megabytes:.3f} s"]
        if have:
            whole, _ = theirs(path, None)
            windowed, _ = theirs(path, 2000)
            if whole is None:
                cells += [f"over {CAP:.0f} s, stopped", f"over {CAP / seconds:.0f}x"]
            else:
                cells += [f"{whole:.3f} s", f"{whole / seconds:.1f}x"]
            cells += [f"{windowed:.3f} s", f"{windowed / seconds:.1f}x"]
        else:
            cells += ["pexpect not installed", "", "", ""]
        print("| " + " | ".join(cells) + " |")
    small, large = sizes
    print()
    print(f"time per MB at {large:g} MB / at {small:g} MB: {per_mb[large] / per_mb[small]:.2f} (1.00 is linear)")
    if not have:
        print("pexpect's figures left out: pexpect is not installed")
    print()
    per_read(output(workdir, sizes[0] if quick else 10), quick)
    print()
    count = 200 if quick else 1000
    descriptors(count)
    r, w = os.pipe()
    session_bytes, keep = idle_bytes(lambda: Session(os.dup(r)), count)
    for s in keep:
        s.close()
    os.close(r)
    os.close(w)
    watcher_bytes, keep = idle_bytes(lambda: Watcher(_default_patterns()), count)
    del keep
    print(f"memory per idle object, the core and host texts (tracemalloc, {count} alive): "
          f"Session {session_bytes:,.0f} bytes, Watcher {watcher_bytes:,.0f} bytes")
    alive = 200 if quick else 1000
    made, waited, held = many(alive)
    print(f"{alive:,} Sessions over pipes at once: made in {made * 1000:.0f} ms, each fed and its prompt expected "
          f"in {waited * 1000:.0f} ms ({waited / alive * 1e6:.0f} us each), {held / 2**20:.1f} MiB held "
          f"(tracemalloc: {held / alive:,.0f} bytes each)")


def main():
    import pathlib
    import tempfile

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small counts: check that it runs")
    opts = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        report(pathlib.Path(tmp), opts.quick)


if __name__ == "__main__":
    main()
