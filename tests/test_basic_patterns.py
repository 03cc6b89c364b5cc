import copy
import pickle
import re
import sys

import pytest

import kavril.patterns
import kavril.utils
from conftest import run_lines
from kavril.utils import AttributeDict

BASIC = {
    "escape_char": r"Escape character is '\^\]'\.",
    "username": r"^.*([Uu]sername|[Ll]ogin): ?$",
    "password": r"^.*[Pp]assword: ?$",
    "bad_passwords": r"^.*% (Bad passwords)|(Access denied)|(Authentication failed)",
}
CANNOT_IMPORT = "cannot import name AttributeDict"


def test_patterns_is_the_attribute_dict_of_the_four_texts():
    p = kavril.patterns.patterns
    assert type(p) is AttributeDict
    assert kavril.patterns.AttributeDict is kavril.utils.AttributeDict
    assert list(p.items()) == list(BASIC.items())
    assert p.username == BASIC["username"]
    core = kavril.patterns.KavrilCorePatterns()
    assert p["username"] is not core.username


# Searches with no flags: the mapping's text against the core set's.
READINGS = [
    ("bad_passwords", "login: admin\nAccess denied\n", True, False),
    ("bad_passwords", "% Bad secrets\n", False, True),
    ("bad_passwords", "% Bad passwords", True, False),
    ("username", "Last login:", True, False),
    ("username", "router login: ", True, True),
    ("password", "Password for admin: ", False, True),
    ("escape_char", "Escape character is '^]'.", True, False),
    ("escape_char", "Escape character is 'x'.\n", False, True),
]


@pytest.mark.parametrize(("name", "text", "basic", "core"), READINGS)
def test_basic_readings_against_the_core_set(name, text, basic, core):
    assert bool(re.search(kavril.patterns.patterns[name], text)) is basic
    assert bool(re.search(getattr(kavril.patterns.KavrilCorePatterns(), name), text)) is core


# In the children: SPY records the names the import system is asked to find,
# and the module being loaded as it was when kavril.utils was looked for.
SPY = """
class Spy:
    asked = []
    loading = None
    def find_spec(self, name, path=None, target=None):
        Spy.asked.append(name)
        if name == "kavril.utils":
            Spy.loading = sys.modules.get("kavril.patterns")
        return None
sys.meta_path.insert(0, Spy())

def load():
    try:
        import kavril.patterns
    except BaseException as e:
        return e
    return None
"""

RECORDING_UTILS = """
import sys
calls = []
class AttributeDict(dict):
    def __init__(self, *args, **kwargs):
        calls.append((args, kwargs))
        sys.modules["kavril.patterns"].seen_during_call = sorted(vars(sys.modules["kavril.patterns"]))
        super().__init__(*args, **kwargs)
"""


def test_call_receives_one_plain_dict_in_order(fake_package):
    out = run_lines(
        """
        import kavril.patterns as m, kavril.utils as u
        (args, kwargs), = u.calls
        print(len(args), type(args[0]) is dict, kwargs)
        print(list(args[0].items()) == list(m.patterns.items()), list(m.patterns))
        print(m.AttributeDict is u.AttributeDict, type(m.patterns) is u.AttributeDict)
        print("AttributeDict" in m.seen_during_call, "patterns" in m.seen_during_call)
        """,
        **fake_package(RECORDING_UTILS),
    )
    assert out == [
        "1 True {}",
        "True ['escape_char', 'username', 'password', 'bad_passwords']",
        "True True",
        "True False",
    ]


def test_already_imported_utils_is_not_imported_again(fake_package):
    out = run_lines(
        SPY
        + """
import types
class CountingModule(types.ModuleType):
    reads = 0
    def __getattribute__(self, name):
        if name == "AttributeDict":
            type(self).reads += 1
        return super().__getattribute__(name)
utils = CountingModule("kavril.utils")
utils.AttributeDict = lambda mapping: ("made", tuple(mapping))
sys.modules["kavril.utils"] = utils
CountingModule.reads = 0
import kavril.patterns as m
print(CountingModule.reads, m.AttributeDict is utils.AttributeDict, m.patterns)
print([n for n in Spy.asked if n.startswith("kavril.utils")])
""",
        **fake_package(),
    )
    assert out == ["2 True ('made', ('escape_char', 'username', 'password', 'bad_passwords'))", "[]"]


def test_replaced_builtin_import_is_never_consulted(fake_package):
    out = run_lines(
        """
        import builtins, importlib
        original = builtins.__import__
        def refuse(name, *args, **kwargs):
            if name.startswith("kavril"):
                raise AssertionError("__import__ consulted")
            return original(name, *args, **kwargs)
        builtins.__import__ = refuse
        m = importlib.import_module("kavril.patterns")
        print(type(m.patterns).__name__)
        """,
        **fake_package("class AttributeDict(dict):\n    pass\n"),
    )
    assert out == ["AttributeDict"]


def test_submodule_entry_serves_as_attribute(fake_package):
    out = run_lines(
        SPY
        + """
import types
utils = types.ModuleType("kavril.utils")
utils.__path__ = []
sys.modules["kavril.utils"] = utils
sys.modules["kavril.utils.AttributeDict"] = lambda mapping: ("from the submodule entry", len(mapping))
import kavril.patterns as m
print(m.patterns, m.AttributeDict is sys.modules["kavril.utils.AttributeDict"])
""",
        **fake_package(),
    )
    assert out == ["('from the submodule entry', 4) True"]


# A value planted under AttributeDict while kavril.utils runs; replacing it
# with the imported one runs its __del__, which takes the name away again, so
# the look-up that follows falls through to the builtins.
VANISHING = """
import sys
class Vanishing:
    def __del__(self):
        del sys.modules["kavril.patterns"].__dict__["AttributeDict"]
sys.modules["kavril.patterns"].AttributeDict = Vanishing()
class AttributeDict(dict):
    pass
"""

# Each row: utils.py source (None: no such module), what the child does
# before the import, the exception type and message, the line of our entry,
# and whether AttributeDict is bound in the failed module.
FAILURES = [
    pytest.param(None, "", "ModuleNotFoundError", "No module named 'kavril.utils'", 4, False, id="utils-missing"),
    pytest.param("x = 1\n", "", "ImportError", CANNOT_IMPORT, 4, False, id="attribute-missing"),
    pytest.param(
        None,
        "import types\nu = types.ModuleType('kavril.utils'); u.__path__ = []; sys.modules['kavril.utils'] = u\n",
        "ImportError",
        CANNOT_IMPORT,
        4,
        False,
        id="attribute-and-submodule-missing",
    ),
    pytest.param(
        "def __getattr__(name):\n    raise (LookupError if name == 'AttributeDict' else AttributeError)(name)\n",
        "",
        "ImportError",
        CANNOT_IMPORT,
        4,
        False,
        id="fetch-raises",
    ),
    pytest.param(
        None,
        "import types\nu = types.ModuleType('kavril.utils')\n"
        "def refuse(name):\n    raise LookupError(name)\nu.__getattr__ = refuse\nsys.modules['kavril.utils'] = u\n",
        "LookupError",
        "AttributeDict",
        4,
        False,
        id="attribute-check-raises",
    ),
    pytest.param(
        "class AttributeDict(dict):\n    def __init__(self, mapping):\n        raise ValueError('refused: ' + ','.join(mapping))\n",
        "",
        "ValueError",
        "refused: escape_char,username,password,bad_passwords",
        6,
        True,
        id="call-raises",
    ),
    pytest.param("AttributeDict = 3\n", "", "TypeError", "'int' object is not callable", 6, True, id="not-callable"),
    pytest.param(
        None,
        # A key that compares with "kavril.utils" and raises: the probe of sys.modules fails.
        "class Clash:\n    def __hash__(self): return hash('kavril.utils')\n"
        "    def __eq__(self, other): raise LookupError('probe')\nsys.modules[Clash()] = None\n",
        "LookupError",
        "probe",
        4,
        False,
        id="probe-raises",
    ),
    pytest.param(VANISHING, "", "NameError", "name 'AttributeDict' is not defined", 6, False, id="name-gone"),
    pytest.param(
        VANISHING,
        "import builtins\ndef refuse(name):\n    raise LookupError(name)\nbuiltins.__getattr__ = refuse\n",
        "LookupError",
        "AttributeDict",
        6,
        False,
        id="builtins-look-up-raises",
    ),
]


@pytest.mark.parametrize(("utils", "before", "exc_type", "message", "line", "bound"), FAILURES)
def test_load_failures(fake_package, utils, before, exc_type, message, line, bound):
    out = run_lines(
        SPY
        + before
        + """
e = load()
print(type(e).__name__, e)
print(ours(e))
failed = Spy.loading
if failed is None:
    failed = sys.modules.get("kavril.patterns")
if failed is not None:
    d = vars(failed)
    print("__builtins__" in d, "AttributeDict" in d, "patterns" in d, "KavrilCorePatterns" in d)
print("kavril.patterns" in sys.modules)
""",
        **fake_package(utils),
    )
    assert out[0] == f"{exc_type} {message}"
    assert out[1] == str([("src/kavril/patterns", "init kavril.patterns", line)])
    if len(out) == 4:
        assert out[2] == f"True {bound} False False"
    assert out[-1] == "False"


def test_name_falls_back_to_the_builtins(fake_package):
    out = run_lines(
        """
        import builtins
        builtins.AttributeDict = lambda mapping: ("from the builtins", list(mapping))
        import kavril.patterns as m
        print(m.patterns, "AttributeDict" in vars(m))
        """,
        **fake_package(VANISHING),
    )
    assert out == ["('from the builtins', ['escape_char', 'username', 'password', 'bad_passwords']) False"]


def test_failure_inside_utils_puts_our_entry_in_front(fake_package):
    out = run_lines(
        """
        try:
            import kavril.patterns
        except ZeroDivisionError as e:
            print([(f.rsplit("/", 1)[-1], n, line) for f, n, line in entries(e)][1:])
        """,
        **fake_package("x = 1\nx = 1 / 0\n"),
    )
    assert out == [
        "[('patterns', 'init kavril.patterns', 4), ('utils.py', '<module>', 2)]"
    ]


def test_fetch_raising_becomes_cannot_import_with_the_cause_kept(fake_package):
    out = run_lines(
        """
        import types
        class FlakyModule(types.ModuleType):
            reads = 0
            def __getattribute__(self, name):
                if name == "AttributeDict":
                    type(self).reads += 1
                    if type(self).reads == 2:
                        raise KeyError("second read")
                return super().__getattribute__(name)
        u = FlakyModule("kavril.utils")
        u.AttributeDict = dict
        sys.modules["kavril.utils"] = u
        try:
            import kavril.patterns
        except ImportError as e:
            print(type(e).__name__, e, repr(e.__context__), e.name, e.path, ours(e))
        """,
        **fake_package(),
    )
    assert out == [
        f"ImportError {CANNOT_IMPORT} KeyError('second read') None None "
        "[('src/kavril/patterns', 'init kavril.patterns', 4)]"
    ]


def test_none_from_attribute_dict_becomes_patterns(fake_package):
    out = run_lines(
        "import kavril.patterns as m\nprint(m.patterns)\n",
        **fake_package("def AttributeDict(mapping):\n    return None\n"),
    )
    assert out == ["None"]


def test_failed_load_then_successful_one(fake_package):
    out = run_lines(
        """
        import importlib
        try:
            import kavril.patterns
        except ImportError as e:
            print(e)
        first = sys.modules.get("kavril.patterns")
        with open("kavril/utils.py", "w") as f:
            f.write("class AttributeDict(dict):\\n    pass\\n")
        sys.modules.pop("kavril.utils", None)
        importlib.invalidate_caches()
        import kavril.patterns as m
        print(type(m.patterns).__name__, len(vars(m.KavrilCorePatterns())), m.__test__)
        print(m is not sys.failed_attempt, "AttributeDict" in vars(sys.failed_attempt))
        """,
        **fake_package("import sys\nsys.failed_attempt = sys.modules['kavril.patterns']\n"),
    )
    assert out == [CANNOT_IMPORT, "AttributeDict 16 {}", "True False"]


def test_nested_import_finds_the_partly_filled_module(fake_package):
    out = run_lines(
        """
        import kavril.patterns as m
        print(m.seen_from_utils)
        """,
        **fake_package(
            """
            import kavril.patterns as p
            p.seen_from_utils = sorted(k for k in vars(p) if not k.startswith("__"))
            AttributeDict = dict
            """
        ),
    )
    assert out == ["[]"]


class TestAttributeDict:
    def test_keys_read_as_attributes(self):
        d = AttributeDict({"a": 1})
        assert d.a == 1
        assert getattr(d, "missing", "default") == "default"
        assert not hasattr(d, "missing")
        with pytest.raises(AttributeError, match="'AttributeDict' object has no attribute 'missing'") as info:
            d.missing
        assert info.value.name == "missing" and info.value.obj is d

    def test_attribute_writes_go_to_the_items(self):
        d = AttributeDict()
        d.b = 2
        assert d == {"b": 2}
        del d.b
        assert d == {}
        with pytest.raises(AttributeError):
            del d.b
        with pytest.raises(AttributeError):
            d.__dict__

    def test_plain_dict_behaviour(self):
        d = AttributeDict(BASIC)
        assert d == BASIC and isinstance(d, dict)
        assert repr(d) == repr(BASIC)
        assert list(d) == list(BASIC)
        assert d.keys() == BASIC.keys()
        assert "username" in dir(d)

    @pytest.mark.parametrize("dup", [copy.copy, copy.deepcopy, lambda d: pickle.loads(pickle.dumps(d))])
    def test_copies(self, dup):
        d = AttributeDict(BASIC)
        c = dup(d)
        assert type(c) is AttributeDict and c == d and c is not d
        assert c.password == BASIC["password"]

    def test_generic_alias_call_stores_no_item(self):
        d = AttributeDict[str]({"username": "x"})
        assert type(d) is AttributeDict and d == {"username": "x"}
        assert not hasattr(d, "__orig_class__")

    @pytest.mark.parametrize("name", ["keys", "get", "__deepcopy__", "__orig_class__", "__x__"])
    def test_names_that_cannot_read_an_item_back_are_refused(self, name):
        # An item stored under such a name stays an item, reached with [].
        d = AttributeDict({name: "item"})
        with pytest.raises(AttributeError):
            setattr(d, name, 1)
        with pytest.raises(AttributeError):
            delattr(d, name)
        assert d == {name: "item"}
        assert getattr(d, name, None) != "item"
        assert dir(d).count(name) == (name in dir(dict))

    def test_special_keys_do_not_reach_copy_or_pickle(self):
        d = AttributeDict({"__deepcopy__": 1, "__reduce_ex__": 2, "__getstate__": 3, "username": "u"})
        for c in (copy.copy(d), copy.deepcopy(d), pickle.loads(pickle.dumps(d))):
            assert type(c) is AttributeDict and c == d

    def test_subclass_attributes_keep_their_own_rules(self):
        class Sub(AttributeDict):
            __slots__ = ()
            tag = "class"

            @property
            def size(self):
                return len(self)

        s = Sub(size="item", other=1)
        assert (s.tag, s.size, s.other) == ("class", 2, 1)
        with pytest.raises(AttributeError):
            s.size = 5
        s.other = 2
        assert s["other"] == 2 and s["size"] == "item"

    def test_a_class_name_whose_descriptor_raises_never_reads_the_item(self):
        class Sub(AttributeDict):
            __slots__ = ("slot",)

            @property
            def failing(self):
                raise AttributeError("failing is not there")

        s = Sub(slot="item", failing="item")
        for name in ("slot", "failing"):
            with pytest.raises(AttributeError):
                getattr(s, name)
            assert getattr(s, name, None) is None
        s.slot = "set"
        assert (s.slot, s["slot"]) == ("set", "item")

    def test_fromkeys_makes_an_attribute_dict(self):
        d = AttributeDict.fromkeys(["username", "password"], "")
        assert type(d) is AttributeDict and d.password == ""


def test_stub_types_fromkeys_as_an_attribute_dict(tmp_path):
    api = pytest.importorskip("mypy.api")
    if hasattr(sys, "gettotalrefcount"):
        pytest.skip("mypy is built for the release interpreter")
    code = ("from kavril.utils import AttributeDict\n"
            "reveal_type(AttributeDict.fromkeys(['a'], 1))\n"
            "reveal_type(AttributeDict.fromkeys(['a']))\n")
    out, err, status = api.run(["--no-incremental", "--cache-dir", str(tmp_path), "-c", code])
    assert status == 0, out + err
    assert 'AttributeDict[int]"' in out and 'AttributeDict[Any | None]"' in out
