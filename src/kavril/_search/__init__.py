"""The search that kavril-match and kavril.watch share.

Lines, their ends, their cleaning of terminal control, their decoding and
their cut at LINE_LIMIT characters; the patterns compiled with the guards
that stand in for their slow cases and the literals that pick the lines worth
a search; and the scan of a whole stream. A line ends at a line feed, and the
carriage returns right before it belong to its end (CR LF, and CR CR LF as
OpenSSH ends its own lines on a pty): a complete line is searched as its
content and one line feed. In that order: a line is cleaned first (clean
mode), then its end is found, then its first HEAD bytes and of those its
first LINE_LIMIT characters are searched.
"""

import codecs
import functools
import io
import os
import re
import select

import kavril.host_patterns
import kavril.patterns
from kavril import _engine
from kavril._search import _literals, _tails

# Text searched per line: the bound that keeps every pattern cheap, along
# with the guards below.
LINE_LIMIT = 4096
HEAD = 4 * LINE_LIMIT  # bytes: enough for LINE_LIMIT characters of UTF-8
BLOCK = 1 << 18  # bytes read at a time

# Terminal control that clean mode removes before a line is searched: CSI,
# OSC (to BEL; its ST, ESC backslash, is an escape of its own), DCS, SOS, PM
# and APC (to the ESC of their ST), the other escapes; then NUL, BEL and DEL,
# after the sequences, since BEL ends an OSC. No sequence reaches past a line
# feed, and an escape cut short by a byte it cannot hold is removed up to
# that byte.
_SEQUENCE = re.compile(
    rb"\x1b(?:\[[\x20-\x3f]*[\x40-\x7e]?"
    rb"|\][^\x07\x1b\n]*\x07?"
    rb"|[PX^_][^\x1b\n]*"
    rb"|[\x20-\x2f]*[\x30-\x7e]?)"
)
_CONTROL_BYTES = b"\x00\x07\x7f"
BACKSPACE = 0x08

CORE = vars(kavril.patterns.KavrilCorePatterns())
BASIC = dict(kavril.patterns.patterns)
HOST = dict(kavril.host_patterns.patterns)


# Guards: exact stand-ins for the texts that the regex engine would take
# milliseconds or more on a hostile line. Each gives the span re.search gives.

def _one_line(text):
    # Where "." and "$" keep a match on one line: the text before its final
    # line feed, if no other line feed comes first.
    body = text[:-1] if text.endswith("\n") else text
    return None if "\n" in body else body


def _rommon_span(text):
    # The regex backtracks exponentially on a line with many "rommon" words,
    # matching or not. On one line it matches exactly when "rommon" is later
    # followed by ">", and then from the start to the end of the line.
    body = _one_line(text)
    if body is None:
        return None
    first = body.find("rommon")
    if first < 0 or body.find(">", first + 6) < 0:
        return None
    return (0, len(body))


_ESCAPE_CHAR = CORE["escape_char"].removesuffix(".*\\n")


def _escape_char_span(text):
    # Quadratic on a line that repeats the notice without a line feed, each
    # one looking for the feed to the end. The first notice decides: the
    # match runs from it to the first line feed after it.
    start = text.find(_ESCAPE_CHAR)
    if start < 0:
        return None
    feed = text.find("\n", start + len(_ESCAPE_CHAR))
    return None if feed < 0 else (start, feed + 1)


_PASSWORD_LAST = re.compile(r".*[Pp]assword")
_PASSWORD_REST = re.compile(r"(?: for )?\S*")


def _password_span(text):
    # Quadratic on a run of "password" words without blanks. A match takes the
    # whole line, which ends in ": ?". If some "password" can be completed, the
    # last one can: what follows it is then non-blanks, after " for " or not.
    body = _one_line(text)
    if body is None:
        return None
    if body.endswith(": "):
        head = body[:-2]
    elif body.endswith(":"):
        head = body[:-1]
    else:
        return None
    last = _PASSWORD_LAST.match(head)
    if last is None or _PASSWORD_REST.fullmatch(head, last.end()) is None:
        return None
    return (0, len(body))


# The phrases of the text itself, between its lazy "^.*?" and ".*?\n".
_BAD_PASSWORDS_PHRASE = re.compile(CORE["bad_passwords"].removeprefix("^.*?").removesuffix(".*?\\n"))


def _bad_passwords_span(text):
    # Quadratic on a line of many phrases and no line feed, since each one
    # then looks for the feed to the end. A match needs a phrase on the first
    # line and runs to that line's feed.
    feed = text.find("\n")
    if feed < 0 or _BAD_PASSWORDS_PHRASE.search(text, 0, feed) is None:
        return None
    return (0, feed + 1)


# A phrase that a choice may follow: the text up to its choice.
_SETUP_PHRASE = re.compile(r"(?:initial|basic) configuration dialog\s?\??\s*(?=\[yes|\(yes/no\))")
_SETUP_GAP = re.compile(r"\s*")


def _setup_dialog_span(text):
    # Quadratic on a line that repeats the phrase, each "[yes" looking for
    # "]" and ":" to its line's end. The greedy "^.*" tries the phrases of the
    # first line from the last one back, and the first that its choice and a
    # colon complete decides; "[yes...]:" runs to the last "]:" of its line.
    line_end = text.find("\n")
    if line_end < 0:
        line_end = len(text)
    phrases = []
    for phrase in _SETUP_PHRASE.finditer(text):
        if phrase.start() > line_end:
            break
        phrases.append(phrase.end())
    close = None  # the last "]:" of the first line, once needed
    for choice in reversed(phrases):
        if text.startswith("[yes", choice):
            if choice + 4 <= line_end:
                if close is None:
                    close = text.rfind("]:", 0, line_end)
                if close >= choice + 4:
                    return (0, close + 2)
                continue
            # The gap took line feeds: the choice is on a line of its own.
            end = text.find("\n", choice + 4)
            last = text.rfind("]:", choice + 4, len(text) if end < 0 else end)
            if last >= 0:
                return (0, last + 2)
            continue
        # "(yes/no)", then ":" or a gap and "[y]:"
        if text.startswith(":", choice + 8):
            return (0, choice + 9)
        after = _SETUP_GAP.match(text, choice + 8).end()
        if text.startswith("[y]:", after):
            return (0, after + 4)
    return None


def _no_groups(text):
    return ()


def _password_groups(text):
    # The regex's "^.*" ends at the last "password" the guard took.
    body = _one_line(text)
    return _PASSWORD_GROUPS.fullmatch(body, _PASSWORD_LAST.match(body).end()).groups()


_PASSWORD_GROUPS = re.compile(r"( for )?(\S+)?: ?")


def _bad_passwords_groups(text):
    # The lazy "^.*?" stops at the first phrase.
    return _BAD_PASSWORDS_PHRASE.search(text).groups()


def _rommon_groups(text):
    # "^(.*)" gives up the least it can: it ends at the last "rommon" that a
    # ">" follows; the repeated group's last round runs to the last ">".
    body = _one_line(text)
    end = body.rfind(">")
    start = body.rfind("rommon", 0, end)
    return (body[:start], body[start:end], body[start + 6:end])


GUARDS = {
    CORE["escape_char"]: _escape_char_span,
    CORE["password"]: _password_span,
    CORE["bad_passwords"]: _bad_passwords_span,
    CORE["rommon_prompt"]: _rommon_span,
    CORE["setup_dialog"]: _setup_dialog_span,
}

# The groups of a guarded pattern's match, found without its regex; a guarded
# pattern not listed gives none (()).
GUARD_GROUPS = {
    CORE["password"]: _password_groups,
    CORE["bad_passwords"]: _bad_passwords_groups,
    CORE["rommon_prompt"]: _rommon_groups,
}

# Literals for the known texts where the hand's beat what kavril._search._literals
# derives from the text: fewer, or shared with another text where the
# derived ones would each cost a pass of their own over the input (every
# match holds one of its literals; the tests check this against re.search on
# generated lines). Any other pattern takes the derived literals, or is
# searched on every line if there are none.
LITERALS = {
    CORE["username"]: ("sername:", "ogin:"),
    CORE["password"]: ("assword",),
    CORE["bad_passwords"]: ("% Bad ", " denied", "% Authentication failed", "Login in"),
    CORE["press_enter"]: ("RETURN to get started",),
    CORE["connection_refused"]: ("Connection re", "closed by ", "Broken pipe", "Network is down",
                                  "Requested line is busy!"),
    CORE["yes_no_prompt"]: ("[yes",),
    CORE["permission_denied"]: (" denied",),
    CORE["login_incorrect"]: ("Login in",),
    CORE["setup_dialog"]: (" configuration dialog",),
    BASIC["username"]: ("sername:", "ogin:"),
    BASIC["password"]: ("assword:",),
    BASIC["bad_passwords"]: ("% Bad passwords", " denied", "Authentication failed"),
    HOST["new_password"]: (" password:",),
}


def clean(data):
    """Output cleaned of terminal control as clean mode cleans it: control
    sequences, NUL, BEL and DEL removed, and each backspace with the
    character before it on its line, however long the line (a search holds
    only its first HEAD bytes). A sequence not finished at the end of data
    is removed."""
    return _engine.clean(data)


@functools.lru_cache(maxsize=256)
def _analysed(compiled, text):
    # (search, guarded, groups, literals, ends, tails) of a compiled pattern
    # (`text`: its text where the guards and literals apply): the same for
    # every Matcher, so that a pattern each session adds, its learnt prompt
    # say, is parsed once and not once a session.
    guard = GUARDS.get(text)
    # What gives a match's groups: re.Match.groups() for a regex's own search.
    groups = GUARD_GROUPS.get(text, _no_groups) if guard else None
    literals = LITERALS.get(text)
    if literals is None:
        literals = _literals.required(compiled)
    return (guard or compiled.search, guard is not None, groups, literals,
            _literals.ends(compiled), _tails.tails(compiled))


class Matcher:
    """The chosen patterns, compiled once, with their guards and literals."""

    def __init__(self, patterns):
        self.names = []
        # a guard gives a span, re.search a match
        self.searches = []
        self.guarded = []
        self.groups = []
        # literal (bytes) -> indices of the patterns that need it
        self.literals = {}
        # indices of the patterns with no literal: candidates on every line
        self.everywhere = []
        # per pattern, (mask, other): the characters a line it is found in
        # can end in (kavril._search._literals.ends), or None
        self.ends = []
        # per pattern, the literals one of which ends every match's core
        # (kavril._search._tails), or None
        self.tails = []
        for name, text in patterns.items():
            self._compile(name, text)
        if not self.names:
            raise ValueError("no patterns given: a mapping of names to pattern texts is needed")

    def _compile(self, name, text, index=None, literals=None):
        # Appends the pattern, or puts it in the place `index`.
        if not isinstance(name, str):
            raise TypeError(f"a pattern's name must be a str, not {type(name).__name__}: {name!r}")
        if isinstance(text, re.Pattern):
            if not isinstance(text.pattern, str):
                raise TypeError(f"pattern {name!r} is compiled from bytes; the output is searched as text")
            compiled = text
            # The guards and literals are those of the texts with no flags.
            text = text.pattern if text.flags == re.UNICODE else None
        elif isinstance(text, str):
            try:
                compiled = re.compile(text)
            except re.error as exc:
                raise re.error(f"pattern {name!r}: {exc}") from None
        else:
            raise TypeError(f"pattern {name!r} is not a str or a compiled str pattern but {type(text).__name__}")
        search, guarded, groups, derived, ends, tails = _analysed(compiled, text)
        if literals is None:
            literals = derived
        if index is None:
            index = len(self.names)
            self.names.append(name)
            self.searches.append(search)
            self.guarded.append(guarded)
            self.groups.append(groups)
            self.ends.append(ends)
            self.tails.append(tails)
        else:
            self.searches[index] = search
            self.guarded[index] = guarded
            self.groups[index] = groups
            self.ends[index] = ends
            self.tails[index] = tails
            if index in self.everywhere:
                self.everywhere.remove(index)
            for indices in self.literals.values():
                if index in indices:
                    indices.remove(index)
            self.literals = {literal: indices for literal, indices in self.literals.items() if indices}
        if literals is None:
            self.everywhere.append(index)
            self.everywhere.sort()
        for literal in literals or ():
            self.literals.setdefault(literal.encode(), []).append(index)
        # last byte -> the literals that end in it: the ones a few new bytes
        # can complete
        self.ending = {}
        for literal in self.literals:
            self.ending.setdefault(literal[-1], []).append(literal)
        self.longest = max(map(len, self.literals), default=0)
        return index

    def copy(self):
        """A Matcher of the same patterns, which add() changes alone."""
        other = object.__new__(Matcher)
        for key, value in vars(self).items():
            if isinstance(value, list):
                value = list(value)
            elif isinstance(value, dict):
                value = {k: list(v) if isinstance(v, list) else v for k, v in value.items()}
            setattr(other, key, value)
        return other

    def add(self, name, text, literals=None):
        """Adds a pattern after the others, or gives the pattern `name` a new
        text in its place; returns its index. `literals`: texts of which every
        match holds one (None: those LITERALS lists for the text, else those
        kavril._search._literals derives from it, if any)."""
        return self._compile(name, text, self.names.index(name) if name in self.names else None, literals)

    def spans(self, text, indices=None):
        """(index, span) of each pattern (of `indices`, in order) found in text."""
        return [(index, span) for index, span, _ in self.found(text, indices)]

    def found(self, text, indices=None):
        """(index, span, groups) of each pattern (of `indices`, in order)
        found in text; groups as re.Match.groups() gives them."""
        found = []
        for index in range(len(self.searches)) if indices is None else indices:
            result = self.searches[index](text)
            if not result:
                continue
            if self.guarded[index]:
                found.append((index, result, self.groups[index](text)))
            else:
                found.append((index, result.span(), result.groups()))
        return found

    def __call__(self, text, indices=None):
        """(name, span) of each pattern (of `indices`, in order) found in text."""
        return [(self.names[index], span) for index, span, _ in self.found(text, indices)]

    def candidates(self, block):
        """{line start: [line end, pattern indices]} for the lines of `block`
        that hold a literal; one look per literal and line."""
        lines = {}
        find, rfind, size = block.find, block.rfind, len(block)
        for literal, indices in self.literals.items():
            at = find(literal)
            while at >= 0:
                start = rfind(b"\n", 0, at) + 1
                end = find(b"\n", at) + 1 or size
                entry = lines.get(start)
                if entry is None:
                    lines[start] = [end, set(indices)]
                else:
                    entry[1].update(indices)
                at = find(literal, end)
        return lines


class Decoder:
    """UTF-8, with U+FFFD where the bytes are not UTF-8; remembers whether a
    searched text held such a replacement."""

    def __init__(self):
        self.replaced = False

    def __call__(self, raw, final=True):
        """(text, cut): the first LINE_LIMIT characters of raw. Not final: raw
        is the head of a longer line, and a character cut in two at its end
        is left out rather than replaced."""
        try:
            text = codecs.utf_8_decode(raw, "strict", final)[0]
            bad = -1
        except UnicodeDecodeError as exc:
            text = codecs.utf_8_decode(raw, "replace", final)[0]
            bad = len(raw[:exc.start].decode("utf-8"))  # characters before the first replacement
        cut = not final or len(text) > LINE_LIMIT
        if cut:
            text = text[:LINE_LIMIT]
        if 0 <= bad < len(text):
            self.replaced = True
        return text, cut

    def argument(self, text, clean=True):
        # Arguments hold bytes that are not UTF-8 as lone surrogates.
        try:
            raw = text.encode("utf-8", "surrogateescape")
        except UnicodeEncodeError:
            raw = text.encode("utf-8", "surrogatepass")
        return self(_engine.clean(raw) if clean else raw)


def reader(stream):
    """The chunks of a binary stream as they come, until its end. On a
    non-blocking descriptor "no data yet" is waited out, not taken for the
    end of the input."""
    try:
        fd = stream.fileno()
    except (AttributeError, OSError, io.UnsupportedOperation):
        read = getattr(stream, "read1", stream.read)
        while data := read(BLOCK):
            yield data
        return
    while True:
        try:
            data = os.read(fd, BLOCK)
        except BlockingIOError:
            select.select([fd], [], [])
            continue
        if not data:
            return
        yield data
