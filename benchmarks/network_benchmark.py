"""Speed of StandardNetworkMultiserver.step() near the stationary state.

Each network has nodes with 2 to 6 servers, service durations spread over
1..10 steps, external arrivals at every other node, and routing rows with up
to three non-zero entries (self-routing possible) summing to 0.6. External
arrival rates are scaled so that the busiest node has utilisation 0.7 under
the traffic equations. The network runs from empty until the pmf of N at
every node changes by less than 1e-10 in one step (or a step limit); it is
marked there, and then each timed step starts from the same state by
`restore()` (not timed).

Printed per network: nodes, non-zero routes between distinct nodes (flows
that are computed; the others are the point mass at 0), the mean and largest
number of counts a node keeps, the median time of one step and its share per
node.

Run with the module built in Release mode, e.g.
    cmake -S . -B /tmp/build_bench -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C /tmp/build_bench
    PYTHONPATH=/tmp/build_bench python3 benchmarks/network_benchmark.py
`--profile STEPS` only runs that many steps from empty of one network
(`--nodes`, 10 by default), for a profiler:
    perf record -g python3 benchmarks/network_benchmark.py --profile 4000
"""
import argparse
import random
from math import comb
import statistics
import time

import numpy as np

import hulvo

UTILISATION = 0.7
ROW_SUM = 0.6


def service_pmf(rng):
    """Weights over 1..10 with a few values left out."""
    pmf = {k: rng.uniform(0.2, 1.0) for k in range(1, 11) if rng.random() < 0.8}
    pmf.setdefault(rng.randint(1, 10), 1.0)
    total = sum(pmf.values())
    return {k: w / total for k, w in pmf.items()}


def binomial_pmf(trials, p):
    return {k: comb(trials, k) * p**k * (1 - p) ** (trials - k) for k in range(trials + 1)}


def build(n, seed=1):
    rng = random.Random(seed)
    servers = [2 + m % 5 for m in range(n)]
    service = [service_pmf(rng) for _ in range(n)]
    mean_service = [sum(k * w for k, w in s.items()) for s in service]
    routing = np.zeros((n, n))
    for f in range(n):
        targets = rng.sample(range(n), min(3, n))
        shares = np.array([rng.uniform(0.5, 1.5) for _ in targets])
        routing[f, targets] = ROW_SUM * shares / shares.sum()
    external = np.array([1.0 if m % 2 == 0 else 0.0 for m in range(n)])
    # Traffic equations: rates = external + routing^T rates.
    rates = np.linalg.solve(np.eye(n) - routing.T, external)
    load = rates * np.array(mean_service) / np.array(servers)
    scale = UTILISATION / load.max()

    net = hulvo.StandardNetworkMultiserver(n)
    for m in range(n):
        net.set_number_of_servers_at_node(m, servers[m])
        net.set_service_duration_at_node_pmf(m, service[m])
        if external[m]:
            net.set_number_of_external_arrivals_at_node_pmf(m, binomial_pmf(4, scale * external[m] / 4))
        for t in range(n):
            if routing[m, t] > 0:
                net.set_routing_probability(m, t, float(routing[m, t]))
    flows = int(sum(1 for f in range(n) for t in range(n) if f != t and routing[f, t] > 0))
    return net, flows


def marginals(net):
    return [net.get_number_of_entities_at_node_pmf(m) for m in range(net.get_number_of_nodes())]


def change(a, b):
    return max(abs(p.get(k, 0.0) - q.get(k, 0.0)) for p, q in zip(a, b) for k in set(p) | set(q))


def warm_up(net, max_steps):
    before = marginals(net)
    for steps in range(1, max_steps + 1):
        net.step()
        after = marginals(net)
        if change(before, after) < 1e-10:
            return steps, True
        before = after
    return max_steps, False


def median_step(net, repeats, budget):
    net.mark()
    times = []
    start = time.perf_counter()
    while len(times) < repeats or (time.perf_counter() - start < budget and len(times) < 10 * repeats):
        net.restore()
        t0 = time.perf_counter()
        net.step()
        times.append(time.perf_counter() - t0)
    net.restore()
    return statistics.median(times), len(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="2,5,10,20,40", help="numbers of nodes")
    parser.add_argument("--max-steps", type=int, default=1500)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--budget", type=float, default=2.0, help="seconds of timed steps per network, at most")
    parser.add_argument("--profile", type=int, metavar="STEPS", help="only run STEPS steps of one network")
    parser.add_argument("--nodes", type=int, default=10, help="the network of --profile")
    args = parser.parse_args()

    if args.profile:
        net, _ = build(args.nodes)
        for _ in range(args.profile):
            net.step()
        return

    header = f"{'nodes':>5} {'flows':>5} {'warm-up':>8} {'counts/node':>11} {'max':>5} {'ms/step':>9} {'ms/node':>8} {'runs':>5}"
    print(header)
    print("-" * len(header))
    for n in (int(x) for x in args.sizes.split(",")):
        net, flows = build(n)
        steps, settled = warm_up(net, args.max_steps)
        counts = [len(p) for p in marginals(net)]
        seconds, runs = median_step(net, args.repeats, args.budget)
        print(
            f"{n:>5} {flows:>5} {steps:>7}{' ' if settled else '*'} {statistics.mean(counts):>11.1f} "
            f"{max(counts):>5} {1e3 * seconds:>9.3f} {1e3 * seconds / n:>8.3f} {runs:>5}"
        )
    print("warm-up: steps from empty until every node's N pmf changed by < 1e-10 (* = stopped at the limit);")
    print("counts/node: numbers of N values a node keeps after the warm-up; ms/step: median over the runs")


if __name__ == "__main__":
    main()
