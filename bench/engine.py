"""The stream engine's costs, each beside its goal: kavril.watch.Watcher,
Session.expect and kavril-match on a terminal session's output, beside
pexpect, scrapli and plain reads of a pipe; the worst lines fed a byte at a
time; the memory of idle objects.

    python bench/engine.py [--quick]       # or: ./dev bench --only engine [--quick]

The input is a terminal session built the same way every time: commands at
bash's prompt, their long output with CR LF and colour, and now and then a
program's dialogue from the captures (tests/captures/); each command's output
ends in bash's prompt with its escapes and no line feed, and so does the
input. 10 MB (--quick: 1 MB); every row reads the same bytes. A figure is
the best of 3 runs in this process, or of fewer where the runs took more
than BUDGET seconds (the "runs" column); throughput is in MB/s of 10^6
bytes. Rows 1 to 4 read the bytes from memory, so that each costs its own
search and no I/O: pexpect through a spawn whose read_nonblocking() slices
them, scrapli through a transport whose read() does; rows 5 and 6 read a
pipe that another process feeds; row 7 runs the command on a file, and
row 10 runs it with every text beside ripgrep on the input again and again
to 200 MB (--quick: 5 MB). Row 1 also has the Watcher with the default
error texts (kavril.error_patterns) added, beside it without them. Only
public calls are measured (Watcher, Session, kavril-match), so that the
same rows measure whichever engine is behind them. Nothing here asserts a
speed: a goal missed is reported.
"""

import argparse
import collections
import hashlib
import inspect
import os
import pathlib
import random
import re
import select
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time

import kavril.error_patterns
import kavril.host_patterns
import kavril.patterns
from kavril import _search  # the Matcher's literals, for the worst lines only
from kavril.session import Closed, Session
from kavril.watch import Watcher

import inspector
import session as session_bench

HERE = pathlib.Path(__file__).resolve().parent
sys.path.append(str(HERE.parent / "tests"))

import captures  # noqa: E402

CORE = vars(kavril.patterns.KavrilCorePatterns())
HOST = dict(kavril.host_patterns.patterns)
TEXTS = {**CORE, **HOST}
ERRORS = dict(kavril.error_patterns.patterns)
WITH_ERRORS = {**TEXTS, **ERRORS}
PROMPT_ONLY = {"shell_prompt": HOST["shell_prompt"]}
# bash's prompt from ~/.bashrc on an xterm: the window's title, then user@host:~$ in colour.
PROMPT = b"\x1b]0;user@host: ~\x07\x1b[01;32muser@host\x1b[00m:\x1b[01;34m~\x1b[00m$ "
READS = (4096, 64)
WINDOW = 2000  # pexpect's searchwindowsize
DEPTH = 1000  # scrapli's comms_prompt_search_depth (its default)
BUDGET = {False: 60.0, True: 3.0}  # seconds of runs, by --quick, after which a figure takes no more

# The goals.
ERRORS_COST = 0.9  # MB/s with the error texts added / MB/s without, at least
LINEAR = 0.9  # MB/s over the whole input / MB/s over its first tenth, at least
OVER_PEXPECT = {4096: 1.0, 64: 2.0}  # times pexpect's with one literal prompt, at least
CLEAN_COST = 1.2  # clean mode's time / raw mode's, at most
OVER_READS = 0.8  # Session.expect / a loop that only reads the pipe, at least
MATCH_GAIN = 3.0  # kavril-match --file / BASELINE, at least
WORST_US = 20.0  # microseconds per byte, at most
IDLE_WATCHER = 2048  # bytes per idle Watcher beyond what they share, at most
IDLE_SESSION = 4096  # bytes per idle Session, at most
MANY_WATCHERS, MANY_MIB = 10_000, 40  # RSS growth of that many Watchers with TEXTS, at most

# kavril-match --file on this input with the Python engine, MB/s, by the size
# asked of session_mix(): the figure its goal multiplies, kept as measured so
# that the goal stays the same after the engine changes. The median of the
# day's best-of-3 figures, 16 at 10 MB (34 to 47) and 18 at 1 MB (9 to 14,
# the interpreter's start weighing more), on 15 cores that other builds
# shared; CPython 3.14 release build.
BASELINE_DATE = "2026-12-19"
BASELINE = {10_000_000: 43.1, 1_000_000: 10.9}

Row = collections.namedtuple("Row", "number what reads figure unit found runs goal met")
Row.__doc__ = """One figure: its row number, what was measured, the read size in bytes
(None where it does not apply), the figure (None: left out, `goal` says
why), its unit ("MB/s", "us/B", "x", "B" or "MiB"), what the run found
(events, matches or prompts; None where it does not apply), the runs it is
the best of, the goal ("" for none) and whether it is met (None where no
goal applies)."""


# -- the input

COMMANDS = ["ip -c addr", "journalctl --no-pager -n 200", "show interfaces", "ls --color=always -l /etc",
            "grep --color=always -r up /var/log/net", "show ip route", "show running-config", "show interfaces status"]


def coloured(line, rng):
    """A line of output as coloured commands print it: one word in grep's
    colours, the whole line in a colour, or none."""
    pick = rng.randrange(8)
    if pick < 2:
        words = line.split(b" ")
        at = rng.randrange(len(words))
        words[at] = b"\x1b[01;31m\x1b[K" + words[at] + b"\x1b[m\x1b[K"
        return b" ".join(words)
    if pick == 2:
        return b"\x1b[1;3%dm%s\x1b[0m" % (rng.randint(1, 7), line)
    return line


def command_output(rng):
    lines = [line.encode() for _ in range(rng.randint(1, 16)) for line in inspector.show_output(rng)]
    return b"".join(coloured(line, rng) + b"\r\n" for line in lines)


def session_mix(size, seed=1):
    """About `size` bytes of a terminal session, the same for a seed (a
    smaller size's is the start of a larger one's): bash's prompt, a
    command's echo and its output, again and again; one in twenty-five is a
    program's dialogue from the captures."""
    rng = random.Random(seed)
    dialogues = [(f.header.get("argv", f.name).encode(), f.output()) for f in captures.load_all()]
    out, total = [PROMPT], len(PROMPT)
    while total < size:
        if rng.random() < 0.04:
            command, body = rng.choice(dialogues)
        else:
            command, body = rng.choice(COMMANDS).encode(), command_output(rng)
        if not body.endswith(b"\n"):
            body += b"\r\n"
        block = command + b"\r\n" + body + PROMPT
        out.append(block)
        total += len(block)
    return b"".join(out)


def literal_pieces(length):
    """Every literal of TEXTS (those the Matcher takes: text that a match
    must hold), each followed by a tab, over and over, to `length`
    characters: a line that every text stays worth a search on, but for
    those that a literal alone completes."""
    literals = [literal.decode() for literal in _search.Matcher(TEXTS).literals]
    pieces, total, at = [], 0, 0
    while total < length:
        piece = (literals[at % len(literals)] + "\t")[:length - total]
        pieces.append(piece)
        total += len(piece)
        at += 1
    return pieces


def worst_lines(length):
    """{what: bytes} of the lines, never ended, that the worst cases feed a
    byte at a time: each is searched (clean) as the same `length`
    characters."""
    pieces = literal_pieces(length)
    plain = "".join(pieces).encode()
    return {
        "every text's literals": plain,
        "the same, 'x' and a backspace after each byte": b"".join(bytes([b]) + b"x\b" for b in plain),
        "the same, each word in colour escapes": b"".join(b"\x1b[01;31m" + p.encode() + b"\x1b[0m"
                                                          for p in pieces),
    }


# -- what the rows time

def watched(data, read, patterns, clean=True):
    """The Watcher fed `read` bytes at a time; the events it found."""
    watcher = Watcher(patterns, clean=clean)
    feed, found = watcher.feed, 0
    for at in range(0, len(data), read):
        found += len(feed(data[at:at + read]))
    return found + len(watcher.close())


def pexpected(data, read, texts):
    """pexpect's expect_list() over the bytes, `read` at a time, window
    WINDOW, again after each match until the end; the matches. It reads
    from memory: a spawn whose read_nonblocking() gives the next bytes, as
    its os.read() would, and passes them on as pexpect's own does. Its sleep
    after each read (delayafterread, for ptys) is off."""
    import pexpect.spawnbase

    class Replay(pexpect.spawnbase.SpawnBase):
        def __init__(self):
            super().__init__(timeout=None, maxread=read)
            self.delayafterread = None
            self.at = 0

        def read_nonblocking(self, size=1, timeout=None):
            if self.at >= len(data):
                self.flag_eof = True
                raise pexpect.EOF("the end of the bytes")
            chunk = data[self.at:self.at + size]
            self.at += size
            chunk = self._decoder.decode(chunk, final=False)
            self._log(chunk, "read")
            return chunk

    child = Replay()
    compiled = child.compile_pattern_list([*texts, pexpect.EOF])
    found = 0
    while child.expect_list(compiled, timeout=None, searchwindowsize=WINDOW) != len(texts):
        found += 1
    return found


def scrapli_prompts(data, read):
    """scrapli's read until its prompt (the generic driver's pattern, depth
    DEPTH), again after each prompt until the end; the prompts. Its channel
    reads a transport that gives the next `read` bytes from memory."""
    from scrapli.channel import Channel
    from scrapli.channel.base_channel import BaseChannelArgs
    from scrapli.driver.generic import GenericDriver
    from scrapli.transport.base import BaseTransportArgs, Transport

    class Ended(Exception):
        pass

    class Replay(Transport):
        at = 0

        def open(self):
            pass

        def close(self):
            pass

        def isalive(self):
            return self.at < len(data)

        def write(self, channel_input):
            pass

        def read(self):
            if self.at >= len(data):
                raise Ended
            chunk = data[self.at:self.at + read]
            self.at += read
            return chunk

    prompt = inspect.signature(GenericDriver).parameters["comms_prompt_pattern"].default
    channel = Channel(Replay(BaseTransportArgs(transport_options={}, host="bench")),
                      BaseChannelArgs(comms_prompt_pattern=prompt, comms_prompt_search_depth=DEPTH))
    found = 0
    try:
        while True:
            channel._read_until_prompt()  # what its drivers' send_command() reads with
            found += 1
    except Ended:
        return found


def piped(path):
    """cat writing the file to a pipe, once its first bytes are there: the
    reader's time is its own."""
    proc = session_bench.piped(path)
    select.select([proc.stdout], [], [])
    return proc


def pipe_read(path, read):
    """(seconds, None) of a loop that only reads the pipe, `read` bytes at a time."""
    proc = piped(path)
    fd, size = proc.stdout.fileno(), 0
    start = time.perf_counter()
    while chunk := os.read(fd, read):
        size += len(chunk)
    seconds = time.perf_counter() - start
    proc.stdout.close()
    proc.wait()
    assert size == path.stat().st_size, (size, path.stat().st_size)
    return seconds, None


def session_prompts(path):
    """(seconds, prompts) of Session.expect("shell_prompt"), the default
    texts, no settle, again and again over the pipe until the output ends."""
    proc = piped(path)
    found = 0
    with Session(os.dup(proc.stdout.fileno())) as s:
        start = time.perf_counter()
        try:
            while True:
                s.expect("shell_prompt", timeout=None, settle=0)
                found += 1
        except Closed:
            seconds = time.perf_counter() - start
    proc.stdout.close()
    proc.wait()
    return seconds, found


def match_file(path):
    """The kavril-match command on the file, its output dropped. Exit 1 is
    grep's "nothing matched": a small mix may hold no dialogue that fires."""
    done = subprocess.run([sys.executable, "-m", "kavril.match", "--file", str(path)], stdout=subprocess.DEVNULL)
    if done.returncode not in (0, 1):
        raise subprocess.CalledProcessError(done.returncode, done.args)


def byte_at_a_time(line):
    """A Watcher with TEXTS fed the line a byte at a time; the events it found."""
    watcher = Watcher(TEXTS)
    feed, found = watcher.feed, 0
    for at in range(len(line)):
        found += len(feed(line[at:at + 1]))
    return found


# A child's RSS growth, in pages, from `count` Watchers with TEXTS (argv[1]).
_RSS = textwrap.dedent("""
    import sys
    import kavril.host_patterns, kavril.patterns
    from kavril.watch import Watcher

    texts = {**vars(kavril.patterns.KavrilCorePatterns()), **kavril.host_patterns.patterns}

    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1])

    Watcher(texts)  # what instances share is made once, before
    before = rss()
    keep = [Watcher(texts) for _ in range(int(sys.argv[1]))]
    print(rss() - before)
""")


def rss_growth(count):
    """Bytes of RSS that `count` Watchers with TEXTS add, in a child process."""
    out = subprocess.run([sys.executable, "-c", _RSS, str(count)], capture_output=True, text=True, check=True)
    return int(out.stdout) * os.sysconf("SC_PAGE_SIZE")


def idle_bytes(make, count):
    """tracemalloc's bytes per instance with `count` alive, one made before
    them so that what instances share is not counted; and all of them."""
    first = make()
    each, keep = session_bench.idle_bytes(make, count)
    return each, [first, *keep]


# -- the rows

def row(number, what, reads, figure, unit, found=None, runs=None, goal=("", None)):
    return Row(number, what, reads, figure, unit, found, runs, *goal)


def missing(module):
    """Why the rows of a peer are left out, or None if it is installed."""
    try:
        __import__(module)
    except ImportError:
        return f"left out: {module} is not installed"
    return None


def at_least(figure, bound, text):
    return text, None if figure is None or bound is None else figure >= bound


def at_most(figure, bound, text):
    return text, None if figure is None or bound is None else figure <= bound


class Runs:
    """How a figure is taken: the best of `repeat` runs, or of fewer once
    they have taken `budget` seconds."""

    def __init__(self, repeat, budget):
        self.repeat, self.budget = repeat, budget

    def own(self, run):
        """(the fastest run's seconds, what it found, the runs) of run(),
        which gives its own seconds and what it found."""
        best, spent, runs = None, 0.0, 0
        while runs < self.repeat and (runs == 0 or spent < self.budget):
            seconds, found = run()
            spent, runs = spent + seconds, runs + 1
            if best is None or seconds < best[0]:
                best = (seconds, found)
        return (*best, runs)

    def whole(self, run):
        """own() of run() timed whole; run() gives what it found."""
        def once():
            start = time.perf_counter()
            found = run()
            return time.perf_counter() - start, found

        return self.own(once)

    def rate(self, size, run):
        """A throughput's figure, unit, found and runs: run() on `size` bytes."""
        seconds, found, runs = self.whole(run)
        return size / 1e6 / seconds, "MB/s", found, runs


def clean_cost(number, read, clean, raw):
    cost = raw[0] / clean[0]  # the times' ratio, from the rates
    return row(number, "clean time / raw time", read, cost, "x", goal=at_most(cost, CLEAN_COST, f"<= {CLEAN_COST:g}"))


def stream_rows(data, runs):
    """Rows 1 to 4: the Watcher, pexpect and scrapli on the bytes in memory."""
    n = len(data)
    # The first tenth or so, to its next prompt: it ends as the whole does.
    prefix = data.find(PROMPT, n // 10) + len(PROMPT)
    ours = {(label, read, clean): runs.rate(n, lambda: watched(data, read, patterns, clean))
            for label, patterns in (("texts", TEXTS), ("prompt", PROMPT_ONLY))
            for read in READS for clean in (True, False)}
    ours.update({("errors", read, True): runs.rate(n, lambda: watched(data, read, WITH_ERRORS)) for read in READS})
    first = runs.rate(prefix, lambda: watched(data[:prefix], 4096, TEXTS))
    no_pexpect, no_scrapli = missing("pexpect"), missing("scrapli")
    texts = [re.compile(text.encode(), re.MULTILINE) for text in TEXTS.values()]
    literal = [re.compile(re.escape(PROMPT))]
    peers = {}
    for read in READS:
        if not no_pexpect:
            peers["texts", read] = runs.rate(n, lambda: pexpected(data, read, texts))
            peers["literal", read] = runs.rate(n, lambda: pexpected(data, read, literal))
        if not no_scrapli:
            peers["scrapli", read] = runs.rate(n, lambda: scrapli_prompts(data, read))
    left_out = (None, "MB/s", None, None)

    out = []
    for read in READS:
        clean, raw = ours["texts", read, True], ours["texts", read, False]
        bound = peers.get(("literal", read), left_out)[0]
        bound = bound and bound * OVER_PEXPECT[read]
        times = "" if OVER_PEXPECT[read] == 1 else f"{OVER_PEXPECT[read]:g}x "
        goal = f">= {times}row 3b, {read} B reads" + (f" ({bound:.1f})" if bound else ": no figure")
        out.append(row(1, f"Watcher, {len(TEXTS)} core and host texts, clean", read, *clean,
                       goal=at_least(clean[0], bound, goal)))
        out.append(row(1, f"Watcher, {len(TEXTS)} core and host texts, raw", read, *raw))
        out.append(clean_cost(1, read, clean, raw))
        errors = ours["errors", read, True]
        cost = errors[0] / clean[0]
        out += [row(1, f"Watcher, the same and the {len(ERRORS)} default error texts, clean", read, *errors),
                row(1, "with the error texts / without, MB/s", read, cost, "x",
                    goal=at_least(cost, ERRORS_COST, f">= {ERRORS_COST:g}"))]
    linear = ours["texts", 4096, True][0] / first[0]
    out += [row(1, f"the same, clean, over the first {prefix / 1e6:.3g} MB", 4096, *first),
            row(1, f"linear: MB/s over {n / 1e6:.3g} MB / over the first {prefix / 1e6:.3g} MB", 4096, linear, "x",
                goal=at_least(linear, LINEAR, f">= {LINEAR:g}"))]
    for read in READS:
        clean, raw = ours["prompt", read, True], ours["prompt", read, False]
        out += [row(2, "Watcher, shell_prompt alone, clean", read, *clean),
                row(2, "Watcher, shell_prompt alone, raw", read, *raw),
                clean_cost(2, read, clean, raw)]
    for read in READS:
        out += [row("3a", f"pexpect, the same {len(TEXTS)} texts, window {WINDOW}", read,
                    *peers.get(("texts", read), left_out), goal=(no_pexpect or "", None)),
                row("3b", f"pexpect, one literal prompt, window {WINDOW}", read,
                    *peers.get(("literal", read), left_out), goal=(no_pexpect or "", None))]
    for read in READS:
        out.append(row(4, f"scrapli, read until its prompt, depth {DEPTH}", read,
                       *peers.get(("scrapli", read), left_out), goal=(no_scrapli or "", None)))
    return out


def pipe_rows(path, runs):
    """Rows 5 and 6: reads of a pipe that another process feeds, alone and
    by Session.expect."""
    n, out, floor = path.stat().st_size, [], {}
    for read in READS:
        seconds, _, count = runs.own(lambda: pipe_read(path, read))
        floor[read] = n / 1e6 / seconds
        out.append(row(5, "floor: os.read() of a pipe that cat feeds", read, floor[read], "MB/s", runs=count))
    seconds, found, count = runs.own(lambda: session_prompts(path))
    expect = n / 1e6 / seconds
    read = Session.read_size
    loop = floor.get(read) or n / 1e6 / runs.own(lambda: pipe_read(path, read))[0]
    return out + [
        row(6, 'Session.expect("shell_prompt"), default texts, a pipe', read, expect, "MB/s", found, count),
        row(6, "the same / the read loop of row 5", read, expect / loop, "x",
            goal=at_least(expect / loop, OVER_READS, f">= {OVER_READS:g}")),
    ]


def match_row(path, runs, size):
    """Row 7: the kavril-match command on the file; `size`, what
    session_mix() was asked for, picks the baseline."""
    n = path.stat().st_size
    figure, unit, _, count = runs.rate(n, lambda: match_file(path))
    base = BASELINE.get(size)
    goal = (f">= {MATCH_GAIN:g}x {base:.1f} (the figure on {BASELINE_DATE})" if base else
            f"no baseline for {n / 1e6:.3g} MB")
    return [row(7, "kavril-match --file, the command's wall time", None, figure, unit, runs=count,
                goal=at_least(figure, base and base * MATCH_GAIN, goal))]


def rg_accepts(text):
    """Whether ripgrep takes the text as a pattern: exit 1 (no match in an
    empty input) and not 2 (an error)."""
    return "\n" not in text and subprocess.run(["rg", "-e", text, "-"], input=b"", capture_output=True).returncode == 1


def grep_file(argv, path):
    done = subprocess.run([*argv, str(path)], stdout=subprocess.DEVNULL)
    if done.returncode not in (0, 1):
        raise subprocess.CalledProcessError(done.returncode, done.args)


def rg_rows(path, runs, workdir, size=None):
    """Row 10: kavril-match --file with every text of --host --errors beside
    ripgrep (one thread) with those of them it accepts, on the same file:
    the bytes of `path` again and again to `size` bytes (None: once)."""
    data = path.read_bytes()
    big = workdir / "rg.bin"
    with open(big, "wb") as f:
        for _ in range(max(1, -(-(size or 0) // len(data)))):
            f.write(data)
    n = big.stat().st_size
    ours = runs.rate(n, lambda: grep_file([sys.executable, "-m", "kavril.match", "--host", "--errors", "--file"],
                                          big))
    out = [row(10, f"kavril-match --host --errors --file, all {len(WITH_ERRORS)} texts, {n / 1e6:.3g} MB", None,
               *ours[:2], runs=ours[3])]
    if shutil.which("rg") is None:
        return out + [row(10, "rg -j1 -f, the texts it accepts", None, None, "MB/s",
                          goal=("left out: rg is not installed", None))]
    accepted = [text for text in WITH_ERRORS.values() if rg_accepts(text)]
    patterns = workdir / "rg-patterns"
    patterns.write_text("".join(text + "\n" for text in accepted))
    theirs = runs.rate(n, lambda: grep_file(["rg", "-j1", "-f", str(patterns)], big))
    ratio = ours[0] / theirs[0]
    return out + [row(10, f"rg -j1 -f, the {len(accepted)} of the texts it accepts", None, *theirs[:2], runs=theirs[3]),
                  row(10, "kavril-match / rg, MB/s", None, ratio, "x", goal=at_least(ratio, 1.0, ">= 1"))]


def worst_rows(length, runs):
    """Row 8: the worst lines of `length` characters, a byte at a time."""
    out = []
    for what, line in worst_lines(length).items():
        seconds, found, count = runs.whole(lambda: byte_at_a_time(line))
        us = seconds / len(line) * 1e6
        out.append(row(8, f"{len(line):,} bytes of a line: {what}", 1, us, "us/B", found, count,
                       at_most(us, WORST_US, f"<= {WORST_US:g}")))
    return out


def memory_rows(instances, watchers):
    """Row 9: `instances` idle objects (tracemalloc), and the RSS of
    `watchers` Watchers with TEXTS."""
    out = []
    for what, make in (("Watcher()", Watcher), (f"Watcher with the {len(TEXTS)} texts", lambda: Watcher(TEXTS))):
        each = idle_bytes(make, instances)[0]
        out.append(row(9, f"idle {what}, tracemalloc, {instances:,} alive", None, each, "B",
                       goal=at_most(each, IDLE_WATCHER, f"<= {IDLE_WATCHER:,} beyond what they share")))
    session_bench.descriptors(instances + 1)
    r, w = os.pipe()
    each, keep = idle_bytes(lambda: Session(os.dup(r)), instances)
    for s in keep:
        s.close()
    os.close(r)
    os.close(w)
    out.append(row(9, f"idle Session on a pipe, tracemalloc, {instances:,} alive", None, each, "B",
                   goal=at_most(each, IDLE_SESSION, f"<= {IDLE_SESSION:,}")))
    grown = rss_growth(watchers) / 2**20
    bound = MANY_MIB * watchers / MANY_WATCHERS
    out.append(row(9, f"RSS growth of {watchers:,} Watchers with the {len(TEXTS)} texts", None, grown, "MiB",
                   goal=at_most(grown, bound, f"<= {bound:g}")))
    return out


def rows(data, workdir, *, repeat=3, budget=BUDGET[False], line=4096, instances=1000,
         watchers=MANY_WATCHERS, size=None, grep_size=None):
    """Every row on `data`: each figure the best of `repeat` runs (fewer
    past `budget` seconds); worst cases on lines of `line` characters;
    `instances` idle objects for tracemalloc and `watchers` Watchers for
    RSS. `size`, what session_mix() was asked for, picks kavril-match's
    baseline; `grep_size`, the bytes of row 10's file (None: `data`'s)."""
    runs = Runs(repeat, budget)
    path = workdir / "session.bin"
    path.write_bytes(data)
    return [*stream_rows(data, runs), *pipe_rows(path, runs), *match_row(path, runs, size),
            *worst_rows(line, runs), *memory_rows(instances, watchers), *rg_rows(path, runs, workdir, grep_size)]


def shown(figure, unit):
    if figure is None:
        return ""
    if unit == "B":
        return f"{figure:,.0f} B"
    if unit == "MiB":
        return f"{figure:.1f} MiB"
    if unit == "x":
        return f"{figure:.2f}x"
    if unit == "us/B":
        return f"{figure:.2f} us/B"
    return f"{figure:.1f} MB/s" if figure < 100 else f"{figure:,.0f} MB/s"


def print_rows(table):
    print("| # | what | reads | figure | found | runs | goal | |")
    print("|---|---|---:|---:|---:|---:|---|---|")
    for row in table:
        reads = "" if row.reads is None else f"{row.reads} B" if row.reads < 1024 else f"{row.reads // 1024} KiB"
        found = "" if row.found is None else f"{row.found:,}"
        met = {True: "met", False: "missed", None: ""}[row.met]
        print(f"| {row.number} | {row.what} | {reads} | {shown(row.figure, row.unit)} | {found} "
              f"| {row.runs or ''} | {row.goal} | {met} |")


def report(workdir, quick):
    size = 1_000_000 if quick else 10_000_000
    data = session_mix(size)
    print(f"the stream engine on {len(data) / 1e6:.1f} MB of a terminal session ({data.count(PROMPT):,} prompts; "
          f"sha256 {hashlib.sha256(data).hexdigest()[:16]}), best of 3 runs or of those in "
          f"{BUDGET[quick]:g} s; {sys.implementation.name} {sys.version.split()[0]}")
    print()
    table = rows(data, workdir, budget=BUDGET[quick], size=size, instances=200 if quick else 1000,
                 watchers=MANY_WATCHERS // 5 if quick else MANY_WATCHERS, grep_size=5_000_000 if quick else 200_000_000)
    print_rows(table)
    met = [row.met for row in table if row.met is not None]
    print()
    print(f"goals met: {sum(met)} of {len(met)}")
    print(textwrap.dedent(f"""
        found: the events a Watcher or Session returned, the matches pexpect returned, the prompts scrapli read
        up to. pexpect searches the last {WINDOW} bytes of a read, no more: with longer reads it passes over the
        prompts before them. scrapli takes a prompt where a line ends in it, as a device waiting at its prompt
        ends its output, and drops the rest of the read it came in. A worst line's texts that a literal alone
        completes fire on the way; the others stay open to its end.""").rstrip())
    return table


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a 1 MB input: check that it runs")
    opts = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        report(pathlib.Path(tmp), opts.quick)


if __name__ == "__main__":
    main()
