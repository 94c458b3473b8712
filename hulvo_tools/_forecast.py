"""Running a model forward: forecasts with time-varying parameters and observations, and stationary runs."""
from __future__ import annotations

import datetime
import math
import operator
from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import TYPE_CHECKING, Any, Union, cast, overload

import hulvo

from ._copying import copy_model
from ._models import NETWORK_TYPES, Network, Node
from ._optional import require
from ._plot import Kind, Start, plot_result
from ._result_data import result_frame, result_from_dict, result_to_dict
from ._pmf import INT_MIN, model_int
from ._pmf import band as pmf_band
from ._pmf import mean as pmf_mean
from ._pmf import quantile as pmf_quantile

if TYPE_CHECKING:
    import numpy as np
    from matplotlib.axes import Axes

    FloatArray = np.ndarray[Any, np.dtype[np.float64]]
    IntArray = np.ndarray[Any, np.dtype[np.int64]]

    from ._network_forecast import NetworkForecastResult, PerNode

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
        bar: Iterable[int] = require("tqdm.auto", "progress=True").tqdm(range(steps), desc="forecast", unit="step")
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

    @overload
    def mean(self) -> FloatArray: ...
    @overload
    def mean(self, t: int) -> float: ...

    def mean(self, t: int | None = None) -> FloatArray | float:
        """E[N] per step, or after step t alone as a Python float."""
        if t is not None:
            return pmf_mean(self._rows[t])
        import numpy as np

        return np.array([pmf_mean(r) for r in self._rows])

    @overload
    def quantile(self, q: float) -> IntArray: ...
    @overload
    def quantile(self, q: float, t: int) -> int: ...

    def quantile(self, q: float, t: int | None = None) -> IntArray | int:
        """The q-quantile of N per step (smallest n with P(N <= n) >= q), or after step t alone as an int."""
        if t is not None:
            return pmf_quantile(self._rows[t], q)
        import numpy as np

        return np.array([pmf_quantile(r, q) for r in self._rows], dtype=np.int64)

    @overload
    def band(self, low_q: float = ..., high_q: float = ...) -> tuple[IntArray, IntArray]: ...
    @overload
    def band(self, low_q: float = ..., high_q: float = ..., *, t: int) -> tuple[int, int]: ...

    def band(self, low_q: float = 0.05, high_q: float = 0.95, *,
             t: int | None = None) -> tuple[IntArray, IntArray] | tuple[int, int]:
        """The low_q- and high_q-quantiles of N per step (by default a central 90% band), or after step t alone as ints."""
        if t is not None:
            return pmf_band(self._rows[t], low_q, high_q)
        import numpy as np

        pairs = [pmf_band(r, low_q, high_q) for r in self._rows]
        return np.array([p[0] for p in pairs], dtype=np.int64), np.array([p[1] for p in pairs], dtype=np.int64)

    def __repr__(self) -> str:
        last = self._rows[-1]
        return (f"<ForecastResult: {self.steps} steps, N in {self.offset}..{self.offset + self.pmfs.shape[1] - 1},"
                f" mean {pmf_mean(last):.4g} at the end, {len(self.observations)} observations,"
                f" log-likelihood {self.log_likelihood:.6g}>")

    def to_dict(self) -> dict[str, Any]:
        """The pmfs, observations and log-likelihood as plain data; json.dumps keeps every bit."""
        return result_to_dict(self)

    @staticmethod
    def from_dict(data: Mapping[str, Any]) -> ForecastResult:
        """The ForecastResult that to_dict's data describes."""
        return result_from_dict(data)

    def to_frame(self, summary: bool = False, low_q: float = 0.05, high_q: float = 0.95) -> Any:
        """A pandas DataFrame (needs pandas: the frame extra).

        By default tidy: one row per step and count held, with the columns
        step, count and probability. summary=True: one row per step, with
        step, mean, low and high (the low_q- and high_q-quantiles) and the
        observation applied after that step, if any (observed_low <= N <
        observed_high; empty elsewhere).
        """
        return result_frame(self, summary, low_q, high_q)

    def plot(self, ax: Axes | None = None, low_q: float = 0.05, high_q: float = 0.95, shown: float = 1e-4, *,
             kind: Kind = "heatmap", start: Start | None = None, step_length: datetime.timedelta | None = None,
             title: str | None = None) -> Axes:
        """The forecast over the steps, with the mean, the low_q..high_q band and marks at the observations.

        kind "heatmap": P(N = n) as colours (log scale from `shown`) under the
        mean and band lines; "band": the mean line over a shaded band.
        start (a datetime, or a time of day) and step_length (a timedelta)
        put clock time on the x axis; title sets the title. Draws into `ax`
        (a new figure's axes when None) and returns it; needs matplotlib.
        """
        return plot_result(self, ax, kind, low_q, high_q, shown, start, step_length, title)


@overload
def forecast(model: Network, steps: int, arrivals: PerNode | None = ...,
             servers: PerNode | None = ..., observations: Mapping[int, Mapping[int, Observation]] | None = ...,
             progress: bool = ..., inplace: bool = ...) -> NetworkForecastResult: ...
@overload
def forecast(model: Any, steps: int, arrivals: ArrivalsInput | None = ..., servers: ServersInput | None = ...,
             observations: Mapping[int, Observation] | None = ..., progress: bool = ...,
             inplace: bool = ...) -> ForecastResult: ...


def forecast(model: Any, steps: int, arrivals: Any = None, servers: Any = None, observations: Any = None,
             progress: bool = False, inplace: bool = False) -> ForecastResult | NetworkForecastResult:
    """Steps the model `steps` times and collects the pmf of N after each step.

    model: a station (StandardMultiserver or a type with its surface) or
    Node(network, i), for which the whole network steps. Steps are counted
    from the start of the forecast: t = 0 is the model as given.
    A whole network (StandardNetworkMultiserver or ExactNetworkMultiserver) gives a
    NetworkForecastResult of every node's pmfs; its arrivals and servers
    are per node, {node: schedule} or one schedule (or None) per node, each
    schedule as below, and its observations {t: {node: value or (low, high)}}.
    arrivals: None (keep the model's), one pmf, a sequence of pmfs (the t-th
    for the step from t to t + 1) or a function of t giving the pmf; NumPy
    keys and values are taken. servers: the same, with ints.
    observations: {t: n} (N = n) or {t: (low, high)} (low <= N < high),
    applied after step t (t = 0: to the model as given).
    progress: shows a tqdm bar (the progress extra installs tqdm).
    inplace: False (the default) steps a copy and leaves `model` as it is;
    True steps `model` itself, which is left after the last step (after an
    observation of probability 0: at that step). An observation of
    probability 0 raises ValueError.
    hulvo keeps the low 32 bits of an int, so every int is checked first:
    servers and the values of arrivals must be in 0 .. 2**31 - 1, the bounds
    of observations in -2**31 .. 2**31 - 1; others raise ValueError before
    any step (what a function of t gives: at step t).
    """
    if isinstance(model, NETWORK_TYPES):
        from ._network_forecast import forecast_network

        return forecast_network(model, steps, arrivals, servers, observations, progress, inplace)
    steps = operator.index(steps)
    if steps < 0:
        raise ValueError(f"steps must be non-negative, not {steps}")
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

    step_range = _progress(steps, progress)  # before any work: tqdm may be missing
    if not inplace:
        model = copy_model(model)
    rows = [observe(0)]
    for t in step_range:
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


def _bounded(model: Any) -> bool:
    """Whether a waiting room or abandonment keeps N from growing without bound, whatever the load."""
    return bool(getattr(model, "capacity", -1) >= 0 or getattr(model, "abandonment_probability", 0.0) > 0.0)


def _l1(a: Mapping[Any, float], b: Mapping[Any, float]) -> float:
    return math.fsum(abs(a.get(n, 0.0) - b.get(n, 0.0)) for n in a.keys() | b.keys())


@overload
def stationary(model: Network, tolerance: float = ...,
               max_steps: int = ..., window: int | None = ...) -> list[dict[int, float]]: ...
@overload
def stationary(model: Any, tolerance: float = ..., max_steps: int = ...,
               window: int | None = ...) -> dict[int, float]: ...


def stationary(model: Any, tolerance: float = 1e-12, max_steps: int = 1_000_000,
               window: int | None = None) -> dict[int, float] | list[dict[int, float]]:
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

    A whole network steps until every node's state has settled so, and gives
    the pmfs of N in node order; each node's load comes from the traffic equations (the
    external arrivals plus what the routing brings from the other nodes).

    Refuses, before any step, a model whose load (mean arrivals per step over
    servers / mean service duration) is 1 or more, which has no stationary
    pmf, unless a capacity or abandonment (PhaseMultiserver) bounds N. Raises RuntimeError when max_steps pass first. The model is left
    where the run stopped.
    """
    if isinstance(model, NETWORK_TYPES):
        from ._network_forecast import stationary_network

        return stationary_network(model, tolerance, max_steps, window)
    if isinstance(model, Node) or not hasattr(model, "number_of_servers"):
        raise TypeError("stationary() runs a station or a whole network; a node depends on the other nodes' flows")
    if window is None:
        window = max(10, max(model.service_duration_pmf))
    window = operator.index(window)
    if window < 1:
        raise ValueError(f"window must be at least 1 step, not {window}")
    rho = load(model)
    if rho >= 1.0 and not _bounded(model):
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
