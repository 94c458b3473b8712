"""How far StandardNetworkMultiserver's independent nodes are from the exact
joint chain of ExactNetworkMultiserver, from empty over 100 steps.

For every network and node it prints the largest total-variation distance
of the pmf of N over the steps, the distance at the last step (near the
stationary state), and the relative errors of E[N], P(N = 0) and
P(N >= c) at the last step. Both types step the same network; the exact
one is the truth up to the tail rule (about 1e-8 a node a step).

Then the grid: tandem, split, feedback and self-return networks of one
server a node, deterministic, bimodal and geometric service, loads 0.5, 0.8
and 0.95 at the bottleneck, with the TV at the stationary state (or after
600 more steps where it does not settle); cases beyond a state limit of
150,000 joint states are listed as such.

    python3 benchmarks/network_accuracy.py
"""

from __future__ import annotations

import math
import time
from typing import TypeVar

import hulvo

Pmf = dict[int, float]
Node = tuple[int, Pmf, Pmf]  # servers, external arrivals, service
Route = tuple[int, int, float]
Network = TypeVar("Network", hulvo.StandardNetworkMultiserver, hulvo.ExactNetworkMultiserver)


def uniform(a: int, b: int) -> Pmf:
    return {d: 1.0 / (b - a + 1) for d in range(a, b + 1)}


def geometric(p: float, tail: float = 1e-9) -> Pmf:
    pmf: Pmf = {}
    d, q = 1, p
    while q >= tail:
        pmf[d] = q
        d, q = d + 1, q * (1 - p)
    total = math.fsum(pmf.values())
    return {k: v / total for k, v in pmf.items()}


def bernoulli(p: float) -> Pmf:
    return {0: 1 - p, 1: p}


def poisson(rate: float, tail: float = 1e-12) -> Pmf:
    pmf: Pmf = {}
    k, term = 0, math.exp(-rate)
    while math.fsum(pmf.values()) < 1 - tail:
        pmf[k] = term
        k += 1
        term *= rate / k
    total = math.fsum(pmf.values())
    return {key: v / total for key, v in pmf.items()}


NETWORKS: list[tuple[str, list[Node], list[Route]]] = [
    ("tandem 1 -> 1, {2: 1} both, Bernoulli(0.4)", [(1, bernoulli(0.4), {2: 1.0}), (1, {0: 1.0}, {2: 1.0})],
     [(0, 1, 1.0)]),
    ("tandem 2 -> 2, {3: 1} both, Poisson(0.5)", [(2, poisson(0.5), {3: 1.0}), (2, {0: 1.0}, {3: 1.0})],
     [(0, 1, 1.0)]),
    ("triage 1 -> doctors 3, {1, 2} -> {4: 1}, Bernoulli(0.6)",
     [(1, bernoulli(0.6), {1: 0.5, 2: 0.5}), (3, {0: 1.0}, {4: 1.0})], [(0, 1, 1.0)]),
    ("tandem 1 -> 1, uniform 1..3 both, Bernoulli(0.4)", [(1, bernoulli(0.4), uniform(1, 3)),
                                                          (1, {0: 1.0}, uniform(1, 3))], [(0, 1, 1.0)]),
    ("feedback 0 <-> 1 (0.5 back), {1, 2} both, Bernoulli(0.25)",
     [(1, bernoulli(0.25), {1: 0.5, 2: 0.5}), (1, {0: 1.0}, {1: 0.5, 2: 0.5})], [(0, 1, 1.0), (1, 0, 0.5)]),
    ("tandem 1 -> 1, geometric(1/2) both, Bernoulli(0.4)",
     [(1, bernoulli(0.4), geometric(0.5, 1e-6)), (1, {0: 1.0}, geometric(0.5, 1e-6))], [(0, 1, 1.0)]),
    ("split 0 -> 1 (0.5), uniform 1..3 both, Poisson(0.3)",
     [(1, poisson(0.3), uniform(1, 3)), (1, {0: 1.0}, uniform(1, 3))], [(0, 1, 0.5)]),
    ("line 0 -> 1 -> 2, {1, 2} each, Bernoulli(0.3)",
     [(1, bernoulli(0.3), {1: 0.5, 2: 0.5}), (1, {0: 1.0}, {1: 0.5, 2: 0.5}), (1, {0: 1.0}, {2: 1.0})],
     [(0, 1, 1.0), (1, 2, 1.0)]),
]


def build(kind: type[Network], nodes: list[Node], routes: list[Route]) -> Network:
    n = kind(len(nodes))
    for i, (servers, arrivals, service) in enumerate(nodes):
        n.set_number_of_servers_at_node(i, servers)
        n.set_number_of_external_arrivals_at_node_pmf(i, arrivals)
        n.set_service_duration_at_node_pmf(i, service)
    for route in routes:
        n.set_routing_probability(*route)
    return n


def tv(a: Pmf, b: Pmf) -> float:
    return 0.5 * math.fsum(abs(a.get(k, 0.0) - b.get(k, 0.0)) for k in set(a) | set(b))


def relative(approximate: float, exact: float) -> float:
    return (approximate - exact) / exact if exact > 0 else math.nan


# The grid: topologies of one-server nodes (the visits each node gets per
# external arrival beside them), services, and loads at the bottleneck.
TOPOLOGIES: list[tuple[str, list[Route], list[float]]] = [
    ("tandem 0 -> 1", [(0, 1, 1.0)], [1.0, 1.0]),
    ("split 0 -> 1 (0.5)", [(0, 1, 0.5)], [1.0, 0.5]),
    ("feedback 0 -> 1 -> 0 (0.3)", [(0, 1, 1.0), (1, 0, 0.3)], [1 / 0.7, 1 / 0.7]),
    ("self-return 0 -> 1 -> 1 (0.3)", [(0, 1, 1.0), (1, 1, 0.3)], [1.0, 1 / 0.7]),
]
SERVICES: list[tuple[str, Pmf]] = [
    ("{2: 1}", {2: 1.0}),
    ("bimodal {1: .75, 4: .25}", {1: 0.75, 4: 0.25}),
    ("geometric(1/2)", geometric(0.5, 1e-6)),
]
LOADS = (0.5, 0.8, 0.95)
GRID_STATE_LIMIT = 150_000


def grid() -> list[tuple[str, list[Node], list[Route]]]:
    cases = []
    for topology, routes, visits in TOPOLOGIES:
        for service_name, service in SERVICES:
            mean = math.fsum(k * p for k, p in service.items())
            for load in LOADS:
                rate = load / (max(visits) * mean)
                nodes: list[Node] = [(1, bernoulli(rate), service), (1, {0: 1.0}, service)]
                cases.append((f"{topology}, {service_name}, load {load}", nodes, routes))
    return cases


def stationary(standard: hulvo.StandardNetworkMultiserver, exact: hulvo.ExactNetworkMultiserver, nodes: int,
               block: int = 25, tolerance: float = 1e-6, cap: int = 600) -> int | None:
    """Steps both on until the exact marginals move less than `tolerance` in TV over a block; the
    steps taken, or None where that did not happen within `cap` steps."""
    before = [exact.get_number_of_entities_at_node_pmf(i) for i in range(nodes)]
    for taken in range(block, cap + 1, block):
        for _ in range(block):
            standard.step()
            exact.step()
        now = [exact.get_number_of_entities_at_node_pmf(i) for i in range(nodes)]
        if max(tv(a, b) for a, b in zip(before, now)) < tolerance:
            return taken
        before = now
    return None


def from_empty(standard: hulvo.StandardNetworkMultiserver, exact: hulvo.ExactNetworkMultiserver, nodes: int,
               steps: int) -> list[float]:
    """Steps both; every node's largest TV between them."""
    worst = [0.0] * nodes
    for _ in range(steps):
        standard.step()
        exact.step()
        for i in range(nodes):
            worst[i] = max(worst[i], tv(standard.get_number_of_entities_at_node_pmf(i),
                                        exact.get_number_of_entities_at_node_pmf(i)))
    return worst


def print_nodes(name: str, nodes: list[Node], standard: hulvo.StandardNetworkMultiserver,
                exact: hulvo.ExactNetworkMultiserver, worst: list[float], seconds: float, note: str) -> None:
    """One line a node: the largest TV seen, the TV now, and the relative errors of E[N], P(N = 0), P(N >= c)."""
    states = len(exact.internal_state)
    for i, (servers, _, _) in enumerate(nodes):
        a = standard.get_number_of_entities_at_node_pmf(i)
        b = exact.get_number_of_entities_at_node_pmf(i)
        mean = relative(math.fsum(k * p for k, p in a.items()), math.fsum(k * p for k, p in b.items()))
        empty = relative(a.get(0, 0.0), b.get(0, 0.0))
        busy = relative(math.fsum(p for k, p in a.items() if k >= servers),
                        math.fsum(p for k, p in b.items() if k >= servers))
        label = name if i == 0 else note if i == 1 else ""
        print(f"{label:58} {i:4}  {worst[i]:.4f}   {tv(a, b):.4f}   {mean:+.1%}   {empty:+.1%}   {busy:+.1%}"
              + (f"  {states:6}  {seconds:.1f}" if i == 0 else ""))


def main(steps: int = 100) -> None:
    print(f"{'network':58} node  max TV   TV end   E[N]     P(N=0)   P(N>=c)  states  s")
    for name, nodes, routes in NETWORKS:
        started = time.perf_counter()
        standard = build(hulvo.StandardNetworkMultiserver, nodes, routes)
        exact = build(hulvo.ExactNetworkMultiserver, nodes, routes)
        worst = from_empty(standard, exact, len(nodes), steps)
        print_nodes(name, nodes, standard, exact, worst, time.perf_counter() - started, "")


def main_grid(steps: int = 100) -> None:
    print(f"\nthe grid: one server a node, Bernoulli arrivals at node 0, {steps} steps from empty, then on to the "
          "stationary state (the exact marginals moving < 1e-6 in TV over 25 steps)")
    print(f"{'network':58} node  max TV   stat. TV E[N]     P(N=0)   P(N>=c)  states  s")
    for name, nodes, routes in grid():
        started = time.perf_counter()
        standard = build(hulvo.StandardNetworkMultiserver, nodes, routes)
        exact = build(hulvo.ExactNetworkMultiserver, nodes, routes)
        exact.state_limit = GRID_STATE_LIMIT
        try:
            worst = from_empty(standard, exact, len(nodes), steps)
            settled = stationary(standard, exact, len(nodes))
        except hulvo.error as error:
            if "limit" not in str(error):
                raise
            print(f"{name:58}       beyond the state limit of {GRID_STATE_LIMIT:,}")
            continue
        print_nodes(name, nodes, standard, exact, worst, time.perf_counter() - started,
                    "" if settled is not None else "  (not settled in 600 more steps)")


if __name__ == "__main__":
    main()
    main_grid()
