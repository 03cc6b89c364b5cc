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

from kavril import error_patterns as _error_patterns
from kavril.utils import AttributeDict as _AttributeDict

__all__ = ["KINDS", "patterns"]

# Written from what the programs printed on a pty (tests/captures/), as the
# Watcher searches it in clean mode: escape sequences gone, a CR at the start
# of a line kept, the CRs at its end dropped. A prompt is the line that a
# program waits on: "\Z" (the end of the text, not before a line feed) keeps
# shell_prompt and the pagers' texts to a line not yet ended, so that no complete
# line of output (a "#####" rule, a banner, "<tag>") is taken for one.
patterns = _AttributeDict({
    # bash (user@host:~$ , root@host:~# ), dash and busybox sh ($ , # , ~ $ ,
    # /tmp # ), ftp> , and a device's router> and router#: "$", "#" or ">"
    # and at most a space at the end, right after a word, "~", "/", ")", "]"
    # or "}"; or "$" or "#" and a space, alone or after one of those and a
    # space, so that neither the first "#" of a rule nor "#1" after a word
    # fires while it arrives. It starts at the prompt's character and looks
    # for the end before it looks behind, so that the engine skips ordinary
    # text fast.
    "shell_prompt": r"[$#>](?= ?\Z)(?:(?<=^[$#]) |(?<=[\w~/)\]}] [$#]) |(?<=[\w~/)\]}][$#>]) ?)\Z",
    # OpenSSH's question for an unknown host key, and the one it asks after
    # an answer that is none of its choices.
    "host_key_question": r"^\r*(?:Are you sure you want to continue connecting \(yes/no/\[fingerprint\]\)\? "
                         r"|Please type 'yes', 'no' or the fingerprint: )$",
    "host_key_failed": r"^Host key verification failed\.$",
    # ssh -i (Enter passphrase for key '...': ), ssh-keygen -y
    # (Enter passphrase for "...": ), ssh-keygen making a key, and
    # ssh-keygen -p (Enter old passphrase: ).
    "passphrase": r"^\r*Enter (?:passphrase for .*|same passphrase again|old passphrase): $",
    # OpenSSH: the server closed before login, dropped a session, or the
    # session ended.
    "connection_closed": r"^Connection (?:to \S+ closed(?: by remote host)?\.|closed by \S+ port \d+)$",
    # ssh, telnet and ftp on a name that does not resolve.
    "resolve_failed": r"^(?:ssh: Could not resolve hostname \S+: |Server lookup failure: "
                      r"|ftp: \S+: Temporary failure in name resolution$)",
    # su, sudo (each retry; the last), passwd, ssh-keygen's passphrases that
    # differ, and a wrong passphrase for ssh-keygen -y and -p.
    "auth_failed": r"^(?:su: Authentication failure$|Sorry, try again\.$|sudo: \d+ incorrect password attempts?$"
                   r"|passwd: Authentication token manipulation error$|Passphrases do not match\."
                   r"|(?:Load key|Failed to load key) .*: incorrect passphrase supplied to decrypt private key$)",
    # apt-get's [Y/n] and [y/N], and ssh-keygen's (y/n)?.
    "confirm_default": r"(?:\[Y/n\]|\[y/N\]|\(y/n\)\?) $",
    # less at the bottom of a page, and man's less (man-db) there: its page,
    # line (and once the length is known, of how many, and how far in).
    "pager_prompt": r"^\r*(?::| ?Manual page .+ (?:line|byte) \d+(?:/\d+)?(?: \d+%)? "
                    r"\(press h for help or q to quit\))\Z",
    # The end of the text: less's (END), alone or after a short file's name
    # on its first page, and man's. More asked for there shows nothing new:
    # the pager is to be left.
    "pager_end": r"(?:^\r*| )\(END\)(?: \(press h for help or q to quit\))?\Z",
    # ftp's user-name prompt, with the host and the local user.
    "ftp_name": r"^Name \([^()\s]*\): $",
    # PAM's notice of a password that must change before the login goes on
    # (after it, pam_unix's prompts below; a driver cannot answer them).
    "password_change": r"^(?:You are required to change your password immediately"
                       r"|WARNING: Your password has expired\.$|You must change your password now and login again!$)",
    # nologin, the shell of an account that may not log in, right after the
    # password: a refused login, though the far end only closes after it.
    "account_unavailable": r"^This account is currently not available\.$",
    # pam_unix's and passwd's prompts of a password change, today's and the
    # older "UNIX" ones; the core set's password text fires on them too.
    "new_password": r"^\r*(?:Current|New|Retype new|\(current\) UNIX|Enter new UNIX|Retype new UNIX) password: ?$",
})

# What a login driver makes of each pattern: the core set's and the basic
# mapping's names (which share their kinds), this set's, and the error
# texts' (kavril.error_patterns), which are all "error".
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
    "pager_end": "pager_end",
    "ftp_name": "username",
    "password_change": "failed",
    "new_password": "password",
    "account_unavailable": "failed",
    **_error_patterns.KINDS,
}
