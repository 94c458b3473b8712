"""Four doctors with fixed visits: the exact clocks model against the representative server.

A clinic day from 08:00 in 5-minute slots; every visit takes exactly four
slots; at most one patient arrives in a slot, with a probability that peaks
in the late morning near what the doctors can handle (one a slot). ExactMultiserver follows each doctor's own clock;
StandardMultiserver treats the busy doctors as alike and independent given
the number present, which with fixed visits spreads the departures too
widely. Prints, through the day, the probability that a patient arriving
would wait (all four doctors busy, N >= 4) and the mean number present from
both; draws both probabilities of waiting in one plot.

    python3 examples/exact_vs_approximate.py [--steps 120] [--out DIR]
"""
from __future__ import annotations

import math
from pathlib import Path
from typing import Protocol

import hulvo
from hulvo_tools import mean
from support import parse_options, save_picture

DOCTORS = 4
VISIT = {4: 1.0}  # slots
MINUTES_PER_STEP = 5


class Clinic(Protocol):
    number_of_servers: int
    number_of_arrivals_pmf: dict[int, float]
    service_duration_pmf: dict[int, float]

    def step(self) -> None: ...

    def get_number_of_entities_in_system_pmf(self) -> dict[int, float]: ...


def clock(step: int) -> float:
    """Time of day in hours."""
    return 8.0 + step * MINUTES_PER_STEP / 60.0


def arrival_rate(step: int) -> float:
    """Probability that a patient arrives in the slot; the doctors see 1 a slot between them."""
    h = clock(step)
    return 0.45 + 0.5 * math.exp(-(((h - 10.5) / 1.2) ** 2)) + 0.25 * math.exp(-(((h - 15.0) / 1.0) ** 2))


def waiting(pmf: dict[int, float]) -> float:
    """P(N >= DOCTORS): a patient arriving now would wait."""
    return sum(p for n, p in pmf.items() if n >= DOCTORS)


def day(clinic: Clinic, steps: int) -> list[dict[int, float]]:
    """The pmf of N at steps 0 .. steps, from an empty clinic."""
    clinic.number_of_servers = DOCTORS
    clinic.service_duration_pmf = VISIT
    pmfs = [clinic.get_number_of_entities_in_system_pmf()]
    for t in range(steps):
        rate = arrival_rate(t)
        clinic.number_of_arrivals_pmf = {0: 1 - rate, 1: rate}
        clinic.step()
        pmfs.append(clinic.get_number_of_entities_in_system_pmf())
    return pmfs


def draw(exact: list[float], approximate: list[float], path: Path) -> None:
    import matplotlib.pyplot as plt

    hours = [clock(t) for t in range(len(exact))]
    fig, ax = plt.subplots(figsize=(9, 4.5), layout="constrained")
    ax.plot(hours, exact, color="black", linewidth=2, label="ExactMultiserver (every doctor's clock)")
    ax.plot(hours, approximate, color="tab:orange", linewidth=2, linestyle="--",
            label="StandardMultiserver (representative doctor)")
    ax.set_xlabel(f"time of day (h), one slot = {MINUTES_PER_STEP} min, visits of {max(VISIT)} slots")
    ax.set_ylabel(f"P(N >= {DOCTORS}): an arriving patient waits")
    ax.set_title(f"{DOCTORS} doctors with fixed visits: probability of waiting")
    ax.set_ylim(bottom=0)
    ax.legend(loc="upper right")
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main() -> None:
    options = parse_options(__doc__, default_steps=120)
    exact = day(hulvo.ExactMultiserver(), options.steps)
    approximate = day(hulvo.StandardMultiserver(), options.steps)
    print(f"clinic: {DOCTORS} doctors, visits of {max(VISIT)} {MINUTES_PER_STEP}-minute slots, "
          f"{options.steps} slots from 08:00")
    print(" slot  clock  arrivals/slot  P(wait) exact  approximate  mean N exact  approximate")
    for t in range(len(exact)):
        if t % 12 == 0 or t == len(exact) - 1:
            h = clock(t)
            print(f"{t:5d}  {int(h):02d}:{round(h % 1 * 60):02d}  {arrival_rate(t):13.2f}"
                  f"  {waiting(exact[t]):13.3f}  {waiting(approximate[t]):11.3f}"
                  f"  {mean(exact[t]):12.2f}  {mean(approximate[t]):11.2f}")
    gap = max(range(len(exact)), key=lambda t: abs(waiting(approximate[t]) - waiting(exact[t])))
    print(f"largest gap in P(wait): slot {gap}, exact {waiting(exact[gap]):.3f}, "
          f"approximate {waiting(approximate[gap]):.3f}")
    save_picture(options.out, "exact_vs_approximate.png",
                 lambda path: draw([waiting(p) for p in exact], [waiting(p) for p in approximate], path))


if __name__ == "__main__":
    main()
