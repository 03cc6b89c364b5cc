"""Secrets sent in a session, and the masking of what the session shows.

A secret's text is what was sent as a secret less its control bytes: the
line end or the control sent with it (``pw + "\\n"``, ``"\\x15" + pw``) is
not part of it, and control inside it splits it into texts of their own.

What the session shows on its own (exception messages and reprs, `line`,
`tail`, `events`, the events expect() and login() return, the transcript)
reads ``***`` in place of:

1. a secret's text, anywhere;
2. a prefix of 3 characters or more of a secret's text, anywhere (an echo
   cut short, or followed by other text: ``got hunter2-X...``);
3. for a secret of 3 characters or more, a prefix of 1 or 2 characters
   where the far end's echo of it being typed stands: at the end of the
   line the cursor was on when the secret was sent (the end it has so
   far, or the one it had when the text was taken), among the first 256
   bytes read after the secret was sent and before a line feed, unless a
   letter or digit comes right before it;
4. a suffix of a secret's text at the start of a text shown from a cut
   (the end of a long line).

Rule 3 holds only there: with the secret ``0pen-sesame``, a later
``interface GigabitEthernet0/0`` or ``Description: port 0`` shows as it is.
A text that does not come from a line of the output (what was sent, run()'s
output in an exception) has rules 1, 2 and 4 only.

Letters match in either case, and terminal control may stand anywhere inside
the match: escape sequences (CSI, OSC, ...), control bytes (NUL, DEL, CR,
backspace, ...) and up to 4 characters taken back by as many backspaces
(``x\\b``); the rules read the text with that control left out. The whole
span, control included, is hidden. A secret shorter than 3 characters is
hidden wherever it appears (rules 1 and 4 only): with such a secret ("ab")
diagnostics read ``***`` wherever the text does. A secret longer than 128
characters is hidden in pieces of 128 (each a secret of its own), and only
in its first 8 KiB.

So with the secret ``root`` the diagnostics show ``id -un``'s ``root`` as
``***`` and ``room`` as ``***m``: the price of a short secret, paid in what
the session shows only. The data a caller asks for (run()'s output) is
never masked this way: hide_echo() hides only the far end's echo of a
secret, its first whole occurrence (any case, control inside) in the first
256 bytes read after it was sent, before a line feed: an echo comes on the
line the cursor was on.
"""

import re as _re
from collections import deque as _deque

from kavril import _search

_HIDDEN = "***"
_EDITS = 4  # characters that backspaces inside a match may take back
_PIECE = 128  # characters of a secret matched as one text: a longer one is hidden piece by piece
_LONGEST = 8192  # bytes of a secret hidden: the first
_ECHO_WINDOW = 256  # bytes read after a secret was sent in which its echo is looked for
_ZONES = 256  # sends whose echo's line is kept for rule 3, the newest
# Terminal control that may stand between a secret's characters, each piece
# taken whole (atomic): escape sequences, control bytes but the line feed
# and the tab, and characters taken back by as many backspaces.
_CONTROL = _re.compile(
    r"(?:(?>\x1b(?:\[[\x20-\x3f]*[\x40-\x7e]?|\][^\x07\x1b\n]*\x07?|[PX^_][^\x1b\n]*|[\x20-\x2f]*[\x30-\x7e]?)"
    r"|[\x00-\x08\x0b-\x1a\x1c-\x1f\x7f]"
    + "".join(rf"|[^\x00-\x1f\x7f]{{{n}}}\x08{{{n}}}" for n in range(_EDITS, 0, -1)) + "))+")
_FEED = _re.compile("\n")
_ANY_CONTROL = _re.compile(r"[\x00-\x08\x0b-\x1f\x7f]")


def _lower(text):
    # Lower case, one character for one.
    lower = text.lower()
    if len(lower) == len(text):
        return lower
    return "".join(c if len(c.lower()) != 1 else c.lower() for c in text)


def _skeleton(text):
    # The text less its control, in lower case, and where in text each of
    # its characters stands.
    if not _ANY_CONTROL.search(text):
        return _lower(text), range(len(text))
    kept, where, at = [], [], 0
    for junk in _CONTROL.finditer(text):
        kept.append(text[at:junk.start()])
        where.extend(range(at, junk.start()))
        at = junk.end()
    kept.append(text[at:])
    where.extend(range(at, len(text)))
    return _lower("".join(kept)), where


def _texts(data):
    # A secret's texts: each form of it split at its control bytes, and in
    # pieces of _PIECE characters, each hidden on its own.
    data = data[:_LONGEST]
    forms = {data.decode("utf-8", "replace"), data.decode("utf-8", "surrogateescape"),
             _search.clean(data).decode("utf-8", "replace")}
    parts = {part for form in forms for part in _re.split(r"[\x00-\x1f\x7f]+", form) if part}
    return {part[at:at + _PIECE] for part in parts for at in range(0, len(part), _PIECE)}


def _encoded(text):
    return text.encode("utf-8", "surrogateescape")


def _common(skeleton, at, secret):
    # How many characters of `secret` the skeleton holds from `at`.
    n, most = 0, min(len(secret), len(skeleton) - at)
    while n < most and skeleton[at + n] == secret[n]:
        n += 1
    return n


class _Zone:
    """Where the echo of a secret sent can stand: on the line the cursor was
    on, in the bytes read after the send up to that line's feed, at most
    _ECHO_WINDOW of them."""

    __slots__ = ("secret", "line", "start", "since", "open", "looking", "_skeleton")

    def __init__(self, secret, line, start):
        self.secret = secret  # as matched
        self.line = line  # the line's number, as the Watcher counts them
        self.start = start  # in the output
        self.since = b""
        self.open = True  # more of the line may yet come inside the window
        self.looking = True  # for the echo that hide_echo() hides
        self._skeleton = None

    def take(self, data):
        since = self.since + data[:_ECHO_WINDOW - len(self.since)]
        ended = since.find(b"\n")
        if ended >= 0:
            since = since[:ended]
        self.since = since
        self.open = ended < 0 and len(since) < _ECHO_WINDOW

    @property
    def skeleton(self):
        """What the zone holds, as the rules read it."""
        if self.open:
            return _skeleton(self.since.decode("utf-8", "replace"))[0]
        if self._skeleton is None:
            self._skeleton = _skeleton(self.since.decode("utf-8", "replace"))[0]
        return self._skeleton

    def typed(self, skeleton, first, end, n):
        """Whether the n characters of `skeleton` before `end`, on a line
        that starts at `first` in it, are the echo of the secret being
        typed: the zone holds them, and the text agrees with the zone up
        to them, as far as both go back."""
        zone, head = self.skeleton, self.secret[:n]
        at = zone.find(head)
        while at >= 0:
            stop = at + n
            back = min(stop, end - first)
            if skeleton[end - back:end] == zone[stop - back:stop]:
                return True
            at = zone.find(head, at + 1)
        return False


class _Secrets:
    """The texts never shown, and where their echo came in the output."""

    def __init__(self, clean):
        self.clean = clean
        self.texts = []  # longest first
        self.lowered = []  # as matched
        self.position = 0  # bytes of output seen
        self.line = 1  # the number of the line not yet ended, as the Watcher counts them
        self.echoes = []  # (start, end) in the output of each secret's echo, at most one per secret
        self.zones = _deque(maxlen=_ZONES)
        self._open = []  # the zones that the next bytes read may yet extend or end

    def __bool__(self):
        return bool(self.texts)

    @property
    def longest(self):
        """The length of the longest secret text (0 for none)."""
        return len(self.texts[0]) if self.texts else 0

    def add(self, data):
        """Adds what is sent as a secret; its echo is looked for from here."""
        for text in _texts(bytes(data)):
            if text not in self.texts:
                self.texts.append(text)
            zone = _Zone(_lower(text), self.line, self.position)
            self.zones.append(zone)
            self._open.append(zone)
        del self._open[:-_ZONES]
        self.texts.sort(key=len, reverse=True)
        self.lowered = [_lower(text) for text in self.texts]

    def _found(self, skeleton, unfinished, cut, line, whole=False):
        # (start, end) in the skeleton of what the rules hide.
        found = []
        for secret in self.lowered:
            least = min(3, len(secret))
            head = secret[:least]
            at = skeleton.find(head)
            while at >= 0:  # rules 1 and 2
                n = _common(skeleton, at, secret)
                if n == len(secret) or not whole:
                    found.append((at, at + n))
                at = skeleton.find(head, at + n)
            if cut:  # rule 4
                for start in range(1, len(secret)):
                    if skeleton.startswith(secret[start:]):
                        found.append((0, len(secret) - start))
                        break
        if line is not None:
            found.extend(self._typed(skeleton, unfinished, line))
        return found

    def _typed(self, skeleton, unfinished, line):
        # Rule 3: (start, end) in the skeleton of the lines of the text, the
        # first numbered `line`, where an echo being typed stands.
        feeds = [m.start() for m in _FEED.finditer(skeleton)]
        last = line + len(feeds)
        zones = [zone for zone in self.zones if line <= zone.line <= last and len(zone.secret) >= 3]
        found = []
        for zone in zones:
            k = zone.line - line
            first = feeds[k - 1] + 1 if k else 0
            if k < len(feeds):
                end = feeds[k]
            elif unfinished:
                end = len(skeleton)
            else:
                continue
            for n in (2, 1):
                start = end - n
                if start >= first and skeleton.startswith(zone.secret[:n], start) and (
                        start == 0 or not skeleton[start - 1].isalnum()) and zone.typed(skeleton, first, end, n):
                    found.append((start, end))
                    break
        return found

    def spans(self, text, unfinished=False, cut=False, line=None, whole=False):
        """The spans of `text` to hide, in order, apart: the rules of the
        module's docstring. `line`: the number of the text's first line in
        the output, as the Watcher counts them (None: not a text of the
        output's lines, which rule 3 does not read); `unfinished`: the
        text's end is the end of its last line as it stood; `cut`: its
        start is not the start of a line; `whole`: of rule 2, only a whole
        text (rule 1), as a recording hides them."""
        if not self.texts:
            return []
        skeleton, where = _skeleton(text)
        merged = []
        for start, end in sorted(self._found(skeleton, unfinished, cut, line, whole)):
            start, end = where[start], where[end - 1] + 1
            if merged and start <= merged[-1][1]:
                merged[-1][1] = max(merged[-1][1], end)
            else:
                merged.append([start, end])
        return merged

    def hide(self, text, unfinished=False, cut=False, line=None):
        """`text` with the spans() to hide reading ***."""
        for start, end in reversed(self.spans(text, unfinished, cut, line)):
            text = text[:start] + _HIDDEN + text[end:]
        return text

    def hide_bytes(self, data, unfinished=False, line=None):
        """hide() on bytes: the bytes around a secret are kept as they are."""
        return _encoded(self.hide(data.decode("utf-8", "surrogateescape"), unfinished, line=line))

    def held(self, data):
        """Where the end of `data` starts that may be the start of a secret
        the next bytes complete: a prefix of one, then no more than _EDITS
        characters that backspaces may yet take back (len(data): none)."""
        if not self.texts:
            return len(data)
        text = data.decode("utf-8", "surrogateescape")
        skeleton, where = _skeleton(text)
        size, first = len(skeleton), None
        for secret in self.lowered:
            for at in range(max(0, size - len(secret) - _EDITS), size):
                n = _common(skeleton, at, secret)
                if n and size - at - n <= _EDITS:
                    first = at if first is None else min(first, at)
                    break
        if first is None:
            # Control at the end may yet be inside an echo: it waits for the next bytes too.
            last = where[-1] + 1 if size else 0
            return len(data) if last == len(text) else len(_encoded(text[:last]))
        return len(_encoded(text[:where[first]]))

    def hide_event(self, event):
        """The event with its text hidden and its span moved to match."""
        text, (start, end) = event.text, event.span
        cut = not event.complete or len(text) >= _search.LINE_LIMIT
        # A group may hold a secret too (an echo a pattern captures).
        groups = tuple(group if group is None else self.hide(group, unfinished=cut, line=event.line)
                       for group in event.groups)
        spans = self.spans(text, unfinished=cut, line=event.line)
        if not spans and groups == event.groups:
            return event
        for a, b in reversed(spans):
            text = text[:a] + _HIDDEN + text[b:]
            start = _moved(start, a, b, False)
            end = _moved(end, a, b, True)
        return event._replace(text=text, span=(min(start, len(text)), min(end, len(text))), groups=groups)

    # -- the echo, for the data a caller asks for

    def saw(self, data):
        """Notes output read: the zone of each secret's echo grows, and the
        echo of a secret sent before it is found and remembered (its span
        in the output) for hide_echo()."""
        for zone in list(self._open) if self._open else ():
            zone.take(data)
            if not zone.open:
                self._open.remove(zone)
            if not zone.looking:
                continue
            # An echo comes where the cursor was, on the line not yet ended
            # when the secret was sent: the same text after a line feed is
            # output (id -un printing "root"), not an echo.
            text = zone.since.decode("utf-8", "surrogateescape")
            skeleton, where = _skeleton(text)
            at = skeleton.find(zone.secret)
            if at >= 0:
                a = len(_encoded(text[:where[at]]))
                b = len(_encoded(text[:where[at + len(zone.secret) - 1] + 1]))
                self.echoes.append((zone.start + a, zone.start + b))
                del self.echoes[:-64]
                zone.looking = False
        self.position += len(data)
        self.line += data.count(b"\n")

    def hide_echo(self, data, start):
        """The output `data`, read from byte `start` of the session's output
        (`position` counts the bytes read), with the far end's echo of each
        secret reading *** and nothing else changed: for the output a caller
        asked for, where a short secret (root) must not mask the data."""
        stop = start + len(data)
        for a, b in sorted(self.echoes, reverse=True):
            if a < stop and b > start:
                a, b = max(a, start) - start, min(b, stop) - start
                data = data[:a] + _HIDDEN.encode() + data[b:]
        return data


def _moved(position, start, end, is_end):
    # Where a position of a text lands once text[start:end] reads HIDDEN.
    if position >= end:
        return position + len(_HIDDEN) - (end - start)
    if position > start:
        return start + (len(_HIDDEN) if is_end else 0)
    return position
