"""The `kavril` command: commands, configuration or a login on every host
of an inventory (kavril.fleet), `kavril record`, a session by hand
recorded (_record), and `kavril match`, the inspector.

Exit status: 0 when every host is ok, 2 when any is not, 1 on a bad
inventory or option, 141 when the reader of the output has gone; an
interrupt cancels the run (every session closed, the JSON so far written)
and ends the command by SIGINT (130 in a shell). `kavril match` keeps
kavril-match's statuses.
"""

import argparse
import asyncio
import contextlib
import getpass
import json
import signal
import sys
import warnings

from kavril import match
from kavril.fleet import DaskExecutor, Fleet, FleetError, Inventory, InventoryError, Secret, _files

PROG = "kavril"


class _BadInput(Exception):
    """An option or inventory the command cannot use: one line, exit 1."""


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        # One line, not the usage block: scripts read it.
        raise _BadInput(message)


def _whole(least):
    def whole(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
        if value < least:
            raise argparse.ArgumentTypeError(f"must be {least} or more, not {value}")
        return value

    return whole


def _seconds(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"must be more than 0, not {text}")
    return value


def _rate(text):
    # 0: new connections unpaced.
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not value >= 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"must be 0 (unpaced) or more, not {text}")
    return value


def _parser():
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("-i", "--inventory", required=True, metavar="FILE", help="the inventory (YAML)")
    common.add_argument("-l", "--limit", metavar="PATTERN",
                        help="only the hosts or groups it names (routers:!core-*)")
    common.add_argument("--forks", type=_whole(1), default=100, metavar="N", help="hosts at once (100)")
    common.add_argument("--timeout", type=_seconds, default=30.0, metavar="S",
                        help="bound of each step of a host: connecting, the login, each command (30)")
    common.add_argument("--connect-rate", type=_rate, default=20.0, metavar="R",
                        help="new connections a second at most (20; 0: unpaced)")
    common.add_argument("--retries", type=_whole(0), default=0, metavar="N",
                        help="more tries for a host that cannot be reached (0)")
    common.add_argument("--ask-pass", action="store_true",
                        help="ask once for the password of the hosts that have none")
    common.add_argument("--json", metavar="FILE",
                        help="a JSON object per host as it finishes (JSON Lines; made 0600)")
    common.add_argument("--logs", metavar="DIR", help="a masked transcript per host in DIR (0700, files 0600)")
    common.add_argument("--dask", metavar="ADDRESS", help="run the hosts on the Dask cluster of this scheduler")
    common.add_argument("--logs-back", action="store_true",
                        help="with --dask and --logs: the transcripts come back with the results and are written "
                             "into DIR here, not on the workers")
    common.add_argument("--record", metavar="DIR", help="a recording of each host's session in DIR (0700, files 0600)")
    common.add_argument("--replay", metavar="DIR",
                        help="the hosts' sessions played from their recordings in DIR: no device contacted")
    parser = _Parser(prog=PROG, description="Commands, configuration or a login on every host of an inventory.",
                     epilog="Exit status: 0 when every host is ok, 2 when any is not, 1 on a bad inventory or "
                            "option, 130 (death by SIGINT) on an interrupt. `kavril match --help`: the "
                            "inspector, kavril-match.")
    sub = parser.add_subparsers(dest="action", required=True, metavar="{run,config,login,record,match}",
                                parser_class=_Parser)
    run = sub.add_parser("run", parents=[common], help="commands in turn on every host",
                         usage="kavril run -i INVENTORY [options] -- CMD...")
    run.add_argument("commands", nargs="+", metavar="CMD", help="a command (quote one of several words)")
    config = sub.add_parser("config", parents=[common], help="configuration lines on every host")
    config.add_argument("-f", "--file", metavar="FILE", help="the lines of FILE ('-': standard input)")
    config.add_argument("lines", nargs="*", metavar="LINE", help="a configuration line")
    sub.add_parser("login", parents=[common], help="log in and out: who is reachable, who refuses")
    record = sub.add_parser("record", help="a session by hand in this terminal, recorded (Ctrl-] ends it)",
                            usage="kavril record [-o FILE] -- ARGV...  |  kavril record -i INVENTORY -l HOST [-o FILE]")
    record.add_argument("-o", "--output", metavar="FILE",
                        help="the recording (made 0600; default HOST.jsonl, or kavril-DATE-TIME.jsonl)")
    record.add_argument("-i", "--inventory", metavar="FILE", help="the inventory of the host (YAML)")
    record.add_argument("-l", "--limit", metavar="HOST", help="the host, connected and logged in as a run does")
    record.add_argument("--timeout", type=_seconds, default=30.0, metavar="S",
                        help="bound of connecting and the login (30)")
    record.add_argument("argv", nargs="*", metavar="ARGV", help="the program to run on a pty (ssh r1)")
    sub.add_parser("match", add_help=False, help="which patterns recognise a device's output (kavril-match)")
    return parser


def _error(message):
    if sys.stderr is not None:
        with contextlib.suppress(OSError):
            print(f"{PROG}: {message}", file=sys.stderr)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv[:1] == ["match"]:
        return match.main(argv[1:])
    try:
        return _main(argv)
    except _BadInput as exc:
        _error(exc)
        return 1
    except KeyboardInterrupt:
        match._discard_output()
        match._die_by_sigint()
        return 128 + signal.SIGINT  # where SIGINT is ignored, as under nohup


def _config_lines(opts):
    if (opts.file is None) == (not opts.lines):
        raise _BadInput("config: give -f FILE or LINEs, not both or neither")
    if opts.file is None:
        return list(opts.lines)
    try:
        if opts.file == "-":
            text = sys.stdin.read()
        else:
            with open(opts.file, encoding="utf-8") as f:
                text = f.read()
    except OSError as exc:
        raise _BadInput(f"{opts.file}: {exc.strerror}") from None
    except UnicodeDecodeError as exc:
        raise _BadInput(f"{opts.file}: not UTF-8 text ({exc.reason})") from None
    lines = [line for line in text.splitlines() if line.strip()]
    if not lines:
        raise _BadInput(f"{opts.file}: no configuration line in it")
    return lines


def _executor(opts):
    if opts.dask is None:
        return None
    if opts.ask_pass:
        raise _BadInput("--ask-pass cannot go with --dask: a password typed here stays in this process and is "
                        "never sent to the workers; give the hosts password_env or password_file")
    # It connects when the run starts: a scheduler it cannot reach is a FleetError then.
    return DaskExecutor(opts.dask)


def _hosts(opts, password):
    try:
        with warnings.catch_warnings(record=True) as noted:
            warnings.simplefilter("always")
            inventory = Inventory.load(opts.inventory, password=password)
    except InventoryError as exc:
        raise _BadInput(exc) from None
    # The load's notices (a password written in the file, an unknown
    # platform) as the command's own lines, not Python's warning format.
    for warning in noted:
        _error(f"warning: {warning.message}")
    try:
        if opts.limit is not None:
            inventory = inventory.select(opts.limit)
    except InventoryError as exc:
        raise _BadInput(f"--limit: {exc}") from None
    hosts = list(inventory)
    if not hosts:
        raise _BadInput(f"{opts.inventory}: no host in it")
    return hosts


def _main(argv):
    opts = _parser().parse_args(argv)
    if opts.action == "record":
        from kavril.cli import _record

        try:
            return _record.main(opts, lambda opts: _hosts(opts, None))
        except (_BadInput, KeyboardInterrupt):
            raise
        except Exception as exc:  # the far end's: no connection, a refused login
            _error(f"record: {type(exc).__name__}: {' '.join(str(exc).split())}")
            return 2
    if opts.logs_back and (opts.dask is None or opts.logs is None):
        raise _BadInput("--logs-back goes with --dask and --logs DIR: the workers' transcripts are written into DIR "
                        "here")
    commands = ()
    if opts.action == "run":
        commands = tuple(opts.commands)
    elif opts.action == "config":
        lines = _config_lines(opts)
    executor = _executor(opts)
    password = None
    if opts.ask_pass:
        try:
            password = Secret.value(getpass.getpass(f"{PROG}: password for hosts without one: "))
        except EOFError:
            raise _BadInput("--ask-pass: no password read") from None
    hosts = _hosts(opts, password)
    try:
        fleet = Fleet(hosts, forks=opts.forks, connect_rate=opts.connect_rate or None, timeout=opts.timeout,
                      retries=opts.retries, logs=opts.logs, logs_back=opts.logs_back, record=opts.record,
                      replay=opts.replay)
    except (TypeError, ValueError) as exc:
        raise _BadInput(exc) from None
    if opts.action == "run":
        run = fleet.run(commands, executor=executor)
    elif opts.action == "config":
        run = fleet.configure(lines, executor=executor)
    else:
        run = fleet.login(executor=executor)

    from kavril.cli._display import Display, OutputError

    display = Display(opts.action, len(hosts), opts.forks, commands)
    try:
        with contextlib.ExitStack() as stack:
            out = None if opts.json is None else stack.enter_context(_files.open_private(opts.json))
            try:
                summary = asyncio.run(_drive(run, display, out))
            except KeyboardInterrupt:
                done = 0 if run.summary is None else len(run.summary)
                _error(f"interrupted: {done} of {len(hosts)} hosts done, the others cancelled")
                raise
    except OutputError as exc:
        return _output_failed(exc)
    except FleetError as exc:
        raise _BadInput(exc) from None
    except OSError as exc:  # the JSON file
        raise _BadInput(f"{exc.filename}: {exc.strerror}" if exc.filename else exc) from None
    return 0 if summary.ok else 2


async def _drive(run, display, out):
    with display:
        async for result in run:
            if out is not None:
                out.write(json.dumps(result.to_json()) + "\n")
                out.flush()
            display.host(result)
        display.summary(run.summary)
    return run.summary


def _output_failed(exc):
    match._discard_output()
    if isinstance(exc.__cause__, BrokenPipeError):
        # The reader has gone, as with `| head`: the run is cancelled quietly.
        return 128 + signal.SIGPIPE
    _error(f"cannot write standard output: {exc.__cause__.strerror or exc.__cause__}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
