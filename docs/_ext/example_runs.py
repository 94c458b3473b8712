"""The ``example-run`` directive: runs an example script at build time and shows what it printed and drew.

    ```{example-run} clinic_forecast.py
    :steps: 100
    :picture: clinic_forecast.png
    :alt: The pmf of N over the day as a heat map
    ```

The script runs once per build with ``--steps`` and ``--out`` set, its output
going to ``example-output/`` beside the HTML output directory; a failing run, or
a picture it does not write, fails the build.
"""
from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path
from typing import Any

from docutils import nodes
from docutils.parsers.rst import directives
from sphinx.application import Sphinx
from sphinx.util.docutils import SphinxDirective

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


class ExampleRun(SphinxDirective):
    required_arguments = 1
    option_spec = {"steps": directives.positive_int, "picture": directives.unchanged_required,
                   "alt": directives.unchanged}

    def run(self) -> list[nodes.Node]:
        script = EXAMPLES / self.arguments[0]
        if not script.is_file():
            raise self.error(f"no example {script}")
        out = Path(self.env.app.outdir).parent / "example-output" / script.stem
        out.mkdir(parents=True, exist_ok=True)
        args = [sys.executable, str(script), "--out", str(out)]
        if "steps" in self.options:
            args += ["--steps", str(self.options["steps"])]
        # Drawing needs no display; the runs' own files stay out of the source tree.
        env = {**os.environ, "MPLBACKEND": "Agg", "PYTHONDONTWRITEBYTECODE": "1"}
        result = subprocess.run(args, capture_output=True, text=True, cwd=out, env=env, timeout=600)
        if result.returncode != 0:
            raise self.error(f"{script.name} failed:\n{result.stderr}")
        self.env.note_dependency(str(script))
        self.env.note_dependency(str(EXAMPLES / "support.py"))
        printed = "\n".join(line for line in result.stdout.splitlines() if not line.startswith("wrote "))
        shown: list[nodes.Node] = [nodes.literal_block(printed, printed, language="text")]
        if "picture" in self.options:
            picture = out / self.options["picture"]
            if not picture.is_file():
                raise self.error(f"{script.name} wrote no {picture.name}:\n{result.stdout}")
            # A path relative to the page, so that Sphinx copies the picture into _images/.
            page_dir = Path(self.env.doc2path(self.env.docname)).parent
            uri = os.path.relpath(picture, page_dir)
            shown.insert(0, nodes.image(uri=uri, alt=self.options.get("alt", picture.stem)))
        return shown


def setup(app: Sphinx) -> dict[str, Any]:
    app.add_directive("example-run", ExampleRun)
    return {"version": "1", "parallel_read_safe": True, "parallel_write_safe": True}
