"""The error texts: no default text fires on ordinary output that holds the
words (ACL remarks, logs, descriptions, counters, banners, support dumps);
each text fires on the lines it was written for, on its platform, with the
whole line; the broader texts are kept out of the default set for a reason."""

import re
import time

import pytest

from conftest import EMULATED, PURE_PYTHON
from kavril import error_patterns, host_patterns
from kavril._search import BASIC, CORE, HOST, LINE_LIMIT
from kavril.error_patterns import ALL, FIXTURES, PLATFORM, PLATFORMS, patterns
from kavril.watch import Watcher

pytestmark = PURE_PYTHON

# Ordinary output that holds an error's words, as devices and hosts print it.
ORDINARY = [
    # ACL remarks (IOS, ASA, EOS and NX-OS sequence numbers).
    "access-list 101 remark error: do not remove",
    " remark error: do not remove",
    "    10 remark error: do not remove",
    "access-list OUTSIDE remark % Invalid input detected at '^' marker. is not ours",
    # show logging, with and without timestamps.
    "*Mar  1 00:01:02.345: %LINK-3-UPDOWN: Interface GigabitEthernet0/1, changed state to down",
    "%LINK-3-UPDOWN: Interface GigabitEthernet0/1, changed state to down",
    "%SYS-3-CPUHOG: Task is running for (2004)msecs, more than (2000)msecs (0/0),process = Exec. error",
    "Jan  3 02:00:01.123: %PARSER-4-BADCFG: Unexpected end of configuration file.",
    "2027 Jan  3 02:00:01 n9k %ETHPORT-5-IF_DOWN_ERROR_DISABLED: Interface Ethernet1/1 is down (Error disabled.)",
    "Syslog logging: enabled (0 messages dropped, 3 messages rate-limited, 0 flushes, 0 overruns)",
    "    Console logging: level errors, 37 messages logged, xml disabled,",
    "logging buffered 16384 errors",
    "logging console errors",
    # Descriptions, in the configuration and in show output.
    " description Invalid input port",
    "  Description: Invalid input port",
    "Gi0/1                          up             up       Invalid input port",
    "Et1       Invalid input port           connected    1        full   10G    10GBASE-SR",
    # Counters.
    "     5 input errors, 0 CRC, 0 frame, 0 overrun, 0 ignored",
    "     0 output errors, 0 collisions, 2 interface resets",
    "  Input errors: 0, Output errors: 0",
    "    Errors: 0, Drops: 0, Framing errors: 0, Runts: 0, Policed discards: 0",
    "    RX errors 0  dropped 0  overruns 0  frame 0",
    "  Total Error:                  0",
    "Error: 0",  # a counter at a line's start in some tables: only Huawei's broader text takes it
    # grep error /var/log/syslog
    "Jan  3 02:00:01 box kernel: [   12.345678] ata1.00: error: { UNC }",
    "2027-01-03T02:00:01.123456+00:00 box sshd[812]: error: kex_exchange_identification: Connection closed",
    "Jan  3 02:00:01 box systemd[1]: foo.service: Main process exited, code=exited, status=1/FAILURE error",
    "Jan  3 02:00:01 box bash[12]: foo: command not found",
    "/var/log/syslog:Jan  3 02:00:01 box cron[99]: (root) error: bad minute; syntax error",
    # A banner that quotes the errors.
    'If you see "% Invalid input", call the NOC',
    "*** A typo gives % Invalid input detected at '^' marker. ***",
    "banner motd ^C % Invalid input means a typo ^C",
    "#  % Incomplete command. means: finish the line  #",
    # Junos request support information: counters, logs, file lists.
    "  Input errors:",
    "    Bit errors                             0",
    "    Errored blocks                         0",
    "-rw-r--r--  1 root  wheel   1234 Jan  3 02:00 error-log.0.gz",
    "Jan  3 02:00:01  mx1 mgd[4321]: UI_COMMIT_FAILED: error: configuration check-out failed",
    "Jan  3 02:00:01  mx1 mgd[4321]: UI_CMDLINE_READ_LINE: User 'admin', command 'show log messages | match error '",
    "  Syntax errors: 0",
    "syntax errors: 0, unknown commands: 0",
    "  Last flapped   : Never",
    # Success, and a device's other notices.
    "commit complete",
    "Info: The configuration is committed.",
    "Warning: The current configuration will be written to the device. Continue? [Y/N]:",
    "Et1        errdisabled  1        auto   auto   10GBASE-SR",
    "hostname error",
    "username error privilege 15 secret 9 $9$abc",
    "ip access-list extended Error-Filter",
    "% Invalid inputs are counted below",  # the message's words, not the message
    "% Unknown commands: 0",
    "% Ambiguous commands are logged",
    "Set failed: 0",
    "Commit failed? no",
    "bad command names are counted",
    "no such items",
    "error:no space after the colon",
    "command not found: a title",
    "foo: command not found here",
    "unknown command. again",
]

# Why a broader text is not in the default set: an ordinary line it fires on.
BROADER_FIRES = [
    ("nxos_error", "% Authorised access only: disconnect now"),  # a banner
    ("eos_error", "% Invalid input means a typo"),  # a banner
    ("junos_error", "/var/log/syslog:Jan  3 02:00:01 box cron[99]: (root) error: bad minute; syntax error"),
    ("junos_error", "  Last syntax error: none"),
    ("huawei_error", "Error: 0"),
    ("linux_refused", "Jan: 3 02:00:01 box: foo: not found"),
    ("ios_refused", "% Interface description not found in the banner"),
]

PLATFORM_NAMES = ["ios", "nxos", "iosxr", "eos", "junos", "huawei", "comware", "vyos", "routeros", "linux"]


def fired(texts, data, bytewise=False):
    watcher = Watcher(texts)
    if bytewise:
        found = [e for i in range(len(data)) for e in watcher.feed(data[i:i + 1])]
    else:
        found = list(watcher.feed(data))
    return found + list(watcher.close())


def test_names_platforms_and_kinds():
    assert all(re.fullmatch("[a-z][a-z_]*[a-z]", name) for name in ALL)
    assert not set(ALL) & (set(CORE) | set(BASIC) | set(HOST))
    assert list(patterns) == list(ALL)[:len(patterns)]
    assert set(PLATFORMS) == set(PLATFORM_NAMES)
    for platform, texts in PLATFORMS.items():
        # The default set, then the platform's own broader texts.
        own = [name for name in ALL if name not in patterns and PLATFORM[name] == platform]
        assert own and list(texts) == [*patterns, *own], platform
        assert texts.invalid_input == patterns.invalid_input
    assert set(PLATFORM) == set(FIXTURES) == set(ALL)
    assert set(PLATFORM.values()) == set(PLATFORM_NAMES)
    assert all(FIXTURES[name] and all(isinstance(line, str) for line in FIXTURES[name]) for name in ALL)
    assert error_patterns.KINDS == dict.fromkeys(ALL, "error")
    assert {name: host_patterns.KINDS[name] for name in ALL} == error_patterns.KINDS
    assert patterns.invalid_input is patterns["invalid_input"]
    assert sorted(error_patterns.__all__) == ["ALL", "FIXTURES", "KINDS", "PLATFORM", "PLATFORMS", "patterns"]


@pytest.mark.parametrize("bytewise", [False, True], ids=["as-it-came", "bytewise"])
@pytest.mark.parametrize("line", ORDINARY)
def test_no_default_text_fires_on_ordinary_output(line, bytewise):
    assert [e.name for e in fired(patterns, line.encode() + b"\r\n", bytewise)] == []
    assert [name for name, text in patterns.items() if re.search(text, line + "\n")] == []


def _cases():
    for name in ALL:
        for line in FIXTURES[name]:
            yield pytest.param(name, line, id=f"{name}:{line[:40]}")


@pytest.mark.parametrize(("name", "line"), list(_cases()))
def test_each_text_fires_on_its_fixture_lines_with_the_whole_line(name, line):
    texts = PLATFORMS[PLATFORM[name]]
    data = b"router1#conf t\r\n" + line.encode() + b"\r\nrouter1(config)#"
    for bytewise in (False, True):
        events = [e for e in fired(texts, data, bytewise) if e.name == name]
        assert len(events) == 1, (bytewise, events)
        event = events[0]
        assert (event.line, event.text, event.span, event.complete) == (2, line + "\n", (0, len(line)), True)
    # Only on its platform, unless it is a default one.
    others = [p for p in PLATFORM_NAMES if name in PLATFORMS[p]]
    assert others == (PLATFORM_NAMES if name in patterns else [PLATFORM[name]])


@pytest.mark.parametrize("name", list(ALL))
def test_each_text_fires_behind_the_carriage_return_bash_writes_first(name):
    # After Enter, bash turns bracketed paste off and writes a CR: clean mode keeps it at the line's start.
    line = FIXTURES[name][0]
    data = b"$ cmd\r\n\x1b[?2004l\r" + line.encode() + b"\r\n$ "
    assert name in [e.name for e in fired(PLATFORMS[PLATFORM[name]], data) if e.complete]


@pytest.mark.parametrize("name", list(patterns))
def test_default_texts_hold_to_a_line_start_and_its_end(name):
    line = FIXTURES[name][0]
    text = re.compile(patterns[name])
    for moved in ("x " + line.lstrip(), "router1# " + line, "\t" + line):
        assert text.search(moved + "\n") is None, moved
    # A line not ended, or without its line feed at the end of the output, is not one yet.
    assert text.search(line) is None
    assert [e.name for e in fired(patterns, line.encode())] == []
    assert text.search(line + " and more\n") is None or text.search(line + " and more\n").span()[1] > len(line)


@pytest.mark.parametrize(("name", "line"), BROADER_FIRES)
def test_broader_texts_fire_on_what_is_ordinary_elsewhere(name, line):
    assert name not in patterns
    assert [e.name for e in fired(PLATFORMS[PLATFORM[name]], line.encode() + b"\n")] == [name]


def test_error_lines_among_output_fire_once_each():
    # A session's shape: echo, the caret line, the error, the prompt again.
    data = (b"router1(config)#interface Gi0/1\r\nrouter1(config-if)#shutdwn\r\n"
            b"                               ^\r\n% Invalid input detected at '^' marker.\r\n\r\n"
            b"router1(config-if)#descr\r\n% Ambiguous command:  \"descr\"\r\nrouter1(config-if)#")
    events = fired({**CORE, **HOST, **patterns}, data)
    errors = [(e.name, e.line) for e in events if host_patterns.KINDS[e.name] == "error"]
    assert errors == [("invalid_input", 4), ("ambiguous_command", 7)]


PIECES = ["% ", "% Invalid input", "% Invalid input (", "Error: ", "Error:", "error: ", "bash: ", "a: ", " ",
          "syntax error", "% Unknown command", "Invalid command: ", "bad command name x (line 1 column ", "' is ",
          "'", "x: line 1: ", "% x overlaps with ", "no such item (", "zsh: command not found: ", ": not found"]


@pytest.mark.skipif(EMULATED, reason="timed where the interpreter runs natively")
@pytest.mark.parametrize("name", list(ALL))
def test_texts_stay_cheap_on_hostile_lines(name):
    compiled = re.compile(ALL[name])
    worst = 0.0
    for piece in PIECES:
        line = (piece * (LINE_LIMIT // len(piece) + 1))[:LINE_LIMIT]
        for text in (line, line + "\n", piece + line[len(piece):-1] + "\n"):
            best = float("inf")
            for _ in range(5):
                start = time.perf_counter()
                compiled.search(text)
                best = min(best, time.perf_counter() - start)
            worst = max(worst, best)
    assert worst < 5e-4, f"{name}: {worst * 1e6:.0f} us"
