"""The replay benchmark's own checks (bench/replay.py), small: the replay of the recorded pipe session finds what
the pipe session found, the recording's size is counted from its reads, what the device sent is compared with
what a recording holds, and on the scripted device kavril's rows meet their goals and scrapli's plugin gives its
rows. No time is asserted."""

import json
import pathlib
import sys

import pytest

from conftest import LIVE, PURE_PYTHON
from servers import start_device_inetd

BENCH = pathlib.Path(__file__).resolve().parent.parent / "bench"
pytestmark = [*PURE_PYTHON, pytest.mark.skipif(not BENCH.is_dir(),
                                               reason="no bench/ beside the tests (a run against the installed wheel)")]


def live(test):
    """Marked to run against the device: as root, under the release interpreter."""
    for mark in LIVE:
        test = mark(test)
    return test


@pytest.fixture(scope="module")
def bench():
    sys.path.insert(0, str(BENCH))
    try:
        import replay
    finally:
        sys.path.remove(str(BENCH))
    return replay


@pytest.mark.parametrize("megabytes", [0.05, 0.3])
def test_the_replay_finds_what_the_pipe_session_found(bench, tmp_path, megabytes):
    path = bench.session_bench.output(tmp_path, megabytes)
    record = tmp_path / "pipe.jsonl"
    _, passed = bench.recorded_pipe(path, record)
    _, _, event, replay_passed = bench.replayed(record)
    assert event.text == "bench-host# "
    assert replay_passed == passed > 0
    size, read, reads = bench.recording_size(record)
    assert read == path.stat().st_size
    with open(record, "rb") as f:
        assert reads == sum(1 for line in f if b'"read"' in line) >= read / bench.session_bench.READ
    assert size == record.stat().st_size > read


@pytest.mark.parametrize("raw, data", [
    (b"plain\r\n", b"plain\r\n"),
    (b"\xff\xfb\x01\xff\xfb\x03\xff\xfd\x03Username: ", b"Username: "),  # WILL ECHO, WILL SGA, DO SGA
    (b"a\xff\xffb", b"a\xffb"),  # a doubled IAC is a data byte
    (b"a\xff\xfa\x18\x01\xff\xf0b", b"ab"),  # a subnegotiation, to IAC SE
    (b"a\xff\xf1b", b"ab"),  # NOP
])
def test_telnet_data_is_what_a_client_transport_gives(bench, raw, data):
    assert bench.telnet_data(raw) == data


@pytest.mark.parametrize("held, sent, start", [
    (b"ab\r\ncd", b"ab\r\ncd", "exact (6 bytes)"),
    (b"ab\r\n", b"ab\r\ncd", "exact, the first 4 of 6"),
    (b"ab\ncd", b"ab\r\ncd", "not exact: every CR dropped (1 of 6"),
    (b"ab\r\nxd", b"ab\r\ncd", "not exact: 6 bytes held of 6 sent, apart from byte 4"),
])
def test_a_recording_is_compared_with_what_the_device_sent(bench, held, sent, start):
    assert bench.exactness(held, sent).startswith(start)


@pytest.fixture(scope="module")
def device(bench, tmp_path_factory):
    directory = tmp_path_factory.mktemp("bench-replay")
    config = directory / "device.json"
    config.write_text(json.dumps(bench.DEVICE))
    server = start_device_inetd(directory, config)
    tap = bench.Tap(server.port)
    yield directory, tap
    tap.stop()
    server.stop()


@live
def test_kavril_meets_its_goals_on_the_device(bench, device):
    directory, tap = device
    work = directory / "kavril"
    work.mkdir()
    rows, goals = bench.kavril_part(work, tap)
    assert set(rows) == set(bench.ROWS)
    assert [goal for goal, ok in goals if not ok] == []
    assert rows["output bytes"].startswith("exact (")
    assert rows["changed command"].startswith("ReplayMismatch: replay kavril.jsonl:")
    for row in rows.values():
        assert bench.DEVICE["password"] not in row and bench.DEVICE["enable_secret"] not in row


@live
def test_scrapli_replay_gives_its_rows(bench, device):
    pytest.importorskip("scrapli_replay")
    directory, tap = device
    work = directory / "scrapli"
    work.mkdir()
    rows = bench.scrapli_part(work, tap)
    assert set(rows) == set(bench.ROWS)
    # Its recording of the session was found and compared, and each replay's test got to its report.
    assert rows["recording"].endswith(" interactions") and not rows["recording"].endswith(" 0 interactions")
    assert rows["same script replayed"].startswith("passes in ")
    assert "after the send" in rows["changed command"]
    for row in ("timed out live, replayed", "in time live, replayed with a shorter timeout"):
        assert "no report" not in rows[row], rows[row]
