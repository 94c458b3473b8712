"""Fit a clinic's arrival rate from head-counts taken every 30 minutes, with its 95% interval.

Three doctors; one step is 5 minutes from 08:00; visits last 1 to 6 steps,
equally likely. The data are made here: ten days of a clinic whose patients
arrive Poisson at 0.6 a step, each doctor's visit timed by its own clock,
counted every 6 steps. hulvo_tools.fit finds the rate that makes those counts
most likely for the exact station (ExactMultiserver, whose clocks are those
of the simulation), with its standard error and the profile-likelihood 95%
interval, and the same for the representative-server station. Draws the
profile log-likelihood and a day's forecast at the fitted rate over the
counts of that day.

    python3 examples/fit_arrival_rate.py [--steps 96] [--out DIR]
"""
from __future__ import annotations

import datetime
import math
import random
from pathlib import Path
from typing import Any

import hulvo_tools as ht
from support import parse_options, save_picture

DOCTORS = 3
VISIT = ht.uniform(1, 6)  # steps of 5 minutes
TRUE_RATE = 0.6  # patients per step
EVERY = 6  # steps between head-counts: 30 minutes
DAYS = 10
SEED = 20


def poisson_draw(rng: random.Random, rate: float) -> int:
    k, p = 0, math.exp(-rate)
    total, u = p, rng.random()
    while u > total:
        k += 1
        p *= rate / k
        total += p
    return k


def simulate_day(rng: random.Random, steps: int) -> list[int]:
    """Patients present at steps 0 .. steps: visits that end leave, the arrivals come, free doctors start."""
    busy: list[int] = []  # each doctor's remaining steps
    waiting, present = 0, [0]
    for _ in range(steps):
        busy = [r - 1 for r in busy if r > 1]
        waiting += poisson_draw(rng, TRUE_RATE)
        while waiting and len(busy) < DOCTORS:
            waiting -= 1
            busy.append(rng.choice(list(VISIT)))
        present.append(len(busy) + waiting)
    return present


def clinic(rate: float, exact: bool = True) -> Any:
    return ht.station(DOCTORS, ht.poisson(rate), VISIT, exact=exact)


def draw(fit: ht.FitResult, counts: dict[int, int], steps: int, path: Path) -> None:
    import matplotlib.pyplot as plt

    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4.5), layout="constrained")
    low, high = fit.conf_int(0.95)["rate"]
    rates = [low + (high - low) * (i / 40 * 2 - 0.5) for i in range(41)]
    left.plot(rates, [fit.profile("rate", r) for r in rates], color="C0", linewidth=2)
    left.axhline(fit.log_likelihood - 1.92, color="0.4", linestyle="--", label="95% threshold")
    left.axvspan(low, high, color="C0", alpha=0.15, label=f"95% interval {low:.3f}..{high:.3f}")
    left.axvline(TRUE_RATE, color="C3", label=f"rate that made the data, {TRUE_RATE}")
    left.set_xlabel("arrival rate (patients per 5-minute step)")
    left.set_ylabel("log-likelihood of the head-counts")
    left.set_title(f"Profile likelihood, {DAYS} days of counts")
    left.legend(fontsize=8, loc="lower center")
    day = ht.forecast(clinic(fit.params["rate"]), steps, observations=counts)
    day.plot(right, kind="band", start=datetime.time(8, 0), step_length=datetime.timedelta(minutes=5),
             title=f"Day 1 at the fitted rate {fit.params['rate']:.3f}, filtered by its counts")
    right.set_ylabel("patients present")
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main() -> None:
    options = parse_options(__doc__, default_steps=96)
    rng = random.Random(SEED)
    days = [simulate_day(rng, options.steps) for _ in range(DAYS)]
    counts = [{t: day[t] for t in range(EVERY, options.steps + 1, EVERY)} for day in days]
    print(f"clinic: {DOCTORS} doctors, {DAYS} days of {options.steps} 5-minute steps, counted every {EVERY} steps;"
          f" patients arrive at {TRUE_RATE} a step")
    print(f"counts of day 1: {' '.join(str(n) for n in counts[0].values())}")
    print(" station         rate  std. error  95% interval     holds 0.6")
    fits = {}
    for name, exact in [("exact", True), ("representative", False)]:
        fit = ht.fit(lambda rate, exact=exact: clinic(rate, exact), counts, params={"rate": (0.05, 2.0)})
        low, high = fit.conf_int(0.95)["rate"]
        print(f" {name:<14} {fit.params['rate']:5.3f}  {fit.standard_errors['rate']:10.3f}  {low:5.3f} .. {high:5.3f}"
              f"  {'yes' if low < TRUE_RATE < high else 'no':>9}")
        fits[name] = fit
    print(fits["exact"].summary())
    save_picture(options.out, "fit_arrival_rate.png", lambda path: draw(fits["exact"], counts[0], options.steps, path))


if __name__ == "__main__":
    main()
