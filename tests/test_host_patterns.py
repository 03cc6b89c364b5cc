"""The host texts on captures of the real programs (tests/captures/, made by
tests/captures.py): each fires where a login driver wants its kind, and
nowhere else; the fixtures read back byte for byte; a live run captures
some programs again and checks the texts on their fresh output."""

import os
import re
import time

import pytest

import captures
from conftest import EMULATED, PURE_PYTHON
from conftest import LIVE as LIVE_MARKS
from kavril import error_patterns, host_patterns
from kavril._search import BASIC, CORE, LINE_LIMIT
from kavril.host_patterns import KINDS, patterns
from kavril.watch import Watcher

pytestmark = PURE_PYTHON

FIXTURES = captures.load_all()
ALL = {**CORE, **patterns}
KIND_NAMES = {"banner", "username", "password", "passphrase", "question", "failed", "closed", "pager", "pager_end",
              "prompt", "error", "other"}

# Labelled lines where no text of their kind fires: (capture, kind, a piece of the line).
KNOWN_MISSES = [
    # less's first page of a named file shows the file's name in reverse video, no ":".
    ("less", "pager", b"numbers.txt\x1b[27m"),
]
# Lines where a host text fires that are not of its kind: (capture, name, a piece of the line). None seen.
KNOWN_MISFIRES = []
# Fed a byte at a time, a line that starts as a prompt does is one until its
# next byte: shell_prompt fires on output lines that start with "# " or "$ ",
# and on a ">" after a word or "/" (the end of a URL in man's page).
KNOWN_BYTEWISE_MISFIRES = [
    ("dash", "shell_prompt", b"# not a prompt\r\n"),
    ("dash", "shell_prompt", b"$ nor this\r\n"),
    *(("man", "shell_prompt", url) for url in (b"<https://www.gnu.org/software/coreutils/>",
                                                b"<https://www.gnu.org/gethelp/>",
                                                b"<https://translationproject.org/team/>",
                                                b"<https://www.gnu.org/software/coreutils/ls>",
                                                b"censes/gpl.html>.")),
    *((capture, "shell_prompt", b"#  kavril capture host: authorised use only")
      for capture in ("ssh-dropped", "ssh-dropped-in-shell", "ssh-first-connection", "ssh-key-passphrase")),
]


def known(table, fixture, key, data):
    return any(f == fixture.name and k == key and piece in data for f, k, piece in table)


def events(fixture, texts, bytewise=False):
    """The names that fire on each record, fed one record at a time, as the
    output came: a prompt is searched before the answer joins its line.
    bytewise: each record a byte at a time, as a slow line brings it."""
    watcher = Watcher(texts)
    if bytewise:
        found = [[e.name for i in range(len(data)) for e in watcher.feed(data[i:i + 1])]
                 for _, data in fixture.records]
    else:
        found = [[e.name for e in watcher.feed(data)] for _, data in fixture.records]
    found[-1] += [e.name for e in watcher.close()]
    return found


def misses(fixture, bytewise=False):
    """Labelled records on which no text of the core set and this set
    (what kavril-match --host searches) of their kind fires."""
    return [(kind, data) for (kind, data), names in zip(fixture.records, events(fixture, ALL, bytewise))
            if kind and kind not in {KINDS[n] for n in names}]


def misfires(fixture, bytewise=False):
    """Host texts that fire on a record not of their kind (or unlabelled)."""
    return [(name, kind, data) for (kind, data), names in zip(fixture.records, events(fixture, patterns, bytewise))
            for name in names if KINDS[name] != kind]


def fixture_ids(fixtures):
    return [f.name for f in fixtures]


def test_names_and_kinds():
    assert {"shell_prompt", "host_key_question", "host_key_failed", "passphrase", "connection_closed",
            "resolve_failed", "auth_failed", "confirm_default", "pager_prompt", "pager_end", "ftp_name",
            "password_change", "new_password", "account_unavailable"} <= set(patterns)
    assert not set(patterns) & (set(CORE) | set(BASIC))
    assert set(KINDS) == set(CORE) | set(BASIC) | set(patterns) | set(error_patterns.ALL)
    assert set(KINDS.values()) <= KIND_NAMES
    assert {KINDS[name] for name in error_patterns.ALL} == {"error"}
    assert "error" not in {KINDS[name] for name in [*CORE, *BASIC, *patterns]}
    # What a driver relies on by name.
    assert (KINDS["host_key_question"], KINDS["host_key_failed"]) == ("question", "failed")
    assert (KINDS["password_change"], KINDS["new_password"]) == ("failed", "password")
    assert all(isinstance(text, str) and re.compile(text) for text in patterns.values())
    assert patterns.shell_prompt is patterns["shell_prompt"]
    assert host_patterns.__all__ == ["KINDS", "patterns"]


def test_the_fixtures_read_back_exactly():
    # One fixture for each capture the script makes, and no other.
    assert {f.name for f in FIXTURES} == set(captures.CAPTURES)
    for path in sorted(captures.FIXTURES.glob("*.txt")):
        text = path.read_text(encoding="ascii")
        fixture = captures.Fixture.loads(path.stem, text)
        assert fixture.dumps() == text, path.name
        assert {"capture", "program", "argv"} <= set(fixture.header), path.name
        assert all(data for _, data in fixture.records), path.name
        assert {kind for kind, _ in fixture.records} - {None} <= KIND_NAMES, path.name


@pytest.mark.parametrize(
    "data",
    [bytes(range(256)), b"Password: ", b"a\\x41 \\", b"\x1b]3008;start=1\x1b\\\r\r\n", b"", b" ", b"\t \n"],
    ids=["all-bytes", "space-at-end", "backslashes", "escapes", "empty", "a-space", "blanks"],
)
def test_escaping_round_trips(data):
    text = captures.escape(data)
    assert text.isascii() and text.isprintable() and not text.endswith(" ")
    assert captures.unescape(text) == data


@pytest.mark.parametrize("text", ["\\q", "\\x4", "caf\u00e9", "a\tb"])
def test_unescaping_refuses_what_escape_never_writes(text):
    with pytest.raises(ValueError):
        captures.unescape(text)


@pytest.mark.parametrize("bytewise", [False, True], ids=["as-it-came", "bytewise"])
@pytest.mark.parametrize("fixture", FIXTURES, ids=fixture_ids(FIXTURES))
def test_each_labelled_line_fires_its_kind(fixture, bytewise):
    missed = [(kind, data) for kind, data in misses(fixture, bytewise)
              if not known(KNOWN_MISSES, fixture, kind, data)]
    assert not missed


def test_known_misses_are_still_missed():
    # So that the list (and the README) cannot go stale.
    by_name = {f.name: f for f in FIXTURES}
    for name, kind, piece in KNOWN_MISSES:
        assert any(k == kind and piece in data for k, data in misses(by_name[name])), (name, kind, piece)


@pytest.mark.parametrize("fixture", FIXTURES, ids=fixture_ids(FIXTURES))
def test_host_texts_fire_on_no_line_of_another_kind(fixture):
    wrong = [(name, kind, data) for name, kind, data in misfires(fixture)
             if not known(KNOWN_MISFIRES, fixture, name, data)]
    assert not wrong


def test_host_texts_fed_a_byte_at_a_time_misfire_only_where_known():
    found = [(f.name, name, data) for f in FIXTURES for name, _, data in misfires(f, bytewise=True)]
    assert len(found) == len(KNOWN_BYTEWISE_MISFIRES)
    for known_one in KNOWN_BYTEWISE_MISFIRES:
        assert sum(1 for f, n, d in found if (f, n) == known_one[:2] and known_one[2] in d) == 1, known_one


def test_every_host_text_fires_on_a_capture():
    fired = {name for fixture in FIXTURES for names in events(fixture, patterns) for name in names}
    assert fired == set(patterns)


@pytest.mark.parametrize(
    ("line", "expected"),
    [
        # As the Watcher searches a line not yet ended, escapes gone.
        ("alice@box:~$ ", True),
        ("\rroot@box:/etc# ", True),
        ("(venv) $ ", True),
        ("router1(config)#", True),
        ("core-sw>", True),
        ("bash-5.3$ ", True),
        # A continuation prompt, a rule, a banner's frame, a complete line.
        ("> ", False),
        ("##########", False),
        # The first bytes of a rule and of "#1" after a word, as they arrive.
        ("#", False),
        ("Linux vm 6.18.44 #", False),
        ("#  authorised use only              #", False),
        ("Last login: Sat Dec 19 07:54:51 2026 from 127.0.0.1", False),
        ("alice@box:~$ \n", False),
        ("</config>\n", False),
    ],
)
def test_shell_prompt_on_lines_beside_the_captures(line, expected):
    assert bool(re.search(patterns.shell_prompt, line)) is expected


@pytest.mark.parametrize(
    ("name", "line", "expected"),
    [
        # pam_unix's change prompts as older releases print them, beside the captured ones.
        ("new_password", "(current) UNIX password: ", True),
        ("new_password", "Enter new UNIX password: ", True),
        ("new_password", "Retype new UNIX password: ", True),
        ("new_password", "New password:", True),
        # The login's own prompts.
        ("new_password", "Password: ", False),
        ("new_password", "alice@box's password: ", False),
        # sshd's notice when it runs passwd itself.
        ("password_change", "WARNING: Your password has expired.", True),
        ("password_change", "You must change your password now and login again!", True),
        ("password_change", "Warning: your password will expire in 5 days.", False),
        ("account_unavailable", "This account is currently not available.", True),
        ("account_unavailable", "grep: This account is currently not available.", False),
        # ssh-keygen -y and -p; the same words elsewhere on a line are not its refusal.
        ("auth_failed", 'Load key "/k": incorrect passphrase supplied to decrypt private key', True),
        ("auth_failed", "Failed to load key /k: incorrect passphrase supplied to decrypt private key", True),
        ("auth_failed", "note: Failed to load key /k: incorrect passphrase supplied to decrypt private key", False),
        ("passphrase", "Enter old passphrase: ", True),
        # The pagers: man's prompt by bytes (less -n), its end; text that only holds their words.
        ("pager_prompt", " Manual page crontab(5) byte 1024 (press h for help or q to quit)", True),
        ("pager_prompt", " Manual page ls(1) line 222/244 (END) (press h for help or q to quit)", False),
        ("pager_end", " Manual page crontab(5) byte 2048/2048 (END) (press h for help or q to quit)", True),
        ("pager_end", "notes.txt (END)", True),
        ("pager_end", "x(END)", False),
        ("pager_end", "(END)\n", False),
        ("pager_end", "(END) of the notes", False),
    ],
)
def test_texts_on_lines_beside_the_captures(name, line, expected):
    assert bool(re.search(patterns[name], line)) is expected


# Pieces of the texts and their near misses: a line made of one of them is
# the worst the regex engine meets for that text.
PIECES = ["$ ", "$ $", "# #", "a> ", "a>", "a", " ", "\r", ":", "(END)", " (END)", " Manual page ", " line 1",
          "Connection to ", "Connection closed by x port ",
          "Enter passphrase for ", "Enter ", "Load key ", "Failed to load key ",
          "You must change ", "Retype new ", "(current) UNIX password: ", ": ", "[Y/n]", "(y/n)? ", "Name (", "Name (a",
          "ssh: Could not resolve hostname ", "ftp: ", "Sorry, try again.", "sudo: 1", "Passphrases ",
          "Please type 'yes', 'no' or the fingerprint: ", "Are you sure "]


def hostile(piece, length=LINE_LIMIT):
    return (piece * (length // len(piece) + 1))[:length]


@pytest.mark.skipif(EMULATED, reason="timed where the interpreter runs natively")
@pytest.mark.parametrize("name", sorted(patterns))
def test_texts_stay_cheap_on_hostile_lines(name):
    compiled = re.compile(patterns[name])
    worst = 0.0
    for piece in PIECES:
        for line in (hostile(piece), hostile(piece) + "\n", "\r" + hostile(piece)[1:]):
            best = min(_timed(compiled, line) for _ in range(5))
            worst = max(worst, best)
    # Well under a millisecond on a 4096-character line, as the core texts are.
    assert worst < 5e-4, f"{name}: {worst * 1e6:.0f} us"


def _timed(compiled, line):
    start = time.perf_counter()
    compiled.search(line)
    return time.perf_counter() - start




# Captured again on every release run: quick ones, each a few tenths of a second
# (su, sudo and passwd wait out PAM's delay after a wrong password: they are left to --write).
LIVE = ["ssh-first-connection", "ssh-changed-host-key", "ssh-resolve-failed", "ssh-keygen-new", "less", "man", "apt",
        "bash", "bash-login", "dash", "busybox"]



@pytest.fixture(scope="module")
def fresh():
    pytest.importorskip("pexpect")
    for program in ("ssh", "sshd", "less", "man", "apt-get", "bash", "dash", "busybox", "unshare", "runuser"):
        if not any(os.access(os.path.join(d, program), os.X_OK) for d in captures.PATH.split(":")):
            pytest.skip(f"{program} is not installed")
    return {f.name: f for f in captures.capture(LIVE)}


@pytest.mark.parametrize("name", [pytest.param(name, marks=LIVE_MARKS) for name in LIVE])
def test_fresh_captures_still_fire_where_wanted(name, fresh):
    fixture = fresh[name]
    stored = next(f for f in FIXTURES if f.name == name)
    # The dialogue has the same shape: the same kinds wanted in the same order.
    assert [k for k, _ in fixture.records if k] == [k for k, _ in stored.records if k]
    assert [m for m in misses(fixture) if not known(KNOWN_MISSES, fixture, *m)] == []
    assert [m for m in misfires(fixture) if not known(KNOWN_MISFIRES, fixture, m[0], m[2])] == []
