"""The patterns a live session adds: watch(), and the learnt prompt."""

# What a pattern may be to a login or a command (kavril.host_patterns.KINDS's kinds).
_KINDS = frozenset(("banner", "username", "password", "passphrase", "question", "failed", "closed",
                    "pager", "pager_end", "prompt", "error", "other"))


def _add(core, name, pattern, kind, *, unfinished=True, literals=None):
    # The Watcher's, and the session's names and kinds.
    core.watcher.add(name, pattern, unfinished=unfinished, literals=literals)
    if name not in core.kinds:
        core.names += (name,)
    core.kinds[name] = kind


def _watch(core, name, text, kind):
    """The steps of watch(): no I/O, the pattern added to the live session."""
    if not isinstance(name, str):
        raise TypeError(f"a pattern's name must be a str, not {type(name).__name__}")
    if kind not in _KINDS:
        raise ValueError(f"kind of {name!r} must be one of {', '.join(sorted(_KINDS))}, not {kind!r}")
    if name == "prompt":
        raise ValueError('"prompt" is the learnt prompt\'s, which the session keeps: learn_prompt() sets it')
    if name in core.kinds:
        raise ValueError(f"the session has a pattern named {name!r} already")
    _add(core, name, text, kind)
