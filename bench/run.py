"""Costs of kavril.patterns beside a plain-Python class and module with the
same content, and beside the floor of the C API (bench/floor.cpp); then
kavril-match's throughput and worst cases (bench/inspector.py),
kavril.session's beside pexpect, and its memory (bench/session.py), and
kavril.session over ssh to a local sshd beside pexpect, scrapli and asyncssh
(bench/over_ssh.py); the stream engine's rows against their goals
(bench/engine.py); logins and configure() over telnet to telnetd and the
scripted device beside a plain socket client and peers (bench/devices.py);
kavril.fleet on a thousand devices of the farm beside scrapli and netmiko,
with failing hosts, and on Dask workers (bench/fleet.py); a replay beside
the pipe session it recorded, and beside scrapli's replay plugin (bench/replay.py).

    python bench/run.py [--quick] [--wall] [--only PART]...

--only runs the parts named (patterns, inspector, session, engine, ssh,
devices, fleet, replay)
and leaves out the rest: `./dev bench --only engine`.

Instructions are counted with callgrind when valgrind is installed (stable on
busy machines); --wall, or no valgrind, gives wall-clock medians instead.
Each figure is per operation: the difference between a long and a short run,
less the same difference for an empty loop.
"""

import argparse
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
import tracemalloc

import kavril.patterns

import devices
import engine
import fleet
import inspector
import over_ssh
import replay
import session as session_bench

HERE = pathlib.Path(__file__).resolve().parent
CORE = vars(kavril.patterns.KavrilCorePatterns())


def plain_source():
    """The same module written in Python: the mapping and the class."""
    lines = ["from kavril.utils import AttributeDict", ""]
    lines.append("patterns = AttributeDict({")
    lines += [f"    {k!r}: {v!r}," for k, v in kavril.patterns.patterns.items()]
    lines += ["})", "", "", "class KavrilCorePatterns:", "    def __init__(self):"]
    lines += [f"        self.{k} = {v!r}" for k, v in CORE.items()]
    lines += ["", "", "__test__ = {}", ""]
    return "\n".join(lines)


# Loops run in a child process; SETUP names what each needs.
SETUP = """
import sys
from kavril.patterns import KavrilCorePatterns as Ours
from plain_patterns import KavrilCorePatterns as Plain
import floor
floor.setup(tuple(vars(Ours()).values()))
class Empty:
    pass
make, fill = floor.make, floor.fill
ours_init, plain_init = Ours.__init__, Plain.__init__
o_ours, o_plain, o_floor = Ours(), Plain(), make(Empty)
n = int(sys.argv[2])
"""
LOOPS = {
    "empty": "for _ in range(n): pass",
    "ours()": "for _ in range(n): Ours()",
    "plain()": "for _ in range(n): Plain()",
    "floor()": "for _ in range(n): make(Empty)",
    "ours init": "for _ in range(n): ours_init(o_ours)",
    "plain init": "for _ in range(n): plain_init(o_plain)",
    "floor init": "for _ in range(n): fill(o_floor)",
}
IMPORTS = {
    "ours import": "import kavril.patterns",
    "plain import": "import plain_patterns",
}


def build_floor(workdir):
    include = sysconfig.get_path("include")
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    out = workdir / f"floor{suffix}"
    cxx = os.environ.get("CXX", "c++")
    cflags = ["-DPy_DEBUG"] if hasattr(sys, "gettotalrefcount") else []
    version = subprocess.run([cxx, "--version"], capture_output=True, text=True, check=True).stdout
    if "clang" not in version:
        # As in CMakeLists.txt: GCC would find the release pyconfig.h through
        # the debug headers' symlinks.
        cflags.append("-fno-canonical-system-headers")
    subprocess.run(
        [cxx, "-std=c++20", "-O2", "-fPIC", "-shared", "-Wl,--as-needed", *cflags,
         "-isystem", include, str(HERE / "floor.cpp"), "-o", str(out)],
        check=True,
    )


class Counter:
    def __init__(self, workdir, use_callgrind):
        self.workdir = workdir
        self.callgrind = use_callgrind
        # A fixed hash seed: string hashing otherwise changes the counts from run to run.
        self.env = {**os.environ, "PYTHONPATH": str(workdir), "PYTHONDONTWRITEBYTECODE": "1", "PYTHONHASHSEED": "0"}

    def run(self, setup, stmt, n=0, only=()):
        """Instructions (callgrind: the whole child) or nanoseconds (wall
        clock: `stmt` alone) of one child; `only`: count only inside these
        functions of the host."""
        if self.callgrind:
            toggles = [f"--toggle-collect={name}" for name in only]
            proc = subprocess.run(
                ["valgrind", "--tool=callgrind", f"--callgrind-out-file={self.workdir}/cg.out", *toggles,
                 sys.executable, "-c", f"{setup}\n{stmt}", "-", str(n)],
                capture_output=True, text=True, env=self.env, cwd=self.workdir, check=True,
            )
            return int(re.search(r"Collected : (\d+)", proc.stderr).group(1))
        code = f"{setup}\nimport time\n_t = time.perf_counter_ns()\n{stmt}\nprint(time.perf_counter_ns() - _t)"
        proc = subprocess.run([sys.executable, "-c", code, "-", str(n)], capture_output=True, text=True,
                              env=self.env, cwd=self.workdir, check=True)
        return int(proc.stdout.split()[-1])


def loop_costs(counter, short, long, repeat):
    """Per-iteration cost of each loop, less the empty loop."""
    per = {}
    for name, code in LOOPS.items():
        if counter.callgrind:
            per[name] = (counter.run(SETUP, code, long) - counter.run(SETUP, code, short)) / (long - short)
        else:
            per[name] = statistics.median(counter.run(SETUP, code, long) for _ in range(repeat)) / long
    empty = per.pop("empty")
    return {name: value - empty for name, value in per.items()}


def import_costs(counter, repeat):
    """The import after kavril.utils (callgrind: less a child that imports
    only kavril.utils)."""
    costs = {}
    baseline = counter.run("import kavril.utils", "") if counter.callgrind else 0
    for name, stmt in IMPORTS.items():
        if counter.callgrind:
            costs[name] = counter.run("import kavril.utils", stmt) - baseline
        else:
            costs[name] = statistics.median(counter.run("import kavril.utils", stmt) for _ in range(repeat))
    if counter.callgrind:
        # The extension's own part: dlopen, the create and the exec slot.
        costs["ours slots"] = counter.run("import kavril.utils", IMPORTS["ours import"],
                                          only=("_imp_create_dynamic*", "_imp_exec_dynamic*"))
    return costs


def bytes_per_instance(cls, count=20000):
    tracemalloc.start()
    before = tracemalloc.take_snapshot()
    keep = [cls() for _ in range(count)]
    after = tracemalloc.take_snapshot()
    tracemalloc.stop()
    grown = sum(stat.size_diff for stat in after.compare_to(before, "filename"))
    shared = all(getattr(o, k) is getattr(keep[0], k) for o in keep[:100] for k in CORE)
    return (grown - sys.getsizeof(keep)) / count, shared


def large_file(workdir, quick):
    """Wall-clock seconds and peak memory of kavril-match streaming a large
    file of device output, in a process of its own."""
    megabytes = 5 if quick else 100
    big = workdir / "big.txt"
    with open(big, "wb") as f:
        f.write(inspector.realistic_mix(megabytes * 1_000_000))
    probe = ("import resource, subprocess, sys\n"
             "subprocess.run([sys.executable, '-m', 'kavril.match', '--file', sys.argv[1]], "
             "stdout=subprocess.DEVNULL, check=False)\n"
             "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n")
    start = time.perf_counter()
    peak = int(subprocess.run([sys.executable, "-c", probe, str(big)], capture_output=True, text=True,
                              check=True).stdout)
    return megabytes, time.perf_counter() - start, peak / 1024


def patterns_report(opts):
    """The costs of kavril.patterns beside the plain module and the floor."""
    use_callgrind = shutil.which("valgrind") is not None and not opts.wall
    short, long = (100, 1100) if opts.quick else (2000, 22000)
    repeat = 3 if opts.quick else 15
    if not use_callgrind:
        short, long = short * 10, long * 10

    with tempfile.TemporaryDirectory() as tmp:
        workdir = pathlib.Path(tmp)
        (workdir / "plain_patterns.py").write_text(plain_source())
        build_floor(workdir)
        # The plain module is imported with its bytecode cached.
        subprocess.run([sys.executable, "-c", "import plain_patterns"], cwd=workdir,
                       env={**os.environ, "PYTHONPATH": str(workdir)}, check=True)
        sys.path.insert(0, str(workdir))
        counter = Counter(workdir, use_callgrind)
        loops = loop_costs(counter, short, long, repeat)
        imports = import_costs(counter, repeat)
        from plain_patterns import KavrilCorePatterns as Plain

        ours_bytes, ours_shared = bytes_per_instance(kavril.patterns.KavrilCorePatterns)
        plain_bytes, plain_shared = bytes_per_instance(Plain)
        so = pathlib.Path(kavril.patterns.__file__).stat().st_size
        megabytes, seconds, peak = large_file(workdir, opts.quick)

    unit = "instructions" if use_callgrind else "ns"
    print(f"kavril.patterns benchmark ({unit} per operation; {'callgrind' if use_callgrind else 'wall clock'}; "
          f"{sys.implementation.name} {sys.version.split()[0]}{' debug' if hasattr(sys, 'gettotalrefcount') else ''})")
    print()
    print(f"| operation | kavril.patterns | plain Python | floor | vs floor | vs plain |")
    print(f"|---|---:|---:|---:|---:|---:|")
    for what, ours, plain, floor_ in [
        ("KavrilCorePatterns()", loops["ours()"], loops["plain()"], loops["floor()"]),
        ("KavrilCorePatterns.__init__(obj)", loops["ours init"], loops["plain init"], loops["floor init"]),
    ]:
        print(f"| {what} | {ours:,.0f} | {plain:,.0f} | {floor_:,.0f} | {ours / floor_:.3f}x | {ours / plain:.2f}x |")
    oi, pi = imports["ours import"], imports["plain import"]
    print(f"| import kavril.patterns (kavril.utils imported) | {oi:,.0f} | {pi:,.0f} | | | {oi / pi:.2f}x |")
    if "ours slots" in imports:
        slots = imports["ours slots"]
        print(f"| of which dlopen, create and exec slots | {slots:,.0f} | | | | {slots / pi:.2f}x |")
    print()
    print(f"bytes per instance (tracemalloc): kavril.patterns {ours_bytes:.0f}, plain Python {plain_bytes:.0f}")
    print(f"instances share the sixteen text objects: kavril.patterns {ours_shared}, plain Python {plain_shared}")
    print(f"shared object: {so:,} bytes")
    print()
    print(f"kavril-match streams {megabytes} MB of device output in {seconds:.2f} s "
          f"({megabytes / seconds:.0f} MB/s, process included), peak RSS {peak:.0f} MiB")


# The parts, in the order they run: each prints its figures, given a scratch
# directory and --quick; the inspector's says whether its two scans agreed.
PARTS = {
    "inspector": inspector.report,
    "session": session_bench.report,
    "engine": engine.report,
    "ssh": over_ssh.report,
    "devices": devices.report,
    "fleet": fleet.report,
    "replay": replay.report,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small counts: check that it runs")
    parser.add_argument("--wall", action="store_true", help="wall clock even where valgrind is present")
    parser.add_argument("--only", action="append", choices=["patterns", *PARTS],
                        help="run this part, and the others named so, alone")
    opts = parser.parse_args()
    chosen = opts.only or ["patterns", *PARTS]
    same = True
    if "patterns" in chosen:
        patterns_report(opts)
        print()
    for name, report in PARTS.items():
        if name in chosen:
            with tempfile.TemporaryDirectory() as tmp:
                result = report(pathlib.Path(tmp), opts.quick)
            if name == "inspector":
                same = result
            print()
    if not same:
        sys.exit("bench: the literal scan and the line-by-line loop disagree")


if __name__ == "__main__":
    main()
