"""A forecast's results out of Python: plain data for JSON and back, and pandas frames."""
from __future__ import annotations

import math
import operator
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

from ._optional import require

if TYPE_CHECKING:
    from ._forecast import ForecastResult

FORMAT = "hulvo_tools.forecast"
VERSION = 1


def result_to_dict(result: ForecastResult) -> dict[str, Any]:
    """ForecastResult.to_dict(); see there."""
    return {
        "format": FORMAT,
        "version": VERSION,
        "pmfs": [[[n, p] for n, p in sorted(result.pmf(t).items())] for t in range(result.steps + 1)],
        "log_likelihood": result.log_likelihood,
        "observations": [[t, low, high] for t, (low, high) in sorted(result.observations.items())],
    }


def result_from_dict(data: Mapping[str, Any]) -> ForecastResult:
    """ForecastResult.from_dict(); see there."""
    from ._forecast import ForecastResult

    if data.get("format") != FORMAT or data.get("version") != VERSION:
        raise ValueError(f"not data of ForecastResult.to_dict (format {FORMAT!r}, version {VERSION})")
    rows = [{operator.index(n): float(p) for n, p in row} for row in data["pmfs"]]
    if not rows or not all(rows):
        raise ValueError("a forecast holds at least one step, each with a pmf")
    observed = {operator.index(t): (operator.index(low), operator.index(high)) for t, low, high in data["observations"]}
    if any(not 0 <= t < len(rows) for t in observed):
        raise ValueError(f"observations outside the steps 0 .. {len(rows) - 1}")
    log_likelihood = float(data["log_likelihood"])
    if math.isnan(log_likelihood):
        raise ValueError("the log-likelihood is NaN")
    return ForecastResult(rows, log_likelihood, observed)


def result_frame(result: ForecastResult, summary: bool, low_q: float, high_q: float) -> Any:
    """ForecastResult.to_frame(); see there."""
    pd = require("pandas", "to_frame()")
    if summary:
        low, high = result.band(low_q, high_q)
        observed = [result.observations.get(t) for t in range(result.steps + 1)]
        return pd.DataFrame({
            "step": range(result.steps + 1),
            "mean": result.mean(),
            "low": low,
            "high": high,
            "observed_low": pd.array([o[0] if o else None for o in observed], dtype="Int64"),
            "observed_high": pd.array([o[1] if o else None for o in observed], dtype="Int64"),
        })
    cells = [(t, n, p) for t in range(result.steps + 1) for n, p in sorted(result.pmf(t).items())]
    frame = pd.DataFrame(cells, columns=["step", "count", "probability"])
    return frame.astype({"step": "int64", "count": "int64", "probability": "float64"})
