"""The site's generated parts: the reference of each public module (its
signatures and types read from the .pyi stub with ast, its texts from the
docstrings), the exceptions' tree, the commands' options (from their argparse
parsers), the pattern tables and the names `answers=` takes (from the
modules, each row's sample checked against its pattern), and the prompt
rule drawn on a few prompts. Nothing here is copied from the code by hand.
"""

import argparse
import ast
import importlib
import inspect
import pathlib
import re

from docutils import nodes
from docutils.statemachine import StringList
from sphinx.util.docutils import SphinxDirective
from sphinx.util.nodes import nested_parse_with_titles

ROOT = pathlib.Path(__file__).resolve().parents[2]
TESTS = ROOT / "tests"


class DocsError(Exception):
    """What the site cannot be built from: the build stops on it."""


# -- the stubs

def stub_path(module):
    """The .pyi beside the installed module: the types are there."""
    mod = importlib.import_module(module)
    origin = pathlib.Path(mod.__spec__.origin)
    if origin.name == "__init__.py":
        return origin.with_suffix(".pyi")
    return origin.parent / (module.rpartition(".")[2] + ".pyi")


class Stub:
    """A stub's top-level names, its imports (for whole dotted names in the
    signatures) and its private aliases (spelled out where they are used)."""

    def __init__(self, module):
        self.module = module
        self.path = stub_path(module)
        if not self.path.exists():
            raise DocsError(f"{module} has no stub at {self.path}")
        self.tree = ast.parse(self.path.read_text(), str(self.path))
        self.names, self.imports, self.aliases = {}, {}, {}
        for node in self.tree.body:
            if isinstance(node, ast.ImportFrom):
                for alias in node.names:
                    self.imports[alias.asname or alias.name] = f"{node.module}.{alias.name}"
            elif isinstance(node, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                self.names[node.name] = node
            elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
                self.names[node.target.id] = node
            elif isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name):
                name = node.targets[0].id
                if name.startswith("_"):
                    self.aliases[name] = node.value
                else:
                    self.names[name] = node
            elif isinstance(node, ast.TypeAlias) and node.name.id.startswith("_"):
                self.aliases[node.name.id] = node.value
        self.protocols = [n for n in self.tree.body if isinstance(n, ast.ClassDef) and n.name.startswith("_")
                          and "type_check_only" in _decorators(n)]
        for node in self.tree.body:
            if isinstance(node, ast.ClassDef) and node.name.startswith("_") and node not in self.protocols:
                self.names[node.name] = node

    def public(self):
        """__all__ where the stub gives it, else every name not private."""
        for node in self.tree.body:
            if (isinstance(node, ast.Assign) and isinstance(node.targets[0], ast.Name)
                    and node.targets[0].id == "__all__"):
                return list(ast.literal_eval(node.value))
        return [n for n in self.names if not n.startswith("_")]

    def annotation(self, node):
        """An annotation as text: the stub's private aliases spelled out, its
        imported names whole, its own classes under the module's name."""
        stub = self

        class Whole(ast.NodeTransformer):
            def visit_Name(self, name):
                if name.id in stub.aliases:
                    return self.visit(ast.parse(ast.unparse(stub.aliases[name.id]), mode="eval").body)
                if name.id in stub.imports:
                    return ast.parse(stub.imports[name.id], mode="eval").body
                if name.id in stub.names or any(p.name == name.id for p in stub.protocols):
                    return ast.parse(f"{stub.module}.{name.id}", mode="eval").body
                return name

        copy = ast.parse(ast.unparse(node), mode="eval").body
        return ast.unparse(Whole().visit(copy))

    def signature(self, func, method=False):
        """(parameters, return annotation) of a def, `self`/`cls` left out."""
        args = ast.parse(f"def f({ast.unparse(func.args)}): pass").body[0].args
        if method and (args.posonlyargs or args.args):
            (args.posonlyargs or args.args).pop(0)
        for arg in [*args.posonlyargs, *args.args, *args.kwonlyargs, args.vararg, args.kwarg]:
            if arg is not None and arg.annotation is not None:
                arg.annotation = ast.parse(self.annotation(arg.annotation), mode="eval").body
        returns = self.annotation(func.returns) if func.returns is not None else ""
        return ast.unparse(args), returns


def _decorators(func):
    return {ast.unparse(d) for d in func.decorator_list}


def _doc(obj):
    doc = inspect.getdoc(obj) if obj is not None else None
    # A class's docstring that is only its base's says nothing of its own.
    return doc or ""


def _attribute_docs(module):
    """The string literal right after a module-level assignment (an attribute
    docstring), read from the module's source."""
    mod = importlib.import_module(module)
    origin = getattr(mod.__spec__, "origin", None)
    if not origin or not origin.endswith(".py"):
        return {}
    body = ast.parse(pathlib.Path(origin).read_text()).body
    docs = {}
    for node, after in zip(body, body[1:]):
        targets = (node.targets if isinstance(node, ast.Assign) else
                   [node.target] if isinstance(node, ast.AnnAssign) else [])
        if (isinstance(after, ast.Expr) and isinstance(after.value, ast.Constant)
                and isinstance(after.value.value, str)):
            for target in targets:
                if isinstance(target, ast.Name):
                    docs[target.id] = inspect.cleandoc(after.value.value)
    return docs


def _is_exception(obj):
    return isinstance(obj, type) and issubclass(obj, BaseException)


class Lines:
    """reST lines being written, with the docstrings given as plain text:
    paragraphs, and indented blocks as literal blocks."""

    def __init__(self):
        self.lines = []

    def add(self, text="", indent=0):
        for line in text.split("\n"):
            self.lines.append(" " * indent + line if line else "")

    def plain(self, text, indent):
        if not text:
            return
        self.add("", indent)
        for block in re.split(r"\n\s*\n", text.strip("\n")):
            rows = block.split("\n")
            if all(r.startswith("    ") or not r.strip() for r in rows):
                self.add(".. code-block:: text", indent)
                self.add("", indent)
                for row in rows:
                    self.add(row, indent)
            else:
                self.add(".. kavril-text::", indent)
                self.add("", indent)
                for row in rows:
                    self.add("   " + row, indent)
            self.add("", indent)


class KavrilText(SphinxDirective):
    """A paragraph of plain text: a docstring's prose, taken as it is."""

    has_content = True

    def run(self):
        return [nodes.paragraph("", " ".join(line.strip() for line in self.content))]


def runtime_reference(module):
    """The reference of a module that has no stub yet: the signatures as the
    running code gives them (with such annotations as it has)."""
    mod = importlib.import_module(module)
    out = Lines()
    out.add(f".. py:module:: {module}")
    out.add("")
    out.plain(_doc(mod), 0)
    for name in mod.__all__:
        obj = getattr(mod, name)
        if isinstance(obj, type):
            directive = "py:exception" if _is_exception(obj) else "py:class"
            try:
                signature = str(inspect.signature(obj))
            except (TypeError, ValueError):
                signature = "()"
            out.add(f".. {directive}:: {name}{signature}")
            bases = [b for b in obj.__bases__ if b is not object]
            if bases:
                out.add("")
                # A base the module itself publishes goes by its public name.
                names = [f"{module}.{b.__name__}" if getattr(mod, b.__name__, None) is b
                         else f"{b.__module__}.{b.__qualname__}".removeprefix("builtins.") for b in bases]
                out.add("   Bases: " + ", ".join(_ref(n) for n in names))
            out.plain(_doc(obj) if obj.__doc__ != getattr(obj.__base__, "__doc__", None) else "", 3)
            for member, value in vars(obj).items():
                if member.startswith("_"):
                    continue
                if isinstance(value, property):
                    out.add(f"   .. py:property:: {member}")
                    out.plain(_doc(value.fget), 6)
                elif inspect.isfunction(value) or isinstance(value, (classmethod, staticmethod)):
                    function = getattr(value, "__func__", value)
                    parameters = list(inspect.signature(function).parameters.values())
                    if not isinstance(value, staticmethod):
                        parameters = parameters[1:]
                    signature = inspect.Signature(parameters, return_annotation=inspect.signature(
                        function).return_annotation)
                    out.add(f"   .. py:method:: {member}{signature}")
                    if isinstance(value, classmethod):
                        out.add("      :classmethod:")
                    out.plain(_doc(function), 6)
                out.add("")
        elif callable(obj):
            out.add(f".. py:function:: {name}{inspect.signature(obj)}")
            out.plain(_doc(obj), 3)
        else:
            out.add(f".. py:data:: {name}")
        out.add("")
    return out.lines


def module_reference(module):
    """The reST of a module's reference: each public name with its stub's
    signature or type, and its docstring."""
    if not stub_path(module).exists():
        return runtime_reference(module)
    stub = Stub(module)
    mod = importlib.import_module(module)
    public = stub.public()
    runtime_all = getattr(mod, "__all__", None)
    if runtime_all is not None and list(runtime_all) != public:
        raise DocsError(f"{module}.__all__ and its stub's differ: {runtime_all} and {public}")
    attribute_docs = _attribute_docs(module)
    out = Lines()
    out.add(f".. py:module:: {module}")
    out.add("")
    out.plain(_doc(mod), 0)
    for name in public:
        if name not in stub.names:
            raise DocsError(f"{module}.{name} is public but its stub does not give it")
        node = stub.names[name]
        obj = getattr(mod, name, None)
        if isinstance(node, ast.ClassDef):
            _class(out, stub, node, obj, 0)
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            params, returns = stub.signature(node)
            out.add(f".. py:function:: {name}({params})" + (f" -> {returns}" if returns else ""))
            if isinstance(node, ast.AsyncFunctionDef):
                out.add("   :async:")
            out.plain(_doc(obj), 3)
        else:
            out.add(f".. py:data:: {name}")
            if isinstance(node, ast.AnnAssign):
                out.add(f"   :type: {stub.annotation(node.annotation)}")
            out.plain(attribute_docs.get(name, ""), 3)
        out.add("")
    used = stub.protocols
    if used:
        out.add(".. rubric:: Types the signatures name")
        out.add("")
        out.plain("What a parameter must offer, for the type checker only: these names are not importable.", 0)
        for node in used:
            _class(out, stub, node, None, 0, qualify=True)
    return out.lines


def _class(out, stub, node, obj, indent, qualify=False):
    init = next((n for n in node.body if isinstance(n, ast.FunctionDef) and n.name == "__init__"), None)
    params = f"({stub.signature(init, method=True)[0]})" if init is not None else ""
    directive = "py:exception" if _is_exception(obj) else "py:class"
    name = node.name
    type_params = f"[{', '.join(ast.unparse(p) for p in node.type_params)}]" if node.type_params else ""
    out.add(f".. {directive}:: {name}{type_params}{params}", indent)
    inner = indent + 3
    # A private base's members are the class's own to a reader: shown here.
    private = [stub.names[b.id] for b in node.bases if isinstance(b, ast.Name) and b.id.startswith("_")
               and isinstance(stub.names.get(b.id), ast.ClassDef)]
    body = [m for base in private for m in base.body] + node.body
    bases = [stub.annotation(b) for b in node.bases
             if ast.unparse(b) != "Protocol" and not any(b.id == p.name for p in private if isinstance(b, ast.Name))]
    if bases:
        out.add("", indent)
        out.add("Bases: " + ", ".join(_ref(b) for b in bases), inner)
    if "dataclass(frozen=True)" in _decorators(node):
        out.add("", indent)
        out.add("A frozen dataclass: its fields below are set by the constructor and never change.", inner)
    own = _doc(obj) if obj is not None and obj.__doc__ != getattr(obj.__base__, "__doc__", None) else ""
    # A class whose docstring the module does not carry (the C module's) has it in the stub.
    out.plain(own or ast.get_docstring(node) or "", inner)
    done = set()
    for member in body:
        if isinstance(member, (ast.FunctionDef, ast.AsyncFunctionDef)):
            if member.name.startswith("_") and member.name not in ("__getitem__", "__iter__", "__len__",
                                                                   "__aiter__", "__await__", "__enter__",
                                                                   "__aenter__", "__getattr__", "__setattr__",
                                                                   "__delattr__"):
                continue
            decorators = _decorators(member)
            runtime = inspect.getattr_static(obj, member.name, None) if obj is not None else None
            if isinstance(runtime, (classmethod, staticmethod)):
                runtime = runtime.__func__
            elif isinstance(runtime, property):
                runtime = runtime.fget
            doc = _doc(runtime) if runtime is not None else ""
            if "property" in decorators:
                returns = stub.annotation(member.returns)
                out.add("", indent)
                out.add(f".. py:property:: {member.name}", inner)
                out.add(f"   :type: {returns}", inner)
                out.plain(doc, inner + 3)
                continue
            if member.name in done:
                continue
            done.add(member.name)
            # Overloads: one entry, a signature line each.
            variants = [m for m in body if isinstance(m, (ast.FunctionDef, ast.AsyncFunctionDef))
                        and m.name == member.name] if "overload" in decorators else [member]
            out.add("", indent)
            for i, variant in enumerate(variants):
                params, returns = stub.signature(variant, method=True)
                head = ".. py:method:: " if i == 0 else "               "
                out.add(head + f"{member.name}({params})" + (f" -> {returns}" if returns else ""), inner)
            if isinstance(member, ast.AsyncFunctionDef):
                out.add("   :async:", inner)
            if "classmethod" in decorators:
                out.add("   :classmethod:", inner)
            out.plain(doc, inner + 3)
        elif isinstance(member, ast.AnnAssign) and isinstance(member.target, ast.Name):
            if member.target.id.startswith("_"):
                continue
            out.add("", indent)
            out.add(f".. py:attribute:: {member.target.id}", inner)
            out.add(f"   :type: {stub.annotation(member.annotation)}", inner)
            if member.value is not None and ast.unparse(member.value) != "...":
                out.add(f"   :value: {ast.unparse(member.value)}", inner)
    out.add("", indent)


def _ref(annotation):
    if re.fullmatch(r"kavril(\.\w+)+", annotation):
        return f":py:class:`{annotation}`"
    return f"``{annotation}``"


class ModuleReference(SphinxDirective):
    required_arguments = 1

    def run(self):
        try:
            lines = module_reference(self.arguments[0])
        except DocsError as e:
            raise self.error(str(e)) from None
        return self.parse(lines)

    def parse(self, lines):
        node = nodes.container()
        nested_parse_with_titles(self.state, StringList(lines, source=f"<{self.name}>"), node)
        return node.children


# -- the exceptions

def public_modules():
    """kavril's modules whose names start with no underscore (the commands'
    are in the commands' reference)."""
    package = pathlib.Path(importlib.import_module("kavril").__file__).parent
    names = set()
    for path in package.iterdir():
        if path.name.startswith("_"):
            continue
        if path.suffix in (".py", ".pyi"):
            names.add(path.stem)
        elif (path / "__init__.py").exists():
            names.add(path.name)
    return sorted({f"kavril.{name}" for name in names} - {"kavril.cli", "kavril.match"})


def exception_tree():
    """{class: [subclasses]} of the public modules' exceptions, and the roots."""
    found = {}
    for module in public_modules():
        mod = importlib.import_module(module)
        for name in getattr(mod, "__all__", ()):
            obj = getattr(mod, name)
            if _is_exception(obj):
                found[obj] = f"{module}.{name}"
    children = {cls: [] for cls in found}
    roots = []
    for cls in found:
        parent = next((b for b in cls.__mro__[1:] if b in found), None)
        (children[parent] if parent else roots).append(cls)
    return found, children, roots


class ExceptionTree(SphinxDirective):
    def run(self):
        found, children, roots = exception_tree()

        def entries(classes):
            items = nodes.bullet_list()
            for cls in classes:
                item = nodes.list_item()
                para = nodes.paragraph()
                para += xref("exc", found[cls], found[cls])
                others = [b.__name__ for b in cls.__bases__ if b not in found and not b.__name__.startswith("_")]
                if others:
                    para += nodes.Text(" (also " + ", ".join(others) + ")")
                item += para
                if children[cls]:
                    item += entries(children[cls])
                items += item
            return items

        return [entries(roots)]


# -- the commands

def _actions(parser):
    rows = []
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction) or action.help == argparse.SUPPRESS:
            continue
        if action.option_strings:
            flags = ", ".join(action.option_strings)
            if action.nargs != 0:
                flags += " " + (action.metavar or action.dest.upper())
        else:
            flags = action.metavar or action.dest
        default = action.default
        shown = ("" if default is None or default is False or default is argparse.SUPPRESS or isinstance(default, list)
                 else repr(default))
        rows.append((flags, action.help or "", shown))
    return rows


def command_reference(module):
    mod = importlib.import_module(module)
    parser = mod._parser()
    out = Lines()

    def one(parser, level, path=()):
        out.add(".. code-block:: text")
        out.add("")
        out.add("   " + parser.format_usage().strip().replace("\n", "\n   "))
        out.add("")
        out.plain(parser.description or "", 0)
        out.add(f".. kavril-arguments:: {module} {' '.join(path)}")
        out.add("")
        out.plain(parser.epilog or "", 0)
        for action in parser._actions:
            if isinstance(action, argparse._SubParsersAction):
                helps = {a.dest: a.help for a in action._choices_actions}
                for name, sub in action.choices.items():
                    title = f"``{parser.prog} {name}``"
                    out.add(title)
                    out.add("^" * len(title) if level else "-" * len(title))
                    out.add("")
                    out.plain(helps.get(name) or "", 0)
                    if name == "match":
                        out.add("The same as ``kavril-match`` (below), with the same arguments.")
                        out.add("")
                        continue
                    one(sub, level + 1, (*path, name))

    one(parser, 0)
    return out.lines


def parser_at(module, path):
    parser = importlib.import_module(module)._parser()
    for name in path:
        sub = next(a for a in parser._actions if isinstance(a, argparse._SubParsersAction))
        parser = sub.choices[name]
    return parser


class Arguments(SphinxDirective):
    """The table of one parser's arguments."""

    required_arguments = 1
    optional_arguments = 5

    def run(self):
        parser = parser_at(self.arguments[0], self.arguments[1:])
        rows = [[code(flags), help_, code(default) if default else ""] for flags, help_, default in _actions(parser)]
        return [table(["argument", "what it does", "default"], rows, [30, 55, 15])]


class CommandReference(SphinxDirective):
    required_arguments = 1

    def run(self):
        node = nodes.container()
        nested_parse_with_titles(self.state, StringList(command_reference(self.arguments[0]),
                                                        source="<options>"), node)
        return node.children


# -- the patterns and their samples

def _literal_tables(path):
    """Every tuple of literals in a test module's tables, read with ast (no import)."""
    rows = []
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.Tuple):
            try:
                rows.append(ast.literal_eval(node))
            except ValueError:
                continue
    return rows


def _unescape(text):
    simple = {"\\": b"\\", "r": b"\r", "n": b"\n", "t": b"\t", "e": b"\x1b"}
    return re.sub(rb"\\(?:x([0-9a-f]{2})|(.))",
                  lambda m: bytes([int(m[1], 16)]) if m[1] else simple[m[2].decode()], text.encode())


def _captures():
    """(capture, label, record bytes) of tests/captures/, in order."""
    for path in sorted((TESTS / "captures").glob("*.txt")):
        for line in path.read_text().splitlines():
            if line.startswith("#") or "\t" not in line:
                continue
            label, data = line.split("\t", 1)
            yield path.stem, label, _unescape(data)


def searched(name, text, data):
    """The line as the Watcher searched it where `name` fired on `data`, or None."""
    from kavril.watch import Watcher

    watcher = Watcher({name: text})
    for event in watcher.feed(data) + watcher.close():
        if event.name == name:
            return event.text
    return None


def check_sample(name, text, sample):
    """A table's sample must be found by its pattern as a session finds it:
    a line with its line feed, or one not yet ended."""
    if searched(name, text, sample.encode()) is None:
        raise DocsError(f"the sample {sample!r} of {name} does not match its text {text!r}")
    return sample


def pattern_sets():
    """{set: [(name, text)]}: what each table lists, from the modules."""
    import kavril.error_patterns
    import kavril.host_patterns
    import kavril.patterns

    return {
        "core": list(vars(kavril.patterns.KavrilCorePatterns()).items()),
        "basic": list(kavril.patterns.patterns.items()),
        "host": list(kavril.host_patterns.patterns.items()),
        "errors": list(kavril.error_patterns.ALL.items()),
    }


# The test modules whose tables give each set's samples: rows (name, line,
# True, ...) say that the line matches. The host texts' captures come next.
SAMPLE_TABLES = {
    "core": ["test_core_patterns.py"],
    "basic": ["test_basic_patterns.py"],
    "host": ["test_host_patterns.py"],
}


def samples(which, entries):
    """{name: sample} for one set: a test table's first row that says the line
    matches, else the pattern's fixture lines (the error texts), else the
    first captured record where it fires; each checked against its text."""
    import kavril.error_patterns

    found = {}
    for table in SAMPLE_TABLES.get(which, ()):
        for row in _literal_tables(TESTS / table):
            if (len(row) >= 3 and isinstance(row[0], str) and isinstance(row[1], str) and row[2] is True
                    and row[0] not in found):
                found[row[0]] = row[1]
    if which == "errors":
        for name, lines in kavril.error_patterns.FIXTURES.items():
            found.setdefault(name, lines[0] + "\n")
    out = {}
    for name, text in entries:
        if name in found:
            sample = searched(name, text, found[name].encode())
            if sample is None:
                raise DocsError(f"the tests' sample {found[name]!r} of {which} {name} does not match {text!r}")
            out[name] = sample
            continue
        for _, _, data in _captures():
            sample = searched(name, text, data)
            if sample is not None:
                out[name] = sample
                break
        else:
            raise DocsError(f"no sample in the tests matches {which} {name}: {text!r}")
    return out


def _kinds():
    import kavril.host_patterns

    return kavril.host_patterns.KINDS


def shown(text):
    """A text with its control characters escaped, as a table shows it."""
    return text.encode("unicode_escape").decode("ascii")


def table(headers, rows, widths, classes=()):
    """A docutils table; a cell is a str (text), a nodes.Node, or None."""
    tgroup = nodes.tgroup(cols=len(headers))
    for width in widths:
        tgroup += nodes.colspec(colwidth=width)
    head = nodes.thead()
    tgroup += head
    body = nodes.tbody()
    tgroup += body

    def row_of(cells):
        row = nodes.row()
        for cell in cells:
            entry = nodes.entry()
            if isinstance(cell, nodes.Node):
                entry += cell if isinstance(cell, nodes.Body) else nodes.paragraph("", "", cell)
            elif cell:
                entry += nodes.paragraph("", cell)
            row += entry
        return row

    head += row_of(headers)
    for cells in rows:
        body += row_of(cells)
    node = nodes.table(classes=list(classes))
    node += tgroup
    return node


def code(text):
    return nodes.literal(text, text)


def xref(kind, target, title=None):
    from sphinx import addnodes

    ref = addnodes.pending_xref("", refdomain="py", reftype=kind, reftarget=target, refexplicit=True,
                                refwarn=True)
    ref += nodes.literal(title or target, title or target, classes=["xref", "py", f"py-{kind}"])
    return ref


class PatternTable(SphinxDirective):
    required_arguments = 1

    def run(self):
        import kavril.error_patterns

        which = self.arguments[0]
        entries = pattern_sets()[which]
        try:
            found = samples(which, entries)
            for name, text in entries:
                check_sample(name, text, found[name])
        except DocsError as e:
            raise self.error(str(e)) from None
        kinds = _kinds()
        rows = []
        for name, text in entries:
            platform = kavril.error_patterns.PLATFORM.get(name, "") if which == "errors" else ""
            rows.append([code(name), kinds.get(name, "error" if which == "errors" else ""), platform,
                         code(shown(text)), code(shown(found[name]))])
        return [table(["name", "kind", "platform", "text", "a line it matches"], rows, [16, 8, 8, 40, 28],
                      ["kavril-patterns"])]


def answerable():
    """[(name, kind, answered by run(), by login(), sent as a secret)] of the
    default patterns a caller may answer, with the kinds themselves."""
    from kavril.session import DEFAULT_PATTERNS, _commands, _login

    kinds = _kinds()
    by_login = {"question", "passphrase"}
    rows = []
    for name in DEFAULT_PATTERNS:
        kind = kinds.get(name)
        if kind in _commands._ANSWERED or kind in by_login:
            rows.append((name, kind, kind in _commands._ANSWERED, kind in by_login, kind in _commands._SECRET))
    assert _login._WAITING >= by_login
    return rows


class AnswersTable(SphinxDirective):
    def run(self):
        from kavril.session import DEFAULT_PATTERNS, _commands

        sets = pattern_sets()
        texts = dict(DEFAULT_PATTERNS)
        found = {}
        try:
            for which in ("core", "host"):
                found.update(samples(which, [(n, t) for n, t in sets[which] if n in texts]))
        except DocsError as e:
            raise self.error(str(e)) from None
        rows = [[code(name), code(kind), "yes" if by_run else "", "yes" if by_login else "",
                 "yes" if secret else "", code(shown(found[name]))]
                for name, kind, by_run, by_login, secret in answerable()]
        note = nodes.paragraph("", f"run() answers the kinds {', '.join(sorted(_commands._ANSWERED))}; the "
                                   f"answers of {', '.join(sorted(_commands._SECRET))} go as secrets.")
        return [table(["key (name)", "key (kind)", "run()", "login()", "a secret", "a line it answers"], rows,
                      [22, 12, 8, 8, 8, 42]), note]


# -- the prompt rule, drawn

def prompt_rule(learnt, lines):
    """(stable, mode, end) of a learnt prompt and, for each line, whether the
    session's pattern for it takes the line as a prompt."""
    from kavril.session import _prompt

    end = _prompt._END.search(learnt)
    body = learnt[:end.start()] if end else learnt
    stable = _prompt._STABLE.match(body)
    parts = (stable.group() if stable else "", body[stable.end():] if stable else body, end.group() if end else "")
    pattern = _prompt._pattern(learnt)[0]
    return parts, [(line, pattern.search(line) is not None) for line in lines]


def _html(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace(" ", "&#160;")


def _dot(text):
    return text.replace("\\", "\\\\").replace('"', '\\"')


class PromptRule(SphinxDirective):
    """A graphviz picture of the prompt rule: `learnt: line | line ...` per content row."""

    has_content = True

    def run(self):
        from sphinx.ext.graphviz import graphviz

        dot = ['digraph prompts {', '  rankdir=LR; node [fontname="monospace", fontsize=11];']
        for i, row in enumerate(self.content):
            learnt, _, rest = row.partition(":: ")
            (stable, mode, end), verdicts = prompt_rule(learnt, [x for x in rest.split(" || ") if x])
            cells = "".join(f'<TD BGCOLOR="{colour}">{_html(text or "(none)")}<BR/><FONT POINT-SIZE="9">{part}</FONT></TD>'
                            for text, part, colour in ((stable, "stable", "#cfe0f7"), (mode, "mode or path", "#fbe7c6"),
                                                       (end, "end", "#e3d3f3")))
            dot.append(f'  p{i} [shape=plaintext, label=<<TABLE BORDER="0" CELLBORDER="1" CELLSPACING="0">'
                       f'<TR><TD COLSPAN="3">learnt: {_html(learnt)}</TD></TR><TR>{cells}</TR></TABLE>>];')
            for j, (line, taken) in enumerate(verdicts):
                colour = "palegreen" if taken else "lightgrey"
                verdict = "a prompt" if taken else "output"
                dot.append(f'  l{i}_{j} [shape=box, style=filled, fillcolor={colour}, '
                           f'label="{_dot(line)}\\n({verdict})"];')
                dot.append(f'  p{i} -> l{i}_{j};')
        dot.append("}")
        node = graphviz()
        node["code"] = "\n".join(dot)
        node["options"] = {}
        node["alt"] = "the prompt rule on a few prompts"
        return [node]


def setup(app):
    app.add_directive("kavril-text", KavrilText)
    app.add_directive("kavril-module", ModuleReference)
    app.add_directive("kavril-exceptions", ExceptionTree)
    app.add_directive("kavril-options", CommandReference)
    app.add_directive("kavril-arguments", Arguments)
    app.add_directive("kavril-patterns", PatternTable)
    app.add_directive("kavril-answers", AnswersTable)
    app.add_directive("kavril-prompt-rule", PromptRule)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
