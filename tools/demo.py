"""Shows the installed package at work: the core pattern set of a new
KavrilCorePatterns instance, the basic mapping, and which core patterns
re.search finds on each line of the example device outputs."""

import pathlib
import re

import kavril.patterns
from kavril.patterns import KavrilCorePatterns

core = vars(KavrilCorePatterns())
print("KavrilCorePatterns():")
for name, text in core.items():
    print(f"  {name:<20} {text}")
print("\nkavril.patterns.patterns:")
for name, text in kavril.patterns.patterns.items():
    print(f"  {name:<20} {text}")

compiled = {name: re.compile(text) for name, text in core.items()}
for path in sorted(pathlib.Path(__file__).resolve().parent.parent.joinpath("examples").glob("*.txt")):
    print(f"\n{path.name}:")
    with path.open(encoding="utf-8", newline="") as lines:
        for number, line in enumerate(lines, 1):
            found = [name for name, rx in compiled.items() if rx.search(line)]
            if found:
                print(f"  {number:>3}  {line.rstrip()!s:<62} {', '.join(found)}")
