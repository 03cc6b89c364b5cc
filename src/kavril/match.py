"""Which patterns recognise a device's output: ``python -m kavril.match``.

Each text given as an argument, or each line of ``--file`` (``-`` for
standard input, line feeds kept), is searched with ``re.search`` and no flags
by every pattern of the core set, in attribute order (``--basic``: the four
patterns of the basic mapping). Exit status: 0 when something matched, 1 when
nothing did, 2 on a usage or file error.
"""

import argparse
import codecs
import json
import re
import sys

import kavril.patterns

# Text searched per line. setup_dialog grows quadratically with a line that
# repeats its phrase without the colon: 4096 characters cost about a
# millisecond, 100 kB a third of a second.
LINE_LIMIT = 4096
_READ_LIMIT = 4 * LINE_LIMIT  # bytes: enough for LINE_LIMIT characters of UTF-8

_ROMMON = r"^(.*)(rommon(.*))+>.*$"


def _rommon_span(text):
    # The regex backtracks exponentially on a line with many "rommon" words,
    # matching or not. On one line it matches exactly when "rommon" is later
    # followed by ">", and then from the start to the end of the line.
    end = len(text) - 1 if text.endswith("\n") else len(text)
    if "\n" in text[:end]:
        return None
    first = text.find("rommon", 0, end)
    if first < 0 or text.find(">", first + 6, end) < 0:
        return None
    return (0, end)


# Pattern texts decided without the regex engine, with the same result.
_GUARDS = {_ROMMON: _rommon_span}


class Matcher:
    """The chosen patterns, compiled once."""

    def __init__(self, patterns):
        # (name, search, guarded): a guard gives a span, re.search a match.
        self.searches = []
        for name, text in patterns.items():
            guard = _GUARDS.get(text)
            if guard is not None:
                self.searches.append((name, guard, True))
            else:
                self.searches.append((name, re.compile(text).search, False))

    def __call__(self, text):
        found = []
        for name, search, guarded in self.searches:
            result = search(text)
            if result:
                found.append((name, result if guarded else result.span()))
        return found


def _pattern_set(basic):
    if basic:
        return dict(kavril.patterns.patterns)
    return vars(kavril.patterns.KavrilCorePatterns())


class _Decoder:
    """UTF-8, with replacement where the bytes are not UTF-8 (remembered)."""

    def __init__(self):
        self.replaced = False

    def __call__(self, raw, final=True):
        # Incremental for a cut line, so that a character cut in two is dropped
        # rather than replaced.
        try:
            if final:
                return raw.decode("utf-8")
            return codecs.getincrementaldecoder("utf-8")().decode(raw, final)
        except UnicodeDecodeError:
            self.replaced = True
            return codecs.getincrementaldecoder("utf-8")("replace").decode(raw, final)


def _lines(stream, decode):
    """(text, cut) per line; a line is read and searched up to LINE_LIMIT
    characters, the rest is skipped without being held."""
    while True:
        raw = stream.readline(_READ_LIMIT)
        if not raw:
            return
        cut = not raw.endswith(b"\n") and len(raw) == _READ_LIMIT
        if cut:
            while (rest := stream.readline(_READ_LIMIT)) and not rest.endswith(b"\n"):
                pass
        text = decode(raw, final=not cut)
        if len(text) > LINE_LIMIT:
            text, cut = text[:LINE_LIMIT], True
        yield text, cut


def _shown(text, span=None):
    def esc(s):
        return s.encode("unicode_escape").decode("ascii")

    if span is None:
        return esc(text)
    start, end = span
    return esc(text[:start]) + "\u00ab" + esc(text[start:end]) + "\u00bb" + esc(text[end:])


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        # One line, not the usage block: scripts read it.
        self.exit(2, f"{self.prog}: error: {message}\n")


def _parser():
    parser = _Parser(
        prog="kavril-match",
        description="Report which kavril patterns re.search finds in each text or line.",
    )
    parser.add_argument("texts", nargs="*", metavar="TEXT", help="a text to search (its own line)")
    parser.add_argument("--file", "-f", metavar="F", help="search each line of F ('-': standard input)")
    parser.add_argument("--basic", action="store_true", help="the four patterns of the basic mapping")
    parser.add_argument("--only", metavar="NAME,...", help="only these patterns")
    parser.add_argument("--json", action="store_true", help="one JSON object per text")
    return parser


def main(argv=None):
    parser = _parser()
    opts = parser.parse_args(argv)
    if (opts.file is None) == (not opts.texts):
        parser.error("give texts or --file, not both or neither")
    patterns = _pattern_set(opts.basic)
    if opts.only is not None:
        wanted = [name for name in opts.only.split(",") if name]
        unknown = [name for name in wanted if name not in patterns]
        if unknown or not wanted:
            parser.error(f"unknown pattern name(s) {','.join(unknown)!r}; choose from {','.join(patterns)}")
        patterns = {name: text for name, text in patterns.items() if name in wanted}
    match = Matcher(patterns)
    decode = _Decoder()
    out = sys.stdout
    total = matched = 0

    def report(number, text, cut):
        nonlocal total, matched
        total += 1
        found = match(text)
        matched += bool(found)
        if opts.json:
            record = {"line": number, "text": text, "cut": cut,
                      "matches": [{"pattern": name, "span": list(span)} for name, span in found]}
            out.write(json.dumps(record, ensure_ascii=False) + "\n")
            return
        note = "  (cut: searched the first %d characters)" % LINE_LIMIT if cut else ""
        if not found and opts.file is None:
            out.write(f"{number:>6}  {'(no match)':<20}  {_shown(text)}{note}\n")
        for name, span in found:
            out.write(f"{number:>6}  {name:<20}  {_shown(text, span)}{note}\n")

    if not opts.json:
        out.write(f"{'line':>6}  {'pattern':<20}  text, the match between \u00ab and \u00bb\n")
    try:
        if opts.file is None:
            for number, text in enumerate(opts.texts, 1):
                cut = len(text) > LINE_LIMIT
                report(number, text[:LINE_LIMIT] if cut else text, cut)
        else:
            stream = sys.stdin.buffer if opts.file == "-" else open(opts.file, "rb")
            with stream:
                for number, (text, cut) in enumerate(_lines(stream, decode), 1):
                    report(number, text, cut)
    except OSError as exc:
        print(f"kavril-match: cannot read {opts.file}: {exc.strerror or exc}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        return 130
    if decode.replaced:
        print(f"kavril-match: {opts.file}: bytes that are not UTF-8 were replaced with U+FFFD", file=sys.stderr)
    if not opts.json:
        if matched:
            out.write(f"{matched} of {total} {'line' if opts.file else 'text'}s matched\n")
        else:
            out.write(f"no pattern matched any of {total} {'line' if opts.file else 'text'}s\n")
    return 0 if matched else 1


if __name__ == "__main__":
    sys.exit(main())
