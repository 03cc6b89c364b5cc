from typing import Literal

from kavril.utils import AttributeDict

__all__ = ["KINDS", "patterns"]

type _Kind = Literal["banner", "username", "password", "passphrase", "question", "failed", "closed", "pager",
                    "pager_end", "prompt", "error", "other"]

patterns: AttributeDict[str]
KINDS: dict[str, _Kind]
