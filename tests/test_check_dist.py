"""The dist check (tools/check_dist.py) on a made-up source tree and made-up
artefacts: it takes what a wheel and the sdist must hold from the tree and
CMakeLists.txt, subpackages and new extension modules included, and names
each file missing or extra."""

import io
import pathlib
import shutil
import struct
import subprocess
import sys
import tarfile
import zipfile

import pytest

from conftest import PURE_PYTHON

ROOT = pathlib.Path(__file__).resolve().parent.parent
CHECKER = ROOT / "tools" / "check_dist.py"
pytestmark = [*PURE_PYTHON, pytest.mark.skipif(not CHECKER.is_file(),
                                               reason="no tools/ beside the tests (a run against the installed wheel)")]

# Three extension modules, one of them in a subpackage, and a call that a
# comment leaves out.
CMAKE = """\
python_add_library(patterns MODULE WITH_SOABI src/kavril/patterns.cpp)
Python_Add_Library(_engine MODULE WITH_SOABI
  src/kavril/engine/module.cpp)
python_add_library(_fast MODULE WITH_SOABI src/kavril/session/fast.cpp)
# python_add_library(_old MODULE WITH_SOABI src/kavril/old.cpp)
add_library(helpers STATIC src/kavril/engine/module.cpp)
install(TARGETS patterns _engine LIBRARY DESTINATION kavril)
install(TARGETS _fast
        LIBRARY DESTINATION kavril/session)
"""
SOURCES = {
    "LICENSE": "MIT",
    "README.md": "pip install kavril-0.1.0-cp314-cp314-manylinux2014_x86_64.manylinux_2_17_x86_64.whl\n"
                 "pip install kavril-0.1.0-cp314-cp314-manylinux2014_aarch64.manylinux_2_17_aarch64.whl\n",
    "tests/test_it.py": "",
    "src/kavril/__init__.py": "",
    "src/kavril/py.typed": "",
    "src/kavril/patterns.cpp": "",
    "src/kavril/patterns.pyi": "",
    "src/kavril/ref.hpp": "",
    "src/kavril/engine/module.cpp": "",
    "src/kavril/session/__init__.py": "",
    "src/kavril/session/_core.py": "",
    "src/kavril/session/fast.cpp": "",
}
# What the build leaves out: ignored by a .gitignore (the nested one's
# patterns are its directory's), or always.
IGNORED = ["build/cmake/junk.o", "src/kavril/patterns.cpython-314-x86_64-linux-gnu.so",
           "src/kavril/__pycache__/__init__.cpython-314.pyc", "src/kavril/session/.hypothesis/examples/x",
           "tests/scratch/out.txt", ".git/HEAD"]
PACKAGE = ["kavril/__init__.py", "kavril/py.typed", "kavril/patterns.pyi", "kavril/session/__init__.py",
           "kavril/session/_core.py"]
MACHINES = {"x86_64": 62, "aarch64": 183}


def elf(machine):
    return b"\x7fELF\x02\x01" + bytes(12) + struct.pack("<H", MACHINES[machine]) + bytes(44)


def extensions(machine):
    suffix = f".cpython-314-{machine}-linux-gnu.so"
    return [f"kavril/patterns{suffix}", f"kavril/_engine{suffix}", f"kavril/session/_fast{suffix}"]


@pytest.fixture
def tree(tmp_path):
    # The project's own build settings and ignore rules.
    root = tmp_path / "tree"
    root.mkdir()
    for name in ["pyproject.toml", ".gitignore"]:
        shutil.copy(ROOT / name, root / name)
    (root / "CMakeLists.txt").write_text(CMAKE)
    (root / "tests").mkdir()
    (root / "tests/.gitignore").write_text("scratch/\n")
    for name in [*SOURCES, *IGNORED]:
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(SOURCES.get(name, ""))
    return root


def wheel_contents(machine):
    info = "kavril-0.1.0.dist-info"
    files = {name: b"" for name in PACKAGE}
    files |= {name: elf(machine) for name in extensions(machine)}
    files[f"{info}/METADATA"] = b"Metadata-Version: 2.4\nName: kavril\nLicense-Expression: MIT\nLicense-File: LICENSE\n"
    files[f"{info}/licenses/LICENSE"] = b"MIT"
    files[f"{info}/WHEEL"] = b""
    files[f"{info}/RECORD"] = b""
    return files


def write_dist(root, wheels, sdist):
    dist = root.parent / "dist"
    dist.mkdir()
    for machine, files in wheels.items():
        name = f"kavril-0.1.0-cp314-cp314-manylinux2014_{machine}.manylinux_2_17_{machine}.whl"
        with zipfile.ZipFile(dist / name, "w") as whl:
            for path, data in files.items():
                whl.writestr(path, data)
    with tarfile.open(dist / "kavril-0.1.0.tar.gz", "w:gz") as tar:
        for path, data in sdist.items():
            info = tarfile.TarInfo(f"kavril-0.1.0/{path}")
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return dist


def sdist_contents(root):
    files = {name: (root / name).read_bytes()
             for name in [*SOURCES, "pyproject.toml", ".gitignore", "CMakeLists.txt", "tests/.gitignore"]}
    files["PKG-INFO"] = b"Metadata-Version: 2.4\nName: kavril\nLicense-Expression: MIT\nLicense-File: LICENSE\n"
    return files


def check(root, dist):
    return subprocess.run([sys.executable, CHECKER, dist], cwd=root, capture_output=True, text=True, timeout=120)


def test_artefacts_that_hold_what_the_tree_ships_pass(tree):
    dist = write_dist(tree, {m: wheel_contents(m) for m in MACHINES}, sdist_contents(tree))
    proc = check(tree, dist)
    assert proc.returncode == 0, proc.stderr
    for machine in MACHINES:
        assert f"wheel kavril-0.1.0-cp314-cp314-manylinux2014_{machine}.manylinux_2_17_{machine}.whl" in proc.stdout
    assert f"sdist kavril-0.1.0.tar.gz: {len(sdist_contents(tree))} files" in proc.stdout


X86_SO = ".cpython-314-x86_64-linux-gnu.so"


@pytest.mark.parametrize("artefact, drop, add, lines", [
    ("wheel", ["kavril/session/_core.py"], {}, ["missing: kavril/session/_core.py"]),
    ("wheel", [f"kavril/session/_fast{X86_SO}"], {}, [f"missing: kavril/session/_fast{X86_SO}"]),
    ("wheel", [], {"kavril/engine/module.cpp": b"", "kavril/__pycache__/__init__.cpython-314.pyc": b""},
     ["extra:   kavril/__pycache__/__init__.cpython-314.pyc", "extra:   kavril/engine/module.cpp"]),
    # An extension named for another interpreter, in place of this one's.
    ("wheel", [f"kavril/patterns{X86_SO}"], {"kavril/patterns.cpython-313-x86_64-linux-gnu.so": elf("x86_64")},
     [f"missing: kavril/patterns{X86_SO}", "extra:   kavril/patterns.cpython-313-x86_64-linux-gnu.so"]),
    ("wheel", [], {"stray.txt": b""}, ["extra:   stray.txt"]),
    ("sdist", ["src/kavril/engine/module.cpp"], {"build/cmake/junk.o": b""},
     ["missing: src/kavril/engine/module.cpp", "extra:   build/cmake/junk.o"]),
])
def test_what_is_missing_or_extra_is_named(tree, artefact, drop, add, lines):
    wheel, sdist = wheel_contents("x86_64"), sdist_contents(tree)
    changed = wheel if artefact == "wheel" else sdist
    for name in drop:
        del changed[name]
    changed |= add
    proc = check(tree, write_dist(tree, {"x86_64": wheel}, sdist))
    assert proc.returncode == 1
    message = proc.stderr.splitlines()
    assert message[0].startswith("check_dist: kavril-0.1.0")
    assert sorted(message[1:]) == sorted(f"  {line}" for line in lines)


def test_an_extension_built_for_another_machine_than_its_name_fails(tree):
    wheel = wheel_contents("x86_64") | {f"kavril/_engine{X86_SO}": elf("aarch64")}
    proc = check(tree, write_dist(tree, {"x86_64": wheel}, sdist_contents(tree)))
    assert proc.returncode == 1
    assert f"the extension kavril/_engine{X86_SO} is ELF machine 183, not x86_64's 62" in proc.stderr


def test_a_new_extension_or_subpackage_needs_no_edit_of_the_check(tree):
    # The tree gains both: the artefacts of before now fall short.
    dist = write_dist(tree, {"x86_64": wheel_contents("x86_64")}, sdist_contents(tree))
    with open(tree / "CMakeLists.txt", "a") as f:
        f.write("python_add_library(_more MODULE WITH_SOABI src/kavril/more.cpp)\n"
                "install(TARGETS _more DESTINATION kavril)\n")
    (tree / "src/kavril/tools").mkdir()
    (tree / "src/kavril/tools/__init__.py").write_text("")
    proc = check(tree, dist)
    assert proc.returncode == 1
    assert f"  missing: kavril/_more{X86_SO}" in proc.stderr
    assert "  missing: kavril/tools/__init__.py" in proc.stderr


def test_an_extension_module_that_is_not_installed_is_named(tree):
    (tree / "CMakeLists.txt").write_text(CMAKE.replace(" _fast\n", "\n"))
    proc = check(tree, write_dist(tree, {"x86_64": wheel_contents("x86_64")}, sdist_contents(tree)))
    assert proc.returncode == 1
    assert "does not install" in proc.stderr and "'_fast'" in proc.stderr


def test_a_wheel_that_the_readme_does_not_name_fails(tree):
    # A name of another build's, with a tag its extensions no longer allow.
    old = "kavril-0.1.0-cp314-cp314-manylinux1_x86_64.manylinux_2_5_x86_64.whl"
    readme = tree / "README.md"
    readme.write_text(readme.read_text().replace("manylinux2014_x86_64.manylinux_2_17_x86_64",
                                                 "manylinux1_x86_64.manylinux_2_5_x86_64"))
    proc = check(tree, write_dist(tree, {m: wheel_contents(m) for m in MACHINES}, sdist_contents(tree)))
    assert proc.returncode == 1
    assert proc.stderr.startswith("check_dist: kavril-0.1.0-cp314-cp314-manylinux2014_x86_64.manylinux_2_17_x86_64.whl:"
                                  " README.md does not name this wheel")
    assert old in proc.stderr
