"""One host of an inventory: how to reach it and log in, from its vars."""

import dataclasses as _dataclasses
from typing import Any as _Any

from kavril.fleet._secrets import Secret

TRANSPORTS = ("ssh", "asyncssh", "telnet", "command")


@_dataclasses.dataclass(frozen=True)
class Host:
    """How to reach one host and what to log in with. `host` is the address
    (the name where none is given); `port` None is the transport's own;
    `transport` "ssh" (ssh(1) on a pty), "asyncssh", "telnet" (in this
    process) or "command" (`command`, an argv on a pty: a console server's
    client); `password` and `elevate_password` are Secrets; `elevate` the
    command that raises the session's privilege ("enable", "sudo -i"), run
    after the login; `timeout` None is the fleet's; `groups` the groups it
    is in, nearest first; `vars` the rest of its vars, secrets left out."""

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
        """A Host from its merged vars (kavril's keys and ansible's)."""
        vars = dict(vars)
        fields = {}
        for key, field in (("host", "host"), ("ansible_host", "host"), ("port", "port"), ("ansible_port", "port"),
                           ("username", "username"), ("ansible_user", "username"),
                           ("transport", "transport"), ("platform", "platform"), ("newline", "newline"),
                           ("wake", "wake"), ("accept_new_host_key", "accept_new_host_key"),
                           ("timeout", "timeout")):
            if key in vars:
                fields[field] = vars.pop(key)
        if "password" in vars:
            fields["password"] = Secret.value(vars.pop("password"))
        if "password_env" in vars:
            fields["password"] = Secret.env(vars.pop("password_env"))
        elevate = vars.pop("elevate", None)
        if isinstance(elevate, dict):
            fields["elevate"] = elevate.get("command")
            if "password" in elevate:
                fields["elevate_password"] = Secret.value(elevate["password"])
            if "password_env" in elevate:
                fields["elevate_password"] = Secret.env(elevate["password_env"])
        elif elevate is not None:
            fields["elevate"] = elevate
        if "command" in vars:
            fields["command"] = tuple(vars.pop("command"))
        return cls(name=name, groups=tuple(groups), vars=vars, **fields)
