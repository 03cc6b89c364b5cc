"""One fuzz input, fed to kavril.watch.Watcher and to the reference Watcher
(tests/reference.py) alike; check() raises Difference where they part.

An input is a header, then the output to feed:

    byte 0, the mode: bit 0 raw (clean=False), else clean; bit 1 the core
        set (patterns=None), else the core and the host texts; bit 2 runs
        in the output (below); bit 3 compiled patterns of the user's
        after the others
    byte 1: the plan's length, 1 + byte % 8, then the plan: one step a
        byte, repeated until the output is all fed
        0x00        the rest at once
        0x01-0xdf   that many bytes
        0xe0-0xef   (byte - 0xdf) * 1024 bytes
        0xf0-0xf6   reopen() of a pattern, by its place among the names
        0xf7        reopen() of a name the Watcher does not have
        0xf8-0xfc   add() of one of ADDED
        0xfd        an empty feed
        0xfe, 0xff  64 bytes as a bytearray, as a memoryview

The calls that feed nothing stop after MAX_CALLS of them. With runs on,
F5 K U... in the output stands for a unit of 1 + K // 64 bytes U...,
repeated (K % 64 + 1) * 256 times: a few bytes give a line past the head
the Watcher holds. F5 is never UTF-8, so it is free for that.

After each step the two must agree: the events (each field and its type),
or the type of the exception raised; then line, unfinished and replaced.
After the plan, close(), and what a closed Watcher does.
"""

import re

import kavril.host_patterns
import kavril.patterns
import kavril.watch
import reference

HEADER = 2
RUN = 0xF5
# An output no longer than this: the runs would make a few bytes megabytes.
MAX_OUTPUT = 1 << 16
# No more calls than this that feed nothing (reopen(), add(), an empty feed):
# a plan of 1-byte feeds between add()s would take minutes, and find no more.
MAX_CALLS = 256
CORE = vars(kavril.patterns.KavrilCorePatterns())
CORE_AND_HOST = {**CORE, **kavril.host_patterns.patterns}
# Compiled with a flag, so that no guard or literal of the texts applies.
USER = {"user_prompt": re.compile(r"(?m)^(\w+)@([\w.-]+):(\S*)[$#] ?$"),
        "user_question": re.compile(r"Proceed\? (?i:y/n)", re.ASCII)}
# (name, pattern, keywords): a new text with groups, a compiled pattern that
# replaces one of the set, one with literals of its own, one only from the
# next line on, and a text that does not compile.
ADDED = [
    ("address", r"(\d+)\.(\d+)\.(\d+)\.(\d+)", {}),
    ("password", re.compile(r"(?i)pass(word|phrase)"), {}),
    ("wanted", r"[Ww]anted: (\S+)", {"literals": ("anted: ",)}),
    ("late_prompt", r"[$#] \Z", {"unfinished": False}),
    ("broken", r"(unclosed", {}),
]
FIELDS = kavril.watch.Event._fields


class Difference(AssertionError):
    """The Watcher and the reference parted."""


def expand(output):
    """The output with its runs written out, up to MAX_OUTPUT bytes."""
    out = bytearray()
    at = 0
    while at < len(output) and len(out) < MAX_OUTPUT:
        run = output.find(RUN, at)
        if run < 0 or run + 2 >= len(output):
            out += output[at:]
            break
        out += output[at:run]
        key = output[run + 1]
        unit = output[run + 2:run + 3 + key // 64]
        out += unit * min((key % 64 + 1) * 256, MAX_OUTPUT // len(unit) + 1)
        at = run + 3 + key // 64
    return bytes(out[:MAX_OUTPUT])


def _steps(plan, size):
    # (kind, argument) of each step; the plan repeats until all is fed.
    at, calls = 0, 0
    while at < size:
        fed = at
        for step in plan:
            if at >= size:
                return
            if step == 0:
                yield "feed", (at, size)
                at = size
            elif step <= 0xEF:
                length = step if step < 0xE0 else (step - 0xDF) * 1024
                yield "feed", (at, min(size, at + length))
                at += length
            elif step >= 0xFE:
                yield ("bytearray" if step == 0xFE else "memoryview"), (at, min(size, at + 64))
                at += 64
            elif calls < MAX_CALLS:
                calls += 1
                if step <= 0xF7:
                    yield "reopen", step - 0xF0
                elif step <= 0xFC:
                    yield "add", step - 0xF8
                else:
                    yield "feed", (at, at)
        if at == fed:  # a plan of no feeds: the rest at once
            yield "feed", (at, size)
            return


def _outcome(call):
    try:
        result = call()
    except Exception as exc:
        return ("raised", type(exc))
    if result is None:
        return ("returned", None)
    return ("returned", type(result), [(type(e), tuple((type(v), v) for v in (getattr(e, f) for f in FIELDS)))
                                       for e in result])


def _state(watcher):
    return [(type(v), v) for v in (watcher.line, watcher.unfinished, watcher.replaced)]


def check(data, new=kavril.watch.Watcher, ref=reference.Watcher):
    """Feeds the output of the input `data` to a `new` and a `ref` Watcher
    as its header says; raises Difference at the first step where they
    differ (in what it returned or raised, or in their state after it)."""
    if len(data) < HEADER:
        return
    mode, plan_length = data[0], 1 + data[1] % 8
    plan, output = data[HEADER:HEADER + plan_length], data[HEADER + plan_length:]
    if mode & 4:
        output = expand(output)
    patterns = None if mode & 2 else dict(CORE_AND_HOST)
    if mode & 8:
        patterns = {**(CORE if patterns is None else patterns), **USER}
    clean = not mode & 1
    watchers = [new(patterns, clean=clean), ref(patterns, clean=clean)]
    names = list(CORE if patterns is None else patterns)
    done = []

    def step(call, *what):
        # what: the call's name and arguments, written out only for a difference
        done.append(what)
        got, want = (_outcome(lambda w=w: call(w)) for w in watchers)
        if got != want:
            _differ(mode, plan, done, "returned", got, want)
        got, want = map(_state, watchers)
        if got != want:
            _differ(mode, plan, done, "line, unfinished, replaced", got, want)
        return want

    for kind, argument in _steps(plan, len(output)):
        if kind == "reopen":
            name = names[argument % len(names)] if argument < 7 else "no_such_pattern"
            step(lambda w: w.reopen(name), "reopen", name)
        elif kind == "add":
            name, pattern, keywords = ADDED[argument]
            if step(lambda w: w.add(name, pattern, **keywords), "add", name, pattern, keywords)[0] == "returned" \
                    and name not in names:
                names.append(name)
        else:
            chunk = output[argument[0]:argument[1]]
            wrap = {"feed": bytes, "bytearray": bytearray, "memoryview": memoryview}[kind]
            step(lambda w: w.feed(wrap(chunk)), "feed" if kind == "feed" else f"feed as a {kind}", chunk)
    step(lambda w: w.close(), "close")
    step(lambda w: w.close(), "close again")
    step(lambda w: w.feed(b"x\n"), "feed after close")
    step(lambda w: w.add(*ADDED[0][:2]), "add after close")


def _differ(mode, plan, done, what, got, want):
    first = max(0, len(done) - 8)
    steps = "\n".join(f"  {i}: {call} {', '.join(map(repr, arguments))}"[:300]
                      for i, (call, *arguments) in enumerate(done[first:], start=first))
    raise Difference(f"the Watcher and the reference differ in {what} after step {len(done) - 1}\n"
                     f"mode {mode:#04x}, plan {bytes(plan).hex(' ')}; the last steps:\n{steps}\n"
                     f"Watcher:   {got}\nreference: {want}")
