"""Sphinx configuration of the Kinetra documentation site.

Builds offline from Debian's packages: Sphinx with MyST for the Markdown
pages, Breathe over Doxygen's XML for include/kinetra.h, autodoc for the
Python package (imported from bindings/python/src; it loads the native
library only when a Platform is made, so nothing native is needed here), and
docs/_ext/csharp_doc.py for Kinetra.Net's XML documentation comments.
"""

import os
import re
import subprocess
import sys

DOCS = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(DOCS)
sys.path.insert(0, os.path.join(SOURCE, "bindings", "python", "src"))
sys.path.insert(0, os.path.join(DOCS, "_ext"))


def _project_version() -> str:
    with open(os.path.join(SOURCE, "CMakeLists.txt"), encoding="utf-8") as f:
        found = re.search(r"project\(\s*Kinetra\s+VERSION\s+([0-9.]+)", f.read())
    if not found:
        raise RuntimeError("no project(Kinetra VERSION ...) in CMakeLists.txt")
    return found.group(1)


project = "Kinetra"
author = "The Kinetra developers"
copyright = "2026, The Kinetra developers"
version = release = _project_version()

extensions = [
    "myst_parser",
    "breathe",
    "sphinx.ext.autodoc",
    "csharp_doc",
]
source_suffix = {".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build", "package-readme.md"]
myst_heading_anchors = 3
myst_enable_extensions = ["colon_fence", "deflist"]
suppress_warnings = []
nitpicky = False

html_theme = "alabaster"
html_title = "Kinetra %s" % version
html_theme_options = {"description": "Drive a three-axis platform over a serial port"}
html_static_path = []

autodoc_member_order = "bysource"
autodoc_typehints = "description"
autodoc_default_options = {"members": True, "show-inheritance": True}

breathe_default_project = "kinetra"
breathe_domain_by_extension = {"h": "c"}
breathe_default_members = ("members",)

csharp_doc_sources = os.path.join(SOURCE, "bindings", "dotnet", "src", "Kinetra.Net")


def _run_doxygen(app) -> None:
    out = os.path.join(app.doctreedir, "doxygen")
    os.makedirs(out, exist_ok=True)
    env = dict(os.environ, KINETRA_SOURCE=SOURCE, KINETRA_DOXYGEN_OUT=out)
    done = subprocess.run(["doxygen", os.path.join(DOCS, "Doxyfile")], cwd=DOCS, env=env,
                          capture_output=True, text=True)
    if done.returncode != 0 or done.stderr.strip():
        raise RuntimeError("doxygen failed on include/kinetra.h:\n" + done.stderr + done.stdout)
    app.config.breathe_projects = {"kinetra": os.path.join(out, "xml")}


def setup(app):
    app.connect("builder-inited", _run_doxygen)
