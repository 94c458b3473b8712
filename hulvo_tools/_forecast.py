"""Running a model forward: forecasts with time-varying parameters and observations, and stationary runs."""
from __future__ import annotations

import math
import operator
from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import TYPE_CHECKING, Any, Union, cast

import hulvo

from ._models import Node
from ._pmf import INT_MIN, model_int
from ._pmf import band as pmf_band
from ._pmf import mean as pmf_mean
from ._pmf import quantile as pmf_quantile

if TYPE_CHECKING:
    import numpy as np
    from matplotlib.axes import Axes

    FloatArray = np.ndarray[Any, np.dtype[np.float64]]
    IntArray = np.ndarray[Any, np.dtype[np.int64]]

PmfInput = Mapping[Any, Any]
ArrivalsInput = Union[PmfInput, Sequence[PmfInput], Callable[[int], PmfInput]]
ServersInput = Union[int, Sequence[int], Callable[[int], int]]
Observation = Union[int, tuple[int, int]]


def _plain(pmf: PmfInput, name: str) -> dict[int, float]:
    """NumPy keys and values as Python ints and floats; the values themselves are kept (hulvo normalises)."""
    return {model_int(k, f"a value of {name}"): float(v) for k, v in pmf.items()}


def _schedule(value: Any, steps: int, is_single: Callable[[Any], bool], name: str,
              convert: Callable[[Any, str], Any]) -> Callable[[int], Any] | None:
    """value at step t: one value for every step, value[t] of a sequence, or value(t), converted.

    One value and a sequence are converted (and so checked) before any step;
    what a function gives, at its step.
    """
    if value is None:
        return None
    if is_single(value):
        single = convert(value, name)
        return lambda t: single
    if callable(value):
        return lambda t: convert(value(t), f"{name} at step {t}")
    if isinstance(value, Sequence):
        if len(value) < steps:
            raise ValueError(f"{name} lists {len(value)} steps, fewer than the {steps} to run")
        converted = [convert(value[t], f"{name} at step {t}") for t in range(steps)]
        return converted.__getitem__
    raise TypeError(f"{name} must be a pmf, a sequence or a function of the step, not {type(value).__name__}")


def _observation(value: Any, t: int) -> tuple[int, int]:
    """(low, high) with low <= N < high, each an int the model holds as it is."""
    name = f"the observation after step {t}"
    if isinstance(value, tuple):
        low, high = value
        return model_int(low, name, INT_MIN), model_int(high, name, INT_MIN)
    v = model_int(value, name, INT_MIN)
    return v, v + 1


def _progress(steps: int, show: bool) -> Iterable[int]:
    if show:
        try:
            from tqdm.auto import tqdm  # type: ignore[import-untyped, unused-ignore]
        except ImportError:
            pass
        else:
            bar: Iterable[int] = tqdm(range(steps), desc="forecast", unit="step")
            return bar
    return range(steps)


class ForecastResult:
    """The pmfs of N of a forecast, one row per step.

    pmfs[t, i] is P(N = offset + i) after t steps (row 0: at the start); rows
    of observed steps hold the pmf after conditioning. log_likelihood is the
    sum over the observations of the log of their probability just before
    each was applied (0.0 without observations).
    """

    def __init__(self, rows: list[dict[int, float]], log_likelihood: float,
                 observed: dict[int, tuple[int, int]]) -> None:
        import numpy as np

        self.offset = min(min(r) for r in rows)
        width = max(max(r) for r in rows) - self.offset + 1
        self.pmfs: FloatArray = np.zeros((len(rows), width))
        for t, row in enumerate(rows):
            for n, p in row.items():
                self.pmfs[t, n - self.offset] = p
        self.log_likelihood = log_likelihood
        self.observations = observed
        self._rows = rows

    @property
    def steps(self) -> int:
        return len(self._rows) - 1

    def pmf(self, t: int) -> dict[int, float]:
        """The pmf of N after t steps as hulvo gave it."""
        return dict(self._rows[t])

    def counts(self) -> IntArray:
        """The count of each column: offset, offset + 1, ..."""
        import numpy as np

        return np.arange(self.offset, self.offset + self.pmfs.shape[1])

    def mean(self) -> FloatArray:
        """E[N] per step."""
        import numpy as np

        return np.array([pmf_mean(r) for r in self._rows])

    def quantile(self, q: float) -> IntArray:
        """The q-quantile of N per step (smallest n with P(N <= n) >= q)."""
        import numpy as np

        return np.array([pmf_quantile(r, q) for r in self._rows], dtype=np.int64)

    def band(self, low_q: float = 0.05, high_q: float = 0.95) -> tuple[IntArray, IntArray]:
        """The low_q- and high_q-quantiles of N per step (by default a central 90% band)."""
        import numpy as np

        pairs = [pmf_band(r, low_q, high_q) for r in self._rows]
        return np.array([p[0] for p in pairs], dtype=np.int64), np.array([p[1] for p in pairs], dtype=np.int64)

    def plot(self, ax: Axes | None = None, low_q: float = 0.05, high_q: float = 0.95,
             shown: float = 1e-4) -> Axes:
        """A heat map of P(N = n) over the steps (log colour scale from `shown`), with the mean and band.

        Draws into `ax` (a new figure's axes when None) and returns it; needs matplotlib.
        """
        import matplotlib.pyplot as plt
        import numpy as np
        from matplotlib.colors import LogNorm

        if ax is None:
            _, ax = plt.subplots(figsize=(9, 5), layout="constrained")
        grid = np.where(self.pmfs >= shown, self.pmfs, np.nan).T
        steps = np.arange(len(self._rows))
        image = ax.imshow(grid, origin="lower", aspect="auto", cmap="viridis", interpolation="nearest",
                          norm=LogNorm(vmin=shown, vmax=1.0),
                          extent=(-0.5, steps[-1] + 0.5, self.offset - 0.5, self.offset + grid.shape[0] - 0.5))
        ax.figure.colorbar(image, ax=ax, label="P(N = n)")
        low, high = self.band(low_q, high_q)
        ax.plot(steps, self.mean(), color="white", linewidth=2, label="mean")
        label = f"{low_q:g}..{high_q:g} quantiles"
        ax.step(steps, low, where="mid", color="orange", linestyle="--", label=label)
        ax.step(steps, high, where="mid", color="orange", linestyle="--")
        ax.set_xlabel("step")
        ax.set_ylabel("N")
        ax.legend(loc="upper right", facecolor="0.25", labelcolor="white")
        return ax


def forecast(model: Any, steps: int, arrivals: ArrivalsInput | None = None, servers: ServersInput | None = None,
             observations: Mapping[int, Observation] | None = None, progress: bool = False) -> ForecastResult:
    """Steps the model `steps` times and collects the pmf of N after each step.

    model: a station (StandardMultiserver or a type with its surface) or
    Node(network, i), for which the whole network steps. Steps are counted
    from the start of the forecast: t = 0 is the model as given.
    arrivals: None (keep the model's), one pmf, a sequence of pmfs (the t-th
    for the step from t to t + 1) or a function of t giving the pmf; NumPy
    keys and values are taken. servers: the same, with ints.
    observations: {t: n} (N = n) or {t: (low, high)} (low <= N < high),
    applied after step t (t = 0: to the model as given).
    progress: shows a tqdm bar when tqdm is installed.
    The model is left after the last step. An observation of probability 0
    raises ValueError and leaves the model at that step.
    hulvo keeps the low 32 bits of an int, so every int is checked first:
    servers and the values of arrivals must be in 0 .. 2**31 - 1, the bounds
    of observations in -2**31 .. 2**31 - 1; others raise ValueError before
    any step (what a function of t gives: at step t).
    """
    steps = operator.index(steps)
    if steps < 0:
        raise ValueError(f"steps must be non-negative, not {steps}")
    if isinstance(model, hulvo.StandardNetworkMultiserver):
        raise TypeError("forecast() follows one pmf of N: pass one node, hulvo_tools.Node(network, i)")
    arrivals_at = _schedule(arrivals, steps, lambda v: isinstance(v, Mapping), "arrivals", _plain)
    servers_at = _schedule(servers, steps, lambda v: hasattr(v, "__index__"), "servers", model_int)
    observed = {t: _observation(v, t) for t, v in ((operator.index(t), v) for t, v in (observations or {}).items())}
    late = [t for t in observed if not 0 <= t <= steps]
    if late:
        raise ValueError(f"observations at steps {sorted(late)} are outside 0 .. {steps}")

    log_likelihood = 0.0

    def observe(t: int) -> dict[int, float]:
        nonlocal log_likelihood
        pmf = model.get_number_of_entities_in_system_pmf()
        if t not in observed:
            return pmf  # type: ignore[no-any-return]
        low, high = observed[t]
        chance = math.fsum(p for n, p in pmf.items() if low <= n < high)
        if chance <= 0.0:
            raise ValueError(f"the observation {low} <= N < {high} after step {t} has probability 0")
        if high == low + 1:  # high may be 2**31, which only the value form holds
            model.apply_observation_value(low)
        else:
            model.apply_observation_range(low, high)
        log_likelihood += math.log(chance)
        return model.get_number_of_entities_in_system_pmf()  # type: ignore[no-any-return]

    rows = [observe(0)]
    for t in _progress(steps, progress):
        if arrivals_at is not None:
            model.number_of_arrivals_pmf = arrivals_at(t)
        if servers_at is not None:
            model.number_of_servers = servers_at(t)
        model.step()
        rows.append(observe(t + 1))
    return ForecastResult(rows, log_likelihood, observed)


def load(model: Any) -> float:
    """Mean arrivals per step over what the servers can serve per step: servers / mean service duration."""
    arrivals = pmf_mean(model.number_of_arrivals_pmf)
    capacity: float = model.number_of_servers / pmf_mean(model.service_duration_pmf)
    if capacity <= 0.0:
        return math.inf if arrivals > 0.0 else 0.0
    return arrivals / capacity


def _l1(a: Mapping[Any, float], b: Mapping[Any, float]) -> float:
    return math.fsum(abs(a.get(n, 0.0) - b.get(n, 0.0)) for n in a.keys() | b.keys())


def stationary(model: Any, tolerance: float = 1e-12, max_steps: int = 1_000_000,
               window: int | None = None) -> dict[int, float]:
    """Steps a station until its whole state has settled; returns the pmf of N there.

    The test looks at internal_state, every entry of the joint state (for
    ExactMultiserver every server's clock), not only at the pmf of N, which
    can stand still for a step while the clocks are far from settled. The
    run stops once the L1 change of the whole state has stayed below
    `tolerance` in each of `window` consecutive steps (by default the
    longest service duration, at least 10), so a state that pauses for less
    than a window and moves on is not taken for the stationary one.

    What that guarantees is the change per step, not the distance to the
    stationary pmf: where the changes shrink by a factor r per step (a slow
    chain, a load near 1) the pmf returned is about tolerance * r / (1 - r)
    from the limit in L1. ExactMultiserver's state is the distribution of
    a Markov chain (but for the tail rule's cuts), whose one-step change in
    L1 does not grow from one step to the next; for the representative
    server of StandardMultiserver no such rule is known, hence the window.

    Refuses, before any step, a model whose load (mean arrivals per step over
    servers / mean service duration) is 1 or more, which has no stationary
    pmf. Raises RuntimeError when max_steps pass first. The model is left
    where the run stopped.
    """
    if isinstance(model, (hulvo.StandardNetworkMultiserver, Node)) or not hasattr(model, "number_of_servers"):
        raise TypeError("stationary() runs one station; a network's nodes depend on each other's flows")
    if window is None:
        window = max(10, max(model.service_duration_pmf))
    window = operator.index(window)
    if window < 1:
        raise ValueError(f"window must be at least 1 step, not {window}")
    rho = load(model)
    if rho >= 1.0:
        raise ValueError(
            f"the model is unstable: load {rho:.4g} >= 1 (mean arrivals {pmf_mean(model.number_of_arrivals_pmf):.4g}"
            f" per step, {model.number_of_servers} servers, mean service {pmf_mean(model.service_duration_pmf):.4g}"
            " steps), so N grows without bound"
        )
    # The pmf of N changes by no more than the whole state (it is a sum of the state's entries), so
    # the state, far larger, is read only in steps where the pmf of N has changed by less than tolerance.
    pmf: dict[int, float] = model.get_number_of_entities_in_system_pmf()
    state: Mapping[Any, float] | None = None
    settled = 0
    for _ in range(max_steps):
        model.step()
        previous_pmf = pmf
        pmf = cast("dict[int, float]", model.get_number_of_entities_in_system_pmf())
        if _l1(pmf, previous_pmf) >= tolerance:
            state, settled = None, 0
            continue
        previous, state = state, model.internal_state
        settled = settled + 1 if previous is not None and _l1(state, previous) < tolerance else 0
        if settled >= window:
            return pmf
    raise RuntimeError(f"no stationary pmf within {max_steps} steps to a tolerance of {tolerance:g}")
