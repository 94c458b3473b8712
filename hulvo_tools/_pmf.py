"""Pmf makers, summaries of a pmf of N, and conversion into what hulvo accepts."""
from __future__ import annotations

import math
import numbers
import operator
from collections.abc import Callable, Iterable, Mapping
from typing import TYPE_CHECKING, Any, SupportsFloat, SupportsIndex

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

    FloatArray = np.ndarray[Any, np.dtype[np.float64]]

Pmf = dict[int, float]

TAIL = 1e-12
"""Mass a maker may cut off: less than TAIL / 2 at each end, the rest renormalised."""

_MAX_SUPPORT = 10_000_000

INT_MIN, INT_MAX = -(2**31), 2**31 - 1
"""The ints hulvo holds: it keeps the low 32 bits of any other, so 2**32 + 1 would be taken as 1."""


def model_int(value: object, name: str, low: int = 0) -> int:
    """value as an int that hulvo holds as it is (low .. 2**31 - 1); ValueError, naming it, otherwise."""
    if isinstance(value, (bool, float)) or not isinstance(value, SupportsIndex):
        raise TypeError(f"{name} must be an integer, not {value!r}")
    v = operator.index(value)
    if not low <= v <= INT_MAX:
        shown = "-2**31" if low == INT_MIN else str(low)
        raise ValueError(f"{name} must be in {shown} .. 2**31 - 1, the ints hulvo holds, not {v}")
    return v


def _normalised(weights: Mapping[int, float]) -> Pmf:
    total = math.fsum(weights.values())
    return {k: w / total for k, w in sorted(weights.items()) if w > 0.0}


def _cut(first: int, probabilities: list[float]) -> Pmf:
    """Drops from each end the values whose summed mass stays below TAIL / 2, then renormalises."""
    low, high = 0, len(probabilities) - 1
    dropped = 0.0
    while low < high and dropped + probabilities[low] < TAIL / 2:
        dropped += probabilities[low]
        low += 1
    dropped = 0.0
    while high > low and dropped + probabilities[high] < TAIL / 2:
        dropped += probabilities[high]
        high -= 1
    return _normalised({first + i: probabilities[i] for i in range(low, high + 1)})


def _check_probability(name: str, p: float) -> None:
    if not 0.0 <= p <= 1.0:
        raise ValueError(f"{name} must be between 0 and 1, not {p!r}")


def poisson(rate: float) -> Pmf:
    """Poisson(rate), cut where each dropped tail holds less than 5e-13 (1e-12 in all), renormalised."""
    if not (rate >= 0.0 and math.isfinite(rate)):
        raise ValueError(f"rate must be finite and non-negative, not {rate!r}")
    if rate == 0.0:
        return {0: 1.0}
    spread = int(40.0 * math.sqrt(rate) + 40.0)
    first = max(0, int(rate) - spread)
    last = int(rate) + spread
    if last > INT_MAX:
        raise ValueError(f"rate {rate!r} reaches values up to {last}, beyond the ints hulvo holds (2**31 - 1)")
    log_rate = math.log(rate)
    terms = [math.exp(k * log_rate - rate - math.lgamma(k + 1.0)) for k in range(first, last + 1)]
    return _cut(first, terms)


# Binomial(n, p) in two shapes: `binomial`, the maker (a trimmed dict), and
# `binomial_array` (the whole of 0 .. n as an array, for code that needs one
# for every n up to a bound). Both take each term as
# exp(log n! - log k! - log (n - k)! + k log p + (n - k) log(1 - p)), in that
# order, with all the mass at 0 or n where the law is certain. They differ in
# where log k! comes from: the maker asks lgamma for each (rounded once), the
# arrays read a table of running sums of log j (log_factorials, made once for
# every n up to its length), which differs from lgamma in the last bits from
# 2! on; so each keeps its own, and its numbers.


def _certain(n: int, p: float) -> int | None:
    """Where Binomial(n, p) holds all its mass when it is certain (n = 0, p at 0 or at 1), else None."""
    if p <= 0.0 or n == 0:
        return 0
    if p >= 1.0:
        return n
    return None


def binomial(n: int, p: float) -> Pmf:
    """Binomial(n, p), cut where each dropped tail holds less than 5e-13 (1e-12 in all), renormalised."""
    n = model_int(n, "n")
    _check_probability("p", p)
    certain = _certain(n, p)
    if certain is not None:
        return {certain: 1.0}
    log_p, log_q = math.log(p), math.log1p(-p)
    log_choose = math.lgamma(n + 1.0)
    terms = [math.exp(log_choose - math.lgamma(k + 1.0) - math.lgamma(n - k + 1.0) + k * log_p + (n - k) * log_q)
             for k in range(n + 1)]
    return _cut(0, terms)


def log_factorials(upto: int) -> FloatArray:
    """log k! for k = 0 .. upto, as running sums of log j: the table binomial_array reads."""
    import numpy as np

    return np.concatenate(([0.0], np.cumsum(np.log(np.arange(1, upto + 1, dtype=np.float64)))))


def binomial_array(n: int, p: float, log_factorial: FloatArray) -> FloatArray:
    """Binomial(n, p) over 0 .. n, untrimmed, from a table of log_factorials(at least n)."""
    import numpy as np

    certain = _certain(n, p)
    if certain is not None:
        out = np.zeros(n + 1)
        out[certain] = 1.0
        return out
    k = np.arange(n + 1)
    result: FloatArray = np.exp(log_factorial[n] - log_factorial[k] - log_factorial[n - k]
                                + k * math.log(p) + (n - k) * math.log1p(-p))
    return result


def geometric(p: float) -> Pmf:
    """P(K = k) = (1 - p)^(k - 1) p for k >= 1 (the trials up to the first success; a memoryless
    service duration that ends in each step with probability p), cut where the remaining mass is
    below 1e-12, renormalised."""
    _check_probability("p", p)
    if p == 0.0:
        raise ValueError("p must be above 0: a geometric duration with p = 0 never ends")
    if p == 1.0:
        return {1: 1.0}
    q = 1.0 - p
    length = math.ceil(math.log(TAIL) / math.log(q))
    if length > _MAX_SUPPORT:
        raise ValueError(f"p = {p!r} gives a support longer than {_MAX_SUPPORT} values")
    return _normalised({k: p * q ** (k - 1) for k in range(1, length + 1)})


def deterministic(k: int) -> Pmf:
    """The value k with probability 1 (nothing to cut)."""
    return {model_int(k, "k"): 1.0}


def uniform(low: int, high: int) -> Pmf:
    """Each of low, low + 1, ..., high (both included) with probability 1 / (high - low + 1)."""
    low, high = operator.index(low), operator.index(high)
    if not 0 <= low <= high:
        raise ValueError(f"need 0 <= low <= high, not low = {low}, high = {high}")
    model_int(high, "high")
    if high - low >= _MAX_SUPPORT:
        raise ValueError(f"low .. high spans {high - low + 1} values, more than {_MAX_SUPPORT}")
    return {k: 1.0 / (high - low + 1) for k in range(low, high + 1)}


def discretised(cdf: Callable[[float], float], step: float) -> Pmf:
    """A continuous duration with distribution function cdf, in whole steps of length `step`.

    P(K = k) = cdf(k step) - cdf((k - 1) step) for k >= 1: a duration that ends
    during the k-th step takes k steps (a duration of 0 counts as 1 step). Cut
    where the remaining mass 1 - cdf(k step) is below 1e-12, renormalised.
    """
    if not (step > 0.0 and math.isfinite(step)):
        raise ValueError(f"step must be finite and positive, not {step!r}")
    weights: dict[int, float] = {}
    previous = 0.0
    k = 0
    while 1.0 - previous >= TAIL:
        k += 1
        if k > _MAX_SUPPORT:
            raise ValueError(f"cdf does not reach 1 - 1e-12 within {_MAX_SUPPORT} steps")
        current = float(cdf(k * step))
        if not previous <= current <= 1.0:
            raise ValueError(f"cdf must be non-decreasing and at most 1; cdf({k * step!r}) = {current!r}")
        weights[k] = current - previous
        previous = current
    return _normalised(weights)


def _weight(value: object) -> float:
    if isinstance(value, bool) or not isinstance(value, (numbers.Real, SupportsFloat)):
        raise TypeError(f"a probability or count must be a real number, not {value!r}")
    w = float(value)
    if not (w >= 0.0 and math.isfinite(w)):
        raise ValueError(f"a probability or count must be finite and non-negative, not {value!r}")
    return w


def _key(value: object) -> int:
    return model_int(value, "a value of a pmf")


def as_pmf(weights: Mapping[Any, Any] | Iterable[tuple[Any, Any]]) -> Pmf:
    """A dict hulvo takes as it is meant: int keys, float probabilities summing to 1.

    Keys may be any integers (NumPy's included); values any non-negative real
    numbers (NumPy's included): probabilities, weights or counts, divided by
    their sum, so {0: 30, 1: 10, 2: 60} is 0.3, 0.1, 0.6. A collections.Counter
    works as it is. Zero values are dropped; an empty or all-zero input raises
    ValueError. Nothing is cut.
    """
    items = weights.items() if isinstance(weights, Mapping) else weights
    summed: dict[int, float] = {}
    for key, value in items:
        k, w = _key(key), _weight(value)
        summed[k] = summed.get(k, 0.0) + w
    if not any(w > 0.0 for w in summed.values()):
        raise ValueError("a pmf needs at least one value of positive probability")
    return _normalised(summed)


def from_counts(counts: Mapping[Any, Any] | Iterable[Any]) -> Pmf:
    """The pmf of observed counts: {value: count} (a Counter, say) or the observed values themselves.

    Each count is divided by the total (ints and NumPy numbers allowed); nothing is cut.
    """
    if isinstance(counts, Mapping):
        return as_pmf(counts)
    tally: dict[int, float] = {}
    for value in counts:
        k = _key(value)
        tally[k] = tally.get(k, 0.0) + 1.0
    return as_pmf(tally)


def from_array(array: npt.ArrayLike, offset: int = 0) -> Pmf:
    """A pmf from a 1-D array of probabilities or weights: array[i] is the weight of offset + i.

    Divided by the sum; zeros dropped; nothing is cut.
    """
    import numpy as np

    values = np.asarray(array, dtype=np.float64)
    if values.ndim != 1:
        raise ValueError(f"the array must be 1-D, not of shape {values.shape}")
    offset = _key(offset)
    return as_pmf((offset + i, w) for i, w in enumerate(values.tolist()))


def to_array(pmf: Mapping[int, float]) -> tuple[int, np.ndarray[Any, np.dtype[np.float64]]]:
    """(offset, probabilities): probabilities[i] is P(N = offset + i), from the smallest value to the largest."""
    import numpy as np

    if not pmf:
        raise ValueError("an empty pmf has no array")
    low, high = min(pmf), max(pmf)
    out = np.zeros(high - low + 1)
    for k, p in pmf.items():
        out[k - low] = p
    return low, out


def mean(pmf: Mapping[int, float]) -> float:
    """E[N], a Python float."""
    return math.fsum(n * p for n, p in pmf.items())


def variance(pmf: Mapping[int, float]) -> float:
    """Var[N] (never below 0)."""
    m = mean(pmf)
    return max(0.0, math.fsum((n - m) ** 2 * p for n, p in pmf.items()))


def quantile(pmf: Mapping[int, float], q: float) -> int:
    """The smallest n with P(N <= n) >= q (q in [0, 1]; q = 1 gives the largest value held)."""
    if not 0.0 <= q <= 1.0:
        raise ValueError(f"q must be between 0 and 1, not {q!r}")
    if not pmf:
        raise ValueError("an empty pmf has no quantile")
    total = 0.0
    for n in sorted(pmf):
        total += pmf[n]
        if total >= q:
            return operator.index(n)  # a Python int for NumPy keys too
    return operator.index(max(pmf))  # rounding may leave the total a hair below 1


def band(pmf: Mapping[int, float], low_q: float = 0.05, high_q: float = 0.95) -> tuple[int, int]:
    """(quantile(low_q), quantile(high_q)): the defaults give a central 90% band."""
    if low_q > high_q:
        raise ValueError(f"low_q must not be above high_q ({low_q!r} > {high_q!r})")
    return quantile(pmf, low_q), quantile(pmf, high_q)


def probability_of_waiting(pmf: Mapping[int, float], servers: int) -> float:
    """P(N >= servers): every server busy, so an arrival has to wait."""
    servers = operator.index(servers)
    return math.fsum(p for n, p in pmf.items() if n >= servers)


def probability_of_loss(station: Any) -> float:
    """The share of the last step's arrivals that found the station full: E[lost] / E[arrivals].

    Reads get_number_lost_pmf() and the arrivals pmf the station holds (the
    last step's, as forecast() and a loop that sets it before step() leave
    it). 0.0 for a type without a waiting room, which turns no one away.
    """
    lost = getattr(station, "get_number_lost_pmf", None)
    arriving = mean(station.number_of_arrivals_pmf)
    if lost is None or arriving <= 0.0:
        return 0.0
    return min(1.0, mean(lost()) / arriving)


def mean_abandoned(station: Any) -> float:
    """E[entities that gave up waiting in the last step] (get_number_abandoned_pmf()); 0.0 for a type without abandonment."""
    abandoned = getattr(station, "get_number_abandoned_pmf", None)
    return 0.0 if abandoned is None else mean(abandoned())


class ServiceLevel:
    """A station after a step. `waiting` = P(N >= servers): every server busy now, so a call arriving
    next waits (1 - waiting approximates the service level); `answered` = the share of the next step's
    calls answered within that step, exact from the state (answered_within_step(...).of_offered, a call
    turned away counting as not answered) and `answered_of_admitted` the same of the calls admitted (NaN
    for a network's node and where no call arrives); `lost` = probability_of_loss() and `abandoned` =
    mean_abandoned(), of the step just taken."""

    __slots__ = ("waiting", "lost", "abandoned", "answered", "answered_of_admitted")

    def __init__(self, waiting: float, lost: float, abandoned: float, answered: float = math.nan,
                 answered_of_admitted: float = math.nan) -> None:
        self.waiting = waiting
        self.lost = lost
        self.abandoned = abandoned
        self.answered = answered
        self.answered_of_admitted = answered_of_admitted

    def __repr__(self) -> str:
        return (f"ServiceLevel(waiting={self.waiting!r}, lost={self.lost!r}, abandoned={self.abandoned!r}, "
                f"answered={self.answered!r}, answered_of_admitted={self.answered_of_admitted!r})")


def service_level(station: Any, arrivals: Mapping[Any, Any] | None = None) -> ServiceLevel:
    """P(wait), the share of arrivals lost and the mean abandoned of a station (any of ours, or a Node) after a
    step, and the share of the next step's calls answered within it (with `arrivals`, or the station's
    arrivals pmf: see answered_within_step)."""
    import hulvo

    from ._answered import answered_within_step

    waiting = probability_of_waiting(station.get_number_of_entities_in_system_pmf(), station.number_of_servers)
    level = ServiceLevel(waiting, probability_of_loss(station), mean_abandoned(station))
    ours = isinstance(station, (hulvo.StandardMultiserver, hulvo.ExactMultiserver, hulvo.PhaseMultiserver))
    if ours and station.number_of_servers >= 0:  # a negative count, refused by step(), leaves it NaN
        answered = answered_within_step(station, arrivals)
        level.answered, level.answered_of_admitted = answered.of_offered, answered.of_admitted
    return level
