"""kavril's recordings (record=) and replays (Session.replay), each beside
its goal:

1. A replay of the pipe session of bench/session.py (Session.expect of a
   prompt after 10 MB of device output; --quick: 1 MB), recorded with
   record=, beside that session over the pipe: the replay at least 0.8x
   the pipe's speed; the recording's load apart from its play.
2. That recording's size: at most 1.1x the bytes read and 64 bytes a read.
3. Beside scrapli's replay plugin (scrapli_replay, run as its users run it:
   a pytest module of their driver code, --scrapli-replay-mode record, then
   replay) on the same session with the scripted device over telnet (a
   login, commands, a changed command, a slow command under a timeout):
   what each recording holds, how soon a changed command is reported and
   whether a timeout can be tested.

    python bench/replay.py [--quick]       # or: ./dev bench --only replay [--quick]

A goal missed is reported, never raised; a peer that is missing or fails is
a note in its row's place.
"""

import argparse
import json
import os
import pathlib
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.append(str(HERE.parent / "tests"))

import pytest  # noqa: E402  (servers.py skips through it)

from servers import HOST, start_device_inetd  # noqa: E402
from kavril.session import Session  # noqa: E402
from kavril.testing import Replay  # noqa: E402

import session as session_bench  # noqa: E402

SPEED_GOAL = 0.8  # the replay's speed / the pipe's, at least
SIZE_FACTOR, SIZE_PER_READ = 1.1, 64  # a recording's bytes, at most: this x the bytes read + this a read
TIMEOUT = 20.0
DEVICE = {"hostname": "router1", "username": "admin", "password": "d3v-pass", "enable_secret": "en-s3cret",
          "paging": False, "slow_lines": 5, "slow_seconds": 1.0}
COMMANDS = ("show version", "show interfaces")
CHANGED = ("show version", "show interface")  # the second command changed
SLOW = "show slow"  # 1 s of output on the device
SHORT = 0.3  # seconds: a timeout shorter than the slow command
IAC, SB, SE, WILL, DONT = 255, 250, 240, 251, 254


def met(ok):
    return "met" if ok else "missed"


def first_line(exc):
    lines = str(exc).strip().splitlines()
    return f"{type(exc).__name__}: {lines[0] if lines else ''}"


# -- 1 and 2: the pipe session, recorded and replayed

def recorded_pipe(path, record):
    """The pipe session of bench/session.py, recording into `record`:
    (seconds, events passed)."""
    proc = session_bench.piped(path)
    start = time.perf_counter()
    with Session(os.dup(proc.stdout.fileno()), session_bench.PATTERNS, record=record) as s:
        s.read_size = session_bench.READ
        event = s.expect("bench_prompt", timeout=None)
        passed = len(s.events)
    seconds = time.perf_counter() - start
    proc.stdout.close()
    proc.wait()
    assert event.text == "bench-host# ", event
    return seconds, passed


def replayed(record):
    """The same expect on the recording: (seconds to load it, seconds to
    play it, the event found, events passed)."""
    start = time.perf_counter()
    replay = Replay(record)
    loaded = time.perf_counter()
    with Session(replay, session_bench.PATTERNS) as s:
        s.read_size = session_bench.READ
        event = s.expect("bench_prompt", timeout=None)
        passed = len(s.events)
    played = time.perf_counter()
    return loaded - start, played - loaded, event, passed


def recording_size(record):
    """(bytes of the file, bytes read, reads) of a recording."""
    read = reads = 0
    with open(record, "rb") as f:
        for line in f:
            entry = json.loads(line)
            if "read" in entry:
                read += len(entry["read"].encode("utf-8", "surrogateescape"))
                reads += 1
    return os.path.getsize(record), read, reads


def pipe_part(workdir, quick):
    megabytes = 1 if quick else 10
    runs = 3
    path = session_bench.output(workdir, megabytes)
    record = workdir / "pipe.jsonl"
    recording, passed = min(recorded_pipe(path, record) for _ in range(runs))
    # Taken in turn, so that a drift of the machine's load weighs on both alike.
    pipes, plays = [], []
    for _ in range(runs):
        pipes.append(session_bench.ours(path)[0])
        plays.append(replayed(record))
    pipe = min(pipes)
    load = min(p[0] for p in plays)
    play = min(p[1] for p in plays)
    _, _, event, replay_passed = plays[0]
    same = all(p[2].text == "bench-host# " and p[3] == passed for p in plays)
    ratio = pipe / play
    whole = pipe / (load + play)
    print(f"1. Session.expect of the prompt after {megabytes} MB of device output ({session_bench.READ}-byte reads), "
          f"over a pipe and replayed from its recording, best of {runs}")
    print()
    print("| run | seconds | speed / the pipe's | goal |")
    print("|---|---:|---:|---|")
    print(f"| over the pipe | {pipe:.3f} s | 1.00x | |")
    print(f"| over the pipe, recording (record=) | {recording:.3f} s | {pipe / recording:.2f}x | |")
    print(f"| replay: the play (Session(Replay(path)).expect) | {play:.3f} s | {ratio:.2f}x "
          f"| >= {SPEED_GOAL:g}x: {met(ratio >= SPEED_GOAL)} |")
    print(f"| replay: the load (Replay(path): read and parse) | {load:.3f} s | | |")
    print(f"| replay: load and play | {load + play:.3f} s | {whole:.2f}x | |")
    print()
    print(f"the replay found {event.text!r} past {replay_passed} events, the pipe session past {passed}: "
          f"{'the same' if same else 'DIFFERENT'}")
    print()
    size, read, reads = recording_size(record)
    bound = SIZE_FACTOR * read + SIZE_PER_READ * reads
    print("2. that recording's size beside the bytes it holds")
    print()
    print("| bytes read | reads | recording | / bytes read | beyond the bytes, a read | goal |")
    print("|---:|---:|---:|---:|---:|---|")
    print(f"| {read:,} | {reads:,} | {size:,} | {size / read:.3f}x | {(size - read) / reads:.0f} B "
          f"| <= {SIZE_FACTOR:g}x + {SIZE_PER_READ} B a read = {bound:,.0f}: {met(size <= bound)} |")
    return same


# -- 3: beside scrapli's replay plugin, over telnet to the scripted device

class Tap:
    """A forwarder on a free port of 127.0.0.1 to the device's: keeps what
    the device sent on each connection, for what the recordings should hold."""

    def __init__(self, port):
        self.target = port
        self.listener = socket.create_server((HOST, 0))
        self.port = self.listener.getsockname()[1]
        self.sent = []  # per connection: the device's bytes
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._accept, daemon=True)]
        self._threads[0].start()

    def _accept(self):
        while not self._stop.is_set():
            if not select.select([self.listener], [], [], 0.1)[0]:
                continue
            client, _ = self.listener.accept()
            got = bytearray()
            self.sent.append(got)
            thread = threading.Thread(target=self._pass, args=(client, got), daemon=True)
            self._threads.append(thread)
            thread.start()

    def _pass(self, client, got):
        with client, socket.create_connection((HOST, self.target), timeout=TIMEOUT) as device:
            while not self._stop.is_set():
                ready = select.select([client, device], [], [], 0.1)[0]
                for sock in ready:
                    try:
                        data = sock.recv(65536)
                        if not data:
                            return
                        if sock is device:
                            got += data
                            client.sendall(data)
                        else:
                            device.sendall(data)
                    except OSError:  # one end went away: so does the other
                        return

    def stop(self):
        self._stop.set()
        for thread in self._threads:
            thread.join(TIMEOUT)
        self.listener.close()


def telnet_data(raw):
    """What the device sent less telnet's commands: the data a client's
    transport gives."""
    out, i = bytearray(), 0
    while i < len(raw):
        byte = raw[i]
        if byte != IAC:
            out.append(byte)
            i += 1
        elif i + 1 < len(raw) and raw[i + 1] == IAC:
            out.append(IAC)
            i += 2
        elif i + 1 < len(raw) and raw[i + 1] == SB:
            end = raw.find(bytes((IAC, SE)), i)
            i = len(raw) if end < 0 else end + 2
        elif i + 1 < len(raw) and WILL <= raw[i + 1] <= DONT:
            i += 3
        else:
            i += 2
    return bytes(out)


def exactness(held, sent):
    """How the output a recording holds compares with what the device sent."""
    if held == sent:
        return f"exact ({len(sent):,} bytes)"
    if sent.startswith(held):
        return f"exact, the first {len(held):,} of {len(sent):,} bytes"
    if held == sent.replace(b"\r", b"") or sent.replace(b"\r", b"").startswith(held):
        return f"not exact: every CR dropped ({sent.count(b'\r'):,} of {len(sent):,} bytes)"
    at = next((i for i, (a, b) in enumerate(zip(held, sent)) if a != b), min(len(held), len(sent)))
    return f"not exact: {len(held):,} bytes held of {len(sent):,} sent, apart from byte {at:,}"


def secrets_in(text):
    found = [name for name in ("password", "enable_secret") if DEVICE[name] in text]
    return "none written" if not found else "WRITTEN: " + ", ".join(found)


def kavril_script(s, commands):
    s.login(DEVICE["username"], DEVICE["password"], timeout=TIMEOUT)
    s.elevate("enable", DEVICE["enable_secret"], timeout=TIMEOUT)
    return [s.run(command, timeout=TIMEOUT).output for command in commands]


def outcome(seen, sent):
    """A run's last command as a row: its error, where and how soon after
    the send it came."""
    if not seen:
        return "no report"
    if seen["error"] is None:
        return f"no error in {seen['seconds']:.3f} s"
    at = "in the call that sent it" if seen["where"] == sent else f"in {seen['where']}"
    return f"{seen['error']} ({at}, {seen['seconds'] * 1000:.1f} ms after the send)"


def timed(call, sent):
    """What a call that sends `sent` saw, as the scrapli module reports it:
    its error's first line (or None), and the seconds it took."""
    start = time.perf_counter()
    try:
        call()
    except Exception as exc:  # noqa: BLE001  (which error, and how soon, is the figure)
        return {"error": first_line(exc), "where": sent, "seconds": time.perf_counter() - start}
    return {"error": None, "where": None, "seconds": time.perf_counter() - start}


def kavril_part(workdir, tap):
    """kavril's rows, {row: text}, and its goals, [(goal, met)]."""
    rows, goals = {}, []
    path = workdir / "kavril.jsonl"
    before = len(tap.sent)
    with Session.telnet(HOST, tap.port, record=path) as s:
        live = kavril_script(s, COMMANDS)
    sent = telnet_data(bytes(tap.sent[before]))
    entries = [json.loads(line) for line in path.read_bytes().splitlines()]
    held = b"".join(e["read"].encode("utf-8", "surrogateescape") for e in entries if "read" in e)
    rows["output bytes"] = exactness(held, sent)
    goals.append(("the bytes read held exactly", held == sent))
    rows["times"] = "yes: each read and send, seconds since the start (\"t\")"
    shown = sum(1 for e in entries if e.get("secret"))
    rows["secrets"] = secrets_in(path.read_text(errors="replace")) + f", {shown} sends show {{secret N-M}}"
    goals.append(("no secret written", secrets_in(path.read_text(errors="replace")) == "none written"))
    rows["recording"] = f"{path.stat().st_size:,} bytes of JSON Lines, {len(entries) - 1} records"

    start = time.perf_counter()
    with Session.replay(path) as s:
        same = kavril_script(s, COMMANDS) == live
    whole = time.perf_counter() - start
    rows["same script replayed"] = f"passes in {whole:.3f} s" if same else "fails: other outputs"
    goals.append(("the same script replayed gets the same outputs", same))

    with Session.replay(path) as s:
        kavril_script(s, CHANGED[:-1])
        seen = timed(lambda: s.run(CHANGED[-1], timeout=TIMEOUT), CHANGED[-1])
    rows["changed command"] = outcome(seen, CHANGED[-1]).replace(f"{workdir}{os.sep}", "")
    goals.append(("a changed command fails the call that sent it", (seen["error"] or "").startswith("ReplayMismatch")))

    # A slow command under a timeout: one that hit it live, and one in time live, replayed with a shorter one.
    slow_live = workdir / "kavril-slow-live.jsonl"
    with Session.telnet(HOST, tap.port, record=slow_live) as s:
        kavril_script(s, ())
        live_seen = timed(lambda: s.run(SLOW, timeout=SHORT), SLOW)
    with Session.replay(slow_live) as s:
        kavril_script(s, ())
        seen = timed(lambda: s.run(SLOW, timeout=SHORT), SLOW)
    rows["timed out live, replayed"] = f"live: {outcome(live_seen, SLOW)}; replay: {outcome(seen, SLOW)}"
    goals.append(("a timeout hit live is hit on replay", (seen["error"] or "").startswith("Timeout")))
    slow_in_time = workdir / "kavril-slow.jsonl"
    with Session.telnet(HOST, tap.port, record=slow_in_time) as s:
        kavril_script(s, ())
        live_seen = timed(lambda: s.run(SLOW, timeout=TIMEOUT), SLOW)
    cells = []
    for speed in (None, 1.0):
        with Session.replay(slow_in_time, speed=speed) as s:
            kavril_script(s, ())
            seen = timed(lambda: s.run(SLOW, timeout=SHORT), SLOW)
        cells.append(f"speed={speed}: {outcome(seen, SLOW)}")
    goals.append((f"with speed=1.0, a {SHORT:g} s timeout of a command that took longer is hit, in less wall time "
                  "than the timeout", (seen["error"] or "").startswith("Timeout") and seen["seconds"] < SHORT))
    rows["in time live, replayed with a shorter timeout"] = (f"live: {outcome(live_seen, SLOW)}; replay (timeout="
                                                            f"{SHORT:g}), " + "; ".join(cells))
    return rows, goals


# The scrapli users' test module: the driver's API under the plugin's marker.
# The bench's environment gives the port, the commands and the timeouts, and
# takes back what each test saw as JSON: the outputs, and the first error
# from the last command on (its close included), where and how soon it came.
SCRAPLI_TESTS = """
import json, os, time

import pytest
from scrapli.driver.core import IOSXEDriver

DEVICE = json.loads(os.environ["BENCH_DEVICE"])


def saw(name, **what):
    path = os.environ["BENCH_RESULTS"]
    got = json.load(open(path)) if os.path.exists(path) else {}
    got[name] = what
    json.dump(got, open(path, "w"))


def session(name, commands, timeout_ops=None):
    start = time.perf_counter()
    conn = IOSXEDriver(host="127.0.0.1", port=int(os.environ["BENCH_PORT"]), auth_username=DEVICE["username"],
                       auth_password=DEVICE["password"], auth_secondary=DEVICE["enable_secret"],
                       transport="telnet", timeout_socket=5, timeout_transport=10, timeout_ops=20)
    conn.open()
    outputs = [conn.send_command(command).result for command in commands[:-1]]
    last = time.perf_counter()
    try:
        where = commands[-1]
        outputs.append(conn.send_command(commands[-1], timeout_ops=timeout_ops).result)
        where = "close()"
        conn.close()
    except Exception as exc:
        lines = str(exc).strip().splitlines()
        error = f"{type(exc).__name__}: {lines[0] if lines else ''}"
        saw(name, outputs=outputs, error=error, where=where, seconds=time.perf_counter() - last)
        return
    saw(name, outputs=outputs, error=None, where=None, seconds=time.perf_counter() - last,
        whole=time.perf_counter() - start)


@pytest.mark.scrapli_replay
def test_commands():
    session("commands", json.loads(os.environ["BENCH_COMMANDS"]))


@pytest.mark.scrapli_replay
def test_slow():
    session("slow", ["show slow"], float(os.environ["BENCH_SLOW_TIMEOUT"]))


@pytest.mark.scrapli_replay
def test_slow_timed_out():
    session("slow_timed_out", ["show slow"], %(short)r)
""" % {"short": SHORT}


def scrapli_run(workdir, tap, mode, commands, slow_timeout):
    """One pytest run of the scrapli module: (what its tests saw, pytest's summary line)."""
    results = workdir / f"scrapli-{mode}-{len(os.listdir(workdir))}.json"
    env = {**os.environ, "BENCH_DEVICE": json.dumps(DEVICE), "BENCH_PORT": str(tap.port),
           "BENCH_COMMANDS": json.dumps(commands), "BENCH_SLOW_TIMEOUT": str(slow_timeout),
           "BENCH_RESULTS": str(results)}
    proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                           "--scrapli-replay-mode", mode, "--scrapli-replay-directory", str(workdir / "replays"),
                           str(workdir / "test_scrapli_session.py")],
                          cwd=workdir, env=env, capture_output=True, text=True, timeout=300)
    lines = [line for line in proc.stdout.splitlines() if line.strip()]
    summary = lines[-1].strip("= ") if lines else proc.stderr.strip().splitlines()[-1]
    got = json.loads(results.read_text()) if results.exists() else {}
    return got, summary, proc


def scrapli_part(workdir, tap):
    """scrapli_replay's rows: {row: text}; raises what keeps it from running."""
    import yaml
    import scrapli_replay  # noqa: F401

    (workdir / "test_scrapli_session.py").write_text(SCRAPLI_TESTS)
    (workdir / "pytest.ini").write_text("[pytest]\n")  # its own: not the configuration of a tree around it
    rows = {}
    before = len(tap.sent)
    live, summary, proc = scrapli_run(workdir, tap, "record", list(COMMANDS), TIMEOUT)
    if "commands" not in live:
        raise RuntimeError(f"its recording run failed: {summary}: {proc.stdout[-300:]}")
    path = workdir / "replays" / "test_commands.yaml"
    if not path.exists():
        raise RuntimeError(f"no recording of test_commands among {os.listdir(workdir / 'replays')}")
    # A mapping of the test's connections, each a profile and its interactions.
    connection = next(iter(yaml.safe_load(path.read_text()).values()))
    interactions = connection.get("interactions") or []
    held = "".join(i.get("channel_output") or "" for i in interactions).encode("utf-8", "surrogateescape")
    sent = telnet_data(bytes(tap.sent[before]))  # its first connection: test_commands
    rows["output bytes"] = exactness(held, sent)
    keys = sorted({k for i in interactions for k in i})
    rows["times"] = ("yes" if any("time" in k for k in keys) else "no") + f" (an interaction: {', '.join(keys)})"
    redacted = sum(1 for i in interactions if i.get("expected_channel_input_redacted"))
    rows["secrets"] = (secrets_in(path.read_text(errors="replace"))
                       + f", {redacted} inputs stored as REDACTED")
    size = sum(f.stat().st_size for f in (workdir / "replays").glob("test_commands*"))
    rows["recording"] = f"{size:,} bytes of YAML, {len(interactions)} interactions"

    got, summary, _ = scrapli_run(workdir, tap, "replay", list(COMMANDS), TIMEOUT)
    mine = got.get("commands")
    if mine and mine["error"] is None and mine["outputs"] == live["commands"]["outputs"]:
        rows["same script replayed"] = f"passes in {mine['whole']:.3f} s"
    else:
        rows["same script replayed"] = f"fails: {outcome(mine, COMMANDS[-1])} (pytest: {summary})"
    got, summary, _ = scrapli_run(workdir, tap, "replay", list(CHANGED), SHORT)
    mine = got.get("commands")
    row = outcome(mine, CHANGED[-1])
    if mine and mine["where"] != CHANGED[-1] and len(mine["outputs"]) == len(CHANGED):
        gave = "the recorded output of " + repr(COMMANDS[-1]) if mine["outputs"][-1] == live["commands"][
            "outputs"][-1] else "an output"
        row += f"; the changed command returned {gave}"
    rows["changed command"] = row
    rows["timed out live, replayed"] = (f"live: {outcome(live.get('slow_timed_out'), SLOW)}; replay: "
                                        f"{outcome(got.get('slow_timed_out'), SLOW)}")
    rows["in time live, replayed with a shorter timeout"] = (
        f"live: {outcome(live.get('slow'), SLOW)}; replay (timeout_ops={SHORT:g}): {outcome(got.get('slow'), SLOW)}")
    return rows


ROWS = ("output bytes", "times", "secrets", "recording", "same script replayed", "changed command",
        "timed out live, replayed", "in time live, replayed with a shorter timeout")


def device_part(workdir):
    print(f"3. beside scrapli's replay plugin (scrapli_replay): a telnet session with the scripted device "
          f"(login, enable, {', '.join(COMMANDS)}; then {CHANGED[1]!r} in place of {COMMANDS[1]!r}; "
          f"{SLOW!r}, 1 s of output, under a {SHORT:g} s timeout)")
    print()
    if os.geteuid() != 0:
        print("left out: not root (inetd's device service needs root)")
        return
    config = workdir / "device.json"
    fd = os.open(config, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(DEVICE, f)
    try:
        device = start_device_inetd(workdir, config)
    except pytest.skip.Exception as skip:
        print(f"left out, the device: {skip}")
        return
    tap = Tap(device.port)
    try:
        ours, goals = kavril_part(workdir, tap)
        scratch = workdir / "scrapli"
        scratch.mkdir()
        try:
            theirs = scrapli_part(scratch, tap)
        except ImportError as exc:
            theirs = {row: f"left out: {exc.name or 'its module'} is not installed" for row in ROWS}
        except Exception as exc:  # noqa: BLE001  (a peer's fault is its row, not the bench's)
            reason = " ".join(str(exc).split())[:300].replace(DEVICE["password"], "***")
            theirs = {row: f"failed: {type(exc).__name__}: {reason}" for row in ROWS}
    finally:
        tap.stop()
        device.stop()
    print("| | kavril: record=, Session.replay | scrapli_replay |")
    print("|---|---|---|")
    for row in ROWS:
        print(f"| {row} | {ours.get(row, '')} | {theirs.get(row, '')} |")
    print()
    print("kavril's goals: " + "; ".join(f"{goal}: {met(ok)}" for goal, ok in goals))


def report(workdir, quick):
    """Prints the figures; whether the replay found what the pipe session did."""
    print("kavril's recordings and replays: speed and size beside their goals, and beside scrapli's replay plugin")
    print()
    same = pipe_part(workdir, quick)
    print()
    device_part(workdir)
    return same


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small counts: check that it runs")
    opts = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        report(pathlib.Path(tmp), opts.quick)


if __name__ == "__main__":
    main()
