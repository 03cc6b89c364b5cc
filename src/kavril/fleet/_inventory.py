"""An inventory: hosts, groups and vars, from YAML or from a list of dicts."""

from kavril.fleet._host import Host


class InventoryError(ValueError):
    """An inventory that cannot be used: the message names the file and line."""


class Inventory:
    """Hosts in inventory order, with the groups they are in."""

    def __init__(self, hosts, groups=None):
        self.hosts = {host.name: host for host in hosts}
        self.groups = dict(groups or {})

    @classmethod
    def from_hosts(cls, hosts):
        """An inventory from dicts: each a host's vars, with its "name" (and
        optionally its "groups")."""
        out = []
        for entry in hosts:
            entry = dict(entry)
            name = entry.pop("name")
            groups = entry.pop("groups", ())
            out.append(Host.from_vars(name, entry, groups))
        return cls(out)

    def __iter__(self):
        return iter(self.hosts.values())

    def __len__(self):
        return len(self.hosts)

    def __getitem__(self, name):
        return self.hosts[name]
