"""Weights that make the module store a given pmf bit for bit.

The module normalises every pmf it is given: it sums the weights in
ascending key order and divides each by that sum. A pmf read back from a
model usually does not sum to exactly 1.0 in floating point, so assigning it
as it is stores slightly different numbers. These functions search, for a
target pmf, weights w with fl(sum of w) == S and fl(w_i / S) == p_i for every
i, which the module then turns back into exactly p.

A joint state is held as the pmf of N and, for each n, the conditional pmf
of R given N = n; what scripts read is the rounded product of the two. The
conditional itself is not visible, so the search takes any conditional whose
rounded products equal the entries read (where two conditionals give the
same products, the next step may differ in the last bit). Where no weights
give back every entry, the pmf of N is still given back exactly and each
row of entries is closed by its largest weight, within about 1e-14.
"""
from __future__ import annotations

import math
import struct
from collections.abc import Sequence

_REACH = 3  # neighbouring floats looked at on each side of an estimate
# Totals tried, just above 1 (where every target has a weight dividing to it); each rounds the
# weights differently.
_SCALES = (1.0,) + tuple(1.0 + j * 2.0**-40 for j in range(1, 200))
# A simple pmf tries besides totals spread over [1, 2) (steps of the golden ratio), where the partial
# sums round at other places.
_SPREAD = tuple(1.0 + (j * (math.sqrt(5.0) - 1.0) / 2.0) % 1.0 for j in range(1, 400))
_MOVES = 400_000  # partial sums one search may keep over all its entries
_BEAM = 16  # partial sums kept after each entry
_FOLLOW = 6  # totals followed from each start
_TRIES = 4000  # totals a simple pmf may try ...
_WORK = 400_000  # ... or fewer, so that totals times entries stays within this
_STRICT_TRIES = 15  # totals tried for an exact state before settling for an exact pmf of N


def _neighbours(x: float) -> list[float]:
    out = [x]
    up = down = x
    for _ in range(_REACH):
        up = math.nextafter(up, math.inf)
        down = math.nextafter(down, 0.0)
        out += [up, down]
    return sorted(v for v in set(out) if v > 0.0)


def _sequential_sum(values: Sequence[float]) -> float:
    total = 0.0
    for v in values:
        total += v
    return total


def _by_distance(values: list[float], centre: float) -> list[float]:
    return sorted(values, key=lambda v: abs(v - centre))


def _hit_sum(choices: list[list[float]], start: list[int], target: float) -> list[float] | None:
    """Picks one value from each list of choices so that their sum, in order, is exactly target.

    Goes through the lists once, keeping every distinct partial sum that the
    rest can still bring to within reach of target (at most _BEAM of them,
    those nearest to the course to target), with the pick that made it;
    nearest to the estimate first where two picks give the same sum. No
    recursion: a pmf may hold far more entries than Python's recursion limit.
    """
    k = len(choices)
    order = [_by_distance(c, c[i]) for c, i in zip(choices, start)]
    low_rest = [0.0] * (k + 1)
    high_rest = [0.0] * (k + 1)
    for j in range(k - 1, -1, -1):
        low_rest[j] = low_rest[j + 1] + min(choices[j])
        high_rest[j] = high_rest[j + 1] + max(choices[j])
    slack = (k + 2) * math.ulp(target)
    beam = max(4, min(_BEAM, _MOVES // max(k, 1)))
    layers: list[dict[float, tuple[float, float]]] = []
    sums = [0.0]
    for j in range(k):
        reached: dict[float, tuple[float, float]] = {}
        for total in sums:
            for v in order[j]:
                reached.setdefault(total + v, (total, v))
        low, high = target - high_rest[j + 1] - slack, target - low_rest[j + 1] + slack
        course = target - (low_rest[j + 1] + high_rest[j + 1]) / 2
        sums = sorted((t for t in reached if low <= t <= high), key=lambda t: abs(t - course))[:beam]
        if not sums:
            return None
        layers.append(reached)
    if target not in sums:
        return None
    picked = []
    total = target
    for reached in reversed(layers):
        total, v = reached[total]
        picked.append(v)
    return picked[::-1]


def _dividing_to(targets: Sequence[frozenset[float]], estimate: Sequence[float], total: float) -> list[list[float]] | None:
    """For each i, the floats w near estimate[i] with fl(w / total) in targets[i]."""
    choices = []
    for wanted, guess in zip(targets, estimate):
        fits = [w for w in _neighbours(guess) if w / total in wanted]
        if not fits:
            return None
        choices.append(fits)
    return choices


def _nearest(choices: list[list[float]], estimate: Sequence[float]) -> list[int]:
    return [min(range(len(c)), key=lambda i: abs(c[i] - e)) for c, e in zip(choices, estimate)]


def weights_summing_to(targets: Sequence[frozenset[float]], total: float) -> list[float] | None:
    """Weights w, summing in order to exactly total, with fl(w_i / total) in targets[i]."""
    return _weights_near(targets, total)[0]


def _weights_near(targets: Sequence[frozenset[float]], total: float) -> tuple[list[float] | None, float | None]:
    """weights_summing_to's weights, and the sum in order of the weights nearest to each estimate (None
    where some target has no weight dividing to it)."""
    estimate = [min(t) * total for t in targets]
    choices = _dividing_to(targets, estimate, total)
    if choices is None:
        return None, None
    start = _nearest(choices, estimate)
    return _hit_sum(choices, start, total), _sequential_sum([c[i] for c, i in zip(choices, start)])


def simple_weights(pmf: Sequence[float]) -> list[float] | None:
    """Weights from which the module stores exactly `pmf` (in ascending key order), or None.

    Tries totals near 1, then totals spread over [1, 2). From each it also
    follows total <- the sum of the weights it gives: moving the total by a
    few ulps leaves most weights as they are, so that lands next to a total
    that the weights sum to, where the rounding of the partial sums is off
    by many ulps (as for a uniform pmf of 2,000 values).
    """
    if _sequential_sum(pmf) == 1.0:
        return list(pmf)
    targets = [frozenset([p]) for p in pmf]
    tries = max(_FOLLOW, min(_TRIES, _WORK // len(pmf)))
    for start in _SCALES + _SPREAD:
        total: float | None = start
        for _ in range(_FOLLOW):
            if total is None or not 0.5 <= total < 2.0 or tries <= 0:
                break
            tries -= 1
            found, following = _weights_near(targets, total)
            if found is not None:
                return [w / 2 for w in found]  # below 1, where the module counts weights as they are
            total = None if following == total else following
        if tries <= 0:
            break
    return None


def _conditionals(mass: float, entries: Sequence[float]) -> list[frozenset[float]] | None:
    """For each entry q, the floats c with fl(mass * c) == q."""
    out = []
    for q in entries:
        fits = frozenset(c for c in _neighbours(q / mass) if c <= 1.0 and mass * c == q)
        if not fits:
            return None
        out.append(fits)
    return out


def _bits(x: float) -> int:
    bits: int = struct.unpack("<q", struct.pack("<d", x))[0]
    return bits


def _float(bits: int) -> float:
    value: float = struct.unpack("<d", struct.pack("<q", bits))[0]
    return value


def _closing_row(conditional: Sequence[frozenset[float]], total: float) -> list[float] | None:
    """Weights summing in order to exactly total, the largest one closing the sum; None if none does.

    The ordered sum grows with each weight, so the closing weight is found by
    bisection over the bit patterns of the positive floats.
    """
    row = [min(c) * total for c in conditional]
    for j in sorted(range(len(row)), key=lambda i: -row[i]):
        low, high = _bits(row[j] / 2), _bits(row[j] * 2)
        while low < high:
            middle = (low + high) // 2
            if _sequential_sum(row[:j] + [_float(middle)] + row[j + 1:]) < total:
                low = middle + 1
            else:
                high = middle
        candidate = row[:j] + [_float(low)] + row[j + 1:]
        if _sequential_sum(candidate) == total:
            return candidate
    return None


def joint_weights(marginal: Sequence[float], entries: Sequence[Sequence[float]]) -> tuple[list[list[float]], bool] | None:
    """Weights for a joint state whose pmf of N is `marginal` and whose read entries are `entries`.

    entries[i] lists the entries of the i-th count in ascending r. Returns
    the weights in the same shape and whether the entries come back exactly
    (the pmf of N always does), or None when no weights were found.
    """
    conditionals = []
    for mass, row in zip(marginal, entries):
        c = _conditionals(mass, row)
        if c is None:
            return None
        conditionals.append(c)
    # First totals whose every row comes back exactly, then any total that keeps the pmf of N.
    for strict in (True, False):
        for scale in _SCALES[:_STRICT_TRIES] if strict else _SCALES:
            found = _joint_at(marginal, conditionals, scale, strict)
            if found is not None:
                return found
    return None


def _joint_at(marginal: Sequence[float], conditionals: list[list[frozenset[float]]], scale: float,
              strict: bool) -> tuple[list[list[float]], bool] | None:
    estimate = [m * scale for m in marginal]
    options = _dividing_to([frozenset([m]) for m in marginal], estimate, scale)
    if options is None:
        return None
    exact: dict[tuple[int, float], list[float]] = {}
    preferred = []
    for i, (masses, c) in enumerate(zip(options, conditionals)):
        for mass in masses:
            row = weights_summing_to(c, mass)
            if row is not None:
                exact[i, mass] = row
        fitting = [mass for mass in masses if (i, mass) in exact]
        if strict and not fitting:
            return None
        preferred.append(fitting or masses)
    chosen = _hit_sum(preferred, _nearest(preferred, estimate), scale)
    if chosen is None and not strict:
        chosen = _hit_sum(options, _nearest(options, estimate), scale)
    if chosen is None:
        return None
    rows = [exact.get((i, mass)) or _closing_row(c, mass) for i, (mass, c) in enumerate(zip(chosen, conditionals))]
    if any(row is None for row in rows):
        return None
    halved = [[w / 2 for w in row] for row in rows if row is not None]
    return halved, all((i, mass) in exact for i, mass in enumerate(chosen))
