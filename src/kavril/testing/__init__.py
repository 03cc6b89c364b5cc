"""Testing automation without devices: a session's recording played back as
its far end (Replay), and a far end made from a table (FakeDevice).

    with Session.spawn(["ssh", "router1"], record="router1.jsonl") as s:
        s.login(password=...)
        s.run("show version")

    with Session.replay("router1.jsonl") as s:   # no device, no time
        s.login(password="anything")
        s.run("show version")                    # as it was
        s.run("show versoin")                    # ReplayMismatch: step, expected, sent, the output before

A recording is JSON Lines: a header, then each read and send with its time
(kavril.session's record=, documented in its _record module). A secret is
never in it.
"""

import importlib as _importlib

__all__ = ["FakeDevice", "NoRecording", "Replay", "ReplayExhausted", "ReplayMismatch"]

# Imported when first asked for: pytest's plugin (kavril.testing._plugin)
# comes in through this package, and must run before kavril.session loads.
_FROM = {"Replay": "kavril.session._replay", "ReplayExhausted": "kavril.session._replay",
         "ReplayMismatch": "kavril.session._replay", "NoRecording": "kavril.testing._open",
         "FakeDevice": "kavril.testing._fake"}


def __getattr__(name):
    where = _FROM.get(name)
    if where is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = globals()[name] = getattr(_importlib.import_module(where), name)
    return value


def __dir__():
    return sorted([*globals(), *__all__])
