"""Checks what dist/ holds: the wheel carries the package and its licence and
no C++ source; the sdist carries all that a build needs; both declare the
licence. Prints the wheel's tag and file list.

    python tools/check_dist.py DIST
"""

import email.parser
import pathlib
import sys
import tarfile
import zipfile

PACKAGE = {"__init__.py", "match.py", "utils.py", "patterns.pyi", "utils.pyi", "py.typed"}
BUILD_INPUTS = {"pyproject.toml", "CMakeLists.txt", "LICENSE", "README.md"}


def fail(message):
    sys.exit(f"check_dist: {message}")


def check_metadata(text, where):
    meta = email.parser.Parser().parsestr(text)
    if meta["License-Expression"] != "MIT" or "LICENSE" not in meta.get_all("License-File", []):
        fail(f"{where}: the metadata does not declare the MIT licence and its file")


def check_wheel(path):
    with zipfile.ZipFile(path) as whl:
        names = whl.namelist()
        dist_info = next(n.split("/")[0] for n in names if n.split("/")[0].endswith(".dist-info"))
        check_metadata(whl.read(f"{dist_info}/METADATA").decode(), path.name)
    package = {n.removeprefix("kavril/") for n in names if n.startswith("kavril/") and n != "kavril/"}
    extensions = {n for n in package if n.startswith("patterns.") and n.endswith(".so")}
    if package - extensions != PACKAGE or len(extensions) != 1:
        fail(f"{path.name}: package files {sorted(package)}")
    stray = [n for n in names if n.endswith((".cpp", ".hpp")) or not n.startswith(("kavril/", dist_info))]
    if stray:
        fail(f"{path.name}: files that do not belong in a wheel: {stray}")
    if f"{dist_info}/licenses/LICENSE" not in names:
        fail(f"{path.name}: no licence file")
    print(f"wheel {path.name}")
    for name in names:
        print(f"  {name}")


def check_sdist(path):
    with tarfile.open(path) as sdist:
        names = sdist.getnames()
        top = names[0].split("/")[0]
        check_metadata(sdist.extractfile(f"{top}/PKG-INFO").read().decode(), path.name)
    inside = {n.removeprefix(f"{top}/") for n in names}
    sources = {p.relative_to("src").as_posix() for p in pathlib.Path("src").rglob("*") if p.is_file()
               and "__pycache__" not in p.parts}
    missing = (BUILD_INPUTS | {f"src/{s}" for s in sources}) - inside
    if missing:
        fail(f"{path.name}: missing {sorted(missing)}")
    print(f"sdist {path.name}: {len(inside)} files, every source and build input among them")


def main():
    dist = pathlib.Path(sys.argv[1])
    wheels = list(dist.glob("*.whl"))
    sdists = list(dist.glob("*.tar.gz"))
    if len(wheels) != 1 or len(sdists) != 1:
        fail(f"expected one wheel and one sdist in {dist}, found {[p.name for p in dist.iterdir()]}")
    check_wheel(wheels[0])
    check_sdist(sdists[0])


if __name__ == "__main__":
    main()
