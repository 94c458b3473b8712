"""Speed of ExactNetworkMultiserver.step() beside a straightforward sparse
chain in SciPy on the same joint states.

For each network, after a warm-up from empty, it prints the joint states,
hulvo's time per step (median over restored steps), the transitions of the
step (the sum over joint states of the joint outcomes each one expands into:
routing splits times every node's arrivals and new services, i.e. the
non-zeros of the step's transition matrix) and the nanoseconds per
transition; then the same for the SciPy chain: that matrix built once over
the same states (its build time is printed apart) and one sparse
vector-matrix product per step. Where the matrix would hold more than
--max-transitions entries it is not built.

A step repeats the plan of the last one when the state's layout and the
parameters are those it was made from (every restored step here, once the
second has made it); beside that figure it prints a step without a plan
(the same state in a new model) and the mean of 20 steps in a row from the
marked state, where a plan serves only once the reached states stay the
same. With
--baseline (a module's path or a commit, built once), another build's
restored step is timed beside, the two builds' steps alternating.

    python3 benchmarks/exact_network_benchmark.py [--baseline 1c99ad9]
"""

from __future__ import annotations

import argparse
import collections
import itertools
import math
import os
import statistics
import time
from types import ModuleType
from typing import Any, Callable

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import scipy.sparse  # type: ignore[import-untyped]  # noqa: E402

import hulvo  # noqa: E402
from network_accuracy import Node, Route, bernoulli, build, poisson, uniform  # noqa: E402
from station_benchmark import load_module, median_ns, processor, timed  # noqa: E402

Key = tuple[tuple[int, tuple[int, ...]], ...]

CASES: list[tuple[str, list[Node], list[Route], int]] = [
    ("triage 1 -> doctors 3, load 0.8", [(1, bernoulli(0.8 / 1.5), {1: 0.5, 2: 0.5}), (3, {0: 1.0}, {4: 1.0})],
     [(0, 1, 1.0)], 100),
    ("tandem 2 -> 2, uniform 1..6, load 0.8", [(2, poisson(1.6 / 3.5), uniform(1, 6)), (2, {0: 1.0}, uniform(1, 6))],
     [(0, 1, 1.0)], 30),
    ("feedback 0 <-> 1 (0.3 back), load 0.75", [(1, bernoulli(0.35), {1: 0.5, 2: 0.5}), (1, {0: 1.0}, {1: 0.3, 2: 0.7})],
     [(0, 1, 1.0), (1, 0, 0.3)], 100),
]


def outcomes(nodes: list[Node], routes: list[Route], key: Key) -> dict[Key, float]:
    """The joint next states of one joint state (before the tail rule)."""
    m = len(nodes)
    routing = [[0.0] * m for _ in range(m)]
    for i, j, p in routes:
        routing[i][j] = p
    stays = []
    for n, clocks in key:
        d = sum(1 for r in clocks if r == 1)
        stays.append((n - d, tuple(r - 1 for r in clocks if r > 1), d))
    inflows: dict[tuple[int, ...], float] = {(0,) * m: 1.0}
    for i, (_, _, d) in enumerate(stays):
        row = [(j, p) for j, p in enumerate(routing[i]) if p > 0]
        out = 1.0 - sum(p for _, p in row)
        for _ in range(d):
            grown: dict[tuple[int, ...], float] = collections.defaultdict(float)
            for a, p in inflows.items():
                for j, q in row:
                    grown[a[:j] + (a[j] + 1,) + a[j + 1:]] += p * q
                if out > 0:
                    grown[a] += p * out
            inflows = grown
    result: dict[Key, float] = collections.defaultdict(float)
    for inflow, pr in inflows.items():
        parts = []
        for j, (n, rest, _) in enumerate(stays):
            servers, arrivals, service = nodes[j]
            part: dict[tuple[int, tuple[int, ...]], float] = collections.defaultdict(float)
            for e, pe in arrivals.items():
                count = n + inflow[j] + e
                starts = max(0, min(servers, count) - len(rest))
                for durations in itertools.product(service.items(), repeat=starts):
                    q = pe * math.prod(w for _, w in durations)
                    part[(count, tuple(sorted(rest + tuple(s for s, _ in durations))))] += q
            parts.append(part.items())
        for combo in itertools.product(*parts):
            result[tuple(local for local, _ in combo)] += pr * math.prod(w for _, w in combo)
    return result


def transitions_of(nodes: list[Node], routes: list[Route], state: dict[Key, float], limit: int) -> int | None:
    """The non-zeros of the step's matrix, counted without building it (None beyond `limit`)."""
    total = 0
    for key in state:
        total += len(outcomes(nodes, routes, key))
        if total > limit:
            return None
    return total


def alternating_medians(steps: list[Callable[[], object]], setups: list[Callable[[], object]],
                        repeats: int) -> list[float]:
    """The median timing of each step after its untimed setup, the steps taken in turn (ABBA),
    so that a changing load on the machine weighs on all alike; each setup runs once more at the end."""
    times: list[list[int]] = [[] for _ in steps]
    for r in range(repeats):
        order = range(len(steps)) if r % 2 == 0 else reversed(range(len(steps)))
        for i in order:
            times[i].append(timed(steps[i], setups[i]))
    for setup in setups:
        setup()
    return [float(statistics.median(t)) for t in times]


def warmed(module: ModuleType, nodes: list[Node], routes: list[Route], warm: int) -> Any:
    n = build(module.ExactNetworkMultiserver, nodes, routes)
    for _ in range(warm):
        n.step()
    n.mark()
    return n


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--max-transitions", type=int, default=3_000_000)
    parser.add_argument("--baseline", help="another build to time beside: its module's path, or a commit")
    parser.add_argument("--only", default="", help="run the networks whose name holds this text")
    args = parser.parse_args()
    baseline = load_module(args.baseline) if args.baseline else None
    print(processor())
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors")
    print(f"{'network':38} {'states':>7} {'ms/step':>8} {'no plan':>8} {'20 steps':>8} "
          f"{'transitions':>11} {'ns/tr':>6} | {'baseline':>8} {'x':>5} | "
          f"{'scipy ms':>8} {'ns/tr':>6} {'build s':>7} {'x faster':>8}")
    for name, nodes, routes, warm in CASES:
        if args.only not in name:
            continue
        n = warmed(hulvo, nodes, routes, warm)
        state = n.internal_state
        steps: list[Callable[[], object]] = [n.step]
        setups: list[Callable[[], object]] = [n.restore]
        if baseline is not None:
            old = warmed(baseline, nodes, routes, warm)
            steps.append(old.step)
            setups.append(old.restore)
        medians = alternating_medians(steps, setups, args.repeats)
        ns = medians[0]
        # A step without a plan: the same state in a model that has none.
        fresh: list[Any] = []

        def new_model() -> None:
            fresh[:] = [build(hulvo.ExactNetworkMultiserver, nodes, routes)]
            fresh[0].internal_state = state

        unplanned_ns = median_ns(lambda: fresh[0].step(), new_model, args.repeats)

        def twenty() -> None:
            for _ in range(20):
                n.step()

        row_ns = median_ns(twenty, n.restore, args.repeats) / 20
        line = f"{name:38} {len(state):7} {ns / 1e6:8.3f} {unplanned_ns / 1e6:8.3f} {row_ns / 1e6:8.3f} "
        old_text = (f"{medians[1] / 1e6:8.3f} {medians[1] / ns:5.1f}" if baseline is not None else f"{'':8} {'':5}")
        count = transitions_of(nodes, routes, state, args.max_transitions)
        if count is None:
            print(line + f"{'> ' + format(args.max_transitions, ','):>11} {'':>6} | {old_text} | not built")
            continue
        started = time.perf_counter()
        index: dict[Key, int] = {key: i for i, key in enumerate(state)}
        rows, cols, values = [], [], []
        for key in state:
            for target, p in outcomes(nodes, routes, key).items():
                rows.append(index[key])
                cols.append(index.setdefault(target, len(index)))
                values.append(p)
        size = len(index)
        matrix = scipy.sparse.csr_matrix((values, (rows, cols)), shape=(size, size)).T.tocsr()
        built = time.perf_counter() - started
        vector = np.zeros(size)
        for key, p in state.items():
            vector[index[key]] = p
        scipy_ns = median_ns(lambda: matrix @ vector, lambda: None, args.repeats)
        print(line + f"{count:11,} {ns / count:6.1f} | {old_text} | {scipy_ns / 1e6:8.3f} {scipy_ns / count:6.2f} "
              f"{built:7.1f} {scipy_ns / ns:8.2f}")


if __name__ == "__main__":
    main()
