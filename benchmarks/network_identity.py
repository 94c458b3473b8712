"""Whether two builds of hulvo run StandardNetworkMultiserver identically.

Random networks (1 to 40 nodes, sparse and dense routing, rows summing to
exactly 1, above 1 and below) go through random sequences of steps, routing
and parameter changes, refused calls (probability above 1, below 0 or NaN,
indexes out of range), observations, marks and restores. After every call
both builds must agree on the outcome (result or error with its args), on
every stored double of every node's state and of the routing matrix, read
back bit by bit with its key order, and on current_memory_use and
peak_memory_use.

    PYTHONPATH=/tmp/build_new python3 benchmarks/network_identity.py /tmp/build_old/hulvo.cpython-311-x86_64-linux-gnu.so
"""

from __future__ import annotations

import argparse
import math
import random
import struct
import sys
from types import ModuleType
from typing import Any, Callable

import hulvo
from station_benchmark import load_module


def bits(value: Any) -> Any:
    """A value with every float replaced by its bits, so that == compares bits and order."""
    if isinstance(value, float):
        return struct.pack("<d", value)
    if isinstance(value, dict):
        return [(bits(k), bits(v)) for k, v in value.items()]
    if isinstance(value, (list, tuple)):
        return [bits(v) for v in value]
    return value


def random_pmf(rng: random.Random, low: int, high: int) -> dict[int, float]:
    support = rng.sample(range(low, high + 1), rng.randint(1, min(4, high - low + 1)))
    weights = [rng.random() + 1e-3 for _ in support]
    total = sum(weights)
    return {k: w / total for k, w in zip(support, weights)}


def random_probability(rng: random.Random) -> float:
    return rng.choice([0.0, 1.0, 0.5, 1 / 3, 0.1, 0.7, rng.random(), rng.random() / 4])


def outcome(call: Callable[[], Any], error: type[Exception]) -> Any:
    try:
        return ("ok", bits(call()))
    except error as e:
        return ("error", e.args)
    except (TypeError, ValueError, OverflowError) as e:
        return (type(e).__name__, str(e))


def snapshot(net: Any) -> Any:
    n = net.get_number_of_nodes()
    return (
        bits(net.internal_state),
        [bits(net.get_routing_probability(i, j)) for i in range(n) for j in range(n)],
        net.time,
        net.current_memory_use,
        net.peak_memory_use,
    )


def operations(rng: random.Random, n: int) -> list[tuple[str, tuple[Any, ...]]]:
    ops: list[tuple[str, tuple[Any, ...]]] = []
    for _ in range(rng.randint(5, 40)):
        kind = rng.random()
        node = rng.randrange(n)
        if kind < 0.35:
            ops.append(("step", ()))
        elif kind < 0.6:
            ops.append(("set_routing_probability", (node, rng.randrange(n), random_probability(rng))))
        elif kind < 0.66:
            bad = rng.choice([1.5, -0.25, math.nan, math.inf])
            ops.append(("set_routing_probability", (node, rng.randrange(n), bad)))
        elif kind < 0.7:
            i, j = rng.choice([(n, 0), (0, n), (-1, 0), (0, -1), (n + 3, n + 3)])
            ops.append((rng.choice(["set_routing_probability", "get_routing_probability"]),
                        (i, j, 0.25) if rng.random() < 0.5 else (i, j)))
        elif kind < 0.76:
            ops.append(("set_number_of_servers_at_node", (node, rng.randint(0, 3))))
        elif kind < 0.82:
            ops.append(("set_number_of_external_arrivals_at_node_pmf", (node, random_pmf(rng, 0, 3))))
        elif kind < 0.86:
            ops.append(("set_service_duration_at_node_pmf", (node, random_pmf(rng, 1, 5))))
        elif kind < 0.9:
            ops.append(("mark", ()))
        elif kind < 0.94:
            ops.append(("restore", ()))
        elif kind < 0.97:
            ops.append(("apply_observation_range_at_node", (node, 0, rng.randint(1, 6))))
        else:
            ops.append(("reset_node_with_number_of_entities", (node, rng.randint(0, 3))))
    return ops


def build(module: ModuleType, rng: random.Random, n: int) -> Any:
    net = module.StandardNetworkMultiserver(n)
    density = rng.choice([0.0, 2 / max(n, 1), 0.3, 1.0])
    for m in range(n):
        net.set_number_of_servers_at_node(m, rng.randint(0, 3))
        net.set_number_of_external_arrivals_at_node_pmf(m, random_pmf(rng, 0, 2))
        net.set_service_duration_at_node_pmf(m, random_pmf(rng, 1, 4))
        targets = [t for t in range(n) if rng.random() < density]
        for t in targets:
            share = rng.choice([1.0 / len(targets), rng.random() / len(targets)])
            net.set_routing_probability(m, t, share)
    return net


def compare(modules: list[ModuleType], seed: int) -> int:
    rng = random.Random(seed)
    n = rng.choice([1, 2, 3, 5, 8, 13, 40])
    net_seed = rng.randrange(1 << 30)
    nets = [build(module, random.Random(net_seed), n) for module in modules]
    calls = 0
    for name, args in operations(rng, n):
        results = [outcome(lambda: getattr(net, name)(*args), module.error) for net, module in zip(nets, modules)]
        states = [snapshot(net) for net in nets]
        calls += 1
        if results[0] != results[1] or states[0] != states[1]:
            print(f"seed {seed}: {n} nodes, call {calls} {name}{args} differs:\n  {results}", file=sys.stderr)
            return -1
    return calls


def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("baseline", help="path of the other build of the module")
    parser.add_argument("--networks", type=int, default=2000)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    modules = [hulvo, load_module(args.baseline)]
    total = 0
    for k in range(args.networks):
        calls = compare(modules, args.seed * 1_000_003 + k)
        if calls < 0:
            return 1
        total += calls
    print(f"{args.networks} networks, {total} calls: every outcome, stored double and memory counter identical")
    return 0


if __name__ == "__main__":
    sys.exit(main())
