"""A session at work, with no network: the tests' scripted router CLI on a
pseudo-terminal, logged in to, paged through, elevated and configured by
kavril.session, with a transcript in which the secrets are masked."""

import io
import json
import os
import pathlib
import secrets
import sys
import tempfile

from kavril.session import Session

DEVICE = pathlib.Path(__file__).resolve().parent.parent / "tests" / "device.py"


def main():
    password, secret = secrets.token_urlsafe(9), secrets.token_urlsafe(9)
    with tempfile.TemporaryDirectory() as tmp:
        config = pathlib.Path(tmp, "device.json")
        # The secrets go to a file of the device's own, never into an argument list.
        fd = os.open(config, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump({"username": "admin", "password": password, "enable_secret": secret, "page_lines": 12}, f)
        log = io.StringIO()
        argv = [sys.executable, str(DEVICE), "--mode", "pty", "--config", str(config)]
        with Session.spawn(argv, newline="\r", log=log) as s:
            prompt = s.login("admin", password)
            print(f"logged in, prompt {prompt.text!r}")
            version = s.run("show version")  # paged: each --More-- answered and erased
            print(f"show version: {len(version.output.splitlines())} lines in {version.elapsed:.3f} s, "
                  f"first {version.output.splitlines()[0]!r}")
            s.elevate("enable", secret)
            print(f"enable: prompt {s.prompt!r}")
            s.run("configure terminal")
            s.run("interface GigabitEthernet0/1")
            print(f"configuring: prompt {s.prompt!r}")
            s.run("end")
            s.watch("dest", r"Destination filename \[.*\]\? \Z", kind="question")
            saved = s.run("copy running-config startup-config", answers={"dest": ""})
            print(f"copy: {saved.output.strip().splitlines()[-1]!r}")
            s.sendline("exit")
        shown = log.getvalue()
        assert password not in shown and secret not in shown
        print(f"transcript: {len(shown.splitlines())} lines, the secrets masked; its last lines:")
        for line in shown.splitlines()[-4:]:
            print(f"  {line}")


if __name__ == "__main__":
    main()
