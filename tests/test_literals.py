"""kavril._search._literals: the literals and the last characters derived from a
pattern's parse hold for every text that re.search finds the pattern in."""

import itertools
import re
import warnings
from re import _constants as sre

import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

from conftest import PURE_PYTHON

from kavril import _search, error_patterns
from kavril._search import _literals

# Pure Python: the release interpreter's run covers it.
pytestmark = PURE_PYTHON

KNOWN = {**{f"core {k}": v for k, v in _search.CORE.items()}, **{f"basic {k}": v for k, v in _search.BASIC.items()},
         **{f"host {k}": v for k, v in _search.HOST.items()},
         **{f"error {k}": v for k, v in error_patterns.ALL.items()}}

# Characters that the rules single out, and a few that no pattern names.
NOISE = ["\n", "\r", " ", ":", "#", "$", ">", "x", "1", "_", "\u00e9", "\ufffd", "\u212a", "\u017f", "\t"]


def last_allowed(found, text):
    mask, other = found
    code = ord(text[-1])
    return bool(mask >> code & 1) if code < 128 else other


def lines(text):
    """The text and the line-shaped texts in it: each line with and without
    its line feed."""
    parts = text.split("\n")
    return list(dict.fromkeys([text, *parts, *(part + "\n" for part in parts[:-1])]))


def check(pattern, texts):
    """Asserts both rules on each text; returns how many texts the pattern
    was found in."""
    literals, last = _literals.required(pattern), _literals.ends(pattern)
    if literals is not None:
        assert len(literals) <= _literals.LIMIT
        for literal in literals:
            assert literal and not re.search("[\n\ufffd\ud800-\udfff]", literal), literals
    found = 0
    for text in texts:
        if pattern.search(text) is None:
            continue
        found += 1
        if literals is not None:
            assert any(literal in text for literal in literals), (pattern.pattern, text, literals)
        if last is not None and "\n" not in text[:-1]:
            assert text and last_allowed(last, text), (pattern.pattern, text)
    return found


def pieces(pattern):
    """The plain text runs of a pattern and the characters of its classes:
    what a text needs for the pattern to be found in it."""
    found = set()

    def walk(items):
        run = []
        for op, av in items:
            if op is sre.LITERAL:
                run.append(chr(av))
                continue
            if run:
                found.add("".join(run))
                run = []
            if op is sre.IN:
                for kind, value in av:
                    if kind is sre.LITERAL:
                        found.add(chr(value))
                    elif kind is sre.RANGE:
                        found.update({chr(value[0]), chr(value[1])})
            for part in av if isinstance(av, (tuple, list)) else [av]:
                if isinstance(part, re._parser.SubPattern):
                    walk(part)
                elif isinstance(part, list):
                    for branch in part:
                        if isinstance(branch, re._parser.SubPattern):
                            walk(branch)
        if run:
            found.add("".join(run))

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        walk(re._parser.parse(pattern.pattern, pattern.flags))
    return sorted(found)


def texts_of(pattern):
    """Generated texts made mostly of the pattern's own pieces."""
    own = pieces(pattern) + list(_literals.required(pattern) or ())
    return st.lists(st.sampled_from(own + NOISE) if own else st.sampled_from(NOISE), max_size=10).map("".join)


@pytest.mark.parametrize("name", sorted(KNOWN))
def test_known_texts_hold_both_rules(name):
    pattern = re.compile(KNOWN[name])
    cores, others = [], []

    # A text that the pattern is found in, alone and among pieces of its own.
    @settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
    @given(st.from_regex(pattern), texts_of(pattern), texts_of(pattern), texts_of(pattern))
    def run(core, before, after, other):
        assume((before + core + after + other).count("rommon") < 8)  # the regex backtracks exponentially in them
        cores.append(check(pattern, [core]))
        around = [before + core, core + after, before + core + after, other]
        others.append(check(pattern, lines(core)[1:] + [line for text in around for line in lines(text)]))

    run()
    assert all(cores)
    assert sum(others) >= len(cores) // 3, f"found in {sum(others)} other texts of {len(cores)} tries"


# Patterns a user may give: every kind of node the parser makes.
ATOMS = ["a", "b", "ab", "ba", ":", "#", " ", r"\n", r"\$", ".", "[ab]", "[^a]", "[a-c:]", r"[\d#]", r"\d", r"\s",
         r"\w", r"\W", r"\S", "\u00e9", "[\u00e9b]", "^", "$", r"\Z", r"\A", r"\b", r"\B", r"\1", "k", "\u212a", "(?!)"]
LOOKBEHINDS = ["(?<=a)", "(?<=a:)", "(?<![ab])", "(?<=^#)", r"(?<=\w )", "(?<!b)"]
QUANTIFIERS = ["*", "+", "?", "{2}", "{1,3}", "{0,2}", "*?", "+?", "??", "*+", "{2,}", "{9,}"]


def compound(inner):
    return st.one_of(
        st.lists(inner, min_size=2, max_size=4).map("".join),
        st.lists(inner, min_size=2, max_size=3).map(lambda parts: "(?:" + "|".join(parts) + ")"),
        st.tuples(inner, st.sampled_from(QUANTIFIERS)).map(lambda t: f"(?:{t[0]}){t[1]}"),
        inner.map(lambda s: f"({s})"),
        st.tuples(st.sampled_from(["(?=", "(?!", "(?>", "(?i:", "(?s:", "(?-i:", "(?m:"]), inner).map("".join)
        .map(lambda s: s + ")"),
        st.tuples(st.sampled_from(LOOKBEHINDS), inner).map("".join),
        st.tuples(inner, inner).map(lambda t: f"(?(1){t[0]}|{t[1]})"),
    )


PATTERNS = st.tuples(
    st.sampled_from(["", "(?i)", "(?m)", "(?s)", "(?a)", "(?ai)", "(?x)"]),
    st.sampled_from(["", "(a|:)?"]),  # a group for back references and conditionals
    st.recursive(st.sampled_from(ATOMS), compound, max_leaves=8),
).map("".join)


def compiled(source):
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return re.compile(source)
    except (re.error, OverflowError, RecursionError):
        return None


# Every text of up to four pieces over a small alphabet: short texts where
# the anchors, lookarounds and line feeds meet.
SMALL = [""] + ["".join(t) for n in range(1, 5) for t in itertools.product(["a", "b", ":", "\n", "\u00e9"], repeat=n)]


def test_generated_patterns_hold_both_rules():
    tries, hits = [], []

    @settings(max_examples=400, deadline=None,
              suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much])
    @given(PATTERNS, st.data())
    def run(source, data):
        pattern = compiled(source)
        assume(pattern is not None)
        texts = SMALL + [text for made in data.draw(st.lists(texts_of(pattern), max_size=20)) for text in lines(made)]
        tries.append(source)
        hits.append(check(pattern, texts) > 0)

    run()
    assert sum(hits) >= len(tries) // 2, f"found in some text for {sum(hits)} of {len(tries)} patterns"


# Patterns picked by hand, each checked on every text of up to five of its
# own pieces and a few others.
HAND_PICKED = [
    r"Router\d+#", r"(?:Current|New) password: ?$", r"[$#>] ?\Z", r"^(?::|\(END\))\Z", r"x(?=abc)",
    r"(?<=ab)c\Z", r"(?<!Last )login:", r"(?i)router#", r"(?i:ab)c$", r"a{3}b+c", r"(ab){2,}\Z", r"(ab)\1x",
    r"(a)?(?(1)b|c)d\Z", r"(?>ab|a)c", r"a*+b", r"\w+\s*$", r"(?a)\d\Z", r"(?i)k\Z", r"x.*\n", r"^.*?(?:y|zz).*?\n",
    r"(?s)x.\Z", r"x[^y]\Z", r"x(?=y?\Z)", r"ab|\Z", r"(?m)^a$", r"\bab\b", r"(?:a|b\n)c?", r"(?=.*\n)x",
    r"[\u00e9\ufffd]x", "a\nb", r"(?x) a b # comment", r"(?:ab|cd){2}e", r"x\ufffdyy", r"abcd|bcd.zz|zz",
]


@pytest.mark.parametrize("source", HAND_PICKED)
def test_hand_picked_patterns_hold_both_rules_on_every_short_text(source):
    pattern = re.compile(source)
    alphabet = pieces(pattern)[:4] + ["\u00e9", "\n", "1"]
    texts = ["".join(t) for n in range(6) for t in itertools.product(alphabet, repeat=n)]
    assert check(pattern, texts) > 0


@settings(max_examples=100, deadline=None)
@given(st.lists(st.sampled_from(["ab", "c"]), min_size=70, max_size=80).map("".join),
       st.sampled_from([r"(?:ab|c){66}x", r"(?:ab|c){66,70}x\Z", r"y?(?:ab|c){70,}x"]))
def test_repeats_too_long_to_multiply_out_hold_both_rules(rounds, source):
    pattern = re.compile(source)
    assert check(pattern, [rounds + "x", rounds + "x\n", rounds[1:] + "x\n", "x" + rounds, rounds]) > 0


def characters(found):
    """(the ASCII characters of a mask, other) of what ends() gives."""
    if found is None:
        return None
    mask, other = found
    return "".join(chr(c) for c in range(128) if mask >> c & 1), other


WORD_CHARACTERS = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz"


@pytest.mark.parametrize(("source", "want"), [
    (_search.HOST["pager_prompt"], ("):", False)),
    (_search.HOST["shell_prompt"], (" #$>", False)),
    (_search.CORE["escape_char"], ("\n", False)),
    (_search.CORE["bad_passwords"], ("\n", False)),
    (_search.HOST["host_key_failed"], ("\n.", False)),
    (_search.HOST["connection_closed"], ("\n.0123456789", True)),  # \d is Unicode's
    (_search.CORE["useracess"], None),  # anything may follow the match
    (error_patterns.patterns["error_message"], ("\n", False)),  # a complete line only
    (error_patterns.ALL["linux_refused"], ("\n", False)),
    (r"[$#>] ?\Z", (" #$>", False)),
    (r"x$", ("\nx", False)),
    (r"x(?=\n)", ("\n", False)),
    (r"x(?= ?\Z)", (" x", False)),
    (r"(?a)\d\Z", ("0123456789", False)),
    (r"\d\Z", ("0123456789", True)),
    (r"(?i)k\Z", ("Kk", True)),  # and the Kelvin sign
    (r"[^\n]\Z", ("".join(chr(c) for c in range(128) if c != 10), True)),
    (r"\w\Z", (WORD_CHARACTERS, True)),
    (r"(?s).\Z", None),
    (r"x*\Z", None),  # it matches the empty text
    (r"a|b*", None),
    (r"a\nb", ("", False)),  # never in a line
    (r"(?!)", ("", False)),
])
def test_ends(source, want):
    assert characters(_literals.ends(re.compile(source))) == want


@pytest.mark.parametrize(("source", "want"), [
    (r"Router\d+#", ("Router",)),
    (r"(?i)password", None),
    (r"a|b*", None),
    (r"(?:Current|New) password", ("Current password", "New password")),
    (r"(?i)router#", ("#",)),  # "#" has no case
    (r"x(?=abc)", ("abc",)),  # a lookahead's text is in the line too
    (r"(?<!Last )login", ("login",)),
    (r"(?!abc)x", ("x",)),
    (r"a{3}", ("aaa",)),
    (r"(?:ab){2,}", ("abab",)),
    (r"abc\ndefg", ("defg",)),  # split at the line feed
    (r"abcd\ufffdef", ("abcd",)),
    (r"a*", None),
    # Too many to multiply out: what the first two rounds give.
    (r"(?:[ab][cd]){3}", tuple("".join(t) for t in itertools.product("ab", "cd", "ab", "cd"))),
    (r"(?:" + "|".join(f"w{i}x" for i in range(20)) + ")", tuple(f"{i}x" for i in range(10))),  # "10x" holds "0x"
    (r"(?:" + "|".join(f"w{c}yz" for c in "abcdefghijklmnopqrst") + ")", ("yz",)),  # too many: what they share
    (r"(?!)", ()),  # found nowhere
    # "abcd" would do with "bcd", which would do with "zz": not "abcd".
    (r"abcd|bcd.zz|zz", ("abcd", "zz")),
])
def test_required(source, want):
    assert _literals.required(re.compile(source)) == want


# The derived literals of the known texts that take them, the LITERALS table
# giving way (the hand-written entries were these, but for
# host_key_question's, which the derivation makes longer).
DERIVED = {
    "core useracess": ("User Access Verification",),
    "core escape_char": ("Escape character is ",),
    "core press_return": ("RETURN to get started",),
    "core more_prompt": ("More", "more"),
    "core confirm_prompt": ("[confirm]",),
    "core confirm_prompt_y_n": ("[confirm]",),
    "core rommon_prompt": ("rommon",),
    "basic escape_char": ("Escape character is '^]'.",),
    "host shell_prompt": ("#", "$", ">"),
    "host host_key_question": ("Are you sure you want to continue connecting (yes/no/[fingerprint])? ",
                               "Please type 'yes', 'no' or the fingerprint: "),
    "host host_key_failed": ("Host key verification failed.",),
    "host passphrase": ("Enter old passphrase: ", "Enter passphrase for ", "Enter same passphrase again: "),
    "host connection_closed": ("Connection closed by ", "Connection to "),
    "host resolve_failed": (": Temporary failure in name resolution", "Server lookup failure: ",
                            "ssh: Could not resolve hostname "),
    "host auth_failed": (" incorrect password attempt", ": incorrect passphrase supplied to decrypt private key",
                         "Passphrases do not match.", "Sorry, try again.",
                         "passwd: Authentication token manipulation error", "su: Authentication failure"),
    "host confirm_default": ("(y/n)? ", "[Y/n] ", "[y/N] "),
    "host pager_prompt": (" (press h for help or q to quit)", ":"),
    "host pager_end": ("(END)",),
    "host ftp_name": ("Name (",),
    "host password_change": ("WARNING: Your password has expired.",
                             "You are required to change your password immediately",
                             "You must change your password now and login again!"),
    "host account_unavailable": ("This account is currently not available.",),
    # Each error text's message, or the pieces a platform's family of messages share.
    "error invalid_input": ("% Invalid input detected at '^' marker.",),
    "error eos_invalid_input": ("% Invalid input",),
    "error incomplete_command": ("% Incomplete command",),
    "error ambiguous_command": ("% Ambiguous command",),
    "error invalid_command_marker": ("% Invalid command at '^' marker.",),
    "error unknown_command": ("% Unknown command",),
    "error invalid_parameter": ("% Invalid parameter",),
    "error unavailable_command": ("% Unavailable command",),
    "error syntax_error": ("syntax error",),
    "error junos_unknown_command": ("unknown command.",),
    "error error_message": ("error: ",),
    "error huawei_unrecognized_command": ("Error: Unrecognized command found at '^' position.",
                                          "Error:Unrecognized command found at '^' position."),
    "error huawei_wrong_parameter": ("Error: Wrong parameter found at '^' position.",
                                     "Error:Wrong parameter found at '^' position."),
    "error huawei_incomplete_command": ("Error: Incomplete command found at '^' position.",
                                        "Error:Incomplete command found at '^' position."),
    "error comware_unrecognized_command": ("% Unrecognized command found at '^' position.",),
    "error vyos_invalid_command": ("Invalid command: ",),
    "error vyos_set_failed": ("Set failed",),
    "error vyos_commit_failed": ("Commit failed",),
    "error routeros_bad_command": ("bad command name ",),
    "error routeros_no_such_item": ("no such item",),
    "error command_not_found": (": command not found",),
    "error ios_error": ("% Error", "%Error", "ERROR: ", "Error: ", "Informational: "),
    "error ios_refused": (" overlaps with ", "% Bad mask", "% Bad secret",
                          "% General session commands not allowed under the address family",
                          "% IPv6 routing not enabled", "% Invalid", "%IPv6 routing not enabled",
                          "%SNMP agent not enabled", "%You must disable VTPv1 and VTPv2", "Command Rejected",
                          "Command authorization failed", "Command rejected", "not found"),
    "error nxos_error": ("% ", "Cannot apply ACL to an interface", "Cannot apply non-existing acl policy",
                         "Duplicate sequence number", "ERROR: ", "Error: ", "No corresponding ", "at '^' marker.",
                         "cannot apply ACL to an interface", "cannot apply non-existing acl policy",
                         "duplicate sequence number", "please specify sequence number",
                         "sufficient free entries are not available in tcam"),
    "error iosxr_error": ("!!% ", "% Bad secret", "% Error", "% Failed to commit", "% This command is not authorized",
                          "%Bad secret", "%Error", "%Failed to commit", "%This command is not authorized",
                          "show configuration failed [inheritance]"),
    "error eos_error": (" OSPF instance", "% Cannot change mode", "% Cannot commit", "% Duplicate sequence number",
                        "% Error", "% Invalid", "% Prefix length must be less than", "% Subnet ", "% User not present",
                        "Maximum number of pending sessions has been reached"),
    "error junos_error": ("' is ambiguous.", "No valid completions", "invalid numeric value",
                          "missing mandatory argument", "syntax error", "unknown command"),
    "error huawei_error": ("Error:", "Error["),
    "error comware_refused": ("% Ambiguous command found at '^' position.",
                              "% Incomplete command found at '^' position.",
                              "% Too many parameters found at '^' position.",
                              "% Wrong parameter found at '^' position."),
    "error vyos_refused": ("Ambiguous command", "Configuration path: ", "Delete failed",
                           "Failed to generate committed config", "Incomplete command", "Invalid value",
                           "Need to specify the config node to set"),
    "error routeros_refused": ("expected end of command (line ", "failure: ", "input does not match any value of ",
                               "invalid value for ", "syntax error (line "),
    "error linux_refused": (": No such file or directory", ": Operation not permitted", ": Permission denied",
                            ": invalid option -- '", ": not found", ": syntax error", ": unrecognized option '"),
}


@pytest.mark.parametrize("name", sorted(KNOWN))
def test_known_texts_take_the_table_or_as_selective_derived_literals(name):
    text = KNOWN[name]
    derived = _literals.required(re.compile(text))
    matcher = _search.Matcher({"p": text})
    if text in _search.LITERALS:
        # The table keeps fewer literals, or ones shared with other texts;
        # the derivation is never less selective.
        assert min(map(len, derived)) >= min(map(len, _search.LITERALS[text]))
        assert len(derived) > len(_search.LITERALS[text]) or set(derived) != set(_search.LITERALS[text])
        want = _search.LITERALS[text]
    else:
        assert derived == DERIVED[name]
        want = derived
    assert sorted(matcher.literals) == sorted(literal.encode() for literal in want)
    assert matcher.everywhere == []


def test_matcher_derives_literals_and_ends_for_any_pattern():
    m = _search.Matcher({"router": r"Router\d+#", "case": re.compile("password", re.IGNORECASE), "told": r"z\Z"})
    m.add("told", r"z\Z", literals=["router"])  # an explicit set beats both
    assert m.literals == {b"Router": [0], b"router": [2]}
    assert m.everywhere == [1]  # ignoring case: no literal is known
    assert m.ends == [None, None, (1 << ord("z"), False)]
    m.add("router", r"Router\d+#\Z")
    m.add("new", r"^(?::|\(END\))\Z")
    assert m.ends[0] == (1 << ord("#"), False)
    assert m.ends[3] == (1 << ord(":") | 1 << ord(")"), False)
    assert len(m.ends) == len(m.names) == 4
