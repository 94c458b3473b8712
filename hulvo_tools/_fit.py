"""Fitting a model's parameters to observed counts by maximum likelihood, with profile-likelihood intervals."""
from __future__ import annotations

import math
import operator
from collections.abc import Callable, Mapping, Sequence
from typing import Any, Union

from ._forecast import Observation, forecast
from ._optional import require

Observations = Union[Mapping[int, Observation], Sequence[Mapping[int, Observation]]]


class FitResult:
    """What fit() found: params (the maximum-likelihood estimates), log_likelihood (its value there),
    standard_errors (from the observed information; NaN where it is not defined), conf_int() and summary()."""

    def __init__(self, params: dict[str, float], log_likelihood: float, standard_errors: dict[str, float],
                 bounds: dict[str, tuple[float, float]], log_likelihood_at: Callable[[dict[str, float]], float],
                 evaluations: int) -> None:
        self.params = params
        self.log_likelihood = log_likelihood
        self.standard_errors = standard_errors
        self.bounds = bounds
        self.evaluations = evaluations
        self._at = log_likelihood_at
        self._intervals: dict[float, dict[str, tuple[float, float]]] = {}

    def profile(self, name: str, value: float) -> float:
        """The profile log-likelihood: the largest log-likelihood with parameter `name` held at `value`."""
        others = [p for p in self.params if p != name]
        if not others:
            return self._at({name: value})
        fixed = {name: value}
        optimize = require("scipy.optimize", "fit()")
        if len(others) == 1:
            (other,) = others
            low, high = self.bounds[other]
            found = optimize.minimize_scalar(lambda v: -self._at({**fixed, other: float(v)}), bounds=(low, high),
                                             method="bounded", options={"xatol": 1e-4 * (high - low)})
        else:
            found = optimize.minimize(lambda x: -self._at({**fixed, **dict(zip(others, map(float, x)))}),
                                      [self.params[p] for p in others], method="Nelder-Mead",
                                      bounds=[self.bounds[p] for p in others])
        return -float(found.fun)

    def log_likelihood_of(self, values: Mapping[str, float]) -> float:
        """The log-likelihood of the observations for other parameter values (every parameter named)."""
        if set(values) != set(self.params):
            raise ValueError(f"name every parameter, {sorted(self.params)}, not {sorted(values)}")
        return self._at({n: float(values[n]) for n in self.params})

    def conf_int(self, level: float = 0.95) -> dict[str, tuple[float, float]]:
        """{name: (low, high)}: the values whose profile log-likelihood is within chi2(1).ppf(level) / 2 of the
        maximum (the likelihood-ratio interval). An end that reaches a parameter's bound is that bound."""
        if not 0.0 < level < 1.0:
            raise ValueError(f"level must be between 0 and 1, not {level!r}")
        if level not in self._intervals:
            stats = require("scipy.stats", "fit()")
            optimize = require("scipy.optimize", "fit()")
            drop = float(stats.chi2.ppf(level, 1)) / 2.0
            out = {}
            for name, best in self.params.items():
                low, high = self.bounds[name]

                def gap(v: float, name: str = name) -> float:
                    below = self.profile(name, v) - (self.log_likelihood - drop)
                    return -1.0 if math.isinf(below) else below

                ends = []
                for bound in (low, high):
                    if bound == best or gap(bound) >= 0.0:
                        ends.append(bound)
                    else:
                        ends.append(float(optimize.brentq(gap, min(best, bound), max(best, bound),
                                                          xtol=1e-6 * (high - low), rtol=1e-8)))
                out[name] = (ends[0], ends[1])
            self._intervals[level] = out
        return dict(self._intervals[level])

    def summary(self, level: float = 0.95) -> str:
        """A table: each parameter's estimate, standard error and interval, and the log-likelihood."""
        intervals = self.conf_int(level)
        width = max(len("parameter"), *(len(n) for n in self.params))
        lines = [f"{'parameter':<{width}}  {'estimate':>12}  {'std. error':>12}  {f'{level:.0%} interval':>27}"]
        for name, value in self.params.items():
            low, high = intervals[name]
            lines.append(f"{name:<{width}}  {value:12.6g}  {self.standard_errors[name]:12.4g}  "
                         f"{low:12.6g} .. {high:<12.6g}".rstrip())
        lines.append(f"log-likelihood {self.log_likelihood:.6f} after {self.evaluations} forecasts")
        return "\n".join(lines)

    def __repr__(self) -> str:
        shown = ", ".join(f"{n}={v:.6g}" for n, v in self.params.items())
        return f"<FitResult: {shown}; log-likelihood {self.log_likelihood:.6g}>"


def _bounds(params: Mapping[str, tuple[float, float]]) -> dict[str, tuple[float, float]]:
    if not params:
        raise ValueError("params names at least one parameter with its bounds, {name: (low, high)}")
    out = {}
    for name, pair in params.items():
        low, high = (float(b) for b in pair)
        if not (math.isfinite(low) and math.isfinite(high) and low < high):
            raise ValueError(f"params[{name!r}]: the bounds must be finite with low < high, not {pair!r}")
        out[name] = (low, high)
    return out


def fit(build: Callable[..., Any], observations: Observations, steps: int | None = None,
        params: Mapping[str, tuple[float, float]] | None = None, start: Mapping[str, float] | None = None,
        arrivals: Any = None, servers: Any = None, method: str | None = None) -> FitResult:
    """The parameters that make the observations most likely, and how well the data pin them down.

    ``build(**values)`` turns parameter values into a new model (a station or
    Node, as forecast() takes); params gives each parameter's bounds
    {name: (low, high)}, start the first guess (default: the middle of the
    bounds). observations: {t: value or (low, high)} as forecast() takes
    them, or a list of such dicts for independent runs of the model from its
    start, whose log-likelihoods add. The log-likelihood of values is that
    of ``forecast(build(**values), steps, arrivals, servers, observations)``
    (steps: by default the last observed step); an observation of
    probability 0 makes it minus infinity. One parameter is found by
    SciPy's bounded scalar search, several by `method` (default
    Nelder-Mead) of scipy.optimize.minimize within the bounds. Needs SciPy
    (the fit extra).
    """
    import numpy as np

    optimize = require("scipy.optimize", "fit()")
    bounds = _bounds(params or {})
    names = list(bounds)
    runs = [observations] if isinstance(observations, Mapping) else list(observations)
    if not runs or not all(isinstance(r, Mapping) and r for r in runs):
        raise ValueError("observations: {t: value or (low, high)}, or a list of such dicts, none empty")
    horizon = max(operator.index(t) for r in runs for t in r) if steps is None else operator.index(steps)
    first = {n: float(start[n]) if start and n in start else sum(bounds[n]) / 2 for n in names}
    for n, v in first.items():
        if not bounds[n][0] <= v <= bounds[n][1]:
            raise ValueError(f"start[{n!r}] = {v!r} is outside the bounds {bounds[n]}")
    evaluations = [0]

    def log_likelihood(values: dict[str, float]) -> float:
        total = 0.0
        for run in runs:
            evaluations[0] += 1
            try:
                result = forecast(build(**values), horizon, arrivals, servers, run, inplace=True)
            except ValueError as error:
                if "has probability 0" not in str(error):
                    raise
                return -math.inf
            total += result.log_likelihood
        return total

    def negative(x: Sequence[float]) -> float:
        return -log_likelihood(dict(zip(names, map(float, x))))

    if len(names) == 1:
        low, high = bounds[names[0]]
        found = optimize.minimize_scalar(lambda v: negative([v]), bounds=(low, high), method="bounded",
                                         options={"xatol": 1e-7 * (high - low)})
        best = {names[0]: float(found.x)}
    else:
        found = optimize.minimize(negative, [first[n] for n in names], method=method or "Nelder-Mead",
                                  bounds=[bounds[n] for n in names],
                                  options={"xatol": 1e-7, "fatol": 1e-9, "maxiter": 2000 * len(names)}
                                  if (method or "Nelder-Mead") == "Nelder-Mead" else None)
        best = {n: float(v) for n, v in zip(names, found.x)}
    top = log_likelihood(best)
    if math.isinf(top):
        raise ValueError("every value tried makes some observation impossible (probability 0)")
    errors = _standard_errors(log_likelihood, best, bounds, np)
    return FitResult(best, top, errors, bounds, log_likelihood, evaluations[0])


def _standard_errors(log_likelihood: Callable[[dict[str, float]], float], best: dict[str, float],
                     bounds: dict[str, tuple[float, float]], np: Any) -> dict[str, float]:
    """sqrt of the diagonal of the inverse observed information, by central differences; NaN where the
    estimate is within a difference step of a bound or the information is not positive definite."""
    names = list(best)
    steps = {n: 1e-4 * (bounds[n][1] - bounds[n][0]) for n in names}
    nan = {n: math.nan for n in names}
    if any(not bounds[n][0] + 2 * steps[n] <= best[n] <= bounds[n][1] - 2 * steps[n] for n in names):
        return nan

    def at(moves: dict[str, float]) -> float:
        return log_likelihood({n: best[n] + moves.get(n, 0.0) * steps[n] for n in names})

    centre = at({})
    k = len(names)
    hessian = np.zeros((k, k))
    for i, a in enumerate(names):
        hessian[i, i] = (at({a: 1}) - 2 * centre + at({a: -1})) / steps[a] ** 2
        for j in range(i):
            b = names[j]
            mixed = (at({a: 1, b: 1}) - at({a: 1, b: -1}) - at({a: -1, b: 1}) + at({a: -1, b: -1}))
            hessian[i, j] = hessian[j, i] = mixed / (4 * steps[a] * steps[b])
    if not np.all(np.isfinite(hessian)):
        return nan
    information = -hessian
    if np.any(np.linalg.eigvalsh(information) <= 0.0):
        return nan
    covariance = np.linalg.inv(information)
    return {n: float(math.sqrt(covariance[i, i])) for i, n in enumerate(names)}
