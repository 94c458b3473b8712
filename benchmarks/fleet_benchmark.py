"""Station-steps per second of the fleet forecast: one process against Dask clusters of 1, 2, 4 and 8 workers.

The work is examples/fleet_dask.py's: clinics of their own parameters sent as
to_dict data, built and forecast in the workers, means and bands sent back.
Starting a cluster is not timed (it is paid once); a warm-up job on every
cluster has the workers import hulvo first. The machine's load average is
printed after each run: other work on the machine shows in the figures.

    python3 benchmarks/fleet_benchmark.py [--clinics 2000] [--steps 300] [--workers 1 2 4 8]
"""
from __future__ import annotations

import argparse
import os
import sys
import time
from pathlib import Path

import cloudpickle  # type: ignore[import-untyped, unused-ignore]
from dask.distributed import Client, LocalCluster

import hulvo_tools as ht

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
import fleet_dask  # type: ignore[import-not-found, unused-ignore]  # noqa: E402

cloudpickle.register_pickle_by_value(fleet_dask)  # workers need not find the examples folder


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--clinics", type=int, default=2000)
    parser.add_argument("--steps", type=int, default=300)
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4, 8])
    args = parser.parse_args()
    fleet = fleet_dask.clinics(args.clinics)
    work = args.clinics * args.steps
    print(f"{args.clinics} clinics x {args.steps} steps = {work:,} station-steps; {os.cpu_count()} cores,"
          f" load average {os.getloadavg()[0]:.1f} at the start")
    print(f"{'run':>16s}  {'seconds':>8s}  {'station-steps/s':>15s}  {'speed-up':>8s}  {'load average':>12s}")

    start = time.perf_counter()
    alone = fleet_dask.forecast_batch([ht.to_dict(fleet_dask.build(c)) for c in fleet], args.steps)
    base = time.perf_counter() - start
    print(f"{'one process':>16s}  {base:8.2f}  {work / base:15,.0f}  {1.0:8.2f}  {os.getloadavg()[0]:12.1f}")

    for workers in args.workers:
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,  # type: ignore[no-untyped-call]
                          dashboard_address=":0") as cluster, Client(cluster) as client:  # type: ignore[no-untyped-call]
            fleet_dask.run_fleet(client, fleet[: workers * 4], 2, workers)  # warm-up
            start = time.perf_counter()
            results = fleet_dask.run_fleet(client, fleet, args.steps, workers)
            seconds = time.perf_counter() - start
        assert [tuple(r) for r in results] == [tuple(r) for r in alone]  # the same numbers, to the last bit
        label = f"{workers} worker{'s' if workers > 1 else ''}"
        print(f"{label:>16s}  {seconds:8.2f}  {work / seconds:15,.0f}  {base / seconds:8.2f}  {os.getloadavg()[0]:12.1f}")


if __name__ == "__main__":
    main()
