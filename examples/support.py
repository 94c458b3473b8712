"""What the examples share beyond hulvo_tools: their options and optional plotting."""
from __future__ import annotations

import argparse
import os
from pathlib import Path
from typing import Callable, NamedTuple


class Options(NamedTuple):
    steps: int
    out: Path


def parse_options(doc: str | None, default_steps: int) -> Options:
    """--steps (or HULVO_EXAMPLE_STEPS) and --out (default: next to the script)."""
    parser = argparse.ArgumentParser(description=(doc or "").split("\n\n")[0])
    parser.add_argument(
        "--steps",
        type=int,
        default=int(os.environ.get("HULVO_EXAMPLE_STEPS", default_steps)),
        help=f"number of time steps (default {default_steps}, or $HULVO_EXAMPLE_STEPS)",
    )
    parser.add_argument(
        "--out",
        type=Path,
        default=Path(__file__).resolve().parent,
        help="directory for the PNG (default: the examples folder)",
    )
    args = parser.parse_args()
    steps: int = args.steps
    out: Path = args.out
    if steps < 1:
        parser.error("--steps must be at least 1")
    return Options(steps, out)


def save_picture(out: Path, name: str, draw: Callable[[Path], None]) -> None:
    """Calls draw(path) for out/name when matplotlib is there, else prints a one-line note."""
    try:
        import matplotlib
    except ImportError:
        print("note: matplotlib is not installed (pip install 'hulvo[plot]'), so no PNG is written")
        return
    matplotlib.use("Agg")  # files only, no window
    out.mkdir(parents=True, exist_ok=True)
    path = out / name
    draw(path)
    print(f"wrote {path}")
