"""Texts for what Unix-like hosts and their terminal clients print around a
login, beside the core set, and the kind of every pattern a login driver meets.

    import re
    from kavril.host_patterns import KINDS, patterns

    re.search(patterns.shell_prompt, "alice@box:~$ ")
    KINDS["password"]   # "password"

Each text is written from output captured on a pty from the program that
prints it (tests/captures/); the names are none of the core set's or of the
basic mapping's.
"""

from kavril.utils import AttributeDict

__all__ = ["KINDS", "patterns"]

# First texts, to be rewritten from the captures.
patterns = AttributeDict({
    "shell_prompt": r"[$#>] ?$",
    "host_key_question": r"\(yes/no(?:/\[fingerprint\])?\)\? ?$",
    "host_key_failed": r"^Host key verification failed\.",
    "passphrase": r"^Enter passphrase for .*: ?$",
    "connection_closed": r"^Connection (?:to \S+ closed\.|closed by \S+ port \d+)",
    "resolve_failed": r"Could not resolve hostname",
    "auth_failed": r"Authentication failure|Sorry, try again\.|incorrect password attempts?|"
                   r"Authentication token manipulation error|Passphrases do not match",
    "confirm_default": r"(?:\[Y/n\]|\[y/N\]|\(y/n\)\?) ?$",
    "pager_prompt": r"^(?::|\(END\))$",
    "ftp_name": r"^Name \([^)]*\): ?$",
})

# What a login driver makes of each pattern: the core set's and the basic
# mapping's names (which share their kinds) and this set's.
KINDS = {
    "useracess": "banner",
    "escape_char": "banner",
    "username": "username",
    "password": "password",
    "bad_passwords": "failed",
    "press_return": "banner",
    "press_enter": "banner",
    "more_prompt": "pager",
    "connection_refused": "closed",
    "confirm_prompt": "question",
    "confirm_prompt_y_n": "question",
    "yes_no_prompt": "question",
    "permission_denied": "failed",
    "login_incorrect": "failed",
    "rommon_prompt": "prompt",
    "setup_dialog": "question",
    "shell_prompt": "prompt",
    "host_key_question": "question",
    "host_key_failed": "failed",
    "passphrase": "passphrase",
    "connection_closed": "closed",
    "resolve_failed": "closed",
    "auth_failed": "failed",
    "confirm_default": "question",
    "pager_prompt": "pager",
    "ftp_name": "username",
}
