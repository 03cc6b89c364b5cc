#!/usr/bin/env python3
"""Logs in to several hosts at once with kavril.session's AsyncSession, one
client on a pseudo-terminal for each, all in one event loop.

usage: login_async.py [-l USER] [-o SSH_OPTION]... [--timeout S] [--accept-new-host-key] TARGET...

TARGET is ssh://[USER@]HOST[:PORT] or telnet://[USER@]HOST[:PORT]; a user
in it overrides -l. The password, the same for every host, is read from the
environment variable KAVRIL_PASSWORD (removed from the environment before any
client starts) or else from standard input, never from the command line.

Prints one line for each target, in the order given: "TARGET: logged in", or
what ended its login (as examples/login.py says it). Exits 0 when every login
succeeded, 1 when one failed, 2 on a usage error.
"""

import argparse
import asyncio
import getpass
import os
import shutil
import sys
import urllib.parse

from kavril.session import AsyncSession, Closed, HostKeyChanged, HostKeyUnknown, LoginError, Timeout
from login import timed_out


def target(text):
    url = urllib.parse.urlsplit(text)
    try:
        port = url.port
    except ValueError as exc:
        raise argparse.ArgumentTypeError(f"{text}: {exc}") from None
    if url.scheme not in ("ssh", "telnet") or not url.hostname or url.path not in ("", "/"):
        raise argparse.ArgumentTypeError(f"{text}: not ssh://[USER@]HOST[:PORT] or telnet://[USER@]HOST[:PORT]")
    return text, url.scheme, url.username, url.hostname, port


def client_argv(scheme, user, host, port, ssh_options):
    if scheme == "ssh":
        return ["ssh", *(["-p", str(port)] if port else []), "-l", user, *(f"-o{o}" for o in ssh_options), host]
    return ["telnet", host, *([str(port)] if port else [])]


async def login(argv, user, password, timeout, accept_new_host_key):
    """What ended the login: "logged in", or the reason."""
    try:
        async with AsyncSession.spawn(argv) as session:
            await session.login(user, password, timeout=timeout, accept_new_host_key=accept_new_host_key)
            return "logged in"
    except HostKeyUnknown as exc:
        return f"host key unknown: {exc.text.strip()}"
    except HostKeyChanged as exc:
        return f"host key changed: {exc.text.strip()}"
    except LoginError as exc:
        return exc.reason
    except Timeout as exc:
        return timed_out(exc, timeout)
    except Closed:
        return "connection closed"


async def login_all(targets, args, password):
    return await asyncio.gather(*(
        login(client_argv(scheme, user or args.user, host, port, args.ssh_options), user or args.user, password,
              args.timeout, args.accept_new_host_key)
        for _, scheme, user, host, port in targets))


def main():
    parser = argparse.ArgumentParser(description="Log in to several hosts at once, each on a pseudo-terminal.")
    parser.add_argument("targets", nargs="+", type=target, metavar="TARGET")
    parser.add_argument("-l", "--user", default=getpass.getuser())
    parser.add_argument("-o", dest="ssh_options", action="append", default=[], metavar="SSH_OPTION")
    parser.add_argument("--timeout", type=float, default=30.0, help="seconds for each step of a login")
    parser.add_argument("--accept-new-host-key", action="store_true",
                        help="answer yes when ssh asks whether to trust a key it does not know")
    args = parser.parse_args()
    for _, scheme, *_ in args.targets:
        if not shutil.which(scheme):
            parser.error(f"{scheme} is not installed")

    password = os.environ.pop("KAVRIL_PASSWORD", None)
    if password is None:
        password = getpass.getpass() if sys.stdin.isatty() else sys.stdin.readline().rstrip("\n")

    results = asyncio.run(login_all(args.targets, args, password))
    for (text, *_), result in zip(args.targets, results):
        print(f"{text}: {result}")
    return 0 if all(result == "logged in" for result in results) else 1


if __name__ == "__main__":
    sys.exit(main())
