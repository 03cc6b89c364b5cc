#!/usr/bin/env python3
"""Logs in over ssh or telnet, answering the prompts that kavril's Watcher reports.

usage: login.py [-l USER] [-p PORT] [-o SSH_OPTION]... [--timeout S] {ssh,telnet} HOST

The client runs on a pseudo-terminal, as it would for a person. The password is
read from the environment variable KAVRIL_PASSWORD, or else from standard input
(without echo on a terminal); it is never taken from the command line. Prints
"logged in" and exits 0 once a shell prompt follows the password; otherwise
prints the name of the pattern that ended the login ("password" when it is
asked for again), "connection closed" or "timeout", and exits 1.
"""

import argparse
import getpass
import os
import pty
import select
import shutil
import signal
import sys
import time

import kavril.patterns
from kavril.watch import Watcher

FAILURES = {"permission_denied", "login_incorrect", "bad_passwords", "connection_refused"}
# Not a kavril pattern: the end of a shell prompt, such as "$ ", "# " or "router>".
SHELL_PROMPT = r"[$#>] ?$"


def main():
    parser = argparse.ArgumentParser(description="Log in over ssh or telnet on a pseudo-terminal.")
    parser.add_argument("protocol", choices=["ssh", "telnet"])
    parser.add_argument("host")
    parser.add_argument("-l", "--user", default=getpass.getuser())
    parser.add_argument("-p", "--port", type=int)
    parser.add_argument("-o", dest="ssh_options", action="append", default=[], metavar="SSH_OPTION")
    parser.add_argument("--timeout", type=float, default=30.0, help="seconds for the whole login")
    args = parser.parse_args()

    # Out of the environment at once, so that the client does not inherit it.
    password = os.environ.pop("KAVRIL_PASSWORD", None)
    if password is None:
        password = getpass.getpass() if sys.stdin.isatty() else sys.stdin.readline().rstrip("\n")

    if args.protocol == "ssh":
        argv = ["ssh", "-l", args.user, *(f"-o{o}" for o in args.ssh_options), args.host]
        if args.port:
            argv[1:1] = ["-p", str(args.port)]
    else:
        argv = ["telnet", args.host, *([str(args.port)] if args.port else [])]
    if not shutil.which(argv[0]):
        parser.error(f"{argv[0]} is not installed")

    patterns = dict(vars(kavril.patterns.KavrilCorePatterns()), shell_prompt=SHELL_PROMPT)
    result = login(argv, args.user, password, Watcher(patterns), args.timeout)
    print(result)
    return 0 if result == "logged in" else 1


def login(argv, user, password, watcher, timeout):
    """Runs argv on a pty and answers it; returns "logged in" or what ended the login."""
    pid, fd = pty.fork()
    if pid == 0:  # the child: the client, with the pty as its terminal
        try:
            os.execvp(argv[0], argv)
        finally:
            os._exit(127)  # never back into the parent's code
    deadline = time.monotonic() + timeout
    sent_password = False
    try:
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not select.select([fd], [], [], remaining)[0]:
                return "timeout"
            try:
                data = os.read(fd, 4096)
            except OSError:  # EIO: the client has ended and closed the pty
                data = b""
            events = watcher.feed(data) if data else watcher.close()
            for event in events:
                if event.name in FAILURES:
                    return event.name
                if event.name == "username" and not sent_password:
                    os.write(fd, user.encode() + b"\r")
                elif event.name == "password":
                    if sent_password:  # asked again: the password was refused without a word
                        return "password"
                    os.write(fd, password.encode() + b"\r")
                    sent_password = True
                elif event.name == "shell_prompt" and sent_password:
                    return "logged in"  # here a real script would carry on with the session
            if not data:
                return "connection closed"
    finally:
        os.close(fd)
        os.kill(pid, signal.SIGKILL)  # the client is done with: no wait on its cleanup
        os.waitpid(pid, 0)


if __name__ == "__main__":
    sys.exit(main())
