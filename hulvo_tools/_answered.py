"""Calls answered within the step they arrive in, exact from a station's state.

A station's step goes: departures (a busy server whose clock is at 1, or in
phase i with probability t_i = 1 - sum(T[i]), finishes), abandonment (every
entity still waiting leaves with abandonment_probability), arrivals (those
beyond capacity lost), then free servers take waiting entities, first come
first served. A call arriving in a step is answered within it when it is
admitted and a server is free for it once those already waiting have started:
with j servers busy after the departures and w' entities still waiting, the
step answers min(admitted, max(0, c - j - w')) of its calls. Its expectation
is summed here over the joint distribution of (j, w') that the state gives
and the arrivals pmf, with nothing sampled.
"""
from __future__ import annotations

import math
import operator
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

import hulvo

from ._pmf import as_pmf, binomial_array, log_factorials

if TYPE_CHECKING:
    import numpy as np

    FloatArray = np.ndarray[Any, np.dtype[np.float64]]
    IntArray = np.ndarray[Any, np.dtype[np.int64]]


class Answered:
    """The expected calls of one step: `offered` (the arrivals pmf's mean), `admitted` (not turned away by a
    full station) and `answered` (admitted and starting service within the step).

    `of_offered` = answered / offered is the service level counting a call
    turned away as not answered, the probability that a call offered in the
    step, picked at random, is answered within it: the one to plan with,
    since a busy signal is a call not answered. `of_admitted` = answered /
    admitted is the share of the calls that got a line; the two are equal
    without a capacity. Both are ratios of expectations (the long-run share
    over many steps or runs alike) and NaN where their denominator is 0.
    """

    __slots__ = ("offered", "admitted", "answered")

    def __init__(self, offered: float, admitted: float, answered: float) -> None:
        self.offered = offered
        self.admitted = admitted
        self.answered = answered

    @property
    def of_offered(self) -> float:
        return self.answered / self.offered if self.offered > 0.0 else math.nan

    @property
    def of_admitted(self) -> float:
        return self.answered / self.admitted if self.admitted > 0.0 else math.nan

    def __repr__(self) -> str:
        return f"Answered(offered={self.offered!r}, admitted={self.admitted!r}, answered={self.answered!r})"


class _BusyAndWaiting:
    """mass[j, w]: the state's probability of j busy servers after the departures and w entities waiting."""

    def __init__(self, busy: int, waiting: int) -> None:
        import numpy as np

        self.mass = np.zeros((busy + 1, waiting + 1))
        self.log_factorial = log_factorials(busy + waiting + 1)


def _after_departures(station: Any) -> _BusyAndWaiting:
    """mass[j, w] of the state now, departures done: every busy server of the state and its chance to finish."""
    import numpy as np

    if not isinstance(station, (hulvo.PhaseMultiserver, hulvo.ExactMultiserver, hulvo.StandardMultiserver)):
        raise TypeError(f"answered_within_step needs a station's own state (StandardMultiserver, ExactMultiserver "
                        f"or PhaseMultiserver), not {type(station).__name__}: a network's node also gets the "
                        f"entities routed to it, which its state does not say")
    state: Mapping[tuple[int, Any], float] = station.internal_state
    if isinstance(station, hulvo.PhaseMultiserver):
        return _phase_departures(station, state)
    if isinstance(station, hulvo.ExactMultiserver):
        table = _BusyAndWaiting(max((len(r) for _, r in state), default=0),
                                max((n - len(r) for n, r in state), default=0))
        for (n, clocks), p in state.items():
            table.mass[len(clocks) - sum(1 for r in clocks if r == 1), n - len(clocks)] += p
        return table
    # The representative server: min(c, n) busy, each finishing with P(R = 1 | N = n), independently.
    servers = max(0, operator.index(station.number_of_servers))  # a negative count is refused later
    of_count: dict[int, list[float]] = {}
    for (n, r), p in state.items():
        entry = of_count.setdefault(n, [0.0, 0.0])
        entry[0] += p
        if r == 1:
            entry[1] += p
    table = _BusyAndWaiting(min(servers, max(of_count, default=0)),
                            max((n - min(servers, n) for n in of_count), default=0))
    for n, (total, ending) in of_count.items():
        k = min(servers, n)
        departures = binomial_array(k, ending / total if total > 0.0 else 0.0, table.log_factorial)
        _add(table, k, departures, {n - k: total})
    return table


DENSE_LIMIT = 1 << 23
"""The most entries (8 bytes each) of the dense table of phase vectors the phase station's departures are
summed in at once; beyond it they are summed vector by vector, slower and in less memory."""


def _phase_departures(station: Any, state: Mapping[tuple[int, Any], float]) -> _BusyAndWaiting:
    """A busy server in phase i stays busy unless it finishes, with t_i, on its own: the busy servers left
    are the sum of one binomial per phase, whatever the count."""
    import numpy as np

    moves = station.service_phases[1]
    m = len(moves)
    keys = list(state)
    size = len(keys)
    p = np.fromiter(state.values(), dtype=np.float64, count=size)
    n = np.fromiter((key[0] for key in keys), dtype=np.int64, count=size)
    widths = {len(key[1]) for key in keys}
    if widths == {m}:
        vectors = np.array([key[1] for key in keys], dtype=np.int64).reshape(size, m)
    else:  # a state of fewer or more phases than the law's: the missing ones empty, the extra ones must be too
        vectors = np.zeros((size, max(widths | {m})), dtype=np.int64)
        for row, key in enumerate(keys):
            vectors[row, : len(key[1])] = key[1]
    if vectors[:, m:].any():
        raise ValueError(f"the state holds busy servers in a phase beyond the law's {m}")
    vectors = vectors[:, :m]
    waiting = n - vectors.sum(axis=1)
    table = _BusyAndWaiting(int(vectors.sum(axis=1).max(initial=0)), int(waiting.max(initial=0)))
    most = table.mass.shape[0] - 1
    # staying[i][k, r]: of k busy servers in phase i, r stay busy (t_i = 1 - the row's sum, added in
    # order, as the station takes it; 0 from a sum of 1 on).
    staying = []
    for row in moves:
        finish = 0.0 if sum(row) >= 1.0 else 1.0 - sum(row)
        pmfs = np.zeros((most + 1, most + 1))
        for k in range(most + 1):
            pmfs[k, : k + 1] = binomial_array(k, finish, table.log_factorial)[::-1]
        staying.append(pmfs)
    cells = (most + 1) ** m
    if cells > DENSE_LIMIT:
        _by_vector(table, vectors, waiting, p, staying)
        return table
    # A dense table over the phases' busy counts for a band of waiting counts at a time: the phases are
    # summed out one by one, each by a product with its binomials.
    band = max(1, DENSE_LIMIT // cells)
    for first in range(0, table.mass.shape[1], band):
        inside = (waiting >= first) & (waiting < first + band)
        if not inside.any():
            continue
        columns = min(band, table.mass.shape[1] - first)
        dense = np.zeros((most + 1,) * m + (columns,))
        np.add.at(dense, (*vectors[inside].T, waiting[inside] - first), p[inside])
        # left[j, k_i, ..., k_m, w]: j busy servers left in the phases done.
        left = np.tensordot(staying[0], dense, axes=([0], [0]))
        for i in range(1, m):
            stay = np.tensordot(staying[i], left, axes=([0], [1]))  # [r, j, k_(i+1), ..., w]
            left = np.zeros(stay.shape[1:])
            for r in range(most + 1):
                left[r:] += stay[r, : most + 1 - r]
        table.mass[:, first : first + columns] += left
    return table


def _by_vector(table: _BusyAndWaiting, vectors: IntArray, waiting: IntArray, p: FloatArray,
               staying: list[FloatArray]) -> None:
    """The busy servers left of each phase vector in turn, spread over its states' waiting counts."""
    import numpy as np

    unique, which = np.unique(vectors, axis=0, return_inverse=True)
    order = np.argsort(which.reshape(-1), kind="stable")
    ends = np.cumsum(np.bincount(which.reshape(-1), minlength=len(unique)))
    start = 0
    for vector, end in zip(unique, ends):
        members = order[start:end]
        start = int(end)
        left = np.ones(1)
        for i, busy in enumerate(vector):
            left = np.convolve(left, staying[i][busy, : busy + 1])
        np.add.at(table.mass, (np.arange(len(left))[:, None], waiting[members][None, :]), np.outer(left, p[members]))


def _add(table: _BusyAndWaiting, k: int, departures: FloatArray, waiting: Mapping[int, float]) -> None:
    """Adds the mass of `waiting` ({w: p}) with k busy servers, d of which finish with departures[d]."""
    import numpy as np

    columns = np.fromiter(waiting, dtype=np.int64, count=len(waiting))
    masses = np.fromiter(waiting.values(), dtype=np.float64, count=len(waiting))
    rows = k - np.arange(len(departures))
    table.mass[rows[:, None], columns[None, :]] += departures[:, None] * masses[None, :]


def _thinned(table: _BusyAndWaiting, p: float) -> FloatArray:
    """mass[j, w'] after every waiting entity has left with probability p, independently."""
    import numpy as np

    if p <= 0.0:
        return table.mass
    waiting = table.mass.shape[1] - 1
    staying = np.zeros((waiting + 1, waiting + 1))
    for w in range(waiting + 1):
        if table.mass[:, w].any():
            staying[w, : w + 1] = binomial_array(w, 1.0 - p, table.log_factorial)
    result: FloatArray = table.mass @ staying
    return result


def _arrivals(pmf: Mapping[Any, Any]) -> tuple[FloatArray, float]:
    """(G, E[A]) with G[x] = E[min(A, x)] for x = 0 .. max(A) + 1 (and beyond: E[A])."""
    import numpy as np

    checked = as_pmf(pmf)  # refuses a negative value
    last = max(checked, default=0)
    p = np.zeros(last + 1)
    for a, q in checked.items():
        p[a] = q
    survival = 1.0 - np.cumsum(p)  # P(A > x)
    survival[survival < 0.0] = 0.0
    return np.concatenate(([0.0], np.cumsum(survival))), math.fsum(a * q for a, q in checked.items())


def answered_within_step(station: Any, arrivals: Mapping[Any, Any] | None = None) -> Answered:
    """The calls of the step the station takes next, from its state now: expected offered, admitted and
    answered within the step (see Answered, whose `of_offered` is the service level).

    Exact for ExactMultiserver and PhaseMultiserver (the departures from
    every busy server's clock or phase, the waiting room, abandonment). For
    StandardMultiserver it follows that model's own step: min(c, N) busy
    servers each finishing with P(R = 1 | N), so it carries the
    representative server's approximation, as its pmf of N does. The
    arrivals are `arrivals` or else the station's number_of_arrivals_pmf:
    set it to the next step's before asking. The station is not changed. A
    network's node is refused (TypeError): its arrivals include entities
    routed from other nodes.
    """
    import numpy as np

    table = _after_departures(station)
    mass = _thinned(table, float(getattr(station, "abandonment_probability", 0.0)))
    total = float(mass.sum())
    if total > 0.0:
        mass = mass / total
    expected_min, offered = _arrivals(station.number_of_arrivals_pmf if arrivals is None else arrivals)
    servers = operator.index(station.number_of_servers)
    if servers < 0:
        raise ValueError(f"number_of_servers must be non-negative, not {servers}")
    capacity = operator.index(getattr(station, "capacity", -1))
    busy, waiting = np.indices(mass.shape)
    present = busy + waiting
    saturated = len(expected_min) - 1
    room = np.full(mass.shape, saturated) if capacity < 0 else np.clip(capacity - present, 0, saturated)
    free = np.clip(servers - present, 0, saturated)
    admitted = offered if capacity < 0 else min(offered, float((mass * expected_min[room]).sum()))
    answered = float((mass * expected_min[np.minimum(room, free)]).sum())
    return Answered(offered, admitted, min(answered, admitted))
