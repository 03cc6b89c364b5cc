"""Which patterns recognise a device's output: ``python -m kavril.match``.

Each text given as an argument, or each line of ``--file`` (``-`` for
standard input), is searched with ``re.search`` and no flags by every pattern
of the core set, in attribute order (``--basic``: the four patterns of the
basic mapping; ``--host``: the core set and kavril.host_patterns; ``--errors``
adds kavril.error_patterns' default set, ``--platform NAME`` that and the
platform's broader texts, which match complete lines only). Terminal
control is removed from each line first (escape sequences, NUL, BEL, DEL, a
backspace with the character before it; ``--raw``: the bytes as they are). A
line ends at a line feed; the carriage returns right before it belong to its
end (CR LF as telnet and serial captures end their lines, CR CR LF as OpenSSH
does on a pty), so the line is searched and shown ending in one line feed. A
carriage return anywhere else stays. ``--follow`` reports
each match as soon as its line, or the line read so far, holds it
(kavril.watch). Exit status: 0 when something matched, 1 when nothing did, 2
on a usage, input or output error, 141 when the reader of the output has
gone; an interrupt ends the tool by SIGINT, as it ends grep (130 in a shell).
"""

import argparse
import contextlib
import errno
import itertools
import json
import os
import signal
import sys

import kavril
from kavril import _engine, error_patterns
from kavril._search import BASIC, CORE, HOST, LINE_LIMIT, Decoder, Matcher, reader
from kavril.watch import Watcher, _compiled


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
            if self.stream is None:
                raise OSError(errno.EBADF, os.strerror(errno.EBADF))  # started with it closed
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
            if self.stream is not None:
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

    def _print_message(self, message, file=None):
        if file is None or file is sys.stdout:
            # argparse would drop a failed write and exit 0 (help, version).
            out = _Output(sys.stdout)
            out.write(message)
            out.flush()
        elif message:
            with contextlib.suppress(AttributeError, OSError):
                file.write(message)


class _VersionAction(argparse.Action):
    # The version is read when asked for, not at every start.
    def __init__(self, option_strings, dest, **kwargs):
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS, **kwargs)

    def __call__(self, parser, namespace, values, option_string=None):
        parser._print_message(f"kavril-match {kavril.__version__}\n", sys.stdout)
        parser.exit()


def _parser():
    parser = _Parser(
        prog="kavril-match",
        description="Report which kavril patterns re.search finds in each text or line.",
        epilog=("Terminal control is removed from each text or line first (escape sequences, NUL, BEL, DEL, "
                "a backspace with the character before it), unless --raw. "
                f"A line of --file ends at LF; the CRs right before it (CR LF, CR CR LF) belong to its end, "
                f"and a CR elsewhere stays. Each text or line is searched up to its first {LINE_LIMIT} "
                "characters. Exit status: 0 if some pattern matched, 1 if none did, 2 on an error, 141 when "
                "the reader of the output has gone, 130 (death by SIGINT) on an interrupt."),
    )
    parser.add_argument("texts", nargs="*", metavar="TEXT", help="a text to search (its own line)")
    parser.add_argument("--file", "-f", metavar="F", help="search each line of F ('-': standard input)")
    parser.add_argument("--follow", action="store_true",
                        help="with --file: report each match at once, a line not yet ended included")
    parser.add_argument("--basic", action="store_true", help="the four patterns of the basic mapping")
    parser.add_argument("--host", action="store_true",
                        help="the core set and the host texts (kavril.host_patterns): shells, ssh, su, sudo, ...")
    parser.add_argument("--errors", action="store_true",
                        help="add the error texts safe on every platform (kavril.error_patterns); they match "
                             "complete lines only, as --file gives them")
    parser.add_argument("--platform", metavar="NAME", choices=list(error_patterns.PLATFORMS),
                        help="add the error texts and the broader ones of this platform: "
                             + ", ".join(error_patterns.PLATFORMS))
    parser.add_argument("--raw", action="store_true", help="search the bytes as they are: no terminal control removed")
    parser.add_argument("--only", metavar="NAME,...", help="only these patterns")
    parser.add_argument("--json", action="store_true", help="one JSON object per text or line")
    parser.add_argument("--list", action="store_true", help="print the chosen patterns' names and texts")
    parser.add_argument("--version", action=_VersionAction, help="print the version and exit")
    return parser


def _open(name):
    if name != "-":
        return open(name, "rb")
    if sys.stdin is None:
        raise OSError(errno.EBADF, os.strerror(errno.EBADF))  # started with it closed
    # Not ours to close.
    return contextlib.nullcontext(sys.stdin.buffer)


def _report(opts, out, number, text, cut, found, complete=True):
    if opts.json:
        record = {"line": number, "text": text, "cut": cut}
        if opts.follow:
            record["complete"] = complete
        record["matches"] = [{"pattern": name, "span": list(span)} for name, span in found]
        out.write(json.dumps(record) + "\n")
        return
    note = "  (cut: searched the first %d characters)" % LINE_LIMIT if cut else ""
    if not complete:
        note += "  (line not ended yet)"
    if not found:
        out.write(f"{number:>6}  {'(no match)':<20}  {_shown(text)}{note}\n")
    for name, span in found:
        out.write(f"{number:>6}  {name:<20}  {_shown(text, span)}{note}\n")


def _header(opts, out):
    if not opts.json:
        out.write(f"{'line':>6}  {'pattern':<20}  text, the match between \u00ab and \u00bb\n")


def _follow(opts, stream, patterns, out):
    """Reports the Watcher's events as they come: (lines, lines matched, replaced)."""
    watcher = Watcher(patterns, clean=not opts.raw)
    lines, matched, last = 0, set(), b""

    def report(events):
        for event in events:
            # A line that ended keeps its line feed unless it was cut; the
            # line still read (or the last one, at the end) may be exactly
            # LINE_LIMIT characters long, which the Watcher knows.
            cut = len(event.text) == LINE_LIMIT and not event.text.endswith("\n") and (
                event.line != watcher.line or watcher._cut())
            _report(opts, out, event.line, event.text, cut, [(event.name, event.span)], event.complete)
            matched.add(event.line)
        if events:
            out.flush()

    for data in reader(stream):
        lines += data.count(b"\n")
        last = data[-1:]
        report(watcher.feed(data))
    report(watcher.close())
    return lines + (last not in (b"", b"\n")), len(matched), watcher.replaced


def _run(opts, match, decode, out, where, patterns):
    """Searches and reports; (texts or lines, how many matched), or None
    after a read error."""
    matched = 0
    if opts.file is None:
        _header(opts, out)
        for number, given in enumerate(opts.texts, 1):
            text, cut = decode.argument(given, clean=not opts.raw)
            found = match(text)
            matched += bool(found)
            _report(opts, out, number, text, cut, found)
        return len(opts.texts), matched
    try:
        with _open(opts.file) as stream:
            _header(opts, out)
            out.flush()  # the input may be slow to come, or endless
            if opts.follow:
                lines, matched, replaced = _follow(opts, stream, patterns, out)
                decode.replaced = replaced
                return lines, matched
            scan = _engine.Watcher(_compiled(patterns), not opts.raw, scan=True, every_line=opts.json)
            for data in itertools.chain(reader(stream), [None]):
                for number, text, cut, found in scan.close() if data is None else scan.feed(data):
                    matched += bool(found)
                    _report(opts, out, number, text, cut, found)
                    if cut:
                        # A line with no end in sight (a device, /dev/zero) is
                        # reported before its rest is read past.
                        out.flush()
            decode.replaced = decode.replaced or scan.replaced
    except OSError as exc:
        _error(f"cannot read {where}: {_strerror(exc)}")
        return None
    return scan.line - 1 + scan._pending, matched


def _counted(number, kind):
    return f"{number} {kind}" if number == 1 else f"{number} {kind}s"


def _die_by_sigint():
    # The caller (a shell loop, make) must see that an interrupt ended us.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGINT)


def main(argv=None):
    try:
        return _main(argv)
    except KeyboardInterrupt:
        _discard_output()
        _die_by_sigint()
        return 128 + signal.SIGINT  # where SIGINT is ignored, as under nohup


def _main(argv):
    parser = _parser()
    try:
        opts = parser.parse_args(argv)
    except _OutputError as exc:
        return _output_failed(exc)
    if (opts.file is None) == (not opts.texts) and not opts.list:
        parser.error("give texts or --file, not both or neither")
    if opts.follow and opts.file is None:
        parser.error("--follow needs --file")
    if opts.basic and opts.host:
        parser.error("--basic and --host choose different sets: give one")
    patterns = dict(BASIC if opts.basic else CORE)
    if opts.host:
        patterns.update(HOST)
    if opts.platform is not None:
        patterns.update(error_patterns.PLATFORMS[opts.platform])
    elif opts.errors:
        patterns.update(error_patterns.patterns)
    if opts.only is not None:
        wanted = [name for name in opts.only.split(",") if name]
        if not wanted:
            parser.error("--only: no pattern name given")
        unknown = [name for name in wanted if name not in patterns]
        if unknown:
            parser.error(f"unknown pattern name(s) {','.join(unknown)!r}; choose from {','.join(patterns)}")
        patterns = {name: text for name, text in patterns.items() if name in wanted}
    out = _Output(sys.stdout)
    if opts.list:
        try:
            for name, text in patterns.items():
                out.write(f"{name:<20}  {text}\n")
            out.flush()
        except _OutputError as exc:
            return _output_failed(exc)
        return 0
    if sys.stdout is None:
        _error(f"cannot write standard output: {os.strerror(errno.EBADF)}")
        return 2
    where = "arguments" if opts.file is None else "standard input" if opts.file == "-" else opts.file
    match, decode = Matcher(patterns), Decoder()
    try:
        counts = _run(opts, match, decode, out, where, patterns)
        if counts is not None and not opts.json:
            total, matched = counts
            counted = _counted(total, "text" if opts.file is None else "line")
            if matched:
                out.write(f"{matched} of {counted} matched\n")
            else:
                out.write(f"no pattern matched any of {counted}\n")
        out.flush()
    except _OutputError as exc:
        return _output_failed(exc)
    if decode.replaced:
        _error(f"{where}: bytes that are not UTF-8 were replaced with U+FFFD")
    if counts is None:
        return 2
    return 0 if counts[1] else 1


def _output_failed(exc):
    _discard_output()
    if isinstance(exc.__cause__, BrokenPipeError):
        # The reader has gone, as with `| head`: end quietly, with the
        # status of a tool that the broken pipe's signal stopped.
        return 128 + signal.SIGPIPE
    _error(f"cannot write standard output: {_strerror(exc.__cause__)}")
    return 2


if __name__ == "__main__":
    sys.exit(main())
