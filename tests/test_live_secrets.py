"""Secrets on a real session: the login's password and a secret typed into
cat over the tests' sshd stay out of the transcript, the events, the
exceptions' lines, tails and messages."""

import io
import secrets

import pytest

from conftest import LIVE
from kavril.session import Closed, Timeout
from live import PATTERNS, note, password, shown, spawn, sshd  # noqa: F401 (fixtures)
from servers import assert_hidden, ssh_argv

pytestmark = LIVE


def check_hidden(secret, text, where):
    # The secret, or its first 6 characters (an echo cut short), in no shown text.
    assert_hidden(secret, text, where)
    assert_hidden(secret[:6], text, where)


@pytest.mark.parametrize("log_raw", [False, True])
def test_a_secret_typed_into_cat_is_in_no_log_event_or_exception(sshd, password, spawn, note, log_raw):
    log = io.BytesIO()
    s = spawn(ssh_argv(sshd), patterns=PATTERNS, log=log, log_raw=log_raw)
    s.login(password=password, timeout=20)
    # Not starting with a character of the marker's end: the rules hide a secret's 1- or 2-character
    # prefix at a line's end (a "2" of "kavril-42"), and the marker must stay readable. The login's
    # password (random, made with the root) is a secret too: the marker's number starts otherwise.
    secret = "Zq" + secrets.token_hex(10)
    number = next(n for n in ("42", "36", "81") if not password.startswith(n[0]))
    marker = f"kavril-{number}"
    # cat reads a line the pty echoes, and prints it back: the secret twice, and the line cut short once.
    s.sendline(f"stty echo; cat; echo kavril-$(({number[0]}*10+{number[1]}))")
    s.send(secret, secret=True)
    with pytest.raises(Timeout) as on_the_line:
        s.expect("marker", timeout=1)
    s.sendline()
    s.send(secret[:8], secret=True)
    s.send(b"\x15")  # the line killed: the pty erases the echo of what was typed
    s.send(secret.upper(), secret=True)
    s.sendline()
    with pytest.raises(Timeout) as in_the_tail:
        s.expect("marker", timeout=1)
    s.send(b"\x04")  # cat's end of input
    assert s.expect("marker", timeout=10).text.startswith(marker)
    # The prompt after it: its line has ended, and no part of it waits in the transcript.
    s.expect("shell_prompt", timeout=10)
    s.sendline("exit")
    with pytest.raises(Closed) as closed:
        s.expect("marker", timeout=10)
    s.close()
    note(shown(on_the_line.value), shown(in_the_tail.value), shown(closed.value))
    assert on_the_line.value.text.endswith("***")
    transcript = log.getvalue()
    assert marker.encode() in transcript and b"***" in transcript
    for value in (password, secret, secret.upper()):
        for exc in (on_the_line.value, in_the_tail.value, closed.value):
            for where, text in [("a message", str(exc)), ("a line", exc.text), ("a tail", "\n".join(exc.tail))]:
                check_hidden(value, text, where)
        check_hidden(value, repr(s.events), "the events")
        check_hidden(value, transcript.decode("utf-8", "replace"), "the transcript")
