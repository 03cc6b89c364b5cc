"""Small helpers shared by the package's modules."""

__all__ = ["AttributeDict"]


class AttributeDict(dict):
    """A dict whose keys can also be read, set and deleted as attributes.

    ``d.name`` is ``d["name"]``; a missing key raises ``AttributeError``, so
    ``getattr(d, "name", default)`` and ``hasattr`` work. Everything else is
    plain ``dict`` behaviour: the mapping given is not copied beyond what
    ``dict(...)`` itself does.
    """

    __slots__ = ()

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(
                f"{type(self).__name__!r} object has no attribute {name!r}", name=name, obj=self
            ) from None

    def __setattr__(self, name, value):
        self[name] = value

    def __delattr__(self, name):
        try:
            del self[name]
        except KeyError:
            raise AttributeError(
                f"{type(self).__name__!r} object has no attribute {name!r}", name=name, obj=self
            ) from None

    def __dir__(self):
        return [*super().__dir__(), *(k for k in self if isinstance(k, str) and k.isidentifier())]
