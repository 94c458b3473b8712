"""Sphinx configuration of hulvo's documentation site.

Built with warnings as errors and without network access: no intersphinx,
no remote images. The guide's pages include sections of the README, marked
there with <!-- docs:NAME --> comments, so each fact has one source.
"""
from __future__ import annotations

import importlib.metadata
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "_ext"))

project = "hulvo"
author = "The hulvo developers"
copyright = "2026, The hulvo developers"
release = importlib.metadata.version("hulvo")
version = ".".join(release.split(".")[:2])

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "example_runs",
]
source_suffix = {".md": "markdown"}
# description.md is the package's long description on an index, not a page.
exclude_patterns = ["_build", "description.md"]
myst_enable_extensions = ["colon_fence"]

# The README's sections start at H2; the pages that are whole sections take
# their title from that heading.
suppress_warnings = ["myst.header"]

autodoc_member_order = "bysource"
autodoc_typehints = "description"
autodoc_default_options = {"members": True, "undoc-members": False}

html_theme = "pydata_sphinx_theme"
html_title = f"hulvo {release}"
html_theme_options = {
    "navigation_with_keys": False,
    "show_toc_level": 2,
}
html_show_sourcelink = False
