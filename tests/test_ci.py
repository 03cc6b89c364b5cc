"""The CI script's stages (.ci/stages.sh, which .ci/run sources): a command
that fails anywhere in a stage fails that stage and ends the run, which names
it; each stage that passes reports its figures, and the summary ends the run.
.ci/run itself runs here with ./dev stood in for."""

import pathlib
import re
import shutil
import subprocess

import pytest

from conftest import PURE_PYTHON

ROOT = pathlib.Path(__file__).resolve().parent.parent
CI = ROOT / ".ci"
pytestmark = [*PURE_PYTHON, pytest.mark.skipif(not (CI / "run").is_file(),
                                               reason="no .ci/ beside the tests (a run against the installed wheel)")]
FAILED = re.compile(r"== stage failed after \d+ s: (.*)")


def run(script, cwd):
    return subprocess.run(["bash", script], cwd=cwd, capture_output=True, text=True, timeout=120)


def run_stages(tmp_path, body):
    script = tmp_path / "ci"
    script.write_text(f'set -euo pipefail\nsource "{CI}/stages.sh"\n{body}')
    return run(script, tmp_path)


@pytest.mark.parametrize("middle", [
    "false",
    "false | cat",
    'echo "$not_set"',
    "helper",
    "x=$(false; echo y)",
    "cd no-such-directory",
], ids=["command", "pipeline", "unset-variable", "called-function", "command-substitution", "cd"])
def test_a_stage_fails_at_a_failing_command_in_its_middle(tmp_path, middle):
    proc = run_stages(tmp_path, f"""
        helper() {{ false; echo helper went on; }}
        body() {{ echo before; {middle}; echo went on; }}
        stage "first" echo "7 passed in 0.1s"
        stage "fails in its middle" body
        stage "never reached" echo reached
        summarise
    """)
    assert proc.returncode == 1
    lines = proc.stdout.splitlines()
    assert "before" in lines
    assert "went on" not in proc.stdout and "reached" not in proc.stdout
    assert FAILED.fullmatch(lines[-1])[1] == "fails in its middle"
    # What the stages before it measured is not lost.
    assert any(line.startswith("first") and line.endswith("7 passed in 0.1s") for line in lines)


def test_a_failing_command_as_a_stage_fails_it(tmp_path):
    proc = run_stages(tmp_path, 'stage "exits 3" sh -c "echo 2 passed; exit 3"\nstage "never reached" true\n')
    assert proc.returncode == 1
    assert FAILED.fullmatch(proc.stdout.splitlines()[-1])[1] == "exits 3"
    assert "never reached" not in proc.stdout


def test_each_stage_reports_its_figures_and_the_summary_ends_the_run(tmp_path):
    wheel = "wheel kavril-0.1.0-cp314-cp314-manylinux_2_17_x86_64.whl"
    proc = run_stages(tmp_path, rf"""
        helper() {{ echo "SHA-256 identical in two builds: 3 files"; }}
        build() {{ echo noise; echo "{wheel}"; echo "wheel from source on an older system"; }}
        twice() {{ build; build; helper; }}
        stage "tests" printf '== 12 passed, 3 skipped in 4.5s ==\nnoise\n'
        stage "twice" twice
        stage "quiet" true
        summarise
    """)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    # Each stage's report follows its output: its figures, each once.
    reports = re.findall(r"^== stage passed after \d+ s: (.*)\n((?:  .*\n)*)", proc.stdout, re.MULTILINE)
    assert reports == [
        ("tests", "  12 passed, 3 skipped in 4.5s\n"),
        ("twice", f"  {wheel}\n  SHA-256 identical in two builds: 3 files\n"),
        ("quiet", ""),
    ]
    summary = proc.stdout.split("== summary\n")[1].splitlines()
    assert [line.split()[0] for line in summary] == ["tests", "twice", "quiet"]
    assert summary[1].endswith(f" s  {wheel}; SHA-256 identical in two builds: 3 files")


@pytest.fixture
def checkout(tmp_path):
    """.ci/ in a tree of its own, with a ./dev that says its tests passed,
    logs how it was called, and fails `dist`."""
    shutil.copytree(CI, tmp_path / ".ci")
    dev = tmp_path / "dev"
    dev.write_text('#!/bin/sh\necho "$*" >> calls\n'
                   '[ "$1" != dist ] || { echo "dist: failed" >&2; exit 1; }\necho "1 passed in 0.01s"\n')
    dev.chmod(0o755)
    return tmp_path


def test_ci_run_stops_at_the_stage_whose_dist_fails(checkout):
    proc = run(checkout / ".ci/run", checkout)
    assert proc.returncode == 1
    lines = proc.stdout.splitlines()
    assert FAILED.fullmatch(lines[-1])[1] == "sdist and repaired wheel, built twice"
    assert "dist: failed" in proc.stdout
    assert "SHA-256 identical" not in proc.stdout
    # The stages before it ran, the one build that failed, and nothing after it.
    calls = (checkout / "calls").read_text().splitlines()
    assert calls == ["test", "test", "sanitize", "fuzz 120", "docs", "dist"]
