import collections
import importlib.util
import os
import subprocess
import sys
import textwrap

import pytest
from hypothesis import settings

# Generated cases are not kept between runs: the tree stays clean, and the
# installed wheel's tests run from anywhere.
settings.register_profile("kavril", database=None)
settings.load_profile("kavril")

# Loading state is process-wide, so every test of loading runs its own interpreter.
# PRELUDE is put in front of each child script.
PRELUDE = textwrap.dedent(
    """
    import sys

    def entries(exc):
        # (file, function, line) of every traceback entry, outermost first.
        out, tb = [], exc.__traceback__
        while tb is not None:
            code = tb.tb_frame.f_code
            out.append((code.co_filename, code.co_name, tb.tb_lineno))
            tb = tb.tb_next
        return out

    def ours(exc):
        return [e for e in entries(exc) if e[0] == "src/kavril/patterns"]
    """
)


def run_python(script, *args, env=None, cwd=None, check=True):
    """Runs PRELUDE + script in a fresh interpreter; returns the CompletedProcess."""
    full_env = dict(os.environ)
    full_env.pop("PYTHONWARNINGS", None)
    if env:
        full_env.update(env)
    proc = subprocess.run(
        [sys.executable, *args, "-c", PRELUDE + textwrap.dedent(script)],
        capture_output=True,
        text=True,
        env=full_env,
        cwd=cwd,
        timeout=120,
    )
    if check:
        assert proc.returncode == 0, f"rc={proc.returncode}\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}"
    return proc


def run_lines(script, **kwargs):
    """Runs a child script and returns its stdout lines."""
    return run_python(script, **kwargs).stdout.splitlines()


SO_PATH = importlib.util.find_spec("kavril.patterns").origin


def _built_with_asan():
    with open(SO_PATH, "rb") as f:
        return b"__asan_init" in f.read()


# A sanitizer build (see tools/tasks.sh sanitize) changes what a few checks can see.
ASAN = _built_with_asan()

# Machines that run each other's programs natively: 64-bit kernels run their
# 32-bit relatives.
_NATIVE_FAMILIES = ({"x86_64", "i386", "i486", "i586", "i686"}, {"aarch64", "armv7l", "armv8l"})


def _emulated():
    """Whether this interpreter runs under user-mode emulation (qemu-user
    through binfmt_misc). The emulator answers uname() with the machine it
    emulates, but /proc/sys/kernel/arch is the kernel's own: if that machine
    cannot run our binary natively, something emulates it."""
    try:
        with open("/proc/sys/kernel/arch") as f:
            kernel = f.read().strip()
    except OSError:  # an older kernel, or no /proc: nothing to tell
        return False
    ours = os.uname().machine
    return kernel != ours and not any({kernel, ours} <= family for family in _NATIVE_FAMILIES)


EMULATED = _emulated()

DEBUG = hasattr(sys, "gettotalrefcount")
# KAVRIL_TESTS=extension: a run for the extension alone (CI's second
# compiler), which leaves out what does not depend on how it was built.
EXTENSION_ONLY = os.environ.get("KAVRIL_TESTS") == "extension"
PYTHON_PARTS = pytest.mark.skipif(EXTENSION_ONLY, reason="pure Python: this run tests the extension only")
# Pure-Python modules: once, under the release interpreter.
PURE_PYTHON = [pytest.mark.skipif(DEBUG, reason="pure Python, run by the release interpreter"), PYTHON_PARTS]
# Real servers and programs: as root, under the release interpreter.
LIVE = [
    # The debug interpreter runs the suite a second time; once against real servers is enough.
    pytest.mark.skipif(DEBUG, reason="run under the release interpreter only"),
    pytest.mark.skipif(ASAN, reason="pure Python and outside programs, which the release run covers"),
    pytest.mark.skipif(os.geteuid() != 0, reason="the servers and the test user need root"),
    PYTHON_PARTS,
]


@pytest.fixture(scope="session")
def so_path():
    return SO_PATH


@pytest.fixture
def fake_package(tmp_path, so_path):
    """A package `kavril` in a temporary directory: the built shared object
    beside an `__init__.py` and a `utils.py` the test writes."""

    def make(utils_source=None):
        pkg = tmp_path / "kavril"
        pkg.mkdir(exist_ok=True)
        (pkg / "__init__.py").write_text("")
        if utils_source is not None:
            (pkg / "utils.py").write_text(textwrap.dedent(utils_source))
        link = pkg / os.path.basename(so_path)
        if not link.exists():
            link.symlink_to(so_path)
        return {"env": {"PYTHONPATH": str(tmp_path)}, "cwd": str(tmp_path)}

    return make


_REPORT = []


@pytest.fixture
def report():
    """Lines for the run's closing summary (measured figures)."""
    return _REPORT.append


def pytest_terminal_summary(terminalreporter):
    # CI's stage summary greps this line, so that live tests skipped everywhere do not go unnoticed.
    live = {outcome: sum(r.nodeid.startswith("tests/test_live") for r in terminalreporter.stats.get(outcome, []))
            for outcome in ("passed", "skipped", "failed")}
    if any(live.values()):
        terminalreporter.write_line(
            f"live-server tests ran: {live['passed']} (skipped {live['skipped']}, failed {live['failed']})")
    skipped = terminalreporter.stats.get("skipped", [])
    if skipped and not {"s", "a", "A"} & set(terminalreporter.reportchars):
        # The skips' reasons, when -r does not list them: one line of counts.
        reasons = collections.Counter(r.longrepr[2].removeprefix("Skipped: ") if isinstance(r.longrepr, tuple)
                                      else str(r.longrepr) for r in skipped)
        terminalreporter.write_line(
            f"skipped {len(skipped)}: " + "; ".join(f"{n} {reason}" for reason, n in reasons.most_common()))
    if _REPORT:
        terminalreporter.section(f"figures ({'debug' if hasattr(sys, 'gettotalrefcount') else 'release'} interpreter)")
        for line in _REPORT:
            terminalreporter.write_line(line)
