"""What the examples share: their options, pmf summaries and optional plotting."""
from __future__ import annotations

import argparse
import math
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


def poisson_pmf(rate: float, tail: float = 1e-12) -> dict[int, float]:
    """Poisson(rate) cut where the remaining mass is below `tail`; hulvo normalises."""
    pmf: dict[int, float] = {}
    p = math.exp(-rate)
    k, total = 0, 0.0
    while total < 1.0 - tail:
        pmf[k] = p
        total += p
        k += 1
        p *= rate / k
    return pmf


def mean(pmf: dict[int, float]) -> float:
    return sum(n * p for n, p in pmf.items())


def std(pmf: dict[int, float]) -> float:
    m = mean(pmf)
    return math.sqrt(max(0.0, sum((n - m) ** 2 * p for n, p in pmf.items())))


def quantile(pmf: dict[int, float], q: float) -> int:
    """Smallest n with P(N <= n) >= q."""
    total = 0.0
    for n in sorted(pmf):
        total += pmf[n]
        if total >= q:
            return n
    return max(pmf)


def band(pmf: dict[int, float], mass: float = 0.9) -> tuple[int, int]:
    """Central interval [low, high] holding at least `mass` of the pmf."""
    tail = (1.0 - mass) / 2
    return quantile(pmf, tail), quantile(pmf, 1.0 - tail)


def save_picture(out: Path, name: str, draw: Callable[[Path], None]) -> None:
    """Calls draw(path) for out/name when matplotlib is there, else prints a one-line note."""
    try:
        import matplotlib
    except ImportError:
        print("note: matplotlib is not installed (pip install .[plot]), so no PNG is written")
        return
    matplotlib.use("Agg")  # files only, no window
    out.mkdir(parents=True, exist_ok=True)
    path = out / name
    draw(path)
    print(f"wrote {path}")
