"""run() and the learnt prompt on real shells: bash as the test user's shell
over ssh to the sshd these tests start on 127.0.0.1 (see servers.py); and
on the scripted router CLI, tests/device.py, on a pty."""

import json
import os
import time

import pytest

from conftest import LIVE
from kavril.session import Closed, CommandFailed, ConfigFailed, LoginFailed, Timeout, Unexpected
from servers import USER, device_argv, make_login_users, need_terminals, ssh_argv
from live import HOSTNAME, note, password, spawn, sshd

pytestmark = LIVE

HOME_PROMPT = f"{USER}@{HOSTNAME}:~$ "


@pytest.fixture
def shell(sshd, password, spawn):
    """A session logged in over ssh with its prompt learnt."""
    s = spawn(ssh_argv(sshd))
    s.login(password=password)
    assert s.prompt == HOME_PROMPT  # learnt by login()
    return s


def test_run_gives_what_a_terminal_shows(shell, note):
    s = shell
    assert s.run("printf abc").output == "abc"
    assert s.run("echo one; echo; echo three").output == "one\n\nthree\n"
    # Carriage returns overwrite, as a progress line does.
    assert s.run(r"printf '50%%\r100%%\n'").output == "100%\n"
    long = "x" * 10_000
    assert s.run("head -c 10000 /dev/zero | tr '\\0' x; echo").output == long + "\n"
    # A command longer than the pty's 80 columns comes back wrapped.
    word = "w" * 200
    result = s.run(f"echo {word}")
    assert result.output == word + "\n"
    result = s.run("cat /etc/shadow")
    assert result.output == "cat: /etc/shadow: Permission denied\n"
    assert "permission_denied" in [e.name for e in result.events]
    note(f"events of cat /etc/shadow: {[e.name for e in result.events]}")


def test_the_prompt_follows_the_working_directory(shell):
    s = shell
    result = s.run("cd /tmp")
    assert (result.output, result.prompt, s.prompt) == ("", f"{USER}@{HOSTNAME}:/tmp$ ", f"{USER}@{HOSTNAME}:/tmp$ ")
    assert s.run("pwd").output == "/tmp\n"
    assert s.run("cd").prompt == HOME_PROMPT
    # learn_prompt() on a shell found the same by two Returns.
    s.sendline("cd /usr")
    s.expect("prompt", timeout=10)
    assert s.learn_prompt() == f"{USER}@{HOSTNAME}:/usr$ " == s.prompt
    assert s.run("pwd").output == "/usr\n"


def test_seq_exact_and_quick(shell, note):
    s = shell
    expected = "".join(f"{n}\n" for n in range(1, 100_001))
    start = time.monotonic()
    result = s.run("seq 1 100000")
    elapsed = time.monotonic() - start
    assert result.output == expected and not result.truncated
    start = time.monotonic()
    for n in range(20):
        assert s.run(f"echo {n}").output == f"{n}\n"
    twenty = time.monotonic() - start
    note(f"seq 1 100000: {elapsed:.3f} s", f"20 short commands: {twenty:.3f} s")
    assert elapsed <= 0.5 and twenty <= 1.0
    result = s.run("seq 1 100000", max_output=1000)
    assert result.truncated and expected.startswith(result.output) and len(result.output) <= 1000
    assert s.run("echo after").output == "after\n"


def test_a_question_in_the_output(shell):
    s = shell
    ask = "read -p 'Enter a value> ' v; echo \"got $v\""
    # It ends in "> ", but it is not the learnt prompt: run() goes on waiting.
    with pytest.raises(Timeout) as info:
        s.run(ask, timeout=1)
    assert info.value.output == "Enter a value> "
    s.sendline("7")
    assert s.expect("prompt", timeout=10).text.endswith(HOME_PROMPT)
    s.watch("value", r"Enter a value> \Z", kind="question")
    assert s.run(ask, answers={"value": "42"}).output == "Enter a value> 42\ngot 42\n"


def test_less_is_paged_through(shell, note):
    s = shell
    result = s.run("seq 1 100 | less -E")
    note(f"less: events {[e.name for e in result.events]}")
    assert "pager_prompt" in [e.name for e in result.events]
    assert result.output.split() == [str(n) for n in range(1, 101)]


def test_password_prompts_inside_a_command(shell, password, note):
    s = shell
    make_login_users()  # the sudoers rule for the test user
    result = s.run("sudo -k id -un", answers={"password": password})
    # (sudo may first say it cannot resolve the host's name)
    assert result.output.endswith(f"[sudo] password for {USER}: \nroot\n")
    # passwd's prompt fires two texts: answered once; a wrong current password is refused.
    result = s.run("passwd", answers={"password": "not-the-password"})
    note(f"passwd: {[e.name for e in result.events]}")
    assert result.output.startswith(f"Changing password for {USER}.\nCurrent password: \n")
    assert "passwd: Authentication token manipulation error\n" in result.output
    # One with no answer stops run() at once.
    start = time.monotonic()
    with pytest.raises(Unexpected) as info:
        s.run("sudo -k true", timeout=20)
    assert time.monotonic() - start < 10 and info.value.reason == "password"
    s.send("\x03")
    s.expect("prompt", timeout=10)
    assert s.run("echo back").output == "back\n"


def test_man_and_less_are_left_at_their_end(shell, note):
    s = shell
    start = time.monotonic()
    paged = s.run("man ls")
    note(f"man ls: {time.monotonic() - start:.2f} s, events {sorted({e.name for e in s.events})}")
    assert {"pager_prompt", "pager_end"} <= {e.name for e in s.events} and paged.prompt == HOME_PROMPT
    # The pages are the text man prints without a pager, each line once.
    assert paged.output.split("\n") == s.run("MANPAGER=cat man ls").output.split("\n")
    # A text shorter than the screen: its first page is its end, with or without a file name.
    s.run("seq 1 3 > short.txt")
    for command in ("less short.txt", "seq 1 3 | less"):
        result = s.run(command, timeout=10)
        assert result.output == "1\n2\n3\n" and result.prompt == HOME_PROMPT, command
    s.run("rm short.txt")


def test_commands_of_several_lines_and_no_echo(shell):
    s = shell
    rows = [f"row {n}" for n in range(500)]
    assert s.run("cat <<EOF\n" + "\n".join(rows) + "\nEOF").output == "".join(row + "\n" for row in rows)
    assert s.run("for i in 1 2 3; do\necho $i\ndone").output == "1\n2\n3\n"
    assert s.run("echo a \\\nb").output == "a b\n"
    s.run("stty -echo")
    try:
        assert s.run("echo one; echo; echo three").output == "one\n\nthree\n"
        assert s.run("echo; echo x").output == "\nx\n"
    finally:
        s.run("stty echo")
    assert s.run("echo echoed").output == "echoed\n"


def test_a_full_screen_program_times_out_with_its_screen(shell):
    s = shell
    with pytest.raises(Timeout) as info:
        s.run("top -d 0.5", timeout=5)
    assert "load average" in info.value.output
    s.send("q")
    s.expect("prompt", timeout=10)
    assert s.run("echo back").output == "back\n"


# -- the scripted router CLI

DEVICE_USER, DEVICE_PASSWORD, DEVICE_SECRET = "netops", "Pw-7kq2Zr", "En-4vX9mt"


@pytest.fixture
def router(tmp_path, spawn):
    """router(**options): the device on a pty, logged in, its prompt learnt."""
    # The device edits and echoes its lines itself, in raw mode: on a pty that is no terminal (under
    # emulation) the pty's own echo would come too.
    need_terminals()

    def start(**options):
        path = tmp_path / "device.json"
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump({"username": DEVICE_USER, "password": DEVICE_PASSWORD, "enable_secret": DEVICE_SECRET,
                       **options}, f)
        s = spawn(device_argv(path), newline="\r")
        s.login(DEVICE_USER, DEVICE_PASSWORD)
        assert s.prompt == "router1>"
        return s

    return start


def enable(s):
    s.sendline("enable")
    s.expect("password", timeout=10)
    s.sendline(DEVICE_SECRET, secret=True)
    assert s.expect("prompt", timeout=10).text == "router1#"


@pytest.mark.parametrize("pieces", [False, True])
def test_router_modes_pager_and_long_lines(router, pieces):
    s = router(pieces=pieces, page_lines=10)
    result = s.run("show running-config")
    assert not result.output.startswith("show")  # the echo is left out
    assert "% Invalid input detected at '^' marker." in result.output
    enable(s)
    shown = s.run("show running-config")
    assert " --More-- " not in shown.output and "\b" not in shown.output
    assert shown.output.startswith("Building configuration...\n") and shown.output.endswith("end\n")
    # A line that holds the host name and ends as a prompt does is output, in pieces too.
    assert "\n# router1 lab device #\n" in shown.output
    assert [e.name for e in shown.events].count("more_prompt") >= 2
    # The pager answered with Return: a line more at a time.
    assert s.run("show running-config", pager="\r").output == shown.output
    line = s.run("show tech-line 10000").output
    assert len(line) == 10_001 and line.index("\n") == 10_000 and line.startswith("0123456789abc")
    result = s.run("configure terminal")
    assert result.output == "Enter configuration commands, one per line.  End with CNTL/Z.\n"
    assert (result.prompt, s.prompt) == ("router1(config)#", "router1(config)#")
    assert s.run("interface Gi0/1").prompt == "router1(config-if)#"
    assert s.run("end").prompt == "router1#"


def test_router_pager_none_and_questions(router):
    s = router(page_lines=10)
    enable(s)
    with pytest.raises(Unexpected) as info:
        s.run("show running-config", pager=None)
    assert info.value.reason == "more_prompt" and info.value.output.startswith("Building configuration...")
    s.send("q")
    s.expect("prompt", timeout=10)
    s.watch("dest", r"Destination filename \[.*\]\? \Z", kind="question")
    result = s.run("copy running-config startup-config", answers={"dest": ""})
    assert result.output == "Destination filename [startup-config]? \nBuilding configuration...\n[OK]\n"
    # A question without an answer stops run() at once.
    start = time.monotonic()
    with pytest.raises(Unexpected) as info:
        s.run("reload", timeout=20)
    assert time.monotonic() - start < 5
    assert info.value.reason == "confirm_prompt" and info.value.output == "Proceed with reload? [confirm]"
    s.send("n")  # one key: the device takes no Return after it
    s.expect("prompt", timeout=10)
    # A single key as the answer: no Return after it, so no prompt more in the output.
    result = s.run("reload", answers={"confirm_prompt": b"n"})
    assert result.output == "Proceed with reload? [confirm]\n" and result.prompt == "router1#"
    with pytest.raises(Closed):
        s.run("reload", answers={"confirm_prompt": ""})


def test_router_follows_its_host_name_and_modes_back(router):
    s = router(pieces=True)
    s.elevate("enable", DEVICE_SECRET, timeout=20)
    assert s.prompts == ("router1>", "router1#")
    s.run("configure terminal", timeout=20)
    result = s.run("hostname core1", timeout=20)
    assert (result.output, result.prompt) == ("", "core1(config)#")
    assert s.run("end", timeout=20).prompt == "core1#"
    assert "\n# core1 lab device #\n" in s.run("show running-config", timeout=20).output
    assert s.run("disable", timeout=20).prompt == "core1>"
    assert s.run("show version", timeout=20).output.startswith("Kavril Network Software")


def test_router_refused_enable_leaves_it_at_its_prompt(router):
    s = router(enable_tries=3)
    start = time.monotonic()
    with pytest.raises(LoginFailed):
        s.elevate("enable", "not-the-secret", timeout=20)
    assert s.prompts == ("router1>",)
    assert s.run("show version", timeout=20).output.startswith("Kavril Network Software")
    assert time.monotonic() - start < 10


def test_router_command_timed_out_then_interrupted(router):
    s = router()
    with pytest.raises(Timeout) as info:
        s.run("show slow", timeout=0.3)
    assert s.interrupt(timeout=20) == "router1>"
    assert s.run("show version", timeout=20).output.startswith("Kavril Network Software")


def test_a_shell_gives_its_exit_status_and_refusals(shell):
    s = shell
    result = s.run("ls /nonexistent", status=True)
    assert (result.output, result.status, result.ok) == (
        "ls: cannot access '/nonexistent': No such file or directory\n", 2, False)
    # Output without a final line feed, and a command the terminal wraps with what is added to it.
    assert (s.run("printf abc", status=True).output, s.run("printf abc", status=True).status) == ("abc", 0)
    word = "w" * 100
    assert s.run(f"echo {word}", status=True).output == word + "\n"
    with pytest.raises(CommandFailed) as info:
        s.run("false", status=True, check=True)
    assert info.value.error is None and info.value.result.status == 1
    result = s.run("nosuchcommand-kv")
    assert [e.pattern for e in result.errors] == ["command_not_found"] and not result.ok
    assert s.run("echo after").output == "after\n"


def test_router_refusals(router):
    s = router()
    result = s.run("show foo", timeout=20)
    assert [e.pattern for e in result.errors] == ["invalid_input"]
    assert result.errors[0].text == "% Invalid input detected at '^' marker."
    with pytest.raises(CommandFailed) as info:
        s.run("show", timeout=20, check=True)
    assert info.value.error.pattern == "incomplete_command"
    assert s.run("show version", timeout=20, check=True).ok


def test_configure_on_the_router(router):
    s = router(pieces=True)
    s.elevate("enable", DEVICE_SECRET, timeout=20)
    result = s.configure("interface Gi0/1\n description uplink\n!\n\nbanner motd #\nline one\nline two #\n"
                         "hostname core2\n", timeout=20)
    assert result.ok and result.applied == ("interface Gi0/1", " description uplink",
                                            "banner motd #\nline one\nline two #", "hostname core2")
    assert (s.prompt, s.prompts) == ("core2#", ("router1>", "core2#"))
    # A refused line: nothing after it is sent, and the session is back at its prompt.
    with pytest.raises(ConfigFailed) as info:
        s.configure(["interface Gi0/2", "shutdwn", "no shutdown"], timeout=20)
    failed = info.value.result
    assert (failed.failed[0], failed.failed[1], failed.failed[2].pattern) == (2, "shutdwn", "invalid_input")
    assert failed.applied == ("interface Gi0/2",) and len(failed.lines) == 2 and not failed.aborted
    assert s.prompt == "core2#" and "shutdwn" in str(info.value)
    # Every line, every refusal; and an abort.
    result = s.configure(["interface Gi0/2", "shutdwn", "no shutdown", "descr"], stop_on_error=False, timeout=20)
    assert [line.error.pattern if line.error else None for line in result.lines] == [
        None, "invalid_input", None, "incomplete_command"]
    assert not result.ok and result.failed[0] == 2 and s.prompt == "core2#"
    with pytest.raises(ConfigFailed) as info:
        s.configure(["interface Gi0/3", "shutdwn"], abort="end", timeout=20)
    assert info.value.result.aborted and s.prompt == "core2#"
    # A commit this device does not know is a refused commit: the lines before it stand, the abort runs.
    with pytest.raises(ConfigFailed) as info:
        s.configure(["interface Gi0/4"], commit="commit", abort="end", timeout=20)
    failed = info.value.result
    assert (failed.failed[:2], failed.applied, failed.aborted) == ((2, "commit"), ("interface Gi0/4",), True)
    # Not enabled: configure terminal itself is refused.
    s.run("disable", timeout=20)
    with pytest.raises(ConfigFailed) as info:
        s.configure(["hostname x"], timeout=20)
    assert info.value.result.failed[:2] == (0, "configure terminal") and s.prompt == "core2>"


@pytest.mark.parametrize(("dialect", "errors", "invalid", "incomplete"), [
    ("huawei", "huawei", "huawei_unrecognized_command", "huawei_incomplete_command"),
    ("junos", "junos", "syntax_error", "syntax_error"),
    ("eos", "eos", "eos_invalid_input", "incomplete_command"),
])
def test_configure_knows_each_dialects_refusals(router, dialect, errors, invalid, incomplete):
    s = router(dialect=dialect)
    s.elevate("enable", DEVICE_SECRET, timeout=20)
    result = s.configure(["interface Gi0/1", "shutdwn", "descr"], stop_on_error=False, errors=errors, timeout=20)
    assert [line.error.pattern if line.error else None for line in result.lines] == [None, invalid, incomplete]
    assert s.prompt == "router1#"
