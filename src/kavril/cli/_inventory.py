"""The inventory as the command reads it: Inventory.load() where this
kavril has it, else a reader of the same YAML layout (groups of `hosts`,
`vars` and `children` under `all`), and the default password for hosts
that have none."""

import dataclasses
import fnmatch
import inspect

from kavril.fleet import Host, Inventory, InventoryError


def load(path, password=None):
    loader = getattr(Inventory, "load", None)
    if loader is not None and "password" in inspect.signature(loader).parameters:
        return loader(path, password=password)
    inventory = loader(path) if loader is not None else _read(path)
    if password is None:
        return inventory
    hosts = [host if host.password is not None else dataclasses.replace(host, password=password)
             for host in inventory]
    return Inventory(hosts, getattr(inventory, "groups", None))


def select(inventory, pattern):
    if hasattr(inventory, "select"):
        return inventory.select(pattern)
    # Patterns apart by ":" or ","; "!" leaves out what it matches.
    words = [w for w in pattern.replace(",", ":").split(":") if w]
    wanted = [w for w in words if not w.startswith("!")] or ["*"]
    unwanted = [w[1:] for w in words if w.startswith("!")]

    def hit(host, patterns):
        return any(fnmatch.fnmatchcase(name, p) for p in patterns for name in (host.name, *host.groups))

    return Inventory([h for h in inventory if hit(h, wanted) and not hit(h, unwanted)])


def _read(path):
    import yaml

    try:
        with open(path, encoding="utf-8") as f:
            data = yaml.safe_load(f)
    except OSError as exc:
        raise InventoryError(f"{path}: {exc.strerror}") from None
    except yaml.YAMLError as exc:
        mark = getattr(exc, "problem_mark", None)
        where = path if mark is None else f"{path}:{mark.line + 1}"
        raise InventoryError(f"{where}: {getattr(exc, 'problem', None) or exc}") from None
    if not isinstance(data, dict):
        raise InventoryError(f"{path}:1: an inventory is a mapping of groups (all: hosts: ...)")
    found = {}

    def walk(name, group, inherited, groups):
        if group is None:
            group = {}
        if not isinstance(group, dict):
            raise InventoryError(f"{path}: group {name}: a mapping of hosts, vars and children")
        merged = {**inherited, **(group.get("vars") or {})}
        groups = (name, *groups)
        for host, own in (group.get("hosts") or {}).items():
            entry = found.setdefault(host, ({}, []))
            entry[0].update(merged)
            entry[0].update(own or {})
            entry[1][:0] = [g for g in groups if g != "all" and g not in entry[1]]
        for child, sub in (group.get("children") or {}).items():
            walk(child, sub, merged, groups)

    for name, group in data.items():
        walk(name, group, {}, ())
    hosts = []
    for name, (vars, groups) in found.items():
        try:
            hosts.append(Host.from_vars(str(name), vars, groups))
        except (TypeError, ValueError) as exc:
            raise InventoryError(f"{path}: host {name}: {exc}") from None
    return Inventory(hosts)
