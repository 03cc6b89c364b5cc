"""Shows the installed package at work: the core pattern set of a new
KavrilCorePatterns instance, the basic mapping, and kavril-match on each of
the example device outputs; then a session against the tests' scripted
router (tools/demo_session.py)."""

import pathlib
import runpy

import kavril.patterns
from kavril import match

print("KavrilCorePatterns():")
for name, text in vars(kavril.patterns.KavrilCorePatterns()).items():
    print(f"  {name:<20} {text}")
print("\nkavril.patterns.patterns:")
for name, text in kavril.patterns.patterns.items():
    print(f"  {name:<20} {text}")

for path in sorted(pathlib.Path(__file__).resolve().parent.parent.joinpath("examples").glob("*.txt")):
    print(f"\n$ kavril-match --file examples/{path.name}", flush=True)
    match.main(["--file", str(path)])

print("\n$ python tools/demo_session.py    # a session against the tests' scripted router", flush=True)
runpy.run_path(str(pathlib.Path(__file__).resolve().parent / "demo_session.py"), run_name="__main__")
