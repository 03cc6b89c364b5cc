"""login() and elevate(): the dialogue answered from the kinds of its events,
and an outcome decided only once what follows a failure text confirms it."""


from kavril.watch import Event as _Event

from . import _prompt
from ._core import PROMPT_SETTLE, _answer_for, _seconds
from ._errors import (Closed, HostKeyChanged, HostKeyUnknown, LoginError, LoginFailed, PasswordChange, Timeout,
                      Unexpected, _shown)
from ._patterns import _KINDS
from ._screen import visible
from ._transports import _encode

# Kinds that wait for input: their line never ends while they wait, so a
# complete line of theirs is text that only looks like one (a quote, a banner).
_WAITING = frozenset(("username", "password", "passphrase", "question", "pager", "prompt"))
# A console's request for a Return before it shows its first prompt.
_RETURN = frozenset(("press_return", "press_enter"))
# The prompts of a password change: the login cannot go on by itself.
_CHANGE = frozenset(("new_password",))
_WAKES = 3  # Returns that login(wake=...) sends at most
# Further tries of a password prompt that elevate() answers after a refusal,
# to bring the far end back to its prompt: an interrupt, then empty lines.
_WIND_DOWN = 5


class _Login:
    """The dialogue of login(), without I/O: given each event, it says what
    to send, or that the login is done, or raises.

    A failure or closed text before the last answer ends the login at once.
    After it (the password sent; the user name when no password is given;
    elevate()'s command) it is kept and decides the outcome only once what
    follows confirms it: the same prompt again, the end of the output, the
    end of the time, or the prompt the session had before. A new prompt
    means it was output (a motd, a profile), and the login goes on."""

    def __init__(self, core, username, password, accept_new_host_key, kinds, newline=b"\n", answers=None,
                 before=None, sent=False):
        table = {**core.kinds, **(kinds or {})}
        for name, kind in (kinds or {}).items():
            if kind not in _KINDS:
                raise ValueError(f"kind of {name!r} must be one of {', '.join(sorted(_KINDS))}, not {kind!r}")
        core.check(list(kinds or ()))
        self.core = core
        self.kinds = {name: table.get(name, "other") for name in core.names}
        self.answers = answers
        self.names = tuple(name for name, kind in self.kinds.items()
                           if kind not in ("other", "banner", "error") or name in _RETURN
                           or _answer_for(answers, name, kind) is not None)
        self.username, self.password = username, password
        self.accept = accept_new_host_key
        self.newline = newline
        self.answered = set()  # the kinds of the prompts answered, the names of the questions
        # The kind whose answer is the last one login() has to give.
        self.last = "password" if password is not None else "username" if username is not None else None
        self.final = sent  # the last answer was sent: a failure text now waits for what confirms it
        self.failure = None  # the failure text's exception, kept until confirmed or overtaken
        self.before = None if before is None else before.lstrip("\r")  # the prompt before the login
        self.strict = sent  # elevate(): the old prompt back is a refusal even with no failure text
        self.returned = None  # the line answered with a Return: both console texts fire on it
        self.leave = False  # the event that ended the login is left for what reads next
        self.refusal = None  # elevate(): refused, the tries left are being used up
        self.tries = 0

    def settles(self):
        """Seconds of quiet each name waits for: a shell prompt can be the
        head of a longer line, and so can a prompt asked again, which would
        refuse the login. A first user-name or password prompt cannot be
        mistaken for anything that matters: it is answered at once."""
        return {name: PROMPT_SETTLE for name, kind in self.kinds.items()
                if kind == "prompt" or kind in self.answered or name in self.answered}

    def _refused(self, reason, shown):
        self.leave = True
        return self.failure or LoginFailed(reason, shown)

    def _changing(self, event):
        # "Current password: " fires the core set's password text too, first:
        # a text of the change on the same line decides. Its name, or None.
        if event.name in _CHANGE:
            return event.name
        return next((other.name for other, _ in self.core.pending
                     if other.name in _CHANGE and other.line == event.line), None)

    def _failed(self, event, kind, shown):
        if kind == "closed":
            return Closed(f"{event.name}: {_shown(shown)}", self.names, self.core.line(), self.core.lines())
        if event.name == "host_key_failed":
            return HostKeyChanged(event.name, shown)
        return (PasswordChange if event.name == "password_change" else LoginFailed)(event.name, shown)

    def _reply(self, answer, secret, given=False):
        # `given`: from `answers`, where a str is a line and bytes go as they are.
        line = not given or isinstance(answer, str)
        answer = _encode(answer)
        if secret:
            self.core.secrets.add(answer)
        return answer + self.newline if line else answer

    def _winding_down(self, event, kind, shown):
        # Refused by elevate(): the far end asks again until its tries are
        # used up. They are answered with an interrupt, then empty lines,
        # until the old prompt (any prompt) is back; the refusal is raised then.
        if kind == "prompt":
            self.leave = True
            raise self.refusal
        if kind in ("username", "password", "passphrase") and not event.complete:
            if self.tries >= _WIND_DOWN:
                raise self.refusal
            self.tries += 1
            return b"\x03" if self.tries == 1 else self.newline
        return None

    def step(self, event):
        """The bytes to send, None to go on, or the event that ends the login."""
        kind = self.kinds[event.name]
        shown = self.core.secrets.hide(event.text, unfinished=not event.complete, line=event.line).rstrip("\n")
        if kind in _WAITING and event.complete:
            return None
        if self.refusal is not None:
            return self._winding_down(event, kind, shown)
        change = self._changing(event) if kind in ("username", "password") else None
        if change is not None:
            if isinstance(self.failure, PasswordChange):
                raise self.failure
            raise PasswordChange(change, shown)
        if kind == "prompt":
            if self.before is not None and visible(event.text).lstrip() == self.before and (
                    self.failure or self.strict):
                raise self._refused("prompt repeated", shown)
            return event
        if kind in ("failed", "closed"):
            failure = self._failed(event, kind, shown)
            if not self.final:
                raise failure
            self.failure = self.failure or failure
            return None
        if kind in ("username", "password"):
            if kind in self.answered:
                if self.strict:
                    # elevate(): enable and sudo ask again before they give up.
                    self.refusal = self.failure or LoginFailed("prompt repeated", shown)
                    return self._winding_down(event, kind, shown)
                raise self._refused("prompt repeated", shown)
            answer = self.username if kind == "username" else self.password
            given = answer is None
            if given:
                answer = _answer_for(self.answers, event.name, kind)
            if answer is None:
                raise ValueError(f"the far end asks for a {'user name' if kind == 'username' else 'password'} "
                                 f"({event.name}: {_shown(shown)}), and login() was given none")
            self.answered.add(kind)
            self.failure = None  # a new prompt: the text before it was output
            self.final = self.final or kind == self.last
            return self._reply(answer, kind == "password", given)
        if kind == "pager":
            # A pager blocks the dialogue until it is answered; a space shows the next page.
            return b" "
        if event.name in _RETURN:
            if event.line == self.returned:
                return None
            self.returned = event.line
            return self.newline
        if kind in ("question", "passphrase") and event.name in self.answered:
            raise self._refused("prompt repeated", shown)
        answer = _answer_for(self.answers, event.name, kind)
        if answer is None and event.name == "host_key_question":
            if not self.accept:
                raise HostKeyUnknown(event.name, shown)
            answer = "yes"
        if answer is not None:
            self.answered.add(event.name)
            return self._reply(answer, kind in ("password", "passphrase"), True)
        if kind in ("question", "passphrase"):
            raise Unexpected(event.name, shown)
        return None


def _prompt_before(core):
    """The prompt the session stands at: the learnt one, or else the last
    prompt returned by expect()."""
    if core.prompt is not None:
        return core.prompt
    for event in reversed(core.history):
        if core.kinds.get(event.name) == "prompt" and not event.complete:
            return visible(event.text).lstrip()
    return None


def _dialogue(session, dialog, timeout, wake=None):
    """The steps of a dialogue until its prompt, all within `timeout`;
    learns the prompt and returns its event."""
    core = session._core
    clock = session._clock
    start = clock()
    deadline = None if timeout is None else start + timeout
    woken, wakes = start, 0
    while True:
        now = clock()
        left = None if deadline is None else max(0.0, deadline - now)
        limit = left
        if wake is not None and wakes < _WAKES:
            quiet = max(0.0, max(core.fed or start, woken) + wake - now)
            limit = quiet if left is None else min(left, quiet)
        try:
            event = yield from session._expecting(dialog.names, limit, dialog.settles(), masked=False)
        except Closed:
            if (dialog.refusal or dialog.failure) is not None:
                raise (dialog.refusal or dialog.failure) from None
            raise
        except Timeout:
            now = clock()
            if deadline is not None and now >= deadline:
                if (dialog.refusal or dialog.failure) is not None:
                    raise (dialog.refusal or dialog.failure) from None
                raise core.failure(Timeout, f"no end of the login within {timeout} s", dialog.names) from None
            if wake is not None and now - max(core.fed or start, woken) >= wake:
                wakes += 1
                woken = now
                yield from session._sending(dialog.newline, False, left)
            continue
        try:
            action = dialog.step(event)
        except (LoginError, Closed):
            if dialog.leave:
                core.unread()
                # Back at the prompt it stood at: the next run() starts there.
                core.at_prompt = core.prompt is not None
            raise
        if type(action) is _Event:
            # Learnt as it came: masking is for what the session shows.
            _prompt._arrive(core, action.text)
            return core.secrets.hide_event(action)
        if action is not None:
            yield from session._sending(action, False, None if deadline is None else max(0.0, deadline - clock()))


def _logging_in(session, username, password, timeout, accept_new_host_key, kinds, answers=None, wake=None):
    """The steps of login(), driven as every session operation is."""
    timeout = _seconds(timeout, "timeout")
    wake = _seconds(wake, "wake")
    core = session._core
    dialog = _Login(core, username, password, accept_new_host_key, kinds, session._newline, answers,
                    before=_prompt_before(core))
    return (yield from _dialogue(session, dialog, timeout, wake))


def _elevating(session, command, password, timeout):
    """The steps of elevate(): the command, its password, the new prompt."""
    timeout = _seconds(timeout, "timeout")
    core = session._core
    line = session._line(command, False)
    dialog = _Login(core, None, password, False, None, session._newline, before=_prompt_before(core), sent=True)
    # What came before the command is no answer to it: an old prompt not yet
    # read would pass for the new one.
    while core.pending:
        core.history.append(core.pending.popleft()[0])
    yield from session._sending(line, False, timeout)
    return (yield from _dialogue(session, dialog, timeout))
