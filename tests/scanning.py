"""kavril-match's scan of a file, as the tests take it."""

from kavril import _engine
from kavril.watch import _compiled


def scan_file(data, patterns, *, clean=True, every_line=False):
    """(number, text, cut, [(name, span)]) of each line of data in which some
    pattern was found (every_line: of every line), and the number of lines."""
    scan = _engine.Watcher(_compiled(patterns), clean, scan=True, every_line=every_line)
    found = scan.feed(data) + scan.close()
    return found, scan.line - 1 + scan._pending


def file_scan(data, patterns, *, clean=True, every_line=False):
    """The lines scan_file() reports."""
    return scan_file(data, patterns, clean=clean, every_line=every_line)[0]
