"""What a run writes (transcripts, results) holds configurations and hashed
secrets: it is made readable by its owner only unless asked otherwise."""

import os as _os
import re as _re

FILE_MODE = 0o600
DIR_MODE = 0o700

_UNSAFE = _re.compile(r"[^A-Za-z0-9_.@+-]|^\.")


def file_name(name):
    """A host's name as one path component: nothing in it can climb out of
    the folder or hide the file (`/`, `..`, a leading dot, control bytes)."""
    return _UNSAFE.sub(lambda m: f"%{ord(m.group()):02X}", name) or "%"


def make_dir(path, mode=DIR_MODE):
    """Makes the folder (and its parents) with `mode`, and gives an existing
    one no more than that."""
    _os.makedirs(path, mode=mode, exist_ok=True)
    if _os.stat(path).st_mode & 0o777 & ~mode:
        _os.chmod(path, _os.stat(path).st_mode & 0o777 & mode)


def open_private(path, mode=FILE_MODE, binary=False):
    """Opens `path` for writing, truncated, with `mode` (a file that was
    there gets it too). Text files are UTF-8, line ends as given."""
    fd = _os.open(path, _os.O_WRONLY | _os.O_CREAT | _os.O_TRUNC | _os.O_CLOEXEC | _os.O_NOFOLLOW, mode)
    try:
        _os.fchmod(fd, mode)
    except BaseException:
        _os.close(fd)
        raise
    if binary:
        return open(fd, "wb")
    return open(fd, "w", encoding="utf-8", newline="")
