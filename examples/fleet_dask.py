"""Run a fleet of clinics on Dask: forecasts built in the workers, and live filters kept in actors.

Models pickle bit for bit, so a client may submit a live model to a worker;
a fleet travels cheaper as plain data: the client describes each clinic
with hulvo_tools.to_dict, the workers build the stations with from_dict and
send back numbers. Part one forecasts 2,000 clinics, each with
its own doctors, arrival rate and visit lengths, over 300 steps and returns
each clinic's mean and 90% band per step. Part two keeps a few stations
alive in Dask actors (one per worker) and feeds them observations as they
come, every 10 steps, the way a live dashboard would; each answer carries
the filtered mean, band and the chance of what was seen.

    python3 examples/fleet_dask.py [--steps 300] [--clinics 2000] [--workers 4] [--out DIR]

Needs dask[distributed] (pip install ".[fleet]"); --scheduler ADDRESS uses a running cluster.
"""
from __future__ import annotations

import argparse
import os
import random
import time
from pathlib import Path
from typing import Any, NamedTuple

import hulvo
import hulvo_tools as ht

MINUTES_PER_STEP = 2  # the default 300 steps: a clinic day from 8:00 to 18:00
EVERY = 10  # steps between observations of the filtered clinics
SEED = 11


class Clinic(NamedTuple):
    name: str
    doctors: int
    rate: float  # mean arrivals per step
    visit: dict[int, float]  # steps


def clinics(count: int) -> list[Clinic]:
    """Clinics of their own sizes, loads (0.5 to 0.9) and visit lengths; fixed seed."""
    rng = random.Random(SEED)
    out = []
    for i in range(count):
        doctors = rng.randint(1, 6)
        longest = rng.randint(2, 6)
        visit = ht.as_pmf({k: rng.uniform(0.2, 1.0) for k in range(1, longest + 1)})
        rate = rng.uniform(0.5, 0.9) * doctors / ht.mean(visit)
        out.append(Clinic(f"clinic-{i:04d}", doctors, rate, visit))
    return out


def build(clinic: Clinic) -> hulvo.StandardMultiserver:
    station = hulvo.StandardMultiserver()
    station.number_of_servers = clinic.doctors
    station.number_of_arrivals_pmf = ht.poisson(clinic.rate)
    station.service_duration_pmf = clinic.visit
    return station


class Forecast(NamedTuple):
    mean: list[float]  # per step, 0 .. steps
    low: list[int]
    high: list[int]


def forecast_batch(models: list[dict[str, Any]], steps: int) -> list[Forecast]:
    """Runs in a worker: builds each station from its data and forecasts it."""
    out = []
    for data in models:
        result = ht.forecast(ht.from_dict(data), steps, inplace=True)  # a model of its own: no copy needed
        low, high = result.band()
        out.append(Forecast(result.mean().tolist(), low.tolist(), high.tolist()))
    return out


class Filters:
    """A Dask actor: live stations of some clinics, conditioned on each observation as it comes."""

    def __init__(self, models: dict[str, dict[str, Any]]) -> None:
        self.stations = {name: ht.from_dict(data) for name, data in models.items()}

    def advance(self, until: int, seen: dict[str, int]) -> dict[str, tuple[float, float, int, int]]:
        """Steps every station to time `until` and conditions it on what was seen there.

        Per clinic: the forecast's P(seen), mean and 90% band just before the observation.
        """
        answers = {}
        for name, station in self.stations.items():
            result = ht.forecast(station, until - station.time, inplace=True)
            predicted = result.pmf(result.steps)
            chance = predicted.get(seen[name], 0.0)
            if chance > 0.0:  # a count outside what the model holds is reported, not applied
                station.apply_observation_value(seen[name])
            low, high = ht.band(predicted)
            answers[name] = (chance, ht.mean(predicted), low, high)
        return answers


def simulate(clinic: Clinic, steps: int, rng: random.Random) -> list[int]:
    """Patients present at steps 0 .. steps, one clock per doctor: the hidden truth to observe."""
    arrivals = ht.poisson(clinic.rate)
    busy: list[int] = []
    waiting, path = 0, [0]
    for _ in range(steps):
        busy = [r - 1 for r in busy if r > 1]
        waiting += rng.choices(list(arrivals), weights=list(arrivals.values()))[0]
        while waiting and len(busy) < clinic.doctors:
            waiting -= 1
            busy.append(rng.choices(list(clinic.visit), weights=list(clinic.visit.values()))[0])
        path.append(len(busy) + waiting)
    return path


def split(items: list[Any], parts: int) -> list[list[Any]]:
    return [items[i::parts] for i in range(parts) if items[i::parts]]


def local_cluster(workers: int) -> Any:
    """A LocalCluster of `workers` one-thread worker processes, its dashboard on a free port.

    Its nannies start under hulvo_tools.dask_settings(): workers without the
    nanny's MALLOC_TRIM_THRESHOLD_, whose event loops wake less often (each
    wake takes the GIL from the step being run). The settings hold while
    the cluster starts, so that its nannies pass them to their workers; the
    caller's own configuration is left as it was. A cluster started
    elsewhere (--scheduler) keeps the settings its workers started with.
    """
    import dask
    from dask.distributed import LocalCluster  # type: ignore[import-not-found, unused-ignore]

    with dask.config.set(ht.dask_settings()):
        # ":0": the dashboard on a free port (None still tries Dask's default port, 8787, and warns when it is taken).
        return LocalCluster(  # type: ignore[no-untyped-call, unused-ignore]
            n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0")


def run_fleet(client: Any, fleet: list[Clinic], steps: int, workers: int) -> list[Forecast]:
    data = [ht.to_dict(build(c)) for c in fleet]
    # Interleaved batches, a few per worker, so that big and small clinics spread evenly.
    batches = [list(range(len(fleet)))[i::workers * 4] for i in range(workers * 4)]
    batches = [b for b in batches if b]
    futures = client.map(forecast_batch, [[data[i] for i in b] for b in batches], steps=steps, pure=False)
    out: list[Forecast | None] = [None] * len(fleet)
    for batch, results in zip(batches, client.gather(futures)):
        for i, r in zip(batch, results):
            out[i] = r
    return [r for r in out if r is not None]


def run_filters(client: Any, fleet: list[Clinic], steps: int, workers: int) -> dict[str, list[tuple[int, int, float, float, int, int]]]:
    """Per clinic: (step, truth, P(seen), forecast mean, band) at each observation."""
    rng = random.Random(SEED + 1)
    truth = {c.name: simulate(c, steps, rng) for c in fleet}
    groups = split(fleet, workers)
    actors = [client.submit(Filters, {c.name: ht.to_dict(build(c)) for c in g}, actor=True).result() for g in groups]
    log: dict[str, list[tuple[int, int, float, float, int, int]]] = {c.name: [] for c in fleet}
    for t in range(EVERY, steps + 1, EVERY):
        pending = [a.advance(t, {c.name: truth[c.name][t] for c in g}) for a, g in zip(actors, groups)]
        for answer in pending:
            for name, (chance, mean, low, high) in answer.result().items():
                log[name].append((t, truth[name][t], chance, mean, low, high))
    return log


def doctors(count: int) -> str:
    return f"{count} doctor" if count == 1 else f"{count} doctors"


def draw(fleet: list[Clinic], results: list[Forecast], path: Path) -> None:
    import matplotlib.pyplot as plt

    hours = [8 + t * MINUTES_PER_STEP / 60 for t in range(len(results[0].mean))]
    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4.5), layout="constrained")
    shown = sorted(range(len(fleet)), key=lambda i: results[i].mean[-1])
    for k, i in enumerate([shown[0], shown[len(shown) // 2], shown[-1]]):
        r = results[i]
        left.plot(hours, r.mean, color=f"C{k}", linewidth=2, label=f"{fleet[i].name}, {doctors(fleet[i].doctors)}")
        left.step(hours, r.low, where="mid", color=f"C{k}", linestyle="--", linewidth=0.9)
        left.step(hours, r.high, where="mid", color=f"C{k}", linestyle="--", linewidth=0.9)
    left.set_xlabel("time of day (h)")
    left.set_ylabel("patients present: mean, 90% band dashed")
    left.set_title("Three clinics of the fleet")
    left.legend(fontsize=8, loc="upper left")
    right.hist([r.mean[-1] / c.doctors for r, c in zip(results, fleet)], bins=30, color="tab:blue")
    right.set_xlabel("mean patients per doctor at the last step")
    right.set_ylabel("clinics")
    right.set_title(f"All {len(fleet)} clinics")
    fig.savefig(path, dpi=110)
    plt.close(fig)


def options() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--steps", type=int, default=int(os.environ.get("HULVO_EXAMPLE_STEPS", 300)),
                        help="number of time steps (default 300, or $HULVO_EXAMPLE_STEPS)")
    parser.add_argument("--out", type=Path, default=Path(__file__).resolve().parent,
                        help="directory for the PNG (default: the examples folder)")
    parser.add_argument("--clinics", type=int, default=2000, help="clinics to forecast (default 2000)")
    parser.add_argument("--filtered", type=int, default=8, help="clinics filtered live in actors (default 8)")
    parser.add_argument("--workers", type=int, default=4, help="workers of the local cluster (default 4)")
    parser.add_argument("--scheduler", help="address of a running Dask scheduler instead of a local cluster")
    args = parser.parse_args()
    if args.steps < EVERY:
        parser.error(f"--steps must be at least {EVERY}")
    if args.clinics < 1 or args.filtered < 1 or args.workers < 1:
        parser.error("--clinics, --filtered and --workers must be at least 1")
    return args


def main() -> None:
    args = options()
    try:
        from dask.distributed import Client  # type: ignore[import-not-found, unused-ignore]
    except ModuleNotFoundError:
        raise SystemExit("fleet_dask.py needs Dask, which is not installed: pip install 'hulvo[fleet]'") from None

    from support import save_picture

    cluster = None if args.scheduler else local_cluster(args.workers)
    with Client(args.scheduler or cluster) as client:  # type: ignore[no-untyped-call, unused-ignore]
        workers = len(client.scheduler_info()["workers"])
        fleet = clinics(args.clinics)
        start = time.perf_counter()
        results = run_fleet(client, fleet, args.steps, workers)
        seconds = time.perf_counter() - start
        print(f"fleet: {len(fleet)} clinics x {args.steps} steps on {workers} workers in {seconds:.1f} s"
              f" ({len(fleet) * args.steps / seconds:,.0f} station-steps/s)")
        print(" clinic        doctors  arrivals/step  mean N at end  90% band")
        order = sorted(range(len(fleet)), key=lambda i: results[i].mean[-1])
        for i in sorted({order[0], order[len(order) // 2], order[-1]}):
            c, r = fleet[i], results[i]
            print(f" {c.name}  {c.doctors:7d}  {c.rate:13.2f}  {r.mean[-1]:13.2f}  {r.low[-1]:3d}..{r.high[-1]}")
        log = run_filters(client, fleet[: args.filtered], args.steps, workers)
        print(f"filters: {len(log)} clinics live in {min(workers, len(log))} actors, observed every {EVERY} steps")
        print(" clinic        step  seen  P(seen)  forecast mean  90% band")
        for name, rows in log.items():
            t, seen, chance, mean, low, high = rows[-1]
            print(f" {name}  {t:4d}  {seen:4d}  {chance:7.3f}  {mean:13.2f}  {low:3d}..{high}")
    if cluster is not None:
        cluster.close()
    save_picture(args.out, "fleet_dask.png", lambda path: draw(fleet, results, path))


if __name__ == "__main__":
    main()
