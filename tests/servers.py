"""Real login servers for the live tests, and a client driver on a pseudo-terminal.

sshd and inetd (with telnetd and login(1) behind it) run on 127.0.0.1 only, on
free ports, with their own configuration in a temporary directory, and are
stopped by pid together with the children they fork per connection. Every wait
is bounded. Anything that keeps a server from starting is a skip, with the reason.
"""

import json
import os
import pty
import pwd
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import time

import pytest

from conftest import EMULATED
from kavril.session import ssh_knows
from kavril.watch import Watcher

HOST = "127.0.0.1"
USER = "kavriltest"
# A second user, for su from the first.
USER2 = "kavriltest2"
SSHD = "/usr/sbin/sshd"
INETD = "/usr/sbin/inetutils-inetd"
TELNETD = "/usr/sbin/telnetd"
# The system's programs, whatever the job's PATH (which has no sbin, and in the wheel's job no /usr/bin).
PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
USERADD = "/usr/sbin/useradd"
USERMOD = "/usr/sbin/usermod"
CHPASSWD = "/usr/sbin/chpasswd"
# bash, for a real prompt with what it prints around it (bracketed paste, the shell integration's OSC 3008).
SHELL = "/bin/bash"
START_TIMEOUT = 10.0


def need(*programs):
    """Skips unless every program is there (a path, or a name on PATH)."""
    for program in programs:
        found = os.access(program, os.X_OK) if os.sep in program else shutil.which(program, path=PATH)
        if not found:
            pytest.skip(f"{program} is not installed")


def _pty_is_terminal():
    """Whether a pseudo-terminal passes for a terminal here. Under qemu 7.2's
    user mode it does not: forky's glibc asks with the termios2 ioctl
    (TCGETS2), which that qemu lacks, so isatty() is false on a pty."""
    try:
        master, slave = pty.openpty()
    except OSError:
        return False
    try:
        return os.isatty(slave)
    finally:
        os.close(master)
        os.close(slave)


PTY_IS_TERMINAL = _pty_is_terminal()


def need_terminals():
    """Skips unless a pty is a terminal here: a login through a server needs
    one on both ends. Seen under qemu 7.2, where the client, telnetd and
    login(1) find none and hang up."""
    if not PTY_IS_TERMINAL:
        pytest.skip("a pty is not a terminal here (isatty is false on it)")


def free_port():
    """A port on 127.0.0.1 that nothing listens on just now."""
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


# The test users' passwords, one root-only file each in the root (cached between runs).
PASSWORDS = "/var/lib/kavril-tests"


def user_password(user):
    """The user's password, made by the first run that needs it and kept: suites from several checkouts run
    at once in the one root, and a password of each run's own would change under the others' logins."""
    os.makedirs(PASSWORDS, mode=0o700, exist_ok=True)
    path = os.path.join(PASSWORDS, user)
    try:
        with open(path) as f:
            return f.read().strip()
    except FileNotFoundError:
        pass
    # Written aside, then linked into place: a run that comes second finds the whole file, or makes none.
    aside = f"{path}.{os.getpid()}"
    fd = os.open(aside, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(secrets.token_urlsafe(12) + "\n")
    try:
        os.link(aside, path)
    except FileExistsError:
        pass
    finally:
        os.unlink(aside)
    with open(path) as f:
        return f.read().strip()


def _run_locked(argv, **kwargs):
    """A program that edits /etc/passwd or /etc/shadow, which another run may hold locked for a moment."""
    for _ in range(50):
        proc = subprocess.run(argv, capture_output=True, text=True, timeout=30, **kwargs)
        if proc.returncode == 0 or "lock" not in proc.stderr:
            return proc
        time.sleep(0.1)
    return proc


def make_user(user=USER, shell=SHELL):
    """A test user with bash (or `shell`) as its shell, made once (the root is cached between runs), with the
    password of user_password(); returns that password."""
    need(USERADD, USERMOD, CHPASSWD, shell)
    password = user_password(user)
    try:
        if pwd.getpwnam(user).pw_shell != shell:  # made by an older run with /bin/sh
            _run_locked([USERMOD, "-s", shell, user]).check_returncode()
    except KeyError:
        made = _run_locked([USERADD, "-m", "-s", shell, user])
        if made.returncode != 0:
            pwd.getpwnam(user)  # another run made it in the meantime, or the error stands
    # On standard input, so that the password is in no argument list. The same for every run.
    _run_locked([CHPASSWD], input=f"{user}:{password}\n").check_returncode()
    return password


def assert_hidden(secret, text, where):
    """Fails if secret is in text. pytest must not render the check: its explanation of a failed
    `assert secret not in text` quotes the text, and -l (--showlocals) prints a frame's variables; so no
    assert, and no traceback."""
    if secret in text:
        pytest.fail(f"the password shows in {where}", pytrace=False)


def descendants(pid):
    """All descendants of pid, from /proc: the per-connection servers, logins and shells."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    # The command name is in parentheses and may hold spaces: the fields after it are plain.
                    parents.setdefault(int(f.read().rpartition(")")[2].split()[1]), []).append(int(entry))
            except (OSError, IndexError, ValueError):
                continue
    found, todo = [], [pid]
    while todo:
        for child in parents.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def alive(pid):
    """Whether pid runs: a zombie has ended, and only waits to be reaped."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()[0] != "Z"
    except OSError:
        return False


def _signal(pids, sig):
    for pid in pids:
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass


class Server:
    """A server process started in the foreground; `log` holds what it wrote to stderr."""

    def __init__(self, name, argv, port, directory):
        self.name, self.port, self.directory = name, port, directory
        self.log = directory / f"{name}.log"
        with open(self.log, "wb") as log:
            # A clean environment: nothing of the test run's (a preloaded runtime, say) reaches the logins.
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                         env={"PATH": PATH, "LANG": "C.UTF-8"},
                                         start_new_session=True)
        try:
            self._wait_listening()
        except BaseException:
            self.stop()
            raise

    def _wait_listening(self):
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                pytest.skip(f"{self.name} exited with {self.proc.returncode} on start: {self.log_text()[-500:]}")
            try:
                socket.create_connection((HOST, self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        pytest.skip(f"{self.name} did not listen on {HOST}:{self.port} within {START_TIMEOUT} s")

    def log_text(self):
        return self.log.read_text(errors="replace")

    def drop_connections(self):
        """Ends every connection by killing what the server forked for it; the server keeps listening."""
        children = descendants(self.proc.pid)
        _signal(children, signal.SIGKILL)
        return children

    def stop(self):
        pids = {self.proc.pid}
        try:
            pids.add(int((self.directory / f"{self.name}.pid").read_text()))
        except (OSError, ValueError):
            pass  # not written yet
        children = [child for pid in pids for child in descendants(pid)]
        _signal(pids, signal.SIGTERM)
        _signal(children, signal.SIGKILL)
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=5)


def _keygen(path):
    subprocess.run([shutil.which("ssh-keygen", path=PATH), "-q", "-t", "ed25519", "-N", "", "-f", str(path)],
                   check=True, capture_output=True, timeout=30)


def start_sshd(directory, method="password", users=(USER,), options=()):
    """sshd offering one way to give a password: "password", or "keyboard-interactive" (through PAM);
    `options`: further lines of its configuration (e.g. "MaxStartups 100" for many logins at once).

    Beside it in directory: known_hosts with its key, known_hosts_changed with another key for the same
    address (what a client sees after the server's key changed), and known_hosts_empty (a first connection)."""
    need(SSHD, "ssh-keygen")
    need_terminals()
    # sshd's privilege-separation directory, which a fresh root lacks.
    os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
    key = directory / "host_ed25519"
    _keygen(key)
    _keygen(directory / "other_ed25519")
    port = free_port()
    config = directory / "sshd_config"
    kbd = method == "keyboard-interactive"
    config.write_text(
        f"ListenAddress {HOST}\n"
        f"Port {port}\n"
        f"HostKey {key}\n"
        f"PidFile {directory / 'sshd.pid'}\n"
        f"PasswordAuthentication {'no' if kbd else 'yes'}\n"
        f"KbdInteractiveAuthentication {'yes' if kbd else 'no'}\n"
        "PubkeyAuthentication no\n"
        "UsePAM yes\n"
        "PermitRootLogin no\n"
        f"AllowUsers {' '.join(users)}\n"
        # Long enough for three wrong passwords with PAM's delays; short enough that nothing lingers.
        "LoginGraceTime 30\n"
        "UseDNS no\n"
        + "".join(f"{option}\n" for option in options)
    )
    # The client trusts exactly this key: no host-key question, no "Permanently added" warning.
    (directory / "known_hosts").write_text(f"[{HOST}]:{port} {(directory / 'host_ed25519.pub').read_text()}")
    (directory / "known_hosts_changed").write_text(
        f"[{HOST}]:{port} {(directory / 'other_ed25519.pub').read_text()}")
    (directory / "known_hosts_empty").write_text("")
    server = Server("sshd", [SSHD, "-D", "-e", "-f", str(config)], port, directory)
    server.method = method
    server.known_hosts = directory / "known_hosts"
    # Client options (-o): this server's key only, its method only, a bounded connect.
    server.client_options = [f"UserKnownHostsFile={server.known_hosts}", "GlobalKnownHostsFile=/dev/null",
                             "StrictHostKeyChecking=yes", f"PreferredAuthentications={method}",
                             "ConnectTimeout=10"]
    try:
        _probe(server)
    except BaseException:
        server.stop()
        raise
    return server


def _probe(server):
    """One connection that gives up before any password. sshd runs each connection's preauth side in a
    seccomp sandbox, which an emulator (qemu 11's user mode) may refuse: sshd listens, and every connection
    dies at once. That cause is a skip; any other failure here is the server's fault."""
    options = [arg for option in server.client_options for arg in ("-o", option)]
    proc = subprocess.run([shutil.which("ssh", path=PATH) or "ssh", "-F", "/dev/null", *options,
                           "-o", "BatchMode=yes", "-p", str(server.port), "-l", USER, HOST, "true"],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30,
                          env={"PATH": PATH, "LANG": "C.UTF-8"})
    if "Permission denied" in proc.stderr:
        return  # authentication was reached
    log = server.log_text()
    # Under emulation the filter may also be installed and then kill the process (its architecture is not
    # the kernel's): SIGSYS, signal 31.
    refused = r"sandbox|seccomp|signal 31|SIGSYS|Bad system call"
    if EMULATED or re.search(refused, log, re.IGNORECASE):
        lines = [line for line in log.splitlines() if re.search(refused + "|fatal", line, re.IGNORECASE)]
        pytest.skip(f"sshd refuses connections here{' (emulated)' if EMULATED else ''}: "
                    f"{'; '.join(lines[-3:]) or proc.stderr.strip()[-300:]}")
    raise RuntimeError(f"sshd on port {server.port} did not reach authentication: {proc.stderr.strip()[-300:]}\n"
                       f"{log[-1000:]}")


# What an OpenSSH client of 9.5 or later wants in order to send each key at once, not in ticks of 20 ms.
KEYSTROKES = "ObscureKeystrokeTiming=no"


def keystroke_options():
    """The client options (-o) that send typed input at once, where the system's ssh knows them."""
    return [KEYSTROKES] if ssh_knows(KEYSTROKES, shutil.which("ssh", path=PATH) or "ssh") else []


def ssh_argv(server, user=USER, known_hosts=None, ask=False):
    """The ssh command for server: no user or system configuration, typed input sent at once; known_hosts
    (default: the server's key only); ask: a first connection's question instead of refusing an unknown key."""
    options = [option for option in server.client_options
               if not option.startswith(("UserKnownHostsFile=", "StrictHostKeyChecking="))]
    options += [f"UserKnownHostsFile={known_hosts or server.known_hosts}",
                f"StrictHostKeyChecking={'ask' if ask else 'yes'}", *keystroke_options()]
    return ["ssh", "-F", "/dev/null", *(arg for option in options for arg in ("-o", option)),
            "-p", str(server.port), "-l", user, HOST]


def telnet_argv(port):
    return ["telnet", HOST, str(port)]


# A client's environment: nothing of the test run's; a terminal type whose prompts carry escape sequences.
CLIENT_ENV = {"PATH": PATH, "LANG": "C.UTF-8", "TERM": "vt100", "HOME": os.environ.get("HOME", "/root")}


def start_inetd(directory):
    need(INETD, TELNETD, "login")
    need_terminals()
    port = free_port()
    config = directory / "inetd.conf"
    config.write_text(f"{HOST}:{port} stream tcp nowait root {TELNETD} telnetd\n")
    # In the foreground, so that its pid is ours to stop.
    return Server("inetd", [INETD, "--foreground", "--pidfile=" + str(directory / "inetd.pid"), str(config)],
                  port, directory)


class Client:
    """A client program on a pty. Everything it prints goes to a Watcher; events and bytes are kept."""

    def __init__(self, argv, timeout=20.0):
        pexpect = pytest.importorskip("pexpect")
        need(argv[0])
        self._pexpect = pexpect
        env = {"PATH": PATH, "LANG": "C.UTF-8", "TERM": "dumb",
               "HOME": os.environ.get("HOME", "/root")}
        self.child = pexpect.spawn(argv[0], argv[1:], env=env, timeout=timeout)
        self.watcher = Watcher()
        self.events = []
        self.raw = bytearray()
        self.closed = False
        self._seen = 0
        self._typed_at = 0  # where the output stood when the last input was typed
        self._timeout = timeout
        self._deadline = time.monotonic() + timeout

    def _read(self):
        """One chunk of output into the Watcher; at the end, the Watcher's close."""
        remaining = self._deadline - time.monotonic()
        try:
            if remaining <= 0:
                raise self._pexpect.TIMEOUT("")
            data = self.child.read_nonblocking(4096, timeout=remaining)
        except self._pexpect.TIMEOUT:
            raise AssertionError(f"the session took over {self._timeout} s; output:\n{self.transcript()}") from None
        except self._pexpect.EOF:
            self.events += self.watcher.close()
            self.closed = True
            return
        self.raw += data
        self.events += self.watcher.feed(data)

    def until(self, *names):
        """Reads until one of names fires; returns that event. Fails on the end of the output."""
        while True:
            for event in self.events[self._seen:]:
                self._seen += 1
                if event.name in names:
                    return event
            if self.closed:
                raise AssertionError(f"the output ended without {names}:\n{self.transcript()}")
            self._read()

    def until_output(self, marker):
        """Reads until marker (bytes) is in the output that followed the last input."""
        while self.raw.find(marker, self._typed_at) < 0:
            if self.closed:
                raise AssertionError(f"the output ended without {marker!r}:\n{self.transcript()}")
            self._read()

    def until_end(self):
        while not self.closed:
            self._read()
        self.child.close()
        return self.child.exitstatus

    def send(self, text):
        """Types text and Return."""
        self._typed_at = len(self.raw)
        self.child.send(text + "\r")

    def names(self):
        return [event.name for event in self.events]

    def transcript(self):
        return bytes(self.raw).decode(errors="replace")

    def stop(self):
        if self.child.isalive():
            self.child.terminate(force=True)
        self.child.close()


# The project's own router CLI (tests/device.py), for the sessions' tests.
DEVICE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "device.py")


def device_argv(config, mode="pty", quiet=False):
    """The command that runs the device: on a pty ("pty" or "console"), or on a socket ("telnet")."""
    argv = [sys.executable, DEVICE, "--mode", mode, "--config", os.path.abspath(config)]
    return argv + ["--quiet-console"] if quiet else argv


def start_edge_device(directory, username, password, enable_secret):
    """The device "edge1" as inetd's telnet service, its `show slow` a line a second for 100 s; `config` is
    its configuration file's path, for the device on a pty."""
    config = directory / "device.json"
    config.write_text(json.dumps({"hostname": "edge1", "username": username, "password": password,
                                  "enable_secret": enable_secret, "slow_lines": 100, "slow_seconds": 100.0}))
    server = start_device_inetd(directory, config)
    server.config = config
    return server


def start_device_inetd(directory, config):
    """inetd on a free port of 127.0.0.1 running the device as its telnet service, one per connection.
    The device needs no pty; the telnet client that talks to it does."""
    need(INETD)
    need_terminals()
    port = free_port()
    inetd_config = directory / "device-inetd.conf"
    # inetd splits the line on blanks: the paths must hold none.
    argv = device_argv(config, "telnet")
    if any(re.search(r"\s", arg) for arg in argv):
        pytest.skip(f"a path with blanks cannot go into inetd's configuration: {argv}")
    # The program, then its whole argv: the interpreter finds its venv from its own argv[0].
    inetd_config.write_text(f"{HOST}:{port} stream tcp nowait root {argv[0]} {' '.join(argv)}\n")
    return Server("device-inetd", [INETD, "--foreground", "--pidfile=" + str(directory / "device-inetd.pid"),
                                   str(inetd_config)], port, directory)


# Users of the login tests: one whose profile prints failure texts, one whose home is missing, one whose
# password has expired (each run expires it again), one that may not log in, and a sudoers rule for the
# first user (which asks for the password).
USER_NOISY = "kavriltest3"
USER_HOMELESS = "kavriltest4"
USER_EXPIRED = "kavriltest5"
USER_NOLOGIN = "kavriltest6"  # nologin's: "This account is currently not available."
NOLOGIN = "/usr/sbin/nologin"
NOISY_PROFILE = ("printf 'ssh: connect to host db port 5432: Connection refused\\n'\n"
                 "printf -- '-bash: /etc/kavril-motd: Permission denied\\n'\n")
SUDOERS = "/etc/sudoers.d/kavril-tests"


def _write_if_changed(path, text, mode=0o644):
    """Written aside and renamed, only when it differs: concurrent runs see the old file or the new."""
    try:
        with open(path) as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    aside = f"{path}.{os.getpid()}"
    with open(aside, "w") as f:
        f.write(text)
    os.chmod(aside, mode)
    os.replace(aside, path)


def make_login_users():
    """The users above, made or brought back to their state; returns their passwords by name."""
    need("chage")
    passwords = {user: make_user(user) for user in (USER_NOISY, USER_EXPIRED)}
    passwords[USER_NOLOGIN] = make_user(USER_NOLOGIN, NOLOGIN)
    home = pwd.getpwnam(USER_NOISY).pw_dir
    _write_if_changed(os.path.join(home, ".bash_profile"), NOISY_PROFILE)
    # A home the user may not enter (under the root-only directory of the passwords): sshd's
    # "Could not chdir to home directory ...: Permission denied".
    home = os.path.join(PASSWORDS, USER_HOMELESS)
    try:
        if pwd.getpwnam(USER_HOMELESS).pw_dir != home:
            _run_locked([USERMOD, "-d", home, USER_HOMELESS]).check_returncode()
    except KeyError:
        made = _run_locked([USERADD, "-M", "-d", home, "-s", SHELL, USER_HOMELESS])
        if made.returncode != 0:
            pwd.getpwnam(USER_HOMELESS)
    passwords[USER_HOMELESS] = user_password(USER_HOMELESS)
    _run_locked([CHPASSWD], input=f"{USER_HOMELESS}:{passwords[USER_HOMELESS]}\n").check_returncode()
    _run_locked(["/usr/bin/chage", "-d", "0", USER_EXPIRED]).check_returncode()
    if os.path.isdir(os.path.dirname(SUDOERS)):
        _write_if_changed(SUDOERS, f"Defaults:{USER} lecture=never\n{USER} ALL=(ALL) ALL\n", 0o440)
    return passwords
