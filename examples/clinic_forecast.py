"""Forecast a walk-in clinic's day: the distribution of patients present, step by step.

Four doctors; one step is 5 minutes from 08:00; arrivals per step are Poisson
with a morning peak above what the doctors can handle; a consultation takes
1 to 6 steps. The arrival pmf is changed before every step, which is how a
time-of-day pattern enters the model. Prints the mean, a 90% band and the
chance that someone is waiting; draws the pmf of N over time as a heat map.

    python3 examples/clinic_forecast.py [--steps 100] [--out DIR]
"""
from __future__ import annotations

import math
from pathlib import Path

import hulvo
from hulvo_tools import band, forecast, mean, poisson
from support import parse_options, save_picture

DOCTORS = 4
MINUTES_PER_STEP = 5
CONSULTATION = {1: 0.10, 2: 0.25, 3: 0.30, 4: 0.20, 5: 0.10, 6: 0.05}  # steps
OPEN_WITH_WAITING = 2  # patients at the door at 08:00


def clock(step: int) -> float:
    """Time of day in hours."""
    return 8.0 + step * MINUTES_PER_STEP / 60.0


def arrival_rate(step: int) -> float:
    """Mean arrivals per step: a morning peak around 09:30, a smaller one at 14:00."""
    h = clock(step)
    return 0.6 + 0.9 * math.exp(-(((h - 9.5) / 0.8) ** 2)) + 0.4 * math.exp(-(((h - 14.0) / 1.0) ** 2))


def day(steps: int) -> list[dict[int, float]]:
    """The pmf of N at steps 0 .. steps."""
    clinic = hulvo.StandardMultiserver()
    clinic.number_of_servers = DOCTORS
    clinic.service_duration_pmf = CONSULTATION
    clinic.reset_with_number_of_entities_in_system(OPEN_WITH_WAITING)
    result = forecast(clinic, steps, arrivals=lambda t: poisson(arrival_rate(t)))
    return [result.pmf(t) for t in range(steps + 1)]


def draw(pmfs: list[dict[int, float]], path: Path) -> None:
    import matplotlib.pyplot as plt
    import numpy as np
    from matplotlib.colors import LogNorm

    shown = 1e-4  # smaller probabilities stay blank
    top = max(n for pmf in pmfs for n, p in pmf.items() if p >= shown)
    grid = np.full((top + 1, len(pmfs)), np.nan)
    for t, pmf in enumerate(pmfs):
        for n, p in pmf.items():
            if p >= shown:
                grid[n, t] = p
    hours = [clock(t) for t in range(len(pmfs))]
    half = MINUTES_PER_STEP / 120.0
    bands = [band(p) for p in pmfs]

    fig, ax = plt.subplots(figsize=(10, 5.5), layout="constrained")
    image = ax.imshow(
        grid,
        origin="lower",
        aspect="auto",
        cmap="viridis",
        norm=LogNorm(vmin=shown, vmax=1.0),
        extent=(hours[0] - half, hours[-1] + half, -0.5, top + 0.5),
        interpolation="nearest",
    )
    fig.colorbar(image, ax=ax, label="P(N = n)")
    ax.plot(hours, [mean(p) for p in pmfs], color="white", linewidth=2, label="mean")
    ax.step(hours, [b[0] for b in bands], where="mid", color="orange", linestyle="--", label="90% band")
    ax.step(hours, [b[1] for b in bands], where="mid", color="orange", linestyle="--")
    ax.axhline(DOCTORS, color="red", linewidth=1.2, linestyle="-.", label=f"{DOCTORS} doctors")
    ax.set_xlabel(f"time of day (h), one step = {MINUTES_PER_STEP} min")
    ax.set_ylabel("patients in the clinic, N")
    ax.set_title("Walk-in clinic: forecast distribution of patients present")
    ax.legend(loc="upper right", facecolor="0.25", labelcolor="white")
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main() -> None:
    options = parse_options(__doc__, default_steps=100)
    pmfs = day(options.steps)
    print(f"clinic: {DOCTORS} doctors, {MINUTES_PER_STEP}-minute steps, {options.steps} steps from 08:00")
    print(" step  clock  arrivals/step  mean N  90% band  P(someone waits)")
    for t, pmf in enumerate(pmfs):
        if t % 10 == 0 or t == len(pmfs) - 1:
            low, high = band(pmf)
            waits = sum(p for n, p in pmf.items() if n > DOCTORS)
            h = clock(t)
            print(
                f"{t:5d}  {int(h):02d}:{round(h % 1 * 60):02d}  {arrival_rate(t):13.2f}"
                f"  {mean(pmf):6.2f}  {low:3d}..{high:<3d}  {waits:16.3f}"
            )
    busiest = max(range(len(pmfs)), key=lambda t: mean(pmfs[t]))
    print(f"busiest step: {busiest} with mean {mean(pmfs[busiest]):.2f} patients present")
    save_picture(options.out, "clinic_forecast.png", lambda path: draw(pmfs, path))


if __name__ == "__main__":
    main()
