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

from kavril.session._replay import Replay, ReplayExhausted, ReplayMismatch
from kavril.testing._open import NoRecording

__all__ = ["NoRecording", "Replay", "ReplayExhausted", "ReplayMismatch"]
