"""The kavril command: the options and inventories it refuses, each host's
block and the summary, the JSON, the exit statuses; against the scripted
device over telnet and on a pty, and a port nothing listens on; and in a
real terminal (tmux): the progress display, colour and Ctrl-C."""

import importlib.util
import json
import os
import re
import secrets
import shutil
import signal
import stat
import subprocess
import sys
import time

import pytest
import yaml

from conftest import LIVE, PYTHON_PARTS
from servers import HOST, PATH, alive, descendants, device_argv, free_port, need, need_terminals, start_edge_device

from kavril import cli

KAVRIL = os.path.join(os.path.dirname(sys.executable), "kavril")
EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")
USERNAME, PASSWORD, ENABLE = "admin", "cl1-pass", "cl1-enable"
ESCAPE = re.compile(r"\x1b")


def live(test):
    """Marks a test of real far ends as the other live tests are."""
    for mark in LIVE:
        test = mark(test)
    return test


# The passwords reach the command as the inventories say they should: by
# environment variable (one written in the file is warned about).
SECRETS = {"KAVRIL_TEST_PASSWORD": PASSWORD, "KAVRIL_TEST_ENABLE": ENABLE, "KAVRIL_TEST_WRONG": "not-it"}
WRONG = {"password_env": "KAVRIL_TEST_WRONG"}


def kavril(*args, env=None, **kwargs):
    # A scheduler that is not there is given up on in seconds, not Dask's 30.
    full = {**os.environ, **SECRETS, "DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": "5s", **(env or {})}
    return subprocess.run([KAVRIL, *args], capture_output=True, text=True, timeout=300, env=full, **kwargs)


def inventory(path, hosts, **common):
    """An inventory file: `hosts` maps a name to its vars, `common` the vars of all."""
    path.write_text(yaml.safe_dump({"all": {"vars": common, "hosts": hosts}}))
    return str(path)


def blocks(out):
    """Each host's lines, by its name, from its "==> name: ..." line to the
    next, or to the summary's first table."""
    found, name = {}, None
    for line in out.splitlines():
        head = re.match(r"==> (\S+): ", line)
        if head:
            name = head.group(1)
            assert name not in found, f"{name} shown twice"
            found[name] = [line]
        elif re.match(r"\d+ hosts in ", line):
            break
        elif name is not None:
            found[name].append(line)
    for lines in found.values():
        while not lines[-1].strip():
            lines.pop()
    return found


@pytest.mark.parametrize(("args", "message"), [
    (["run", "-i", "{missing}", "--", "show version"], "{missing}: cannot read the inventory: No such file"),
    (["run", "-i", "{broken}", "--", "show version"], "{broken}:3: malformed YAML"),
    (["login", "-i", "{odd}"], "{odd}:"),
    (["login", "-i", "{good}", "-l", "nothing*"], "--limit: "),
    (["run", "-i", "{good}", "--forks", "0", "--", "x"], "--forks: must be 1 or more, not 0"),
    (["run", "-i", "{good}", "--timeout", "soon", "--", "x"], "--timeout: not a number: 'soon'"),
    (["run", "-i", "{good}", "--connect-rate", "-1", "--", "x"], "--connect-rate: must be 0 (unpaced) or more"),
    (["run", "-i", "{good}", "--retries", "-1", "--", "x"], "--retries: must be 0 or more"),
    (["run", "-i", "{good}", "--bogus", "--", "x"], "unrecognized arguments: --bogus"),
    (["run", "--", "show version"], "the following arguments are required: -i/--inventory"),
    (["run", "-i", "{good}"], "the following arguments are required: CMD"),
    (["frobnicate"], "invalid choice: 'frobnicate'"),
    (["config", "-i", "{good}"], "config: give -f FILE or LINEs, not both or neither"),
    (["config", "-i", "{good}", "-f", "{missing}", "hostname x"], "config: give -f FILE or LINEs"),
    (["config", "-i", "{good}", "-f", "{missing}"], "{missing}: No such file or directory"),
    (["login", "-i", "{good}", "--dask", "127.0.0.1:1", "--ask-pass"],
     "--ask-pass cannot go with --dask: a password typed here stays in this process"),
    (["login", "-i", "{good}", "--logs-back", "--logs", "{missing}"], "--logs-back goes with --dask and --logs DIR"),
    (["login", "-i", "{good}", "--logs-back", "--dask", "127.0.0.1:1"], "--logs-back goes with --dask and --logs"),
    (["login", "-i", "{good}", "--dask", f"tcp://{HOST}:{free_port()}"],
     "cannot reach the Dask scheduler" if importlib.util.find_spec("distributed") else "needs Dask's distributed"),
])
@PYTHON_PARTS
def test_bad_input_is_one_line_and_exit_1(args, message, tmp_path):
    paths = {"missing": str(tmp_path / "missing.yaml"), "broken": str(tmp_path / "broken.yaml"),
             "odd": str(tmp_path / "odd.yaml"), "good": str(tmp_path / "good.yaml")}
    (tmp_path / "broken.yaml").write_text("all:\n  hosts:\n    r1: {port: 1]]\n    r2:\n")
    inventory(tmp_path / "odd.yaml", {"r1": {"transport": "pigeon"}})
    inventory(tmp_path / "good.yaml", {"r1": None}, transport="telnet", host=HOST, port=free_port())
    proc = kavril(*[a.format(**paths) for a in args], stdin=subprocess.DEVNULL)
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr.startswith("kavril: ") and proc.stderr.count("\n") == 1, proc.stderr
    assert message.format(**paths) in proc.stderr


@PYTHON_PARTS
def test_match_is_kavril_match():
    script = os.path.join(os.path.dirname(sys.executable), "kavril-match")
    for args in (["--file", os.path.join(EXAMPLES, "login.txt")], ["--basic", "--host", "x"], ["nothing here"]):
        ours = kavril("match", *args)
        theirs = subprocess.run([script, *args], capture_output=True, text=True, timeout=60)
        assert (ours.returncode, ours.stdout, ours.stderr) == (theirs.returncode, theirs.stdout, theirs.stderr)
    assert [kavril("match", *args).returncode for args in (["Password: "], ["hello"], [])] == [0, 1, 2]


@PYTHON_PARTS
def test_rich_is_loaded_by_the_command_alone():
    code = ("import sys, kavril.fleet, kavril.session, kavril.cli; "
            "print(sorted(m for m in sys.modules if m.split('.')[0] == 'rich'))")
    assert subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                          timeout=60).stdout == "[]\n"


@PYTHON_PARTS
def test_the_inventory_notices_are_one_line_each(tmp_path):
    path = inventory(tmp_path / "inv.yaml", {"r1": {"password": "in-the-file"}, "r2": {"platform": "ios"}},
                     transport="telnet", host=HOST, port=free_port(), ansible_network_os="acme.os")
    proc = kavril("login", "-i", path, stdin=subprocess.DEVNULL)
    notices = proc.stderr.splitlines()
    assert proc.returncode == 2 and len(notices) == 2 and "in-the-file" not in proc.stderr + proc.stdout
    assert notices[0].startswith(f"kavril: warning: {path}: a password is written in the inventory")
    assert notices[1].startswith(f"kavril: warning: {path}: ansible_network_os 'acme.os' is no platform")


# Against the scripted device.

@pytest.fixture(scope="module")
def device(tmp_path_factory):
    server = start_edge_device(tmp_path_factory.mktemp("cli-device"), USERNAME, PASSWORD, ENABLE)
    yield server
    server.stop()


def telnet_inventory(path, device, hosts):
    return inventory(path, hosts, transport="telnet", host=HOST, port=device.port, username=USERNAME,
                     password_env="KAVRIL_TEST_PASSWORD")


@live
def test_run_shows_each_host_whole_then_the_summary(device, tmp_path):
    path = telnet_inventory(tmp_path / "inv.yaml", device, {
        "r1": {"elevate": {"command": "enable", "password_env": "KAVRIL_TEST_ENABLE"}}, "r2": None,
        "wrong": WRONG, "nobody": {"port": free_port()}})
    results, logs = tmp_path / "out.jsonl", tmp_path / "logs"
    # r2 is not elevated: the device refuses its second command.
    # FORCE_COLOR is for terminals only: a pipe gets no escapes whatever it says.
    proc = kavril("run", "-i", path, "--json", str(results), "--logs", str(logs), "--timeout", "20", "--",
                  "show version", "show running-config", env={"FORCE_COLOR": "1"})
    assert (proc.returncode, proc.stderr) == (2, "")
    assert not ESCAPE.search(proc.stdout)
    shown = blocks(proc.stdout)
    assert set(shown) == {"r1", "r2", "wrong", "nobody"}
    r1 = shown["r1"]
    assert re.fullmatch(r"==> r1: ok \(\d+\.\d\d s\)", r1[0])
    # Each command's output under it, the host's lines together.
    version, config = r1.index("$ show version"), r1.index("$ show running-config")
    assert any("edge1 uptime is" in line for line in r1[version:config])
    assert any(line.startswith("hostname edge1") for line in r1[config:])
    assert r1[-1] == f"transcript: {logs / 'r1.log'}"
    assert shown["wrong"][0].startswith("==> wrong: auth (") and "LoginFailed" in shown["wrong"][0]
    assert shown["nobody"][0].startswith("==> nobody: unreachable (")
    summary = proc.stdout[proc.stdout.index("4 hosts in "):]
    rows = {tuple(line.split()[:2]) for line in summary.splitlines()}
    assert {("ok", "1"), ("failed", "1"), ("auth", "1"), ("unreachable", "1")} <= rows
    assert not {row for row in rows if row[:1] in (("timeout",), ("error",))}
    not_ok = summary[summary.index("not ok"):summary.index("slowest")]
    assert re.search(r"wrong +auth +LoginFailed", not_ok) and re.search(r"nobody +unreachable +\S", not_ok)
    assert re.search(r"r2 +failed +show running-config: % Invalid input detected", not_ok)
    assert "r1" not in not_ok and len(re.findall(r"^ *\S+ +\d+\.\d\d *$", summary[summary.index("slowest"):],
                                                 re.M)) == 3
    # The JSON: a line per host, as each finished, private.
    assert stat.S_IMODE(os.stat(results).st_mode) == 0o600
    records = [json.loads(line) for line in results.read_text().splitlines()]
    assert {r["name"]: r["status"] for r in records} == {"r1": "ok", "r2": "failed", "wrong": "auth",
                                                         "nobody": "unreachable"}
    assert [r["name"] for r in records] == [name for name in shown]  # the same order as shown
    assert "edge1 uptime is" in records[[r["name"] for r in records].index("r1")]["results"][0]["output"]
    for name in ("r1", "wrong"):
        assert stat.S_IMODE(os.stat(logs / f"{name}.log").st_mode) == 0o600
    for text in (proc.stdout, results.read_text(), (logs / "r1.log").read_text(), (logs / "wrong.log").read_text()):
        assert PASSWORD not in text and ENABLE not in text and "not-it" not in text


@pytest.mark.parametrize(("args", "rc", "status", "reason"), [
    (["run", "--", "show version"], 0, "ok", ""),
    (["run", "--", "show bogus", "show version"], 2, "failed", "show bogus: % Invalid input detected at '^' marker."),
    (["config", "interface Loopback0", "description lab"], 0, "ok", ""),
    (["config", "-f", "{lines}"], 2, "failed",
     "line 3 'ip adress 192.0.2.9 255.255.255.255': % Invalid input detected at '^' marker."),
    (["login"], 0, "ok", ""),
    (["login", "-l", "wrong"], 2, "auth", "LoginFailed: "),
])
@live
def test_each_action_and_its_exit_status(args, rc, status, reason, device, tmp_path):
    path = telnet_inventory(tmp_path / "inv.yaml", device, {
        "r1": {"elevate": {"command": "enable", "password_env": "KAVRIL_TEST_ENABLE"}}, "wrong": WRONG})
    lines = tmp_path / "lines.txt"
    lines.write_text("interface Loopback0\n\n description lab\nip adress 192.0.2.9 255.255.255.255\n")
    limit = [] if "-l" in args else ["-l", "r1"]
    proc = kavril(args[0], "-i", path, *limit, "--json", str(tmp_path / "out.jsonl"),
                  *[a.format(lines=lines) for a in args[1:]])
    [record] = [json.loads(line) for line in (tmp_path / "out.jsonl").read_text().splitlines()]
    assert (proc.returncode, record["status"]) == (rc, status), proc.stdout
    assert record["reason"].startswith(reason) and bool(record["reason"]) == bool(reason)
    assert proc.stdout.startswith(f"==> {record['name']}: {status} (")
    if args[0] == "config":
        # A line's indent is kept, as a device's configuration shows it.
        assert record["config"]["applied"][:2] == ["interface Loopback0", " description lab" if "-f" in args
                                                   else "description lab"]
        assert "> interface Loopback0" in proc.stdout.splitlines()


@live
def test_a_closed_output_cancels_the_run_quietly(device, tmp_path):
    path = telnet_inventory(tmp_path / "inv.yaml", device, {"nobody": {"port": free_port()}, "slow": None})
    with subprocess.Popen([KAVRIL, "run", "-i", path, "--timeout", "5", "--", "show slow"], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env={**os.environ, **SECRETS}) as proc:
        assert proc.stdout.readline().startswith(b"==> nobody: unreachable (")
        proc.stdout.close()  # as `| head -1` does; the slow host's block comes after
        err = proc.stderr.read()
        assert (proc.wait(timeout=120), err) == (128 + signal.SIGPIPE, b"")


@live
def test_dask_runs_the_hosts_on_the_cluster_and_brings_the_transcripts_back(device, tmp_path, monkeypatch):
    distributed = pytest.importorskip("distributed")
    path = telnet_inventory(tmp_path / "inv.yaml", device, {"r1": None, "wrong": WRONG})
    logs, results = tmp_path / "logs", tmp_path / "out.jsonl"
    for name, value in SECRETS.items():  # the workers read them where they run
        monkeypatch.setenv(name, value)
    with distributed.LocalCluster(n_workers=1, processes=True, threads_per_worker=1, dashboard_address=":0",
                                  host=HOST) as cluster:
        proc = kavril("login", "-i", path, "--dask", cluster.scheduler_address, "--logs", str(logs), "--logs-back",
                      "--json", str(results))
    assert (proc.returncode, proc.stderr) == (2, "")
    records = {r["name"]: r for r in map(json.loads, results.read_text().splitlines())}
    assert {name: r["status"] for name, r in records.items()} == {"r1": "ok", "wrong": "auth"}
    assert stat.S_IMODE(os.stat(logs).st_mode) == 0o700 and sorted(os.listdir(logs)) == ["r1.log", "wrong.log"]
    for name, r in records.items():
        assert r["transcript"] == str(logs / f"{name}.log") and f"transcript: {logs / name}.log" in proc.stdout
        assert stat.S_IMODE(os.stat(r["transcript"]).st_mode) == 0o600
    assert "Username: " in (logs / "r1.log").read_text() and PASSWORD not in (logs / "r1.log").read_text()


@live
def test_ask_pass_is_the_password_of_hosts_without_one(device, tmp_path, monkeypatch, capsys):
    path = inventory(tmp_path / "inv.yaml", {"asked": None, "own": WRONG}, transport="telnet",
                     host=HOST, port=device.port, username=USERNAME)
    monkeypatch.setenv("KAVRIL_TEST_WRONG", "not-it")
    asked = []
    monkeypatch.setattr("getpass.getpass", lambda prompt: asked.append(prompt) or PASSWORD)
    rc = cli.main(["login", "-i", path, "--ask-pass", "--json", str(tmp_path / "out.jsonl")])
    out, err = capsys.readouterr()
    statuses = {r["name"]: r["status"] for r in map(json.loads, (tmp_path / "out.jsonl").read_text().splitlines())}
    assert (rc, err, len(asked)) == (2, "", 1)
    assert statuses == {"asked": "ok", "own": "auth"}  # a host's own password is kept
    assert PASSWORD not in out and PASSWORD not in (tmp_path / "out.jsonl").read_text()


# In a real terminal.

class Terminal:
    """A tmux server of its own, one window of a fixed size with an
    interactive bash in it; stopped by its pid."""

    def __init__(self, env):
        need("tmux")
        need_terminals()
        # The run's PATH may hold only the venv's tools (the wheel's tests): the system's come after them.
        self.argv = [shutil.which("tmux", path=PATH), "-L", f"kavril-cli-{os.getpid()}-{secrets.token_hex(4)}",
                     "-f", "/dev/null"]
        environ = {"PATH": f"{os.environ['PATH']}:{PATH}", "HOME": os.environ.get("HOME", "/root"),
                   "LANG": "C.UTF-8"}
        given = [f"-e{name}={value}" for name, value in env.items()]
        subprocess.run([*self.argv, "new-session", "-d", "-x", "150", "-y", "50", *given,
                        "bash --norc --noprofile -i"], env=environ, check=True, timeout=30)
        self.server = int(self.tmux("display-message", "-p", "#{pid}"))
        self.shell = int(self.tmux("display-message", "-p", "#{pane_pid}"))

    def tmux(self, *args):
        return subprocess.run([*self.argv, *args], capture_output=True, text=True, check=True, timeout=30).stdout

    def screen(self, escapes=False):
        """What the window shows, its history included."""
        return self.tmux("capture-pane", "-p", "-J", "-S", "-", *(["-e"] if escapes else []))

    def type(self, line):
        self.tmux("send-keys", "-l", line)
        self.tmux("send-keys", "Enter")

    def until(self, found, what, timeout=120):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            screen = self.screen()
            if found(screen):
                return screen
            time.sleep(0.1)
        pytest.fail(f"the terminal never showed {what}:\n{self.screen()}")

    def stop(self):
        subprocess.run([*self.argv, "kill-server"], capture_output=True, timeout=30)
        for _ in range(100):
            if not alive(self.server):
                return
            time.sleep(0.05)
        os.kill(self.server, signal.SIGKILL)


@pytest.fixture
def terminal():
    started = []

    def start(**env):
        started.append(Terminal(env))
        return started[-1]

    yield start
    for t in started:
        t.stop()


def PROMPT(screen):
    return screen.rstrip().endswith(("$", "#"))


COLOUR = re.compile(r"\x1b\[(?:[0-9;]*;)?(?:3[0-7]|9[0-7]|38;[0-9;]+)m")


@live
@pytest.mark.parametrize("no_color", [False, True])
def test_progress_summary_and_colour_in_a_terminal(device, tmp_path, terminal, no_color):
    path = telnet_inventory(tmp_path / "inv.yaml", device, {
        "r1": None, "r2": None, "wrong": WRONG, "nobody": {"port": free_port()}})
    t = terminal(**SECRETS, **({"NO_COLOR": "1"} if no_color else {}))
    t.until(PROMPT, "the prompt")
    t.type(f"{KAVRIL} login -i {path} --timeout 20; echo rc=$?")
    screen = t.until(lambda s: re.search(r"^rc=\d+$", s, re.M), "the exit status")
    lines = screen.splitlines()
    assert "rc=2" in lines
    # The progress display's last state, under the hosts' blocks and above the summary.
    [final] = [i for i, line in enumerate(lines) if re.search(r"\b4/4 done\b", line)]
    assert re.search(r"login .* 4/4 done +2 failed +0 running +\d+\.\d hosts/s +0:00:00 left, +\d:\d\d:\d\d elapsed",
                     lines[final])
    heads = [i for i, line in enumerate(lines) if line.startswith("==> ")]
    title = next(i for i, line in enumerate(lines) if re.match(r"4 hosts in ", line))
    assert len(heads) == 4 and max(heads) < final < title
    colours = COLOUR.findall(t.screen(escapes=True))
    assert (not colours) if no_color else colours


@live
def test_ctrl_c_cancels_the_run_and_leaves_no_process(device, tmp_path, terminal):
    # The device on a pty, a process per host as a console server's client
    # would be; `show slow` runs for 100 s.
    argv = device_argv(device.config)
    path = inventory(tmp_path / "inv.yaml", {
        "c0": None, "c1": None, "nobody": {"transport": "telnet", "host": HOST, "port": free_port()}},
        transport="command", command=argv, username=USERNAME, password_env="KAVRIL_TEST_PASSWORD")
    results = tmp_path / "out.jsonl"
    t = terminal(**SECRETS)
    t.until(PROMPT, "the prompt")
    t.type(f"{KAVRIL} run -i {path} --timeout 200 --json {results} -- 'show slow'")
    t.until(lambda s: re.search(r"1/3 done +1 failed +2 running", s), "the live progress")
    kavril_pid = None
    for _ in range(1200):  # bounded: both devices started
        found = descendants(t.shell)
        devices = [pid for pid in found if "device.py" in _cmdline(pid)]
        if len(devices) == 2 and all(alive(pid) for pid in devices):
            [kavril_pid] = [pid for pid in found if KAVRIL in _cmdline(pid)]
            break
        time.sleep(0.05)
    assert kavril_pid is not None, t.screen()
    t.tmux("send-keys", "C-c")
    t.until(lambda s: "kavril: interrupted: 1 of 3 hosts done, the others cancelled" in s, "the interrupt")
    t.until(PROMPT, "the prompt again")
    t.type("echo rc=$?")
    assert "rc=130" in t.until(lambda s: re.search(r"^rc=\d+$", s, re.M), "the exit status").splitlines()
    assert descendants(t.shell) == [] and not any(alive(pid) for pid in devices + [kavril_pid])
    # What had finished is in the JSON, whole.
    assert [json.loads(line)["name"] for line in results.read_text().splitlines()] == ["nobody"]


def _cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""
