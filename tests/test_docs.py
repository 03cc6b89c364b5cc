"""The documentation site (docs/): its examples run, its reference has an
entry for every public name, and its build stops on a pattern table whose
sample does not match.

Each page's Python blocks run in order as one program, in a directory of
their own where `tests/` and `examples/` are the checkout's, with what the
page's front matter asks for (`kavril-test:`): the scripted router's
secrets in device.json and the environment, the test suite's sshd, the
router behind inetd. A `yaml` block with a caption is the file it names.
A `console` block's commands run in bash and must print what the block
shows. `sh` blocks set up a machine (install, ./dev) and are not run here.
"""

import importlib
import json
import os
import pathlib
import re
import secrets
import subprocess
import sys
import zlib

import pytest

from conftest import EMULATED, LIVE, PURE_PYTHON

ROOT = pathlib.Path(__file__).resolve().parent.parent
DOCS = ROOT / "docs"

pytestmark = [
    *PURE_PYTHON,
    pytest.mark.skipif(not DOCS.is_dir(), reason="no docs/ beside the tests (a run against the installed wheel)"),
]

FENCE = re.compile(r"^```(\S*)[^\n]*\n(.*?)^```$", re.M | re.S)
ENVIRONMENTS = {"checkout", "device", "ssh", "telnet"}
# Fences that are no example: the site's own directives, and a machine's setup.
NOT_RUN = {"{toctree}", "{graphviz}", "{eval-rst}", "{kavril-prompt-rule}", "sh"}


def pages():
    return sorted(DOCS.rglob("*.md"))


def blocks(page):
    """(language, options, body) of each fenced block of a page."""
    out = []
    for match in FENCE.finditer(page.read_text()):
        language, body = match.group(1), match.group(2)
        options = {}
        if language == "{code-block}":
            language = match.group(0).split("\n", 1)[0].split()[1]
            while body.startswith(":"):
                option, _, body = body.partition("\n")
                key, _, value = option[1:].partition(":")
                options[key] = value.strip()
            body = body.removeprefix("\n")
        out.append((language, options, body))
    return out


def front_matter(page):
    text = page.read_text()
    if not text.startswith("---\n"):
        return {}
    head = text[4:text.index("\n---\n", 4)]
    return dict(line.split(": ", 1) for line in head.splitlines() if line)


def examples():
    return [p for p in pages() if any(lang in ("python", "console") for lang, _, _ in blocks(p))]


def page_id(page):
    return str(page.relative_to(DOCS))


def test_every_block_is_an_example_that_runs_or_a_known_kind():
    for page in pages():
        for language, options, body in blocks(page):
            if language in ("python", "console") or language in NOT_RUN:
                continue
            assert language == "yaml" and options.get("caption"), \
                f"{page_id(page)}: a {language or 'plain'} block that no test runs:\n{body}"
        if any(lang in ("python", "console") for lang, _, _ in blocks(page)):
            wanted = set(front_matter(page).get("kavril-test", "").split())
            assert wanted and wanted <= ENVIRONMENTS, f"{page_id(page)} names no environment its examples run in"


# -- the environments

@pytest.fixture
def workdir(tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    for name in ("tests", "examples"):
        (work / name).symlink_to(ROOT / name)
    return work


def write_private(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)


def device_config(path, password, secret, **options):
    write_private(path, json.dumps({"username": "admin", "password": password, "enable_secret": secret,
                                    **options}))


def live_environment(wanted, workdir, tmp_path, env):
    """Starts what a page's examples reach over the network: the servers, stopped at the end."""
    for mark in LIVE:
        if mark.args[0]:
            pytest.skip(mark.kwargs["reason"])
    import servers

    started = []
    if "ssh" in wanted:
        env["KAVRIL_PASSWORD"] = servers.make_user()
        servers.make_login_users()  # the sudo rule of the first user
        env["KAVRIL_SU_USER"], env["KAVRIL_SU_PASSWORD"] = servers.USER2, servers.make_user(servers.USER2)
        (tmp_path / "sshd").mkdir()
        started.append(servers.start_sshd(tmp_path / "sshd"))
        env.update(KAVRIL_HOST=servers.HOST, KAVRIL_PORT=str(started[-1].port), KAVRIL_USER=servers.USER)
    if "telnet" in wanted:
        servers.need_terminals()
        (tmp_path / "inetd").mkdir()
        config = tmp_path / "inetd" / "device.json"
        device_config(config, env["KAVRIL_PASSWORD"], env["KAVRIL_SECRET"], slow_lines=100, slow_seconds=100.0)
        started.append(servers.start_device_inetd(tmp_path / "inetd", config))
        env.update(KAVRIL_HOST=servers.HOST, KAVRIL_TELNET_PORT=str(started[-1].port))
    return started


@pytest.fixture
def environment(request, workdir, tmp_path):
    """(environment variables, the secrets that must show nowhere) for a page's examples."""
    page = request.param
    wanted = set(front_matter(page).get("kavril-test", "").split())
    bin_dir = os.path.dirname(sys.executable)
    env = {**os.environ, "PATH": f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}",
           "KAVRIL_PASSWORD": secrets.token_urlsafe(12), "KAVRIL_SECRET": secrets.token_urlsafe(12)}
    env.pop("PYTHONPATH", None)
    if EMULATED and wanted - {"checkout"}:
        pytest.skip("the examples' router and servers are too slow under emulation")
    started = live_environment(wanted, workdir, tmp_path, env) if wanted & {"ssh", "telnet"} else []
    if wanted & {"device", "ssh"}:
        device_config(workdir / "device.json", env["KAVRIL_PASSWORD"], env["KAVRIL_SECRET"])
    try:
        yield page, env
    finally:
        for server in started:
            server.stop()


def run_console(body, cwd, env):
    """Each `$ ` line of a console block in bash; its output must be the lines the block shows after it."""
    commands = []
    assert body.startswith("$ "), f"a console block starts with its first command:\n{body}"
    for line in body.splitlines():
        if line.startswith("$ "):
            commands.append((line[2:], []))
        else:
            commands[-1][1].append(line)
    for command, shown in commands:
        proc = subprocess.run(["bash", "-c", command], cwd=cwd, env=env, capture_output=True, text=True,
                              timeout=120)
        assert proc.stdout.splitlines() == shown, f"$ {command}\n{proc.stderr}"


@pytest.mark.parametrize("environment", examples(), ids=page_id, indirect=True)
def test_the_examples_of_a_page_run(environment, workdir):
    page, env = environment
    program, consoles = [], []
    for language, options, body in blocks(page):
        if language == "yaml":
            (workdir / options["caption"]).write_text(body)
        elif language == "python":
            program.append(body)
        elif language == "console":
            consoles.append(body)
    if any("from distributed" in body for body in program):
        pytest.importorskip("distributed")
    if program:
        script = workdir / "page.py"
        script.write_text("\n".join(program))
        proc = subprocess.run([sys.executable, str(script)], cwd=workdir, env=env, capture_output=True,
                              text=True, timeout=300)
        assert proc.returncode == 0, f"{page_id(page)}:\n{proc.stdout}\n{proc.stderr}"
        for name in ("KAVRIL_PASSWORD", "KAVRIL_SECRET", "KAVRIL_SU_PASSWORD"):
            if name in env:
                assert env[name] not in proc.stdout + proc.stderr, f"{page_id(page)} shows {name}"
    for body in consoles:
        run_console(body, workdir, env)


# -- the reference

def public_modules():
    """kavril's modules whose names start with no underscore, the commands' aside."""
    package = ROOT / "src" / "kavril"
    names = set()
    for path in package.iterdir():
        if path.name.startswith("_"):
            continue
        if path.suffix in (".py", ".pyi"):  # a .pyi alone: the C module's stub
            names.add(path.stem)
        elif (path / "__init__.py").exists():
            names.add(path.name)
    return sorted({f"kavril.{name}" for name in names} - {"kavril.cli", "kavril.match"})


def public_names(module):
    mod = importlib.import_module(module)
    if hasattr(mod, "__all__"):
        return list(mod.__all__)
    # No __all__ (the C module): what it defines itself.
    return [name for name, value in vars(mod).items() if not name.startswith("_")
            and getattr(value, "__module__", module) == module and not isinstance(value, type(sys))]


def test_every_public_module_has_a_reference_page():
    pages_of = {m.group(1) for page in (DOCS / "reference").glob("*.md")
                for m in re.finditer(r"^\.\. kavril-module:: (\S+)$", page.read_text(), re.M)}
    assert set(public_modules()) <= pages_of
    assert "kavril.session" in pages_of and "kavril.patterns" in pages_of


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    """The site built once, as ./dev docs builds it: warnings are errors."""
    pytest.importorskip("sphinx")
    pytest.importorskip("myst_parser")
    out = tmp_path_factory.mktemp("site")
    proc = subprocess.run([sys.executable, "-m", "sphinx", "-b", "html", "-W", "--keep-going", "-n", "-q",
                           "-d", str(out / "doctrees"), str(DOCS), str(out / "html")],
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    return out / "html"


def inventory(site):
    """The names of the site's objects.inv: its first four lines are a header, the rest zlib."""
    data = (site / "objects.inv").read_bytes()
    body = zlib.decompress(data.split(b"\n", 4)[4]).decode()
    return {line.split(" ", 1)[0] for line in body.splitlines() if " py:" in line}


def test_every_public_name_has_a_reference_entry(site):
    entries = inventory(site)
    missing = [f"{module}.{name}" for module in public_modules() for name in public_names(module)
               if f"{module}.{name}" not in entries]
    assert not missing
    # The methods too, with their types from the stub.
    assert {"kavril.session.Session.run", "kavril.session.AsyncSession.configure",
            "kavril.watch.Watcher.feed", "kavril.fleet.Fleet.each"} <= entries
    page = (site / "reference" / "session.html").read_text()
    assert "max_output" in page and "ConfigResult" in page


def test_the_generated_tables_list_every_pattern_and_option(site):
    import kavril.error_patterns
    import kavril.host_patterns
    from kavril import cli, match

    tables = (site / "reference" / "pattern-tables.html").read_text()
    for name in [*kavril.host_patterns.KINDS, *kavril.error_patterns.ALL]:
        assert f">{name}<" in tables, name
    commands = (site / "reference" / "commands.html").read_text()
    for parser in (cli._parser(), match._parser()):
        for action in parser._actions:
            for option in action.option_strings:
                assert option in commands
    for option in ("--inventory", "--logs-back", "--file"):  # of a subcommand
        assert option in commands


def test_a_sample_that_does_not_match_stops_the_build(tmp_path):
    """A table's row is checked as it is written: a pattern changed so that
    the tests' sample no longer matches fails the build, naming both."""
    pytest.importorskip("sphinx")
    src = tmp_path / "src"
    src.mkdir()
    # The site's extension, with the core set's password text changed under it.
    (src / "conf.py").write_text(f"""
import sys
sys.path.insert(0, {str(DOCS / "_ext")!r})
import kavril_docs

real = kavril_docs.pattern_sets

def changed():
    sets = real()
    sets["core"] = [(n, r"^.*Password for nobody: ?$" if n == "password" else t) for n, t in sets["core"]]
    return sets

kavril_docs.pattern_sets = changed
extensions = ["kavril_docs"]
""")
    (src / "index.rst").write_text("Core\n====\n\n.. kavril-patterns:: core\n")
    proc = subprocess.run([sys.executable, "-m", "sphinx", "-b", "html", "-W", "-q", str(src), str(tmp_path / "out")],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode != 0
    assert "does not match" in proc.stderr and "Password for nobody" in proc.stderr
