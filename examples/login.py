#!/usr/bin/env python3
"""Logs in over ssh or telnet with kavril.session: Session.spawn(...).login().

usage: login.py [-l USER] [-p PORT] [-o SSH_OPTION]... [--timeout S] [--accept-new-host-key] {ssh,telnet} HOST

The client runs on a pseudo-terminal, as it would for a person. The password is
read from the environment variable KAVRIL_PASSWORD (removed from the
environment before the client starts), or else from standard input (without
echo on a terminal); it is never taken from the command line, nor printed.

Prints one line and exits with:
  0  "logged in": a shell prompt followed the answers;
  1  what ended the login: the failure pattern's name, "prompt repeated" (the
     password asked for again), "connection closed", or "timeout" with what
     it waited for and the line as it stood;
  2  a usage error (argparse's), or a client that is not installed;
  3  "host key unknown" or "host key changed": ssh asks whether to trust a key
     it does not know (unless --accept-new-host-key), or refuses a changed one.
--timeout is the seconds the whole login may take, the client's reading of
what is typed included.
"""

import argparse
import getpass
import os
import shutil
import sys

from kavril.session import Closed, HostKeyChanged, HostKeyUnknown, LoginError, Session, Timeout


def main():
    parser = argparse.ArgumentParser(description="Log in over ssh or telnet on a pseudo-terminal.")
    parser.add_argument("protocol", choices=["ssh", "telnet"])
    parser.add_argument("host")
    parser.add_argument("-l", "--user", default=getpass.getuser())
    parser.add_argument("-p", "--port", type=int)
    parser.add_argument("-o", dest="ssh_options", action="append", default=[], metavar="SSH_OPTION")
    parser.add_argument("--timeout", type=float, default=30.0, help="seconds the whole login may take")
    parser.add_argument("--accept-new-host-key", action="store_true",
                        help="answer yes when ssh asks whether to trust a key it does not know")
    args = parser.parse_args()

    # Out of the environment at once, so that the client does not inherit it.
    password = os.environ.pop("KAVRIL_PASSWORD", None)
    if password is None:
        password = getpass.getpass() if sys.stdin.isatty() else sys.stdin.readline().rstrip("\n")

    argv = client_argv(args)
    if not shutil.which(argv[0]):
        parser.error(f"{argv[0]} is not installed")
    rc, said = login(argv, args.user, password, args.timeout, args.accept_new_host_key)
    print(said)
    return rc


def client_argv(args):
    if args.protocol == "ssh":
        return ["ssh", *(["-p", str(args.port)] if args.port else []), "-l", args.user,
                *(f"-o{o}" for o in args.ssh_options), args.host]
    return ["telnet", args.host, *([str(args.port)] if args.port else [])]


def login(argv, user, password, timeout, accept_new_host_key=False):
    """(exit status, the line to print). Nothing here shows the password: the
    session masks it in every message and line it gives."""
    try:
        with Session.spawn(argv) as session:
            session.login(user, password, timeout=timeout, accept_new_host_key=accept_new_host_key)
            return 0, "logged in"  # here a real script would carry on with the session
    except HostKeyUnknown as exc:
        return 3, f"host key unknown: {exc.text.strip()}"
    except HostKeyChanged as exc:
        return 3, f"host key changed: {exc.text.strip()}"
    except LoginError as exc:
        return 1, exc.reason
    except Timeout as exc:
        return 1, timed_out(exc, timeout)
    except Closed:
        return 1, "connection closed"


def timed_out(exc, timeout, shown=200):
    """What a Timeout waited for and the line as it stood (its end, if long)."""
    names = exc.names
    if not names:
        waited = "the client to read what was typed"
    elif len(names) > 4:
        waited = f"{', '.join(names[:4])} or {len(names) - 4} more events"
    else:
        waited = ", ".join(names)
    line = exc.text if len(exc.text) <= shown else "..." + exc.text[-shown:]
    return f"timeout after {timeout:g} s waiting for {waited}; the line: {line!r}"


if __name__ == "__main__":
    sys.exit(main())
