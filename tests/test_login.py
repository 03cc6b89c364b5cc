"""login() and elevate() on scripted dialogues: an outcome decided by what
follows a failure text, consoles, the whole login's time limit; and the
settle rules of expect()."""

import asyncio
import math
import time

import pytest

from conftest import PURE_PYTHON
from test_session import PASSWORD, dialogue, later, leaks, needs_tty, pipe, system_programs  # noqa: F401

from kavril.session import (AsyncSession, Closed, HostKeyChanged, LoginError, LoginFailed, PasswordChange, Session,
                            Timeout)

pytestmark = PURE_PYTHON

CHANGE = ("printf 'You are required to change your password immediately (administrator enforced).\\r\\n"
          "Changing password for jdoe.\\r\\n'; secret 'Current password: '; sleep 30")


@needs_tty
@pytest.mark.parametrize(
    ("body", "options", "expected"),
    [
        # After the last answer a failure or closed text is output unless what follows confirms it.
        ("secret 'Password: '; printf 'Welcome\\r\\nssh: connect to host db port 5432: Connection refused\\r\\n"
         "-bash: /home/jdoe/.bashrc: Permission denied\\r\\n'; printf 'box$ '; sleep 30", {}, "box$ "),
        ("secret 'Password: '; printf 'Could not chdir to home directory /home/jdoe: Permission denied\\r\\n'; "
         "printf 'box$ '; sleep 30", {}, "box$ "),
        # Confirmed: the end of the output, the prompt again, no prompt within the time.
        ("secret 'Password: '; printf 'jdoe@h: Permission denied (password).\\r\\n'", {},
         (LoginFailed, "permission_denied", "jdoe@h: Permission denied (password).")),
        ("ask 'box login: '; secret 'Password: '; printf 'Login incorrect\\r\\n\\r\\n'; ask 'box login: '; sleep 30",
         {},
         (LoginFailed, "login_incorrect", "Login incorrect")),
        ("secret 'Password: '; printf 'Permission denied\\r\\n'; sleep 30", {"timeout": 1.0},
         (LoginFailed, "permission_denied", "Permission denied")),
        ("secret 'Password: '; printf 'Connection to h closed by remote host.\\r\\n'", {},
         (Closed, None, "Connection to h closed by remote host.")),
        # A forced change of the password; passwd's prompt even with no notice before it.
        ("secret 'Password: '; " + CHANGE, {}, (PasswordChange, "password_change", "You are required")),
        ("secret 'Current password: '; sleep 30", {}, (PasswordChange, "new_password", "Current password: ")),
        ("secret 'Password: '; secret '(current) UNIX password: '; sleep 30", {},
         (PasswordChange, "new_password", "(current) UNIX password: ")),
        # The host-key question asked again after the yes: as a prompt asked again.
        ("while :; do ask 'Are you sure you want to continue connecting (yes/no/[fingerprint])? '; done",
         {"accept_new_host_key": True}, (LoginFailed, "prompt repeated", "Are you sure")),
        # Replies by name and by kind.
        ("ask 'Proceed? [yes/no]: '; [ \"$REPLY\" = yes ] || exit 1; "
         "ask 'Enter passphrase for key \"/k\": '; [ \"$REPLY\" = pass ] || exit 1; printf 'box$ '; sleep 30",
         {"answers": {"yes_no_prompt": "yes", "passphrase": "pass"}}, "box$ "),
        # A console: its request for a Return, or a silence that login(wake=) breaks.
        ("printf '\\r\\nPress RETURN to get started.\\r\\n'; read -r x; ask 'Username: '; secret 'Password: '; "
         "printf 'router1>'; sleep 30", {}, "router1>"),
        ("read -r x; ask 'Username: '; secret 'Password: '; printf 'router1>'; sleep 30", {"wake": 0.3},
         "router1>"),
        ("read -r x; ask 'Username: '; sleep 30", {"timeout": 1.0}, (Timeout, None, "")),
    ],
)
def test_login_outcome(body, options, expected):
    with Session.spawn(dialogue(body)) as s:
        if isinstance(expected, str):
            assert s.login("jdoe", PASSWORD, **options).text == expected
            assert s.prompt == expected
            return
        kind, reason, text = expected
        with pytest.raises(kind) as info:
            s.login("jdoe", PASSWORD, **options)
        exc = info.value
        if reason is not None:
            assert exc.reason == reason and text in exc.text
        assert text in str(exc)
        assert not [t for t in (str(exc), exc.text, *map(repr, s.events)) if leaks(t)]


@needs_tty
@pytest.mark.parametrize(
    "body",
    [
        "printf 'ssh: connect to host h port 22: Connection refused\\r\\n'; sleep 30",
        "printf 'Host key verification failed.\\r\\n'; sleep 30",
    ],
    ids=["refused", "host-key"],
)
def test_login_fails_at_once_before_the_last_answer(body):
    with Session.spawn(dialogue(body)) as s:
        start = time.monotonic()
        with pytest.raises((Closed, HostKeyChanged)):
            s.login("jdoe", PASSWORD, timeout=10)
        assert time.monotonic() - start < 5


@needs_tty
@pytest.mark.parametrize(
    ("body", "timeout"),
    [
        # Every step within the limit, the whole dialogue past it.
        ("sleep 0.4; ask 'Username: '; sleep 0.4; secret 'Password: '; sleep 0.4; printf 'box$ '; sleep 30", 1.0),
        # Complete "Password:" lines every 20 ms, and a pager that never ends.
        ("secret 'Password: '; while :; do printf 'Password: \\r\\n'; sleep 0.02; done", 1.0),
        ("secret 'Password: '; stty -icanon; while :; do printf ' --More-- '; head -c 1 >/dev/null; printf '\\r\\n'; "
         "done", 1.0),
    ],
    ids=["slow-steps", "password-lines", "pager"],
)
def test_login_timeout_bounds_the_whole_dialogue(body, timeout):
    with Session.spawn(dialogue(body)) as s:
        start = time.monotonic()
        with pytest.raises(Timeout):
            s.login("jdoe", PASSWORD, timeout=timeout)
        assert time.monotonic() - start < timeout + 1.0


# A shell that su replaces with another on the right password, and returns to on a wrong one.
SU = f"""\
    printf 'jdoe@box:~$ '; read -r cmd
    secret 'Password: '
    if [ "$REPLY" = "{PASSWORD}" ]; then printf 'root@box:~# '; else {{refusal}} printf 'jdoe@box:~$ '; fi
    sleep 30
"""


@needs_tty
@pytest.mark.parametrize(
    ("refusal", "right", "expected"),
    [
        ("", True, "root@box:~# "),
        ("printf 'su: Authentication failure\\r\\n';", False, (LoginFailed, "auth_failed")),
        # No text of the refusal: the old prompt back is one.
        ("", False, (LoginFailed, "prompt repeated")),
    ],
    ids=["right", "refused", "silent"],
)
@pytest.mark.parametrize("how", ["elevate", "login"])
def test_su_returning_to_the_old_shell(refusal, right, expected, how):
    with Session.spawn(dialogue(SU.format(refusal=refusal))) as s:
        s.login()  # the first prompt: learnt
        assert s.prompt == "jdoe@box:~$ "
        password = PASSWORD if right else "wrong"

        def go():
            if how == "elevate":
                return s.elevate("su -", password, timeout=5)
            s.sendline("su -")
            return s.login(password=password, timeout=5)

        if isinstance(expected, str):
            assert go().text == expected and s.prompt == expected
        elif how == "login" and not refusal:
            # login() takes no text of a refusal for one: the old prompt is a prompt.
            assert go().text == "jdoe@box:~$ "
        else:
            with pytest.raises(expected[0]) as info:
                go()
            assert info.value.reason == expected[1]
            # The old prompt is left for what reads next.
            assert s.expect("shell_prompt", timeout=1).text == "jdoe@box:~$ "


@needs_tty
def test_elevate_refuses_a_prompt_asked_again():
    body = "printf 'r1>'; read -r cmd; secret 'Password: '; secret 'Password: '; sleep 30"
    with Session.spawn(dialogue(body)) as s:
        s.login()
        with pytest.raises(LoginFailed) as info:
            s.elevate("enable", PASSWORD, timeout=5)
        assert info.value.reason == "prompt repeated"
        assert issubclass(PasswordChange, LoginError)


@needs_tty
def test_async_login_and_elevate():
    body = (f"ask 'Username: '; secret 'Password: '; printf 'Permission denied: /etc/motd\\r\\nr1>'; read -r cmd; "
            f"secret 'Password: '; [ \"$REPLY\" = {PASSWORD} ] && printf 'r1#'; sleep 30")

    async def main():
        async with AsyncSession.spawn(dialogue(body)) as s:
            first = await s.login("jdoe", PASSWORD, timeout=10)
            second = await s.elevate("enable", PASSWORD, timeout=10)
            return first.text, second.text, s.prompt

    assert asyncio.run(main()) == ("r1>", "r1#", "r1#")


# -- the settle rules of expect()

@pytest.mark.parametrize(
    ("settle", "expected"),
    [
        # By default a prompt settles: the first "box$ " grew into a longer line.
        (None, "box# "),
        (0, "box$ "),
        (0.0, "box$ "),
    ],
)
def test_expect_settles_prompts_by_default(pipe, settle, expected):
    s, w = pipe
    later(w, b"box$ ", 0.03, b"x\r\nbox# ")
    assert s.expect("shell_prompt", timeout=5, settle=settle).text == expected


def test_expect_default_settle_is_for_prompts_only(pipe):
    s, w = pipe
    later(w, b"Username: ", 0.3, b"jdoe\r\n")
    start = time.monotonic()
    assert s.expect("username", timeout=5).complete is False
    assert time.monotonic() - start < 0.25


@pytest.mark.parametrize("settle", [math.nan, -1.0, "1"])
def test_expect_refuses_bad_settle(pipe, settle):
    s, _ = pipe
    with pytest.raises(TypeError if isinstance(settle, str) else ValueError):
        s.expect("shell_prompt", timeout=0, settle=settle)


def test_a_prompt_just_before_the_deadline_is_let_settle(pipe):
    s, w = pipe
    # It comes 0.7 s before the deadline, and settles for 1.5 s.
    later(w, 0.3, b"box$ ")
    e = s.expect("shell_prompt", timeout=1.0, settle=1.5)
    assert (e.name, e.text) == ("shell_prompt", "box$ ")


def test_a_line_still_growing_at_the_deadline_is_bounded(pipe):
    s, w = pipe
    writer = later(w, 0.1, b"a> ", *(step for _ in range(20) for step in (0.05, b"b> ")))
    start = time.monotonic()
    e = s.expect("shell_prompt", timeout=0.3, settle=0.2)
    assert e.text.startswith("a> b> ") and time.monotonic() - start < 0.9
    writer.join()
