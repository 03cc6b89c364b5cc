"""kavril.session over ssh to a real sshd on 127.0.0.1 (the tests' servers,
tests/servers.py), beside peers doing the same job: pexpect's pxssh, scrapli
(its system and asyncssh transports) and plain asyncssh.

    python bench/over_ssh.py [--quick]

1. run() of a short command, again and again after the login; pxssh's
   sendline() and prompt(); for reference, sendline() and
   expect("shell_prompt", settle=0.3).
2. run("seq 1 100000"); pexpect's sendline() and expect_exact() of its prompt,
   then `before`. Both outputs are checked line by line.
3. The login: Session.spawn(ssh).login() beside scrapli's system transport
   open(); over asyncssh, an AsyncSession on a shell to its first prompt
   beside scrapli's asyncssh transport open().
4. A fleet: many AsyncSessions over asyncssh at once (100; --quick: 10), each
   logging in and running 5 commands, wall and CPU time beside the floor
   (asyncssh on a pty, each output read to the prompt by a loop written by
   hand), scrapli's async driver on its asyncssh transport, netmiko in as
   many threads (not with --quick: its logins take 10 s), asyncssh's
   conn.run() of the same commands (no pty), and
   kavril on through su to the second user.

Times only: nothing here asserts a speed. What each side read is checked,
and a wrong output of kavril's ends the run with an error.
"""

import argparse
import asyncio
import contextlib
import os
import pathlib
import pwd
import re
import resource
import statistics
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.append(str(HERE.parent / "tests"))

import pytest  # noqa: E402  (servers.py skips through it)

import servers  # noqa: E402
from servers import CLIENT_ENV, HOST, USER, USER2, make_user, ssh_argv, start_sshd  # noqa: E402
from kavril.session import AsyncSession, Session  # noqa: E402

SETTLE = 0.3  # what the reference waits after a prompt, as the live tests do
SEQ = 100_000
COMMANDS = ("echo kavril-bench", "id -un", "seq 1 3", "pwd", "uname -s")
# Enough for every session of part 4 to be let in at once: sshd's default
# (10:30:100) starts dropping unauthenticated connections past 10.
SSHD_OPTIONS = ("MaxStartups 200", "PerSourcePenalties no")
# Escape sequences: CSI, and OSC up to BEL or ST (bash's bracketed paste, systemd's OSC 3008).
ESCAPES = re.compile(rb"\x1b(?:\[[0-?]*[ -/]*[@-~]|\][^\x07\x1b]*(?:\x07|\x1b\\)|[@-Z\\-_])")


class Wrong(Exception):
    """kavril read something other than what the command printed."""


def lines_of(data):
    """The text lines of terminal output (bytes), escape sequences and CRs
    dropped, empty lines left out."""
    text = ESCAPES.sub(b"", data).replace(b"\r", b"").decode(errors="replace")
    return [line for line in text.split("\n") if line]


def check(what, got, expected):
    if got != expected:
        shown = got if len(got) < 10 else [*got[:3], "...", *got[-3:]]
        raise Wrong(f"{what}: read {len(got)} words {shown!r}, not the {len(expected)} expected")


def seconds(value):
    return f"{value:.2f} s"


def peer(measure, secret):
    """A peer's figure; its absence or failure becomes the figure's text
    (the password never shows)."""
    try:
        return measure()
    except ImportError as exc:
        return f"left out, {exc.name or 'its module'} is not installed"
    except Exception as exc:  # noqa: BLE001  (a peer's fault is reported, not raised)
        message = " ".join(str(exc).split())[:200].replace(secret, "***")
        return f"failed: {type(exc).__name__}: {message}"


def options_of(server):
    """The server's client options as ssh's -o arguments, typed input sent at once as kavril's ssh sends it."""
    return [arg for option in server.client_options + servers.keystroke_options() for arg in ("-o", option)]


@contextlib.contextmanager
def client_term():
    # scrapli's system transport spawns ssh with this process's environment: the same TERM as the others'.
    before = os.environ.get("TERM")
    os.environ["TERM"] = CLIENT_ENV["TERM"]
    try:
        yield
    finally:
        if before is None:
            del os.environ["TERM"]
        else:
            os.environ["TERM"] = before


# -- logged-in clients

def kavril_ssh(server, password, ticks=False):
    """A Session on ssh(1), logged in; `ticks`: typed input sent in ssh's
    20 ms ticks (ObscureKeystrokeTiming left on)."""
    argv = ssh_argv(server)
    if ticks:
        at = argv.index(servers.KEYSTROKES)
        del argv[at - 1:at + 1]
    s = Session.spawn(argv, env=CLIENT_ENV)
    s.login(password=password)
    return s


def pxssh_ssh(server, password):
    from pexpect import pxssh

    options = dict(option.split("=", 1) for option in server.client_options + servers.keystroke_options())
    p = pxssh.pxssh(env=CLIENT_ENV, options=options, timeout=30)
    # -F /dev/null through cmd: pxssh's ssh_config wants a regular file.
    p.login(HOST, USER, password, port=server.port, cmd="ssh -F /dev/null")
    return p


def asyncssh_options(server, password):
    return dict(host=HOST, port=server.port, username=USER, password=password, client_keys=None,
                agent_path=None, preferred_auth="password", connect_timeout=10)


async def asyncssh_shell(asyncssh, server, password, learn=False):
    """An asyncssh connection, a shell on a pty and an AsyncSession on it, up to the first prompt
    (`learn`: by learn_prompt(), not login())."""
    conn = await asyncssh.connect(known_hosts=str(server.known_hosts), **asyncssh_options(server, password))
    process = await conn.create_process(term_type=CLIENT_ENV["TERM"], encoding=None)
    s = AsyncSession(process.stdout, process.stdin)
    await (s.learn_prompt() if learn else s.login())
    return conn, s


async def ended(conn, s):
    await s.close()
    conn.close()
    await conn.wait_closed()


# -- 1. short commands

def part_commands(server, password, count):
    with kavril_ssh(server, password) as s:
        start = time.perf_counter()
        for i in range(count):
            check(f"run('echo {i}')", s.run(f"echo {i}").output.split(), [str(i)])
        ours = seconds(time.perf_counter() - start)
        start = time.perf_counter()
        for i in range(count):
            s.sendline(f"echo {i}")
            s.expect("shell_prompt", settle=SETTLE)
        settled = time.perf_counter() - start
    ticks = "left out: ssh takes no ObscureKeystrokeTiming"
    if servers.keystroke_options():
        with kavril_ssh(server, password, ticks=True) as s:
            start = time.perf_counter()
            for i in range(count):
                check(f"run('echo {i}')", s.run(f"echo {i}").output.split(), [str(i)])
            ticks = seconds(time.perf_counter() - start)

    def theirs():
        p = pxssh_ssh(server, password)
        try:
            start = time.perf_counter()
            for i in range(count):
                p.sendline(f"echo {i}")
                if not p.prompt():
                    return "pxssh: no prompt within its timeout"
                if lines_of(p.before)[1:] != [str(i)]:
                    return f"pxssh read {lines_of(p.before)!r} for echo {i}"
            return seconds(time.perf_counter() - start)
        finally:
            p.close()

    print(f"run x{count} over ssh: kavril {ours}; pxssh {peer(theirs, password)}; "
          f"kavril expect+settle {seconds(settled)}; kavril with ssh's keystroke ticks on {ticks}")


# -- 2. a long output

def part_long_output(server, password):
    expected = [str(i) for i in range(1, SEQ + 1)]
    command = f"seq 1 {SEQ}"
    with kavril_ssh(server, password) as s:
        start = time.perf_counter()
        result = s.run(command)
        elapsed = time.perf_counter() - start
        if result.truncated:
            raise Wrong(f"run({command!r}): truncated")
        check(f"run({command!r})", result.output.split(), expected)
        ours = f"{seconds(elapsed)} ({len(result.output):,} characters of output, the same lines)"

    def theirs():
        p = pxssh_ssh(server, password)
        try:
            # pxssh's prompt as bash prints it (PS1='[PEXPECT]\$ ').
            start = time.perf_counter()
            p.sendline(command)
            p.expect_exact("[PEXPECT]$ ")
            elapsed = time.perf_counter() - start
            got = lines_of(p.before)[1:]  # after the echo of the command
            same = "the same lines" if got == expected else f"{len(got)} lines, not the same"
            return f"{seconds(elapsed)} ({len(p.before):,} bytes of before, {same})"
        finally:
            p.close()

    print(f"run({command!r}) over ssh: kavril {ours}; "
          f"pexpect sendline+expect_exact {peer(theirs, password)}")


# -- 3. the login

def median_of(count, once):
    return seconds(statistics.median(once() for _ in range(count)))


def part_login(server, password, count, known_hosts):
    def ours():
        start = time.perf_counter()
        s = kavril_ssh(server, password)
        elapsed = time.perf_counter() - start
        s.close()
        return elapsed

    def scrapli_system():
        from scrapli.driver.generic import GenericDriver

        def once():
            conn = GenericDriver(host=HOST, port=server.port, auth_username=USER, auth_password=password,
                                 auth_strict_key=True, ssh_known_hosts_file=str(server.known_hosts),
                                 transport="system", timeout_socket=10,
                                 transport_options={"open_cmd": options_of(server)})
            start = time.perf_counter()
            conn.open()
            elapsed = time.perf_counter() - start
            conn.close()
            return elapsed

        with client_term():
            return median_of(count, once)

    print(f"login over ssh, median of {count}: kavril Session.spawn(ssh).login() {median_of(count, ours)}; "
          f"scrapli system open() {peer(scrapli_system, password)}")

    try:
        import asyncssh
    except ImportError:
        print("login over asyncssh: left out, asyncssh is not installed")
        return

    async def ours_async(learn=False):
        start = time.perf_counter()
        conn, s = await asyncssh_shell(asyncssh, server, password, learn)
        elapsed = time.perf_counter() - start
        await ended(conn, s)
        return elapsed

    def scrapli_async():
        from scrapli.driver.generic import AsyncGenericDriver

        async def once():
            options = asyncssh_options(server, password)
            conn = AsyncGenericDriver(host=HOST, port=server.port, auth_username=USER, auth_password=password,
                                      auth_strict_key=True, ssh_known_hosts_file=str(known_hosts),
                                      transport="asyncssh", timeout_socket=10,
                                      transport_options={"asyncssh": {key: options[key] for key in (
                                          "client_keys", "preferred_auth", "connect_timeout")}})
            start = time.perf_counter()
            await conn.open()
            opened = time.perf_counter() - start
            await conn.get_prompt()
            prompted = time.perf_counter() - start
            await conn.close()
            return opened, prompted

        times = [asyncio.run(once()) for _ in range(count)]
        return (f"open() {seconds(statistics.median(t[0] for t in times))}, "
                f"open()+get_prompt() {seconds(statistics.median(t[1] for t in times))}")

    print(f"login over asyncssh, median of {count}: kavril AsyncSession to its first prompt "
          f"{median_of(count, lambda: asyncio.run(ours_async()))}, by learn_prompt() "
          f"{median_of(count, lambda: asyncio.run(ours_async(True)))}; scrapli asyncssh {peer(scrapli_async, password)}")


# -- 4. many sessions at once: a fleet

def expected_outputs(user):
    return [["kavril-bench"], [user], ["1", "2", "3"], [pwd.getpwnam(user).pw_dir], ["Linux"]]


def timed(run):
    """(wall seconds, CPU seconds of this process, its threads included, what run() returned)."""
    wall, cpu = time.perf_counter(), time.process_time()
    result = run()
    return time.perf_counter() - wall, time.process_time() - cpu, result


def wrongs(results):
    """The first of the results that is not None (what a client read wrong), with their count."""
    wrong = [r for r in results if r is not None]
    return f"{len(wrong)} wrong: {wrong[0]}" if wrong else None


def read_wrong(text, expected, command):
    """What a peer read wrong: None where the words of `text`, escape
    sequences left out, hold those expected in a row (a peer may keep bash's
    prompt or echo around them)."""
    got = " ".join(lines_of(text.encode())).split()
    if any(got[at:at + len(expected)] == expected for at in range(len(got))):
        return None
    return f"read {got[-8:]!r} for {command!r}"


def part_many(server, password, password2, count, known_hosts, quick=False):
    try:
        import asyncssh
    except ImportError:
        print(f"{count} sessions over asyncssh at once: left out, asyncssh is not installed")
        return
    descriptors(8 * count)
    commands = COMMANDS

    async def ours(through_su):
        conn, s = await asyncssh_shell(asyncssh, server, password)
        try:
            user = USER
            if through_su:
                user = USER2
                await s.elevate(f"su - {USER2}", password2)
            for command, expected in zip(commands, expected_outputs(user)):
                check(f"run({command!r})", (await s.run(command)).output.split(), expected)
        finally:
            await ended(conn, s)

    async def floor():
        # The same shell on a pty, read by hand: each command's output to the line ending in bash's "$ ".
        async with asyncssh.connect(known_hosts=str(server.known_hosts),
                                    **asyncssh_options(server, password)) as conn:
            process = await conn.create_process(term_type=CLIENT_ENV["TERM"], encoding=None)
            read = bytearray()
            while not read.endswith(b"$ "):
                read += await process.stdout.read(4096)
            for command, expected in zip(commands, expected_outputs(USER)):
                process.stdin.write(command.encode() + b"\n")
                read.clear()
                while not read.endswith(b"$ "):
                    read += await process.stdout.read(4096)
                got = " ".join(lines_of(bytes(read))[1:-1]).split()  # the echo and the prompt left out
                if got != expected:
                    return f"read {got!r} for {command!r}"
            process.stdin.write(b"exit\n")
        return None

    async def plain():
        async with asyncssh.connect(known_hosts=str(server.known_hosts),
                                    **asyncssh_options(server, password)) as conn:
            for command, expected in zip(commands, expected_outputs(USER)):
                got = (await conn.run(command, check=True)).stdout.split()
                if got != expected:
                    return f"read {got!r} for {command!r}"
        return None

    async def scrapli():
        from scrapli.driver.generic import AsyncGenericDriver

        options = asyncssh_options(server, password)
        conn = AsyncGenericDriver(host=HOST, port=server.port, auth_username=USER, auth_password=password,
                                  auth_strict_key=True, ssh_known_hosts_file=str(known_hosts),
                                  transport="asyncssh", timeout_socket=10,
                                  transport_options={"asyncssh": {key: options[key] for key in (
                                      "client_keys", "preferred_auth", "connect_timeout")}})
        await conn.open()
        try:
            for command, expected in zip(commands, expected_outputs(USER)):
                wrong = read_wrong((await conn.send_command(command)).result, expected, command)
                if wrong:
                    return wrong
        finally:
            await conn.close()
        return None

    def netmiko():
        from netmiko import ConnectHandler

        conn = ConnectHandler(device_type="linux", host=HOST, port=server.port, username=USER, password=password,
                              use_keys=False, allow_agent=False, conn_timeout=20, timeout=60)
        try:
            for command, expected in zip(commands, expected_outputs(USER)):
                # Its own prompt search trips on the shell integration's marks, which change at each prompt.
                wrong = read_wrong(conn.send_command(command, expect_string=r"\$ "), expected, command)
                if wrong:
                    return wrong
        finally:
            conn.disconnect()
        return None

    async def at_once(one):
        return await asyncio.gather(*(one() for _ in range(count)))

    def threads(one):
        from concurrent.futures import ThreadPoolExecutor

        with ThreadPoolExecutor(count) as pool:
            return list(pool.map(lambda _: one(), range(count)))

    base = timed(lambda: wrongs(asyncio.run(at_once(floor))))
    rows = [("kavril: AsyncSession, login() and run()s", timed(lambda: asyncio.run(at_once(lambda: ours(False))))),
            ("floor: asyncssh on a pty, read to the prompt by hand", base)]

    def measured(run):
        return lambda: timed(run)

    for what, run in [("scrapli AsyncGenericDriver, asyncssh transport",
                       measured(lambda: wrongs(asyncio.run(at_once(scrapli))))),
                      (f"netmiko ConnectHandler, {count} threads",
                       # Each of its logins waits about 10 s here, however few there are.
                       (lambda: "left out with --quick") if quick else measured(lambda: wrongs(threads(netmiko)))),
                      ("asyncssh conn.run(), no pty or login shell", measured(lambda: wrongs(asyncio.run(at_once(plain))))),
                      ("kavril through su by elevate()", measured(lambda: asyncio.run(at_once(lambda: ours(True)))))]:
        rows.append((what, peer(run, password)))
    print(f"{count} sessions over ssh to sshd at once, login and {len(commands)} commands each "
          f"({', '.join(commands)}); CPU is this process's, its threads included; a peer's output is right "
          f"where it holds the command's")
    print()
    print("| client | wall | CPU | wall / floor | CPU / floor |")
    print("|---|---:|---:|---:|---:|")
    for what, figure in rows:
        if isinstance(figure, str):
            print(f"| {what} | {figure} | | | |")
            continue
        wall, cpu, wrong = figure
        note = f" ({wrong})" if isinstance(wrong, str) else ""
        print(f"| {what}{note} | {seconds(wall)} | {seconds(cpu)} | {wall / base[0]:.2f}x | {cpu / base[1]:.2f}x |")


def descriptors(count):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count), hard))


# -- the whole

def ssh_version():
    proc = subprocess.run([servers.SSHD, "-V"], capture_output=True, text=True, timeout=10)
    return (proc.stderr or proc.stdout).strip().split(",")[0]


def report(workdir, quick):
    """Prints the figures; a part left out says why in one line."""
    runs, logins, sessions = (5, 3, 10) if quick else (20, 10, 100)
    print("kavril.session over ssh to sshd on 127.0.0.1, beside pxssh, scrapli and asyncssh")
    if os.geteuid() != 0:
        print("left out: not root (the test users and sshd need root)")
        return
    try:
        password, password2 = make_user(), make_user(USER2)
        server = start_sshd(workdir, options=SSHD_OPTIONS)
    except pytest.skip.Exception as skip:
        print(f"left out: {skip}")
        return
    try:
        print(f"server: {ssh_version()}")
        # scrapli's asyncssh transport looks the host up by its address alone, without the port.
        known_hosts = workdir / "known_hosts_by_address"
        # Its parser takes lines of three fields: no comment after the key.
        key = (workdir / "host_ed25519.pub").read_text().split()[:2]
        known_hosts.write_text(f"{HOST} {' '.join(key)}\n")
        print()
        part_commands(server, password, runs)
        part_long_output(server, password)
        part_login(server, password, logins, known_hosts)
        part_many(server, password, password2, sessions, known_hosts, quick)
    finally:
        server.stop()


def main():
    import tempfile

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small counts: check that it runs")
    opts = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        report(pathlib.Path(tmp), opts.quick)


if __name__ == "__main__":
    main()
