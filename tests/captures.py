"""Captures of what real programs print around a login, on a pty, for the
host texts (kavril.host_patterns) and their tests.

    python tests/captures.py --write      # as root in the toolchain root: every fixture anew
    python tests/captures.py [NAME...]    # captures and prints them, writes nothing
    python tests/captures.py --measure    # what each text finds in the fixtures

Each capture runs one program (or a client against a server on 127.0.0.1
that it starts) and keeps the raw bytes of its output, cut into records: one
per line (up to and with its line feed), and a record ends wherever input was
typed, so that a prompt is a record of its own, as a driver sees it before it
answers. A record is labelled with the kind a login driver wants there
("password", "failed", "prompt", ...) or none.

A fixture (tests/captures/NAME.txt) is text: a header of "#" lines naming the
program and its Debian package version, then one record a line, its label
(or "-"), a tab, and its bytes escaped so that they read back exactly:
printable ASCII as it is, and \\\\, \\r, \\n, \\t, \\e and \\xHH for the rest
(a space at the end as \\x20, which editors keep).
"""

import hashlib
import os
import pathlib
import pwd
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
FIXTURES = HERE / "captures"
# A user of its own: the live tests set the password of theirs at will.
USER = "kavrilcap"
HOST = "127.0.0.1"
PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
TIMEOUT = 20.0
# A real password prompt takes no echo; every capture checks it is nowhere in the output.
WRONG = "not-the-password"

_ESCAPES = {0x5C: "\\\\", 0x0D: "\\r", 0x0A: "\\n", 0x09: "\\t", 0x1B: "\\e"}
_UNESCAPE = re.compile(r"\\(?:x([0-9a-f]{2})|(.))")
_SIMPLE = {"\\": 0x5C, "r": 0x0D, "n": 0x0A, "t": 0x09, "e": 0x1B}


def escape(data):
    text = "".join(_ESCAPES.get(b) or (chr(b) if 0x20 <= b < 0x7F else f"\\x{b:02x}") for b in data)
    return text[:-1] + "\\x20" if text.endswith(" ") else text


def unescape(text):
    def one(m):
        if m.group(1):
            return chr(int(m.group(1), 16))
        if m.group(2) not in _SIMPLE:
            raise ValueError(f"unknown escape \\{m.group(2)} in {text!r}")
        return chr(_SIMPLE[m.group(2)])

    if any(ord(c) >= 0x80 or ord(c) < 0x20 for c in text):
        raise ValueError(f"unescaped byte in {text!r}")
    return _UNESCAPE.sub(one, text).encode("latin-1")


class Fixture:
    """A capture: its header (name → value) and records, (label or None, bytes)."""

    def __init__(self, name, header, records):
        self.name, self.header, self.records = name, header, records

    def dumps(self):
        lines = [f"# {key}: {value}" for key, value in self.header.items()]
        lines += [f"{label or '-'}\t{escape(data)}" for label, data in self.records]
        return "\n".join(lines) + "\n"

    @classmethod
    def loads(cls, name, text):
        header, records = {}, []
        for line in text.split("\n")[:-1]:
            if line.startswith("# "):
                key, _, value = line[2:].partition(": ")
                header[key] = value
                continue
            label, tab, data = line.partition("\t")
            if not tab:
                raise ValueError(f"{name}: a record without a tab: {line!r}")
            records.append((None if label == "-" else label, unescape(data)))
        return cls(name, header, records)

    @classmethod
    def load(cls, path):
        return cls.loads(path.stem, path.read_text(encoding="ascii"))

    def output(self):
        return b"".join(data for _, data in self.records)


def load_all():
    return [Fixture.load(path) for path in sorted(FIXTURES.glob("*.txt"))]


def run(argv, **kwargs):
    # The system's programs, whatever the job's PATH (which has no sbin).
    return subprocess.run(argv, env={"PATH": PATH, "LANG": "C.UTF-8"}, **kwargs)


def version(package):
    proc = run(["dpkg-query", "-W", "-f", "${Version}", package], capture_output=True, text=True)
    return proc.stdout.strip() or "unknown"


class Recorder:
    """A program on a pty (24 rows, 80 columns): its output, where input was
    typed and the labels given to what it printed."""

    def __init__(self, argv, env=None, user=None, timeout=TIMEOUT):
        import pexpect

        self._pexpect = pexpect
        if user:
            argv = ["runuser", "-u", user, "--", *argv]
        home = pwd.getpwnam(user).pw_dir if user else "/root"
        environment = {"PATH": PATH, "LANG": "C.UTF-8", "TERM": "xterm", "HOME": home}
        environment.update(env or {})
        self.argv = argv
        # In the home directory, which the prompts of some shells show.
        self.child = pexpect.spawn(argv[0], argv[1:], env=environment, dimensions=(24, 80), timeout=timeout,
                                   cwd=home)
        self.raw = bytearray()
        self.cuts = set()
        self.labels = []  # (offset of a byte, kind)
        self.status = None
        self._from = 0
        self._deadline = time.monotonic() + timeout

    def _read(self):
        remaining = self._deadline - time.monotonic()
        if remaining <= 0:
            raise TimeoutError(f"{self.argv}: no end in time; output:\n{bytes(self.raw)!r}")
        try:
            self.raw += self.child.read_nonblocking(4096, timeout=remaining)
        except self._pexpect.TIMEOUT:
            raise TimeoutError(f"{self.argv}: no end in time; output:\n{bytes(self.raw)!r}") from None

    def wait(self, literal, kind=None):
        """Reads until literal (bytes) follows what was waited for before;
        labels the record that holds its last byte with kind."""
        while (found := self.raw.find(literal, self._from)) < 0:
            try:
                self._read()
            except self._pexpect.EOF:
                raise AssertionError(f"{self.argv}: ended without {literal!r}:\n{bytes(self.raw)!r}") from None
        self._from = found + len(literal)
        if kind:
            self.labels.append((self._from - 1, kind))
        return self

    def cut(self):
        """Ends a record where the output waited for ends, as a prompt the
        program waits at ends before whatever it prints next."""
        self.cuts.add(self._from)
        return self

    def send(self, text, enter=True):
        self.cuts.add(len(self.raw))
        self._from = len(self.raw)
        self.child.send(text + ("\r" if enter else ""))
        return self

    def end(self):
        while True:
            try:
                self._read()
            except self._pexpect.EOF:
                break
        self.child.close()
        self.status = self.child.exitstatus if self.child.exitstatus is not None else -self.child.signalstatus
        return self

    def stop(self):
        if self.child.isalive():
            self.child.terminate(force=True)
        self.child.close()

    def records(self):
        raw = bytes(self.raw)
        ends = {i + 1 for i, b in enumerate(raw) if b == 0x0A} | {c for c in self.cuts if 0 < c < len(raw)}
        ends.add(len(raw))
        bounds = [0, *sorted(e for e in ends if e > 0)]
        records = [[None, raw[a:b]] for a, b in zip(bounds, bounds[1:])]
        for offset, kind in self.labels:
            index = next(i for i, (a, b) in enumerate(zip(bounds, bounds[1:])) if a <= offset < b)
            if records[index][0] not in (None, kind):
                raise AssertionError(f"record {records[index][1]!r} labelled {records[index][0]} and {kind}")
            records[index][0] = kind
        return [tuple(r) for r in records]


def fixture(name, what, packages, recorders, extra=None, secrets_=(), argv=None):
    """The records of one or more runs (a Recorder, or a list of them, one after the other)."""
    if isinstance(recorders, Recorder):
        recorders = [recorders]
    for secret in secrets_:
        if any(secret.encode() in r.raw for r in recorders):
            raise AssertionError(f"{name}: a secret is in the output")
    header = {"capture": what}
    header["program"] = ", ".join(f"{p} {version(p)}" for p in packages)
    header["argv"] = argv or "; ".join(" ".join(r.argv) for r in recorders)
    if extra:
        header.update(extra)
    if any("\n" in value for value in header.values()):
        raise ValueError(f"{name}: a header value of more than one line")
    return Fixture(name, header, [record for r in recorders for record in r.records()])


# The environment every capture shares: a user with a password, made once.

def make_user(password):
    try:
        pwd.getpwnam(USER)
    except KeyError:
        run(["useradd", "-m", "-s", "/bin/sh", USER], check=True, capture_output=True, timeout=30)
    run(["chpasswd"], input=f"{USER}:{password}\n", text=True, check=True, capture_output=True,
                   timeout=30)


class Environment:
    """The user, a scratch directory and the servers, started when first asked for."""

    def __init__(self):
        self.password = secrets.token_urlsafe(12)
        make_user(self.password)
        self.directory = pathlib.Path(tempfile.mkdtemp(prefix="kavril-captures-"))
        os.chmod(self.directory, 0o755)
        self._servers = {}

    def server(self, name):
        if name not in self._servers:
            self._servers[name] = {"sshd": start_sshd, "telnet": start_telnet, "ftp": start_ftp}[name](self)
        return self._servers[name]

    def close(self):
        for server in self._servers.values():
            server.stop()
        shutil.rmtree(self.directory, ignore_errors=True)


BANNER = (
    "##########################################################\n"
    "#  kavril capture host: authorised use only              #\n"
    "##########################################################\n"
)


def start_sshd(env):
    """sshd on 127.0.0.1 for the capture user: a banner with "#" rules,
    passwords, and keys from an authorized_keys file of its own."""
    from servers import SSHD, Server, free_port, need_terminals

    need_terminals()
    os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
    directory = env.directory / "sshd"
    directory.mkdir()
    key = directory / "host_ed25519"
    run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(key)], check=True, capture_output=True,
                   timeout=30)
    # A second key, for the client that expects another.
    run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(directory / "other")], check=True,
                   capture_output=True, timeout=30)
    (directory / "banner").write_text(BANNER)
    (directory / "authorized_keys").write_text("")
    port = free_port()
    config = directory / "sshd_config"
    config.write_text(
        f"ListenAddress {HOST}\nPort {port}\nHostKey {key}\nPidFile {directory / 'sshd.pid'}\n"
        "PasswordAuthentication yes\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
        f"AuthorizedKeysFile {directory / 'authorized_keys'}\nStrictModes no\n"
        f"Banner {directory / 'banner'}\nPrintLastLog yes\n"
        f"UsePAM yes\nPermitRootLogin no\nAllowUsers {USER}\nLoginGraceTime 30\nUseDNS no\n"
    )
    server = Server("sshd", [SSHD, "-D", "-e", "-f", str(config)], port, directory)
    server.host_key = (directory / "host_ed25519.pub").read_text()
    server.other_key = (directory / "other.pub").read_text()
    return server


def start_inetd(env, name, line):
    from servers import INETD, Server, free_port, need_terminals

    need_terminals()
    directory = env.directory / name
    directory.mkdir()
    port = free_port()
    config = directory / "inetd.conf"
    config.write_text(f"{HOST}:{port} stream tcp nowait root {line}\n")
    return Server(name, [INETD, "--foreground", f"--pidfile={directory / (name + '.pid')}", str(config)],
                  port, directory)


def start_telnet(env):
    return start_inetd(env, "telnet", "/usr/sbin/telnetd telnetd")


def start_ftp(env):
    return start_inetd(env, "ftp", "/usr/sbin/ftpd ftpd")


def ssh_argv(env, server, *options, known=None):
    known_hosts = env.directory / f"known_hosts-{secrets.token_hex(4)}"
    known_hosts.write_text(known or "")
    opts = [f"UserKnownHostsFile={known_hosts}", "GlobalKnownHostsFile=/dev/null", "ConnectTimeout=10",
            *options]
    return ["ssh", "-F", "/dev/null", *(a for o in opts for a in ("-o", o)), "-p", str(server.port), "-l", USER,
            HOST]


# The captures. Each takes the Environment and gives a Fixture.

def ssh_first_connection(env):
    server = env.server("sshd")
    r = Recorder(ssh_argv(env, server, "StrictHostKeyChecking=ask", "PreferredAuthentications=password"))
    r.wait(b"(yes/no/[fingerprint])? ", "question").send("maybe")
    r.wait(b"or the fingerprint: ", "question").send("yes")
    r.wait(b"password: ", "password").send(env.password)
    r.wait(b"$ ", "prompt").send("exit")
    r.wait(b"closed.", "closed").end()
    return fixture("ssh-first-connection", "ssh's host-key question (an empty known_hosts), a banner, a login, exit",
                   ["openssh-client", "openssh-server", "dash"], r, secrets_=[env.password])


def ssh_changed_host_key(env):
    server = env.server("sshd")
    known = f"[{HOST}]:{server.port} {server.other_key}"
    r = Recorder(ssh_argv(env, server, "StrictHostKeyChecking=ask", known=known))
    r.wait(b"Host key verification failed.", "failed").end()
    return fixture("ssh-changed-host-key", "ssh to a server whose key is not the one known", ["openssh-client"], r)


def _known(server):
    return f"[{HOST}]:{server.port} {server.host_key}"


def ssh_dropped(env):
    server = env.server("sshd")
    r = Recorder(ssh_argv(env, server, "StrictHostKeyChecking=yes", "PreferredAuthentications=password",
                          known=_known(server)))
    r.wait(b"password: ", "password")
    if not server.drop_connections():
        raise AssertionError("sshd forked nothing to drop")
    r.send(WRONG)
    r.wait(b"Connection closed by ", "closed").end()
    return fixture("ssh-dropped", "the server drops the connection at ssh's password prompt", ["openssh-client"], r)


def ssh_dropped_in_shell(env):
    server = env.server("sshd")
    r = Recorder(ssh_argv(env, server, "StrictHostKeyChecking=yes", "PreferredAuthentications=password",
                          known=_known(server)))
    r.wait(b"password: ", "password").send(env.password)
    r.wait(b"$ ", "prompt").cut()
    time.sleep(0.2)
    if not server.drop_connections():
        raise AssertionError("sshd forked nothing to drop")
    r.wait(b"closed by remote host.", "closed").wait(b" closed.\r", "closed").end()
    return fixture("ssh-dropped-in-shell", "the server drops the connection at the shell prompt",
                   ["openssh-client"], r, secrets_=[env.password])


def ssh_resolve_failed(env):
    # No network at all in a namespace of its own: no packet can leave.
    r = Recorder(["unshare", "--net", "ssh", "-F", "/dev/null", "-o", "ConnectTimeout=5", "kavril-nowhere.invalid"])
    r.wait(b"Could not resolve hostname", "closed").end()
    return fixture("ssh-resolve-failed", "ssh to a name that does not resolve, without a network (unshare --net)",
                   ["openssh-client", "util-linux"], r)


def resolve_failed(env):
    # telnet and ftp, each in a namespace without a network.
    r = Recorder(["unshare", "--net", "telnet", "kavril-nowhere.invalid"])
    r.wait(b"kavril-nowhere.invalid", "closed").end()
    r2 = Recorder(["unshare", "--net", "ftp", "kavril-nowhere.invalid"])
    r2.wait(b"kavril-nowhere.invalid", "closed")
    r2.wait(b"ftp> ", "prompt").send("quit").end()
    return fixture("resolve-failed", "telnet, then ftp, to a name that does not resolve, without a network",
                   ["inetutils-telnet", "inetutils-ftp", "util-linux"], [r, r2])


def _encrypted_key(env, passphrase):
    key = env.directory / f"id_{secrets.token_hex(4)}"
    # Typed at its prompts, so that the passphrase is in no argument list.
    r = Recorder(["ssh-keygen", "-q", "-t", "ed25519", "-f", str(key)])
    r.wait(b"passphrase): ").send(passphrase)
    r.wait(b"again: ").send(passphrase)
    if r.end().status != 0:
        raise AssertionError(f"ssh-keygen made no key: {bytes(r.raw)!r}")
    return key


def ssh_keygen_passphrase(env):
    passphrase = secrets.token_urlsafe(12)
    key = _encrypted_key(env, passphrase)
    r = Recorder(["ssh-keygen", "-y", "-f", str(key)])
    r.wait(b": ", "passphrase").send(WRONG)
    r.wait(b"incorrect passphrase", "failed").end()
    r2 = Recorder(["ssh-keygen", "-y", "-f", str(key)])
    r2.wait(b": ", "passphrase").send(passphrase)
    r2.wait(b"ssh-ed25519 ").end()
    return fixture("ssh-keygen-passphrase", "ssh-keygen -y on an encrypted key: a wrong passphrase, then the right one",
                   ["openssh-client"], [r, r2], secrets_=[passphrase])


def ssh_keygen_change(env):
    passphrase = secrets.token_urlsafe(12)
    key = _encrypted_key(env, passphrase)
    r = Recorder(["ssh-keygen", "-p", "-f", str(key)])
    r.wait(b"old passphrase: ", "passphrase").send(WRONG)
    r.wait(b"incorrect passphrase", "failed").end()
    return fixture("ssh-keygen-change", "ssh-keygen -p on an encrypted key: a wrong old passphrase",
                   ["openssh-client"], r, secrets_=[passphrase])


def ssh_key_passphrase(env):
    server = env.server("sshd")
    passphrase = secrets.token_urlsafe(12)
    key = _encrypted_key(env, passphrase)
    (server.directory / "authorized_keys").write_text(pathlib.Path(f"{key}.pub").read_text())
    r = Recorder(ssh_argv(env, server, "StrictHostKeyChecking=yes", "PreferredAuthentications=publickey",
                          "IdentitiesOnly=yes", f"IdentityFile={key}", known=_known(server)))
    r.wait(b"': ", "passphrase").send(WRONG)
    r.wait(b"': ", "passphrase").send(passphrase)
    r.wait(b"$ ", "prompt").send("exit")
    r.wait(b"closed.", "closed").end()
    return fixture("ssh-key-passphrase", "ssh with an encrypted key: a wrong passphrase, the right one, exit",
                   ["openssh-client"], r, secrets_=[passphrase])


def ssh_keygen_new(env):
    key = env.directory / f"new_{secrets.token_hex(4)}"
    r = Recorder(["ssh-keygen", "-t", "ed25519", "-f", str(key)])
    r.wait(b"passphrase): ", "passphrase").send("one-thing")
    r.wait(b"again: ", "passphrase").send("another")
    r.wait(b"Passphrases do not match.", "failed")
    r.wait(b"passphrase): ", "passphrase").send("")
    r.wait(b"again: ", "passphrase").send("")
    r.end()
    r2 = Recorder(["ssh-keygen", "-t", "ed25519", "-f", str(key)])
    r2.wait(b"(y/n)? ", "question").send("n")
    r2.end()
    return fixture("ssh-keygen-new", "ssh-keygen making a key: passphrases that differ, then none; "
                   "again on the same file: the overwrite question", ["openssh-client"], [r, r2])


def telnet_login(env):
    server = env.server("telnet")
    r = Recorder(["telnet", HOST, str(server.port)])
    r.wait(b"Escape character is", "banner")
    r.wait(b"login: ", "username").send(USER)
    r.wait(b"Password: ", "password").send(WRONG)
    r.wait(b"Login incorrect", "failed")
    r.wait(b"login: ", "username").send(USER)
    r.wait(b"Password: ", "password").send(env.password)
    r.wait(b"$ ", "prompt").send("exit")
    r.wait(b"Connection closed by foreign host.", "closed").end()
    return fixture("telnet-login", "telnet to login(1) through telnetd: a wrong password, the right one, exit",
                   ["inetutils-telnet", "inetutils-telnetd", "login", "dash"], r, secrets_=[env.password])


def su(env):
    r = Recorder(["su", USER, "-c", "echo su-$((6*7))"], user=USER)
    r.wait(b"Password: ", "password").send(WRONG)
    r.wait(b"su: Authentication failure", "failed").end()
    r2 = Recorder(["su", USER, "-c", "echo su-$((6*7))"], user=USER)
    r2.wait(b"Password: ", "password").send(env.password)
    r2.wait(b"su-42").end()
    return fixture("su", "su as the user: a wrong password, then the right one", ["util-linux"], [r, r2],
                   secrets_=[env.password])


def sudo(env):
    r = Recorder(["sudo", "-k", "true"], user=USER)
    for _ in range(2):
        r.wait(f"password for {USER}: ".encode(), "password").send(WRONG)
        r.wait(b"Sorry, try again.", "failed")
    r.wait(f"password for {USER}: ".encode(), "password").send(WRONG)
    r.wait(b"incorrect password attempts", "failed").end()
    # One wrong password, then Ctrl-C at the next prompt.
    r2 = Recorder(["sudo", "-k", "true"], user=USER)
    r2.wait(f"password for {USER}: ".encode(), "password").send(WRONG)
    r2.wait(b"Sorry, try again.", "failed")
    r2.wait(f"password for {USER}: ".encode(), "password").send("\x03", enter=False)
    r2.wait(b"incorrect password attempt", "failed").end()
    return fixture("sudo", "sudo as a user: three wrong passwords; one, then Ctrl-C", ["sudo"], [r, r2])


def passwd(env):
    r = Recorder(["passwd"], user=USER)
    r.wait(b"password: ", "password").send(WRONG)
    r.wait(b"Authentication token manipulation error", "failed").end()
    return fixture("passwd", "passwd as a user: a wrong current password", ["passwd"], r)


def password_expired(env):
    # Expired for this capture only: chpasswd sets the date of the last change to today again.
    run(["chage", "-d", "0", USER], check=True, capture_output=True, timeout=30)
    try:
        r = Recorder(["su", USER, "-c", "echo su-$((6*7))"], user=USER)
        r.wait(b"Password: ", "password").send(env.password)
        r.wait(b"immediately", "failed")
        r.wait(b"Current password: ", "password").send(env.password)
        r.wait(b"New password: ", "password").send(WRONG + "-1")
        r.wait(b"Retype new password: ", "password").send(WRONG + "-2")
        r.wait(b"do not match.").end()
    finally:
        make_user(env.password)
    return fixture("password-expired", "su as the user whose password expired: the change asked for, "
                   "new passwords that differ", ["util-linux", "passwd"], r, secrets_=[env.password])


def less(env):
    text = env.directory / "numbers.txt"
    text.write_text("".join(f"line {i} of the file\n" for i in range(1, 61)))
    r = Recorder(["less", str(text)], env={"LESS": "", "LESSHISTFILE": "-"})
    # Each prompt ends in erase-to-end-of-line, after reverse video off for the first and the last.
    r.wait(b"numbers.txt\x1b[27m\x1b[K", "pager").send(" ", enter=False)
    r.wait(b":\x1b[K", "pager").send("G", enter=False)
    r.wait(b"(END)\x1b[27m\x1b[K", "pager_end").send("q", enter=False).end()
    # A file shorter than the screen: its first page is its end, after its name.
    short = env.directory / "short.txt"
    short.write_text("".join(f"line {i} of the file\n" for i in range(1, 4)))
    r2 = Recorder(["less", str(short)], env={"LESS": "", "LESSHISTFILE": "-"})
    r2.wait(b"(END)\x1b[27m\x1b[K", "pager_end").send("q", enter=False).end()
    return fixture("less", "less on a file of 60 lines (TERM=xterm, 24 rows): a page, the next, the end; "
                   "on a file of 3 lines: its end", ["less"], [r, r2])


def man(env):
    # man-db's prompt for less: the page, the line, and once the length is known, of how many and how far.
    r = Recorder(["man", "ls"], env={"PAGER": "less", "LESSHISTFILE": "-"})
    end = b"(press h for help or q to quit)\x1b[27m\x1b[K"
    r.wait(end, "pager").send(" ", enter=False)
    r.wait(end, "pager").send("G", enter=False)
    r.wait(b"(END) " + end, "pager_end").send("g", enter=False)
    r.wait(end, "pager").send("q", enter=False).end()
    return fixture("man", "man ls (TERM=xterm, 24 rows): the first page, the next, the end, the first again",
                   ["man-db", "less", "coreutils"], r)


def _unsigned_repository(env):
    """apt-get options for a repository of one empty package, unsigned, in
    the scratch directory, with lists and cache of its own: the root's apt
    state is not touched."""
    d = env.directory / "apt"
    control = ("Package: kavril-unsigned\nVersion: 1.0\nArchitecture: all\n"
               "Maintainer: kavril <kavril@localhost>\nDescription: an empty package, unsigned\n")
    (d / "pkg" / "DEBIAN").mkdir(parents=True)
    (d / "pkg" / "DEBIAN" / "control").write_text(control)
    repo = d / "repo"
    repo.mkdir()
    deb = repo / "kavril-unsigned_1.0_all.deb"
    run(["dpkg-deb", "--root-owner-group", "--build", str(d / "pkg"), str(deb)], check=True, capture_output=True,
        timeout=30)
    data = deb.read_bytes()
    (repo / "Packages").write_text(f"{control}Filename: ./{deb.name}\nSize: {len(data)}\n"
                                   f"SHA256: {hashlib.sha256(data).hexdigest()}\n\n")
    (d / "sources.list").write_text(f"deb [allow-insecure=yes] file:{repo} ./\n")
    for sub in ("lists/partial", "cache/archives/partial"):
        (d / sub).mkdir(parents=True)
    options = [f"-oDir::Etc::SourceList={d / 'sources.list'}", "-oDir::Etc::SourceParts=/nonexistent",
               f"-oDir::State::Lists={d / 'lists'}", f"-oDir::Cache={d / 'cache'}", "-oAPT::Sandbox::User=root"]
    run(["apt-get", *options, "update"], check=True, capture_output=True, timeout=60)
    return options


def apt(env):
    r = Recorder(["apt-get", "remove", "less"], env={"DEBIAN_FRONTEND": "readline"})
    r.wait(b"[Y/n] ", "question").send("n")
    r.wait(b"Abort.").end()
    # A package that cannot be authenticated: the question whose default is no.
    r2 = Recorder(["apt-get", *_unsigned_repository(env), "install", "kavril-unsigned"],
                  env={"DEBIAN_FRONTEND": "readline"})
    r2.wait(b"[y/N] ", "question").send("N")
    r2.wait(b"could not be authenticated").end()
    return fixture("apt", "apt-get remove, answered no; apt-get install from an unsigned local repository, "
                   "answered no", ["apt"], [r, r2])


def ftp(env):
    server = env.server("ftp")
    r = Recorder(["ftp", HOST, str(server.port)])
    r.wait(b"): ", "username").send(USER)
    r.wait(b"Password:", "password").send(WRONG)
    r.wait(b"Login incorrect", "failed")
    r.wait(b"ftp> ", "prompt").send(f"user {USER}")
    r.wait(b"Password:", "password").send(env.password)
    r.wait(b"ftp> ", "prompt").send("quit")
    r.end()
    return fixture("ftp", "ftp to ftpd through inetd: a wrong password, then the right one, quit",
                   ["inetutils-ftp", "inetutils-ftpd"], r, secrets_=[env.password])


def nologin(env):
    # The shell of an account that may not log in, as sshd or login(1) runs it after the password.
    r = Recorder(["/usr/sbin/nologin"])
    r.wait(b"not available.", "failed").end()
    return fixture("nologin", "nologin, the login shell of an account that may not log in", ["login"], r)


def bash(env):
    # As the user, whose ~/.bashrc (from /etc/skel) colours the prompt and titles the window on this TERM.
    r = Recorder(["bash", "-i"], user=USER, env={"TERM": "xterm-256color"})
    r.wait(b"$ ", "prompt").send("echo bash-$((6*7))")
    r.wait(b"bash-42").wait(b"$ ", "prompt").send("bind 'set enable-bracketed-paste off'")
    r.wait(b"$ ", "prompt").send("echo '#####' no prompt here")
    r.wait(b"here").wait(b"$ ", "prompt").send("exit")
    r.end()
    return fixture("bash", "bash -i as the user: bracketed paste on, then off", ["bash"], r)


def bash_login(env):
    # A login shell reads /etc/profile, and systemd's profile script marks prompts and commands (OSC 3008).
    r = Recorder(["bash", "-l"], env={"TERM": "xterm-256color"})
    r.wait(b"# ", "prompt").send("echo bash-$((6*7))")
    r.wait(b"bash-42").wait(b"# ", "prompt").send("exit")
    r.end()
    return fixture("bash-login", "bash -l as root: systemd's OSC 3008 context around the prompts",
                   ["bash", "systemd"], r)


def dash(env):
    r = Recorder(["dash", "-i"], user=USER)
    r.wait(b"$ ", "prompt").send("echo dash-$((6*7))")
    r.wait(b"dash-42").wait(b"$ ", "prompt").send("exit")
    r.end()
    r2 = Recorder(["dash", "-i"])
    # printf's octal escapes keep "# " and "$ " out of the echo of the command.
    r2.wait(b"# ", "prompt").send(r"printf '\043 not a prompt\n\044 nor this\n'; echo dash-$((6*7))")
    r2.wait(b"dash-42").wait(b"# ", "prompt").send("exit")
    r2.end()
    return fixture("dash", "dash -i as the user, then as root", ["dash"], [r, r2])


def busybox(env):
    r = Recorder(["busybox", "sh"], user=USER)
    r.wait(b"$ ", "prompt").send("echo busybox-$((6*7))")
    r.wait(b"busybox-42").wait(b"$ ", "prompt").send("exit")
    r.end()
    r2 = Recorder(["busybox", "sh"])
    r2.wait(b"# ", "prompt").send("cd /tmp")
    r2.wait(b"# ", "prompt").send("exit")
    r2.end()
    return fixture("busybox", "busybox sh as the user, then as root", ["busybox"], [r, r2])


# The one capture not of a real program: no network device can be reached
# from here, so a small script prints a device's prompts the way such a CLI
# does (a hostname and ">" or "#", no space).
DEVICE = r"""
import sys
w = sys.stdout.write
w("\r\nrouter1 line 2\r\n\r\n"); sys.stdout.flush()
prompt = "router1>"
while True:
    w(prompt); sys.stdout.flush()
    line = sys.stdin.readline()
    if not line or line.strip() == "exit":
        break
    if line.strip() == "enable":
        prompt = "router1#"
    elif line.strip():
        w("% Unknown command\r\n")
"""


def device(env):
    r = Recorder([sys.executable, "-c", DEVICE])
    r.wait(b"router1>", "prompt").send("show")
    r.wait(b"router1>", "prompt").send("enable")
    r.wait(b"router1#", "prompt").send("exit")
    r.end()
    return fixture("device", "a scripted device CLI (not a real program): user and privileged prompts",
                   [], r, extra={"program": "scripted stand-in, tests/captures.py DEVICE"},
                   argv="python3 -c DEVICE")


CAPTURES = {f.__name__.replace("_", "-"): f for f in [
    ssh_first_connection, ssh_changed_host_key, ssh_dropped, ssh_dropped_in_shell, ssh_resolve_failed, resolve_failed,
    ssh_keygen_passphrase, ssh_keygen_change, ssh_key_passphrase, ssh_keygen_new, telnet_login, su, sudo, passwd,
    password_expired, less, man, apt, ftp, nologin,
    bash, bash_login, dash, busybox, device,
]}


def capture(names, env=None):
    own = env is None
    env = env or Environment()
    try:
        out = []
        for name in names:
            f = CAPTURES[name](env)
            f.name = name
            out.append(f)
        return out
    finally:
        if own:
            env.close()


def measure(fixtures):
    """Per text of the core set and the host set: the labelled lines of its
    kind it fires on, and the lines it fires on that are not of its kind;
    then per kind, the lines that want it and those on which some text of
    that kind fires. Each fixture is fed one record at a time."""
    from kavril._search import CORE
    from kavril.host_patterns import KINDS, patterns
    from kavril.watch import Watcher

    texts = {**CORE, **patterns}
    right, wrong, wanted, found = {}, {}, {}, {}
    for f in fixtures:
        watcher = Watcher(texts)
        fired = [[e.name for e in watcher.feed(data)] for _, data in f.records]
        fired[-1] += [e.name for e in watcher.close()]
        for (kind, data), names in zip(f.records, fired):
            if kind:
                wanted[kind] = wanted.get(kind, 0) + 1
                found[kind] = found.get(kind, 0) + (kind in {KINDS[n] for n in names})
            for name in names:
                if KINDS[name] == kind:
                    right[name] = right.get(name, 0) + 1
                else:
                    wrong.setdefault(name, []).append(f"{f.name}: {data!r}")
    lines = sum(len(f.records) for f in fixtures)
    print(f"{len(fixtures)} captures, {lines} records, {sum(wanted.values())} labelled")
    for name in texts:
        set_ = "host" if name in patterns else "core"
        print(f"{set_} {name:20} {KINDS[name]:10} fires on {right.get(name, 0):3} of its kind, "
              f"{len(wrong.get(name, [])):2} elsewhere")
        for where in wrong.get(name, []):
            print(f"    {where}")
    for kind in sorted(wanted):
        print(f"kind {kind:10} wanted on {wanted[kind]:3}, found on {found[kind]:3}")


def main(argv):
    if argv == ["--measure"]:
        measure(load_all())
        return 0
    write = "--write" in argv
    names = [a for a in argv if a != "--write"] or list(CAPTURES)
    unknown = [n for n in names if n not in CAPTURES]
    if unknown:
        print(f"unknown capture(s): {', '.join(unknown)}; choose from {', '.join(CAPTURES)}", file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        print("the captures need root (a user, servers, runuser)", file=sys.stderr)
        return 2
    sys.path.insert(0, str(HERE))
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    for f in capture(names):
        if write:
            FIXTURES.mkdir(exist_ok=True)
            (FIXTURES / f"{f.name}.txt").write_text(f.dumps(), encoding="ascii")
            print(f"wrote {f.name}: {len(f.records)} records, {sum(1 for k, _ in f.records if k)} labelled")
        else:
            sys.stdout.write(f.dumps())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
