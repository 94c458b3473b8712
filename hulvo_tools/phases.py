"""Makers of discrete phase-type service laws for hulvo.PhaseMultiserver.

A law is a pair (alpha, T): a service starts in phase j with alpha[j]; each
step a busy server in phase i moves to phase j with T[i][j] or finishes with
1 - sum(T[i]). P(S = k) = alpha T^(k-1) t for k >= 1.
"""
from __future__ import annotations

import math
import operator
from collections.abc import Iterable, Mapping, Sequence
from typing import Any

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


class PhaseFit:
    """What fit() found: `law` (alpha, T), `log_likelihood` (sum of w_k log P(S = k) over the data's
    weights w_k: counts for durations, probabilities for a pmf), `tv` (total variation from pmf(law)
    to the data's pmf), `iterations` (EM steps taken), `converged` and `history` (the log-likelihood
    before each step and after the last; EM never lowers it)."""

    def __init__(self, law: Law, log_likelihood: float, tv: float, iterations: int, converged: bool,
                 history: list[float]) -> None:
        self.law = law
        self.log_likelihood = log_likelihood
        self.tv = tv
        self.iterations = iterations
        self.converged = converged
        self.history = history

    def __repr__(self) -> str:
        return (f"<PhaseFit: {len(self.law[0])} phases, log-likelihood {self.log_likelihood:.8g}, TV {self.tv:.3g},"
                f" {self.iterations} iterations{'' if self.converged else ', not converged'}>")


def _data_weights(data: Mapping[int, float] | Iterable[int]) -> dict[int, float]:
    """{duration: weight}: a pmf's probabilities, or the counts of observed durations."""
    weights: dict[int, float] = {}
    if isinstance(data, Mapping):
        for k, w in data.items():
            weights[operator.index(k)] = weights.get(operator.index(k), 0.0) + float(w)
    else:
        for k in data:
            weights[operator.index(k)] = weights.get(operator.index(k), 0.0) + 1.0
    weights = {k: w for k, w in weights.items() if w != 0.0}
    if not weights or any(not (w > 0 and math.isfinite(w)) for w in weights.values()):
        raise ValueError("fit() needs durations, or a pmf with finite non-negative probabilities and a positive sum")
    if min(weights) < 1:
        raise ValueError(f"a service lasts at least 1 step, but the data holds {min(weights)}")
    return weights


def _acyclic_start(m: int, mean_duration: float) -> Law:
    """Phases in a row, each left with a chance spread around 1 / mean, half of it to end and half to
    move on (equally to every later phase); a service may start in any phase."""
    alpha = [1.0 / m] * m
    T = [[0.0] * m for _ in range(m)]
    for i in range(m):
        leave = min(0.95, max(0.02, 2.0 ** (i - (m - 1) / 2) / mean_duration))
        T[i][i] = 1.0 - leave
        later = m - 1 - i
        for j in range(i + 1, m):
            T[i][j] = leave / 2 / later
    return alpha, T


def fit(data: Mapping[int, float] | Iterable[int], m: int, *, start: Law | None = None, max_iterations: int = 2000,
        tolerance: float = 1e-10) -> PhaseFit:
    """The acyclic discrete phase-type law of order m of maximum likelihood for `data`, by EM.

    data: a pmf {duration: probability} (durations >= 1) or the observed
    durations themselves (an iterable of ints). The law starts as m phases
    in a row (T upper triangular); EM keeps every zero entry of T zero, so
    the fitted law stays acyclic. `start` gives another first law, whose
    zeros are kept likewise. Stops when the log-likelihood gains less than
    `tolerance` times its size in a step, or after max_iterations (then
    converged is False). EM finds a local maximum; the TV reported tells how
    well it fits.
    """
    import numpy as np

    m = operator.index(m)
    if m < 1:
        raise ValueError(f"m must be at least 1, got {m!r}")
    weights = _data_weights(data)
    top = max(weights)
    w = np.zeros(top + 1)
    for k, weight in weights.items():
        w[k] = weight
    if start is None:
        start = _acyclic_start(m, math.fsum(k * x for k, x in weights.items()) / math.fsum(weights.values()))
    alpha = np.array(start[0], dtype=float)
    T = np.array(start[1], dtype=float).reshape(len(alpha), len(alpha))
    observed = np.flatnonzero(w)

    def expectations(alpha: Any, T: Any) -> tuple[float, Any, Any, Any]:
        t = 1.0 - T.sum(axis=1)
        f = np.empty((top + 1, len(alpha)))  # f[s] = alpha T^(s-1): in each phase at step s
        f[1] = alpha
        for s in range(2, top + 1):
            f[s] = f[s - 1] @ T
        likelihood = f[observed] @ t
        if np.any(likelihood <= 0.0):
            return -math.inf, None, None, None
        c = np.zeros(top + 1)
        c[observed] = w[observed] / likelihood
        # g[s] = sum over k > s of c_k T^(k-s-1) t: the weight of ending later, seen from step s.
        g = np.zeros((top + 1, len(alpha)))
        for s in range(top - 1, -1, -1):
            g[s] = c[s + 1] * t + T @ g[s + 1]
        moves = T * (f[1:top].T @ g[1:top])
        exits = t * (c[1:] @ f[1:])
        starts = alpha * g[0]
        return float(w[observed] @ np.log(likelihood)), starts, moves, exits

    history: list[float] = []
    converged = False
    iterations = 0
    while True:
        log_likelihood, starts, moves, exits = expectations(alpha, T)
        if not math.isfinite(log_likelihood):
            raise ValueError("the first law gives some observed duration probability 0")
        history.append(log_likelihood)
        if len(history) > 1 and log_likelihood - history[-2] <= tolerance * abs(log_likelihood):
            converged = True
            break
        if iterations == max_iterations:
            break
        iterations += 1
        alpha = starts / starts.sum()
        visits = moves.sum(axis=1) + exits
        kept = visits > 0
        T = np.where(kept[:, None], moves / np.where(kept, visits, 1.0)[:, None], T)
    law: Law = (alpha.tolist(), T.tolist())
    total = math.fsum(weights.values())
    fitted = pmf(law)
    tv = 0.5 * math.fsum(abs(fitted.get(k, 0.0) - weights.get(k, 0.0) / total) for k in fitted.keys() | weights.keys())
    return PhaseFit(law, log_likelihood, tv, iterations, converged, history)
