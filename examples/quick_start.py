"""A one-server clinic: forecast how many patients are present, step by step.

Prints the pmf of N after the last step and draws it as a bar chart.

    python3 examples/quick_start.py [--steps 10] [--out DIR]
"""
from __future__ import annotations

from pathlib import Path

import hulvo
from hulvo_tools import mean
from support import parse_options, save_picture


def draw(pmf: dict[int, float], steps: int, path: Path) -> None:
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(6, 3.5), layout="constrained")
    ax.bar(list(pmf), list(pmf.values()), color="tab:blue")
    ax.set_xlabel("patients present, N")
    ax.set_ylabel("P(N = n)")
    ax.set_title(f"One server after {steps} steps")
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main() -> None:
    options = parse_options(__doc__, default_steps=10)
    station = hulvo.StandardMultiserver()
    station.number_of_servers = 1
    station.number_of_arrivals_pmf = {0: 0.6, 1: 0.4}     # arrivals per step
    station.service_duration_pmf = {1: 0.5, 2: 0.5}       # steps per service

    for _ in range(options.steps):
        station.step()

    pmf = station.get_number_of_entities_in_system_pmf()
    print(f"after {station.time} steps: mean number present {mean(pmf):.4f}")
    for n, p in pmf.items():
        if p > 1e-4:
            print(f"  P(N = {n}) = {p:.4f}")
    save_picture(options.out, "quick_start.png", lambda path: draw(pmf, station.time, path))


if __name__ == "__main__":
    main()
