#!/usr/bin/env python3
"""Many scripted routers (tests/device.py) served from one asyncio process: standard library only.

    python3 tests/farm.py --config FARM.json

Each device listens for telnet on a port of 127.0.0.1 that the system picks. Once all listen, the farm prints
one JSON line, {"devices": [{"name": NAME, "port": PORT}, ...]} in the order of the configuration, and serves
until SIGTERM, SIGINT or the end of its standard input (when that is a pipe). Every connection gets a device of
its own, fresh from the configuration: its dialogue, texts and telnet negotiation are those of device.py's
telnet mode, driven by the same coroutines on asyncio streams.

The configuration, a JSON object (the secrets live there only; keep it 0600):
  devices    [{...}, ...] : each with a `name` (unique), device.py's keys (username, password, enable_secret,
             hostname (the name by default), paging, page_lines, dialect, ..., and its behaviours: delay, hang,
             drop, refuse) and the farm's own:
  listen     true : false gives a port that refuses connections (bound, never listening)

Answers from many devices go out as one write each when the device next waits for input, after `delay`.
`pieces` (lines cut across writes) is not served here: it sleeps between the writes.
"""

import argparse
import asyncio
import json
import os
import resource
import signal
import socket
import stat
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import device  # noqa: E402

HOST = "127.0.0.1"
FARM_KEYS = {"name", "listen"}


class StreamLink(device.TelnetLink):
    """device.py's telnet link on an asyncio stream: what the device writes is kept until it next waits for
    input (or pauses, or ends), then sent in one write, `delay` seconds later."""

    def __init__(self, reader, writer, idle_timeout, delay):
        device.Link.__init__(self, None, None, idle_timeout)
        self.reader, self.writer = reader, writer
        self.out = bytearray()
        self.answer_delay = delay
        self.offer()

    def send_raw(self, data):
        self.out += data

    def write(self, text):
        self.send_raw(self.encode(text.encode()))

    def write_lines(self, lines):
        if lines:
            self.write("".join(line + "\r\n" for line in lines))

    async def flush(self):
        if not self.out:
            return
        if self.answer_delay:
            await asyncio.sleep(self.answer_delay)
        data, self.out = bytes(self.out), bytearray()
        try:
            self.writer.write(data)
            await self.writer.drain()
        except OSError as e:  # ECONNRESET, EPIPE
            raise device.Hangup(str(e)) from None

    async def _read(self, timeout):
        await self.flush()
        try:
            async with asyncio.timeout(timeout):
                data = await self.reader.read(4096)
        except TimeoutError:
            return None
        except OSError as e:
            raise device.Hangup(str(e)) from None
        if not data:
            raise device.Hangup("end of input")
        return data

    async def pause(self, seconds):
        await self.flush()
        await asyncio.sleep(seconds)


def load(path):
    """The devices' configurations, each checked as device.py checks its own, with the farm's keys."""
    with open(path) as f:
        data = json.load(f)
    if not isinstance(data, dict) or set(data) != {"devices"} or not isinstance(data["devices"], list):
        raise SystemExit(f"farm: {path}: an object with a list of `devices`")
    devices, names = [], set()
    for i, entry in enumerate(data["devices"]):
        if not isinstance(entry, dict):
            raise SystemExit(f"farm: {path}: device {i}: not an object")
        name = entry.get("name")
        if not isinstance(name, str) or not name or name in names:
            raise SystemExit(f"farm: {path}: device {i}: a name of its own is needed")
        names.add(name)
        listen = entry.get("listen", True)
        config = {key: value for key, value in entry.items() if key not in FARM_KEYS}
        config.setdefault("hostname", name)
        config = device.check_config(config, f"{path}: {name}")
        if config["pieces"]:
            raise SystemExit(f"farm: {path}: {name}: pieces are not served by the farm")
        devices.append((name, bool(listen), config))
    return devices


async def serve_one(config, reader, writer):
    # A fresh copy: the device changes its own (hostname, page length) as it is configured.
    config = {**config}
    link = StreamLink(reader, writer, config["idle_timeout"], config["delay"])
    try:
        await device.Device(config, link).run()
    except device.Hangup:
        pass  # the other end went, or the device drops the line: what it printed before still goes
    try:
        await link.flush()
    except device.Hangup:
        pass
    finally:
        writer.close()


def refusing_port():
    """A port that refuses connections: bound, so that nothing else takes it, and never listening."""
    sock = socket.socket()
    sock.bind((HOST, 0))
    return sock


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


async def watch_stdin(stop):
    """Sets stop at the end of standard input, when that is a pipe or a socket (not a file or /dev/null)."""
    mode = os.fstat(0).st_mode
    if not (stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode)):
        return
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while await reader.read(4096):
        pass
    stop.set()


async def main_async(devices):
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    servers, refusing, ports = [], [], []
    for name, listen, config in devices:
        if listen:
            # A backlog for many sessions opened to one device at once.
            server = await asyncio.start_server(
                lambda r, w, config=config: serve_one(config, r, w), HOST, 0, backlog=512)
            servers.append(server)
            ports.append({"name": name, "port": server.sockets[0].getsockname()[1]})
        else:
            sock = refusing_port()
            refusing.append(sock)
            ports.append({"name": name, "port": sock.getsockname()[1]})
    print(json.dumps({"devices": ports}), flush=True)
    stdin = asyncio.ensure_future(watch_stdin(stop))
    await stop.wait()
    stdin.cancel()
    for server in servers:
        server.close()
    for sock in refusing:
        sock.close()


def main(argv=None):
    parser = argparse.ArgumentParser(description="Many scripted routers from one process.")
    parser.add_argument("--config", required=True, help="a JSON file with the devices")
    args = parser.parse_args(argv)
    devices = load(args.config)
    raise_fd_limit()
    asyncio.run(main_async(devices))
    return 0


if __name__ == "__main__":
    sys.exit(main())
