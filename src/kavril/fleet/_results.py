"""What a run gives per host, and the summary at its end."""

import dataclasses as _dataclasses
from typing import Any as _Any

# In the order a summary lists them.
STATUSES = ("ok", "failed", "auth", "unreachable", "timeout", "error")


@_dataclasses.dataclass(frozen=True)
class HostResult:
    """One host's outcome. `status`: "ok"; "failed" (a command or
    configuration line refused); "auth" (the login refused: never retried);
    "unreachable" (no connection, or it closed before the login ended);
    "timeout" (a step took longer than the host's timeout); "error"
    (anything else, `error` holds the exception). `reason`: one line saying
    why where it is not ok. `results`: run()'s Results, in command order;
    `config`: configure()'s ConfigResult; `value`: what each()'s job
    returned; `elapsed`: seconds from its start to its close; `transcript`:
    the path of its log, if the run keeps them (with `logs_back`, `log` holds
    its text); `attempts`: connections tried."""

    name: str
    status: str
    reason: str = ""
    results: tuple = ()
    config: _Any = None
    value: _Any = None
    error: BaseException | None = None
    elapsed: float = 0.0
    transcript: str | None = None
    log: str | None = None
    attempts: int = 1

    def __post_init__(self):
        if self.status not in STATUSES:
            raise ValueError(f"status must be one of {', '.join(STATUSES)}, not {self.status!r}")

    @property
    def ok(self):
        """The status is "ok"."""
        return self.status == "ok"

    def to_json(self):
        """A dict for json.dumps: what a JSON Lines file holds per host."""
        out = {"name": self.name, "status": self.status, "reason": self.reason,
               "elapsed": round(self.elapsed, 6), "attempts": self.attempts}
        if self.results:
            out["results"] = [{"output": r.output, "prompt": r.prompt, "ok": r.ok, "elapsed": round(r.elapsed, 6),
                               "truncated": r.truncated, "status": r.status,
                               "errors": [_refusal(e) for e in r.errors]} for r in self.results]
        if self.config is not None:
            c = self.config
            out["config"] = {"ok": c.ok, "applied": list(c.applied), "aborted": c.aborted,
                             "failed": None if c.failed is None else
                             {"number": c.failed[0], "line": c.failed[1], "error": _refusal(c.failed[2])},
                             "lines": [{"line": x.line, "output": x.output,
                                        "error": None if x.error is None else _refusal(x.error)} for x in c.lines]}
        if self.value is not None:
            out["value"] = self.value if isinstance(self.value, (str, int, float, bool, list, dict)) else repr(self.value)
        if self.error is not None:
            out["error"] = {"type": type(self.error).__name__, "message": str(self.error)}
        if self.transcript is not None:
            out["transcript"] = self.transcript
        return out


def _refusal(r):
    return {"line": r.line, "text": r.text, "pattern": r.pattern, "platform": r.platform}


@_dataclasses.dataclass(frozen=True)
class Summary:
    """A run's end: `results`, every host's HostResult in the order they
    finished; `elapsed`, the run's wall time."""

    results: tuple[HostResult, ...]
    elapsed: float = 0.0

    @property
    def counts(self):
        """Hosts per status, every status present (0 where none)."""
        counts = dict.fromkeys(STATUSES, 0)
        for r in self.results:
            counts[r.status] += 1
        return counts

    @property
    def failed(self):
        """The hosts that are not ok."""
        return tuple(r for r in self.results if not r.ok)

    @property
    def ok(self):
        """Every host is ok."""
        return not self.failed

    def slowest(self, n=5):
        """The n hosts that took longest, the slowest first."""
        return tuple(sorted(self.results, key=lambda r: r.elapsed, reverse=True)[:n])

    def __getitem__(self, name):
        for r in self.results:
            if r.name == name:
                return r
        raise KeyError(name)

    def __len__(self):
        return len(self.results)

    def __iter__(self):
        return iter(self.results)

    def __str__(self):
        counts = self.counts
        lines = [f"{len(self.results)} hosts in {self.elapsed:.1f} s: "
                 + ", ".join(f"{n} {status}" for status, n in counts.items() if n)]
        for r in self.failed:
            lines.append(f"  {r.name}: {r.status}: {r.reason}")
        if self.results:
            lines.append("slowest: " + ", ".join(f"{r.name} {r.elapsed:.2f} s" for r in self.slowest(3)))
        return "\n".join(lines)
