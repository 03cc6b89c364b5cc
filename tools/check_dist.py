"""Checks what dist/ holds: each wheel (one per machine) carries the package
and its licence and no C++ source, and its extension is built for the machine
its tag names; the sdist carries all that a build needs; all declare the
licence. Prints each wheel's tag and file list.

    python tools/check_dist.py DIST
"""

import email.parser
import pathlib
import struct
import sys
import tarfile
import zipfile

# Every file of src/kavril but the C++ sources, which are built and not shipped
# (and an extension built in place).
PACKAGE = {p.name for p in pathlib.Path("src/kavril").iterdir()
           if p.is_file() and p.suffix not in (".cpp", ".hpp", ".so")}
BUILD_INPUTS = {"pyproject.toml", "CMakeLists.txt", "LICENSE", "README.md"}
# ELF e_machine of each 64-bit machine a wheel is made for, by the name its
# tag and the extension's suffix use.
MACHINES = {"x86_64": 62, "aarch64": 183}


def fail(message):
    sys.exit(f"check_dist: {message}")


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


def check_machine(path, extension, data):
    machine = tag_machine(path)
    if not extension.endswith(f"-{machine}-linux-gnu.so"):
        fail(f"{path.name}: the extension {extension} is not named for {machine}")
    found = elf_machine(data)
    if found != MACHINES[machine]:
        fail(f"{path.name}: the extension is ELF machine {found}, not {machine}'s {MACHINES[machine]}")


def check_wheel(path):
    with zipfile.ZipFile(path) as whl:
        names = whl.namelist()
        dist_info = next(n.split("/")[0] for n in names if n.split("/")[0].endswith(".dist-info"))
        check_metadata(whl.read(f"{dist_info}/METADATA").decode(), path.name)
        package = {n.removeprefix("kavril/") for n in names if n.startswith("kavril/") and n != "kavril/"}
        extensions = {n for n in package if n.startswith("patterns.") and n.endswith(".so")}
        if package - extensions != PACKAGE or len(extensions) != 1:
            fail(f"{path.name}: package files {sorted(package)}")
        (extension,) = extensions
        check_machine(path, extension, whl.read(f"kavril/{extension}"))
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
    machines = [tag_machine(w) for w in wheels]
    if not wheels or len(set(machines)) != len(machines) or len(sdists) != 1:
        fail(f"expected one sdist and a wheel per machine in {dist}, found {sorted(p.name for p in dist.iterdir())}")
    for wheel in sorted(wheels):
        check_wheel(wheel)
    check_sdist(sdists[0])


if __name__ == "__main__":
    main()
