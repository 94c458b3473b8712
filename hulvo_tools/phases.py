"""Makers of discrete phase-type service laws for hulvo.PhaseMultiserver.

A law is a pair (alpha, T): a service starts in phase j with alpha[j]; each
step a busy server in phase i moves to phase j with T[i][j] or finishes with
1 - sum(T[i]). P(S = k) = alpha T^(k-1) t for k >= 1.
"""
from __future__ import annotations

import math
from collections.abc import Mapping, Sequence

Law = tuple[list[float], list[list[float]]]

#: Where pmf() stops: the mass not yet ended is below this.
TAIL = 1e-12


def _probability(p: float, name: str, *, zero: bool = False) -> float:
    if not (0.0 <= p <= 1.0) or (p == 0.0 and not zero):
        raise ValueError(f"{name} must be in {'[0, 1]' if zero else '(0, 1]'}, got {p!r}")
    return float(p)


def geometric(p: float) -> Law:
    """P(S = k) = (1 - p)^(k - 1) p for k >= 1: one phase."""
    p = _probability(p, "p")
    return [1.0], [[1.0 - p]]


def negative_binomial(r: int, p: float) -> Law:
    """The steps up to the r-th success of chances p: r geometric phases in a row."""
    if r < 1:
        raise ValueError(f"r must be at least 1, got {r!r}")
    p = _probability(p, "p")
    alpha = [1.0] + [0.0] * (r - 1)
    T = [[0.0] * r for _ in range(r)]
    for i in range(r):
        T[i][i] = 1.0 - p
        if i + 1 < r:
            T[i][i + 1] = p
    return alpha, T


def mixture(parts: Sequence[tuple[float, Law]]) -> Law:
    """The law that is parts[i]'s with probability w_i (weights divided by their sum)."""
    total = math.fsum(w for w, _ in parts)
    if not parts or any(w < 0 for w, _ in parts) or not total > 0:
        raise ValueError("a mixture needs non-negative weights with a positive sum")
    m = sum(len(law[0]) for _, law in parts)
    alpha: list[float] = []
    T = [[0.0] * m for _ in range(m)]
    at = 0
    for w, (start, moves) in parts:
        alpha += [w / total * a for a in start]
        for i, row in enumerate(moves):
            T[at + i][at:at + len(row)] = [float(x) for x in row]
        at += len(start)
    return alpha, T


def from_pmf(pmf: Mapping[int, float]) -> Law:
    """The remaining-time chain of a pmf on 1, 2, ...: phase i has i steps to go."""
    total = math.fsum(pmf.values())
    if not pmf or min(pmf) < 1 or any(p < 0 for p in pmf.values()) or not total > 0:
        raise ValueError("a service pmf needs values >= 1 and non-negative probabilities with a positive sum")
    m = max(pmf)
    alpha = [pmf.get(i + 1, 0.0) / total for i in range(m)]
    T = [[1.0 if j == i - 1 else 0.0 for j in range(m)] for i in range(m)]
    return alpha, T


def pmf(law: Law, tail: float = TAIL) -> dict[int, float]:
    """P(S = k) from k = 1 until less than `tail` is left, normalised."""
    start, moves = law
    m = len(start)
    exits = [1.0 - math.fsum(row) for row in moves]
    x = [float(a) for a in start]
    out: dict[int, float] = {}
    left = math.fsum(x)
    k = 0
    while left > tail:
        k += 1
        ends = math.fsum(x[i] * exits[i] for i in range(m))
        if ends > 0:
            out[k] = ends
        x = [math.fsum(x[i] * moves[i][j] for i in range(m)) for j in range(m)]
        left = math.fsum(x)
        if k > 10**7:
            raise ValueError("the law does not end")
    total = math.fsum(out.values())
    return {key: p / total for key, p in out.items()}
