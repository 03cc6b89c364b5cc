"""run(), the learnt prompt and watch(): scripted far ends on a socketpair,
and the rendering of raw output."""

import asyncio
import socket
import threading
import time

import pytest

from conftest import PURE_PYTHON

import kavril.session
from kavril.session import (AsyncSession, Closed, CommandFailed, ConnectFailed, HostKeyChanged, HostKeyUnknown,
                            LoginError, LoginFailed, PasswordChange, Refusal, Result, Session, SessionError, Timeout,
                            Unexpected)
from kavril.session._prompt import _learn, _pattern
from kavril.session._screen import render
from kavril.watch import Watcher

pytestmark = PURE_PYTHON

WAIT = 10.0  # seconds the far end waits for what the session sends


class Far:
    """The far end of a socketpair, run from a thread: each step is bytes to
    write, In(bytes) to wait for, a float to pause that many seconds, or None
    to end the output; what it read is in `got`."""

    def __init__(self, sock):
        self.sock, self.got, self.error = sock, b"", None
        self.received = b""  # all it read
        sock.settimeout(WAIT)

    def play(self, *steps):
        def run():
            try:
                for step in steps:
                    if isinstance(step, In):
                        while step.data not in self.got:
                            data = self._recv(step)
                            if not data:
                                raise EOFError(f"the session closed before {step.data!r}")
                            self.got += data
                            self.received += data
                        self.got = self.got[self.got.index(step.data) + len(step.data):]
                    elif step is None:
                        self.sock.shutdown(socket.SHUT_WR)
                    elif isinstance(step, float):  # a pause in the output: what it shows must not matter
                        time.sleep(step)
                    else:
                        self.sock.sendall(step)
            except Exception as exc:  # shown by the test that waits for it
                self.error = exc

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()
        return self

    def _recv(self, step):
        if not step.chatter:
            return self.sock.recv(65536)
        # Never quiet while it waits: the chatter every CHATTER seconds, for at most WAIT.
        self.sock.settimeout(CHATTER)
        try:
            for _ in range(int(WAIT / CHATTER)):
                try:
                    return self.sock.recv(65536)
                except TimeoutError:
                    self.sock.sendall(step.chatter)
            raise TimeoutError(f"nothing came within {WAIT} s")
        finally:
            self.sock.settimeout(WAIT)

    def done(self):
        self.thread.join(WAIT)
        assert self.error is None


class In:
    """Waits for `data`; `chatter`: written again and again meanwhile."""

    def __init__(self, data, chatter=b""):
        self.data, self.chatter = data, chatter


CHATTER = 0.02  # seconds between two of In's chatters: far less than any quiet the session waits for


@pytest.fixture
def far():
    """A Session on a socketpair whose prompt is router1# (learnt), and its far end."""
    ours, theirs = socket.socketpair()
    s = Session(ours)
    _learn(s._core, "router1#")
    yield s, Far(theirs)
    s.close()
    theirs.close()


# -- what a terminal shows

@pytest.mark.parametrize(
    ("raw", "shown"),
    [
        (b"a\r\nb\r\r\nc\n", "a\nb\nc\n"),
        (b":\r24\r\n", "24\n"),
        (b"abc\rX", "Xbc"),
        (b"\r\x1b[?2004lout\r\n", "out\n"),  # bash after Enter
        (b"\x1b[1mbold\x1b[0m \x1b]0;title\x07x\x00\x07\x7f", "bold x"),
        (b"ab\bc\r\n", "ac\n"),
        (b"caf\xc3\xa9\b!", "caf!"),  # a backspace takes a character, not a byte
        ("été\rE".encode(), "Eté"),  # overwritten by characters, not bytes
        (b"--More--\r\x1b[Kab\r\n", "ab\n"),  # erase to the end from the cursor
        (b"abcdef\r\x1b[3Cx\x1b[0K", "x"),  # other CSI dropped, erase kept
        (b"bad \xff\r\n", "bad \ufffd\n"),
        (b"x" * 10_000 + b"\r\n", "x" * 10_000 + "\n"),
        (b"y" * 9_000 + b"\rz", "z" + "y" * 8_999),
    ],
)
def test_render(raw, shown):
    assert render(raw) == shown


# -- the learnt prompt's pattern

@pytest.mark.parametrize(
    ("learnt", "line", "found"),
    [
        ("router1>", "router1>", True),
        ("router1>", "router1#", True),
        ("router1>", "router1(config)#", True),
        ("router1#", "router1(config-if)#", True),
        ("router1#", "router1(config-if)# ", True),
        ("router1>", "router2>", False),
        ("router1>", "router10>", False),
        ("router1>", "router1-backup>", False),
        ("router1>", "Enter a value> ", False),
        ("router1>", "router1>x", False),  # only at the end of the line
        ("router1>", "router1>\n", False),  # a complete line is not the prompt
        ("user@host:~$ ", "user@host:/tmp$ ", True),
        ("user@host:~$ ", "user@host:/my dir$ ", True),
        # From the line's start only: text that holds the prompt is output.
        ("user@host:~$ ", "abcuser@host:~$ ", False),
        ("router1#", "x router1#", False),
        ("router1#", "# router1 lab device #", False),
        ("user@box:~$ ", "see user@box:~$ in the docs $", False),
        ("router1#", "  router1#", True),
        ("router1#", "junk\rrouter1(config)#", True),  # a carriage return starts the line again
        ("user@host:~$ ", "root@host:~# ", False),
        ("user@host:~$ ", "user@hostile:~$ ", False),
        ("[K5]$ ", "[K5]$ ", True),
        ("[K5]$ ", "[K5]# ", True),
        ("[K5]$ ", "[K6]$ ", False),
        ("[user@host ~]$ ", "[user@host tmp]$ ", True),
        ("(venv) user@host:~$ ", "(venv) user@host:~# ", True),
        ("(venv) user@host:~$ ", "(venv) user@host:/tmp$ ", False),  # no stable part: as it is
        ("Ready: ", "Ready: ", True),
        ("Ready: ", "Not Ready: now", False),
    ],
)
def test_learnt_prompt_follows_modes_and_paths(learnt, line, found):
    pattern, _ = _pattern(learnt)
    assert bool(pattern.search(line)) is found


def test_learnt_prompt_is_the_shown_line(far):
    s, _ = far
    _learn(s._core, "\r  junk\rrouter1(config)#")
    assert s.prompt == "router1(config)#"
    _learn(s._core, "router1#")
    assert s.patterns.count("prompt") == 1 and s.patterns[-1] == "prompt"


# -- watch() and the Watcher's patterns added while live

def test_watcher_takes_a_pattern_mid_stream():
    w = Watcher({"gt": r">\Z"})
    w.feed(b"first\r\nEnter a val")
    w.add("value", r"Enter a (\w+): \Z")
    w.add("done", r"^done$")
    assert [(e.name, e.line, e.groups) for e in w.feed(b"ue: ")] == [("value", 2, ("value",))]
    # Complete lines, many in a block, and a replaced text keeps its place.
    w.add("value", r"^again$")
    assert [(e.name, e.line) for e in w.feed(b"\r\nagain\r\ndone\r\n")] == [("value", 3), ("done", 4)]


def test_watcher_add_from_the_next_line_or_in_place():
    w = Watcher({"gt": r">\Z"})
    assert [e.name for e in w.feed(b"router1>")] == ["gt"]
    w.add("p", r"router1>\Z", unfinished=False)
    w.add("gt", r"1>\Z")  # fired on this line already: not again
    assert w.feed(b"\x1b[K") == []
    assert [e.name for e in w.feed(b"x\r\nrouter1>")] == ["gt", "p"]


def test_watcher_add_with_literals_searches_only_lines_holding_one():
    w = Watcher({"gt": r">\Z"})
    w.feed(b"zzz")
    w.add("any", r"z\Z", literals=["router"])
    assert w.feed(b"z") == []
    assert [e.name for e in w.feed(b"\nrouter z")] == ["any"]
    # A byte at a time, as an echo comes: the literal's last byte counts.
    w.feed(b"\nroute")
    assert [e.name for e in w.feed(b"r")] == []
    assert [e.name for e in w.feed(b"z")] == ["any"]


def test_watch_adds_a_named_pattern_of_a_kind(far):
    s, _ = far
    s.watch("dest", r"Destination filename \[.*\]\? \Z", kind="question")
    assert s.patterns[-1] == "dest"
    for name, kind, error in [("dest", "other", "already"), ("prompt", "other", "learnt"),
                              ("shell_prompt", "other", "already"), ("new", "nonsense", "kind")]:
        with pytest.raises(ValueError, match=error):
            s.watch(name, "x", kind=kind)


def test_login_answers_a_watched_pattern_by_its_kind(far):
    s, f = far
    s.watch("passcode", r"^PASSCODE: \Z", kind="password")
    f.play(b"PASSCODE: ", In(b"4711\n"), b"\r\nrouter1#")
    assert s.login(password="4711", timeout=5).text == "router1#"
    f.done()


def test_login_sends_a_str_answer_as_a_line_and_bytes_as_they_are(far):
    s, f = far
    f.play(b"Proceed? [confirm]", In(b"y"), b"\r\nOverwrite (y/n)? ", In(b"n\n"), b"\r\nrouter1#", In(b"next\n"))
    assert s.login(timeout=5, answers={"confirm_prompt": b"y", "confirm_default": "n"}).text == "router1#"
    s.sendline("next")
    f.done()
    assert f.received == b"yn\nnext\n"


def test_one_base_for_the_session_errors(far):
    for error, base in [(Timeout, TimeoutError), (Closed, EOFError), (LoginError, Exception),
                        (LoginFailed, LoginError), (PasswordChange, LoginError), (HostKeyUnknown, LoginError),
                        (HostKeyChanged, LoginError), (Unexpected, LoginError), (CommandFailed, Exception),
                        (ConnectFailed, ConnectionError)]:
        assert issubclass(error, SessionError) and issubclass(error, base), error
    assert "SessionError" in kavril.session.__all__
    # A loop over hosts catches one type, whatever went wrong.
    s, f = far
    f.play(In(b"ask\n"), b"ask\r\nEnter a value> ", In(b"\x03"), b"^C\r\nrouter1#",
           In(b"reload\n"), b"reload\r\nProceed? [confirm]")
    caught = []
    for command, timeout in [("ask", 0.3), ("reload", 5)]:
        try:
            s.run(command, timeout=timeout)
        except SessionError as exc:
            caught.append(type(exc))
        if caught[-1] is Timeout:
            s.interrupt(timeout=5)
    assert caught == [Timeout, Unexpected]


# -- run()

OUTPUT = b"line 1\r\nline 2\r\n"


@pytest.mark.parametrize(
    "echo",
    [
        b"show version\r\n",
        b"show ver\r\nsion\r\n",  # wrapped at the terminal's width
        b"show ver \rsion\x1b[K\r\n",
        b"show vers\rsion\r\n",  # bash: the next row's first character, CR, the row
        b"show version\r\r\n",
        b"show\rrouter1#show version\r\n",  # repainted
        b"show vq\b \bersion\r\n",  # corrected with backspaces
        b"show version\r\n\x1b[?2004l\r",
        b"",  # no echo
    ],
)
def test_run_leaves_the_echo_out(far, echo):
    s, f = far
    f.play(In(b"show version\n"), echo + OUTPUT + b"router1#")
    result = s.run("show version", timeout=5)
    f.done()
    assert result == Result("line 1\nline 2\n", "router1#", (), result.elapsed, False)
    assert 0 < result.elapsed < 5


@pytest.mark.parametrize(
    ("sent", "shown"),
    [
        # bash after stty -echo: no echo, but the line end of the line typed.
        (b"\x1b[?2004l\r\r\n" + OUTPUT, "line 1\nline 2\n"),
        (b"\r\n\r\n" + OUTPUT, "\nline 1\nline 2\n"),  # and output that starts with an empty line
        (OUTPUT, "line 1\nline 2\n"),
        # A first line that ends as the command starts ("show" of "show version"): output all the same.
        (b"\r\r\nno show\r\n", "no show\n"),
    ],
)
def test_run_without_an_echo_starts_right_after_what_was_sent(far, sent, shown):
    s, f = far
    f.play(In(b"show version\n"), sent + b"router1#")
    assert s.run("show version", timeout=5).output == shown


HEREDOC = [f"row {n}" for n in range(500)]


@pytest.mark.parametrize(
    ("command", "echo", "shown"),
    [
        # bash: each line after the first at its continuation prompt, with bracketed paste around it.
        ("for i in 1 2; do\necho $i\ndone",
         b"for i in 1 2; do\r\n\x1b[?2004l\r\x1b[?2004h> echo $i\r\n\x1b[?2004l\r\x1b[?2004h> done\r\n\x1b[?2004l\r",
         "1\n2\n"),
        # A here-document whose output is what was typed, an empty line in it.
        ("cat <<EOF\n" + "\n".join(HEREDOC) + "\n\nEOF",
         b"cat <<EOF\r\n" + b"".join(b"> %s\r\n" % row.encode() for row in HEREDOC) + b"> \r\n> EOF\r\n",
         "".join(row + "\n" for row in HEREDOC) + "\n"),
        ("echo a \\\nb", b"echo a \\\r\n> b\r\n", "a b\n"),
        # A line wrapped at the terminal's width after the continuation prompt.
        ("echo \\\n" + "w" * 100, b"echo \\\r\n> " + b"w" * 78 + b"w\r" + b"w" * 22 + b"\r\n", "w" * 100 + "\n"),
        # A line read without an echo (read -s): the output starts where its echo would.
        ("read -s x\nZq9", b"read -s x\r\n", "1\n2\n"),
    ],
    ids=["for", "heredoc", "backslash", "wrapped", "unechoed"],
)
def test_run_leaves_out_the_echo_of_every_line(far, command, echo, shown):
    s, f = far
    f.play(In(command.encode() + b"\n"), echo + shown.replace("\n", "\r\n").encode() + b"router1#")
    result = s.run(command, timeout=5)
    assert result.output == shown and result.prompt == "router1#"


@pytest.mark.parametrize("wrap", ["space", "again"])
def test_run_of_a_long_command_wrapped_by_the_terminal(far, wrap):
    s, f = far
    command = "echo " + "x" * 195
    wrapped = ("router1#" + command).encode()
    rows = [wrapped[i:i + 80] for i in range(0, len(wrapped), 80)]
    if wrap == "space":
        echo = b" \r".join(rows)
    else:  # as bash does: the next row's first character, CR, the row
        echo = b"".join(row + (b"%c\r" % rows[n + 1][0] if n + 1 < len(rows) else b"") for n, row in enumerate(rows))
    echo = echo[len(b"router1#"):]
    f.play(In(command.encode() + b"\n"), echo + b"\r\n" + b"x" * 195 + b"\r\nrouter1#")
    assert s.run(command, timeout=5).output == "x" * 195 + "\n"


@pytest.mark.parametrize(
    ("output", "shown"),
    [
        (b"abc", "abc"),  # no line feed before the prompt
        (b"", ""),
        (b"Progress: 10%\rProgress: 100%\r\n", "Progress: 100%\n"),
        (b"z" * 10_000 + b"\r\n", "z" * 10_000 + "\n"),
        (b"% Invalid input detected\r\n", "% Invalid input detected\n"),
    ],
)
def test_run_output_as_a_terminal_shows_it(far, output, shown):
    s, f = far
    f.play(In(b"cmd\n"), b"cmd\r\n" + output + b"router1#")
    assert s.run("cmd", timeout=5).output == shown


def test_run_events_and_a_new_mode(far):
    s, f = far
    f.play(In(b"configure terminal\n"), b"configure terminal\r\nPermission denied here\r\nrouter1(config)#",
           In(b"exit\n"), b"exit\r\nrouter1#")
    result = s.run("configure terminal", timeout=5)
    assert [e.name for e in result.events] == ["permission_denied"]
    assert (result.prompt, s.prompt) == ("router1(config)#", "router1(config)#")
    result = s.run("exit", timeout=5)
    assert (result.output, result.prompt, result.events) == ("", "router1#", ())
    assert [e.name for e in s.events][-1] == "prompt"


def test_run_keeps_at_most_max_output_bytes(far):
    s, f = far
    f.play(In(b"big\n"), b"big\r\n" + b"0123456789\r\n" * 1000 + b"router1#")
    result = s.run("big", timeout=5, max_output=1000)
    assert result.truncated and result.output == ("0123456789\n" * 1000)[:len(result.output)]
    assert 900 < len(result.output) <= 1000 and result.prompt == "router1#"
    f.play(In(b"small\n"), b"small\r\nok\r\nrouter1#")
    assert not s.run("small", timeout=5, max_output=1000).truncated


BIG = b"0123456789\r\n" * 100  # 1200 bytes


@pytest.mark.parametrize(
    ("last", "limit", "shown", "truncated"),
    [
        (b"", len(BIG), BIG, False),  # exactly max_output bytes
        (b"", len(BIG) + 3, BIG, False),  # the limit inside the prompt
        (b"", 0, b"", True),
        (b"abc", len(BIG) + 3, BIG + b"abc", False),  # the prompt after output on its line
        (b"abc", len(BIG) + 1, BIG + b"a", True),
        (b"", len(BIG) - 1, BIG[:-1], True),
    ],
    ids=["exact", "in-prompt", "zero", "line-before-prompt", "in-line-before-prompt", "one-less"],
)
def test_max_output_bounds_the_output_alone(far, last, limit, shown, truncated):
    s, f = far
    f.play(In(b"big\n"), b"big\r\n" + BIG + last + b"\x1b[1mrouter1#\x1b[0m")
    result = s.run("big", timeout=5, max_output=limit)
    assert (result.output, result.prompt, result.truncated) == (render(shown), "router1#", truncated)


PAGE = b"".join(b"row %d\r\n" % i for i in range(3))
MORE_ERASE = b"\b" * 10 + b" " * 10 + b"\b" * 10


@pytest.mark.parametrize(
    ("pager", "erase"),
    [
        (b" --More-- ", MORE_ERASE),
        (b"\x1b[7m:\x1b[27m", b"\r\x1b[K"),  # less
        (b"\x1b[7m Manual page ls(1) line 24/244 17% (press h for help or q to quit)\x1b[27m\x1b[K",
         b"\r\x1b[K"),  # man
    ],
)
def test_run_answers_pagers_and_leaves_them_out(far, pager, erase):
    s, f = far
    f.play(In(b"show run\n"), b"show run\r\n" + PAGE + pager, In(b"#"), erase + b"row 3\r\n" + pager, In(b"#"),
           erase + b"end\r\nrouter1#")
    result = s.run("show run", timeout=5, pager="#")
    assert result.output == "row 0\nrow 1\nrow 2\nrow 3\nend\n"
    assert [s._core.kinds[e.name] for e in result.events] == ["pager", "pager"]


@pytest.mark.parametrize(
    "end",
    [
        b"\x1b[7m(END)\x1b[27m\x1b[K",
        b"\x1b[7m/tmp/short (END)\x1b[27m\x1b[K",  # less's first page of a short file
        b"\x1b[7m Manual page ls(1) line 222/244 (END) (press h for help or q to quit)\x1b[27m\x1b[K",  # man
    ],
)
def test_run_quits_a_pager_at_its_end(far, end):
    s, f = far
    # Asked for more at its end, less rings and shows its end again.
    f.play(In(b"less f\n"), b"less f\r\n\x1b[?1049h" + PAGE + end, In(b"q"),
           b"\r\x1b[K\x1b[?1l\x1b>\x1b[?1049lrouter1#", In(b"man ls\n"), b"man ls\r\n" + PAGE + end, In(b":q\n"),
           b"\r\x1b[Krouter1#")
    result = s.run("less f", timeout=5)
    assert result.output == "row 0\nrow 1\nrow 2\n"
    assert "pager_end" in [e.name for e in s.events]
    assert s.run("man ls", timeout=5, pager_end=":q\n").output == "row 0\nrow 1\nrow 2\n"


@pytest.mark.parametrize(("screen", "options", "reason"), [(b" --More-- ", {"pager": None}, "more_prompt"),
                                                            (b"(END)", {"pager_end": None}, "pager_end")])
def test_run_with_pager_none_raises_on_a_pager(far, screen, options, reason):
    s, f = far
    f.play(In(b"show run\n"), b"show run\r\n" + PAGE + screen)
    start = time.monotonic()
    with pytest.raises(Unexpected) as info:
        s.run("show run", timeout=10, **options)
    assert time.monotonic() - start < 5
    assert info.value.reason == reason and info.value.output == "row 0\nrow 1\nrow 2\n" + screen.decode()


def test_run_answers_questions_by_name_and_kind(far):
    s, f = far
    s.watch("dest", r"Destination filename \[.*\]\? \Z", kind="question")
    f.play(In(b"copy run start\n"), b"copy run start\r\nDestination filename [startup-config]? ", In(b"\n"),
           b"\r\nProceed? [confirm]", In(b"y\n"), b"y\r\n[OK]\r\nrouter1#")
    result = s.run("copy run start", timeout=5, answers={"dest": "", "question": "y"})
    assert result.output == "Destination filename [startup-config]? \nProceed? [confirm]y\n[OK]\n"
    assert [e.name for e in result.events] == ["dest", "confirm_prompt"]


@pytest.mark.parametrize(
    ("asked", "reason"),
    [(b"Proceed with reload? [confirm]", "confirm_prompt"), (b"[sudo] password for u: ", "password")],
)
def test_run_raises_at_once_on_a_question_it_has_no_answer_to(far, asked, reason):
    s, f = far
    f.play(In(b"reload\n"), b"reload\r\nSystem configuration has been modified.\r\n" + asked)
    start = time.monotonic()
    with pytest.raises(Unexpected) as info:
        s.run("reload", timeout=10, answers={"dest": "", "question": "y"} if reason == "password" else {"dest": ""})
    assert time.monotonic() - start < 5
    assert info.value.reason == reason
    assert info.value.output == "System configuration has been modified.\n" + asked.decode()


@pytest.mark.parametrize(
    ("asked", "answers"),
    [
        (b"[sudo] password for u: ", {"password": "Zq9-sudo"}),
        # Two texts fire on passwd's prompt: answered once, by the name of either.
        (b"Current password: ", {"new_password": "Zq9-sudo"}),
        (b"Enter passphrase for key '/k': ", {"passphrase": b"Zq9-sudo\n"}),
    ],
)
def test_run_answers_password_prompts_as_secrets(far, asked, answers):
    s, f = far
    # A far end that echoes the password: its echo reads *** in the output.
    f.play(In(b"sudo -k id -un\n"), b"sudo -k id -un\r\n" + asked, In(b"Zq9-sudo\n"),
           b"Zq9-sudo\r\nroot\r\nrouter1#", In(b"next\n"))
    result = s.run("sudo -k id -un", timeout=5, answers=answers)
    assert result.output == asked.decode() + "***\nroot\n"
    s.sendline("next")
    f.done()
    assert f.received == b"sudo -k id -un\nZq9-sudo\nnext\n"
    assert not [t for t in map(repr, s.events) if "Zq9" in t]


def test_run_sends_a_str_answer_as_a_line_and_bytes_as_they_are(far):
    s, f = far
    f.play(In(b"reload\n"), b"reload\r\nProceed with reload? [confirm]", In(b"n"), b"\r\nrouter1#", In(b"next\n"))
    result = s.run("reload", timeout=5, answers={"confirm_prompt": b"n"})
    assert result.output == "Proceed with reload? [confirm]\n"
    s.sendline("next")
    f.done()
    assert f.received == b"reload\nnnext\n"


def test_run_timeout_and_closed_carry_the_output(far):
    s, f = far
    # "Enter a value> " ends in ">" but is not the learnt prompt.
    f.play(In(b"ask\n"), b"ask\r\nthinking\r\nEnter a value> ", In(b"\x03"), b"^C\r\nrouter1#")
    with pytest.raises(Timeout) as info:
        s.run("ask", timeout=0.3)
    assert info.value.output == "thinking\nEnter a value> "
    assert s.interrupt(timeout=5) == "router1#"
    f.done()
    # Watched as a question, it is answered; then the far end goes.
    s.watch("value", r"Enter a value> \Z", kind="question")
    f.play(In(b"ask\n"), b"ask\r\nEnter a value> ", In(b"42\n"), b"42\r\ngot it\r\n", None)
    with pytest.raises(Closed) as info:
        s.run("ask", timeout=5, answers={"value": "42"})
    assert info.value.output == "Enter a value> 42\ngot it\n"


def test_run_output_is_data_where_only_the_echo_of_a_secret_is_masked(far):
    s, f = far
    # A short secret, and output that holds it: the output stays whole.
    f.play(In(b"root\n"), b"\r\nrouter1#", In(b"id -un\n"), b"id -un\r\nroot\r\nrouter1#",
           In(b"cat passwd\n"), b"cat passwd\r\nroot:x:0:0:root:/root:/bin/bash\r\nrouter1#")
    s.sendline("root", secret=True)
    assert s.run("id -un", timeout=5).output == "root\n"
    assert s.run("cat passwd", timeout=5).output == "root:x:0:0:root:/root:/bin/bash\n"
    f.done()
    # An echo of a secret split across reads, before the prompt that run() reads past first.
    f.play(In(b"Zq9-secret\n"), b"Zq9-", b"secret\r\nrouter1#", In(b"show key\n"),
           b"show key\r\nkey set\r\nrouter1#", In(b"wait\n"), b"key Zq9-secret\r\n")
    s.sendline("Zq9-secret", secret=True)
    assert s.run("show key", timeout=5).output == "key set\n"
    # What an exception carries is shown by kavril: masked there.
    with pytest.raises(Timeout) as info:
        s.run("wait", timeout=0.3)
    assert info.value.output == "key ***\n"


def test_run_bad_arguments(far):
    s, _ = far
    for kwargs, error in [({"timeout": -1}, ValueError), ({"max_output": -1}, ValueError),
                          ({"max_output": 1.5}, ValueError), ({"answers": ["x"]}, TypeError)]:
        with pytest.raises(error):
            s.run("x", **kwargs)


# -- where run() takes the prompt

@pytest.mark.parametrize("line", [b"x router1#", b"# router1 lab device #", b"see router1(config)# here #"])
def test_run_takes_no_prompt_from_inside_a_line(far, line):
    s, f = far
    # The line pauses where a prompt would end, as a device writing in pieces does.
    f.play(In(b"show run\n"), b"show run\r\n!\r\n" + line, 0.4, b"\r\nend\r\nrouter1#")
    result = s.run("show run", timeout=10)
    assert result.output == "!\n" + line.decode() + "\nend\n" and result.prompt == "router1#"
    f.done()


def test_run_after_output_without_a_line_feed_needs_the_exact_prompt(far):
    s, f = far
    f.play(In(b"printf abc\n"), b"printf abc\r\nabcrouter1#", In(b"printf x\n"), b"printf x\r\nxrouter1(config)#")
    assert s.run("printf abc", timeout=5).output == "abc"
    # Another mode joined to output is text: only the prompt itself, quiet, ends a line there.
    with pytest.raises(Timeout) as info:
        s.run("printf x", timeout=0.5)
    assert info.value.output == "xrouter1(config)#"


def test_run_at_a_prompt_that_ends_in_a_character_of_several_bytes():
    ours, theirs = socket.socketpair()
    with Session(ours) as s:
        _learn(s._core, "ready→ ")
        f = Far(theirs).play(In(b"go\n"), "go\r\ndone\r\nready→ ".encode())
        assert s.run("go", timeout=5).output == "done\n"
        f.done()
    theirs.close()


def test_run_follows_a_changed_host_name(far):
    s, f = far
    _learn(s._core, "router1(config)#")
    f.play(In(b"hostname core1\n"), b"hostname core1\r\ncore1(config)#", In(b"end\n"), b"end\r\ncore1#",
           In(b"ask\n"), b"ask\r\nValue of x> ")
    result = s.run("hostname core1", timeout=5)
    assert (result.output, result.prompt, s.prompt) == ("", "core1(config)#", "core1(config)#")
    assert s.run("end", timeout=5).prompt == "core1#"
    with pytest.raises(Timeout):  # a question that ends as a prompt does is no prompt
        s.run("ask", timeout=0.5)


def test_run_reads_past_what_a_sendline_left(far):
    s, f = far
    f.play(In(b"cat first\n"), 0.1, b"cat first\r\nfirst\r\nrouter1#", In(b"cat second\n"),
           b"cat second\r\nsecond\r\nrouter1#")
    s.sendline("cat first")
    result = s.run("cat second", timeout=5)
    assert (result.output, result.prompt) == ("second\n", "router1#")
    f.done()


def test_run_after_a_timeout_and_an_interrupt(far):
    s, f = far
    f.play(In(b"sleep 9\n"), b"sleep 9\r\n", In(b"\x03"), b"^C\r\nrouter1#", In(b"echo hi\n"),
           b"echo hi\r\nhi\r\nrouter1#", In(b"sleep 9\n"), b"sleep 9\r\n", In(b"\x03"), b"^C\r\nrouter1#",
           In(b"echo ho\n"), b"echo ho\r\nho\r\nrouter1#")
    with pytest.raises(Timeout):
        s.run("sleep 9", timeout=0.3)
    s.send("\x03")  # by hand: the next run() reads past what it brings
    assert s.run("echo hi", timeout=5).output == "hi\n"
    with pytest.raises(Timeout):
        s.run("sleep 9", timeout=0.3)
    assert s.interrupt(timeout=5) == "router1#"
    assert s.run("echo ho", timeout=5).output == "ho\n"
    f.done()


def test_run_before_a_pending_question_raises_with_it(far):
    s, f = far
    f.play(In(b"reload\n"), b"reload\r\nProceed with reload? [confirm]")
    s.sendline("reload")
    with pytest.raises(Unexpected) as info:
        s.run("show version", timeout=5)
    assert info.value.reason == "confirm_prompt" and info.value.output == "reload\nProceed with reload? [confirm]"
    assert b"show version" not in f.got


@pytest.mark.parametrize(
    ("command", "asked", "password", "elevated", "back"),
    [
        ("sudo -i", b"[sudo] password for adm1: ", "pw", b"root@vm:~# ", b"exit\r\nlogout\r\nadm1@vm:~$ "),
        ("su - x", b"Password: ", "pw", b"x@vm:~$ ", b"exit\r\nlogout\r\nadm1@vm:~$ "),
    ],
)
def test_leaving_an_elevated_shell_brings_back_the_prompt_below(command, asked, password, elevated, back):
    ours, theirs = socket.socketpair()
    with Session(ours) as s:
        _learn(s._core, "adm1@vm:~$ ")
        f = Far(theirs).play(In(command.encode() + b"\n"), command.encode() + b"\r\n" + asked,
                             In(password.encode() + b"\n"), b"\r\n" + elevated,
                             In(b"cd /tmp\n"), b"cd /tmp\r\n" + elevated.replace(b"~", b"/tmp"),
                             In(b"exit\n"), back, In(b"id -un\n"), b"id -un\r\nadm1\r\nadm1@vm:~$ ")
        s.elevate(command, password, timeout=5)
        assert s.prompts == ("adm1@vm:~$ ", elevated.decode())
        assert s.run("cd /tmp", timeout=5).prompt == elevated.decode().replace("~", "/tmp")
        start = time.monotonic()
        result = s.run("exit", timeout=10)
        assert (result.output, result.prompt, s.prompts) == ("logout\n", "adm1@vm:~$ ", ("adm1@vm:~$ ",))
        assert s.run("id -un", timeout=10).output == "adm1\n"
        assert time.monotonic() - start < 5
        f.done()
    theirs.close()


@pytest.mark.parametrize(
    ("before", "command", "asked", "refused", "back"),
    [
        ("router1>", "enable", b"Password: ", b"\r\nPassword: ", b"^C\r\nrouter1>"),
        ("adm1@vm:~$ ", "sudo -i", b"[sudo] password for adm1: ", b"\r\nSorry, try again.\r\n[sudo] password for adm1: ",
         b"\r\nsudo: a password is required\r\nadm1@vm:~$ "),
    ],
    ids=["enable", "sudo"],
)
def test_a_refused_elevate_leaves_the_session_at_its_prompt(before, command, asked, refused, back):
    ours, theirs = socket.socketpair()
    with Session(ours) as s:
        _learn(s._core, before)
        # The far end asks again after a wrong password, until it is interrupted.
        f = Far(theirs).play(In(command.encode() + b"\n"), command.encode() + b"\r\n" + asked, In(b"wrong\n"),
                             refused, In(b"\x03"), back, In(b"show\n"), b"show\r\nok\r\n" + before.encode())
        with pytest.raises(LoginFailed):
            s.elevate(command, "wrong", timeout=5)
        assert s.prompts == (before,)
        assert s.run("show", timeout=5).output == "ok\n"
        f.done()
    theirs.close()


@pytest.mark.parametrize(("password", "prompt"), [("admin123", "admin@h:~$ "), ("root", "root@h:~# ")])
def test_a_prompt_that_holds_the_password_is_learnt_as_it_came(password, prompt):
    ours, theirs = socket.socketpair()
    with Session(ours) as s:
        f = Far(theirs).play(b"Password: ", In(password.encode() + b"\n"), b"\r\n" + prompt.encode(),
                             In(b"echo hi\n"), b"echo hi\r\nhi\r\n" + prompt.encode())
        event = s.login(password=password, timeout=5)
        assert "***" in event.text and s.prompt == prompt  # shown masked, kept whole
        assert s.run("echo hi", timeout=5).output == "hi\n"
        f.done()
    theirs.close()


def test_a_session_that_does_not_clean_learns_and_follows_a_shell_prompt():
    ours, theirs = socket.socketpair()
    colour = b"\x1b]3008;start=1\x1b\\\x1b[?2004h\x1b[01;32mu@h\x1b[00m:\x1b[01;34m~\x1b[00m$ "
    with Session(ours, clean=False) as s:
        f = Far(theirs).play(b"Password: ", In(b"pw\n"), b"\r\n" + colour, In(b"echo hi\n"),
                             b"echo hi\r\n\x1b[?2004l\rhi\r\n" + colour)
        s.login(password="pw", timeout=5)
        assert s.prompt == "u@h:~$ "
        assert s.run("echo hi", timeout=5).output == "hi\n"
        f.done()
    theirs.close()


class Clock:
    """A clock that moves only when a read waits in vain: run() driven step by step."""

    def __init__(self):
        self.now = 1000.0

    def monotonic(self):
        return self.now


def drive(monkeypatch, s, reads, **options):
    """run("show") on `s`, its reads taken from `reads` (bytes, or None: nothing for as long as it waits);
    returns (what it wrote, its Result or the exception it raised)."""
    from kavril.session import _commands
    from kavril.session._steps import _READ

    clock = Clock()
    monkeypatch.setattr(s, "_clock", clock.monotonic)
    reads, written = list(reads), []
    steps = _commands._running(s, "show", 10, options.get("answers"), options.get("pager", " "), "q", 2**20)
    try:
        step = next(steps)
        while True:
            if step[0] is _READ:
                data = reads.pop(0) if reads else b""
                if data is None:
                    clock.now += step[1]
                step = steps.send(data)
            else:
                written.append(bytes(step[1]))
                step = steps.send(len(step[1]))
    except StopIteration as done:
        return written, done.value
    except Exception as exc:  # noqa: BLE001 - the caller checks it
        return written, exc


@pytest.mark.parametrize("text", [b"the pager prints --More--", b"Answer Proceed? [confirm]", b":"])
def test_a_pager_or_question_inside_a_line_is_not_answered(far, monkeypatch, text):
    s, _ = far
    written, result = drive(monkeypatch, s, [b"show\r\n" + text, b" when it waits\r\n", b"router1#"],
                            answers={"question": "y"})
    assert written == [b"show\n"]
    assert result.output == text.decode() + " when it waits\n"


def test_a_pager_is_answered_once_its_line_is_quiet(far, monkeypatch):
    s, _ = far
    written, result = drive(monkeypatch, s, [b"show\r\nrow 0\r\n --More-- ", None, MORE_ERASE + b"end\r\nrouter1#"])
    assert written == [b"show\n", b" "] and result.output == "row 0\nend\n"


# -- what the far end refused

CARET = b"show foo\r\n        ^\r\n"


def test_run_knows_a_refusal_split_across_reads_and_after_a_pager(far):
    s, f = far
    f.play(In(b"show foo\n"), CARET + b"row\r\n --More-- ", In(b" "), MORE_ERASE + b"% Invalid inp",
           b"ut detected at '^' marker.\r\n\r\nrouter1#",
           In(b"show foo\n"), CARET + b"% Invalid input detected at '^' marker.\r\nrouter1#")
    result = s.run("show foo", timeout=5)
    assert not result.ok
    assert result.errors == (Refusal(result.errors[0].line, "% Invalid input detected at '^' marker.", "invalid_input",
                                     "ios"),)
    with pytest.raises(CommandFailed) as info:
        s.run("show foo", timeout=5, check=True)
    failed = info.value
    assert (failed.command, failed.error.pattern, failed.result.output) == (
        "show foo", "invalid_input", "        ^\n% Invalid input detected at '^' marker.\n")
    assert isinstance(failed, SessionError) and "show foo" in str(failed)
    f.done()


@pytest.mark.parametrize("line", [b"remark error: do not remove", b"%LINK-3-UPDOWN: Interface Gi0/1, changed state",
                                  b" description Invalid input port", b"     5 input errors, 0 CRC, 0 frame",
                                  b"Dec  1 syslog: error reading /etc/x", b"  % Invalid input is what you get"])
def test_run_takes_ordinary_output_for_no_refusal(far, line):
    s, f = far
    f.play(In(b"show run\n"), b"show run\r\n" + line + b"\r\nrouter1#")
    result = s.run("show run", timeout=5, check=True)
    assert result.ok and result.errors == () and result.output == line.decode() + "\n"


def test_errors_per_session_and_per_call():
    ours, theirs = socket.socketpair()
    with Session(ours, errors=("junos", {"mine": r"^Oops\b.*"})) as s:
        _learn(s._core, "user@r1> ")
        f = Far(theirs).play(*[step for _ in range(3) for step in (
            In(b"set x\n"), b"set x\r\nerror: configuration check-out failed\r\nOops, twice\r\nuser@r1> ")])
        assert [e.pattern for e in s.run("set x", timeout=5).errors] == ["error_message", "mine"]
        # This call: without Junos's "error:" lines.
        assert [e.pattern for e in s.run("set x", timeout=5, errors={"error_message": None}).errors] == ["mine"]
        # A call's choice is its own: the session's set is back for the next.
        refusals = s.run("set x", timeout=5).errors
        assert [(e.pattern, e.platform) for e in refusals] == [("error_message", "junos"), ("mine", None)]
        f.done()
        for errors, error in [("nosuch", ValueError), (42, TypeError), ({"prompt": "x"}, ValueError)]:
            with pytest.raises(error):
                s.run("set x", timeout=1, errors=errors)
    theirs.close()


def test_run_reads_the_exit_status_in_the_same_round_trip(far):
    s, f = far
    suffix = b"; printf '\\033]777;kavril-status;%d\\007' $?\n"
    f.play(In(b"ls /nope" + suffix), b"ls /nope" + suffix.replace(b"\n", b"\r\n") +
           b"ls: cannot access '/nope'\r\n\x1b]777;kavril-status;2\x07router1#",
           In(b"printf abc" + suffix), b"printf abc" + suffix.replace(b"\n", b"\r\n") +
           b"abc\x1b]777;kavril-status;0\x07router1#")
    result = s.run("ls /nope", timeout=5, status=True)
    assert (result.output, result.status, result.ok) == ("ls: cannot access '/nope'\n", 2, False)
    result = s.run("printf abc", timeout=5, status=True, check=True)
    assert (result.output, result.status, result.ok) == ("abc", 0, True)


# -- configure()

def test_configure_lines_skip_blanks_and_comments_and_keep_a_banner_whole():
    from kavril.session._configure import _lines

    text = "interface x\n\n! a comment\n  !another\nbanner motd ^C\nhello\n^C\nbanner exec #inline#\nend\n"
    assert _lines(text) == ["interface x", "banner motd ^C\nhello\n^C", "banner exec #inline#", "end"]
    assert _lines(["a", "", "b"]) == ["a", "b"]
    with pytest.raises(ValueError, match="not closed"):
        _lines("banner motd #\nno end")
    with pytest.raises(TypeError):
        _lines([b"x"])


# -- learn_prompt()

def test_learn_prompt_takes_the_line_two_returns_give_the_same():
    ours, theirs = socket.socketpair()
    with Session(ours) as s:
        f = Far(theirs).play(b"Welcome\r\nrouter1>", In(b"\n"), b"\r\n\x1b[Krouter1>", In(b"\n"), b"\r\nrouter1>")
        assert s.learn_prompt(timeout=5) == "router1>" == s.prompt
        f.done()
        f.play(In(b"show\n"), b"show\r\nok\r\nrouter1>")
        assert s.run("show", timeout=5).output == "ok\n"
    theirs.close()


# bash on a terminal: its prompt after the shell integration's mark, bracketed
# paste on before it, and off again once the line editor took a line.
BASH_PROMPT = b"\x1b]3008;start=1;type=shell\x1b\\\x1b[?2004halice@box:~$ "
TAKEN = b"\r\n\x1b[?2004l\r\x1b]3008;end=1;exit=success\x1b\\"
BELL = b"\x07"  # what shows nothing, and keeps the output from ever going quiet


@pytest.mark.parametrize(
    ("before", "steps"),
    [
        # The prompt on its way as the Return is sent.
        (None, [b"Linux box\r\n\r\n" + BASH_PROMPT, In(b"\n", BELL), TAKEN + BASH_PROMPT]),
        # The Return typed ahead, as over ssh: the terminal's echo first, then the prompt taking it.
        (None, [In(b"\n"), b"\r\nLinux box\r\n", BASH_PROMPT, TAKEN, BASH_PROMPT]),
        # The mark that the line was taken split across two reads.
        (None, [BASH_PROMPT, In(b"\n", BELL), TAKEN[:6], 0.05, TAKEN[6:] + BASH_PROMPT]),
        # The prompt read already: the line editor reads on it.
        ("shell_prompt", [BASH_PROMPT, In(b"\n", BELL), TAKEN + BASH_PROMPT]),
        # No bracketed paste, the line read at quiet: the line that comes back is the same.
        ("quiet", [b"Welcome\r\nrouter1>", In(b"\n"), b"\r\nrouter1>"]),
    ],
    ids=["in-flight", "typed-ahead", "split-mark", "read-before", "echo"],
)
def test_learn_prompt_takes_the_line_a_return_comes_back_to_without_waiting_for_quiet(before, steps):
    # The far end never goes quiet once it has answered the Return: a learn_prompt() that waited for
    # quiet would time out. The run() after it starts at that prompt, nothing of the Return's left over.
    ours, theirs = socket.socketpair()
    bash = before != "quiet"
    prompt, shown = (BASH_PROMPT, "alice@box:~$ ") if bash else (b"router1>", "router1>")
    echo = b"echo hi" + (TAKEN if bash else b"\r\n") + b"hi\r\n" + prompt
    with Session(ours) as s:
        f = Far(theirs).play(*steps, In(b"echo hi\n", BELL), echo, None)
        if before is not None:
            # Read before learn_prompt(); "quiet": once the line has been quiet, so known whole.
            s.expect("shell_prompt", settle=0.3 if before == "quiet" else 0)
        assert s.learn_prompt(timeout=WAIT) == shown == s.prompt
        assert s.run("echo hi", timeout=WAIT).output == "hi\n"
        f.done()
    assert f.received == b"\necho hi\n"  # one Return, answered before the command
    theirs.close()


def test_learn_prompt_times_out_on_a_line_that_keeps_changing():
    ours, theirs = socket.socketpair()
    with Session(ours) as s:
        Far(theirs).play(*[step for n in range(50) for step in (In(b"\n"), b"\r\n[%d]> " % n)])
        with pytest.raises(Timeout, match="twice the same"):
            s.learn_prompt(timeout=1)
        assert s.prompt is None
    theirs.close()


def test_run_learns_the_prompt_first_when_none_is_known():
    ours, theirs = socket.socketpair()
    with Session(ours, newline="\r") as s:
        Far(theirs).play(In(b"\r"), b"\r\nsw1# ", In(b"\r"), b"\r\nsw1# ", In(b"show\r"), b"show\r\nup\r\nsw1# ")
        result = s.run("show", timeout=5)
        assert (result.output, result.prompt, s.prompt) == ("up\n", "sw1# ", "sw1# ")
    theirs.close()


def test_async_run():
    async def main():
        ours, theirs = socket.socketpair()
        reader, writer = await asyncio.open_connection(sock=ours)
        async with AsyncSession(reader, writer) as s:
            f = Far(theirs).play(In(b"\n"), b"\r\nr1# ", In(b"\n"), b"\r\nr1# ",
                                 In(b"show\n"), b"show\r\n" + PAGE + b" --More-- ", In(b" "),
                                 MORE_ERASE + b"last\r\nr1# ")
            assert await s.learn_prompt(timeout=5) == "r1# "
            result = await s.run("show", timeout=5)
            assert result.output == "row 0\nrow 1\nrow 2\nlast\n"
            f.done()
        theirs.close()

    asyncio.run(main())

