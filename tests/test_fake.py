"""kavril.testing.FakeDevice: a far end made from a table, through Session
and AsyncSession on its own clock, served over telnet to Session.telnet and
to a fleet."""

import asyncio
import inspect
import socket
import threading
import time

import pytest

from kavril.fleet import Fleet, Inventory
from kavril.session import AsyncSession, Closed, ConfigFailed, LoginFailed, Session, Timeout, Unexpected
from kavril.testing import FakeDevice

USER, PASSWORD, SECRET = "netops", "Pw-7kq2Zr", "En-4vX9mt"
VERSION = "Kavril Software, Version 15.7(3)M8\nrouter1 uptime is 12 weeks\n"


def interfaces(command, dialogue):
    # A callable takes the words after its own: "show interfaces Gi0/1".
    name = command.split()[2] if len(command.split()) > 2 else "all"
    return f"{name} is up, line protocol is up in {dialogue.mode}\n"


def router(**options):
    table = dict(prompt="router1>", login=(USER, PASSWORD), enable=SECRET,
                 commands={"show version": VERSION, "show interfaces": interfaces,
                           "show logging": "".join(f"log line {n}\n" for n in range(1, 11))},
                 questions={"reload": ("Proceed with reload? [confirm]", b"y", "Reload requested"),
                            "copy running-config startup-config":
                                ("Destination filename [startup-config]? ", "", "Building configuration...\n[OK]")},
                 refuse=["ip adress 192.0.2.9 255.255.255.255"])
    return FakeDevice(**{**table, **options})


class Synchronous:
    """An AsyncSession driven as a Session is: each call run to its end on a loop of its own."""

    def __init__(self, session, loop):
        self._session, self._loop = session, loop

    def __getattr__(self, name):
        attribute = getattr(self._session, name)
        if not inspect.iscoroutinefunction(attribute):
            return attribute
        return lambda *args, **kwargs: self._loop.run_until_complete(attribute(*args, **kwargs))


@pytest.fixture(params=["sync", "async"])
def connect(request):
    """connect(device): a session on it, a Session or an AsyncSession on its streams."""
    loop = asyncio.new_event_loop()
    made = []

    def start(device):
        if request.param == "sync":
            session = Session(device)
        else:
            session = Synchronous(AsyncSession(*device.streams()), loop)
        made.append(session)
        return session

    yield start
    for session in made:
        session.close()
    loop.close()


def test_the_table_logs_in_elevates_and_answers_its_commands(connect):
    device = router(banner="Authorized access only")
    s = connect(device)
    start = time.monotonic()
    assert s.login(USER, PASSWORD).text.endswith("router1>")
    assert s.elevate("enable", SECRET).text.endswith("router1#")
    version = s.run("show version")
    assert version.output == VERSION and version.prompt == "router1#" and version.ok
    # Words abbreviated; a callable gets the line with its arguments, and the dialogue.
    assert s.run("sh int Gi0/1").output == "Gi0/1 is up, line protocol is up in enable\n"
    refused = s.run("show bogus")
    assert [e.text for e in refused.errors] == ["% Invalid input detected at '^' marker."]
    assert "     ^\n" in refused.output  # under "bogus": the prompt's width, then "show "
    assert device.sent == ["enable", "show version", "sh int Gi0/1", "show bogus"]
    assert device.dialogues[0].user == USER
    # Settles and quiet waits are the device's clock, not the wall's.
    assert time.monotonic() - start < 5


def test_paging_at_the_height_given_and_turned_off(connect):
    device = router(prompt="router1#", login=None, pager=4)
    s = connect(device)
    s.login()
    result = s.run("show logging")
    assert result.output == "".join(f"log line {n}\n" for n in range(1, 11))
    assert sum(e.name == "more_prompt" for e in result.events) == 3  # ten lines, three a page
    with pytest.raises(Unexpected):
        s.run("show logging", pager=None)
    s.interrupt(b"q")
    s.send("show logging")
    s.send_break()  # a Ctrl-C to the device: the line typed is dropped
    s.expect("prompt")
    assert device.sent == ["show logging"] * 2
    s.run("terminal length 0")
    assert not [e for e in s.run("show logging").events if e.name == "more_prompt"]


def test_configure_records_the_lines_and_a_refused_one_fails(connect):
    device = router(prompt="router1#", login=None)
    s = connect(device)
    s.login()
    done = s.configure(["interface Loopback0", "description lab", "exit", "hostname core1"])
    assert done.ok and s.prompt == "core1#"
    assert device.config == ["interface Loopback0", "description lab", "hostname core1"]
    with pytest.raises(ConfigFailed) as failed:
        s.configure(["interface Loopback0", "ip adress 192.0.2.9 255.255.255.255", "description never"])
    result = failed.value.result
    assert result.applied == ("interface Loopback0",) and result.failed[0] == 2
    assert result.failed[2].text == "% Invalid input detected at '^' marker."
    assert device.config[-1] == "interface Loopback0" and "description never" not in device.sent
    assert s.run("show version").prompt == "core1#"  # out of configuration mode again


@pytest.mark.parametrize("command, answers, output", [
    ("reload", {"confirm_prompt": b"y"}, "Proceed with reload? [confirm]\nReload requested\n"),
    ("reload", {"confirm_prompt": b"n"}, "Proceed with reload? [confirm]\n"),
    ("copy running-config startup-config", {"destination": ""},
     "Destination filename [startup-config]? \nBuilding configuration...\n[OK]\n"),
    ("copy running-config startup-config", {"destination": "flash:other"},
     "Destination filename [startup-config]? flash:other\n"),
])
def test_a_question_goes_on_only_on_its_answer(connect, command, answers, output):
    s = connect(router(prompt="router1#", login=None))
    s.watch("destination", r"^Destination filename \[startup-config\]\? \Z", kind="question")
    s.login()
    assert s.run(command, answers=answers).output == output


@pytest.mark.parametrize("options, call, error", [
    (dict(), lambda s: s.login(USER, "wrong"), LoginFailed),
    (dict(enable=None), lambda s: (s.login(USER, PASSWORD), s.elevate("enable", SECRET)), LoginFailed),
    (dict(), lambda s: (s.login(USER, PASSWORD), s.elevate("enable", "wrong")), LoginFailed),
    (dict(), lambda s: (s.login(USER, PASSWORD), s.sendline("exit"), s.expect("prompt", timeout=None)), Closed),
])
def test_refused_logins_and_a_hang_up(connect, options, call, error):
    s = connect(router(**options))
    with pytest.raises(error) as raised:
        call(s)
    assert PASSWORD not in str(raised.value) and SECRET not in str(raised.value)


def test_a_delay_past_the_timeout_times_out_at_once(connect):
    device = router(prompt="router1#", login=None, delay={"show version": 40.0})
    s = connect(device)
    s.login()
    start = time.monotonic()
    with pytest.raises(Timeout):
        s.run("show version", timeout=30)
    # The answer comes later on the same clock: it is read before the next command's.
    assert s.run("show interfaces", timeout=30).output.startswith("all is up")
    assert s.run("show version", timeout=50).output == VERSION
    assert time.monotonic() - start < 5


@pytest.mark.parametrize("options", [dict(echo=False), dict(newline="\n")])
def test_a_device_that_does_not_echo_or_ends_lines_in_a_line_feed(connect, options):
    s = connect(FakeDevice(prompt="r1>", enable="", commands={"show version": VERSION}, **options))
    s.login()
    assert s.elevate("enable").text.endswith("r1#")  # an empty secret: none asked
    assert s.run("show version").output == VERSION


def test_waiting_with_no_timeout_for_a_device_that_waits_says_so():
    s = Session(FakeDevice(prompt="router1#"))
    s.login()
    with pytest.raises(AssertionError, match="waits for output with no timeout.*'router1#'"):
        s.expect("prompt", timeout=None)
    s.close()


@pytest.mark.parametrize("options, error", [
    (dict(prompt="router1"), ValueError),
    (dict(login=(USER,)), TypeError),
    (dict(pager=1), ValueError),
    (dict(commands={"show version": 1}), TypeError),
    (dict(questions={"reload": ("Proceed? [confirm]", b"yes", "")}), ValueError),
    (dict(newline="\r\r"), ValueError),
    (dict(delay=-1), ValueError),
])
def test_a_bad_table_is_refused_when_made(options, error):
    with pytest.raises(error):
        FakeDevice(**{"login": (USER, PASSWORD), **options})


def test_secrets_stay_out_of_what_the_device_shows():
    device = router()
    with Session(device) as s:
        s.login(USER, PASSWORD)
        s.elevate("enable", SECRET)
    assert PASSWORD not in repr(device) and SECRET not in repr(device.dialogues)
    assert all(PASSWORD not in line and SECRET not in line for line in device.sent)


# ---- served over telnet


def test_served_connections_each_get_their_own_dialogue():
    device = router()
    with device.serve() as server:
        assert server.host == "127.0.0.1" and server.port
        with Session.telnet(server.host, server.port, timeout=10) as one, \
                Session.telnet(server.host, server.port, timeout=10) as two:
            one.login(USER, PASSWORD)
            two.login(USER, PASSWORD)
            one.elevate("enable", SECRET)
            assert one.configure(["interface Loopback1"]).ok
            assert one.run("show version").output == VERSION
            assert two.run("show version").prompt == "router1>"  # the other is still in user mode
            assert [e.text for e in two.run("show bogus").errors] == ["% Invalid input detected at '^' marker."]
    assert [d.config for d in device.dialogues] == [["interface Loopback1"], []]
    assert all(d.ended for d in device.dialogues)
    assert not [t for t in threading.enumerate() if t.name.startswith("kavril fake device")]
    with pytest.raises(OSError):
        socket.create_connection((server.host, server.port), timeout=5).close()


def test_stopping_the_server_closes_the_connections_still_open():
    with FakeDevice().serve() as server:
        s = Session.telnet(server.host, server.port)
        s.login()
    with s, pytest.raises(Closed):
        s.run("show version", timeout=10)


def test_a_callable_that_raises_on_a_served_connection_is_raised_when_it_stops():
    def broken(command, dialogue):
        raise ZeroDivisionError("the table's own fault")

    with pytest.raises(ZeroDivisionError):
        with FakeDevice(commands={"show broken": broken}).serve() as server:
            with Session.telnet(server.host, server.port) as s:
                s.login()
                with pytest.raises(Closed):
                    s.run("show broken", timeout=10)


def test_served_on_the_running_loop_with_a_delay_in_real_time():
    device = router(prompt="router1#", login=None, delay={"show version": 0.3})

    async def main():
        async with device.serve_async() as server:
            s = await AsyncSession.telnet(server.host, server.port)
            async with s:
                await s.login()
                start = time.monotonic()
                assert (await s.run("show version", timeout=20)).output == VERSION
                return time.monotonic() - start

    assert asyncio.run(main()) >= 0.3


def test_a_fleet_runs_against_served_fakes():
    edge, core = router(), router(prompt="core1#", login=(USER, PASSWORD))
    with edge.serve() as one, core.serve() as two:
        def host(name, server, **extra):
            return {"name": name, "host": server.host, "port": server.port, "transport": "telnet",
                    "username": USER, "password": PASSWORD, **extra}

        inventory = Inventory.from_hosts([
            host("edge1", one, elevate={"command": "enable", "password": SECRET}), host("edge2", one),
            host("edge3", one, password="not-it"), host("core1", two), host("core2", two)])
        fleet = Fleet(inventory, timeout=20, connect_rate=None)
        summary = asyncio.run(_await(fleet.run(["show version", "show bogus"])))
        assert {r.name: r.status for r in summary} == {"edge1": "failed", "edge2": "failed", "edge3": "auth",
                                                       "core1": "failed", "core2": "failed"}
        assert summary["core1"].results[0].output == VERSION and summary["core1"].results[0].prompt == "core1#"
        assert summary["edge2"].reason == "show bogus: % Invalid input detected at '^' marker."
        summary = asyncio.run(_await(Fleet(inventory.select("core*"), timeout=20).configure(["vlan 10"])))
        assert summary.counts["ok"] == 2
    assert [d.config for d in core.dialogues[-2:]] == [["vlan 10"], ["vlan 10"]]
    assert PASSWORD not in str(summary)


async def _await(run):
    return await run
