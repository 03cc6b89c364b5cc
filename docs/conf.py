# The site of kavril: Markdown pages (myst), the reference generated from
# the installed package and its stubs (_ext/kavril_docs.py), pictures drawn
# by graphviz at build time. Nothing is fetched: no intersphinx.
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent / "_ext"))

project = "kavril"
author = "the kavril developers"
copyright = "the kavril developers"

extensions = ["myst_parser", "sphinx.ext.graphviz", "kavril_docs"]
source_suffix = {".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build"]
myst_enable_extensions = ["colon_fence", "deflist"]
myst_heading_anchors = 3

html_theme = "furo"
html_title = "kavril"
html_static_path = []
graphviz_output_format = "svg"

# The signatures name the standard library's types, which no page of this
# site documents; a kavril name that does not resolve still fails the build.
nitpicky = True
nitpick_ignore_regex = [(r"py:.*", r"(?!kavril\.).*")]
python_use_unqualified_type_names = True
add_module_names = False
