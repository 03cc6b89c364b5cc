import io
import json
import os
import pathlib
import select
import signal
import subprocess
import sys
import time

import pytest

from conftest import PYTHON_PARTS

from kavril import match

pytestmark = PYTHON_PARTS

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
        # A telnet capture: every line ends in CR LF.
        ("telnet-crlf.txt", {3: ["escape_char"], 5: ["useracess"], 8: ["password"], 9: ["bad_passwords"],
                             12: ["password"]}),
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


@pytest.mark.parametrize(
    ("argv", "summary"),
    [
        (["Password: "], "1 of 1 text matched"),
        (["hello"], "no pattern matched any of 1 text"),
    ],
)
def test_summary_counts_one_in_the_singular(argv, summary, capsys):
    assert run(argv, capsys)[1].splitlines()[-1] == summary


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
        (["--only", ",", "x"], "--only: no pattern name given"),
        (["--only", "", "x"], "--only: no pattern name given"),
        (["--follow", "x"], "--follow needs --file"),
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
        [sys.executable, "-m", "mypy.stubtest", "kavril.patterns", "kavril.utils", "kavril.watch",
         "kavril.host_patterns", "kavril.error_patterns", "kavril.session", "kavril.fleet", "kavril.testing"],
        capture_output=True, text=True,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr


@pytest.mark.parametrize(
    ("data", "basic", "expected"),
    [
        (b"Username: \r\nPassword: \r\n", False,
         [("Username: \n", [("username", [0, 10])]), ("Password: \n", [("password", [0, 10])])]),
        (b"Username: \r\nPassword: \r\n", True,
         [("Username: \n", [("username", [0, 10])]), ("Password: \n", [("password", [0, 10])])]),
        # A CR elsewhere stays, and "." takes it.
        (b"a\rPassword: \r\n", False, [("a\rPassword: \n", [("password", [0, 12])])]),
        # OpenSSH on a pty: CR CR LF. Every CR right before the LF is the end.
        (b"Password: \r\r\n", False, [("Password: \n", [("password", [0, 10])])]),
        (b"Password: \r\r\r\n", True, [("Password: \n", [("password", [0, 10])])]),
        # The last line without LF keeps its CR.
        (b"Password: \r", False, [("Password: \r", [])]),
    ],
)
def test_crlf_ends_a_line(data, basic, expected, capsys, monkeypatch):
    argv = ["--file", "-", "--json"] + (["--basic"] if basic else [])
    rc, out, _ = run(argv, capsys, stdin=data, monkeypatch=monkeypatch)
    records = [json.loads(line) for line in out.splitlines()]
    assert [(r["text"], [(m["pattern"], m["span"]) for m in r["matches"]]) for r in records] == expected


def test_help_says_which_line_ends_count_and_the_statuses(capsys):
    with pytest.raises(SystemExit):
        match.main(["--help"])
    out = " ".join(capsys.readouterr().out.split())
    assert "CR LF" in out and "CR CR LF" in out and "141" in out and "130" in out


SCRIPT = os.path.join(os.path.dirname(sys.executable), "kavril-match")


def cli(args, stdout=subprocess.PIPE, **kwargs):
    return subprocess.run([SCRIPT, *args], stdout=stdout, stderr=subprocess.PIPE, timeout=60, **kwargs)


@pytest.fixture(scope="module")
def many_matches(tmp_path_factory):
    path = tmp_path_factory.mktemp("big") / "big.txt"
    path.write_bytes(b"Password: \n" * 100_000)
    return str(path)


@pytest.mark.parametrize("kind", ["file", "texts"])
def test_closed_pipe_ends_quietly(kind, many_matches):
    args = ["--file", many_matches] if kind == "file" else ["Password: "] * 20_000
    with subprocess.Popen([SCRIPT, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE) as proc:
        proc.stdout.readline()
        proc.stdout.close()
        err = proc.stderr.read()
        assert (proc.wait(timeout=60), err) == (141, b"")


@pytest.mark.parametrize(
    ("args", "rc", "err"),
    [
        (["Password: "], 2, b"kavril-match: cannot write standard output: No space left on device\n"),
        (["--file", str(EXAMPLES / "login.txt")], 2,
         b"kavril-match: cannot write standard output: No space left on device\n"),
        # Nothing is written before the input is open.
        (["--file", "/nonexistent"], 2, b"kavril-match: cannot read /nonexistent: No such file or directory\n"),
    ],
)
def test_write_errors_are_reported_as_such(args, rc, err):
    with open("/dev/full", "wb") as full:
        proc = cli(args, stdout=full)
    assert (proc.returncode, proc.stderr) == (rc, err)


def test_header_waits_for_the_input(capsys):
    rc, out, err = run(["--file", "/nonexistent"], capsys)
    assert (rc, out) == (2, "")


def test_closed_standard_input_is_a_read_error():
    read, write = os.pipe()
    pid = os.posix_spawn(SCRIPT, [SCRIPT, "--file", "-"], os.environ,
                         file_actions=[(os.POSIX_SPAWN_CLOSE, 0), (os.POSIX_SPAWN_DUP2, write, 2)])
    os.close(write)
    with open(read, "rb") as err:
        message = err.read()
    _, status = os.waitpid(pid, 0)
    assert (os.waitstatus_to_exitcode(status), message) == (
        2, b"kavril-match: cannot read standard input: Bad file descriptor\n")


@pytest.mark.parametrize("encoding", ["utf-8:strict", "ascii:strict", "latin-1:strict"])
def test_json_is_valid_whatever_the_arguments_hold(encoding):
    proc = cli(["--json", b"\xffPassword: ", b"caf\xc3\xa9 \xe2\x82"],
               env={**os.environ, "PYTHONIOENCODING": encoding})
    records = [json.loads(line) for line in proc.stdout.decode("ascii").splitlines()]
    assert [r["text"] for r in records] == ["\ufffdPassword: ", "caf\u00e9 \ufffd"]
    assert records[0]["matches"] == [{"pattern": "password", "span": [0, 11]}]
    assert proc.stderr == b"kavril-match: arguments: bytes that are not UTF-8 were replaced with U+FFFD\n"


@pytest.mark.parametrize(
    ("data", "notice"),
    [
        (b"\xffPassword: \n", True),
        (b"nothing matches here \xff\n", True),  # a line no pattern looks at is searched all the same
        (b"Password: \n" + b"x" * (2 * match.LINE_LIMIT) + b"\xff\n", False),  # past the cut
        (b"x" * (match.LINE_LIMIT - 1) + b"\xff\n", True),
        (b"x" * match.LINE_LIMIT + b"\xff\n", False),
        ("a real \ufffd\n".encode(), False),
    ],
)
def test_replacement_notice_only_for_replacements_searched(data, notice, tmp_path, capsys):
    path = tmp_path / "in.txt"
    path.write_bytes(data)
    _, _, err = run(["--file", str(path)], capsys)
    assert ("not UTF-8" in err) == notice


def test_a_line_without_end_is_reported_once_read():
    # Standard input stays open: the rest of the line never comes.
    with subprocess.Popen([SCRIPT, "--file", "-", "--json"], stdin=subprocess.PIPE, stdout=subprocess.PIPE) as proc:
        try:
            proc.stdin.write(b"Password" * 5000)
            proc.stdin.flush()
            assert select.select([proc.stdout], [], [], 30)[0], "nothing reported"
            record = json.loads(proc.stdout.readline())
            assert (record["line"], record["cut"], len(record["text"])) == (1, True, match.LINE_LIMIT)
        finally:
            proc.kill()


def without_unbuffered(**extra):
    # A developer's shell may set it, and it hides buffering faults.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    return {**env, **extra}


def test_version_is_the_package_metadata():
    import tomllib

    import kavril

    pyproject = pathlib.Path(__file__).resolve().parent.parent / "pyproject.toml"
    version = tomllib.loads(pyproject.read_text())["project"]["version"]
    assert kavril.__version__ == version
    assert cli(["--version"]).stdout == f"kavril-match {version}\n".encode()


@pytest.mark.parametrize(("extra", "names"), [([], list(match.CORE)), (["--basic"], list(match.BASIC)),
                                              (["--only", "password,username"], ["username", "password"])])
def test_list_prints_the_chosen_patterns_with_their_texts(extra, names):
    proc = cli(["--list", *extra])
    patterns = match.BASIC if "--basic" in extra else match.CORE
    assert proc.returncode == 0
    assert proc.stdout.decode().splitlines() == [f"{name:<20}  {patterns[name]}" for name in names]


# Starts the tool with standard output closed.
CLOSED_STDOUT = [sys.executable, "-c", "import os, sys; os.close(1); os.execv(sys.argv[1], sys.argv[1:])", SCRIPT]


@pytest.mark.parametrize("args", [["--help"], ["--version"], ["--list"]])
@pytest.mark.parametrize("unbuffered", [False, True])
@pytest.mark.parametrize("where", ["full", "closed"])
def test_help_version_and_list_to_a_failing_output(args, unbuffered, where):
    env = without_unbuffered(**({"PYTHONUNBUFFERED": "1"} if unbuffered else {}))
    if where == "full":
        with open("/dev/full", "wb") as full:
            proc = subprocess.run([SCRIPT, *args], stdout=full, stderr=subprocess.PIPE, env=env, timeout=60)
        reason = "No space left on device"
    else:
        proc = subprocess.run([*CLOSED_STDOUT, *args], stderr=subprocess.PIPE, env=env, timeout=60)
        reason = "Bad file descriptor"
    assert (proc.returncode, proc.stderr.decode()) == (2, f"kavril-match: cannot write standard output: {reason}\n")


def readable(stream, timeout=30):
    # The streams are unbuffered (bufsize=0): nothing read waits in a buffer.
    return bool(select.select([stream], [], [], timeout)[0])


@pytest.mark.parametrize("json_out", [False, True])
def test_follow_reports_each_match_while_the_input_stays_open(json_out):
    args = [SCRIPT, "--follow", "--file", "-"] + (["--json"] if json_out else [])
    with subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=without_unbuffered(), bufsize=0) as proc:
        try:
            if not json_out:
                assert readable(proc.stdout), "no header"
                assert proc.stdout.readline().split()[:2] == [b"line", b"pattern"]
            # A prompt: no line feed, and the input stays open.
            proc.stdin.write(b"Escape character is '^]'.\r\n\r\nrouter login: ")
            proc.stdin.flush()
            assert readable(proc.stdout), "escape_char not reported"
            first = proc.stdout.readline().decode()
            assert readable(proc.stdout), "username not reported"
            second = proc.stdout.readline().decode()
            if json_out:
                first, second = json.loads(first), json.loads(second)
                assert (first["line"], first["complete"], first["matches"][0]["pattern"]) == (1, True, "escape_char")
                assert second == {"line": 3, "text": "router login: ", "cut": False, "complete": False,
                                  "matches": [{"pattern": "username", "span": [0, 14]}]}
            else:
                assert first.split()[:2] == ["1", "escape_char"]
                assert second.split()[:2] == ["3", "username"] and "(line not ended yet)" in second
            proc.stdin.write(b"admin\r\nPassword: ")
            proc.stdin.flush()
            assert readable(proc.stdout), "password not reported"
            assert b"password" in proc.stdout.readline()
            out, err = proc.communicate(b"\r\n", timeout=60)
        finally:
            proc.kill()
    assert (proc.returncode, err) == (0, b"")
    if not json_out:
        assert out.decode().splitlines() == ["3 of 4 lines matched"]


@pytest.mark.parametrize("follow", [False, True])
def test_non_blocking_standard_input_is_waited_on(follow):
    read, write = os.pipe()
    os.set_blocking(read, False)
    args = [SCRIPT, "--file", "-"] + (["--follow"] if follow else [])
    with subprocess.Popen(args, stdin=read, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=without_unbuffered(), bufsize=0) as proc:
        os.close(read)
        try:
            # Nothing yet: a read now gives EAGAIN, which is not the end.
            assert not readable(proc.stdout, 0.5) or proc.stdout.readline().startswith(b"  line")
            os.write(write, b"Password: \n")
        finally:
            os.close(write)
        out, err = proc.communicate(timeout=60)
    assert (proc.returncode, err) == (0, b"")
    assert out.decode().splitlines()[-1] == "1 of 1 line matched"


# Starts the tool with SIGINT at its default, whatever the caller ignores.
WITH_SIGINT = [sys.executable, "-c",
               "import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); os.execv(sys.argv[1], sys.argv[1:])",
               SCRIPT]


def test_interrupt_ends_the_tool_by_sigint():
    with subprocess.Popen([*WITH_SIGINT, "--follow", "--file", "-"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=without_unbuffered(), bufsize=0) as proc:
        proc.stdin.write(b"Password: ")
        proc.stdin.flush()
        assert readable(proc.stdout) and proc.stdout.readline()  # the header
        assert readable(proc.stdout) and b"password" in proc.stdout.readline()
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=60)
    assert (proc.returncode, err) == (-signal.SIGINT, b"")


def test_interrupt_while_the_output_is_stalled_then_the_reader_quits(many_matches):
    # The output pipe is full: the tool is stuck in a write when interrupted.
    with subprocess.Popen([*WITH_SIGINT, "--file", many_matches], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=without_unbuffered(), bufsize=0) as proc:
        assert readable(proc.stdout)
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        time.sleep(0.5)
        proc.stdout.close()
        err = proc.stderr.read()
        assert (proc.wait(timeout=60), err) == (-signal.SIGINT, b"")


@pytest.mark.parametrize(
    ("data", "cut"),
    [
        # Exactly LINE_LIMIT characters, not ended: nothing is cut yet.
        (b"x" * 4086 + b"Password: ", False),
        (b"x" * 4087 + b"Password: ", True),
        # Ended, its line feed is a character beyond the limit.
        (b"x" * 4086 + b"Password: \r\n", True),
        (b"x" * 4087 + b"Password: \r\n", True),
    ],
    ids=["unfinished-4096", "unfinished-4097", "ended-4097", "ended-4098"],
)
def test_follow_says_cut_only_for_a_line_longer_than_searched(data, cut, capsys, monkeypatch):
    rc, out, _ = run(["--follow", "--json", "--only", "password", "--file", "-"], capsys, stdin=data,
                     monkeypatch=monkeypatch)
    (record,) = [json.loads(line) for line in out.splitlines()]
    assert (rc, len(record["text"].rstrip("\n")), record["cut"]) == (0, 4096, cut)


@pytest.mark.parametrize(
    ("argv", "expected"),
    [
        (["--file", "-"], {1: ["password"], 2: ["username"]}),
        (["--follow", "--file", "-"], {1: ["password"], 2: ["username"]}),
        (["--raw", "--file", "-"], {}),
        (["--raw", "--follow", "--file", "-"], {}),
    ],
)
def test_terminal_control_is_removed_unless_raw(argv, expected, capsys, monkeypatch):
    data = b"\x1b[1mPassword: \x1b[0m\r\n\x00\x00box login: \x1b[K\r\n"
    rc, out, _ = run(argv, capsys, stdin=data, monkeypatch=monkeypatch)
    assert (rc, found_by_line(out)) == (0 if expected else 1, expected)


def test_texts_as_arguments_are_cleaned_unless_raw(capsys):
    assert run(["Password: \x1b[0m"], capsys)[0] == 0
    assert run(["--raw", "Password: \x1b[0m"], capsys)[0] == 1


def test_host_adds_the_host_texts(capsys):
    from kavril.host_patterns import patterns as host

    rc, out, _ = run(["--host", "--list"], capsys)
    names = [line.split()[0] for line in out.splitlines()]
    assert rc == 0 and names == [*match.CORE, *host]
    with pytest.raises(SystemExit) as exit_:
        match.main(["--host", "--basic", "x"])
    assert exit_.value.code == 2 and "give one" in capsys.readouterr().err


def test_errors_and_platform_add_the_error_texts(capsys):
    from kavril import error_patterns

    def listed(argv):
        rc, out, _ = run([*argv, "--list"], capsys)
        assert rc == 0
        return [line.split()[0] for line in out.splitlines()]

    assert listed(["--errors"]) == [*match.CORE, *error_patterns.patterns]
    assert listed(["--host", "--errors"]) == [*match.CORE, *match.HOST, *error_patterns.patterns]
    assert listed(["--platform", "junos"]) == [*match.CORE, *error_patterns.PLATFORMS["junos"]]
    assert listed(["--basic", "--errors", "--only", "invalid_input,username"]) == ["username", "invalid_input"]
    with pytest.raises(SystemExit) as exit_:
        match.main(["--platform", "cisco", "x"])
    assert exit_.value.code == 2 and "invalid choice" in capsys.readouterr().err


ERROR_SESSION = (b"router1(config-if)#shutdwn\r\n                   ^\r\n% Invalid input detected at '^' marker.\r\n"
                 b"\r\nrouter1(config-if)#do sh log | i error\r\nlogging buffered 16384 errors\r\n"
                 b"router1(config-if)#")


@pytest.mark.parametrize("follow", [[], ["--follow"]], ids=["file", "follow"])
def test_errors_are_found_on_their_whole_line(capsys, monkeypatch, follow):
    rc, out, _ = run(["--errors", "--file", "-", *follow], capsys, stdin=ERROR_SESSION, monkeypatch=monkeypatch)
    errors = [line for line in out.splitlines() if "invalid_input" in line]
    assert rc == 0 and found_by_line(out).get(3) == ["invalid_input"]
    assert errors == ["     3  invalid_input         \u00ab% Invalid input detected at '^' marker.\u00bb\\n"]
    rc, out, _ = run(["--file", "-", *follow], capsys, stdin=ERROR_SESSION, monkeypatch=monkeypatch)
    assert "invalid_input" not in out  # only when asked for
