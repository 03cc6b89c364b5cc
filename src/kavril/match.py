"""Which patterns recognise a device's output: ``python -m kavril.match``.

Each text given as an argument, or each line of ``--file`` (``-`` for
standard input), is searched with ``re.search`` and no flags by every pattern
of the core set, in attribute order (``--basic``: the four patterns of the
basic mapping). A line ends at a line feed, which it keeps; a carriage return
just before it (CR LF, as telnet and serial captures end their lines) belongs
to the line's end, so that line is searched and shown ending in a line feed
alone. A carriage return anywhere else stays. Exit status: 0 when something
matched, 1 when nothing did, 2 on a usage, file or output error, 141 when the
reader of the output has gone.
"""

import argparse
import codecs
import contextlib
import errno
import json
import os
import re
import signal
import sys

import kavril.patterns

# Text searched per line: the bound that keeps every pattern cheap, along
# with the guards below.
LINE_LIMIT = 4096
_HEAD = 4 * LINE_LIMIT  # bytes: enough for LINE_LIMIT characters of UTF-8
_BLOCK = 1 << 18  # bytes read at a time

_CORE = vars(kavril.patterns.KavrilCorePatterns())
_BASIC = dict(kavril.patterns.patterns)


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


_ESCAPE_CHAR = _CORE["escape_char"].removesuffix(".*\\n")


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
_BAD_PASSWORDS_PHRASE = re.compile(_CORE["bad_passwords"].removeprefix("^.*?").removesuffix(".*?\\n"))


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


_GUARDS = {
    _CORE["escape_char"]: _escape_char_span,
    _CORE["password"]: _password_span,
    _CORE["bad_passwords"]: _bad_passwords_span,
    _CORE["rommon_prompt"]: _rommon_span,
    _CORE["setup_dialog"]: _setup_dialog_span,
}

# Literal text without which a pattern cannot match: every match holds one of
# its literals. The tests check this against re.search on generated lines. A
# pattern text not listed here is searched on every line. Literals are shared
# where one covers several phrases, since each costs a pass over the input.
_LITERALS = {
    _CORE["useracess"]: ("User Access Verification",),
    _CORE["escape_char"]: ("Escape character is ",),
    _CORE["username"]: ("sername:", "ogin:"),
    _CORE["password"]: ("assword",),
    _CORE["bad_passwords"]: ("% Bad ", " denied", "% Authentication failed", "Login in"),
    _CORE["press_return"]: ("RETURN to get started",),
    _CORE["press_enter"]: ("RETURN to get started",),
    _CORE["more_prompt"]: ("More", "more"),
    _CORE["connection_refused"]: ("Connection re", "closed by ", "Broken pipe", "Network is down",
                                  "Requested line is busy!"),
    _CORE["confirm_prompt"]: ("[confirm]",),
    _CORE["confirm_prompt_y_n"]: ("[confirm]",),
    _CORE["yes_no_prompt"]: ("[yes",),
    _CORE["permission_denied"]: (" denied",),
    _CORE["login_incorrect"]: ("Login in",),
    _CORE["rommon_prompt"]: ("rommon",),
    _CORE["setup_dialog"]: (" configuration dialog",),
    _BASIC["escape_char"]: ("Escape character is '^]'.",),
    _BASIC["username"]: ("sername:", "ogin:"),
    _BASIC["password"]: ("assword:",),
    _BASIC["bad_passwords"]: ("% Bad passwords", " denied", "Authentication failed"),
}


class Matcher:
    """The chosen patterns, compiled once, with their guards and literals."""

    def __init__(self, patterns):
        # (name, search, guarded): a guard gives a span, re.search a match.
        self.searches = []
        # literal (bytes) -> indices of the patterns that need it
        self.literals = {}
        # indices of the patterns with no literal: candidates on every line
        self.everywhere = []
        for index, (name, text) in enumerate(patterns.items()):
            guard = _GUARDS.get(text)
            if guard is not None:
                self.searches.append((name, guard, True))
            else:
                self.searches.append((name, re.compile(text).search, False))
            literals = _LITERALS.get(text)
            if literals is None:
                self.everywhere.append(index)
            for literal in literals or ():
                self.literals.setdefault(literal.encode(), []).append(index)

    def __call__(self, text, indices=None):
        """(name, span) of each pattern (of `indices`, in order) found in text."""
        found = []
        for index in range(len(self.searches)) if indices is None else indices:
            name, search, guarded = self.searches[index]
            result = search(text)
            if result:
                found.append((name, result if guarded else result.span()))
        return found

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


class _Decoder:
    """UTF-8, with replacement where the bytes are not UTF-8; remembers
    whether a searched text holds such a replacement."""

    def __init__(self):
        self.replaced = False

    def __call__(self, raw, final=True):
        """(text, cut): the first LINE_LIMIT characters of raw. Not final: raw
        is the head of a longer line, and a character cut in two is dropped
        rather than replaced."""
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

    def line(self, raw):
        if raw.endswith(b"\r\n"):
            raw = raw[:-2] + b"\n"
        if len(raw) > _HEAD:
            return self(raw[:_HEAD], final=False)
        return self(raw)

    def argument(self, text):
        # Arguments hold bytes that are not UTF-8 as lone surrogates.
        try:
            raw = text.encode("utf-8", "surrogateescape")
        except UnicodeEncodeError:
            raw = text.encode("utf-8", "surrogatepass")
        return self(raw)

    def check(self, block):
        """Notes a replacement in the searched part of any line of block."""
        at = 0
        while not self.replaced:
            try:
                codecs.utf_8_decode(memoryview(block)[at:], "strict", True)
                return
            except UnicodeDecodeError as exc:
                bad = at + exc.start
            start = block.rfind(b"\n", 0, bad) + 1
            at = block.find(b"\n", bad) + 1 or len(block)
            self.line(block[start:at])


def _blocks(stream):
    """Whole lines, many at a time: (block, True), the last line of the input
    perhaps without its line feed; or (head, False) for a line longer than
    _HEAD bytes, whose rest is read past and dropped, so that no line is held
    whole."""
    read = getattr(stream, "read1", stream.read)
    pending = b""
    while True:
        data = read(_BLOCK)
        if not data:
            if pending:
                yield pending, True
            return
        if pending:
            data = pending + data
        end = data.rfind(b"\n") + 1
        if end:
            yield (data if end == len(data) else data[:end]), True
        pending = data[end:]
        if len(pending) <= _HEAD:
            continue
        yield pending[:_HEAD], False
        pending = b""
        while (data := read(_BLOCK)) and (feed := data.find(b"\n")) < 0:
            pass
        if not data:
            return
        pending = data[feed + 1:]


class Scan:
    """Iterates (number, text, cut, found) over the lines of a binary stream
    in which some pattern was found (every_line: over every line), and counts
    the lines in `lines`. The literals pick the lines and patterns worth a
    search; the result is that of searching every line with every pattern."""

    def __init__(self, stream, match, decode, every_line=False):
        self.stream, self.match, self.decode, self.every_line = stream, match, decode, every_line
        self.lines = 0

    def __iter__(self):
        match, decode = self.match, self.decode
        for block, whole in _blocks(self.stream):
            if not whole:
                self.lines += 1
                text, cut = decode(block, final=False)
                found = match(text)
                if found or self.every_line:
                    yield self.lines, text, cut, found
                continue
            if not decode.replaced and not block.isascii():
                decode.check(block)
            if self.every_line or match.everywhere:
                yield from self._every_line(block)
            else:
                yield from self._candidates(block)

    def _candidates(self, block):
        match, decode = self.match, self.decode
        lines = match.candidates(block)
        number, counted = self.lines, 0
        for start in sorted(lines):
            end, indices = lines[start]
            number += block.count(b"\n", counted, start)
            counted = start
            text, cut = decode.line(block[start:end])
            found = match(text, sorted(indices))
            if found:
                yield number + 1, text, cut, found
        self.lines += block.count(b"\n") + (not block.endswith(b"\n"))

    def _every_line(self, block):
        match, decode, everywhere = self.match, self.decode, self.match.everywhere
        lines = match.candidates(block)
        start, size = 0, len(block)
        while start < size:
            self.lines += 1
            entry = lines.get(start)
            end = entry[0] if entry else block.find(b"\n", start) + 1 or size
            indices = sorted({*entry[1], *everywhere}) if entry else everywhere
            text, cut = decode.line(block[start:end])
            found = match(text, indices)
            if found or self.every_line:
                yield self.lines, text, cut, found
            start = end


def _shown(text, span=None):
    def esc(s):
        return s.encode("unicode_escape").decode("ascii")

    if span is None:
        return esc(text)
    start, end = span
    return esc(text[:start]) + "\u00ab" + esc(text[start:end]) + "\u00bb" + esc(text[end:])


class _OutputError(Exception):
    """Standard output could not be written; the OSError is the cause."""


class _Output:
    def __init__(self, stream):
        self.stream = stream

    def write(self, text):
        try:
            try:
                self.stream.write(text)
            except UnicodeEncodeError:
                # An output encoding without « and »: escaped instead.
                encoding = self.stream.encoding
                self.stream.write(text.encode(encoding, "backslashreplace").decode(encoding))
        except OSError as exc:
            raise _OutputError from exc

    def flush(self):
        try:
            self.stream.flush()
        except OSError as exc:
            raise _OutputError from exc


def _discard_output():
    # What stays buffered would fail again when the interpreter flushes
    # standard output at exit.
    try:
        fd = sys.stdout.fileno()
    except (AttributeError, OSError, ValueError):
        return
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, fd)
    os.close(devnull)


def _error(message):
    if sys.stderr is not None:
        try:
            print(f"kavril-match: {message}", file=sys.stderr)
        except OSError:
            pass


def _strerror(exc):
    return exc.strerror or str(exc)


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        # One line, not the usage block: scripts read it.
        self.exit(2, f"{self.prog}: error: {message}\n")


def _parser():
    parser = _Parser(
        prog="kavril-match",
        description="Report which kavril patterns re.search finds in each text or line.",
        epilog=(f"A line of --file ends at LF or at CR LF; a CR LF is searched and shown as LF, and a CR "
                f"elsewhere stays. Each text or line is searched up to its first {LINE_LIMIT} characters. "
                "Exit status: 0 if some pattern matched, 1 if none did, 2 on an error."),
    )
    parser.add_argument("texts", nargs="*", metavar="TEXT", help="a text to search (its own line)")
    parser.add_argument("--file", "-f", metavar="F", help="search each line of F ('-': standard input)")
    parser.add_argument("--basic", action="store_true", help="the four patterns of the basic mapping")
    parser.add_argument("--only", metavar="NAME,...", help="only these patterns")
    parser.add_argument("--json", action="store_true", help="one JSON object per text or line")
    return parser


def _open(name):
    if name != "-":
        return open(name, "rb")
    if sys.stdin is None:
        raise OSError(errno.EBADF, os.strerror(errno.EBADF))  # started with it closed
    # Not ours to close.
    return contextlib.nullcontext(sys.stdin.buffer)


def _report(opts, out, number, text, cut, found):
    if opts.json:
        out.write(json.dumps({"line": number, "text": text, "cut": cut,
                              "matches": [{"pattern": name, "span": list(span)} for name, span in found]}) + "\n")
        return
    note = "  (cut: searched the first %d characters)" % LINE_LIMIT if cut else ""
    if not found:
        out.write(f"{number:>6}  {'(no match)':<20}  {_shown(text)}{note}\n")
    for name, span in found:
        out.write(f"{number:>6}  {name:<20}  {_shown(text, span)}{note}\n")


def _header(opts, out):
    if not opts.json:
        out.write(f"{'line':>6}  {'pattern':<20}  text, the match between \u00ab and \u00bb\n")


def _run(opts, match, decode, out, where):
    """Searches and reports; (texts or lines, how many matched), or None
    after a read error."""
    matched = 0
    if opts.file is None:
        _header(opts, out)
        for number, given in enumerate(opts.texts, 1):
            text, cut = decode.argument(given)
            found = match(text)
            matched += bool(found)
            _report(opts, out, number, text, cut, found)
        return len(opts.texts), matched
    try:
        with _open(opts.file) as stream:
            _header(opts, out)
            out.flush()  # the input may be slow to come, or endless
            lines = Scan(stream, match, decode, every_line=opts.json)
            for number, text, cut, found in lines:
                matched += bool(found)
                _report(opts, out, number, text, cut, found)
                if cut:
                    # A line with no end in sight (a device, /dev/zero) is
                    # reported before its rest is read past.
                    out.flush()
    except OSError as exc:
        _error(f"cannot read {where}: {_strerror(exc)}")
        return None
    return lines.lines, matched


def main(argv=None):
    parser = _parser()
    opts = parser.parse_args(argv)
    if (opts.file is None) == (not opts.texts):
        parser.error("give texts or --file, not both or neither")
    patterns = dict(_BASIC if opts.basic else _CORE)
    if opts.only is not None:
        wanted = [name for name in opts.only.split(",") if name]
        unknown = [name for name in wanted if name not in patterns]
        if unknown or not wanted:
            parser.error(f"unknown pattern name(s) {','.join(unknown)!r}; choose from {','.join(patterns)}")
        patterns = {name: text for name, text in patterns.items() if name in wanted}
    if sys.stdout is None:
        _error(f"cannot write standard output: {os.strerror(errno.EBADF)}")
        return 2
    where = "arguments" if opts.file is None else "standard input" if opts.file == "-" else opts.file
    match, decode, out = Matcher(patterns), _Decoder(), _Output(sys.stdout)
    try:
        counts = _run(opts, match, decode, out, where)
        if counts is not None and not opts.json:
            total, matched = counts
            kind = "text" if opts.file is None else "line"
            if matched:
                out.write(f"{matched} of {total} {kind}s matched\n")
            else:
                out.write(f"no pattern matched any of {total} {kind}s\n")
        out.flush()
    except _OutputError as exc:
        _discard_output()
        if isinstance(exc.__cause__, BrokenPipeError):
            # The reader has gone, as with `| head`: end quietly, with the
            # status of a tool that the broken pipe's signal stopped.
            return 128 + signal.SIGPIPE
        _error(f"cannot write standard output: {_strerror(exc.__cause__)}")
        return 2
    except KeyboardInterrupt:
        return 130
    if decode.replaced:
        _error(f"{where}: bytes that are not UTF-8 were replaced with U+FFFD")
    if counts is None:
        return 2
    return 0 if counts[1] else 1


if __name__ == "__main__":
    sys.exit(main())
