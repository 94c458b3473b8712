"""Pictures of a forecast: a heat map of the pmfs or a mean with its band, over steps or clock time."""
from __future__ import annotations

import datetime
from typing import TYPE_CHECKING, Any, Literal

from ._optional import require

if TYPE_CHECKING:
    from matplotlib.axes import Axes

    from ._forecast import ForecastResult

Kind = Literal["heatmap", "band"]
Start = datetime.datetime | datetime.time


def _clock(start: Start | None,
           step_length: datetime.timedelta | None) -> tuple[datetime.datetime, datetime.timedelta] | None:
    """The date and time of step 0 and the length of a step, or None to count steps."""
    if start is None and step_length is None:
        return None
    if start is None or step_length is None:
        raise ValueError("a clock-time axis needs both start (a datetime or a time of day) and step_length (a timedelta)")
    if not isinstance(step_length, datetime.timedelta) or step_length <= datetime.timedelta(0):
        raise ValueError(f"step_length must be a positive timedelta, not {step_length!r}")
    if isinstance(start, datetime.datetime):
        return start, step_length
    if isinstance(start, datetime.time):
        return datetime.datetime.combine(datetime.date(2000, 1, 1), start), step_length
    raise TypeError(f"start must be a datetime or a time of day, not {type(start).__name__}")


def plot_result(result: ForecastResult, ax: Axes | None, kind: Kind, low_q: float, high_q: float, shown: float,
                start: Start | None, step_length: datetime.timedelta | None, title: str | None) -> Axes:
    """ForecastResult.plot(); see there."""
    if kind not in ("heatmap", "band"):
        raise ValueError(f"kind must be 'heatmap' or 'band', not {kind!r}")
    clock = _clock(start, step_length)
    plt = require("matplotlib.pyplot", "plot()")
    dates = require("matplotlib.dates", "plot()")
    import numpy as np

    if ax is None:
        _, ax = plt.subplots(figsize=(9, 5), layout="constrained")
    steps = np.arange(result.steps + 1)
    x: Any = steps
    edges = (-0.5, result.steps + 0.5)
    if clock is not None:
        origin, length = clock
        x = [origin + int(t) * length for t in steps]
        half = length / 2
        edges = (dates.date2num(x[0] - half), dates.date2num(x[-1] + half))
    low, high = result.band(low_q, high_q)
    label = f"{low_q:g}..{high_q:g} quantiles"
    if kind == "heatmap":
        from matplotlib.colors import LogNorm

        grid = np.where(result.pmfs >= shown, result.pmfs, np.nan).T
        image = ax.imshow(grid, origin="lower", aspect="auto", cmap="viridis", interpolation="nearest",
                          norm=LogNorm(vmin=shown, vmax=1.0),
                          extent=(edges[0], edges[1], result.offset - 0.5, result.offset + grid.shape[0] - 0.5))
        ax.figure.colorbar(image, ax=ax, label="P(N = n)")
        ax.plot(x, result.mean(), color="white", linewidth=2, label="mean")
        ax.step(x, low, where="mid", color="orange", linestyle="--", label=label)
        ax.step(x, high, where="mid", color="orange", linestyle="--")
        marks, legend = "red", {"loc": "upper right", "facecolor": "0.25", "labelcolor": "white"}
    else:
        ax.plot(x, result.mean(), color="C0", linewidth=2, label="mean")
        ax.fill_between(x, low, high, step="mid", color="C0", alpha=0.25, linewidth=0, label=label)
        marks, legend = "black", {"loc": "best"}
    _mark_observations(ax, result, x, marks)
    if clock is not None:
        within_a_day = result.steps * clock[1] <= datetime.timedelta(days=1)
        ax.xaxis.set_major_formatter(dates.DateFormatter("%H:%M" if within_a_day else "%d %b %H:%M"))
        ax.set_xlabel(f"time, one step = {_duration(clock[1])}")
    else:
        ax.set_xlabel("step")
    ax.set_ylabel("N")
    if title is not None:
        ax.set_title(title)
    ax.legend(**legend)
    return ax


def _mark_observations(ax: Axes, result: ForecastResult, x: Any, color: str) -> None:
    """A dot at each observed count, a bar over each observed range low <= N < high."""
    exact = sorted(t for t, (low, high) in result.observations.items() if high == low + 1)
    ranges = sorted(t for t, (low, high) in result.observations.items() if high > low + 1)
    if exact:
        ax.plot([x[t] for t in exact], [result.observations[t][0] for t in exact], "o", color=color,
                markersize=6, label="observed N")
    if ranges:
        ax.vlines([x[t] for t in ranges], [result.observations[t][0] for t in ranges],
                  [result.observations[t][1] - 1 for t in ranges], color=color, linewidth=3, label="observed range")


def _duration(length: datetime.timedelta) -> str:
    seconds = int(length.total_seconds())
    if seconds % 3600 == 0:
        return f"{seconds // 3600} h"
    if seconds % 60 == 0:
        return f"{seconds // 60} min"
    return f"{seconds} s"
