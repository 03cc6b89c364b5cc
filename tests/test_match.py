import io
import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

import kavril.patterns
from kavril import match

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


def run(argv, capsys, stdin=None, monkeypatch=None):
    if stdin is not None:
        monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(stdin)))
    rc = match.main(argv)
    out, err = capsys.readouterr()
    return rc, out, err


def found_by_line(out):
    by_line = {}
    for line in out.splitlines()[1:-1]:
        number, name = line.split()[:2]
        by_line.setdefault(int(number), []).append(name)
    return by_line


@pytest.mark.parametrize(
    ("example", "expected"),
    [
        ("login.txt", {3: ["escape_char"], 6: ["useracess"], 8: ["username"], 9: ["password"]}),
        ("failed-login.txt", {1: ["useracess"], 3: ["username"], 4: ["password"], 5: ["bad_passwords"],
                              7: ["username"], 8: ["password"], 9: ["bad_passwords"],
                              11: ["login_incorrect"], 12: ["permission_denied"]}),
        ("paging.txt", {5: ["more_prompt"], 8: ["confirm_prompt"], 9: ["confirm_prompt", "confirm_prompt_y_n"]}),
        ("rommon.txt", {2: ["rommon_prompt"], 3: ["rommon_prompt"]}),
        ("setup-dialog.txt", {3: ["yes_no_prompt", "setup_dialog"], 6: ["yes_no_prompt"],
                              9: ["press_return", "press_enter"]}),
        ("refused.txt", {2: ["connection_refused"], 3: ["connection_refused"], 4: ["connection_refused"],
                         5: ["connection_refused"]}),
    ],
)
def test_examples(example, expected, capsys):
    rc, out, err = run(["--file", str(EXAMPLES / example)], capsys)
    assert (rc, err) == (0, "")
    assert found_by_line(out) == expected


def test_texts_as_arguments_mark_the_match(capsys):
    rc, out, _ = run(["Password for admin: ", "nothing here"], capsys)
    lines = out.splitlines()
    assert rc == 0
    assert lines[1].split()[:2] == ["1", "password"] and lines[1].endswith("\u00abPassword for admin: \u00bb")
    assert lines[2].split()[:3] == ["2", "(no", "match)"]
    assert lines[-1] == "1 of 2 texts matched"


def test_nothing_matched_is_said_and_exits_1(capsys):
    rc, out, _ = run(["hello", "world"], capsys)
    assert rc == 1 and out.splitlines()[-1] == "no pattern matched any of 2 texts"


def test_standard_input_keeps_line_feeds(capsys, monkeypatch):
    rc, out, _ = run(["--file", "-", "--json"], capsys, stdin=b"% Bad secrets\nEscape character is x", monkeypatch=monkeypatch)
    records = [json.loads(line) for line in out.splitlines()]
    assert rc == 0
    assert [r["text"] for r in records] == ["% Bad secrets\n", "Escape character is x"]
    assert records[0]["matches"] == [{"pattern": "bad_passwords", "span": [0, 14]}]
    assert records[1]["matches"] == []  # the core escape_char needs the line feed


def test_basic_and_only(capsys):
    rc, out, _ = run(["--basic", "--json", "Last login:", "x\nAccess denied"], capsys)
    records = [json.loads(line) for line in out.splitlines()]
    assert [[m["pattern"] for m in r["matches"]] for r in records] == [["username"], ["bad_passwords"]]
    rc, out, _ = run(["--only", "username,password", "--json", "Username:", "Password:", "% Login incorrect"], capsys)
    assert [[m["pattern"] for m in json.loads(line)["matches"]] for line in out.splitlines()] == [
        ["username"], ["password"], []]


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        ([], "give texts or --file, not both or neither"),
        (["--file", "x", "text"], "give texts or --file, not both or neither"),
        (["--only", "nope", "x"], "unknown pattern name(s) 'nope'"),
        (["--bogus"], "unrecognized arguments: --bogus"),
    ],
)
def test_usage_errors_exit_2_with_one_line(argv, message, capsys):
    with pytest.raises(SystemExit) as info:
        match.main(argv)
    _, err = capsys.readouterr()
    assert info.value.code == 2
    assert err.count("\n") == 1 and err.startswith("kavril-match: error: ") and message in err


def test_missing_file(capsys, tmp_path):
    rc, out, err = run(["--file", str(tmp_path / "absent")], capsys)
    assert rc == 2 and err == f"kavril-match: cannot read {tmp_path / 'absent'}: No such file or directory\n"


def test_undecodable_bytes_are_replaced_and_said_once(capsys, tmp_path):
    f = tmp_path / "mixed.txt"
    f.write_bytes(b"\xff\xfePassword: \n\xc3(Username: \n")
    rc, out, err = run(["--file", str(f), "--json"], capsys)
    records = [json.loads(line) for line in out.splitlines()]
    assert rc == 0
    assert records[0]["text"] == "\ufffd\ufffdPassword: \n"
    assert [r["matches"][0]["pattern"] for r in records] == ["password", "username"]
    assert err.count("\n") == 1 and "not UTF-8" in err


def test_long_line_is_cut_and_the_rest_skipped(capsys, tmp_path):
    f = tmp_path / "long.txt"
    unit = "initial configuration dialog [yes "
    f.write_text(unit * (1_000_000 // len(unit)) + "\nPassword: \n")
    rc, out, _ = run(["--file", str(f), "--json"], capsys)
    first, second = (json.loads(line) for line in out.splitlines())
    assert first["cut"] and len(first["text"]) == match.LINE_LIMIT
    assert (second["line"], second["text"], second["cut"]) == (2, "Password: \n", False)


ROMMON = kavril.patterns.KavrilCorePatterns().rommon_prompt


@pytest.mark.parametrize(
    "text",
    ["rommon 1 >", "rommon 1 > \n", "x rommon>", "rommon", ">rommon", "rommon\n>", "rommo>n", "", "rommon 2 > boot",
     "rommon > rommon rommon", "a\nrommon >", ">>rommon>", "rommon>\n\n"],
)
def test_rommon_guard_agrees_with_the_regex(text):
    m = re.search(ROMMON, text)
    assert match.Matcher({"rommon_prompt": ROMMON})(text) == ([("rommon_prompt", m.span())] if m else [])


def test_rommon_guard_is_fast_where_the_regex_is_not(capsys):
    # The regex itself takes seconds on this line; the guard answers at once.
    rc, out, _ = run(["--json", "rommon > " + "rommon " * 40], capsys)
    assert json.loads(out)["matches"] == [{"pattern": "rommon_prompt", "span": [0, 9 + 7 * 40]}]


def test_console_script_marks_the_login():
    script = os.path.join(os.path.dirname(sys.executable), "kavril-match")
    proc = subprocess.run([script, "--file", str(EXAMPLES / "login.txt")], capture_output=True, text=True)
    assert proc.returncode == 0
    assert found_by_line(proc.stdout) == {3: ["escape_char"], 6: ["useracess"], 8: ["username"], 9: ["password"]}


def test_stubs_match_the_module():
    pytest.importorskip("mypy")
    if hasattr(sys, "gettotalrefcount"):
        pytest.skip("mypy is built for the release interpreter")
    proc = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "kavril.patterns", "kavril.utils"],
        capture_output=True, text=True,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
