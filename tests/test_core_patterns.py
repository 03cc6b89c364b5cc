import pickle
import re
import inspect

import pytest

import kavril.patterns
from kavril.patterns import KavrilCorePatterns

CORE = {
    "useracess": r"^.*User Access Verification",
    "escape_char": r"Escape character is .*\n",
    "username": r"^.*([Uu]sername|(?<!Last )[Ll]ogin): ?$",
    "password": r"^.*[Pp]assword( for )?(\S+)?: ?$",
    "bad_passwords": r"^.*?% (Bad passwords|Bad secrets|Access denied|Authentication failed|Login invalid).*?\n",
    "press_return": r"^.*RETURN to get started",
    "press_enter": r"^.*Press RETURN to get started.*",
    "more_prompt": r"^.*--\s?[Mm]ore\s?--.*$",
    "connection_refused": r"^.*(Connection refused|Connection reset by peer|Broken pipe|Network is down|closed by remote host|Connection closed by foreign host|Requested line is busy!)",
    "confirm_prompt": r"^.*(?<!Abort Copy\? )\[confirm\].*$",
    "confirm_prompt_y_n": r"^.*\[confirm\]\s*[\(\[]y/n[\]\)].*$",
    "yes_no_prompt": r"^.*\[yes[/,][Nn][Oo]\]\s?:?\s*$",
    "permission_denied": r"^.*[Pp]ermission denied",
    "login_incorrect": r"^.*Login incorrect",
    "rommon_prompt": r"^(.*)(rommon(.*))+>.*$",
    "setup_dialog": r"^.*(initial|basic) configuration dialog\s?\??\s*((\[yes.*\])|(\(yes/no\))|(\(yes/no\)\s*(\[y\]))):",
}
LINES = dict(zip(CORE, [17, 18, 19, 20, 22, 23, 24, 26, 27, 30, 33, 34, 35, 36, 37, 38]))
INIT_NAME = "kavril.patterns.KavrilCorePatterns.__init__"


def our_entries(exc):
    out, tb = [], exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == "src/kavril/patterns":
            out.append((code.co_name, tb.tb_lineno))
        tb = tb.tb_next
    return out


def test_instance_carries_the_sixteen_texts_in_order():
    obj = KavrilCorePatterns()
    assert list(vars(obj).items()) == list(CORE.items())
    assert KavrilCorePatterns.__init__(obj) is None


def test_instances_share_the_text_objects():
    a, b = KavrilCorePatterns(), KavrilCorePatterns()
    for name in CORE:
        assert getattr(a, name) is getattr(b, name)


def test_patterns_are_instance_attributes_only():
    with pytest.raises(AttributeError):
        KavrilCorePatterns.useracess
    assert list(vars(KavrilCorePatterns)) == ["__module__", "__init__", "__dict__", "__weakref__", "__doc__"]
    assert KavrilCorePatterns.__doc__ is None
    assert KavrilCorePatterns.__bases__ == (object,)
    assert (KavrilCorePatterns.__module__, KavrilCorePatterns.__qualname__) == ("kavril.patterns", "KavrilCorePatterns")


class Other:
    pass


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: KavrilCorePatterns(1), "__init__() takes exactly 1 positional argument (2 given)"),
        (lambda: KavrilCorePatterns(1, 2), "__init__() takes exactly 1 positional argument (3 given)"),
        (lambda: KavrilCorePatterns.__init__(), "__init__() takes exactly 1 positional argument (0 given)"),
        (lambda: KavrilCorePatterns(1, self=2), "__init__() takes exactly 1 positional argument (2 given)"),
        (lambda: KavrilCorePatterns.__init__(x=1), "__init__() got an unexpected keyword argument 'x'"),
        (lambda: KavrilCorePatterns(self=1), "__init__() got multiple values for keyword argument 'self'"),
        (lambda: KavrilCorePatterns(other=1), "__init__() got an unexpected keyword argument 'other'"),
        (lambda: KavrilCorePatterns.__init__(Other(), other=1), "__init__() got an unexpected keyword argument 'other'"),
        # The first offending keyword decides.
        (lambda: KavrilCorePatterns(b=1, self=2), "__init__() got an unexpected keyword argument 'b'"),
        (lambda: KavrilCorePatterns.__init__(self=Other(), z=1), "__init__() got an unexpected keyword argument 'z'"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    assert our_entries(info.value) == [(INIT_NAME, 16)]


class StrSub(str):
    pass


class BadEqStr(str):
    def __eq__(self, other):
        raise ValueError("no comparing")

    __hash__ = str.__hash__


def test_keyword_names_of_odd_types():
    init = KavrilCorePatterns.__init__
    obj = Other()
    # A str subclass equal to "self" is the parameter; one that is not, is not.
    init(**{StrSub("self"): obj})
    assert vars(obj) == CORE
    with pytest.raises(TypeError, match=r"unexpected keyword argument 'selfish'"):
        init(**{StrSub("selfish"): obj})
    # The host's equality decides for subclasses, and its failure fails the call.
    with pytest.raises(ValueError, match="no comparing") as info:
        init(**{BadEqStr("self"): obj})
    assert our_entries(info.value) == [(INIT_NAME, 16)]
    # A freshly built exact string equal to "self" is matched by its text.
    init(**{"".join(["se", "lf"]): Other()})


def test_keyword_names_that_are_not_strings():
    # The host refuses these before calling; a C caller's names tuple is not checked.
    _testcapi = pytest.importorskip("_testcapi")
    init = KavrilCorePatterns.__init__
    with pytest.raises(TypeError) as info:
        _testcapi.pyobject_vectorcall(init, (Other(), 5), (1,))
    assert str(info.value) == "__init__() keywords must be strings"
    assert our_entries(info.value) == [(INIT_NAME, 16)]
    # "self" again after self came by keyword: no parameter is open for it.
    with pytest.raises(TypeError, match="unexpected keyword argument 'self'"):
        _testcapi.pyobject_vectorcall(init, (Other(), Other()), ("self", "self"))


def test_self_by_keyword_and_any_object():
    obj = Other()
    assert KavrilCorePatterns.__init__(self=obj) is None
    assert vars(obj) == CORE
    obj2 = Other()
    KavrilCorePatterns.__init__(obj2)
    assert list(vars(obj2)) == list(CORE)


def test_refused_first_assignment():
    with pytest.raises(AttributeError) as info:
        KavrilCorePatterns.__init__(5)
    assert "useracess" in str(info.value)
    assert our_entries(info.value) == [(INIT_NAME, 17)]


@pytest.mark.parametrize("refused", ["useracess", "password", "setup_dialog"])
def test_setattr_sees_every_assignment_and_stops_at_the_refused_one(refused):
    seen = []

    class Picky(KavrilCorePatterns):
        def __setattr__(self, name, value):
            seen.append(name)
            if name == refused:
                raise KeyError(name)
            super().__setattr__(name, value)

    with pytest.raises(KeyError) as info:
        Picky()
    order = list(CORE)
    upto = order.index(refused)
    assert seen == order[: upto + 1]
    assert our_entries(info.value) == [(INIT_NAME, LINES[refused])]
    obj = Picky.__new__(Picky)
    seen.clear()
    with pytest.raises(KeyError):
        KavrilCorePatterns.__init__(obj)
    assert list(vars(obj)) == order[:upto]


def test_rerun_restores_changed_attributes_and_keeps_others():
    obj = KavrilCorePatterns()
    obj.more_prompt = "changed"
    obj.extra = 1
    obj.__init__()
    assert obj.more_prompt == r"^.*--\s?[Mm]ore\s?--.*$"
    assert obj.extra == 1
    other = KavrilCorePatterns()
    other.username = "mine"
    assert KavrilCorePatterns().username == CORE["username"]


def test_initialiser_binds_like_a_function():
    init = KavrilCorePatterns.__init__
    obj = KavrilCorePatterns()
    bound = obj.__init__
    assert vars(KavrilCorePatterns)["__init__"] is init
    assert bound.__self__ is obj and bound.__func__ is init
    assert bound() is None
    assert (init.__name__, init.__qualname__, init.__module__) == (
        "__init__",
        "KavrilCorePatterns.__init__",
        "kavril.patterns",
    )
    assert init.__doc__ is None
    assert init.__defaults__ is None and init.__kwdefaults__ is None and init.__closure__ is None
    assert init.__annotations__ == {}
    assert init.__globals__ is vars(kavril.patterns)
    assert inspect.ismethoddescriptor(init)
    assert str(inspect.signature(init)) == "(self)"
    assert repr(init).startswith("<function KavrilCorePatterns.__init__ at 0x")
    assert pickle.loads(pickle.dumps(init)) is init


def test_initialiser_code_object():
    code = KavrilCorePatterns.__init__.__code__
    assert (code.co_argcount, code.co_posonlyargcount, code.co_kwonlyargcount, code.co_nlocals) == (1, 0, 0, 1)
    assert code.co_varnames == ("self",)
    assert code.co_flags == inspect.CO_OPTIMIZED | inspect.CO_NEWLOCALS
    assert code.co_consts == () and code.co_names == () and code.co_freevars == () and code.co_cellvars == ()
    assert code.co_exceptiontable == b""
    assert (code.co_filename, code.co_name, code.co_qualname, code.co_firstlineno) == (
        "src/kavril/patterns",
        "__init__",
        "__init__",
        16,
    )
    lines = [16, *LINES.values()]
    assert list(code.co_lines()) == [(2 * i, 2 * i + 2, line) for i, line in enumerate(lines)]
    assert len(code.co_code) == 2 * len(lines)


# Anchored matches (re.match) from the start of the text.
READINGS = [
    ("username", "router login:", True),
    ("username", "Username: ", True),
    ("username", "Last login:", False),
    ("username", "router login:  ", False),
    ("password", "Password for admin: ", True),
    ("password", "password:", True),
    ("confirm_prompt", "Abort Copy? [confirm]", False),
    ("confirm_prompt", "Proceed with reload? [confirm]", True),
    ("confirm_prompt_y_n", "Delete? [confirm] (y/n)", True),
    ("press_return", "Press RETURN to get started!", True),
    ("press_return", "Router con0 is now available\r\nPress RETURN to get started", False),
    ("press_enter", "Press RETURN to get started.", True),
    ("press_enter", "Press ENTER to get started.", False),
    ("yes_no_prompt", "Continue? [yes/no]: ", True),
    ("yes_no_prompt", "Continue? [YES/NO]: ", False),
    ("login_incorrect", "% Login incorrect", True),
    ("login_incorrect", "% login incorrect", False),
    ("bad_passwords", "% Bad secrets\n", True),
    ("bad_passwords", "% Bad secrets", False),
    ("escape_char", "Escape character is '^]'.\n", True),
    ("escape_char", "Escape character is '^]'.", False),
    ("more_prompt", " --More-- ", True),
    ("connection_refused", "telnet: Connection refused", True),
    ("connection_refused", "CONNECTION REFUSED", False),
    ("permission_denied", "permission denied", True),
    ("rommon_prompt", "rommon 1 >", True),
    ("rommon_prompt", "rommon 1", False),
    ("setup_dialog", "Would you like to enter the initial configuration dialog? [yes/no]:", True),
    ("useracess", "\r\nUser Access Verification\r\n", False),  # '.' stops at the line feed
    ("useracess", "User Access Verification\r\n", True),
]


@pytest.mark.parametrize(("name", "text", "matches"), READINGS)
def test_core_readings(name, text, matches):
    assert bool(re.match(getattr(KavrilCorePatterns(), name), text)) is matches


def test_setup_dialog_takes_the_third_hint_for_a_trailing_y():
    m = re.match(KavrilCorePatterns().setup_dialog, "Enter basic configuration dialog? (yes/no) [y]:")
    assert m.group(1) == "basic"
    assert m.group(4) is None and m.group(5) == "(yes/no) [y]" and m.group(6) == "[y]"


def test_function_type_names_its_module():
    init = KavrilCorePatterns.__init__
    ftype = type(init)
    assert (ftype.__module__, ftype.__qualname__) == ("kavril.patterns", "function")
    assert inspect.getmodule(ftype) is kavril.patterns
    assert init.__module__ == "kavril.patterns"
    with pytest.raises(AttributeError, match="read-only"):
        init.__module__ = "elsewhere"
