"""Small helpers shared by the package's modules."""

__all__ = ["AttributeDict"]


# A function rather than a method, so that no key is hidden behind its name.
def _no_attribute(obj, name):
    return AttributeError(f"{type(obj).__name__!r} object has no attribute {name!r}", name=name, obj=obj)


class AttributeDict(dict):
    """A dict whose keys can also be read, set and deleted as attributes.

    ``d.name`` is ``d["name"]``; a missing key raises ``AttributeError``, so
    ``getattr(d, "name", default)`` and ``hasattr`` work. Everything else is
    plain ``dict`` behaviour.
    """

    # Types are in utils.pyi: a generic class here would import typing at
    # run time.

    __slots__ = ()

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise _no_attribute(self, name) from None

    def __setattr__(self, name, value):
        self[name] = value

    def __delattr__(self, name):
        try:
            del self[name]
        except KeyError:
            raise _no_attribute(self, name) from None

    def __dir__(self):
        return [*super().__dir__(), *(k for k in self if isinstance(k, str) and k.isidentifier())]
