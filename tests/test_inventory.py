"""kavril.fleet's inventory: ansible's YAML form and kavril's keys, the order
vars win in, secrets by reference, selection patterns, and errors that name
the file and line."""

import asyncio
import json
import os
import pickle
import subprocess
import sys
import textwrap
import warnings

import pytest

from conftest import LIVE, PURE_PYTHON
from servers import HOST, start_device_inetd

from kavril.fleet import Fleet, Host, Inventory, InventoryError, Secret

pytestmark = PURE_PYTHON

SECRET = "s3cret-Zq81"


@pytest.fixture
def write(tmp_path):
    """write(text) -> the path of an inventory file holding the dedented text."""

    def write(text, name="hosts.yaml"):
        path = tmp_path / name
        path.write_text(textwrap.dedent(text))
        return str(path)

    return write


def load(path, **options):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        inventory = Inventory.load(path, **options)
    return inventory, [str(w.message) for w in caught]


LAYERED = """\
all:
  vars: {username: all-user, timeout: 5, port: 22, newline: "\\r"}
  hosts:
    lone: {}
  children:
    routers:
      vars: {username: routers-user, timeout: 7, platform: ios}
      hosts:
        r1:
        r2: {port: 2222}
      children:
        core:
          vars: {timeout: 9}
          hosts:
            r2: {username: r2-own}
    b_site:
      vars: {platform: junos, wake: 1.0}
      hosts:
        r1:
    a_site:
      vars: {platform: eos, wake: 2.0, accept_new_host_key: true}
      hosts:
        r1: {host: 192.0.2.1}
    ordered:
      vars: {platform: nxos, ansible_group_priority: 0}
      hosts:
        r2:
"""


def test_host_vars_over_deeper_groups_over_parents_over_all(write):
    inventory, caught = load(write(LAYERED))
    assert caught == []
    assert [host.name for host in inventory] == ["lone", "r1", "r2"]
    lone, r1, r2 = inventory
    assert (lone.username, lone.timeout, lone.port, lone.newline, lone.platform, lone.groups) == (
        "all-user", 5, 22, "\r", None, ())
    # r1 is in three groups of depth 1: by name, b_site's platform over a_site's and routers' over both.
    assert (r1.host, r1.username, r1.timeout, r1.wake, r1.accept_new_host_key, r1.platform) == (
        "192.0.2.1", "routers-user", 7, 1.0, True, "ios")
    assert r1.groups == ("routers", "b_site", "a_site")
    # r2: its two definitions merged; core (depth 2) over routers; a lower priority loses to routers by name.
    assert (r2.port, r2.username, r2.timeout, r2.platform, r2.host) == (2222, "r2-own", 9, "ios", "r2")
    assert r2.groups[0] == "core" and set(r2.groups) == {"core", "routers", "ordered"}
    assert inventory.groups["routers"] == ("r1", "r2") and inventory.groups["ungrouped"] == ("lone",)


def test_group_priority_and_top_level_groups(write):
    inventory, _ = load(write("""\
        all:
          hosts:
            r1:
        zz:
          vars: {platform: junos}
          hosts: {r1: }
        aa:
          vars: {platform: eos, ansible_group_priority: 5}
          hosts: {r1: }
        """))
    assert inventory["r1"].platform == "eos" and inventory["r1"].vars == {"ansible_group_priority": 5}



def test_the_users_own_vars_are_kept_for_the_jobs_and_secret_ones_dropped(write):
    inventory, _ = load(write("""\
        all:
          vars: {site: lab, snmp_community: s3cr3t-string, api_token: t0ken}
          hosts:
            r1: {rack: 4, site: dc2}
        """))
    assert inventory["r1"].vars == {"site": "dc2", "rack": 4}
    assert "s3cr3t" not in repr(inventory["r1"]) and "t0ken" not in repr(inventory["r1"])

ANSIBLE = [
    ({"ansible_host": "192.0.2.7", "ansible_port": 830, "ansible_user": "ops"},
     {"host": "192.0.2.7", "port": 830, "username": "ops"}),
    ({"ansible_host": "192.0.2.7", "host": "198.51.100.1", "ansible_user": "ops", "username": "me"},
     {"host": "198.51.100.1", "username": "me"}),
    ({"ansible_network_os": "cisco.ios.ios"}, {"platform": "ios"}),
    ({"ansible_network_os": "ios"}, {"platform": "ios"}),
    ({"ansible_network_os": "arista.eos.eos"}, {"platform": "eos"}),
    ({"ansible_network_os": "junipernetworks.junos.junos"}, {"platform": "junos"}),
    ({"ansible_network_os": "cisco.nxos.nxos"}, {"platform": "nxos"}),
    ({"ansible_network_os": "cisco.iosxr.iosxr"}, {"platform": "iosxr"}),
    ({"ansible_network_os": "vyos.vyos.vyos"}, {"platform": "vyos"}),
    ({"ansible_network_os": "community.routeros.routeros"}, {"platform": "routeros"}),
    ({"ansible_network_os": "community.network.ce"}, {"platform": "huawei"}),
    ({"ansible_network_os": "cisco.asa.asa"}, {"platform": "ios"}),
    ({"ansible_network_os": "eos", "platform": "junos"}, {"platform": "junos"}),
    ({"ansible_connection": "ansible.netcommon.network_cli", "transport": "asyncssh"}, {"transport": "asyncssh"}),
    ({"ansible_connection": "ansible.netcommon.network_cli"}, {"transport": "ssh"}),
    ({"ansible_connection": "telnet"}, {"transport": "telnet"}),
    ({"ansible_become": True, "ansible_become_method": "enable"}, {"elevate": "enable", "elevate_password": None}),
    ({"ansible_become_method": "enable", "ansible_become": False}, {"elevate": None}),
    ({"ansible_become_method": "sudo", "ansible_become": True}, {"elevate": None}),
    ({"ansible_become_method": "enable", "elevate": "enable 15"}, {"elevate": "enable 15"}),
    ({"ansible_ssh_common_args": "-o ProxyJump=bastion", "ansible_python_interpreter": "/usr/bin/python3"},
     {"vars": {"ansible_ssh_common_args": "-o ProxyJump=bastion", "ansible_python_interpreter": "/usr/bin/python3"}}),
    ({"ansible_sudo_pass": SECRET, "ansible_httpapi_pass": SECRET}, {"vars": {}, "password": None}),
]


@pytest.mark.parametrize("vars, fields", ANSIBLE)
def test_ansible_keys_map_to_the_host(vars, fields):
    host = Host.from_vars("r1", vars)
    assert {field: getattr(host, field) for field in fields} == fields


def test_ansible_become_and_connection_across_levels(write):
    inventory, caught = load(write("""\
        all:
          vars:
            ansible_connection: network_cli
            ansible_network_os: cisco.ios.ios
            ansible_become: true
            ansible_become_method: enable
          hosts:
            r1: {ansible_become_password: "%s"}
            r2: {ansible_become: false}
            r3: {ansible_network_os: arista.eos.eos, ansible_connection: httpapi}
        """ % SECRET))
    r1, r2, r3 = inventory
    assert (r1.elevate, r1.elevate_password.get(), r1.platform, r1.transport) == ("enable", SECRET, "ios", "ssh")
    assert (r2.elevate, r2.platform) == (None, "ios")
    assert (r3.elevate, r3.platform, r3.transport) == ("enable", "eos", "ssh")
    assert any("ansible_connection 'httpapi'" in text for text in caught)


def test_unknown_network_os_is_no_platform_and_warned_once(write):
    path = write("""\
        all:
          vars: {platform: ios}
          hosts:
            fw1: {ansible_network_os: fortinet.fortios.fortios}
            fw2: {ansible_network_os: fortinet.fortios.fortios}
            r1:
        """)
    inventory, caught = load(path)
    assert [host.platform for host in inventory] == [None, None, "ios"]
    assert caught == [f"{path}: ansible_network_os 'fortinet.fortios.fortios' is no platform kavril knows: "
                      "its hosts get the error texts safe everywhere only"]


def test_secrets_by_reference_and_defaults(write, tmp_path, monkeypatch):
    (tmp_path / "pw").write_text(SECRET + "\n")
    (tmp_path / "elsewhere").mkdir()
    path = write("""\
        all:
          vars:
            elevate: {command: enable, password_env: KAVRIL_TEST_ENABLE}
          hosts:
            env: {password_env: KAVRIL_TEST_PW}
            file: {password_file: pw, elevate: {password_file: pw}}
            default:
            ansible: {ansible_password: "%s"}
        """ % SECRET)
    monkeypatch.setenv("KAVRIL_TEST_PW", SECRET + "-env")
    monkeypatch.setenv("KAVRIL_TEST_ENABLE", SECRET + "-enable")
    monkeypatch.chdir(tmp_path / "elsewhere")  # password_file is relative to the inventory, not the cwd
    asked = []
    inventory, caught = load(path, password=lambda: asked.append(1) or SECRET + "-asked",
                             elevate_password="unused")
    env, file, default, ansible = inventory
    assert env.password == Secret.env("KAVRIL_TEST_PW") and env.password.get() == SECRET + "-env"
    assert (env.elevate, env.elevate_password.get()) == ("enable", SECRET + "-enable")
    assert file.password == Secret.file(str(tmp_path / "pw")) and file.password.get() == SECRET
    assert (file.elevate, file.elevate_password.get()) == ("enable", SECRET)
    assert asked == [] and default.password.get() == SECRET + "-asked" and asked == [1]
    assert default.elevate_password.get() == SECRET + "-enable"  # its group's, over the load's default
    assert ansible.password.get() == SECRET
    # A host holding a value warns once for the load, naming the file and never the value.
    assert caught == [f"{path}: a password is written in the inventory: give password_env or password_file "
                      "instead, or Inventory.load(password=...)"]
    for host in inventory:
        assert SECRET not in repr(host) and SECRET not in repr(host.vars)
    again = pickle.loads(pickle.dumps(env))
    assert again.password.get() == SECRET + "-env" and SECRET.encode() not in pickle.dumps(file)


def test_plain_password_warns_once_per_load(write):
    path = write("""\
        all:
          vars: {password: "%s"}
          hosts: {r1: , r2: {elevate: {command: enable, password: "%s"}}}
        """ % (SECRET, SECRET))
    for _ in range(2):
        inventory, caught = load(path)
        assert len(caught) == 1 and path in caught[0] and SECRET not in caught[0]
    assert inventory["r2"].elevate_password.get() == SECRET and inventory["r1"].password.get() == SECRET


ERRORS = [
    ("all:\n  hosts:\n    r1:\n      pasword: x\n", 4, "unknown key 'pasword' in host r1 (did you mean 'password'?)"),
    ("all:\n  children:\n    routers:\n      host:\n        r1:\n", 4,
     "unknown key 'host' in group routers (hosts, children or vars)"),
    ("all:\n  vars:\n    ansible_port: 22\n    trasport: telnet\n", 4,
     "unknown key 'trasport' in group all (did you mean 'transport'?)"),
    ("all:\n  hosts:\n    r1: {port: '22'}\n", 3, "port must be an int from 1 to 65535, not '22' in host r1"),
    ("all:\n  hosts:\n    r1:\n      port: 70000\n", 4, "port must be an int from 1 to 65535, not 70000 in host r1"),
    ("all:\n  hosts:\n    r1: {port: true}\n", 3, "port must be an int from 1 to 65535, not True in host r1"),
    ("all:\n  hosts:\n    r1:\n      transport: serial\n", 4,
     "transport must be one of ssh, asyncssh, telnet, command, not 'serial' in host r1"),
    ("all:\n  vars: {transport: command}\n  hosts:\n    c1:\n", 4,
     "transport command needs `command`, the argv to run, in host c1"),
    ("all:\n  hosts:\n    c1: {transport: command, command: ssh console}\n", 3,
     "command must be a list of strings, not 'ssh console' in host c1"),
    ("all:\n  hosts:\n    r1: {platform: cisco}\n", 3, "platform must be one of ios, nxos, iosxr, eos, junos"),
    ("all:\n  hosts:\n    r1: {timeout: 0}\n", 3, "timeout must be a positive number of seconds, not 0 in host r1"),
    ("all:\n  hosts:\n    r1: {newline: crlf}\n", 3, "newline must be one of '\\n', '\\r', '\\r\\n', not 'crlf'"),
    ("all:\n  hosts:\n    r1:\n      elevate:\n        command: enable\n        pasword_env: X\n", 6,
     "unknown key 'pasword_env' in host r1's elevate"),
    ("all:\n  hosts:\n    r1: {password_env: A, password_file: b}\n", 3,
     "the password is given twice (password_env, password_file): give one in host r1"),
    ("all:\n  hosts:\n    r1: {password: [%s]}\n" % SECRET, 3,
     "password must be a string (its value is not shown) in host r1"),
    ("all:\n  hosts:\n    r1: {ansible_password: 12345678}\n", 3,
     "ansible_password must be a string (its value is not shown) in host r1"),
    ("all:\n  children:\n    a:\n      children:\n        b:\n          children:\n            a:\n", 7,
     "group a is its own child (through group b)"),
    ("all:\n  children:\n    a:\n      children:\n        a:\n", 5, "group a is its own child (through group a)"),
    ("all:\n  children:\n    a:\n      children:\n        all:\n", 5, "group all holds every host"),
    ("all:\n  hosts:\n    - r1\n    - r2\n", 3, "group all's hosts is a mapping, not a list"),
    ("all:\n  hosts:\n    r1: {host: 192.0.2.1\n", 4, "malformed YAML: "),
    ("all:\n  hosts:\n\tr1:\n", 3, "malformed YAML: found character"),
    ("all:\n  hosts:\n    r1:\n      ansible_password: !vault |\n        $ANSIBLE_VAULT;1.1;AES256\n", 4,
     "ansible_password is encrypted by ansible-vault, which kavril does not read: give password_env or "
     "password_file in host r1"),
    ("all:\n  hosts:\n    r1: {elevate: [enable, %s]}\n" % SECRET, 3,
     "elevate must be a command or a mapping (command, password_env...), not a list, in host r1"),
    ("all:\n  hosts:\n    r1: {port: 2022-13-45}\n", 3, "month must be in 1..12"),
    ("", None, "an inventory is a mapping of groups"),
    ("- r1\n", 1, "the inventory is a mapping, not a list"),
    ("all:\n  hosts:\n    r[3:1]:\n", 3, "the range '[3:1]' in host r[3:1] counts down"),
]


@pytest.mark.parametrize("text, line, message", ERRORS, ids=["-".join(case[2].split()[:4]) for case in ERRORS])
def test_errors_name_the_file_and_line(write, text, line, message):
    path = write(text)
    with pytest.raises(InventoryError) as caught:
        Inventory.load(path)
    text = str(caught.value)
    assert text.startswith(f"{path}:{line}: " if line else f"{path}: ") and "\n" not in text
    assert message in text and SECRET not in text and "12345678" not in text


def test_a_missing_file_is_an_inventory_error(tmp_path):
    with pytest.raises(InventoryError, match="nothing.yaml: cannot read the inventory: No such file"):
        Inventory.load(tmp_path / "nothing.yaml")


@pytest.mark.parametrize("entry, message", [
    ({"name": "r1", "pasword": "x"}, "unknown key 'pasword' in host r1 (did you mean 'password'?)"),
    ({"name": "r1", "port": "22"}, "port must be an int from 1 to 65535, not '22' in host r1"),
    ({"name": "r1", "transport": "command"}, "transport command needs `command`, the argv to run, in host r1"),
    ({"name": "r1", "elevate": {"command": "enable", "secret": SECRET}}, "unknown key 'secret' in host r1's elevate"),
    ({"port": 22}, "a host needs a name"),
])
def test_from_hosts_checks_as_a_file_does(entry, message):
    with pytest.raises(InventoryError) as caught:
        Inventory.from_hosts([entry])
    assert str(caught.value).startswith(message) and SECRET not in str(caught.value)


def test_from_hosts_builds_the_same_hosts_as_a_file(write):
    loaded, _ = load(write("""\
        all:
          hosts:
            r1: {ansible_host: 192.0.2.1, ansible_network_os: cisco.ios.ios, password_env: PW,
                 elevate: {command: enable, password_env: EN}}
        """))
    built = Inventory.from_hosts([{"name": "r1", "ansible_host": "192.0.2.1", "ansible_network_os": "cisco.ios.ios",
                                   "password_env": "PW", "elevate": {"command": "enable", "password_env": "EN"}}],
                                 password="unused")
    assert built["r1"] == loaded["r1"] and built["r1"].password == Secret.env("PW")
    with pytest.raises(InventoryError, match="host r1 is given twice"):
        Inventory.from_hosts([{"name": "r1"}, {"name": "r1"}])


SELECTING = """\
all:
  hosts:
    lone:
  children:
    routers:
      hosts: {edge-1: , core-1: , core-2: }
    lab:
      hosts: {core-2: , sw-1: }
    switches:
      hosts: {sw-1: }
    empty:
"""


@pytest.mark.parametrize("pattern, names", [
    ("all", ["lone", "edge-1", "core-1", "core-2", "sw-1"]),
    ("routers:!core-*", ["edge-1"]),
    ("routers,!core-*", ["edge-1"]),
    ("sw-1,edge-1", ["edge-1", "sw-1"]),
    ("routers:&lab", ["core-2"]),
    ("&lab:routers", ["core-2"]),
    ("!routers", ["lone", "sw-1"]),
    ("core-?", ["core-1", "core-2"]),
    ("*itches:lone", ["lone", "sw-1"]),
    ("ungrouped", ["lone"]),
    ("lab:!switches:!nothing-*", ["core-2"]),
])
def test_select(write, pattern, names):
    inventory, _ = load(write(SELECTING))
    selected = inventory.select(pattern)
    assert [host.name for host in selected] == names
    assert selected["%s" % names[0]] is inventory[names[0]] and set(selected.groups["all"]) == set(names)


@pytest.mark.parametrize("pattern, message", [
    ("routers,rooters", "no host or group is named 'rooters'"),
    ("routers:!lab:!nope", "no host or group is named 'nope'"),
    ("empty", "the pattern 'empty' selects no host"),
    ("routers:&switches", "the pattern 'routers:&switches' selects no host"),
    ("zz*", "the pattern 'zz*' selects no host"),
    (" , ", "the pattern ' , ' names no host or group"),
])
def test_select_refuses_what_selects_nothing(write, pattern, message):
    path = write(SELECTING)
    inventory, _ = load(path)
    with pytest.raises(InventoryError) as caught:
        inventory.select(pattern)
    assert str(caught.value) == f"{path}: {message}"


def test_host_ranges(write):
    inventory, _ = load(write("""\
        all:
          hosts:
            r[08:10]: {platform: ios}
            sw-[a:c]-[1:3:2]:
        """))
    assert [host.name for host in inventory] == ["r08", "r09", "r10", "sw-a-1", "sw-a-3", "sw-b-1", "sw-b-3",
                                                 "sw-c-1", "sw-c-3"]
    assert inventory["r10"].platform == "ios"


def test_yaml_merge_keys_and_anchors(write):
    inventory, _ = load(write("""\
        all:
          hosts:
            r1: &base {username: ops, port: 2222}
            r2:
              <<: *base
              port: 22
        """))
    assert (inventory["r2"].username, inventory["r2"].port) == ("ops", 22)


def test_the_session_does_not_need_yaml(tmp_path):
    # With yaml unimportable, the session and the fleet import and from_hosts works; load() says what it needs.
    code = textwrap.dedent("""\
        import sys
        sys.modules["yaml"] = None
        import kavril.session, kavril.fleet
        print(len(kavril.fleet.Inventory.from_hosts([{"name": "r1"}])))
        try:
            kavril.fleet.Inventory.load(sys.argv[1])
        except ImportError as e:
            print(e)
        """)
    (tmp_path / "hosts.yaml").write_text("all:\n")
    out = subprocess.run([sys.executable, "-c", code, str(tmp_path / "hosts.yaml")], capture_output=True, text=True,
                         timeout=60, env={**os.environ, "PYTHONWARNINGS": ""})
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["1", "Inventory.load() needs PyYAML (Debian's python3-yaml)"]


def live(test):
    for mark in LIVE:
        test = mark(test)
    return test


@live
def test_a_loaded_inventory_logs_in_and_elevates_on_the_device(write, tmp_path, monkeypatch):
    # Everything from the file's groups: telnet, the address, the user, the password by variable, enable
    # with its secret from a file beside the inventory or from the load's default.
    config = tmp_path / "device.json"
    config.write_text(json.dumps({"hostname": "edge1", "username": "admin", "password": SECRET,
                                  "enable_secret": SECRET + "-en"}))
    device = start_device_inetd(tmp_path, config)
    try:
        (tmp_path / "enable.txt").write_text(SECRET + "-en\n")
        path = write(f"""\
            all:
              vars: {{ansible_connection: telnet, ansible_host: {HOST}, ansible_port: {device.port},
                      ansible_user: admin, password_env: KAVRIL_INV_PW}}
              children:
                routers:
                  vars: {{ansible_network_os: cisco.ios.ios, ansible_become: true, ansible_become_method: enable}}
                  hosts:
                    r1: {{elevate: {{password_file: enable.txt}}}}
                    r2:
                    r3: {{ansible_become: false}}
            """)
        monkeypatch.setenv("KAVRIL_INV_PW", SECRET)
        inventory, caught = load(path, elevate_password=lambda: SECRET + "-en")
        assert caught == []
        summary = asyncio.run(_run(Fleet(inventory.select("routers:!r3"), timeout=20).run(
            ["show running-config", "show bogus"])))
        assert sorted(result.name for result in summary) == ["r1", "r2"]
        for result in summary:
            assert result.status == "failed" and result.results[0].ok, result.reason
            assert result.reason == "show bogus: % Invalid input detected at '^' marker."
        r3 = asyncio.run(_run(Fleet(inventory.select("r3"), timeout=20).run(["show running-config"])))["r3"]
        assert r3.status == "failed" and not r3.results[0].ok  # not elevated: the privileged command is refused
    finally:
        device.stop()


async def _run(run):
    return await run
