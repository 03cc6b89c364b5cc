"""Small helpers shared by the package's modules."""

__all__ = ["AttributeDict"]


class AttributeDict[V](dict[str, V]):
    """A dict whose keys can also be read, set and deleted as attributes.

    ``d.name`` is ``d["name"]``; a missing key raises ``AttributeError``, so
    ``getattr(d, "name", default)`` and ``hasattr`` work. Everything else is
    plain ``dict`` behaviour.
    """

    __slots__ = ()

    def __getattr__(self, name: str) -> V:
        try:
            return self[name]
        except KeyError:
            raise AttributeError(
                f"{type(self).__name__!r} object has no attribute {name!r}", name=name, obj=self
            ) from None

    def __setattr__(self, name: str, value: V) -> None:
        self[name] = value

    def __delattr__(self, name: str) -> None:
        try:
            del self[name]
        except KeyError:
            raise AttributeError(
                f"{type(self).__name__!r} object has no attribute {name!r}", name=name, obj=self
            ) from None

    def __dir__(self) -> list[str]:
        return [*super().__dir__(), *(k for k in self if isinstance(k, str) and k.isidentifier())]
