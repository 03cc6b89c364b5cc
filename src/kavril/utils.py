"""Small helpers shared by the package's modules."""

__all__ = ["AttributeDict"]


# Functions rather than methods, so that no key is hidden behind their names.
def _no_attribute(obj, name):
    return AttributeError(f"{type(obj).__name__!r} object has no attribute {name!r}", name=name, obj=obj)


def _is_special(name):
    return len(name) > 4 and name[:2] == name[-2:] == "__"


def _reads_item(obj, name):
    # Whether `obj.name` reads the item: only when neither the class nor the
    # host's protocols (special names) claim the name.
    return not _is_special(name) and not any(name in vars(cls) for cls in type(obj).__mro__)


class AttributeDict(dict):
    """A dict whose keys can also be read, set and deleted as attributes.

    ``d.name`` is ``d["name"]``; a missing key raises ``AttributeError``, so
    ``getattr(d, "name", default)`` and ``hasattr`` work. An attribute is an
    item only where the same name reads that item back: special names
    (``__x__``) and the names of dict methods are never items, and writing
    or deleting them as attributes raises ``AttributeError``. Every key stays
    reachable with ``d[key]``. Everything else is plain ``dict`` behaviour.
    """

    # Types are in utils.pyi: a generic class here would import typing at
    # run time.

    __slots__ = ()

    def __getattr__(self, name):
        # Reached where the class has no such attribute, and also where it
        # has one whose descriptor raised AttributeError (an unset slot, a
        # property): such a name is the class's, never an item.
        if not _reads_item(self, name):
            raise _no_attribute(self, name)
        try:
            return self[name]
        except KeyError:
            raise _no_attribute(self, name) from None

    def __setattr__(self, name, value):
        if not _reads_item(self, name):
            # The host's own rules and messages (read-only, no such attribute).
            object.__setattr__(self, name, value)
            return
        self[name] = value

    def __delattr__(self, name):
        if not _reads_item(self, name):
            object.__delattr__(self, name)
            return
        try:
            del self[name]
        except KeyError:
            raise _no_attribute(self, name) from None

    def __dir__(self):
        return [*super().__dir__(), *(k for k in self if isinstance(k, str) and k.isidentifier()
                                       and _reads_item(self, k))]
