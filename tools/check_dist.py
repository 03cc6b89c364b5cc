"""Checks what dist/ holds against the source tree it was built from (the
working directory): each wheel (one per machine) carries every file of the
package directories, recursively, but those its build leaves out, one
extension for each extension module that CMakeLists.txt builds, built for the
machine its tag names, and the licence, and the README names it by its file
name; the sdist carries every file of the tree that the build does not
ignore; all declare the licence. Lists what is missing or extra, and prints
each wheel's tag and file list.

    python tools/check_dist.py DIST

The files a build takes are found as scikit-build-core finds them: git's
ignore rules (.gitignore, nested ones, .git/info/exclude), the backend's own
(caches, metadata, .git) and pyproject.toml's excludes, in git's pattern
syntax (pathspec, which the backend itself uses).
"""

import email.parser
import itertools
import os
import pathlib
import re
import struct
import sys
import tarfile
import tomllib
import zipfile

import pathspec

# What the backend leaves out of every tree, whatever the ignore files say.
ALWAYS_LEFT_OUT = [".git", ".tox/", ".nox/", ".egg-info/", "__pycache__/", "__pypackages__/", "*.pyc",
                   "*.dist-info/"]
# The words of install(TARGETS ...) that end its list of targets.
INSTALL_KEYWORDS = {"EXPORT", "ARCHIVE", "LIBRARY", "RUNTIME", "OBJECTS", "FRAMEWORK", "BUNDLE", "PRIVATE_HEADER",
                    "PUBLIC_HEADER", "RESOURCE", "FILE_SET", "DESTINATION", "PERMISSIONS", "CONFIGURATIONS",
                    "COMPONENT", "OPTIONAL", "EXCLUDE_FROM_ALL", "INCLUDES"}
# ELF e_machine of each 64-bit machine a wheel is made for, by the name its
# tag and the extension's suffix use.
MACHINES = {"x86_64": 62, "aarch64": 183}


def fail(message):
    sys.exit(f"check_dist: {message}")


def differences(where, what, expected, found):
    """Fails with what is missing from found and what it has beyond expected."""
    missing, extra = sorted(expected - found), sorted(found - expected)
    if missing or extra:
        lines = [f"{where}: {what} differ from the source tree's"]
        lines += [f"  missing: {name}" for name in missing]
        lines += [f"  extra:   {name}" for name in extra]
        fail("\n".join(lines))


def tree_files(root, top=".", exclude=()):
    """The files under top (relative to root) that a build takes, as POSIX
    paths relative to root; exclude adds patterns relative to root."""
    root = pathlib.Path(root)
    lines = [*ALWAYS_LEFT_OUT, *exclude]
    for name in (".git/info/exclude", ".gitignore"):
        try:
            lines += (root / name).read_text(encoding="utf-8").splitlines()
        except (FileNotFoundError, NotADirectoryError):
            pass
    # A nested .gitignore's patterns are relative to its own directory; each
    # is read on the way down, before the entries beside it are looked at.
    specs = {"": pathspec.GitIgnoreSpec.from_lines(lines)}

    def ignored(path):
        return any(path.startswith(base) and spec.match_file(path.removeprefix(base)) for base, spec in specs.items())

    files = set()
    top = pathlib.PurePosixPath(top).as_posix().strip("/")
    top = "" if top == "." else f"{top}/"
    for dirpath, dirs, names in os.walk(root, followlinks=True):
        here = pathlib.Path(dirpath).relative_to(root).as_posix()
        prefix = "" if here == "." else f"{here}/"
        if prefix and ".gitignore" in names:
            text = pathlib.Path(dirpath, ".gitignore").read_text(encoding="utf-8")
            specs[prefix] = pathspec.GitIgnoreSpec.from_lines(text.splitlines())
        # Only what leads to top, or lies under it.
        dirs[:] = [d for d in dirs if (top.startswith(f"{prefix}{d}/") or f"{prefix}{d}/".startswith(top))
                   and not ignored(f"{prefix}{d}/")]
        if prefix.startswith(top):
            files |= {f"{prefix}{n}" for n in names if not ignored(f"{prefix}{n}")}
    return files


def build_settings(root):
    """pyproject.toml's scikit-build settings: the package directories, as
    {directory in the tree: its name in the wheel}, the wheel's and the
    sdist's excludes."""
    with open(pathlib.Path(root, "pyproject.toml"), "rb") as f:
        settings = tomllib.load(f).get("tool", {}).get("scikit-build", {})
    wheel, sdist = settings.get("wheel", {}), settings.get("sdist", {})
    packages = wheel.get("packages")
    if not isinstance(packages, list) or not packages:
        fail("pyproject.toml names no package directories (tool.scikit-build.wheel.packages)")
    return ({p.strip("/"): pathlib.PurePosixPath(p).name for p in packages},
            wheel.get("exclude", []), sdist.get("exclude", []))


def cmake_calls(text, command):
    """The arguments of each call of a CMake command, split into words
    (commands are case-blind; comments are dropped)."""
    text = re.sub(r"#[^\n]*", "", text)
    return [call.split() for call in re.findall(rf"\b{command}\s*\(([^)]*)\)", text, re.IGNORECASE)]


def extension_modules(root):
    """{target: directory in the wheel} for every extension module that
    CMakeLists.txt builds and installs."""
    text = pathlib.Path(root, "CMakeLists.txt").read_text(encoding="utf-8")
    targets = [args[0] for args in cmake_calls(text, "python_add_library") if args[1:2] == ["MODULE"]]
    if not targets:
        fail("CMakeLists.txt builds no extension module (python_add_library(NAME MODULE ...))")
    destinations = {}
    for args in cmake_calls(text, "install"):
        words = " ".join(args)
        # A module is installed as a LIBRARY, which may have a destination of its own.
        place = re.search(r"\bLIBRARY\s+DESTINATION\s+(\S+)", words) or re.search(r"\bDESTINATION\s+(\S+)", words)
        if args[:1] == ["TARGETS"] and place:
            for target in itertools.takewhile(lambda a: a not in INSTALL_KEYWORDS, args[1:]):
                destinations[target] = place[1]
    unplaced = [t for t in targets if t not in destinations]
    if unplaced:
        fail(f"CMakeLists.txt builds extension modules that it does not install (install(TARGETS ...)): {unplaced}")
    return {t: destinations[t] for t in targets}


def check_metadata(text, where):
    meta = email.parser.Parser().parsestr(text)
    if meta["License-Expression"] != "MIT" or "LICENSE" not in meta.get_all("License-File", []):
        fail(f"{where}: the metadata does not declare the MIT licence and its file")


def elf_machine(data):
    """The e_machine of a 64-bit ELF object, or None for anything else."""
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] not in (1, 2):
        return None
    return struct.unpack_from("<H" if data[5] == 1 else ">H", data, 18)[0]


def tag_machine(path):
    """The machine that every platform tag of a wheel's name names."""
    tags = path.name.removesuffix(".whl").split("-")[-1].split(".")
    machine = next((m for m in MACHINES if all(t.endswith(f"_{m}") for t in tags)), None)
    if machine is None:
        fail(f"{path.name}: the platform tags {tags} do not all name one of {sorted(MACHINES)}")
    return machine


def expected_wheel(root, path):
    """The files of the package directories that a wheel of this name must
    hold, and those of its extensions, as paths in the wheel."""
    packages, wheel_exclude, sdist_exclude = build_settings(root)
    excluded = pathspec.GitIgnoreSpec.from_lines(wheel_exclude)
    files = set()
    for directory, name in packages.items():
        for source in tree_files(root, directory, sdist_exclude):
            inside = source.removeprefix(f"{directory}/")
            if not (excluded.match_file(inside) or excluded.match_file(f"{name}/{inside}")):
                files.add(f"{name}/{inside}")
    # The interpreter's suffix, from the wheel's ABI tag: cp314 is .cpython-314-MACHINE-linux-gnu.so.
    abi = path.name.removesuffix(".whl").split("-")[-2]
    suffix = f".cpython-{abi.removeprefix('cp')}-{tag_machine(path)}-linux-gnu.so"
    extensions = {f"{place.strip('/')}/{target}{suffix}" for target, place in extension_modules(root).items()}
    return files, extensions


def check_wheel(root, path):
    with zipfile.ZipFile(path) as whl:
        names = whl.namelist()
        dist_info = next(n.split("/")[0] for n in names if n.split("/")[0].endswith(".dist-info"))
        check_metadata(whl.read(f"{dist_info}/METADATA").decode(), path.name)
        files, extensions = expected_wheel(root, path)
        found = {n for n in names if not n.endswith("/") and not n.startswith(f"{dist_info}/")}
        differences(path.name, "the package files", files | extensions, found)
        machine = tag_machine(path)
        for name in sorted(extensions):
            kind = elf_machine(whl.read(name))
            if kind != MACHINES[machine]:
                fail(f"{path.name}: the extension {name} is ELF machine {kind}, not {machine}'s {MACHINES[machine]}")
    if f"{dist_info}/licenses/LICENSE" not in names:
        fail(f"{path.name}: no licence file")
    # Its install lines give the wheel's name, tags and all, which follow from
    # what the extensions need of the C library.
    readme = pathlib.Path(root, "README.md").read_text(encoding="utf-8")
    if path.name not in readme:
        named = sorted(set(re.findall(r"[\w.+-]+\.whl", readme)))
        fail(f"{path.name}: README.md does not name this wheel; the wheels it names: {named}")
    print(f"wheel {path.name}")
    for name in names:
        print(f"  {name}")


def check_sdist(root, path):
    with tarfile.open(path) as sdist:
        members = sdist.getmembers()
        top = members[0].name.split("/")[0]
        check_metadata(sdist.extractfile(f"{top}/PKG-INFO").read().decode(), path.name)
    inside = {m.name.removeprefix(f"{top}/") for m in members if m.isfile()}
    _, _, sdist_exclude = build_settings(root)
    differences(path.name, "the files", tree_files(root, ".", sdist_exclude) | {"PKG-INFO"}, inside)
    print(f"sdist {path.name}: {len(inside)} files, the source tree's")


def main():
    dist = pathlib.Path(sys.argv[1])
    wheels = list(dist.glob("*.whl"))
    sdists = list(dist.glob("*.tar.gz"))
    machines = [tag_machine(w) for w in wheels]
    if not wheels or len(set(machines)) != len(machines) or len(sdists) != 1:
        fail(f"expected one sdist and a wheel per machine in {dist}, found {sorted(p.name for p in dist.iterdir())}")
    for wheel in sorted(wheels):
        check_wheel(".", wheel)
    check_sdist(".", sdists[0])


if __name__ == "__main__":
    main()
