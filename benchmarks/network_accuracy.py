"""How far StandardNetworkMultiserver's independent nodes are from the exact
joint chain of ExactNetworkMultiserver, from empty over 100 steps.

For every network and node it prints the largest total-variation distance
of the pmf of N over the steps, the distance at the last step (near the
stationary state), and the relative errors of E[N], P(N = 0) and
P(N >= c) at the last step. Both types step the same network; the exact
one is the truth up to the tail rule (about 1e-8 a node a step).

Then the grid: tandem, split, merge (two sources into one node),
feedback, self-return and 3-node line networks; one and two servers a node;
deterministic, near-deterministic, uniform, bimodal and geometric service;
loads 0.5, 0.8 and 0.95 at the busiest node; Binomial(2, rate / 2) and
Poisson arrivals. Each case runs 100 steps from empty (the largest TV a
node) and then on until both types' marginals settle (the TV and the
errors there), at most 600 more steps; a case that does not settle is
marked and its figures are those at step 700. The exact state is held to
100,000 joint states: a case that would need more is marked, with its
largest TV where it got past step 100. A summary per block gives, per
topology, service and load, the error of E[N] farthest from 0 over the
nodes and the largest TV.
The whole run takes about a quarter of an hour on one core.

    python3 benchmarks/network_accuracy.py
"""

from __future__ import annotations

import math
import time
from typing import NamedTuple, TypeVar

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



# The grid. A topology gives every node's share of the external arrivals and
# the routes; the traffic equations give each node's visits, and the external
# rate is set so that the busiest node has the load asked for.
class Topology(NamedTuple):
    name: str
    external: tuple[float, ...]
    routes: tuple[Route, ...]


TOPOLOGIES: list[Topology] = [
    Topology("tandem 0 -> 1", (1.0, 0.0), ((0, 1, 1.0),)),
    Topology("split 0 -> 1 (0.5)", (1.0, 0.0), ((0, 1, 0.5),)),
    Topology("merge 0, 1 -> 2", (0.5, 0.5, 0.0), ((0, 2, 1.0), (1, 2, 1.0))),
    Topology("feedback 0 -> 1 -> 0 (0.3)", (1.0, 0.0), ((0, 1, 1.0), (1, 0, 0.3))),
    Topology("self-return 0 -> 1 -> 1 (0.3)", (1.0, 0.0), ((0, 1, 1.0), (1, 1, 0.3))),
    Topology("line 0 -> 1 -> 2", (1.0, 0.0, 0.0), ((0, 1, 1.0), (1, 2, 1.0))),
]
# Deterministic, near-deterministic, uniform, bimodal and geometric. The
# geometric law has a short mean so that its clocks (9 values to 1e-6)
# leave room for the queues.
SERVICES: list[tuple[str, Pmf]] = [
    ("{2: 1}", {2: 1.0}),
    ("{1: .1, 2: .8, 3: .1}", {1: 0.1, 2: 0.8, 3: 0.1}),
    ("uniform 1..3", uniform(1, 3)),
    ("{1: .75, 4: .25}", {1: 0.75, 4: 0.25}),
    ("geometric(0.8)", geometric(0.8, 1e-6)),
]
LOADS = (0.5, 0.8, 0.95)
# Servers a node, the kind of arrivals, and the topologies (all where None):
# one server with either kind, and two servers a node. Poisson at one server
# leaves out the split and the merge, to keep the run short: a full run
# moved their errors of E[N] by less than 2 points against Binomial(2).
BLOCKS: list[tuple[int, str, list[str] | None]] = [
    (1, "Binomial", None),
    (1, "Poisson", ["tandem 0 -> 1", "feedback 0 -> 1 -> 0 (0.3)", "self-return 0 -> 1 -> 1 (0.3)", "line 0 -> 1 -> 2"]),
    (2, "Poisson", None),
]
GRID_STATE_LIMIT = 100_000
SETTLE_BLOCK, SETTLE_TOLERANCE, SETTLE_CAP = 25, 1e-6, 600


def binomial(n: int, p: float) -> Pmf:
    return {k: math.comb(n, k) * p**k * (1 - p) ** (n - k) for k in range(n + 1)}


def arrivals(kind: str, rate: float) -> Pmf:
    """A batch of mean `rate`: Poisson, or Binomial(2, rate / 2) (at most 2 a step)."""
    if rate == 0:
        return {0: 1.0}
    return poisson(rate) if kind == "Poisson" else binomial(2, rate / 2)


def visits(topology: Topology) -> list[float]:
    """Mean entries into each node per unit of external arrivals (the traffic equations, by iteration)."""
    flow = list(topology.external)
    for _ in range(1000):
        new = list(topology.external)
        for i, j, p in topology.routes:
            new[j] += flow[i] * p
        flow = new
    return flow


class Case(NamedTuple):
    topology: str
    service: str
    load: float
    servers: int
    arrivals: str
    nodes: list[Node]
    routes: list[Route]

    @property
    def name(self) -> str:
        return f"{self.topology}, {self.service}, load {self.load}"


def grid(servers: int, kind: str, topologies: list[str] | None) -> list[Case]:
    cases = []
    for topology in TOPOLOGIES:
        if topologies is not None and topology.name not in topologies:
            continue
        flow = visits(topology)
        for service_name, service in SERVICES:
            mean = math.fsum(k * p for k, p in service.items())
            for load in LOADS:
                rate = load * servers / (max(flow) * mean)
                nodes: list[Node] = [(servers, arrivals(kind, rate * share), service) for share in topology.external]
                cases.append(Case(topology.name, service_name, load, servers, kind, nodes, list(topology.routes)))
    return cases


class Outcome(NamedTuple):
    """A case's figures a node (the stationary ones None where the state limit came first), its
    joint states at the end, seconds, and a note: empty when settled, else what stopped it."""
    worst: list[float]
    stationary: list[tuple[float, float, float, float]] | None
    states: int
    seconds: float
    note: str


def errors(a: Pmf, b: Pmf, servers: int) -> tuple[float, float, float, float]:
    """TV, and the relative errors of E[N], P(N = 0) and P(N >= c), of `a` against the truth `b`."""
    mean = relative(math.fsum(k * p for k, p in a.items()), math.fsum(k * p for k, p in b.items()))
    empty = relative(a.get(0, 0.0), b.get(0, 0.0))
    busy = relative(math.fsum(p for k, p in a.items() if k >= servers),
                    math.fsum(p for k, p in b.items() if k >= servers))
    return tv(a, b), mean, empty, busy


def run(case: Case, steps: int) -> Outcome | str:
    """`steps` from empty, then on until both types' marginals move less than SETTLE_TOLERANCE in
    TV over SETTLE_BLOCK steps, at most SETTLE_CAP more steps. A string where the state limit
    came within the first `steps`."""
    started = time.perf_counter()
    count = len(case.nodes)
    standard = build(hulvo.StandardNetworkMultiserver, case.nodes, case.routes)
    exact = build(hulvo.ExactNetworkMultiserver, case.nodes, case.routes)
    exact.state_limit = GRID_STATE_LIMIT
    worst = [0.0] * count
    taken = 0
    try:
        for taken in range(1, steps + 1):
            exact.step()  # first: it alone may refuse, and then neither has stepped
            standard.step()
            for i in range(count):
                worst[i] = max(worst[i], tv(standard.get_number_of_entities_at_node_pmf(i),
                                            exact.get_number_of_entities_at_node_pmf(i)))
    except hulvo.error as error:
        if "limit" not in str(error):
            raise
        return f"beyond the state limit at step {taken}"
    note = f"not settled by step {steps + SETTLE_CAP}"

    def marginals() -> list[Pmf]:
        return [m.get_number_of_entities_at_node_pmf(i) for m in (standard, exact) for i in range(count)]

    before = marginals()
    try:
        for extra in range(SETTLE_BLOCK, SETTLE_CAP + 1, SETTLE_BLOCK):
            for _ in range(SETTLE_BLOCK):
                exact.step()
                standard.step()
            now = marginals()
            if max(tv(a, b) for a, b in zip(before, now)) < SETTLE_TOLERANCE:
                note = ""
                break
            before = now
    except hulvo.error as error:
        if "limit" not in str(error):
            raise
        return Outcome(worst, None, len(exact.internal_state), time.perf_counter() - started,
                       f"state limit before settling, step {exact.time + 1}")
    figures = [errors(standard.get_number_of_entities_at_node_pmf(i), exact.get_number_of_entities_at_node_pmf(i),
                      case.nodes[i][0]) for i in range(count)]
    return Outcome(worst, figures, len(exact.internal_state), time.perf_counter() - started, note)


def print_outcome(case: Case, outcome: Outcome | str) -> None:
    if isinstance(outcome, str):
        print(f"{case.name:52}       {outcome} ({GRID_STATE_LIMIT:,} joint states)")
        return
    for i, worst in enumerate(outcome.worst):
        line = f"{case.name if i == 0 else '':52} {i:4}  {worst:.4f}"
        if outcome.stationary is None:
            line += f"   {'-':>6}  {'-':>7}  {'-':>7}  {'-':>7}"
        else:
            tv_end, mean, empty, busy = outcome.stationary[i]
            line += f"   {tv_end:.4f}  {mean:+7.1%}  {empty:+7.1%}  {busy:+7.1%}"
        if i == 0:
            line += f"  {outcome.states:7}  {outcome.seconds:5.1f}"
        if i == 0 and outcome.note:
            line += f"  {outcome.note}"
        print(line)


def percent(x: float) -> str:
    return f"{x:+.0%}" if abs(x) >= 0.095 else f"{x:+.1%}"


def summary(results: list[tuple[Case, Outcome | str]]) -> None:
    """Per topology and service, at loads 0.5 / 0.8 / 0.95: the stationary error of E[N] farthest
    from 0 over the nodes, '*' where the case did not settle (the error at step 700), '-' where
    the state limit came first; then the largest TV over the first steps, over the nodes."""
    width = 24
    for title, cell in (("error of E[N]", mean_cell), ("largest TV, first steps", tv_cell)):
        print(f"{title:30}" + "".join(f"{name:>{width}}" for name, _ in SERVICES))
        for topology in TOPOLOGIES:
            mine = [(c, o) for c, o in results if c.topology == topology.name]
            if mine:
                cells = [" / ".join(cell(o) for c, o in mine if c.service == name) for name, _ in SERVICES]
                print(f"{topology.name:30}" + "".join(f"{text:>{width}}" for text in cells))


def mean_cell(outcome: Outcome | str) -> str:
    if isinstance(outcome, str) or outcome.stationary is None:
        return "-"
    return percent(max((f[1] for f in outcome.stationary), key=abs)) + ("*" if outcome.note else "")


def tv_cell(outcome: Outcome | str) -> str:
    return "-" if isinstance(outcome, str) else f"{max(outcome.worst):.3f}"


def main_grid(steps: int = 100) -> None:
    print(f"\nthe grid: {steps} steps from empty, then on to the stationary state (both types' marginals moving "
          f"< {SETTLE_TOLERANCE:g} in TV over {SETTLE_BLOCK} steps, at most {SETTLE_CAP} more); the exact state "
          f"limited to {GRID_STATE_LIMIT:,} joint states")
    started = time.perf_counter()
    for servers, kind, topologies in BLOCKS:
        batch = "Poisson" if kind == "Poisson" else "Binomial(2, rate / 2)"
        print(f"\n{servers} server{'s' if servers > 1 else ''} a node, {batch} arrivals")
        print(f"{'network':52} node  max TV   stat. TV  E[N]     P(N=0)   P(N>=c)   states      s")
        results: list[tuple[Case, Outcome | str]] = []
        for case in grid(servers, kind, topologies):
            outcome = run(case, steps)
            print_outcome(case, outcome)
            results.append((case, outcome))
        print(f"\nsummary, {servers} server{'s' if servers > 1 else ''} a node, {batch} arrivals, loads "
              + " / ".join(str(load) for load in LOADS))
        summary(results)
    print(f"\nthe grid took {time.perf_counter() - started:.0f} s")


if __name__ == "__main__":
    main()
    main_grid()
