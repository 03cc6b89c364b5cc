"""Patterns for what network devices and terminal clients print while a user logs in."""


def __getattr__(name):
    # The installed metadata holds the version, as pyproject.toml gives it;
    # read only when asked for.
    if name == "__version__":
        from importlib.metadata import version

        return version("kavril")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
