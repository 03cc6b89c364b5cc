"""The fleet benchmark's own checks (bench/fleet.py) on the farm: a host counts as done only with its own
device's answers, and a status other than its behaviour's fails the run. No time is asserted."""

import asyncio
import pathlib
import sys

import pytest

from conftest import PURE_PYTHON
from farm_fixture import farm  # noqa: F401

BENCH = pathlib.Path(__file__).resolve().parent.parent / "bench"
pytestmark = [*PURE_PYTHON, pytest.mark.skipif(not BENCH.is_dir(),
                                               reason="no bench/ beside the tests (a run against the installed wheel)")]


@pytest.fixture(scope="module")
def bench():
    sys.path.insert(0, str(BENCH))
    try:
        import fleet
    finally:
        sys.path.remove(str(BENCH))
    return fleet


def hosts(f):
    return [{"name": d.name, "host": d.host, "port": d.port, "username": d.username, "password": d.password,
             "enable_secret": d.enable_secret} for d in f.devices]


def test_raw_clients_and_kavril_read_the_same_answers(bench, farm):
    f = farm([("dev0001",), ("dev0002",)])
    raw = asyncio.run(bench.raw_child(hosts(f)))
    ours = asyncio.run(bench.kavril_child(hosts(f), 20.0))
    assert raw == ours
    assert [status for status, _ in raw.values()] == ["ok", "ok"]
    bench.check("raw", raw, {"dev0001": "ok", "dev0002": "ok"})
    # The two devices answer alike but for their names.
    assert raw["dev0001"][1] != raw["dev0002"][1]


def test_a_wrong_host_fails_the_run(bench, farm):
    f = farm([("dev0001",), ("dev0002", "auth"), ("dev0003", "hang")])
    got = asyncio.run(bench.kavril_child(hosts(f), 2.0))
    expected = {"dev0001": "ok", "dev0002": "auth", "dev0003": "timeout"}
    bench.check("kavril", got, expected)
    for wrong in ({**got, "dev0002": ["ok", got["dev0001"][1]]},  # a refusing device let in
                  {**got, "dev0001": ["ok", "wrong output"]},  # another device's answers, or none
                  {name: got[name] for name in ("dev0001", "dev0002")}):  # a host missing
        with pytest.raises(bench.Wrong):
            bench.check("kavril", wrong, expected)
    outputs = [x.replace("dev0001", "dev0009") for x in ("dev0001 uptime is 1", "GigabitEthernet0/0 is up", "Log Buffer")]
    assert bench.digest("dev0001", outputs) == "wrong output"
