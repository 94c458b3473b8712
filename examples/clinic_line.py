"""A clinic line: triage, then doctors, from both network types, and what seeing triage says about the doctors.

A clinic day from 08:00 in 5-minute slots. One nurse triages each patient in
one or two slots; three doctors then see each patient for exactly four
slots. At most one patient arrives in a slot. StandardNetworkMultiserver
keeps one pmf per node and takes the doctors' arrivals as independent
draws; ExactNetworkMultiserver keeps the joint pmf of both nodes, every
server's clock included. Prints, through the day, the probability that a
patient reaching the doctors would wait (all three busy) from both; then,
at the day's busiest point, triage is seen empty, and the exact type's
forecast for the doctors is conditioned on it. Draws both probabilities of
waiting in one plot.

    python3 examples/clinic_line.py [--steps 96] [--out DIR]
"""
from __future__ import annotations

import math
from pathlib import Path
from typing import Union

import hulvo
from support import parse_options, save_picture

DOCTORS = 3
TRIAGE = {1: 0.5, 2: 0.5}  # slots
VISIT = {4: 1.0}
MINUTES_PER_STEP = 5
Network = Union[hulvo.StandardNetworkMultiserver, hulvo.ExactNetworkMultiserver]


def clock(step: int) -> float:
    """Time of day in hours."""
    return 8.0 + step * MINUTES_PER_STEP / 60.0


def arrival_rate(step: int) -> float:
    """Probability that a patient arrives in the slot; triage handles 2 in 3 slots."""
    return 0.3 + 0.3 * math.exp(-(((clock(step) - 10.5) / 1.5) ** 2))


def waiting(network: Network) -> float:
    """P(N >= doctors at the doctors): a patient reaching them would wait."""
    return sum(p for n, p in network.get_number_of_entities_at_node_pmf(1).items() if n >= DOCTORS)


def line(network: Network) -> Network:
    network.set_number_of_servers_at_node(0, 1)
    network.set_service_duration_at_node_pmf(0, TRIAGE)
    network.set_number_of_servers_at_node(1, DOCTORS)
    network.set_service_duration_at_node_pmf(1, VISIT)
    network.set_routing_probability(0, 1, 1.0)
    return network


def draw(exact: list[float], standard: list[float], path: Path) -> None:
    import matplotlib.pyplot as plt

    hours = [clock(t) for t in range(len(exact))]
    fig, ax = plt.subplots(figsize=(9, 4.5), layout="constrained")
    ax.plot(hours, exact, color="black", linewidth=2, label="ExactNetworkMultiserver (joint state)")
    ax.plot(hours, standard, color="tab:orange", linewidth=2, linestyle="--",
            label="StandardNetworkMultiserver (independent nodes)")
    ax.set_xlabel(f"time of day (h), one slot = {MINUTES_PER_STEP} min")
    ax.set_ylabel(f"P(N >= {DOCTORS} at the doctors)")
    ax.set_title("triage then three doctors: probability that a patient waits for a doctor")
    ax.set_ylim(bottom=0)
    ax.legend(loc="upper right")
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main() -> None:
    options = parse_options(__doc__, default_steps=96)
    exact = line(hulvo.ExactNetworkMultiserver(2))
    standard = line(hulvo.StandardNetworkMultiserver(2))
    p_exact, p_standard = [waiting(exact)], [waiting(standard)]
    for t in range(options.steps):
        rate = arrival_rate(t)
        for network in (exact, standard):
            network.set_number_of_external_arrivals_at_node_pmf(0, {0: 1 - rate, 1: rate})
            network.step()
        p_exact.append(waiting(exact))
        p_standard.append(waiting(standard))
    print(f"clinic line: triage then {DOCTORS} doctors, {options.steps} slots of {MINUTES_PER_STEP} minutes from 08:00")
    print(" slot  clock  P(wait) exact  standard")
    for t in range(len(p_exact)):
        if t % 12 == 0 or t == len(p_exact) - 1:
            h = clock(t)
            print(f"{t:5d}  {int(h):02d}:{round(h % 1 * 60):02d}  {p_exact[t]:13.3f}  {p_standard[t]:8.3f}")
    print(f"joint states at the end: {len(exact.internal_state)}")
    if exact.get_number_of_entities_at_node_pmf(0).get(0, 0.0) > 0:
        before = p_exact[-1]
        exact.apply_observation_value_at_node(0, 0)
        print(f"triage seen empty at slot {options.steps}: P(wait) at the doctors {before:.3f} -> {waiting(exact):.3f}")
    save_picture(options.out, "clinic_line.png", lambda path: draw(p_exact, p_standard, path))


if __name__ == "__main__":
    main()
