"""The telnet benchmark's own pieces (bench/devices.py) on the scripted
device: the plain socket client that kavril's login is measured against
reaches the same prompt, and the configuration lines are taken without a
refusal, so that a broken benchmark shows here and not in its figures. No
time is asserted."""

import json
import pathlib
import sys

import pytest

from conftest import LIVE
from servers import start_device_inetd

from kavril.session import Session

BENCH = pathlib.Path(__file__).resolve().parent.parent / "bench"
pytestmark = [*LIVE, pytest.mark.skipif(not BENCH.is_dir(),
                                        reason="no bench/ beside the tests (a run against the installed wheel)")]


@pytest.fixture(scope="module")
def devices():
    sys.path.insert(0, str(BENCH))
    try:
        import devices
    finally:
        sys.path.remove(str(BENCH))
    return devices


@pytest.fixture(scope="module")
def device_port(devices, tmp_path_factory):
    directory = tmp_path_factory.mktemp("bench-device")
    config = directory / "device.json"
    config.write_text(json.dumps(devices.DEVICE))
    server = start_device_inetd(directory, config)
    yield server.port
    server.stop()


def test_the_plain_client_logs_in_to_the_prompt_kavril_waits_for(devices, device_port):
    user, password = devices.DEVICE["username"], devices.DEVICE["password"]
    assert devices.plain_login(device_port, user, password, b"router1>") > 0
    with pytest.raises(TimeoutError, match="no prompt"):
        devices.plain_login(device_port, user, password, b"router1#", timeout=3)
    with Session.telnet("127.0.0.1", device_port) as s:
        assert s.login(user, password, timeout=20).text == "router1>"


def test_the_configuration_lines_are_taken_in_both_ways(devices, device_port):
    lines = devices.config_lines(12)
    assert len(lines) == 12 and lines[0] == "interface Loopback0"
    with devices.logged_in(device_port) as s:
        result = s.configure(lines, timeout=20)
        assert result.ok and s.prompt == "router1#"
        assert " description bench loopback 2" in s.run("show running-config", timeout=20).output
