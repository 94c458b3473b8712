"""Station-steps per second of the fleet forecast: one process, Dask clusters and plain process pools of 1, 2, 4 and 8 workers.

The work is examples/fleet_dask.py's: clinics of their own parameters sent as
to_dict data, built and forecast in the workers, means and bands sent back.
Dask's workers start under hulvo_tools.dask_settings() (see
fleet_dask.local_cluster). Beside each cluster, a multiprocessing.Pool of as
many spawned processes does the same work (from the clinics to their
to_dict data, then forecasts of the same batches, as one process does too):
a yardstick for what the scheduler costs, not a way to run a fleet.
Starting a cluster or a pool is not timed (it is paid once); a warm-up job
on each has the workers import hulvo first. Each run is repeated
(--repeats), the pool's and the clusters' in turn (a different one first
each time), and the medians printed, one process's too, so that other work
on the machine falls on all of them alike; the processor is named at the
start and the machine's load average printed beside each figure.
--dask-defaults and --nanny-trim add clusters under Dask's own settings, or
with the nanny's MALLOC_TRIM_THRESHOLD_ alone, to show what the settings
save.

    python3 benchmarks/fleet_benchmark.py [--clinics 2000] [--steps 300] [--workers 1 2 4 8] [--repeats 3]
                                          [--dask-defaults] [--nanny-trim]
"""
from __future__ import annotations

import argparse
import contextlib
import functools
import multiprocessing
import os
import statistics
import sys
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import cloudpickle  # type: ignore[import-untyped, unused-ignore]
import dask
from dask.distributed import Client, LocalCluster

import hulvo_tools as ht

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
import fleet_dask  # type: ignore[import-not-found, unused-ignore]  # noqa: E402
from station_benchmark import processor  # noqa: E402

cloudpickle.register_pickle_by_value(fleet_dask)  # workers need not find the examples folder


def pool_run(pool: Any, fleet: list[fleet_dask.Clinic], steps: int, workers: int) -> list[fleet_dask.Forecast]:
    """fleet_dask.run_fleet's work, from the clinics to their forecasts, mapped over the pool instead."""
    data = [ht.to_dict(fleet_dask.build(c)) for c in fleet]
    batches = [b for b in (list(range(len(data)))[i::workers * 4] for i in range(workers * 4)) if b]
    out: list[fleet_dask.Forecast | None] = [None] * len(data)
    for batch, results in zip(batches, pool.starmap(fleet_dask.forecast_batch, [([data[i] for i in b], steps) for b in batches])):
        for i, r in zip(batch, results):
            out[i] = r
    return [r for r in out if r is not None]


def one_process(fleet: list[fleet_dask.Clinic], steps: int) -> list[fleet_dask.Forecast]:
    """The same work in this process."""
    return fleet_dask.forecast_batch([ht.to_dict(fleet_dask.build(c)) for c in fleet], steps)


def timed(run: Callable[[], list[fleet_dask.Forecast]], alone: list[fleet_dask.Forecast] | None) -> float:
    """Seconds of one run; its numbers are checked against one process's, to the last bit."""
    start = time.perf_counter()
    results = run()
    seconds = time.perf_counter() - start
    assert alone is None or [tuple(r) for r in results] == [tuple(r) for r in alone]
    return seconds


@contextlib.contextmanager
def cluster_under(settings: dict[str, Any] | None, workers: int) -> Iterator[Any]:
    """fleet_dask.local_cluster, or (settings given) a cluster started under those settings instead."""
    if settings is None:
        with fleet_dask.local_cluster(workers) as cluster:
            yield cluster
        return
    inherited = os.environ.get("MALLOC_TRIM_THRESHOLD_")
    try:
        with dask.config.set(settings), \
                LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,  # type: ignore[no-untyped-call]
                             dashboard_address=":0") as cluster:
            yield cluster
    finally:  # the nanny wrote its environment into this process's: later pools and clusters must not get it
        if inherited is None:
            os.environ.pop("MALLOC_TRIM_THRESHOLD_", None)
        else:
            os.environ["MALLOC_TRIM_THRESHOLD_"] = inherited


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--clinics", type=int, default=2000)
    parser.add_argument("--steps", type=int, default=300)
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--repeats", type=int, default=3, help="runs of each, in turn; the medians are printed")
    parser.add_argument("--nanny-trim", action="store_true",
                        help="also run each cluster with the nanny's MALLOC_TRIM_THRESHOLD_=65536, to show what it costs")
    parser.add_argument("--dask-defaults", action="store_true",
                        help="also run each cluster with Dask's own settings instead of hulvo_tools.dask_settings()")
    args = parser.parse_args()
    fleet = fleet_dask.clinics(args.clinics)
    work = args.clinics * args.steps
    print(f"{args.clinics} clinics x {args.steps} steps = {work:,} station-steps; {os.cpu_count()} cores,"
          f" load average {os.getloadavg()[0]:.1f} at the start; medians of {args.repeats} runs")
    print(f"processor: {processor()}")
    print(f"{'run':>24s}  {'seconds':>8s}  {'station-steps/s':>15s}  {'speed-up':>8s}  {'Dask/Pool':>9s}  {'load average':>12s}")

    alone = one_process(fleet, args.steps)
    base = statistics.median(timed(functools.partial(one_process, fleet, args.steps), alone) for _ in range(args.repeats))
    print(f"{'one process':>24s}  {base:8.2f}  {work / base:15,.0f}  {1.0:8.2f}  {'':>9s}  {os.getloadavg()[0]:12.1f}")

    variants: list[tuple[str, dict[str, Any] | None]] = [("Dask", None)]
    if args.nanny_trim:
        variants.append(("Dask+trim", {**ht.dask_settings(), "distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": 65536}))
    if args.dask_defaults:
        variants.append(("Dask defaults", {}))
    spawn = multiprocessing.get_context("spawn")  # fresh processes, as Dask's nanny starts them
    for workers in args.workers:
        label = f"{workers} worker{'s' if workers > 1 else ''}"
        with contextlib.ExitStack() as stack:
            pool = stack.enter_context(spawn.Pool(workers))
            runs: list[tuple[str, Callable[[list[fleet_dask.Clinic], int], list[fleet_dask.Forecast]]]] = [
                ("Pool", functools.partial(pool_run, pool, workers=workers))]
            for name, settings in variants:
                client = stack.enter_context(Client(stack.enter_context(cluster_under(settings, workers))))  # type: ignore[no-untyped-call]
                runs.append((name, functools.partial(fleet_dask.run_fleet, client, workers=workers)))
            for _, run in runs:
                run(fleet[: workers * 4], 2)  # a first job has every worker import hulvo
            seconds: dict[str, list[float]] = {name: [] for name, _ in runs}
            for r in range(args.repeats):  # in turn, each first once, so that the machine's other work falls on all alike
                for name, run in runs[r % len(runs):] + runs[:r % len(runs)]:
                    seconds[name].append(timed(functools.partial(run, fleet, args.steps), alone))
        pool_seconds = statistics.median(seconds["Pool"])
        for name, _ in runs:
            took = statistics.median(seconds[name])
            ratio = "" if name == "Pool" else f"{took / pool_seconds:9.2f}"
            print(f"{name + ', ' + label:>24s}  {took:8.2f}  {work / took:15,.0f}  {base / took:8.2f}"
                  f"  {ratio:>9s}  {os.getloadavg()[0]:12.1f}")


if __name__ == "__main__":
    main()
