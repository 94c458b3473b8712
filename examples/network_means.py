"""Follow an emergency department as a network of four stations: mean patients per node.

Patients arrive at triage; most go on to treatment, some of those are sent
to imaging and come back to treatment, most leave through the discharge desk.
One step is 5 minutes; the department opens empty. Prints each node's mean
number of patients (and 90% band) every 10 steps and draws the means over
time with their bands, beside those of a simulation of the true department
(every server's clock, the nodes jointly), where the network's nodes are
not independent as the model takes them.

    python3 examples/network_means.py [--steps 100] [--out DIR]
"""
from __future__ import annotations

from pathlib import Path
from typing import NamedTuple

import hulvo
from hulvo_tools import NetworkSimulationResult, band, mean, poisson, simulate
from support import parse_options, save_picture


class Node(NamedTuple):
    name: str
    servers: int
    service: dict[int, float]  # steps


NODES = [
    Node("triage", 2, {1: 0.6, 2: 0.4}),
    Node("treatment", 4, {2: 0.2, 3: 0.3, 4: 0.3, 6: 0.2}),
    Node("imaging", 1, {2: 0.5, 3: 0.5}),
    Node("discharge", 1, {1: 1.0}),
]
ARRIVALS_AT_TRIAGE = poisson(0.8)  # patients per step
# (from, to): probability; what a row leaves below 1 leaves the department.
REPLICATIONS = 4000  # of the simulation; seed 1
ROUTING = {
    (0, 1): 0.85,  # triage -> treatment (the rest are sent home)
    (1, 2): 0.30,  # treatment -> imaging
    (1, 3): 0.60,  # treatment -> discharge (the rest are admitted)
    (2, 1): 1.00,  # imaging -> back to treatment
}


def build() -> hulvo.StandardNetworkMultiserver:
    department = hulvo.StandardNetworkMultiserver(len(NODES))
    for i, node in enumerate(NODES):
        department.set_number_of_servers_at_node(i, node.servers)
        department.set_service_duration_at_node_pmf(i, node.service)
    department.set_number_of_external_arrivals_at_node_pmf(0, ARRIVALS_AT_TRIAGE)
    for (source, target), probability in ROUTING.items():
        department.set_routing_probability(source, target, probability)
    return department


def run(department: hulvo.StandardNetworkMultiserver, steps: int) -> list[list[dict[int, float]]]:
    """pmfs[t][i]: the pmf of N at node i after t steps."""
    nodes = range(department.get_number_of_nodes())
    pmfs = [[department.get_number_of_entities_at_node_pmf(i) for i in nodes]]
    for _ in range(steps):
        department.step()
        pmfs.append([department.get_number_of_entities_at_node_pmf(i) for i in nodes])
    return pmfs


def draw(pmfs: list[list[dict[int, float]]], truth: NetworkSimulationResult, path: Path) -> None:
    import matplotlib.pyplot as plt

    steps = range(len(pmfs))
    fig, axes = plt.subplots(2, 2, figsize=(10, 6.5), sharex=True, layout="constrained")
    for i, (node, ax) in enumerate(zip(NODES, axes.flat)):
        series = [p[i] for p in pmfs]
        bands = [band(p) for p in series]
        color = f"C{i}"
        ax.fill_between(steps, [b[0] for b in bands], [b[1] for b in bands], step="mid", color=color, alpha=0.2,
                        label="90% band")
        ax.plot(steps, [mean(p) for p in series], color=color, linewidth=2, label="mean")
        simulated = truth.node(i)
        low, high = simulated.band()
        ax.plot(steps, simulated.mean(), color="black", linewidth=1, linestyle="--", label="simulated mean")
        ax.step(steps, low, where="mid", color="black", linewidth=0.8, linestyle=":", label="simulated band")
        ax.step(steps, high, where="mid", color="black", linewidth=0.8, linestyle=":")
        ax.set_title(f"node {i}: {node.name}, {node.servers} server{'s' if node.servers > 1 else ''}")
        ax.set_ylabel("patients at the node, N")
        ax.set_ylim(bottom=0)
        ax.legend(loc="upper left", fontsize=9)
    for ax in axes[1]:
        ax.set_xlabel("time (steps of 5 min, from opening)")
    fig.suptitle("Emergency department network: patients per node over time")
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main() -> None:
    options = parse_options(__doc__, default_steps=100)
    department = build()
    truth = simulate(department, options.steps, REPLICATIONS, seed=1)
    assert isinstance(truth, NetworkSimulationResult)
    pmfs = run(department, options.steps)
    print(f"emergency department: {len(NODES)} nodes, {options.steps} steps of 5 minutes from empty")
    print(" step" + "".join(f"  {node.name:>14s}" for node in NODES) + "   total mean")
    for t, row in enumerate(pmfs):
        if t % 10 == 0 or t == len(pmfs) - 1:
            cells = []
            for pmf in row:
                low, high = band(pmf)
                cells.append(f"{mean(pmf):6.2f} [{low:2d},{high:2d}]")
            print(f"{t:5d}" + "".join(f"  {c:>14s}" for c in cells) + f"   {sum(mean(p) for p in row):10.2f}")
    means, errors = truth.mean()[-1], truth.mean_standard_error()[-1]
    print(f"simulated, {REPLICATIONS} runs" + "".join(f"  {m:6.2f} +-{1.96 * e:5.2f}" for m, e in zip(means, errors))
          + f"   (mean and 95% interval at step {options.steps})")
    save_picture(options.out, "network_means.png", lambda path: draw(pmfs, truth, path))


if __name__ == "__main__":
    main()
