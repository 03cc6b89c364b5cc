"""The stream engine's benchmark (bench/engine.py) on a small input: its
input is what it says, and its rows are whole, with figures, so that a
broken benchmark shows in CI and not in the next figures. No time is
asserted here."""

import importlib.util
import pathlib
import re
import shutil
import sys

import pytest

import captures
from conftest import PURE_PYTHON

from kavril import _search
from kavril.watch import Watcher

BENCH = pathlib.Path(__file__).resolve().parent.parent / "bench"
pytestmark = [*PURE_PYTHON, pytest.mark.skipif(not BENCH.is_dir(),
                                               reason="no bench/ beside the tests (a run against the installed wheel)")]
UNITS = {"MB/s", "us/B", "x", "B", "MiB"}


@pytest.fixture(scope="module")
def engine():
    sys.path.insert(0, str(BENCH))
    try:
        import engine
    finally:
        sys.path.remove(str(BENCH))
    return engine


def test_the_input_is_a_terminal_session_built_the_same_way_every_time(engine):
    small = engine.session_mix(20_000)
    assert engine.session_mix(20_000) == small
    assert engine.session_mix(60_000).startswith(small)
    assert len(small) >= 20_000
    # Each command's output ends in the prompt, with no line feed, and so does the input.
    assert small.endswith(b"\n" + engine.PROMPT)
    assert small.count(b"\n" + engine.PROMPT) == small.count(engine.PROMPT) - 1 > 3
    assert b"\x1b[01;31m\x1b[K" in small  # colour in the long output
    assert any(f.output() in small for f in captures.load_all())


def test_a_worst_line_holds_every_literal_and_is_searched_as_the_same_text_however_it_comes(engine):
    plain = engine.worst_lines(4096)["every text's literals"]
    literals = {literal.decode() for literal in _search.Matcher(engine.TEXTS).literals}
    assert len(plain) == 4096 and b"\n" not in plain
    assert all(literal.encode() in plain for literal in literals)
    lines = engine.worst_lines(300)
    for line in lines.values():
        watcher = Watcher(engine.TEXTS)
        for at in range(len(line)):
            watcher.feed(line[at:at + 1])
        assert watcher.unfinished == lines["every text's literals"].decode()


def bound_of(goal):
    """The comparison and number of a goal such as "<= 20" or ">= 0.9", or None."""
    m = re.match(r"([<>]=) ([\d,.]+)(?: |$)", goal)
    return m and (m.group(1), float(m.group(2).replace(",", "")))


# scrapli's own import, on Python 3.14.
@pytest.mark.filterwarnings("ignore:'asyncio.iscoroutinefunction' is deprecated:DeprecationWarning")
def test_every_row_is_whole_and_its_figure_positive(engine, tmp_path, capsys):
    table = engine.rows(engine.session_mix(20_000), tmp_path, repeat=1, budget=0, line=256, instances=20,
                        watchers=1000)
    assert {row.number for row in table} == {1, 2, "3a", "3b", 4, 5, 6, 7, 8, 9, 10}
    for row in table:
        assert isinstance(row.what, str) and row.what and row.unit in UNITS, row
        assert row.reads in (None, 1, 64, 4096) and row.runs in (None, 1), row
        if row.figure is None:
            # Only a peer that is not installed leaves a row out.
            peer = row.goal.removeprefix("left out: ").removesuffix(" is not installed")
            if peer == "rg":
                assert shutil.which("rg") is None, row
            else:
                assert peer in ("pexpect", "scrapli") and importlib.util.find_spec(peer) is None, row
            continue
        assert row.figure > 0, row
        if row.number in (1, 2, "3a", "3b", 4, 6) and row.unit == "MB/s":
            assert row.found >= 1, row  # the input ends in a prompt that each of them waits for
        if "row 3b" not in row.goal:  # that goal's bound is a figure of the same run
            assert (row.met is None) == (bound_of(row.goal) is None), row
        if bound := bound_of(row.goal):
            how, number = bound
            assert row.met == (row.figure <= number if how == "<=" else row.figure >= number), row
    engine.print_rows(table)
    printed = capsys.readouterr().out.splitlines()
    assert len(printed) == len(table) + 2
    assert all(line.startswith("| ") and line.endswith(" |") and line.count(" | ") == 7 for line in printed[2:])
