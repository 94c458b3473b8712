"""Station-steps per second of the fleet forecast: one process, Dask clusters and plain process pools of 1, 2, 4 and 8 workers.

The work is examples/fleet_dask.py's: clinics of their own parameters sent as
to_dict data, built and forecast in the workers, means and bands sent back.
Dask's workers start without the nanny's MALLOC_TRIM_THRESHOLD_ (see
fleet_dask.local_cluster). Beside each cluster, a multiprocessing.Pool of as
many spawned processes does the same work from the same plain data in the
same batches: a yardstick for what the scheduler costs, not a way to run a
fleet. Starting a cluster or a pool is not timed (it is paid once); a warm-up
job on each has the workers import hulvo first. The processor is named at
the start and the machine's load average printed after each run: other work
on the machine shows in the figures.

    python3 benchmarks/fleet_benchmark.py [--clinics 2000] [--steps 300] [--workers 1 2 4 8]
"""
from __future__ import annotations

import argparse
import multiprocessing
import os
import sys
import time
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


def run_pool(pool: Any, data: list[dict[str, Any]], steps: int, workers: int) -> list[fleet_dask.Forecast]:
    """The batches fleet_dask.run_fleet sends to Dask, mapped over the pool instead."""
    batches = [b for b in (list(range(len(data)))[i::workers * 4] for i in range(workers * 4)) if b]
    out: list[fleet_dask.Forecast | None] = [None] * len(data)
    for batch, results in zip(batches, pool.starmap(fleet_dask.forecast_batch, [([data[i] for i in b], steps) for b in batches])):
        for i, r in zip(batch, results):
            out[i] = r
    return [r for r in out if r is not None]


def run_fleet_timed(cluster: Any, fleet: list[fleet_dask.Clinic], steps: int, workers: int,
                    alone: list[fleet_dask.Forecast]) -> float:
    """Seconds of the fleet on that cluster, after a warm-up job; the numbers are checked against one process's."""
    with Client(cluster) as client:  # type: ignore[no-untyped-call]
        fleet_dask.run_fleet(client, fleet[: workers * 4], 2, workers)  # warm-up
        start = time.perf_counter()
        results = fleet_dask.run_fleet(client, fleet, steps, workers)
        seconds = time.perf_counter() - start
    assert [tuple(r) for r in results] == [tuple(r) for r in alone]  # the same numbers, to the last bit
    return seconds


def run_with_nanny_trim(fleet: list[fleet_dask.Clinic], steps: int, workers: int,
                        alone: list[fleet_dask.Forecast]) -> float:
    """run_fleet_timed on a cluster whose workers get the nanny's MALLOC_TRIM_THRESHOLD_."""
    inherited = os.environ.get("MALLOC_TRIM_THRESHOLD_")
    try:
        with dask.config.set({"distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": 65536}), \
                LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,  # type: ignore[no-untyped-call]
                             dashboard_address=":0") as cluster:
            return run_fleet_timed(cluster, fleet, steps, workers, alone)
    finally:  # the nanny wrote the setting into this process's environment: later pools and clusters must not get it
        if inherited is None:
            os.environ.pop("MALLOC_TRIM_THRESHOLD_", None)
        else:
            os.environ["MALLOC_TRIM_THRESHOLD_"] = inherited


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--clinics", type=int, default=2000)
    parser.add_argument("--steps", type=int, default=300)
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--nanny-trim", action="store_true",
                        help="also run each cluster with the nanny's MALLOC_TRIM_THRESHOLD_=65536, to show what it costs")
    args = parser.parse_args()
    fleet = fleet_dask.clinics(args.clinics)
    data = [ht.to_dict(fleet_dask.build(c)) for c in fleet]
    work = args.clinics * args.steps
    print(f"{args.clinics} clinics x {args.steps} steps = {work:,} station-steps; {os.cpu_count()} cores,"
          f" load average {os.getloadavg()[0]:.1f} at the start")
    print(f"processor: {processor()}")
    print(f"{'run':>16s}  {'seconds':>8s}  {'station-steps/s':>15s}  {'speed-up':>8s}  {'Dask/Pool':>9s}  {'load average':>12s}")

    start = time.perf_counter()
    alone = fleet_dask.forecast_batch(data, args.steps)
    base = time.perf_counter() - start
    print(f"{'one process':>16s}  {base:8.2f}  {work / base:15,.0f}  {1.0:8.2f}  {'':>9s}  {os.getloadavg()[0]:12.1f}")

    spawn = multiprocessing.get_context("spawn")  # fresh processes, as Dask's nanny starts them
    for workers in args.workers:
        label = f"{workers} worker{'s' if workers > 1 else ''}"
        with spawn.Pool(workers) as pool:
            run_pool(pool, data[: workers * 4], 2, workers)  # warm-up
            start = time.perf_counter()
            results = run_pool(pool, data, args.steps, workers)
            pool_seconds = time.perf_counter() - start
        assert [tuple(r) for r in results] == [tuple(r) for r in alone]  # the same numbers, to the last bit
        print(f"{'Pool, ' + label:>16s}  {pool_seconds:8.2f}  {work / pool_seconds:15,.0f}  {base / pool_seconds:8.2f}"
              f"  {'':>9s}  {os.getloadavg()[0]:12.1f}")

        with fleet_dask.local_cluster(workers) as cluster:
            seconds = run_fleet_timed(cluster, fleet, args.steps, workers, alone)
        print(f"{'Dask, ' + label:>16s}  {seconds:8.2f}  {work / seconds:15,.0f}  {base / seconds:8.2f}"
              f"  {seconds / pool_seconds:9.2f}  {os.getloadavg()[0]:12.1f}")
        if args.nanny_trim:
            seconds = run_with_nanny_trim(fleet, args.steps, workers, alone)
            print(f"{'Dask+trim, ' + str(workers):>16s}  {seconds:8.2f}  {work / seconds:15,.0f}  {base / seconds:8.2f}"
                  f"  {seconds / pool_seconds:9.2f}  {os.getloadavg()[0]:12.1f}")


if __name__ == "__main__":
    main()
