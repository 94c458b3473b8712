"""Speed and memory of StandardNetworkMultiserver.step().

Printed, each beside the same figure of another build of hulvo when
--baseline gives one (its results must be bit-identical):

- networks without any route, 200 and 1,000 nodes, each node the 1-server
  model (service uniform over 1..5, load 0.9) in its stationary state: the
  step's time over the sum of the same stations' step times (target <= 1.2);
- a 1-node network over the station on the same model (target <= 1.15);
- tandem, feed-forward (binary tree) and random sparse (2 routes a node)
  networks of 200 nodes after a warm-up: time per step and per route of
  positive probability, and peak memory;
- a node of 100,000 (and 20,000) servers whose departures are about
  Poisson(0.1), with self-returns and one route out: time, the growth of
  peak_memory_use in the step (target < 64 MB) and of the process's peak
  resident memory.

Every timed step starts from the same marked state (`restore()`, not timed).

Run with the module built in Release mode, e.g.
    PYTHONPATH=/tmp/build_bench python3 benchmarks/network_benchmark.py --baseline /tmp/old/hulvo.cpython-311-x86_64-linux-gnu.so
"""

from __future__ import annotations

import argparse
import os
import random
import resource
import sys
import time
from types import ModuleType
from typing import Any, Optional

# np.linalg.solve would start OpenBLAS threads that spin beside the timed
# steps.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import hulvo  # noqa: E402
from station_benchmark import Pmf, binomial_pmf, load_module, median_ns, uniform_pmf  # noqa: E402

NO_ROUTES_TARGET = 1.2
ONE_NODE_TARGET = 1.15
MEMORY_TARGET = 64 << 20


ONE_SERVER = (1, binomial_pmf(20, 0.9 / 3 / 20), uniform_pmf(5))
MODEL_B = (8, binomial_pmf(20, 0.0343), uniform_pmf(20))


def stationary_state(model: tuple[int, Pmf, Pmf], steps: int) -> dict[tuple[int, int], float]:
    servers, arrivals, service = model
    station = hulvo.StandardMultiserver()
    station.number_of_servers = servers
    station.number_of_arrivals_pmf = arrivals
    station.service_duration_pmf = service
    for _ in range(steps):
        station.step()
    return station.internal_state


def station_of(module: ModuleType, model: tuple[int, Pmf, Pmf], state: dict[tuple[int, int], float]) -> Any:
    servers, arrivals, service = model
    station = module.StandardMultiserver()
    station.number_of_servers = servers
    station.number_of_arrivals_pmf = arrivals
    station.service_duration_pmf = service
    station.internal_state = state
    station.mark()
    return station


def unrouted_network(module: ModuleType, n: int, model: tuple[int, Pmf, Pmf], state: dict[tuple[int, int], float]) -> Any:
    servers, arrivals, service = model
    net = module.StandardNetworkMultiserver(n)
    for m in range(n):
        net.set_number_of_servers_at_node(m, servers)
        net.set_number_of_external_arrivals_at_node_pmf(m, arrivals)
        net.set_service_duration_at_node_pmf(m, service)
    net.internal_state = [state] * n
    net.mark()
    return net


def same(a: Any, b: Any) -> bool:
    return bool(a.internal_state == b.internal_state and a.current_memory_use == b.current_memory_use)


def compare_to_stations(modules: list[ModuleType], sizes: list[int], repeats: int) -> None:
    print("networks without routes, and one node, against the stations they are made of")
    print(f"{'network':30} {'build':>8} {'net ms':>9} {'stations ms':>11} {'ratio':>6} {'same bits':>9}")
    for label, n, model in [(f"{s} nodes, no routes", s, ONE_SERVER) for s in sizes] + [
        ("1 node, 1-server model", 1, ONE_SERVER), ("1 node, model b", 1, MODEL_B)
    ]:
        state = stationary_state(model, 3000)
        results = []
        for module in modules:
            station = station_of(module, model, state)
            net = unrouted_network(module, n, model, state)
            station_ns = median_ns(station.step, station.restore, repeats)
            net_ns = median_ns(net.step, net.restore, max(3, repeats // max(1, n // 50)))
            station.step()
            net.step()
            identical = all(node == station.internal_state for node in net.internal_state)
            results.append((net, net_ns, n * station_ns, identical))
        for module, (net, net_ns, stations_ns, identical) in zip(modules, results):
            build = "this" if module is modules[0] else "before"
            target = NO_ROUTES_TARGET if n > 1 else ONE_NODE_TARGET
            flag = "" if module is not modules[0] or net_ns / stations_ns <= target else f"  > {target}"
            print(f"{label:30} {build:>8} {net_ns / 1e6:9.3f} {stations_ns / 1e6:11.3f} {net_ns / stations_ns:6.2f}"
                  f" {identical!s:>9}{flag}")
        if len(results) == 2:
            assert same(results[0][0], results[1][0]), label


def routed(module: ModuleType, kind: str, n: int) -> tuple[Any, int]:
    """Nodes of 2 servers, services uniform over 1..5, routes by kind."""
    rng = random.Random(7)
    routing = np.zeros((n, n))
    external = np.zeros(n)
    if kind == "tandem":
        for i in range(n - 1):
            routing[i, i + 1] = 0.9
        external[0] = 1.0
    elif kind == "feed-forward":
        for i in range(n):
            for child in (2 * i + 1, 2 * i + 2):
                if child < n:
                    routing[i, child] = 0.45
        external[0] = 1.0
    else:
        for i in range(n):
            for target in rng.sample([t for t in range(n) if t != i], 2):
                routing[i, target] = 0.3
        external[:] = 1.0
    rates = np.linalg.solve(np.eye(n) - routing.T, external)
    scale = 0.7 * 2 / 3 / rates.max()  # the busiest node at load 0.7
    net = module.StandardNetworkMultiserver(n)
    for m in range(n):
        net.set_number_of_servers_at_node(m, 2)
        net.set_service_duration_at_node_pmf(m, uniform_pmf(5))
        if external[m]:
            net.set_number_of_external_arrivals_at_node_pmf(m, binomial_pmf(4, scale * external[m] / 4))
        for t in range(n):
            if routing[m, t] > 0:
                net.set_routing_probability(m, t, float(routing[m, t]))
    return net, int(np.count_nonzero(routing))


def routed_networks(modules: list[ModuleType], n: int, warm_up: int, repeats: int) -> None:
    print(f"\nrouted networks of {n} nodes after {warm_up} steps from empty")
    print(f"{'network':14} {'routes':>6} {'build':>8} {'ms/step':>9} {'us/route':>9} {'peak MB':>8} {'kept MB':>8} {'same bits':>9}")
    for kind in ("tandem", "feed-forward", "random sparse"):
        nets = []
        for module in modules:
            net, routes = routed(module, kind, n)
            for _ in range(warm_up):
                net.step()
            net.mark()
            ns = median_ns(net.step, net.restore, repeats)
            nets.append((module, net, ns))
        identical = same(nets[0][1], nets[1][1]) if len(nets) == 2 else None
        for module, net, ns in nets:
            build = "this" if module is modules[0] else "before"
            print(f"{kind:14} {routes:6d} {build:>8} {ns / 1e6:9.3f} {ns / 1e3 / max(routes, 1):9.2f}"
                  f" {net.peak_memory_use / 2**20:8.2f} {net.current_memory_use / 2**20:8.2f} {identical!s:>9}")


def many_servers(module: ModuleType, servers: int) -> Optional[tuple[float, int, int, int]]:
    """(seconds, peak_memory_use growth and after, peak resident growth) of one step, or None when refused."""
    net = module.StandardNetworkMultiserver(2)
    net.set_number_of_servers_at_node(0, servers)
    net.set_number_of_external_arrivals_at_node_pmf(0, {0: 0.9, 1: 0.1})
    net.set_service_duration_at_node_pmf(0, {1: 0.5, 2: 0.5})
    net.set_routing_probability(0, 0, 0.5)
    net.set_routing_probability(0, 1, 0.3)
    q = 0.1 / servers  # every server busy, each finishing with probability q: about Poisson(0.1) departures
    net.internal_state = [{(servers, 1): q, (servers, 2): 1 - q}, {(0, 1): 1.0}]
    peak = net.peak_memory_use
    resident = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    t0 = time.perf_counter()
    try:
        net.step()
    except module.error as e:
        print(f"{'':>10} refused: {e}")
        return None
    seconds = time.perf_counter() - t0
    return (seconds, net.peak_memory_use - peak, net.peak_memory_use,
            (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - resident) * 1024)


def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--baseline", help="path of another build of the module, timed beside this one")
    parser.add_argument("--sizes", default="200,1000", help="numbers of nodes of the networks without routes")
    parser.add_argument("--routed-nodes", type=int, default=200)
    parser.add_argument("--warm-up", type=int, default=300)
    parser.add_argument("--repeats", type=int, default=21)
    args = parser.parse_args()
    modules = [hulvo] + ([load_module(args.baseline)] if args.baseline else [])

    compare_to_stations(modules, [int(x) for x in args.sizes.split(",")], args.repeats)
    routed_networks(modules, args.routed_nodes, args.warm_up, args.repeats)
    print("\na node of many servers with about Poisson(0.1) departures, self-returns and a route out: one step")
    print(f"{'servers':>8} {'build':>8} {'seconds':>9} {'peak_memory_use growth MB':>26} {'peak MB':>8}"
          f" {'resident growth MB':>19}")
    # The baseline first, so that its memory does not hide behind this build's.
    for servers in (20_000, 100_000):
        for module in reversed(modules):
            build = "this" if module is modules[0] else "before"
            if module is not modules[0] and servers > 20_000:
                # A build with the square table of thinnings asks for about
                # 40 GB here; with the kernel's overcommit that may not fail.
                print(f"{servers:8d} {build:>8}  not run: its thinning table alone would be servers^2 / 2 doubles")
                continue
            result = many_servers(module, servers)
            if result is None:
                continue
            seconds, arena, peak, resident = result
            flag = "" if module is not modules[0] or peak < MEMORY_TARGET else f"  >= {MEMORY_TARGET >> 20} MB"
            print(f"{servers:8d} {build:>8} {seconds:9.3f} {arena / 2**20:26.3f} {peak / 2**20:8.3f}"
                  f" {resident / 2**20:19.1f}{flag}")
    print("resident growth: of the process's peak resident set, so a build run later shows only what exceeds earlier peaks")
    return 0


if __name__ == "__main__":
    sys.exit(main())
