"""kavril.fleet on many devices of the farm (tests/farm.py, one process on
127.0.0.1), beside peers doing the same job, each side in a process of its
own so that its CPU time and memory are its own:

0. The farm alone: N raw asyncio socket clients at once, each logging in,
   enabling and running 3 commands: the farm's CPU seconds and the wall.
1. N devices over in-process telnet, login + enable + 3 run()s, forks 200:
   kavril's wall, CPU per host, and RSS per open session beyond what the
   interpreter had with none open; beside scrapli's asynctelnet driver
   (200 at once) and netmiko on a pool of 100 threads.
2. N hosts of which a fifth refuse the password, a tenth do not listen and
   a hundredth hang: every host's status, and the wall beside the timeout.
3. The N devices through DaskExecutor on a LocalCluster of 2 worker
   processes: the same results as locally, and both walls.

    python bench/fleet.py [--quick]       # or: ./dev bench --only fleet [--quick]

Figures only: a goal missed is reported, never raised. But every host's
status is checked (and what a logged-in host read): a wrong one ends the
run with an error.
"""

import argparse
import asyncio
import concurrent.futures
import hashlib
import importlib
import json
import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.append(str(HERE.parent / "tests"))

from farm_fixture import start_farm  # noqa: E402

COMMANDS = ("show version", "show interfaces GigabitEthernet0/0", "show logging")
FORKS = 200
SCRAPLI_AT_ONCE = 200
NETMIKO_THREADS = 100
GOALS = {"scrapli": 0.5, "netmiko": 0.1, "cpu_ms": 2.0, "rss_kib": 150.0}
CHILD_TIMEOUT = 1800


class Wrong(Exception):
    """A host ended otherwise than its device's behaviour says it must."""


# -- what a logged-in host must have read

def digest(name, outputs):
    """A short hash of what a host read, after checking it is its device's answer."""
    if len(outputs) != len(COMMANDS) or f"{name} uptime is" not in outputs[0] \
            or "GigabitEthernet0/0 is up" not in outputs[1] or "Log Buffer" not in outputs[2]:
        return "wrong output"
    # Line ends and the echo differ between clients: the lines with text, as the device sent them.
    text = "\n".join(line.rstrip() for out in outputs for line in out.splitlines()
                     if line.strip() and not line.strip().startswith(COMMANDS))
    return hashlib.sha256(text.encode()).hexdigest()[:12]


def cpu_seconds(pid="self"):
    """User and system CPU seconds of a process, from /proc."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib():
    with open("/proc/self/status") as f:
        return int(next(line for line in f if line.startswith("VmRSS:")).split()[1])


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


# -- the clients, each run as a child: python bench/fleet.py --child KIND --hosts FILE

async def raw_client(d):
    """Login, enable and the commands with bare reads: what the farm costs without a client library."""
    reader, writer = await asyncio.open_connection(d["host"], d["port"])
    buffer = bytearray()
    name = d["name"].encode()

    async def until(marker):
        while (at := buffer.find(marker)) < 0:
            data = await reader.read(65536)
            if not data:
                raise EOFError(f"{d['name']}: closed before {marker!r}")
            buffer.extend(data)
        text = bytes(buffer[:at])
        del buffer[:at + len(marker)]
        return text

    try:
        for marker, answer in ((b"Username: ", d["username"]), (b"Password: ", d["password"]),
                               (name + b">", "enable"), (b"Password: ", d["enable_secret"])):
            await until(marker)
            writer.write(answer.encode() + b"\r\n")
        await until(name + b"#")
        outputs = []
        for command in COMMANDS:
            writer.write(command.encode() + b"\r\n")
            outputs.append((await until(b"\r\n" + name + b"#")).decode().replace("\r\n", "\n"))
        return "ok", digest(d["name"], outputs)
    finally:
        writer.close()


async def raw_child(devices):
    raise_fd_limit()
    results = await asyncio.gather(*(asyncio.wait_for(raw_client(d), 300) for d in devices), return_exceptions=True)
    return {d["name"]: list(r) if isinstance(r, tuple) else ["error", type(r).__name__]
            for d, r in zip(devices, results)}


def inventory(devices, by_env=False):
    """kavril.fleet's inventory of the devices; by_env: the secrets named by environment variables (set here),
    as a Dask worker reads them."""
    from kavril.fleet import Inventory

    hosts = []
    for i, d in enumerate(devices):
        host = {"name": d["name"], "host": d["host"], "port": d["port"], "transport": "telnet",
                "username": d["username"]}
        if by_env:
            os.environ[f"KAVRIL_BENCH_PW_{i}"] = d["password"]
            os.environ[f"KAVRIL_BENCH_EN_{i}"] = d["enable_secret"]
            host["password_env"] = f"KAVRIL_BENCH_PW_{i}"
            host["elevate"] = {"command": "enable", "password_env": f"KAVRIL_BENCH_EN_{i}"}
        else:
            host["password"] = d["password"]
            host["elevate"] = {"command": "enable", "password": d["enable_secret"]}
        hosts.append(host)
    return Inventory.from_hosts(hosts)


def outcome(summary):
    """{name: [status, digest of what it read]} of a fleet's summary."""
    out = {}
    for r in summary.results:
        read = digest(r.name, [x.output for x in r.results]) if r.status == "ok" else r.reason[:80]
        out[r.name] = [r.status, read]
    return out


async def kavril_child(devices, timeout):
    from kavril.fleet import Fleet

    fleet = Fleet(inventory(devices), forks=FORKS, connect_rate=None, timeout=timeout)
    summary = await fleet.run(list(COMMANDS))
    return outcome(summary)


async def kavril_rss_child(devices, timeout):
    """RSS with every session open at once, less the RSS after one session came and went."""
    from kavril.fleet import Fleet

    hosts = inventory(devices)
    warm = await Fleet(list(hosts)[:1], connect_rate=None, timeout=timeout).run(list(COMMANDS))
    if not warm.ok:
        raise Wrong(f"the warm-up session: {warm}")
    before = rss_kib()
    opened, release = 0, asyncio.Event()
    everyone = asyncio.Event()

    async def hold(session, host):
        nonlocal opened
        await session.run(COMMANDS[0], timeout=timeout)
        opened += 1
        if opened == len(devices):
            everyone.set()
        await release.wait()

    run = asyncio.ensure_future(Fleet(hosts, forks=len(devices), connect_rate=None, timeout=timeout).each(hold))
    waiting = asyncio.ensure_future(everyone.wait())
    await asyncio.wait([run, waiting], return_when=asyncio.FIRST_COMPLETED)
    if run.done():
        raise Wrong(f"sessions ended before all were open: {run.result()}")
    grown = rss_kib() - before
    release.set()
    summary = await run
    if not summary.ok:
        raise Wrong(f"holding the sessions: {summary}")
    return {"kib_per_session": grown / len(devices)}


async def scrapli_child(devices, timeout):
    from scrapli.driver.core import AsyncIOSXEDriver

    raise_fd_limit()
    gate = asyncio.Semaphore(SCRAPLI_AT_ONCE)

    async def one(d):
        async with gate:
            conn = AsyncIOSXEDriver(host=d["host"], port=d["port"], auth_username=d["username"],
                                    auth_password=d["password"], auth_secondary=d["enable_secret"],
                                    transport="asynctelnet", timeout_socket=timeout, timeout_transport=timeout,
                                    timeout_ops=timeout)
            await conn.open()
            try:
                outputs = [(await conn.send_command(command)).result for command in COMMANDS]
            finally:
                await conn.close()
            return "ok", digest(d["name"], outputs)

    results = await asyncio.gather(*(one(d) for d in devices), return_exceptions=True)
    return {d["name"]: list(r) if isinstance(r, tuple) else ["error", f"{type(r).__name__}: {str(r)[:80]}"]
            for d, r in zip(devices, results)}


def netmiko_child(devices, timeout):
    from netmiko import ConnectHandler

    raise_fd_limit()

    def one(d):
        conn = ConnectHandler(device_type="cisco_ios_telnet", host=d["host"], port=d["port"],
                              username=d["username"], password=d["password"], secret=d["enable_secret"],
                              timeout=timeout)
        try:
            conn.enable()
            outputs = [conn.send_command(command) for command in COMMANDS]
        finally:
            conn.disconnect()
        return "ok", digest(d["name"], outputs)

    out = {}
    with concurrent.futures.ThreadPoolExecutor(NETMIKO_THREADS) as pool:
        futures = {pool.submit(one, d): d["name"] for d in devices}
        for future in concurrent.futures.as_completed(futures):
            try:
                out[futures[future]] = list(future.result())
            except Exception as exc:  # noqa: BLE001  (a host's failure is its result)
                out[futures[future]] = ["error", f"{type(exc).__name__}: {str(exc)[:80]}"]
    return out


async def dask_child(devices, timeout):
    """The same fleet run locally, then on 2 worker processes: both outcomes and walls."""
    from distributed import Client, LocalCluster
    from kavril.fleet import DaskExecutor, Fleet

    fleet = Fleet(inventory(devices, by_env=True), forks=FORKS, connect_rate=None, timeout=timeout)
    start = time.perf_counter()
    local = outcome(await fleet.run(list(COMMANDS)))
    local_wall = time.perf_counter() - start
    async with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, asynchronous=True,
                            dashboard_address=None) as cluster, Client(cluster, asynchronous=True) as client:
        start = time.perf_counter()
        remote = outcome(await fleet.run(list(COMMANDS), executor=DaskExecutor(client)))
        remote_wall = time.perf_counter() - start
    return {"local": local, "local_wall": local_wall, "dask": remote, "dask_wall": remote_wall}


# Imported before the clock starts: what each child measures is the job, not its imports.
IMPORTS = {"kavril": ("kavril.fleet",), "kavril-rss": ("kavril.fleet",), "scrapli": ("scrapli.driver.core",),
           "netmiko": ("netmiko",), "dask": ("distributed", "kavril.fleet")}
CHILDREN = {"raw": raw_child, "kavril": kavril_child, "kavril-rss": kavril_rss_child, "scrapli": scrapli_child,
            "netmiko": netmiko_child, "dask": dask_child}


def child_main(kind, hosts_file, timeout):
    with open(hosts_file) as f:
        devices = json.load(f)
    for module in IMPORTS.get(kind, ()):
        importlib.import_module(module)
    start_cpu, start = cpu_seconds(), time.perf_counter()
    function = CHILDREN[kind]
    args = (devices,) if kind == "raw" else (devices, timeout)
    result = asyncio.run(function(*args)) if asyncio.iscoroutinefunction(function) else function(*args)
    wall = time.perf_counter() - start
    print(json.dumps({"result": result, "wall": wall, "cpu": cpu_seconds() - start_cpu}))


# -- the parent: farms, children, figures and checks

def hosts_file(workdir, devices, name):
    path = workdir / f"{name}.json"
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump([{"name": d.name, "host": d.host, "port": d.port, "username": d.username,
                    "password": d.password, "enable_secret": d.enable_secret} for d in devices], f)
    return path


def masked(text, farm):
    """A peer's exception might quote what it sent: no secret of the farm's goes further."""
    for d in farm.devices:
        text = text.replace(d.password, "***").replace(d.enable_secret, "***")
    return text


def child(kind, path, timeout, farm):
    """A child's JSON line, with the farm's CPU seconds over its run."""
    farm_cpu = cpu_seconds(farm.pid)
    proc = subprocess.run([sys.executable, __file__, "--child", kind, "--hosts", str(path), "--timeout", str(timeout)],
                          capture_output=True, text=True, timeout=CHILD_TIMEOUT, stdin=subprocess.DEVNULL)
    if proc.returncode != 0:
        # A peer's exception might quote what it sent: no secret of the farm's goes further.
        raise RuntimeError(f"{kind}: exit status {proc.returncode}: {masked(proc.stderr.strip()[-800:], farm)}")
    out = json.loads(proc.stdout.splitlines()[-1])
    out["farm_cpu"] = cpu_seconds(farm.pid) - farm_cpu
    return out


def peer_child(kind, path, timeout, farm):
    """A peer's figures, or why there are none."""
    try:
        return child(kind, path, timeout, farm)
    except (RuntimeError, subprocess.TimeoutExpired) as exc:
        text = str(exc)
        if "ImportError" in text or "ModuleNotFoundError" in text:
            return f"left out: {text.splitlines()[-1]}"
        return f"failed: {' '.join(text.split())[-300:]}"


def check(kind, result, expected):
    """Every host's status as its device's behaviour says, and every logged-in host's reads right."""
    wrong = []
    for name, want in expected.items():
        status, read = result.get(name, ["missing", ""])
        if status != want or (status == "ok" and read == "wrong output"):
            wrong.append(f"{name}: {status} ({read}), not {want}")
    if wrong:
        raise Wrong(f"{kind}: {len(wrong)} hosts wrong: {'; '.join(wrong[:5])}")


def verdict(value, goal, unit=""):
    return f"{value:.3g}{unit} (goal <= {goal:g}{unit}: {'met' if value <= goal else 'missed'})"


def counts(result):
    out = {}
    for status, _ in result.values():
        out[status] = out.get(status, 0) + 1
    return ", ".join(f"{n} {status}" for status, n in sorted(out.items()))


def report(workdir, quick):
    n = 50 if quick else 1000
    netmiko_n = 10 if quick else n
    timeout = 20.0
    print(f"kavril.fleet on {n} devices of the farm (one process on 127.0.0.1), over telnet: login, enable and "
          f"{len(COMMANDS)} commands each")
    farm = start_farm(workdir, [(f"dev{i:04d}",) for i in range(n)])
    try:
        path = hosts_file(workdir, farm.devices, "normal")
        expected = {d.name: "ok" for d in farm.devices}

        raw = child("raw", path, timeout, farm)
        check("raw clients", raw["result"], expected)
        print(f"0. the farm alone, {n} raw socket clients at once: wall {raw['wall']:.2f} s, farm CPU "
              f"{raw['farm_cpu']:.2f} s ({raw['farm_cpu'] / n * 1000:.2f} ms a device), clients' CPU "
              f"{raw['cpu']:.2f} s")

        ours = child("kavril", path, timeout, farm)
        check("kavril", ours["result"], expected)
        rss = child("kavril-rss", path, timeout, farm)["result"]["kib_per_session"]
        cpu_ms = ours["cpu"] / n * 1000
        print(f"1. kavril Fleet, forks {FORKS}: wall {ours['wall']:.2f} s, CPU {verdict(cpu_ms, GOALS['cpu_ms'], ' ms')}"
              f" per host, RSS {verdict(rss, GOALS['rss_kib'], ' KiB')} per open session ({n} open at once); "
              f"farm CPU {ours['farm_cpu']:.2f} s")
        for kind, count, label in (("scrapli", n, f"scrapli AsyncIOSXEDriver asynctelnet, {SCRAPLI_AT_ONCE} at once"),
                                   ("netmiko", netmiko_n, f"netmiko cisco_ios_telnet, {NETMIKO_THREADS} threads")):
            got = peer_child(kind, path if count == n else hosts_file(workdir, farm.devices[:count], kind),
                             timeout, farm)
            if isinstance(got, str):
                print(f"   {label}: {got}")
                continue
            bad = [f"{name}: {status} {read}" for name, (status, read) in got["result"].items()
                   if status != "ok" or read == "wrong output"]
            ok = len(got["result"]) - len(bad)
            # The same job on fewer hosts: kavril's wall for those is its per-host rate times their count.
            ratio = ours["wall"] * count / n / got["wall"]
            print(f"   {label}, {count} devices: wall {got['wall']:.2f} s, CPU {got['cpu'] / count * 1000:.2f} ms "
                  f"per host, {ok} of {count} ok{'; ' + masked(bad[0], farm) if bad else ''}; kavril's wall / its "
                  f"{verdict(ratio, GOALS[kind], 'x')}")

    finally:
        farm.stop()

    hang_timeout = 3.0 if quick else 5.0
    refusing, closed, hanging = n // 5, n // 10, max(2, n // 100)
    specs = ([(f"auth{i:04d}", "auth") for i in range(refusing)] + [(f"down{i:04d}", "closed") for i in range(closed)]
             + [(f"hang{i:04d}", "hang") for i in range(hanging)]
             + [(f"dev{i:04d}",) for i in range(n - refusing - closed - hanging)])
    farm = start_farm(workdir, specs)
    try:
        want = {"auth": "auth", "closed": "unreachable", "hang": "timeout", "normal": "ok"}
        expected = {d.name: want[d.behaviour] for d in farm.devices}
        mixed = child("kavril", hosts_file(workdir, farm.devices, "mixed"), hang_timeout, farm)
        check("mixed", mixed["result"], expected)
        print(f"2. {n} hosts, {refusing} refusing the password, {closed} not listening, {hanging} hanging, timeout "
              f"{hang_timeout:g} s: {counts(mixed['result'])}, as expected; wall {mixed['wall']:.2f} s "
              f"({mixed['wall'] / hang_timeout:.1f} timeouts)")
    finally:
        farm.stop()

    farm = start_farm(workdir, [(f"dev{i:04d}",) for i in range(n)])
    try:
        path = hosts_file(workdir, farm.devices, "normal")
        expected = {d.name: "ok" for d in farm.devices}
        dask = peer_child("dask", path, timeout, farm)
        if isinstance(dask, str):
            print(f"3. Dask, 2 worker processes: {dask}")
        else:
            check("Dask", dask["result"]["dask"], expected)
            same = dask["result"]["dask"] == dask["result"]["local"]
            if not same:
                raise Wrong("Dask: the results differ from the local run's")
            print(f"3. Dask LocalCluster, 2 worker processes: wall {dask['result']['dask_wall']:.2f} s beside "
                  f"{dask['result']['local_wall']:.2f} s locally, the same {n} results")
    finally:
        farm.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small counts: check that it runs")
    parser.add_argument("--child", choices=CHILDREN, help=argparse.SUPPRESS)
    parser.add_argument("--hosts", help=argparse.SUPPRESS)
    parser.add_argument("--timeout", type=float, default=20.0, help=argparse.SUPPRESS)
    opts = parser.parse_args()
    if opts.child:
        child_main(opts.child, opts.hosts, opts.timeout)
        return
    with tempfile.TemporaryDirectory() as tmp:
        report(pathlib.Path(tmp), opts.quick)


if __name__ == "__main__":
    main()
