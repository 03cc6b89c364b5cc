"""An inventory: hosts, groups and vars, from YAML or from a list of dicts."""

import dataclasses as _dataclasses
import fnmatch as _fnmatch
import os as _os
import re as _re
import warnings as _warnings
from collections.abc import Mapping as _Mapping

from kavril.fleet._host import Host, InventoryError, _Notes, build, fail, pairs, read_level
from kavril.fleet._secrets import Secret

__all__ = ["Inventory", "InventoryError"]

_GROUP_KEYS = ("hosts", "children", "vars")
_NULL = "tag:yaml.org,2002:null"
_GLOB = _re.compile(r"[*?[]")
_RANGE = _re.compile(r"\[([0-9]+|[a-z]):([0-9]+|[a-z])(?::([0-9]+))?\]")


def _secret_of(value, what):
    if value is None or isinstance(value, Secret):
        return value
    if isinstance(value, (str, bytes)):
        return Secret.value(value)
    if callable(value):
        return Secret.call(value)
    raise TypeError(f"{what} is a str, a Secret or a callable that returns one, not {type(value).__name__}")


def _expand(name, at):
    """A host name with ranges, "r[01:20]" or "sw-[a:c]", as its names; a
    name without one as itself."""
    found = _RANGE.search(name)
    if found is None:
        return [name]
    start, end, step = found[1], found[2], int(found[3] or 1)
    if start.isdigit() != end.isdigit() or step < 1:
        fail(at, f"the range {found[0]!r} in host {name} is neither numbers nor letters counted up")
    if start.isdigit():
        width = len(start) if start.startswith("0") else 0
        values = [str(n).zfill(width) for n in range(int(start), int(end) + 1, step)]
    else:
        values = [chr(n) for n in range(ord(start), ord(end) + 1, step)]
    if not values:
        fail(at, f"the range {found[0]!r} in host {name} counts down")
    head, tail = name[:found.start()], name[found.end():]
    return [out for value in values for out in _expand(head + value + tail, at)]


class _Group:
    __slots__ = ("levels", "parents", "children")

    def __init__(self):
        self.levels, self.parents, self.children = [], set(), []


class _Reader:
    """Hosts and groups as the file gives them (the file's order), each
    definition's vars read and checked where it stands."""

    def __init__(self, source, folder, notes):
        self.source, self.folder, self.notes = source, folder, notes
        self.groups = {"all": _Group()}
        self.hosts = {}  # name: [location of its first mention, its levels, the groups it is in]

    def add_host(self, name, group, levels, at):
        entry = self.hosts.setdefault(name, [at, [], []])
        entry[1].extend(levels)
        if group not in entry[2]:
            entry[2].append(group)

    def add_child(self, parent, child, at):
        if child == "all":
            fail(at, f"group all holds every host: it cannot be a child of group {parent}")
        if child == parent or parent in self.descendants(child):
            fail(at, f"group {child} is its own child (through group {parent})")
        group = self.groups.setdefault(child, _Group())
        group.parents.add(parent)
        if child not in self.groups[parent].children:
            self.groups[parent].children.append(child)

    def descendants(self, name):
        seen, stack = set(), [name]
        while stack:
            for child in self.groups.get(stack.pop(), _Group()).children:
                if child not in seen:
                    seen.add(child)
                    stack.append(child)
        return seen

    def order(self, name):
        """(depth, priority, name): how a group's vars rank, the higher over
        the lower: a child over its parents, then ansible_group_priority,
        then the name (ansible's rule for groups of the same depth)."""
        depth, stack, depths = 0, [(name, 0)], {}
        while stack:
            group, below = stack.pop()
            if depths.get(group, -1) >= below:
                continue
            depths[group] = below
            depth = max(depth, below)
            stack.extend((parent, below + 1) for parent in self.groups[group].parents)
        priority = 1
        for _, rest in self.groups[name].levels:
            priority = rest.get("ansible_group_priority", priority)
        return depth, priority, name

    def inventory(self, password, elevate_password):
        for name, group in self.groups.items():
            if name != "all" and not group.parents:
                group.parents.add("all")
        ranks = {name: self.order(name) for name in self.groups}
        hosts, members = [], {name: [] for name in ["all", "ungrouped", *self.groups]}
        for name, (at, levels, direct) in self.hosts.items():
            groups, stack = set(), list(direct)
            while stack:
                group = stack.pop()
                if group not in groups:
                    groups.add(group)
                    stack.extend(self.groups[group].parents)
            groups.add("all")
            ranked = sorted(groups, key=ranks.__getitem__)
            merged = [level for group in ranked for level in self.groups[group].levels] + levels
            host = build(name, merged, [group for group in reversed(ranked) if group != "all"], at)
            hosts.append(host)
            for group in host.groups or ("ungrouped",):
                members[group].append(name)
            members["all"].append(name)
        return Inventory(hosts, members, source=self.source, password=password, elevate_password=elevate_password)


class _YAML:
    """The file's nodes as hosts and groups, every error at its line."""

    def __init__(self, loader, reader):
        self.loader, self.reader = loader, reader

    def at(self, node):
        return f"{self.reader.source}:{node.start_mark.line + 1}"

    def mapping(self, node, what):
        """A mapping node's (key, value) nodes, merge keys applied; a null as
        an empty mapping."""
        import yaml  # type: ignore[import-untyped]  # Debian ships no stubs for it

        if isinstance(node, yaml.ScalarNode) and node.tag == _NULL:
            return []
        if not isinstance(node, yaml.MappingNode):
            fail(self.at(node), f"{what} is a mapping, not {self.kind(node)}")
        self.loader.flatten_mapping(node)
        out = []
        for key, value in node.value:
            if not isinstance(key, yaml.ScalarNode) or key.value == "":
                fail(self.at(key), f"a key in {what} is a name, not {self.kind(key)}")
            out.append((key, value))
        return out

    @staticmethod
    def kind(node):
        import yaml  # type: ignore[import-untyped]  # Debian ships no stubs for it

        if isinstance(node, yaml.ScalarNode):
            return "null" if node.tag == _NULL else repr(node.value)
        return "a list" if isinstance(node, yaml.SequenceNode) else "a mapping"

    def pairs(self, node, what):
        out = []
        for key, value in self.mapping(node, what):
            if value.tag == "!vault":
                fail(self.at(value), f"{key.value} is encrypted by ansible-vault, which kavril does not read: give "
                                     f"password_env or password_file in {what}")
            try:
                data = self.loader.construct_object(value, deep=True)
            except Exception as e:  # a constructor's error: an unknown tag, a date out of range (ValueError)
                fail(self.at(value), f"{getattr(e, 'problem', None) or e} in {what}")
            sub = None
            if isinstance(data, _Mapping):
                sub = [(inner.value, self.at(inner), data.get(inner.value), None)
                       for inner, _ in self.mapping(value, what)]
            out.append((key.value, self.at(key), data, sub))
        return out

    def level(self, node, what):
        return read_level(self.pairs(node, what), what, self.reader.notes, self.reader.folder)

    def top(self, node):
        import yaml  # type: ignore[import-untyped]  # Debian ships no stubs for it

        if isinstance(node, yaml.ScalarNode) and node.tag == _NULL:
            fail(self.at(node), "an inventory is a mapping of groups (all:, with hosts:, children:, vars:), "
                                "and this one is empty")
        for key, value in self.mapping(node, "the inventory"):
            name = key.value
            if name != "all":
                self.reader.groups.setdefault(name, _Group())
            self.group(name, value)

    def group(self, name, node):
        reader = self.reader
        for key, value in self.mapping(node, f"group {name}"):
            if key.value == "hosts":
                for host, vars in self.mapping(value, f"group {name}'s hosts"):
                    for one in _expand(host.value, self.at(host)):
                        levels = [self.level(vars, f"host {one}")]
                        reader.add_host(one, name, levels, self.at(host))
            elif key.value == "children":
                for child, body in self.mapping(value, f"group {name}'s children"):
                    reader.add_child(name, child.value, self.at(child))
                    self.group(child.value, body)
            elif key.value == "vars":
                reader.groups[name].levels.append(self.level(value, f"group {name}"))
            else:
                fail(self.at(key), f"unknown key {key.value!r} in group {name} (hosts, children or vars)")


def _terms(pattern, where):
    if not isinstance(pattern, str):
        raise TypeError(f"a pattern is a str, not {type(pattern).__name__}")
    terms = [term.strip() for term in _re.split(r"[,:]", pattern)]
    terms = [term for term in terms if term]
    if not terms or any(term in ("!", "&") for term in terms):
        raise InventoryError(f"{where}the pattern {pattern!r} names no host or group")
    return terms


class Inventory:
    """Hosts in inventory order, with the groups they are in. `groups` maps
    each group (all and ungrouped too) to its hosts' names, in the same
    order."""

    def __init__(self, hosts, groups=None, *, source=None, password=None, elevate_password=None):
        password = _secret_of(password, "password")
        elevate_password = _secret_of(elevate_password, "elevate_password")
        self.source = source
        self.hosts = {}
        for host in hosts:
            if not isinstance(host, Host):
                raise TypeError(f"an inventory holds Hosts, not {type(host).__name__}")
            if host.name in self.hosts:
                raise InventoryError(f"{source + ': ' if source else ''}host {host.name} is given twice")
            changes = {}
            if host.password is None and password is not None:
                changes["password"] = password
            if host.elevate_password is None and elevate_password is not None:
                changes["elevate_password"] = elevate_password
            self.hosts[host.name] = _dataclasses.replace(host, **changes) if changes else host
        if groups is None:
            groups = {"all": list(self.hosts), "ungrouped": []}
            for host in self:
                for group in host.groups:
                    groups.setdefault(group, []).append(host.name)
                if not host.groups:
                    groups["ungrouped"].append(host.name)
        self.groups = {name: tuple(members) for name, members in groups.items()}

    @classmethod
    def load(cls, path, *, password=None, elevate_password=None):
        """The inventory of a YAML file in ansible's form: `all:` (and other
        groups at the top) with `hosts:`, `children:` and `vars:` at every
        level. A host's own vars win over its groups', a child group's over
        its parent's, and of two groups of the same depth the later by name
        (or the higher ansible_group_priority); `all`'s come last.
        `password` and `elevate_password` (a str, a Secret or a callable
        that returns the secret) are for hosts that have none of their own.
        InventoryError names the file and line of what is wrong."""
        try:
            import yaml  # type: ignore[import-untyped]  # Debian ships no stubs for it
        except ImportError as e:
            raise ImportError("Inventory.load() needs PyYAML (Debian's python3-yaml)", name=e.name) from e

        path = _os.fspath(path)
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
        except (OSError, UnicodeDecodeError) as e:
            raise InventoryError(f"{path}: cannot read the inventory: {getattr(e, 'strerror', None) or e}") from None
        notes = _Notes()
        reader = _Reader(path, _os.path.dirname(_os.path.abspath(path)), notes)
        # libyaml's parser where there is one: a few times faster on
        # thousands of hosts, and its nodes carry the same marks.
        loader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)(text)
        try:
            try:
                root = loader.get_single_node()
            except yaml.MarkedYAMLError as e:
                mark = e.problem_mark or e.context_mark
                line = f":{mark.line + 1}" if mark is not None else ""
                raise InventoryError(f"{path}{line}: malformed YAML: {e.problem or e.context}") from None
            except yaml.YAMLError as e:
                raise InventoryError(f"{path}: malformed YAML: {' '.join(str(e).split())}") from None
            if root is None:
                raise InventoryError(f"{path}: an inventory is a mapping of groups (all:, with hosts:, children:, "
                                     "vars:), and this one is empty")
            _YAML(loader, reader).top(root)
        finally:
            loader.dispose()
        inventory = reader.inventory(password, elevate_password)
        # One warning each per load, naming the file, never a value.
        if notes.plain:
            _warnings.warn(f"{path}: a password is written in the inventory: give password_env or password_file "
                           "instead, or Inventory.load(password=...)", stacklevel=2)
        for name in notes.network_os:
            _warnings.warn(f"{path}: ansible_network_os {name!r} is no platform kavril knows: its hosts get the "
                           "error texts safe everywhere only", stacklevel=2)
        for name in notes.connection:
            _warnings.warn(f"{path}: ansible_connection {name!r} has no kavril transport: its hosts use their "
                           "`transport` (ssh where none is given)", stacklevel=2)
        return inventory

    @classmethod
    def from_hosts(cls, hosts, *, password=None, elevate_password=None):
        """An inventory from dicts: each a host's vars, with its "name" (and
        optionally its "groups", nearest first), checked as a file's are."""
        out = []
        for entry in hosts:
            if not isinstance(entry, _Mapping):
                raise InventoryError(f"a host is a dict of its vars, not {type(entry).__name__}")
            entry = dict(entry)
            name = entry.pop("name", None)
            if not isinstance(name, str) or not name:
                raise InventoryError(f"a host needs a name (a non-empty str), not {name!r}")
            groups = entry.pop("groups", ())
            if isinstance(groups, str) or not all(isinstance(group, str) for group in groups):
                raise InventoryError(f"groups is a list of group names in host {name}")
            level = read_level(pairs(entry), f"host {name}", _Notes())
            out.append(build(name, [level], tuple(groups)))
        return cls(out, password=password, elevate_password=elevate_password)

    def select(self, pattern):
        """The inventory of the hosts `pattern` names, in this one's order:
        groups, hosts or globs of either (fnmatch's), separated by "," or
        ":", "&" before a term keeps only the hosts it names too, "!" takes
        them out ("routers:!core-*", "a,b", "routers:&lab", "all"). A
        pattern of "&" and "!" terms only starts from all; "&" and "!" apply
        after the union, wherever they stand. InventoryError
        for a name that is no host or group, and for a pattern that selects
        no host (a typo in --limit never runs nothing quietly)."""
        where = f"{self.source}: " if self.source else ""
        terms = _terms(pattern, where)
        if all(term[0] in "!&" for term in terms):
            terms.insert(0, "all")
        chosen = set()
        for term in terms:
            if term[0] not in "!&":
                chosen |= self._named(term)
        for term in terms:
            if term[0] == "&":
                chosen &= self._named(term[1:].strip())
        for term in terms:
            if term[0] == "!":
                chosen -= self._named(term[1:].strip())
        if not chosen:
            raise InventoryError(f"{where}the pattern {pattern!r} selects no host")
        hosts = [host for host in self if host.name in chosen]
        groups = {name: [member for member in members if member in chosen] for name, members in self.groups.items()}
        return Inventory(hosts, groups, source=self.source)

    def _named(self, term):
        if term in self.groups:
            return set(self.groups[term])
        if term in self.hosts:
            return {term}
        if _GLOB.search(term) is None:
            where = f"{self.source}: " if self.source else ""
            raise InventoryError(f"{where}no host or group is named {term!r}")
        names = {name for name in self.hosts if _fnmatch.fnmatchcase(name, term)}
        for group in self.groups:
            if _fnmatch.fnmatchcase(group, term):
                names.update(self.groups[group])
        return names

    def __iter__(self):
        return iter(self.hosts.values())

    def __len__(self):
        return len(self.hosts)

    def __getitem__(self, name):
        return self.hosts[name]

    def __repr__(self):
        return f"<Inventory {len(self)} hosts{' from ' + self.source if self.source else ''}>"
