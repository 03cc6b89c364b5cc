"""login(): the dialogue answered from the kinds of its events."""

from kavril import host_patterns as _host_patterns
from kavril.watch import Event as _Event

from ._errors import Closed, HostKeyChanged, HostKeyUnknown, LoginFailed, Unexpected, _shown
from ._transports import _encode

_LOGIN_SETTLE = 0.25  # seconds of quiet after a prompt before login() takes it

_KINDS = frozenset(("banner", "username", "password", "passphrase", "question", "failed", "closed",
                    "pager", "prompt", "other"))
# Kinds that wait for input: their line never ends while they wait, so a
# complete line of theirs is text that only looks like one (a quote, a banner).
_WAITING = frozenset(("username", "password", "passphrase", "question", "pager", "prompt"))


class _Login:
    """The dialogue of login(), without I/O: given each event, it says what
    to send, or that the login is done, or raises."""

    def __init__(self, core, username, password, accept_new_host_key, kinds, newline=b"\n"):
        table = {**_host_patterns.KINDS, **(kinds or {})}
        for name, kind in (kinds or {}).items():
            if kind not in _KINDS:
                raise ValueError(f"kind of {name!r} must be one of {', '.join(sorted(_KINDS))}, not {kind!r}")
        core.check(list(kinds or ()))
        self.core = core
        self.kinds = {name: table.get(name, "other") for name in core.names}
        self.names = tuple(name for name, kind in self.kinds.items() if kind not in ("other", "banner"))
        self.username, self.password = username, password
        self.accept = accept_new_host_key
        self.answered = set()  # the kinds answered
        self.newline = newline

    def step(self, event):
        """The bytes to send, None to go on, or the event that ends the login."""
        kind = self.kinds[event.name]
        shown = self.core.secrets.hide(event.text, unfinished=not event.complete).rstrip("\n")
        if kind in _WAITING and event.complete:
            return None
        if kind == "prompt":
            return event
        if kind in ("username", "password"):
            if kind in self.answered:
                raise LoginFailed("prompt repeated", shown)
            answer = self.username if kind == "username" else self.password
            if answer is None:
                raise ValueError(f"the far end asks for a {'user name' if kind == 'username' else 'password'} "
                                 f"({event.name}: {_shown(shown)}), and login() was given none")
            self.answered.add(kind)
            answer = _encode(answer)
            if kind == "password":
                self.core.secrets.add(answer)
            return answer + self.newline
        if kind == "question":
            if event.name == "host_key_question":
                if not self.accept:
                    raise HostKeyUnknown(event.name, shown)
                self.answered.add(kind)
                return b"yes" + self.newline
            raise Unexpected(event.name, shown)
        if kind == "passphrase":
            raise Unexpected(event.name, shown)
        if kind == "failed":
            raise (HostKeyChanged if event.name == "host_key_failed" else LoginFailed)(event.name, shown)
        if kind == "closed":
            line = self.core.line()
            raise Closed(f"{event.name}: {_shown(shown)}", self.names, line, self.core.lines())
        if kind == "pager":
            # A pager blocks the dialogue until it is answered; a space shows the next page.
            return b" "
        return None




def _logging_in(session, username, password, timeout, accept_new_host_key, kinds):
    """The steps of login(), driven as every session operation is."""
    core = session._core
    dialog = _Login(core, username, password, accept_new_host_key, kinds, session._newline)
    while True:
        event = yield from session._expecting(dialog.names, timeout, _LOGIN_SETTLE)
        action = dialog.step(event)
        if type(action) is _Event:
            return core.secrets.hide_event(action)
        if action is not None:
            yield from session._sending(action, False, timeout)
