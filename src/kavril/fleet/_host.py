"""One host of an inventory: how to reach it and log in, from its vars."""

import dataclasses as _dataclasses
import difflib as _difflib
import math as _math
import os as _os
import re as _re
from collections.abc import Mapping as _Mapping
from typing import Any as _Any

from kavril.error_patterns import PLATFORMS as _PLATFORMS
from kavril.fleet._secrets import Secret

TRANSPORTS = ("ssh", "asyncssh", "telnet", "command")
NEWLINES = ("\n", "\r", "\r\n")


class InventoryError(ValueError):
    """An inventory that cannot be used: an unknown key or group, a wrong
    value, malformed YAML. The message is one line, and names the file and
    line where there is one."""


@_dataclasses.dataclass(frozen=True)
class Host:
    """How to reach one host and what to log in with. `host` is the address
    (the name where none is given); `port` None is the transport's own;
    `transport` "ssh" (ssh(1) on a pty), "asyncssh", "telnet" (in this
    process) or "command" (`command`, an argv on a pty: a console server's
    client); `password` and `elevate_password` are Secrets; `elevate` the
    command that raises the session's privilege ("enable", "sudo -i"), run
    after the login; `timeout` None is the fleet's; `groups` the groups it
    is in, the one whose vars win first; `vars` the ansible keys kavril
    does not use, secrets left out."""

    name: str
    host: str = ""
    port: int | None = None
    transport: str = "ssh"
    username: str | None = None
    password: Secret | None = None
    elevate: str | None = None
    elevate_password: Secret | None = None
    platform: str | None = None
    newline: str | None = None
    wake: float | None = None
    accept_new_host_key: bool = False
    timeout: float | None = None
    command: tuple[str, ...] | None = None
    groups: tuple[str, ...] = ()
    vars: dict[str, _Any] = _dataclasses.field(default_factory=dict, compare=False)

    def __post_init__(self):
        if not self.host:
            object.__setattr__(self, "host", self.name)
        if self.transport not in TRANSPORTS:
            raise ValueError(f"{self.name}: transport must be one of {', '.join(TRANSPORTS)}, not {self.transport!r}")
        if self.transport == "command" and not self.command:
            raise ValueError(f"{self.name}: transport command needs `command`, the argv to run")

    @classmethod
    def from_vars(cls, name, vars, groups=()):
        """A Host from its merged vars (kavril's keys and ansible's), checked
        as an inventory's are: InventoryError for an unknown key or a wrong
        value. A relative password_file is relative to the current folder."""
        if not isinstance(vars, _Mapping):
            raise InventoryError(f"host {name}'s vars are a mapping, not {type(vars).__name__}")
        level = read_level(pairs(vars), f"host {name}", _Notes())
        return build(name, [level], tuple(groups))


# ansible_network_os, its collection's prefix left out, where kavril's name
# for the platform differs; a name that is already one of PLATFORMS maps to
# itself. ASA's refusal is IOS's with "ERROR: " before it, which ios knows.
_NETWORK_OS = {"ce": "huawei", "asa": "ios"}

# ansible_connection values that mean an SSH login to a CLI.
_SSH_CONNECTIONS = {"ssh", "network_cli", "paramiko", "paramiko_ssh", "libssh", "smart"}

_SECRET_KEYS = {"password", "password_env", "password_file"}
# A var of the user's that by its name may hold a secret is not kept.
_SECRETISH = _re.compile(r"pass|secret|token|community", _re.I).search
_ELEVATE_KEYS = {"command"} | _SECRET_KEYS


class _Notes:
    """What a load warns about once: plain passwords, ansible values kavril
    has no counterpart for."""

    def __init__(self):
        self.plain = False
        self.network_os = {}
        self.connection = {}


def pairs(mapping, at=None):
    """(key, location, value, pairs of the value where it is a mapping) of a
    dict of vars, the form read_level() takes; a dict has no locations."""
    return [(key, at, value, pairs(value, at) if isinstance(value, _Mapping) else None)
            for key, value in mapping.items()]


def fail(at, text):
    raise InventoryError(f"{at}: {text}" if at else text)


def _shown(value):
    text = repr(value)
    return text if len(text) <= 40 else text[:37] + "..."


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool) and not _math.isnan(value)


def _check(key, value):
    """The value of a plain key as a Host field, or the reason it is wrong."""
    if value is None:
        return None, ""
    if key in ("host", "ansible_host", "ansible_ssh_host"):
        ok = isinstance(value, str) and value != ""
        return value, "" if ok else f"{key} must be an address, not {_shown(value)}"
    if key in ("port", "ansible_port", "ansible_ssh_port"):
        ok = isinstance(value, int) and not isinstance(value, bool) and 0 < value < 65536
        return value, "" if ok else f"{key} must be an int from 1 to 65535, not {_shown(value)}"
    if key in ("username", "ansible_user", "ansible_ssh_user"):
        return value, "" if isinstance(value, str) else f"{key} must be a string, not {_shown(value)}"
    if key == "transport":
        ok = value in TRANSPORTS
        return value, "" if ok else f"transport must be one of {', '.join(TRANSPORTS)}, not {_shown(value)}"
    if key == "platform":
        ok = isinstance(value, str) and value in _PLATFORMS
        return value, "" if ok else f"platform must be one of {', '.join(_PLATFORMS)}, not {_shown(value)}"
    if key == "newline":
        ok = isinstance(value, str) and value in NEWLINES
        return value, "" if ok else f"newline must be one of {', '.join(map(repr, NEWLINES))}, not {_shown(value)}"
    if key == "wake":
        ok = _is_number(value) and value >= 0
        return value, "" if ok else f"wake must be a number of seconds, not {_shown(value)}"
    if key == "timeout":
        ok = _is_number(value) and value > 0
        return value, "" if ok else f"timeout must be a positive number of seconds, not {_shown(value)}"
    if key in ("accept_new_host_key", "ansible_become"):
        return value, "" if isinstance(value, bool) else f"{key} must be true or false, not {_shown(value)}"
    if key == "command":
        ok = isinstance(value, list) and value and all(isinstance(arg, str) for arg in value)
        return (tuple(value) if ok else None), "" if ok else f"command must be a list of strings, not {_shown(value)}"
    if key == "ansible_group_priority":
        ok = isinstance(value, int) and not isinstance(value, bool)
        return value, "" if ok else f"ansible_group_priority must be an int, not {_shown(value)}"
    # ansible_connection, ansible_network_os, ansible_become_method
    return value, "" if isinstance(value, str) else f"{key} must be a string, not {_shown(value)}"


_FIELDS = {"host": "host", "ansible_host": "host", "ansible_ssh_host": "host",
           "port": "port", "ansible_port": "port", "ansible_ssh_port": "port",
           "username": "username", "ansible_user": "username", "ansible_ssh_user": "username",
           "transport": "transport", "platform": "platform", "newline": "newline", "wake": "wake",
           "accept_new_host_key": "accept_new_host_key", "timeout": "timeout", "command": "command"}
_ANSIBLE_USED = {"ansible_password", "ansible_ssh_pass", "ansible_become_password", "ansible_become_pass",
                 "ansible_become", "ansible_become_method", "ansible_network_os", "ansible_connection"}
_KNOWN = sorted({key for key in _FIELDS if not key.startswith("ansible_")} | _SECRET_KEYS | {"elevate"})


def _secret(key, value, at, owner, folder, notes):
    """A Secret from password, password_env or password_file."""
    if key == "password":
        if not isinstance(value, str):
            fail(at, f"{key} must be a string (its value is not shown) in {owner}")
        notes.plain = True
        return Secret.value(value)
    if not isinstance(value, str) or not value:
        fail(at, f"{key} must be a non-empty string, not {_shown(value)}, in {owner}")
    if key == "password_env":
        return Secret.env(value)
    return Secret.file(_os.path.join(folder or _os.getcwd(), _os.path.expanduser(value)))


def _one_secret(found, at, owner, what):
    if len(found) > 1:
        fail(at, f"{what} is given twice ({', '.join(sorted(found))}): give one in {owner}")


def read_level(items, owner, notes, folder=None):
    """One level's vars (a host's, a group's) as Host fields, checked.
    Returns (fields, rest): fields holds what the level sets (None where it
    sets a field back to its default), rest the ansible keys kavril does not
    use, never a secret. At one level kavril's own key wins over ansible's."""
    fields, rest = {}, {}
    secrets = set()
    # ansible's keys first, so that kavril's own, read after them, win.
    for key, at, value, sub in sorted(items, key=lambda item: not str(item[0]).startswith("ansible_")):
        if not isinstance(key, str):
            fail(at, f"a key is a string, not {_shown(key)}, in {owner}")
        if key in _FIELDS:
            value, problem = _check(key, value)
            if problem:
                fail(at, f"{problem} in {owner}")
            fields[_FIELDS[key]] = value
        elif key in _SECRET_KEYS:
            secrets.add(key)
            _one_secret(secrets, at, owner, "the password")
            fields["password"] = None if value is None else _secret(key, value, at, owner, folder, notes)
        elif key == "elevate":
            _elevate(value, at, sub, owner, folder, notes, fields)
        elif key in ("ansible_password", "ansible_ssh_pass", "ansible_become_password", "ansible_become_pass"):
            field = "elevate_password" if "become" in key else "password"
            if value is not None and not isinstance(value, str):
                fail(at, f"{key} must be a string (its value is not shown) in {owner}")
            if value is not None:
                notes.plain = True
            fields[field] = None if value is None else Secret.value(value)
        elif key in _ANSIBLE_USED:
            value, problem = _check(key, value)
            if problem:
                fail(at, f"{problem} in {owner}")
            _ansible(key, value, fields, notes)
        elif key.startswith("ansible_"):
            value, problem = _check(key, value) if key == "ansible_group_priority" else (value, "")
            if problem:
                fail(at, f"{problem} in {owner}")
            if "pass" not in key:  # ansible_sudo_pass, ansible_httpapi_pass...: a secret all the same
                rest[key] = value
        else:
            # An inventory kept for ansible holds its own vars (site, snmp_location): they stay in Host.vars for
            # the jobs; a near miss of a key of ours is a typo that would silently leave a default in place.
            near = _difflib.get_close_matches(key, _KNOWN, n=1, cutoff=0.8)
            if near:
                fail(at, f"unknown key {key!r} in {owner} (did you mean {near[0]!r}?)")
            if not _SECRETISH(key):
                rest[key] = value
    return fields, rest


def _elevate(value, at, sub, owner, folder, notes, fields):
    """elevate: a command, or {command:, password | password_env | password_file:}."""
    if value is None or isinstance(value, str):
        if value == "":
            fail(at, f"elevate must be a command, not '', in {owner}")
        fields["elevate"] = value
        return
    if sub is None:
        # Its value is not shown: a list here may well hold the secret.
        fail(at, f"elevate must be a command or a mapping (command, password_env...), not a "
                 f"{type(value).__name__}, in {owner}")
    secrets = set()
    for key, key_at, inner, _ in sub:
        if key not in _ELEVATE_KEYS:
            fail(key_at, f"unknown key {key!r} in {owner}'s elevate (command, password, password_env, password_file)")
        if key == "command":
            if inner is not None and (not isinstance(inner, str) or not inner):
                fail(key_at, f"elevate's command must be a command, not a {type(inner).__name__}, in {owner}")
            fields["elevate"] = inner
        else:
            secrets.add(key)
            _one_secret(secrets, key_at, owner, "elevate's password")
            fields["elevate_password"] = None if inner is None else _secret(key, inner, key_at, owner, folder, notes)


def _ansible(key, value, fields, notes):
    if key in ("ansible_become", "ansible_become_method"):
        fields[key] = value  # resolved once merged: build()
    elif key == "ansible_network_os":
        fields["platform"] = None if value is None else platform_of(value, notes)
    elif key == "ansible_connection" and value is not None:
        name = value.rsplit(".", 1)[-1]
        if name in _SSH_CONNECTIONS:
            fields["transport"] = "ssh"
        elif name == "telnet":
            fields["transport"] = "telnet"
        else:
            notes.connection[value] = None


def platform_of(network_os, notes):
    """kavril's platform for an ansible_network_os (cisco.ios.ios, eos...);
    None, and noted for a warning, where there is none."""
    name = network_os.rsplit(".", 1)[-1]
    name = _NETWORK_OS.get(name, name)
    if name in _PLATFORMS:
        return name
    notes.network_os[network_os] = None
    return None


def build(name, levels, groups, at=None):
    """The Host of `levels` ((fields, rest) of read_level()), the later over
    the earlier."""
    fields, rest = {}, {}
    for level_fields, level_rest in levels:
        fields.update(level_fields)
        rest.update(level_rest)
    become, method = fields.pop("ansible_become", None), fields.pop("ansible_become_method", None)
    # kavril's elevate, at any level, over ansible's become; of become's
    # methods only enable maps plainly (sudo and su are a shell's, not a CLI's).
    if "elevate" not in fields and method == "enable" and become is not False:
        fields["elevate"] = "enable"
    fields = {key: value for key, value in fields.items() if value is not None}
    if fields.get("transport", "ssh") == "command" and not fields.get("command"):
        fail(at, f"transport command needs `command`, the argv to run, in host {name}")
    return Host(name=name, groups=tuple(groups), vars=rest, **fields)
