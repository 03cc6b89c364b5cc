"""What the command shows: each host's block as it finishes, the summary
at the end, and on a terminal a live progress line on standard error."""

import errno
import os
import sys

from rich import box
from rich.console import Console
from rich.progress import BarColumn, Progress, ProgressColumn, TextColumn, TimeElapsedColumn, TimeRemainingColumn
from rich.table import Table
from rich.text import Text

from kavril.fleet import STATUSES

STYLES = {"ok": "green", "failed": "red", "auth": "magenta", "unreachable": "yellow", "timeout": "yellow",
          "error": "bold red"}
SLOWEST = 3
# Off a terminal nothing wraps: a line is as long as what it holds.
_WIDE = 10_000


class OutputError(Exception):
    """Standard output could not be written; the OSError is the cause."""


def _isatty(stream):
    try:
        return stream is not None and stream.isatty()
    except (AttributeError, OSError, ValueError):
        return False


class _Console(Console):
    def on_broken_pipe(self):
        # Not rich's exit 1: the run is cancelled and the command ends as a
        # tool whose reader has gone.
        raise OutputError from BrokenPipeError(errno.EPIPE, os.strerror(errno.EPIPE))


def _console(stream, tty):
    # force_terminal as the stream is: FORCE_COLOR in a CI job's environment
    # must not put escapes into a pipe or a file.
    return _Console(file=stream, force_terminal=tty, force_interactive=tty, no_color=bool(os.environ.get("NO_COLOR")),
                   width=None if tty else _WIDE, highlight=False, markup=False, emoji=False, soft_wrap=not tty)


class _Rate(ProgressColumn):
    def render(self, task):
        if not task.elapsed or not task.completed:
            return Text("")
        return Text(f"{task.completed / task.elapsed:.1f} hosts/s")


class Display:
    def __init__(self, what, total, running, commands=(), stdout=None, stderr=None):
        self.commands = commands
        stdout = sys.stdout if stdout is None else stdout
        stderr = sys.stderr if stderr is None else stderr
        self.out = _console(stdout, _isatty(stdout))
        self.total, self.running, self.done, self.failed = total, running, 0, 0
        self.progress = None
        if _isatty(stderr) and stderr is not None:
            err = _console(stderr, True)
            if not err.is_dumb_terminal:
                self.progress = Progress(
                    TextColumn(what), BarColumn(), TextColumn("{task.completed}/{task.total} done"),
                    TextColumn("{task.fields[failed]} failed", style="red"),
                    TextColumn("{task.fields[running]} running"), _Rate(),
                    TimeRemainingColumn(), TextColumn("left,"), TimeElapsedColumn(), TextColumn("elapsed"),
                    console=err, transient=False, redirect_stdout=False, redirect_stderr=False)
                self.task = self.progress.add_task(what, total=total, failed=0, running=min(running, total))
        # A host's block goes above the live line when both share the screen.
        self.shown = self.progress.console if self.progress is not None and self.out.is_terminal else self.out

    def __enter__(self):
        if self.progress is not None:
            self.progress.start()
        return self

    def __exit__(self, *exc):
        self._stop()

    def _stop(self):
        # Its last state stays on the screen, above the summary.
        if self.progress is not None:
            self.progress.stop()
            self.progress = None

    def _print(self, *renderables):
        try:
            for renderable in renderables:
                self.shown.print(renderable)
            self.shown.file.flush()
        except OSError as exc:
            raise OutputError from exc

    def host(self, result):
        self.done += 1
        self.failed += not result.ok
        if self.progress is not None:
            self.progress.update(self.task, completed=self.done, failed=self.failed,
                                 running=min(self.running, self.total - self.done))
        self._print(*block(result, self.commands))

    def summary(self, summary):
        self._stop()
        self.shown = self.out
        self._print(*tables(summary))


def _status(status):
    return Text(status, style=STYLES[status])


def block(result, commands=()):
    """A host's lines, together: its status, then what each command or
    configuration line printed."""
    head = Text.assemble(("==> ", "bold"), (result.name, "bold"), ": ", _status(result.status),
                         f" ({result.elapsed:.2f} s)")
    if result.reason:
        head.append(f": {result.reason}")
    lines = [head]
    for command, r in zip(commands, result.results):
        lines.append(Text.assemble(("$ ", "dim"), (command, "bold")))
        if r.output:
            lines.append(Text(r.output.rstrip("\n")))
    if result.config is not None:
        for line in result.config.lines:
            lines.append(Text.assemble(("> ", "dim"), (line.line, "bold")))
            if line.output:
                lines.append(Text(line.output.rstrip("\n")))
    if result.transcript is not None:
        lines.append(Text(f"transcript: {result.transcript}", style="dim"))
    return lines


def tables(summary):
    counts = summary.counts
    title = f"{len(summary)} hosts in {summary.elapsed:.1f} s"
    by_status = Table(title=title, title_justify="left", box=box.SIMPLE_HEAD)
    by_status.add_column("status")
    by_status.add_column("hosts", justify="right")
    for status in STATUSES:
        if counts[status] or status == "ok":
            by_status.add_row(_status(status), str(counts[status]))
    out = [Text(""), by_status]
    if summary.failed:
        failed = Table(title="not ok", title_justify="left", box=box.SIMPLE_HEAD)
        for column in ("host", "status", "reason"):
            failed.add_column(column)
        for r in summary.failed:
            failed.add_row(r.name, _status(r.status), r.reason)
        out.append(failed)
    if summary.results:
        slowest = Table(title="slowest", title_justify="left", box=box.SIMPLE_HEAD)
        slowest.add_column("host")
        slowest.add_column("seconds", justify="right")
        for r in summary.slowest(SLOWEST):
            slowest.add_row(r.name, f"{r.elapsed:.2f}")
        out.append(slowest)
    return out
