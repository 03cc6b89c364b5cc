#!/usr/bin/env python3
"""A scripted router CLI for the session tests: standard library only, any Python 3.11+.

    python3 tests/device.py --config FILE [--mode pty|telnet|console] [--quiet-console]

Modes:
  pty      stdin/stdout a terminal: raw mode, the device echoes and edits lines itself, lines end in CR LF.
  telnet   stdin/stdout the TCP socket an inetd `nowait` service gets: the device negotiates (IAC WILL ECHO,
           IAC WILL SUPPRESS-GO-AHEAD, IAC DO SUPPRESS-GO-AHEAD), strips IAC sequences from input and
           doubles IAC in output; IAC BRK and IAC IP are Ctrl-C, IAC EC DEL, IAC EL Ctrl-U.
  console  as pty, behind a boot banner ending in "\\r\\n\\r\\nPress RETURN to get started.\\r\\n" and a wait for
           Return; --quiet-console prints nothing until that Return. A session that ends (exit, reload, three
           wrong logins) brings back "HOST con0 is now available" and the wait for Return.

The configuration, a JSON object (the secrets live there only):
  username, password   required: the login
  enable_secret        the secret of `enable`; without one, `enable` prints "% No password set"
  hostname             "router1"
  banner               "" : a message of the day, printed before "User Access Verification"
  paging, page_lines   true, 24 : a page holds page_lines - 1 lines, then " --More-- "
  pieces, pieces_parts, pieces_delay   false, 3, 0.005 : every line and prompt in that many writes, that
                       many seconds apart, a line's CR LF in a write of its own (`terminal pieces` toggles it)
  slow_lines, slow_seconds   5, 1.0 : `show slow` and `ping` spread that many lines over that time
  idle_timeout         300.0 : seconds without input before the device hangs up
  login_tries, enable_tries  3, 3
  login_refusal        "login-invalid" ("% Login invalid") or "authentication-failed" ("% Authentication failed")
  dialect              "ios", "huawei", "junos" or "eos": how the refusals below are worded (DIALECTS)
  enable_refusal       "access-denied" ("% Access denied") or "bad-secrets" ("% Bad secrets")
  delay                0.0 : seconds before each answer (whatever the device sends after it read input)
  hang                 null : a show command (its full words, "show version") that prints its first line and never
                       ends: the device reads and ignores all input until the other end goes
  drop                 null : "login" (hang up as soon as the password is taken, before the prompt) or a
                       show command that prints its first line and hangs up
  refuse               [] : configuration lines refused as a whole, the caret under their last word

What it prints (every line ends in CR LF; a prompt or question has no line end):
  login      "\\r\\nUser Access Verification\\r\\n\\r\\nUsername: ", then "Password: " (not echoed); a wrong
             pair: "% Login invalid\\r\\n\\r\\n" and "Username: " again; after login_tries the device hangs up
             (exit status 1; a console waits for Return again).
  prompts    "router1>", "router1#", "router1(config)#", "router1(config-if)#".
  enable     "Password: " (not echoed), asked enable_tries times; then "% Access denied\\r\\n\\r\\n" (or
             "% Bad secrets\\r\\n\\r\\n") and "router1>". `disable` goes back to ">".
  config     `configure terminal` prints "Enter configuration commands, one per line.  End with CNTL/Z.";
             `interface NAME`, `hostname NAME`, `exit` (one level up), `end` and Ctrl-Z (echoed "^Z") go to "#".
             `banner motd D...D`: the text up to the delimiter D (a character, or "^C"), over lines that get no
             prompt, after "Enter TEXT message.  End with the character 'D'."
  errors     "% Invalid input detected at '^' marker." under a line with "^" below the bad word;
             "% Incomplete command."; "% Ambiguous command:  \\"LINE\\"". Words may be abbreviated.
  editing    typed characters are echoed, Return as CR LF; DEL and BS erase with "\\b \\b"; Ctrl-U erases
             the line; Ctrl-C abandons it ("^C\\r\\n" and the prompt again).
  paging     " --More-- " and one key: space a page more, Return a line more, any other key (q) stops; the
             pager prompt is then erased with "\\b" * 10, " " * 10, "\\b" * 10 before what follows.
             `terminal length 0` turns paging off, `terminal length N` sets the page.
  questions  reload: after configuration changes "System configuration has been modified. Save? [yes/no]: ",
             then "Proceed with reload? [confirm]" (Return or y: a reload message and the end of the session;
             anything else: CR LF and the prompt).
             copy running-config startup-config: "Destination filename [startup-config]? ", then
             "Building configuration...\\r\\n[OK]\\r\\n". write memory: "Building configuration...\\r\\n[OK]\\r\\n".
             delete flash:x: "Delete filename [x]? ", then "Delete flash:/x? [confirm]".
  slow       `show slow` stops at a Ctrl-C, with "^C\\r\\n".
  commands   show version / running-config / interfaces [NAME] / logging / slow / tech-line [N] (one line of N
             characters, 10000 by default), ping ADDRESS, terminal length N, terminal pieces, exit, logout.

It ends on EOF, a hangup (SIGHUP, EIO on the pty, a closed socket) and after idle_timeout, with status 0.

The CLI is written as coroutines on its link: here the link blocks and drive() runs them in one step; tests/farm.py
serves many devices from one event loop on asyncio streams, with the same dialogue and texts.
"""

import argparse
import json
import os
import re
import select
import signal
import sys
import termios
import time
import tty

RETURN, CTRL_C, CTRL_U, CTRL_Z, BS, ESC, SPACE, DEL = 0x0D, 0x03, 0x15, 0x1A, 0x08, 0x1B, 0x20, 0x7F
PAGER_PROMPT = " --More-- "
PAGER_ERASE = "\b" * len(PAGER_PROMPT) + " " * len(PAGER_PROMPT) + "\b" * len(PAGER_PROMPT)

DEFAULTS = {
    "hostname": "router1", "username": None, "password": None, "enable_secret": None, "banner": "",
    "paging": True, "page_lines": 24, "pieces": False, "pieces_parts": 3, "pieces_delay": 0.005,
    "slow_lines": 5, "slow_seconds": 1.0, "idle_timeout": 300.0, "login_tries": 3, "enable_tries": 3,
    "login_refusal": "login-invalid", "enable_refusal": "access-denied", "dialect": "ios",
    "delay": 0.0, "hang": None, "drop": None, "refuse": [],
}
# How the CLI words its refusals: (invalid, incomplete, ambiguous as a format of the line); an invalid word
# is marked by a caret line first.
DIALECTS = {
    "ios": ("% Invalid input detected at '^' marker.", "% Incomplete command.", '% Ambiguous command:  "{}"'),
    "huawei": ("Error: Unrecognized command found at '^' position.", "Error:Incomplete command found at '^' position.",
               "Error:Ambiguous command found at '^' position."),
    "junos": ("syntax error.", "syntax error, expecting <command>.", "'{}' is ambiguous."),
    "eos": ("% Invalid input", "% Incomplete command", "% Ambiguous command"),
}
REFUSALS = {
    "login_refusal": {"login-invalid": "% Login invalid", "authentication-failed": "% Authentication failed"},
    "enable_refusal": {"access-denied": "% Access denied", "bad-secrets": "% Bad secrets"},
}


class Hangup(Exception):
    """The other end is gone, or was silent for longer than the idle timeout."""


class Logout(Exception):
    """The session ends; the device hangs up unless it is a console."""


def load_config(path):
    with open(path) as f:
        data = json.load(f)
    return check_config(data, path)


def check_config(data, where):
    """The configuration with its defaults; SystemExit naming `where` (never a value) when it is wrong."""
    if not isinstance(data, dict):
        raise SystemExit(f"device: {where}: not a JSON object")
    # A misspelt key would silently leave a default in place and make a test pass for the wrong reason.
    unknown = sorted(set(data) - set(DEFAULTS))
    if unknown:
        raise SystemExit(f"device: {where}: unknown keys {', '.join(unknown)}")
    config = {**DEFAULTS, **data}
    for key in ("username", "password"):
        if not isinstance(config[key], str) or not config[key]:
            raise SystemExit(f"device: {where}: {key} must be a non-empty string")
    for key, texts in {**REFUSALS, "dialect": DIALECTS}.items():
        if config[key] not in texts:
            raise SystemExit(f"device: {where}: {key} must be one of {', '.join(texts)}")
    if not isinstance(config["delay"], (int, float)) or config["delay"] < 0:
        raise SystemExit(f"device: {where}: delay must be a number of seconds")
    for key in ("hang", "drop"):
        if config[key] is not None and not isinstance(config[key], str):
            raise SystemExit(f"device: {where}: {key} must be a command")
    if not isinstance(config["refuse"], list) or not all(isinstance(line, str) for line in config["refuse"]):
        raise SystemExit(f"device: {where}: refuse must be a list of configuration lines")
    config["refuse"] = {" ".join(line.split()) for line in config["refuse"]}
    return config


# ---- the line: a terminal or a telnet socket


class Link:
    """Bytes to and from the other end, on a terminal. key() gives one input byte with CR LF, CR NUL and
    a lone LF each folded into one RETURN; write() sends text, in pieces when asked."""

    def __init__(self, fd_in, fd_out, idle_timeout):
        self.fd_in, self.fd_out, self.idle_timeout = fd_in, fd_out, idle_timeout
        self.pending = bytearray()
        self.after_cr = False
        self.pieces = 0
        self.pieces_delay = 0.0
        self.delay = 0.0
        self.answered = False  # whether output went out since the last input

    async def _read(self, timeout):
        """Input within timeout seconds, or None when none came."""
        ready, _, _ = select.select([self.fd_in], [], [], timeout)
        if not ready:
            return None
        try:
            data = os.read(self.fd_in, 4096)
        except OSError as e:  # EIO: the pty's other side is closed
            raise Hangup(str(e)) from None
        if not data:
            raise Hangup("end of input")
        self.answered = False
        return data

    async def pause(self, seconds):
        time.sleep(seconds)

    async def interrupted(self, seconds):
        """Whether a Ctrl-C comes within `seconds` (what else comes is kept for key())."""
        deadline = time.monotonic() + seconds
        while CTRL_C not in self.pending:
            left = deadline - time.monotonic()
            data = await self._read(left) if left > 0 else None
            if data is None:
                return False
            self.pending += self.decode(data)
        del self.pending[:self.pending.index(CTRL_C) + 1]
        return True

    def decode(self, data):
        return data

    def encode(self, data):
        return data

    async def key(self):
        while True:
            while not self.pending:
                data = await self._read(self.idle_timeout)
                if data is None:
                    raise Hangup("idle")
                self.pending += self.decode(data)
            byte = self.pending.pop(0)
            if self.after_cr:
                self.after_cr = False
                if byte in (0x0A, 0x00):
                    continue
            if byte == RETURN:
                self.after_cr = True
                return RETURN
            return RETURN if byte == 0x0A else byte

    def send_raw(self, data):
        if self.delay and not self.answered:
            time.sleep(self.delay)
        self.answered = True
        view = memoryview(data)
        while view:
            try:
                view = view[os.write(self.fd_out, view):]
            except OSError as e:  # EPIPE, ECONNRESET, EIO
                raise Hangup(str(e)) from None

    def write(self, text):
        data = self.encode(text.encode())
        if self.pieces < 2 or len(data) < 2:
            self.send_raw(data)
            return
        parts = min(self.pieces, len(data))
        cuts = [len(data) * i // parts for i in range(parts + 1)]
        for i in range(parts):
            if i:
                time.sleep(self.pieces_delay)
            self.send_raw(data[cuts[i]:cuts[i + 1]])

    def write_lines(self, lines):
        if self.pieces >= 2:
            for line in lines:
                # The line end a piece of its own: a read may stop at the end of any line's text.
                self.write(line)
                time.sleep(self.pieces_delay)
                self.send_raw(self.encode(b"\r\n"))
        elif lines:
            self.write("".join(line + "\r\n" for line in lines))


IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
BRK, IP, AYT, EC, EL = 243, 244, 246, 247, 248
OPT_ECHO, OPT_SGA = 1, 3


class TelnetLink(Link):
    """A telnet socket: the device echoes and suppresses go-ahead, refuses every other option, and answers
    only when an option's state changes, so that two ends cannot loop on each other's answers."""

    def __init__(self, fd_in, fd_out, idle_timeout):
        super().__init__(fd_in, fd_out, idle_timeout)
        self.offer()

    def offer(self):
        self.state = "data"
        self.mine = {OPT_ECHO, OPT_SGA}  # offered at once; the client's DO is its agreement
        self.his = set()
        self.asked = {OPT_SGA}
        self.send_raw(bytes([IAC, WILL, OPT_ECHO, IAC, WILL, OPT_SGA, IAC, DO, OPT_SGA]))

    def encode(self, data):
        return data.replace(b"\xff", b"\xff\xff")

    def decode(self, data):
        out = bytearray()
        for byte in data:
            state = self.state
            if state == "data":
                if byte == IAC:
                    self.state = "iac"
                else:
                    out.append(byte)
            elif state == "iac":
                self.state = "data"
                if byte == IAC:
                    out.append(byte)
                elif byte in (DO, DONT, WILL, WONT):
                    self.state = byte
                elif byte == SB:
                    self.state = "sb"
                else:
                    out += self._command(byte)
            elif state == "sb":
                if byte == IAC:
                    self.state = "sb-iac"
            elif state == "sb-iac":
                self.state = "data" if byte == SE else "sb"
            else:
                self.state = "data"
                self._negotiate(state, byte)
        return bytes(out)

    def _command(self, byte):
        if byte in (IP, BRK):
            return bytes([CTRL_C])
        if byte == EC:
            return bytes([DEL])
        if byte == EL:
            return bytes([CTRL_U])
        if byte == AYT:
            self.send_raw(b"\r\n[Yes]\r\n")
        return b""

    def _negotiate(self, verb, option):
        reply = None
        if verb == DO:
            if option not in (OPT_ECHO, OPT_SGA):
                reply = WONT
            elif option not in self.mine:
                self.mine.add(option)
                reply = WILL
        elif verb == DONT:
            if option in self.mine:
                self.mine.discard(option)
                reply = WONT
        elif verb == WILL:
            if option != OPT_SGA:
                reply = DONT
            elif option not in self.his:
                self.his.add(option)
                if option not in self.asked:
                    reply = DO
                self.asked.discard(option)
        elif verb == WONT:
            self.asked.discard(option)
            if option in self.his:
                self.his.discard(option)
                reply = DONT
        if reply is not None:
            self.send_raw(bytes([IAC, reply, option]))


def raw_terminal(fd):
    """Puts the terminal in raw mode; returns what to restore (None when fd is no terminal)."""
    try:
        saved = termios.tcgetattr(fd)
    except termios.error:
        return None
    tty.setraw(fd, termios.TCSANOW)
    return saved


# ---- the line editor


class Editor:
    """Reads one line from the keys, echoing as a device over a serial line does."""

    CTRL_C = object()
    CTRL_Z = object()

    def __init__(self, link):
        self.link = link

    async def read_line(self, echo=True, ctrl_z=False):
        line = []
        escape = None  # inside an escape sequence (an arrow key): None, "esc" or "csi"
        while True:
            key = await self.link.key()
            if escape == "esc":
                escape = "csi" if key in b"[O" else None
                continue
            if escape == "csi":
                if 0x40 <= key <= 0x7E:
                    escape = None
                continue
            if key == RETURN:
                self.link.write("\r\n")
                return "".join(line)
            if key == CTRL_C:
                self.link.write("^C\r\n")
                return self.CTRL_C
            if key == CTRL_Z and ctrl_z:
                self.link.write("^Z\r\n")
                return self.CTRL_Z
            if key in (DEL, BS):
                if line:
                    line.pop()
                    if echo:
                        self.link.write("\b \b")
            elif key == CTRL_U:
                if echo:
                    self.link.write("\b \b" * len(line))
                line.clear()
            elif key == ESC:
                escape = "esc"
            elif 0x20 <= key < 0x7F:
                line.append(chr(key))
                if echo:
                    self.link.write(chr(key))


# ---- the command table


class Invalid(Exception):
    """A word the device does not take, at this column of the line."""

    def __init__(self, column):
        super().__init__(column)
        self.column = column


class Incomplete(Exception):
    pass


class Ambiguous(Exception):
    pass


EXEC, PRIV, CONFIG, CONFIG_IF = ("user", "enable"), ("enable",), ("config",), ("config-if",)
ANY_CONFIG = CONFIG + CONFIG_IF


class Command:
    def __init__(self, words, modes, handler, min_args=0, max_args=0):
        self.words, self.modes, self.handler = tuple(words.split()), modes, handler
        self.min_args, self.max_args = min_args, max_args  # max_args None: any number


def resolve(commands, mode, line):
    """The command that line names in mode, and its arguments as (column, word) pairs. Each keyword may
    be abbreviated to any unambiguous prefix."""
    words = [(m.start(), m.group()) for m in re.finditer(r"\S+", line)]
    alive = [c for c in commands if mode in c.modes]
    command, args = None, []
    for i, (column, word) in enumerate(words):
        lower = word.lower()
        keyed = [c for c in alive if len(c.words) > i and c.words[i].startswith(lower)]
        if keyed:
            names = {c.words[i] for c in keyed}
            if len(names) > 1 and lower not in names:
                raise Ambiguous(line.strip())
            name = lower if lower in names else names.pop()
            alive = [c for c in keyed if c.words[i] == name]
            continue
        taking = [c for c in alive if len(c.words) == i and c.max_args != 0]
        if not taking:
            raise Invalid(column)
        command, args = taking[0], words[i:]
        break
    else:
        done = [c for c in alive if len(c.words) == len(words)]
        if not done:
            raise Incomplete()
        command = done[0]
    if len(args) < command.min_args:
        raise Incomplete()
    if command.max_args is not None and len(args) > command.max_args:
        raise Invalid(args[command.max_args][0])
    return command, args


INTERFACE_KINDS = ("GigabitEthernet", "FastEthernet", "Loopback", "Serial", "Vlan")


def interface_name(text):
    """The full name of an interface, from an abbreviation such as "gi0/1" or "Gi 0/1"."""
    match = re.fullmatch(r"([A-Za-z]+)\s*(\d+(?:/\d+)*)", text)
    if not match:
        return None
    kinds = [kind for kind in INTERFACE_KINDS if kind.lower().startswith(match[1].lower())]
    return kinds[0] + match[2] if len(kinds) == 1 else None


# ---- the pager


class Cut(Exception):
    """A command's output stops after its first line: the device hangs or drops the line there."""


class Pager:
    def __init__(self, link, config):
        self.link, self.config = link, config
        self.cut = False

    async def show(self, lines):
        """Writes lines a page at a time; False when the reader stopped it."""
        if self.cut:
            self.link.write_lines(lines[:1])
            raise Cut()
        length = self.config["page_lines"] if self.config["paging"] else 0
        if length <= 0:
            self.link.write_lines(lines)
            return True
        page = max(1, length - 1)  # the last row is the pager prompt's
        shown, budget = 0, page
        while True:
            self.link.write_lines(lines[shown:shown + budget])
            shown += budget
            if shown >= len(lines):
                return True
            self.link.write(PAGER_PROMPT)
            key = await self.link.key()
            self.link.write(PAGER_ERASE)
            if key == SPACE:
                budget = page
            elif key == RETURN:
                budget = 1
            else:
                return False


# ---- what the device shows


def version_lines(config):
    host = config["hostname"]
    return [
        "Kavril Network Software, KR2900 Software (KR2900-UNIVERSALK9-M), Version 15.7(3)M8, RELEASE SOFTWARE (fc2)",
        "Technical Support: http://support.example.net",
        "Copyright (c) 1996-2026 by Example Networks, Inc.",
        "Compiled Thu 12-Nov-26 09:14 by prod_rel_team",
        "",
        "ROM: System Bootstrap, Version 15.0(1r)M16, RELEASE SOFTWARE (fc1)",
        "",
        f"{host} uptime is 12 weeks, 3 days, 4 hours, 17 minutes",
        "System returned to ROM by power-on",
        "System restarted at 06:12:44 UTC Mon Sep 7 2026",
        'System image file is "flash:kr2900-universalk9-mz.SPA.157-3.M8.bin"',
        "Last reload type: Normal Reload",
        "Last reload reason: power-on",
        "",
        "This product contains cryptographic features and is subject to the export laws of the",
        "country it is used in. Delivery of cryptographic products does not imply third-party",
        "authority to import, export, distribute or use encryption.",
        "",
        "KR2911/K9 (revision 1.0) with 487424K/36864K bytes of memory.",
        "Processor board ID FTX1840ALBQ",
        "4 Gigabit Ethernet interfaces",
        "2 Serial(sync/async) interfaces",
        "1 terminal line",
        "DRAM configuration is 64 bits wide with parity enabled.",
        "255K bytes of non-volatile configuration memory.",
        "250880K bytes of ATA System CompactFlash 0 (Read/Write)",
        "",
        "License Info:",
        "License UDI:",
        "Device#   PID                   SN",
        "*0        KR2911/K9             FTX1840ALBQ",
        "",
        "Configuration register is 0x2102",
        "",
    ]


ENCAPSULATIONS = {"Loopback": "LOOPBACK", "Serial": "HDLC", "Ethernet": "ARPA"}


def interface_lines(name, state):
    up = not state["shutdown"]
    status = "up" if up else "administratively down"
    kind = "Loopback" if name.startswith("Loopback") else "Serial" if name.startswith("Serial") else "Ethernet"
    lines = [f"{name} is {status}, line protocol is {'up' if up else 'down'}"]
    if kind == "Ethernet":
        mac = f"5c83.8f1a.{state['index']:04x}"
        lines.append(f"  Hardware is KR2911, address is {mac} (bia {mac})")
    else:
        lines.append(f"  Hardware is {kind}")
    if state["description"]:
        lines.append(f"  Description: {state['description']}")
    if state["address"]:
        lines.append(f"  Internet address is {state['address']}")
    lines += [
        "  MTU 1500 bytes, BW 1000000 Kbit/sec, DLY 10 usec,",
        "     reliability 255/255, txload 1/255, rxload 1/255",
        f"  Encapsulation {ENCAPSULATIONS[kind]}, loopback not set",
        "  Keepalive set (10 sec)",
        "  Full Duplex, 1Gbps, media type is RJ45",
        "  output flow-control is unsupported, input flow-control is unsupported",
        "  ARP type: ARPA, ARP Timeout 04:00:00",
        "  Last input 00:00:01, output 00:00:00, output hang never",
        "  Last clearing of \"show interface\" counters never",
        "  Input queue: 0/75/0/0 (size/max/drops/flushes); Total output drops: 0",
        "  Queueing strategy: fifo",
        "  Output queue: 0/40 (size/max)",
        "  5 minute input rate 2000 bits/sec, 3 packets/sec",
        "  5 minute output rate 1000 bits/sec, 2 packets/sec",
        f"     {81234 + state['index'] * 977} packets input, {9812345 + state['index'] * 1313} bytes, 0 no buffer",
        "     Received 12034 broadcasts (0 IP multicasts)",
        "     0 runts, 0 giants, 0 throttles",
        "     0 input errors, 0 CRC, 0 frame, 0 overrun, 0 ignored",
        "     0 watchdog, 3412 multicast, 0 pause input",
        f"     {72011 + state['index'] * 811} packets output, {8712034 + state['index'] * 1201} bytes, 0 underruns",
        "     0 output errors, 0 collisions, 1 interface resets",
        "     0 unknown protocol drops",
        "     0 babbles, 0 late collision, 0 deferred",
        "     0 lost carrier, 0 no carrier, 0 pause output",
        "     0 output buffer failures, 0 output buffers swapped out",
    ]
    return lines


def running_config_lines(config, interfaces):
    host = config["hostname"]
    lines = [
        "Building configuration...", "", "Current configuration : 4821 bytes", "!",
        "! Last configuration change at 10:42:17 UTC Tue Dec 1 2026 by admin", "!", "version 15.7",
        "service timestamps debug datetime msec", "service timestamps log datetime msec",
        "service password-encryption", "!", f"hostname {host}", "!", "boot-start-marker",
        "boot system flash:kr2900-universalk9-mz.SPA.157-3.M8.bin", "boot-end-marker", "!",
        "enable secret 9 $9$wH0ZQ1pQ0tb9hU$7kEoQ0yK8S2rO4qv0Wq3x1c5aJ0mYFf8bGvZC9d3uT2", "!",
        "aaa new-model", "!", "aaa authentication login default local",
        "aaa authorization exec default local", "!", "aaa session-id common", "clock timezone UTC 0 0", "!",
        "ip domain name lab.example.net", "ip name-server 192.0.2.53", "ip cef", "no ipv6 cef", "!",
        "multilink bundle-name authenticated", "!", "license udi pid KR2911/K9 sn FTX1840ALBQ", "!",
        f"username {config['username']} privilege 15 secret 9 $9$Zk3pQ9aLmN2bXc$Fq1wE8rT5yU7iO0pA3sD6fG9hJ2kL4zX8cV1b",
        "!",
        "redundancy", "!", "ip ssh version 2", "!",
    ]
    for name, state in interfaces.items():
        lines.append(f"interface {name}")
        if state["description"]:
            lines.append(f" description {state['description']}")
        address = state["address"]
        lines.append(f" ip address {address.replace('/', ' ')}" if address else " no ip address")
        if not name.startswith(("Loopback", "Vlan")):
            lines.append(" duplex auto" if not name.startswith("Serial") else " clock rate 2000000")
        if state["shutdown"]:
            lines.append(" shutdown")
        lines.append("!")
    lines += ["router ospf 1", " router-id 203.0.113.1", " passive-interface default",
              " no passive-interface GigabitEthernet0/0", " network 192.0.2.0 0.0.0.255 area 0", "!",
              "ip forward-protocol nd", "no ip http server", "no ip http secure-server", "!"]
    lines += [f"ip route 203.0.113.{16 * n - 320} 255.255.255.240 192.0.2.254" for n in range(20, 26)]
    lines += ["!", "ip access-list extended 101"]
    lines += [f" permit tcp 198.51.100.{16 * n} 0.0.0.15 any eq {port}"
              for n, port in zip(range(1, 13), (22, 443, 161, 123, 22, 443, 514, 22, 443, 179, 22, 53))]
    lines += [" deny   ip any any log", "!", "logging buffered 64000", "logging host 192.0.2.51", "!",
              "snmp-server community kavril-ro RO 101", "snmp-server location Lab rack 4",
              "snmp-server contact noc@example.net", "!", "control-plane", "!",
              "banner motd ^C", f"# {host} lab device #", "Authorized access only.", "^C", "!", "line con 0", " exec-timeout 15 0",
              " logging synchronous", " login local", "line aux 0", " no exec", "line vty 0 4",
              " access-class 101 in", " exec-timeout 15 0", " login local", " transport input ssh telnet",
              "line vty 5 15", " login local", " transport input ssh", "!", "scheduler allocate 20000 1000",
              "ntp server 192.0.2.123", "!", "end"]
    return lines


LOGGING_LINES = [
    "Syslog logging: enabled (0 messages dropped, 3 messages rate-limited, 0 flushes, 0 overruns)",
    "    Console logging: level debugging, 112 messages logged",
    "    Buffer logging:  level debugging, 112 messages logged",
    "",
    "Log Buffer (64000 bytes):",
    "Dec  1 10:12:01.113: %LINK-3-UPDOWN: Interface GigabitEthernet0/2, changed state to down",
    "Dec  1 10:12:02.117: %LINEPROTO-5-UPDOWN: Line protocol on Interface GigabitEthernet0/2, changed state to down",
    "Dec  1 10:14:30.511: %SEC-6-IPACCESSLOGP: list 101 denied tcp 192.0.2.17(51734) -> 192.0.2.1(23), 1 packet",
    "Dec  1 10:15:08.902: %SEC_LOGIN-4-LOGIN_FAILED: Login failed [user: admin] [Source: 192.0.2.17] "
    "[localport: 22] [Reason: Login Authentication Failed] at 10:15:08 UTC Tue Dec 1 2026",
    "Dec  1 10:15:09.004: %SSH-5-SSH2_USERAUTH: User 'admin' authentication for SSH2 Session from 192.0.2.17 "
    "(tty = 0) using crypto cipher 'aes256-ctr', hmac 'hmac-sha2-256' Failed",
    "Dec  1 10:15:11.260: %AUTHMGR-5-FAIL: Authorization failed or unapplied for client (5c83.8f1a.0007): "
    "Permission denied",
    "Dec  1 10:16:44.371: %PARSER-4-BADCFG: Unexpected end of configuration file. Login incorrect? % Access denied",
    "Dec  1 10:17:02.008: %SYS-3-CPUHOG: Task is running for (2004)msecs, more than (2000)msecs",
    "Dec  1 10:20:19.650: %SEC-6-IPACCESSLOGP: list 101 denied udp 198.51.100.4(5060) -> 192.0.2.1(5060), 3 packets",
    "Dec  1 10:42:17.222: %SYS-5-CONFIG_I: Configured from console by admin on vty0 (198.51.100.9)",
    "Dec  1 10:44:51.804: %SYS-4-CONFIG_RESOLVE_FAILURE: System config parse from (tftp://192.0.2.9/r1.cfg) failed",
]

BOOT_LINES = [
    "System Bootstrap, Version 15.0(1r)M16, RELEASE SOFTWARE (fc1)",
    "Copyright (c) 2026 by Example Networks, Inc.",
    "Total memory size = 512 MB - On-board = 512 MB, DIMM0 = 0 MB",
    "KR2911/K9 platform with 524288 Kbytes of main memory",
    "Main memory is configured to 72/-1(On-board/DIMM0) bit mode with ECC disabled",
    "",
    "Readonly ROMMON initialized",
    "program load complete, entry point: 0x80803000, size: 0x1b340",
    "Self decompressing the image : ########################################## [OK]",
    "",
    "%SYS-5-RESTART: System restarted --",
]

FIRST_INTERFACES = ("GigabitEthernet0/0", "GigabitEthernet0/1", "GigabitEthernet0/2", "GigabitEthernet0/3",
                    "Serial0/0/0", "Serial0/0/1", "Loopback0", "Vlan1")
FIRST_ADDRESSES = {"GigabitEthernet0/0": "192.0.2.1/255.255.255.0", "GigabitEthernet0/1": "198.51.100.1/255.255.255.0",
                   "Loopback0": "203.0.113.1/255.255.255.255"}
FIRST_DESCRIPTIONS = {"GigabitEthernet0/0": "uplink to core1 Gi1/0/24", "GigabitEthernet0/1": "lab LAN"}


# ---- the device


class Device:
    def __init__(self, config, link, console=False, quiet=False):
        self.config, self.link = config, link
        self.console, self.quiet = console, quiet
        self.editor = Editor(link)
        self.pager = Pager(link, config)
        self.mode = "user"
        self.modified = False
        link.pieces = config["pieces_parts"] if config["pieces"] else 0
        link.pieces_delay = config["pieces_delay"]
        link.delay = config["delay"]
        self.interfaces = {
            name: {"index": i, "description": FIRST_DESCRIPTIONS.get(name, ""),
                   "address": FIRST_ADDRESSES.get(name, ""), "shutdown": name in ("GigabitEthernet0/3", "Serial0/0/1")}
            for i, name in enumerate(FIRST_INTERFACES)}
        self.interface = None
        self.commands = [
            Command("enable", EXEC, self.enable),
            Command("disable", EXEC, self.disable),
            Command("exit", EXEC, self.logout),
            Command("logout", EXEC, self.logout),
            Command("quit", EXEC, self.logout),
            Command("terminal length", EXEC, self.terminal_length, 1, 1),
            Command("terminal pieces", EXEC, self.terminal_pieces),
            Command("show version", EXEC, self.show_version),
            Command("show running-config", PRIV, self.show_running_config),
            Command("show interfaces", EXEC, self.show_interfaces, 0, None),
            Command("show logging", EXEC, self.show_logging),
            Command("show slow", EXEC, self.show_slow),
            Command("show tech-line", EXEC, self.show_tech_line, 0, 1),
            Command("ping", EXEC, self.ping, 1, 1),
            Command("configure terminal", PRIV, self.configure),
            Command("reload", PRIV, self.reload),
            Command("copy running-config startup-config", PRIV, self.copy),
            Command("write", PRIV, self.write_memory),
            Command("write memory", PRIV, self.write_memory),
            Command("delete", PRIV, self.delete, 1, 1),
            Command("exit", ANY_CONFIG, self.exit_config),
            Command("end", ANY_CONFIG, self.end),
            Command("interface", ANY_CONFIG, self.enter_interface, 1, None),
            # Global commands, taken in an interface's mode too, which they leave.
            Command("hostname", ANY_CONFIG, self.set_hostname, 1, 1),
            Command("banner motd", ANY_CONFIG, self.set_banner, 1, None),
            Command("description", CONFIG_IF, self.describe, 1, None),
            Command("ip address", CONFIG_IF, self.ip_address, 2, 2),
            Command("shutdown", CONFIG_IF, lambda args: self.set_shutdown(True)),
            Command("no shutdown", CONFIG_IF, lambda args: self.set_shutdown(False)),
        ]

    def say(self, *lines):
        self.link.write_lines(list(lines))

    def prompt(self):
        suffix = {"user": ">", "enable": "#", "config": "(config)#", "config-if": "(config-if)#"}[self.mode]
        return self.config["hostname"] + suffix

    async def run(self):
        if not self.console:
            try:
                return 0 if await self.session() else 1
            except Logout:
                return 0
        first = True
        while True:
            await self.wake(first)
            first = False
            try:
                await self.session()
            except Logout:
                pass

    async def wake(self, first):
        """A console: what it printed on its own, then the wait for Return."""
        if not self.quiet:
            if first:
                self.link.write("\r\n".join(BOOT_LINES))
            else:
                self.link.write(f"\r\n{self.config['hostname']} con0 is now available\r\n\r\n\r\n\r\n")
            self.link.write("\r\n\r\nPress RETURN to get started.\r\n")
        while await self.link.key() != RETURN:
            pass

    async def session(self):
        """A login and its commands; False when the login failed."""
        self.mode = "user"
        if not await self.login():
            return False
        if self.config["drop"] == "login":
            raise Hangup("dropped")
        while True:
            self.link.write(self.prompt())
            line = await self.editor.read_line(ctrl_z=self.mode in ANY_CONFIG)
            if line is Editor.CTRL_Z:
                self.mode = "enable"
            elif line is not Editor.CTRL_C:
                await self.execute(line)

    async def login(self):
        if self.config["banner"]:
            self.link.write("\r\n" + self.config["banner"].replace("\r\n", "\n").replace("\n", "\r\n") + "\r\n")
        self.link.write("\r\nUser Access Verification\r\n\r\n")
        refusal = REFUSALS["login_refusal"][self.config["login_refusal"]]
        for _ in range(self.config["login_tries"]):
            user = ""
            while not isinstance(user, str) or not user:
                self.link.write("Username: ")
                user = await self.editor.read_line()
            self.link.write("Password: ")
            password = await self.editor.read_line(echo=False)
            if user == self.config["username"] and password == self.config["password"]:
                return True
            self.link.write(refusal + "\r\n\r\n")
        return False

    async def execute(self, line):
        if not line.strip():
            return
        try:
            if self.mode in ANY_CONFIG and " ".join(line.split()) in self.config["refuse"]:
                # Refused as a whole: the caret under the line's last word.
                raise Invalid(len(line.rstrip()) - len(line.split()[-1]))
            command, args = resolve(self.commands, self.mode, line)
            name = " ".join(command.words)
            self.pager.cut = name in (self.config["hang"], self.config["drop"])
            try:
                # The handlers that read input (the pager too) are coroutines.
                done = command.handler(args)
                if done is not None:
                    await done
            except Cut:
                pass
            finally:
                self.pager.cut = False
            if name == self.config["hang"]:
                while True:  # never done: the input is read (so that a hangup ends it) and ignored
                    await self.link.key()
            if name == self.config["drop"]:
                raise Hangup("dropped")
        except Invalid as e:
            self.say(" " * (len(self.prompt()) + e.column) + "^", DIALECTS[self.config["dialect"]][0], "")
        except Incomplete:
            self.say(DIALECTS[self.config["dialect"]][1], "")
        except Ambiguous as e:
            self.say(DIALECTS[self.config["dialect"]][2].format(e))

    # -- modes

    async def enable(self, args):
        if self.mode == "enable":
            return
        secret = self.config["enable_secret"]
        if not secret:
            self.say("% No password set", "")
            return
        for _ in range(self.config["enable_tries"]):
            self.link.write("Password: ")
            typed = await self.editor.read_line(echo=False)
            if typed is Editor.CTRL_C:
                return
            if typed == secret:
                self.mode = "enable"
                return
        self.say(REFUSALS["enable_refusal"][self.config["enable_refusal"]], "")

    def disable(self, args):
        self.mode = "user"

    def logout(self, args):
        raise Logout()

    def configure(self, args):
        self.say("Enter configuration commands, one per line.  End with CNTL/Z.")
        self.mode = "config"

    def exit_config(self, args):
        self.mode = "config" if self.mode == "config-if" else "enable"

    def end(self, args):
        self.mode = "enable"

    def enter_interface(self, args):
        name = interface_name(" ".join(word for _, word in args))
        if name is None:
            raise Invalid(args[0][0])
        if name not in self.interfaces:
            self.interfaces[name] = {"index": len(self.interfaces), "description": "", "address": "",
                                     "shutdown": False}
        self.interface = name
        self.mode = "config-if"
        self.modified = True

    def set_hostname(self, args):
        column, name = args[0]
        if not re.fullmatch(r"[A-Za-z][A-Za-z0-9-]{0,62}", name):
            raise Invalid(column)
        self.config["hostname"] = name
        self.mode = "config"
        self.modified = True

    async def set_banner(self, args):
        # The text runs to the delimiter (the first word's first character, or "^C"), over lines with no prompt.
        first = args[0][1]
        delimiter = "^C" if first.startswith("^C") else first[0]
        self.mode = "config"
        rest = " ".join(word for _, word in args)[len(delimiter):]
        if delimiter not in rest:
            self.say(f"Enter TEXT message.  End with the character '{delimiter}'.")
            while delimiter not in rest:
                line = await self.editor.read_line()
                if not isinstance(line, str):  # Ctrl-C: no banner
                    return
                rest += "\n" + line
        self.config["banner"] = rest[:rest.index(delimiter)].strip("\n")
        self.modified = True

    def describe(self, args):
        self.interfaces[self.interface]["description"] = " ".join(word for _, word in args)
        self.modified = True

    def ip_address(self, args):
        for column, word in args:
            if not re.fullmatch(r"\d{1,3}(\.\d{1,3}){3}", word):
                raise Invalid(column)
        self.interfaces[self.interface]["address"] = f"{args[0][1]}/{args[1][1]}"
        self.modified = True

    def set_shutdown(self, down):
        self.interfaces[self.interface]["shutdown"] = down
        self.modified = True

    # -- terminal

    def terminal_length(self, args):
        column, word = args[0]
        if not word.isdigit() or int(word) > 512:
            raise Invalid(column)
        self.config["page_lines"] = int(word)
        self.config["paging"] = int(word) > 0

    def terminal_pieces(self, args):
        self.link.pieces = 0 if self.link.pieces else max(2, self.config["pieces_parts"])

    # -- show

    async def show_version(self, args):
        await self.pager.show(version_lines(self.config))

    async def show_logging(self, args):
        await self.pager.show(LOGGING_LINES)

    async def show_running_config(self, args):
        await self.pager.show(running_config_lines(self.config, self.interfaces))

    async def show_interfaces(self, args):
        if not args:
            names = list(self.interfaces)
        else:
            name = interface_name(" ".join(word for _, word in args))
            if name not in self.interfaces:
                raise Invalid(args[0][0])
            names = [name]
        await self.pager.show([line for name in names for line in interface_lines(name, self.interfaces[name])])

    async def show_slow(self, args):
        count = max(1, self.config["slow_lines"])
        pause = self.config["slow_seconds"] / count
        for n in range(1, count + 1):
            if await self.link.interrupted(pause):
                self.link.write("^C\r\n")
                return
            self.say(f"Probe {n} of {count}: reply from 192.0.2.254, {200 + 7 * n} ms")

    def show_tech_line(self, args):
        length = 10000
        if args:
            column, word = args[0]
            if not word.isdigit() or int(word) > 10_000_000:
                raise Invalid(column)
            length = int(word)
        pattern = "0123456789abcdefghijklmnopqrstuvwxyz"
        self.say((pattern * (length // len(pattern) + 1))[:length])

    async def ping(self, args):
        column, address = args[0]
        if not re.fullmatch(r"\d{1,3}(\.\d{1,3}){3}", address):
            raise Invalid(column)
        count = max(1, self.config["slow_lines"])
        self.say("Type escape sequence to abort.",
                 f"Sending {count}, 100-byte ICMP Echos to {address}, timeout is 2 seconds:")
        for _ in range(count):
            await self.link.pause(self.config["slow_seconds"] / count)
            self.link.write("!")
        self.say("", f"Success rate is 100 percent ({count}/{count}), round-trip min/avg/max = 1/2/4 ms")

    # -- questions

    async def confirm(self, question):
        """A [confirm] question: Return or y is yes, any other key no."""
        self.link.write(question)
        key = await self.link.key()
        self.link.write("\r\n")
        return key in (RETURN, ord("y"), ord("Y"))

    async def ask(self, question, default):
        """A question with a default in brackets; None when abandoned with Ctrl-C."""
        self.link.write(question)
        answer = await self.editor.read_line()
        if answer is Editor.CTRL_C:
            return None
        return answer.strip() or default

    def build(self):
        self.say("Building configuration...", "[OK]")
        self.modified = False

    def write_memory(self, args):
        self.build()

    async def copy(self, args):
        if await self.ask("Destination filename [startup-config]? ", "startup-config") is not None:
            self.build()

    async def delete(self, args):
        column, target = args[0]
        match = re.fullmatch(r"(flash|nvram|bootflash):/?(\S+)", target)
        if not match:
            raise Invalid(column)
        name = await self.ask(f"Delete filename [{match[2]}]? ", match[2])
        if name is not None:
            await self.confirm(f"Delete {match[1]}:/{name}? [confirm]")

    async def reload(self, args):
        while self.modified:
            answer = await self.ask("System configuration has been modified. Save? [yes/no]: ", "")
            if answer is None:
                return
            if answer.lower() in ("y", "yes"):
                self.build()
            elif answer.lower() in ("n", "no"):
                break
            else:
                self.say("% Please answer 'yes' or 'no'.")
        if not await self.confirm("Proceed with reload? [confirm]"):
            return
        self.say("", "%SYS-5-RELOAD: Reload requested by admin. Reload Reason: Reload Command.")
        self.modified = False
        raise Logout()


def drive(coroutine):
    """Runs the device on a blocking link, where no await suspends: one step runs it to its end."""
    try:
        coroutine.send(None)
    except StopIteration as stop:
        return stop.value
    coroutine.close()
    raise RuntimeError("the device waited for an event loop")


def main(argv=None):
    parser = argparse.ArgumentParser(description="A scripted router CLI for the session tests.")
    parser.add_argument("--mode", choices=("pty", "telnet", "console"), default="pty")
    parser.add_argument("--config", required=True, help="a JSON file with the login and the options")
    parser.add_argument("--quiet-console", action="store_true", help="in console mode, print nothing until Return")
    args = parser.parse_args(argv)
    config = load_config(args.config)

    def hangup(signum, frame):
        raise Hangup("SIGHUP")

    signal.signal(signal.SIGHUP, hangup)
    saved = None
    if args.mode == "telnet":
        make = TelnetLink
    else:
        saved = raw_terminal(0)
        make = Link
    try:
        link = make(0, 1, config["idle_timeout"])
        return drive(Device(config, link, console=args.mode == "console", quiet=args.quiet_console).run())
    except Hangup:
        return 0
    finally:
        if saved is not None:
            try:
                termios.tcsetattr(0, termios.TCSANOW, saved)
            except termios.error:
                pass


if __name__ == "__main__":
    sys.exit(main())
