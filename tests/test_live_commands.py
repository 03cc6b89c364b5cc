"""run() and the learnt prompt on real shells: bash as the test user's shell
over ssh to the sshd these tests start on 127.0.0.1 (see servers.py)."""

import time

import pytest

from conftest import LIVE
from kavril.session import Timeout
from servers import USER, ssh_argv
from live import HOSTNAME, note, password, spawn, sshd

pytestmark = LIVE

HOME_PROMPT = f"{USER}@{HOSTNAME}:~$ "


@pytest.fixture
def shell(sshd, password, spawn):
    """A session logged in over ssh with its prompt learnt."""
    s = spawn(ssh_argv(sshd))
    s.login(password=password)
    if s.prompt is None:  # login() that does not learn it yet
        assert s.learn_prompt() == HOME_PROMPT
    assert s.prompt == HOME_PROMPT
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
