"""Speed of hulvo_tools.simulate against a vectorised NumPy simulation of the same system, and on Dask.

Two systems, both from empty: one station (8 servers, service uniform 1..20,
Poisson arrivals at load 0.8) and the 4-node emergency department of
examples/network_means.py. Each is simulated, in the same run:

- by hulvo (one process, one core): hulvo_tools.simulate;
- by a straightforward vectorised NumPy simulation of the same true system:
  every replication at once, one array operation per phase of a step
  (departures from a ring of completion counts, one row of replications
  per step; routing and arrivals by inverse-cdf draws, none for a certain
  value; service starts with their durations added into the rings by
  np.add.at; counts of N by bincount);

and the two pmfs of N at the last step are checked against each other
(total variation within sampling noise). With --baseline (another build of
hulvo: its module's path, or a commit, built once), that build's simulation
core runs the same simulations beside this one's, the rounds of the two
alternating, and its counts must equal (==) this build's: the streams are a
contract, so a faster core draws the same numbers. The figure is node-steps per second
(replications x steps x nodes), best of --rounds. Then a run of --dask-work
node-steps (default 10^9) with 1, 2, 4 and 8 Dask workers (LocalCluster of
processes, one thread each, started under hulvo_tools.dask_settings(), a
first small job on each having its workers import hulvo) against the same
run in one process, each the median of --repeats runs, with the merged
counts checked equal (==) to the one-process counts.

    python3 benchmarks/simulation_benchmark.py [--quick] [--workers 1,2,4,8] [--dask-work 1e9] [--repeats 3]
        [--baseline COMMIT]
"""
from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
from collections.abc import Callable
from pathlib import Path
from types import ModuleType
from typing import Any

import numpy as np

import hulvo
import hulvo_tools as ht

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
import network_means  # noqa: E402
from station_benchmark import load_module, processor  # noqa: E402

IntArray = np.ndarray[Any, np.dtype[np.int64]]
FloatArray = np.ndarray[Any, np.dtype[np.float64]]


def station() -> hulvo.ExactMultiserver:
    s = hulvo.ExactMultiserver()
    s.number_of_servers = 8
    s.service_duration_pmf = ht.uniform(1, 20)
    s.number_of_arrivals_pmf = ht.poisson(0.8 * 8 / ht.mean(s.service_duration_pmf))
    return s


class NumpySystem:
    """The true system of a network (a station: one node), every replication at once."""

    def __init__(self, model: Any) -> None:
        if isinstance(model, hulvo.StandardNetworkMultiserver):
            self.nodes = model.get_number_of_nodes()
            self.servers = [model.get_number_of_servers_at_node(i) for i in range(self.nodes)]
            arrivals = [model.get_number_of_external_arrivals_at_node_pmf(i) for i in range(self.nodes)]
            service = [model.get_service_duration_at_node_pmf(i) for i in range(self.nodes)]
            self.routing = np.array([[model.get_routing_probability(i, j) for j in range(self.nodes)]
                                     for i in range(self.nodes)])
        else:
            self.nodes = 1
            self.servers = [model.number_of_servers]
            arrivals, service = [model.number_of_arrivals_pmf], [model.service_duration_pmf]
            self.routing = np.zeros((1, 1))
        self.arrivals = [self._inverse(p) for p in arrivals]
        self.service = [self._inverse(p) for p in service]
        self.ring = max(max(p) for p in service) + 1
        # Destinations 0 .. nodes - 1, then `nodes`: leaves.
        self.routes = [self._inverse(dict(enumerate(list(row) + [max(0.0, 1.0 - row.sum())])))
                       for row in self.routing]

    @staticmethod
    def _inverse(pmf: dict[int, float]) -> tuple[IntArray, FloatArray]:
        values = np.array(sorted(pmf), dtype=np.int64)
        cdf = np.cumsum([pmf[v] for v in values])
        return values, cdf / cdf[-1]

    @staticmethod
    def _draw(table: tuple[IntArray, FloatArray], size: int, rng: np.random.Generator) -> IntArray:
        values, cdf = table
        if len(values) == 1:  # no random numbers for a certain value, as hulvo draws none
            return np.full(size, values[0], dtype=np.int64)
        out: IntArray = values[np.minimum(np.searchsorted(cdf, rng.random(size), side="right"), len(values) - 1)]
        return out

    def run(self, steps: int, replications: int, seed: int) -> list[IntArray]:
        rng = np.random.default_rng(seed)
        r, length = replications, self.ring
        count = np.zeros((self.nodes, r), dtype=np.int64)
        busy = np.zeros((self.nodes, r), dtype=np.int64)
        # rings[j, s, i]: the servers of node j in replication i that finish
        # in the step at slot s (a step's departures are one row).
        rings = np.zeros((self.nodes, length, r), dtype=np.int64)
        everyone = np.arange(r, dtype=np.int64)
        hist = [np.zeros((steps + 1, 1), dtype=np.int64) for _ in range(self.nodes)]
        for j in range(self.nodes):
            hist[j][0, 0] = r
        routed = self.routing.sum(axis=1) > 0
        for t in range(steps):
            position = t % length
            leaving = rings[:, position].copy()
            rings[:, position] = 0
            busy -= leaving
            count -= leaving
            inflow = np.zeros((self.nodes, r), dtype=np.int64)
            for i in range(self.nodes):
                total = int(leaving[i].sum())
                if total == 0 or not routed[i]:
                    continue
                who = np.repeat(everyone, leaving[i])
                to = self._draw(self.routes[i], total, rng)
                staying = to < self.nodes
                np.add.at(inflow, (to[staying], who[staying]), 1)
            position = (t + 1) % length
            for j in range(self.nodes):
                count[j] += self._draw(self.arrivals[j], r, rng) + inflow[j]
                starting = np.minimum(np.maximum(self.servers[j] - busy[j], 0), count[j] - busy[j])
                total = int(starting.sum())
                if total:
                    durations = self._draw(self.service[j], total, rng)
                    np.add.at(rings[j], ((position + durations - 1) % length, np.repeat(everyone, starting)), 1)
                    busy[j] += starting
                counts = np.bincount(count[j])
                if len(counts) > hist[j].shape[1]:
                    wider = np.zeros((steps + 1, len(counts)), dtype=np.int64)
                    wider[:, :hist[j].shape[1]] = hist[j]
                    hist[j] = wider
                hist[j][t + 1, :len(counts)] += counts
        return hist


def with_core(module: ModuleType | None, run: Callable[[], Any]) -> Callable[[], Any]:
    """run, with the simulation core of another build of hulvo (None: this build's)."""
    if module is None:
        return run

    def swapped() -> Any:
        own = hulvo.simulate_block
        hulvo.simulate_block = module.simulate_block
        try:
            return run()
        finally:
            hulvo.simulate_block = own

    return swapped


def alternating(rounds: int, runs: list[Callable[[], Any]]) -> list[tuple[float, Any]]:
    """The best time of each run over `rounds`, the runs taking turns within each round."""
    times: list[list[float]] = [[] for _ in runs]
    outs: list[Any] = [None] * len(runs)
    for _ in range(rounds):
        for i, run in enumerate(runs):
            start = time.perf_counter()
            outs[i] = run()
            times[i].append(time.perf_counter() - start)
    return [(min(t), out) for t, out in zip(times, outs)]
def timed_runs(rounds: int, run: Callable[[], Any]) -> tuple[list[float], Any]:
    """The seconds of each of `rounds` runs, and the last run's result."""
    times, out = [], None
    for _ in range(rounds):
        start = time.perf_counter()
        out = run()
        times.append(time.perf_counter() - start)
    return times, out


def median(rounds: int, run: Callable[[], Any]) -> tuple[float, Any]:
    times, out = timed_runs(rounds, run)
    return statistics.median(times), out


def tv(a: IntArray, b: IntArray) -> float:
    width = max(len(a), len(b))
    pa = np.zeros(width)
    pb = np.zeros(width)
    pa[:len(a)] = a / a.sum()
    pb[:len(b)] = b / b.sum()
    return float(0.5 * np.abs(pa - pb).sum())


def node_counts(result: Any) -> list[IntArray]:
    if isinstance(result, ht.SimulationResult):
        return [result.frequencies]
    return [result.node(i).frequencies for i in range(result.nodes)]


def against_numpy(name: str, model: Any, steps: int, replications: int, rounds: int,
                  baseline: ModuleType | None) -> None:
    nodes = model.get_number_of_nodes() if isinstance(model, hulvo.StandardNetworkMultiserver) else 1
    work = replications * steps * nodes
    runs = [lambda: ht.simulate(model, steps, replications, 1),
            lambda: NumpySystem(model).run(steps, replications, 1)]
    if baseline is not None:
        runs.append(with_core(baseline, runs[0]))
    timed = alternating(rounds, runs)
    (ours, result), (theirs, hist) = timed[:2]
    # Independent samples of one law: the TV between them is noise of about
    # sqrt(support / replications); both are printed.
    gaps = [tv(a[steps], b[steps]) for a, b in zip(node_counts(result), hist)]
    print(f"{name}: {replications:,} replications x {steps} steps x {nodes} nodes = {work:,} node-steps")
    print(f"  hulvo  {work / ours / 1e6:9.1f} M node-steps/s  ({ours:.2f} s)")
    print(f"  NumPy  {work / theirs / 1e6:9.1f} M node-steps/s  ({theirs:.2f} s)   hulvo / NumPy = {theirs / ours:.1f}x")
    if baseline is not None:
        before, other = timed[2]
        same = all(np.array_equal(a, b) for a, b in zip(node_counts(result), node_counts(other)))
        print(f"  baseline {work / before / 1e6:7.1f} M node-steps/s  ({before:.2f} s)   hulvo / baseline = "
              f"{before / ours:.2f}x; counts {'==' if same else 'DIFFER from'} this build's")
        if not same:
            raise SystemExit("the baseline's counts differ from this build's")
    print("  TV between the two at the last step, per node: " + ", ".join(f"{g:.4f}" for g in gaps))


def on_dask(name: str, model: Any, steps: int, work: float, workers: list[int], repeats: int) -> None:
    import dask
    from dask.distributed import Client, LocalCluster

    nodes = model.get_number_of_nodes() if isinstance(model, hulvo.StandardNetworkMultiserver) else 1
    replications = max(1, int(work) // (steps * nodes))
    total = replications * steps * nodes
    alone, here = median(repeats, lambda: ht.simulate(model, steps, replications, 7))
    print(f"{name} on Dask: {replications:,} replications x {steps} steps x {nodes} nodes = {total:,} node-steps;"
          f" medians of {repeats} runs")
    print(f"  one process  {total / alone / 1e6:9.1f} M node-steps/s  ({alone:.1f} s)   load average {os.getloadavg()[0]:.1f}")
    for n in workers:
        with dask.config.set(ht.dask_settings()), \
                LocalCluster(n_workers=n, threads_per_worker=1, processes=True,  # type: ignore[no-untyped-call]
                             dashboard_address=":0") as cluster, Client(cluster) as client:  # type: ignore[no-untyped-call]
            ht.simulate(model, 2, 4 * n, 7, client=client)  # a first job has every worker import hulvo
            took, there = median(repeats, lambda: ht.simulate(model, steps, replications, 7, client=client))
        same = all(np.array_equal(a, b) for a, b in zip(node_counts(here), node_counts(there)))
        print(f"  {n} workers    {total / took / 1e6:9.1f} M node-steps/s  ({took:.1f} s)   "
              f"{alone / took:.1f}x one process; counts {'==' if same else 'DIFFER from'} one process's;"
              f" load average {os.getloadavg()[0]:.1f}")
        if not same:
            raise SystemExit("the workers' counts differ from one process's")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small runs (a check that the script works)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--workers", default="1,2,4,8")
    parser.add_argument("--dask-work", type=float, default=1e9, help="node-steps of the Dask runs (0: none)")
    parser.add_argument("--baseline", help="another build to time beside this one: its module's path, or a commit")
    parser.add_argument("--repeats", type=int, default=3, help="runs of one process and of each cluster (medians)")
    args = parser.parse_args()
    baseline = load_module(args.baseline) if args.baseline else None
    os.environ.setdefault("DASK_LOGGING__DISTRIBUTED", "error")
    print(processor())
    print(f"logical processors: {os.cpu_count()}")
    steps = 50 if args.quick else 500
    replications = 200 if args.quick else 20_000
    cases = [("station (8 servers, uniform 1..20, load 0.8)", station()),
             ("emergency department (4 nodes)", network_means.build())]
    for name, model in cases:
        against_numpy(name, model, steps, replications, 1 if args.quick else args.rounds, baseline)
    if args.dask_work > 0:
        workers = [int(w) for w in args.workers.split(",") if w]
        for name, model in cases:
            on_dask(name, model, steps, 1e6 if args.quick else args.dask_work, workers, 1 if args.quick else args.repeats)


if __name__ == "__main__":
    main()
