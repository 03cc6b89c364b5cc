from typing import Literal

from kavril.utils import AttributeDict

__all__ = ["ALL", "FIXTURES", "KINDS", "PLATFORM", "PLATFORMS", "patterns"]

type _Platform = Literal["ios", "nxos", "iosxr", "eos", "junos", "huawei", "comware", "vyos", "routeros", "linux"]

patterns: AttributeDict[str]
ALL: AttributeDict[str]
PLATFORMS: dict[_Platform, AttributeDict[str]]
PLATFORM: dict[str, _Platform]
FIXTURES: dict[str, tuple[str, ...]]
KINDS: dict[str, Literal["error"]]
