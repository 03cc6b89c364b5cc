import shutil
import subprocess

import pytest

from conftest import ASAN, run_lines, run_python

INTERPRETER_CHANGE = (
    "Interpreter change detected - this module can only be loaded into one interpreter per process."
)
REINIT = "Module 'patterns' has already been imported. Re-initialisation is not supported."
DOC = "\n    A basic database of patterns\n"


def test_import_sets_spec_attributes_and_registers():
    out = run_lines(
        f"""
        import builtins
        import kavril.patterns as m, kavril.utils
        spec = m.__spec__
        assert m.__name__ == "kavril.patterns"
        assert m.__loader__ is spec.loader
        assert m.__file__ == spec.origin
        assert m.__package__ == "kavril"
        assert m.__doc__ == {DOC!r}
        assert not hasattr(m, "__path__")
        assert m.__builtins__ is builtins
        assert m.__test__ == {{}}
        assert sys.modules["kavril.patterns"] is m
        assert m.AttributeDict is kavril.utils.AttributeDict
        print(sorted(vars(m)))
        """
    )
    assert out == [
        "['AttributeDict', 'KavrilCorePatterns', '__builtins__', '__doc__', '__file__', '__loader__', "
        "'__name__', '__package__', '__spec__', '__test__', 'patterns']"
    ]


def test_import_under_warnings_as_errors_is_silent():
    proc = run_python("import kavril.patterns", "-W", "error")
    assert proc.stderr == ""


# The definition's slots, called directly (PyModuleDef on 64 bits: m_base is
# 40 bytes, then m_name, m_doc, m_size, m_methods, m_slots).
SLOTS = """
import _imp, ctypes, importlib.util
PATH = importlib.util.find_spec("kavril.patterns").origin
_lib = ctypes.PyDLL(PATH)
_lib.PyInit_patterns.restype = ctypes.c_void_p
DEF = _lib.PyInit_patterns()
assert ctypes.c_char_p.from_address(DEF + 40).value == b"patterns"

def _slot(wanted, prototype):
    slots = ctypes.c_void_p.from_address(DEF + 72).value
    for i in range(8):
        sid = ctypes.c_int.from_address(slots + 16 * i).value
        if sid == wanted:
            return prototype(ctypes.c_void_p.from_address(slots + 16 * i + 8).value)
        assert sid != 0

_create = _slot(1, ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_void_p))
exec_slot = _slot(2, ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object))

def create(spec):
    return _create(spec, DEF)

class Spec:
    name = "kavril.patterns"
    origin = PATH
    loader = "the loader"
    parent = "kavril"
"""


@pytest.mark.parametrize(
    ("spec_class", "check"),
    [
        ("class S(Spec): pass", "vars(m)['__loader__'] == 'the loader' and m.__file__ == PATH and m.__package__ == 'kavril' and not hasattr(m, '__path__')"),
        ("class S(Spec): origin = None", "'__file__' in vars(m) and m.__file__ is None"),
        ("LOCATIONS = ['a']\nclass S(Spec): submodule_search_locations = LOCATIONS", "m.__path__ is LOCATIONS"),
        ("class S(Spec): submodule_search_locations = None", "not hasattr(m, '__path__')"),
        ("class S(Spec): loader = None", "'__loader__' in vars(m) and m.__loader__ is None"),
        ("class S(Spec): name = 'some.other'", "m.__name__ == 'some.other'"),
        # Missing attributes, or AttributeError subclasses, are skipped.
        ("class S:\n    name = 'kavril.patterns'", "m.__package__ is None and m.__loader__ is None and not hasattr(m, '__file__')"),
        ("class S(Spec):\n    @property\n    def parent(self): raise type('Gone', (AttributeError,), {})()", "m.__package__ is None"),
    ],
)
def test_create_copies_spec_attributes(spec_class, check):
    run_python(SLOTS + spec_class + f"\nm = create(S())\nassert {check}, vars(m)\n")


@pytest.mark.parametrize(
    ("spec_class", "error"),
    [
        ("class S: pass", "AttributeError 'S' object has no attribute 'name'"),
        ("class S(Spec):\n    @property\n    def name(self): raise KeyError('name')", "KeyError 'name'"),
        ("class S(Spec):\n    @property\n    def loader(self): raise ValueError('no loader here')", "ValueError no loader here"),
        ("class S(Spec):\n    @property\n    def submodule_search_locations(self): raise OSError('gone')", "OSError gone"),
    ],
)
def test_create_fails_with_the_spec_error(spec_class, error):
    out = run_lines(
        SLOTS
        + spec_class
        + """
try:
    create(S())
except Exception as e:
    print(type(e).__name__, e)
# A failed creation holds nothing: the next one makes a module, and it loads.
m = _imp.create_dynamic(Spec())
_imp.exec_dynamic(m)
print(m.KavrilCorePatterns().password)
"""
    )
    assert out == [error, r"^.*[Pp]assword( for )?(\S+)?: ?$"]


def test_second_exec_and_second_module_object():
    out = run_lines(
        SLOTS
        + f"""
import types
a = _imp.create_dynamic(Spec())
b = _imp.create_dynamic(Spec())
assert a is not b
_imp.exec_dynamic(a)
before = dict(vars(a))
assert exec_slot(a) == 0
assert vars(a) == before
assert all(vars(a)[k] is v for k, v in before.items())
for other in (b, types.ModuleType("kavril.patterns")):
    try:
        exec_slot(other)
    except RuntimeError as e:
        assert str(e) == {REINIT!r}
        assert ours(e) == []
        print("refused")
assert "KavrilCorePatterns" not in vars(b)
assert vars(a) == before
# Later creations hand back the executed module, reading nothing of the spec.
assert create(object()) is a
print(sys.modules["kavril.patterns"] is a)
"""
    )
    assert out == ["refused", "refused", "True"]


def test_reimport_after_removal_gives_the_same_module():
    run_python(
        """
        import kavril.patterns as first
        del sys.modules["kavril.patterns"]
        import kavril.patterns as second
        assert first is second
        """
    )


def test_loaded_under_another_name_is_registered_under_its_own():
    out = run_lines(
        """
        import importlib.util
        path = importlib.util.find_spec("kavril.patterns").origin
        spec = importlib.util.spec_from_file_location("elsewhere.patterns", path)
        m = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(m)
        print(m.__name__, m.__package__, sys.modules["kavril.patterns"] is m, "elsewhere.patterns" in sys.modules)
        print(m.KavrilCorePatterns.__module__)
        """
    )
    assert out == ["elsewhere.patterns elsewhere True False", "kavril.patterns"]


def test_registration_keeps_an_existing_entry():
    out = run_lines(
        """
        import importlib.util
        path = importlib.util.find_spec("kavril.patterns").origin
        sys.modules["kavril.patterns"] = placeholder = object()
        spec = importlib.util.spec_from_file_location("elsewhere.patterns", path)
        m = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(m)
        print(sys.modules["kavril.patterns"] is placeholder)
        """
    )
    assert out == ["True"]


SUBINTERPRETER = f"""
import _interpreters
def in_legacy_subinterpreter():
    iid = _interpreters.create("legacy")
    try:
        results = []
        for _ in range(2):
            r = _interpreters.exec(iid, "import kavril.patterns")
            results.append(None if r is None else (r.type.__name__, r.msg))
        return results
    finally:
        _interpreters.destroy(iid)
REFUSED = ("ImportError", {INTERPRETER_CHANGE!r})
"""


def test_second_interpreter_is_refused():
    out = run_lines(
        SUBINTERPRETER
        + """
import kavril.patterns
assert in_legacy_subinterpreter() == [REFUSED, REFUSED]
del sys.modules["kavril.patterns"]
import kavril.patterns
print("main still served")
"""
    )
    assert out == ["main still served"]


def test_second_interpreter_is_refused_after_a_failed_first_load(fake_package):
    where = fake_package("raise OSError('utils unavailable')")
    out = run_lines(
        SUBINTERPRETER
        + """
try:
    import kavril.patterns
except OSError as e:
    print("first load failed", ours(e))
assert in_legacy_subinterpreter() == [REFUSED, REFUSED]
""",
        **where,
    )
    assert out == ["first load failed [('src/kavril/patterns', 'init kavril.patterns', 4)]"]


def test_first_interpreter_owns_the_module_even_if_it_is_a_subinterpreter():
    out = run_lines(
        SUBINTERPRETER
        + """
iid = _interpreters.create("legacy")
assert _interpreters.exec(iid, "import kavril.patterns") is None
try:
    import kavril.patterns
except ImportError as e:
    print(e)
"""
    )
    assert out == [INTERPRETER_CHANGE]


def test_run_as_main_flag():
    out = run_lines(
        """
        import ctypes, importlib.util
        spec = importlib.util.find_spec("kavril.patterns")
        lib = ctypes.CDLL(spec.origin)
        ctypes.c_int.in_dll(lib, "__pyx_module_is_main_kavril__patterns").value = 1
        import kavril.patterns as m
        print(m.__name__, sys.modules["kavril.patterns"] is m)
        print(m.KavrilCorePatterns.__module__, m.KavrilCorePatterns.__init__.__module__)
        print(len(vars(m.KavrilCorePatterns())))
        """
    )
    assert out == ["__main__ True", "kavril.patterns kavril.patterns", "16"]


def test_entry_returns_the_same_definition():
    run_python(
        """
        import ctypes, importlib.util
        lib = ctypes.CDLL(importlib.util.find_spec("kavril.patterns").origin)
        lib.PyInit_patterns.restype = ctypes.c_void_p
        first = lib.PyInit_patterns()
        assert first and first == lib.PyInit_patterns()
        """
    )


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm")
def test_exports_only_the_entry_and_the_flag(so_path):
    out = subprocess.run(["nm", "-D", "--defined-only", so_path], capture_output=True, text=True, check=True).stdout
    exported = [line.split()[-1] for line in out.splitlines()]
    if ASAN:
        # AddressSanitizer exports one marker per instrumented global, for its
        # one-definition-rule check; they are not ours.
        exported = [name for name in exported if not name.startswith("__odr_asan_gen_")]
    assert sorted(exported) == [
        "PyInit_patterns",
        "__pyx_module_is_main_kavril__patterns",
    ]


# The host's version is a constant; the child makes its page writable to
# pretend to be another runtime.
FAKE_VERSION = """
import ctypes, mmap
def pretend_version(major, minor):
    version = ctypes.c_ulong.in_dll(ctypes.pythonapi, "Py_Version")
    addr = ctypes.addressof(version)
    page = addr & ~(mmap.PAGESIZE - 1)
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    assert libc.mprotect(page, mmap.PAGESIZE * 2, 3) == 0, ctypes.get_errno()
    version.value = (major << 24) | (minor << 16) | 0x00F0
"""


@pytest.mark.parametrize(("major", "minor"), [(3, 15), (3, 13), (4, 14)])
def test_other_runtime_warns_and_loads(major, minor):
    out = run_lines(
        FAKE_VERSION
        + f"""
import warnings
pretend_version({major}, {minor})
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    import kavril.patterns
print([(w.category.__name__, str(w.message)) for w in caught])
print(len(vars(kavril.patterns.KavrilCorePatterns())))
"""
    )
    message = f"compile time Python version 3.14 of module 'kavril.patterns' does not match runtime version {major}.{minor}"
    assert out == [str([("RuntimeWarning", message)]), "16"]


def test_other_runtime_with_warnings_as_errors_fails_and_holds_nothing():
    out = run_lines(
        FAKE_VERSION
        + """
import warnings
pretend_version(3, 15)
warnings.simplefilter("error")
try:
    import kavril.patterns
except RuntimeWarning as e:
    print(type(e).__name__, e, ours(e))
assert "kavril.patterns" not in sys.modules
warnings.simplefilter("ignore")
import kavril.patterns
print(len(vars(kavril.patterns.KavrilCorePatterns())))
"""
    )
    assert out == [
        "RuntimeWarning compile time Python version 3.14 of module 'kavril.patterns' does not match runtime version 3.15 []",
        "16",
    ]


@pytest.mark.parametrize("micro", [0x030E0000, 0x030E00A1, 0x030E09C2, 0x030EFFFF])
def test_any_314_runtime_is_silent(micro):
    run_python(
        FAKE_VERSION
        + f"""
version = ctypes.c_ulong.in_dll(ctypes.pythonapi, "Py_Version")
pretend_version(3, 14)
version.value = {micro}
import warnings
warnings.simplefilter("error")
import kavril.patterns
"""
    )
