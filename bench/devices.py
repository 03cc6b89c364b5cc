"""kavril.session over telnet, to the tests' telnetd (login(1) and bash) and
to the scripted device (tests/device.py) as inetd's telnet service, on
127.0.0.1 (tests/servers.py), each beside its goal:

1. The login: Session.telnet() and login(), the median of N, within 1.1x
   of a plain socket client written here (it refuses every option it is
   offered, sends the user and the password when asked and waits for the
   same prompt) in the same run; beside telnet(1) through Session.spawn and
   scrapli's telnet transport.
2. configure() of LINES lines (--quick: 40) on the device, within 1.2x of the same lines
   sent with run() one by one in configuration mode; beside netmiko's
   send_config_set() and scrapli's send_configs().

    python bench/devices.py [--quick]       # or: ./dev bench --only devices [--quick]

Times only: a goal missed is reported, never raised. A peer that is
missing or fails is a note in its figure's place.
"""

import argparse
import json
import os
import pathlib
import select
import socket
import statistics
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.append(str(HERE.parent / "tests"))

import pytest  # noqa: E402  (servers.py skips through it)

from servers import (CLIENT_ENV, HOST, USER, make_user, start_device_inetd, start_inetd,  # noqa: E402
                     telnet_argv)
from kavril.session import Session  # noqa: E402

from over_ssh import peer  # noqa: E402

LOGIN_GOAL = 1.1  # Session.telnet() login / the plain socket's, at most
CONFIGURE_GOAL = 1.2  # configure() / run() of each line, at most
LINES = 200
TIMEOUT = 20.0
DEVICE = {"hostname": "router1", "username": "admin", "password": "d3v-pass", "enable_secret": "en-s3cret",
          "paging": False}
IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240


def config_lines(count=LINES):
    """`count` lines in four-line blocks: an interface, its description, address and state."""
    lines = []
    for i in range(count // 4):
        lines += [f"interface Loopback{i}", f" description bench loopback {i}",
                  f" ip address 10.{i // 250}.{i % 250}.1 255.255.255.255", " no shutdown"]
    return lines


def verdict(ratio, bound):
    return f"{ratio:.2f}x (goal <= {bound:g}x: {'met' if ratio <= bound else 'missed'})"


def seconds(value):
    return f"{value:.3f} s"


def median_of(count, once):
    return statistics.median(once() for _ in range(count))


# -- the plain socket client

def plain_login(port, user, password, prompt, timeout=TIMEOUT):
    """Seconds from connecting to `prompt` (bytes) at the end of what came,
    answering every DO with WONT and every WILL with DONT, skipping
    subnegotiations, and sending the user and the password when asked."""
    start = time.perf_counter()
    deadline = time.monotonic() + timeout
    sock = socket.create_connection((HOST, port), timeout=timeout)
    try:
        text, state, sent_user, sent_password = bytearray(), "data", False, False
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not select.select([sock], [], [], remaining)[0]:
                raise TimeoutError(f"no prompt within {timeout} s: {bytes(text[-80:])!r}")
            data = sock.recv(4096)
            if not data:
                raise EOFError(f"the far end closed: {bytes(text[-80:])!r}")
            replies = bytearray()
            for byte in data:
                if state == "data":
                    if byte == IAC:
                        state = "iac"
                    else:
                        text.append(byte)
                elif state == "iac":
                    state = {DO: DO, DONT: DONT, WILL: WILL, WONT: WONT, SB: "sb"}.get(byte, "data")
                    if byte == IAC:
                        text.append(byte)
                elif state == "sb":
                    state = "sb-iac" if byte == IAC else "sb"
                elif state == "sb-iac":
                    state = "data" if byte == SE else "sb"
                else:
                    if state in (DO, WILL):
                        replies += bytes([IAC, WONT if state == DO else DONT, byte])
                    state = "data"
            if replies:
                sock.sendall(replies)
            tail = bytes(text[-200:]).rstrip(b"\0")
            if not sent_user and tail.endswith((b"login: ", b"Username: ")):
                sock.sendall(user.encode() + b"\r\n")
                sent_user, text = True, bytearray()
            elif sent_user and not sent_password and tail.endswith(b"Password: "):
                sock.sendall(password.encode() + b"\r\n")
                sent_password, text = True, bytearray()
            elif sent_password and tail.endswith(prompt):
                return time.perf_counter() - start
    finally:
        sock.close()


# -- 1. the login

def login_part(name, port, user, password, prompt, count):
    """The login figures of one far end; prompt: the bytes the plain client waits for."""
    def ours():
        start = time.perf_counter()
        with Session.telnet(HOST, port) as s:
            s.login(user, password, timeout=TIMEOUT)
            return time.perf_counter() - start

    def telnet1():
        def once():
            start = time.perf_counter()
            with Session.spawn(telnet_argv(port), env=CLIENT_ENV) as s:
                s.login(user, password, timeout=TIMEOUT)
                return time.perf_counter() - start
        return seconds(median_of(count, once))

    def scrapli_telnet():
        from scrapli.driver.generic import GenericDriver

        def once():
            conn = GenericDriver(host=HOST, port=port, auth_username=user, auth_password=password,
                                 transport="telnet", timeout_socket=5, timeout_transport=10, timeout_ops=10)
            start = time.perf_counter()
            conn.open()
            elapsed = time.perf_counter() - start
            conn.close()
            return elapsed
        return seconds(median_of(count, once))

    # Taken in turn, so that a drift of the machine's load weighs on both alike.
    kavril, plain = [], []
    for _ in range(count):
        kavril.append(ours())
        plain.append(plain_login(port, user, password, prompt))
    ratio = statistics.median(kavril) / statistics.median(plain)
    print(f"login to {name}, median of {count}: kavril Session.telnet() {seconds(statistics.median(kavril))}, "
          f"plain socket {seconds(statistics.median(plain))}: {verdict(ratio, LOGIN_GOAL)}; "
          f"telnet(1) through Session.spawn {peer(telnet1, password)}; "
          f"scrapli telnet open() {peer(scrapli_telnet, password)}")
    return ratio


# -- 2. configure()

def logged_in(port):
    s = Session.telnet(HOST, port)
    s.login(DEVICE["username"], DEVICE["password"], timeout=TIMEOUT)
    s.elevate("enable", DEVICE["enable_secret"], timeout=TIMEOUT)
    return s


def configure_part(port, count, size):
    lines = config_lines(size)

    def ours():
        with logged_in(port) as s:
            start = time.perf_counter()
            result = s.configure(lines, timeout=TIMEOUT)
            elapsed = time.perf_counter() - start
            assert result.ok and s.prompt == "router1#", result
        return elapsed

    def by_run():
        with logged_in(port) as s:
            start = time.perf_counter()
            s.run("configure terminal", timeout=TIMEOUT)
            for line in lines:
                result = s.run(line, timeout=TIMEOUT)
                assert result.ok, result
            s.run("end", timeout=TIMEOUT)
            elapsed = time.perf_counter() - start
            assert s.prompt == "router1#", s.prompt
        return elapsed

    def netmiko():
        from netmiko import ConnectHandler

        def once():
            conn = ConnectHandler(device_type="cisco_ios_telnet", host=HOST, port=port,
                                  username=DEVICE["username"], password=DEVICE["password"],
                                  secret=DEVICE["enable_secret"], timeout=10)
            try:
                conn.enable()
                start = time.perf_counter()
                conn.send_config_set(lines)
                return time.perf_counter() - start
            finally:
                conn.disconnect()
        return seconds(median_of(count, once))

    def scrapli():
        from scrapli.driver.core import IOSXEDriver

        def once():
            conn = IOSXEDriver(host=HOST, port=port, auth_username=DEVICE["username"],
                               auth_password=DEVICE["password"], auth_secondary=DEVICE["enable_secret"],
                               transport="telnet", timeout_socket=5, timeout_transport=10, timeout_ops=10)
            conn.open()
            try:
                start = time.perf_counter()
                response = conn.send_configs(lines)
                elapsed = time.perf_counter() - start
                if response.failed:
                    raise RuntimeError("send_configs() failed")
                return elapsed
            finally:
                conn.close()
        return seconds(median_of(count, once))

    kavril, runs = [], []
    for _ in range(count):
        kavril.append(ours())
        runs.append(by_run())
    ratio = statistics.median(kavril) / statistics.median(runs)
    print(f"{len(lines)} configuration lines on the device, median of {count}: kavril configure() "
          f"{seconds(statistics.median(kavril))}, run() of each line {seconds(statistics.median(runs))}: "
          f"{verdict(ratio, CONFIGURE_GOAL)}; netmiko send_config_set() {peer(netmiko, DEVICE['password'])}; "
          f"scrapli send_configs() {peer(scrapli, DEVICE['password'])}")
    return ratio


def report(workdir, quick):
    """Prints the figures; what cannot run says why in one line."""
    logins, configures, size = (3, 1, 40) if quick else (15, 5, LINES)
    print("kavril.session over telnet on 127.0.0.1: telnetd and the scripted device, beside a plain socket, "
          "telnet(1), scrapli and netmiko")
    if os.geteuid() != 0:
        print("left out: not root (the test user and inetd need root)")
        return
    try:
        password = make_user()
        telnetd = start_inetd(workdir)
    except pytest.skip.Exception as skip:
        print(f"left out, telnetd: {skip}")
    else:
        try:
            prompt = f"{USER}@{socket.gethostname().split('.')[0]}:~$ ".encode()
            login_part("telnetd", telnetd.port, USER, password, prompt, logins)
        finally:
            telnetd.stop()
    config = workdir / "device.json"
    fd = os.open(config, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(DEVICE, f)
    try:
        device = start_device_inetd(workdir, config)
    except pytest.skip.Exception as skip:
        print(f"left out, the device: {skip}")
        return
    try:
        login_part("the device", device.port, DEVICE["username"], DEVICE["password"], b"router1>", logins)
        configure_part(device.port, configures, size)
    finally:
        device.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small counts: check that it runs")
    opts = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        report(pathlib.Path(tmp), opts.quick)


if __name__ == "__main__":
    main()
