"""Passwords by reference: where a host's secret is read from, so that the
secret itself stays out of inventories' reprs, results, logs and the
arguments a Dask task carries."""

import os as _os


class SecretError(ValueError):
    """A secret could not be read: its variable is unset, its file missing."""


class Secret:
    """A host's password or elevate secret. `Secret.env(NAME)` and
    `Secret.file(PATH)` are read where get() is called (on a Dask worker:
    there), and only they travel to another process; `Secret.value(TEXT)`
    (a `password:` in a file, or one asked for) and `Secret.call(FN)` stay
    in the process that made them. Its repr names where it comes from,
    never the secret."""

    __slots__ = ("_kind", "_where", "_value")

    def __init__(self, kind, where, value=None):
        if kind not in ("env", "file", "value", "call"):
            raise ValueError(f"a secret comes from env, file, value or call, not {kind!r}")
        self._kind, self._where, self._value = kind, where, value

    @classmethod
    def env(cls, name):
        """The value of the environment variable `name`, where get() runs."""
        if not isinstance(name, str) or not name:
            raise TypeError("password_env names an environment variable")
        return cls("env", name)

    @classmethod
    def file(cls, path):
        """The first line of the file at `path`, where get() runs."""
        return cls("file", _os.fspath(path))

    @classmethod
    def value(cls, text):
        """The secret itself: it never leaves this process."""
        if not isinstance(text, (str, bytes)):
            raise TypeError(f"a password is a str or bytes, not {type(text).__name__}")
        return cls("value", None, text)

    @classmethod
    def call(cls, function):
        """What `function()` returns, called where get() runs: in this process only."""
        if not callable(function):
            raise TypeError("Secret.call() takes a callable that returns the password")
        return cls("call", None, function)

    @property
    def kind(self):
        """"env", "file", "value" or "call"."""
        return self._kind

    @property
    def portable(self):
        """Whether it can be sent to another process without its value."""
        return self._kind in ("env", "file")

    def get(self):
        """The secret. A file gives its first line (its line end left out)."""
        if self._kind == "value":
            return self._value
        if self._kind == "call":
            text = self._value()
            if not isinstance(text, (str, bytes)):
                raise SecretError(f"the password callable returned {type(text).__name__}, not str or bytes")
            return text
        if self._kind == "env":
            try:
                return _os.environ[self._where]
            except KeyError:
                raise SecretError(f"environment variable {self._where} is not set") from None
        try:
            with open(self._where, encoding="utf-8") as f:
                line = f.readline()
        except OSError as e:
            raise SecretError(f"cannot read the password file {self._where}: {e.strerror}") from None
        return line.rstrip("\r\n")

    def __repr__(self):
        if self.portable:
            return f"Secret.{self._kind}({self._where!r})"
        return f"Secret.{self._kind}(...)"

    def __reduce__(self):
        if not self.portable:
            # Pickles go through Dask's scheduler and into its logs.
            raise TypeError("a password given in the inventory or asked for stays in this process: "
                            "give password_env or password_file for hosts run elsewhere")
        return (Secret, (self._kind, self._where))

    def __eq__(self, other):
        if not isinstance(other, Secret):
            return NotImplemented
        return (self._kind, self._where, self._value) == (other._kind, other._where, other._value)

    def __hash__(self):
        return hash((self._kind, self._where))
