"""kavril-match's costs: its throughput beside the line-by-line loop it
replaced, on a realistic mix, and each pattern's worst time on hostile lines;
kavril.watch's throughput on the same mix, in chunks and a byte at a time.

    python bench/inspector.py [--quick]
"""

import argparse
import io
import itertools
import pathlib
import random
import re
import sys
import tempfile
import time

import kavril.patterns
from kavril import _search, match
from kavril.watch import Watcher

HERE = pathlib.Path(__file__).resolve().parent
CORE = vars(kavril.patterns.KavrilCorePatterns())
BASIC = dict(kavril.patterns.patterns)


def show_output(rng):
    """One screen of ordinary device or host output, none of it a prompt."""
    port = f"GigabitEthernet{rng.randint(0, 3)}/{rng.randint(0, 47)}"
    ip = f"10.{rng.randint(0, 255)}.{rng.randint(0, 255)}.{rng.randint(1, 254)}"
    kind = rng.randrange(6)
    if kind == 0:
        return [
            f"{port} is up, line protocol is up",
            f"  Hardware is Gigabit Ethernet, address is 0011.22{rng.randint(10, 99)}.4455 (bia 0011.2233.4455)",
            f"  Description: uplink to core-{rng.randint(1, 9)}",
            f"  Internet address is {ip}/24",
            "  MTU 1500 bytes, BW 1000000 Kbit/sec, DLY 10 usec,",
            f"     reliability 255/255, txload {rng.randint(1, 9)}/255, rxload 1/255",
            f"  5 minute input rate {rng.randint(0, 99999)} bits/sec, {rng.randint(0, 999)} packets/sec",
            f"     {rng.randint(0, 10**9)} packets input, {rng.randint(0, 10**12)} bytes, 0 no buffer",
            "     0 input errors, 0 CRC, 0 frame, 0 overrun, 0 ignored",
        ]
    if kind == 1:
        return ["Interface              IP-Address      OK? Method Status                Protocol"] + [
            f"{port:<22} {ip:<15} YES NVRAM  {'up':<21} up" for _ in range(rng.randint(4, 12))]
    if kind == 2:
        return [f"O     10.{rng.randint(0, 255)}.{rng.randint(0, 255)}.0/24 [110/{rng.randint(1, 50)}] via {ip}, "
                f"00:{rng.randint(10, 59)}:{rng.randint(10, 59)}, {port}" for _ in range(rng.randint(5, 20))]
    if kind == 3:
        return [f"Dec 18 10:{rng.randint(10, 59)}:{rng.randint(10, 59)} host sshd[{rng.randint(100, 99999)}]: "
                f"Accepted publickey for admin from {ip} port {rng.randint(1024, 65535)} ssh2",
                f"Dec 18 10:{rng.randint(10, 59)}:00 host kernel: [{rng.random() * 1e5:.6f}] eth0: link up"]
    if kind == 4:
        return ["!", f"interface {port}", f" description to rack {rng.randint(1, 40)}",
                f" ip address {ip} 255.255.255.0", " no shutdown", "!"]
    return ["-" * 78, f"{'Port':<10}{'Name':<18}{'Status':<13}{'Vlan':<11}{'Duplex':<7}{'Speed':<7}Type",
            *(f"Gi1/0/{n:<4}{'':<18}{'connected':<13}{rng.randint(1, 999):<11}a-full a-1000 10/100/1000BaseTX"
              for n in range(rng.randint(4, 16)))]


def realistic_mix(size, seed=1):
    """About `size` bytes: mostly ordinary output, a login dialogue (one of
    the examples) every few hundred lines."""
    rng = random.Random(seed)
    # Lines ending in LF only: the line-by-line loop compared with took CR LF
    # as part of the line.
    dialogues = [text for p in sorted((HERE.parent / "examples").glob("*.txt"))
                 if "\r" not in (text := p.read_bytes().decode())]
    out, total = [], 0
    while total < size:
        if rng.random() < 0.02:
            chunk = rng.choice(dialogues)
        else:
            chunk = "\n".join(show_output(rng)) + "\n"
        out.append(chunk)
        total += len(chunk)
    return "".join(out).encode()


def line_by_line(stream, patterns, out):
    """The loop kavril-match ran before: each line read on its own, searched
    by every pattern, the rommon pattern decided by its literals."""
    searches = [(name, _search._rommon_span if text == CORE["rommon_prompt"] else re.compile(text).search,
                 text == CORE["rommon_prompt"]) for name, text in patterns.items()]
    out.write(f"{'line':>6}  {'pattern':<20}  text, the match between \u00ab and \u00bb\n")
    total = matched = 0
    while raw := stream.readline(4 * _search.LINE_LIMIT):
        cut = not raw.endswith(b"\n") and len(raw) == 4 * _search.LINE_LIMIT
        if cut:
            while (rest := stream.readline(4 * _search.LINE_LIMIT)) and not rest.endswith(b"\n"):
                pass
        text = raw.decode("utf-8", "replace")
        if len(text) > _search.LINE_LIMIT:
            text, cut = text[:_search.LINE_LIMIT], True
        total += 1
        found = []
        for name, search, guarded in searches:
            result = search(text)
            if result:
                found.append((name, result if guarded else result.span()))
        matched += bool(found)
        note = "  (cut: searched the first %d characters)" % _search.LINE_LIMIT if cut else ""
        for name, span in found:
            out.write(f"{total:>6}  {name:<20}  {match._shown(text, span)}{note}\n")
    if matched:
        out.write(f"{matched} of {total} lines matched\n")
    else:
        out.write(f"no pattern matched any of {total} lines\n")


def inspector(path, out):
    saved, sys.stdout = sys.stdout, out
    try:
        match.main(["--file", str(path)])
    finally:
        sys.stdout = saved


def best_of(repeat, run):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def throughput(workdir, megabytes, repeat):
    """Seconds of both on one realistic file, and whether their output is the same."""
    path = workdir / "mix.txt"
    data = realistic_mix(megabytes * 1_000_000)
    path.write_bytes(data)
    outputs = {}

    def old():
        outputs["old"] = io.StringIO()
        with open(path, "rb") as f:
            line_by_line(f, CORE, outputs["old"])

    def new():
        outputs["new"] = io.StringIO()
        inspector(path, outputs["new"])

    t_old, t_new = best_of(repeat, old), best_of(repeat, new)
    same = outputs["old"].getvalue() == outputs["new"].getvalue()
    matched = outputs["new"].getvalue().splitlines()[-1]
    return data, t_old, t_new, same, matched


def fed(data, size, clean=True):
    watcher = Watcher(clean=clean)
    for at in range(0, len(data), size):
        watcher.feed(data[at:at + size])
    watcher.close()


def coloured(data, seed=2):
    """The mix as a terminal shows it: a colour or an erase on every fourth
    line, a title sequence every hundredth."""
    rng = random.Random(seed)
    out = []
    for number, line in enumerate(data.split(b"\n")):
        if number % 4 == 0 and line:
            line = b"\x1b[1;3%dm%s\x1b[0m\x1b[K" % (rng.randint(1, 7), line)
        if number % 100 == 0:
            line = b"\x1b]0;host: ~\x07" + line
        out.append(line)
    return b"\n".join(out)


def clean_cost(data, repeat):
    """Seconds of the Watcher in 4 KiB chunks, clean and raw, on the mix as
    it is and on the mix with terminal control."""
    control = coloured(data)
    return {name: (best_of(repeat, lambda: fed(d, 4096, True)), best_of(repeat, lambda: fed(d, 4096, False)))
            for name, d in (("the mix", data), ("the mix with terminal control", control))}


def watcher_rates(data, window, skip, repeat):
    """MB/s of the Watcher fed 4 KiB at a time; and fed one byte at a time,
    over the first `window` bytes, and over the same bytes again after
    `skip` bytes more, so that only what the stream's length costs differs."""
    chunked = len(data) / 1e6 / best_of(repeat, lambda: fed(data, 4096))
    data = data[:skip] + data[:window]
    feed = Watcher().feed

    def timed(start, stop):
        began = time.perf_counter()
        for at in range(start, stop):
            feed(data[at:at + 1])
        return (stop - start) / 1e6 / (time.perf_counter() - began)

    rates = [timed(0, window)]
    timed(window, skip)  # the rest up to the second window, also a byte at a time
    rates.append(timed(skip, skip + window))
    return chunked, rates


PIECES = ["password", "Password", " for ", ":", ": ", " ", "x", "\n", "%", "% ", "% Bad secrets",
          "Escape character is ", "[yes", "]", "]:", "(yes/no)", "[y]", "initial configuration dialog",
          "basic configuration dialog ", "[confirm]", "(y/n)", "[yes/no]", "--", "More", "--More--", "Username",
          "login", "Last login", "Abort Copy? ", "User Access Verificatio", "RETURN to get starte",
          "Connection ", "\t", "?", "rommon", ">"]


def hostile_lines(count, pairs=True, seed=1):
    """Lines of LINE_LIMIT characters made of pieces of the texts: each piece
    repeated, each pair repeated or after a prefix, and random runs."""
    limit = _search.LINE_LIMIT
    rng = random.Random(seed)

    def fill(s):
        return (s * (limit // len(s) + 1))[:limit]

    lines = [fill(p) for p in PIECES]
    if pairs:
        lines += [fill(a + b) for a, b in itertools.product(PIECES, repeat=2)]
        lines += [a + fill(b)[:limit - len(a) - 1] + "\n" for a, b in itertools.product(PIECES, repeat=2)]
    lines += [fill("".join(rng.choice(PIECES) for _ in range(rng.randint(1, 6)))) for _ in range(count)]
    return lines


def worst(search, lines, repeat=7, keep=5):
    """(seconds, line) of the line that takes `search` longest: one timing per
    line, then the slowest few timed again, so that a stray pause on a quick
    line is not taken for a slow line."""
    first = sorted(((best_of(1, lambda: search(line)), line) for line in lines), key=lambda t: t[0])[-keep:]
    return max((best_of(repeat, lambda: search(line)), line) for _, line in first)


def worst_times(lines):
    """{pattern: (regex seconds, inspector seconds, the regex's worst line)}.
    rommon_prompt's regex takes exponential time on many "rommon" words, so
    it is timed on a line of twenty such words instead."""
    rows = {}
    for label, text in [*CORE.items(), *((f"basic {k}", v) for k, v in BASIC.items())]:
        raw = re.compile(text).search
        if text == CORE["rommon_prompt"]:
            short = "rommon " * 20
            raw_worst = (best_of(1, lambda: raw(short)), short)
        else:
            raw_worst = worst(raw, lines)
        guarded = worst(_search.Matcher({"p": text}), lines)
        rows[label] = (raw_worst[0], guarded[0], raw_worst[1])
    return rows


def report(workdir, quick):
    megabytes = 5 if quick else 50
    data, t_old, t_new, same, matched = throughput(workdir, megabytes, 1 if quick else 3)
    size = len(data)
    print(f"kavril-match on {size / 1e6:.0f} MB of mixed device output ({matched}):")
    print(f"  line-by-line loop: {t_old:.2f} s, {size / 1e6 / t_old:.1f} MB/s")
    print(f"  literal scan:      {t_new:.2f} s, {size / 1e6 / t_new:.1f} MB/s")
    print(f"  ratio {t_old / t_new:.1f}x; identical output: {same}")
    print()
    window, skip = (200_000, 1_000_000) if quick else (1_000_000, 10_000_000)
    chunked, (first, later) = watcher_rates(data, window, skip, 1 if quick else 3)
    print(f"kavril.watch on the same output:")
    print(f"  in 4 KiB chunks:   {chunked:.1f} MB/s, {chunked / (size / 1e6 / t_new):.2f}x kavril-match --file")
    print(f"  a byte at a time:  {first:.2f} MB/s over the first {window / 1e6:g} MB, {later:.2f} MB/s "
          f"on the same after {skip / 1e6:g} MB; 1/{chunked / min(first, later):.0f} of the 4 KiB rate")
    for name, (clean, raw) in clean_cost(data, 1 if quick else 3).items():
        print(f"  clean and raw mode in 4 KiB chunks on {name}: {size / 1e6 / clean:.1f} and "
              f"{size / 1e6 / raw:.1f} MB/s, clean costs {clean / raw:.2f}x")
    print()
    lines = hostile_lines(100 if quick else 1500, pairs=not quick)
    print(f"worst time per pattern on {len(lines)} hostile lines of {_search.LINE_LIMIT} characters "
          "(rommon_prompt's regex: on 20 words, no '>'):")
    print("| pattern | re.search | kavril-match | worst line for re.search |")
    print("|---|---:|---:|---|")
    for label, (raw, guarded, line) in worst_times(lines).items():
        print(f"| {label} | {raw * 1e3:.3f} ms | {guarded * 1e3:.3f} ms | `{line[:40]!r}` |")
    return same


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes: check that it runs")
    opts = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        same = report(pathlib.Path(tmp), opts.quick)
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
