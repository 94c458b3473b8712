"""How far the representative-server station is from the exact clocks system.

ExactMultiserver is the truth. For c in {2, 3, 4, 8} servers, five service
duration pmfs and loads 0.5, 0.8 and 0.95 (Poisson arrivals a step of mean
load x c / E[S]), both types run 200 steps from empty; then both run on to
their stationary states. Printed per case, and as the worst per c and per
service: the largest total variation between the pmfs of N over the 200
steps, the stationary total variation, and the relative error of the
station's stationary E[N], P(N = 0), P(N >= c) (the probability of waiting)
and 95th percentile. Cases whose exact state would exceed the state limit are
listed as such (the limit is set to 400,000 here).

Then a few cases with arrivals more regular than Poisson (Binomial, at
most 1 or 3 a step), at the stationary state. Last, the tail rule's long-run
effect: with one server at load 0.95 (both types exact there) the stationary
pmf of N is compared with the one of the same chain without any cut,
computed here with NumPy. Then a highly variable service (squared
coefficient of variation 2.44) at c = 2, 4 and 8 against PhaseMultiserver,
exact there. Then two cases beyond any state limit, with a
simulation of the true system as the truth and its 95% intervals beside
each figure: a station of 8 servers with service uniform 1..20 at load 0.8,
and the 4-node emergency department of examples/network_means.py.

    PYTHONPATH=/tmp/build_bench python3 benchmarks/accuracy.py [--steps 200]
"""
from __future__ import annotations

import argparse
import math
import sys
import time
from pathlib import Path
from typing import Hashable, NamedTuple, Protocol, TypeVar

import numpy as np

import hulvo

SERVERS = (2, 3, 4, 8)
LOADS = (0.5, 0.8, 0.95)
# Below ExactMultiserver's default of 2,000,000, so that the run stays within
# minutes: the long geometric support at c >= 3 would take minutes a case to fill it.
STATE_LIMIT = 400_000
Pmf = dict[int, float]


def geometric_pmf(p: float, tail: float = 1e-12) -> Pmf:
    """P(S = k) = p (1 - p)^(k - 1), cut where the rest of the tail is below `tail`."""
    pmf: Pmf = {}
    k = 1
    while (1 - p) ** (k - 1) >= tail:
        pmf[k] = p * (1 - p) ** (k - 1)
        k += 1
    return pmf


def poisson_pmf(rate: float, tail: float = 1e-13) -> Pmf:
    pmf: Pmf = {}
    k, term, total = 0, math.exp(-rate), 0.0
    while total < 1 - tail:
        pmf[k] = term
        total += term
        k += 1
        term *= rate / k
    return pmf


SERVICES: dict[str, Pmf] = {
    "deterministic {4: 1}": {4: 1.0},
    "near-deterministic 3,4,5": {3: 0.1, 4: 0.8, 5: 0.1},
    "uniform 1..6": {k: 1 / 6 for k in range(1, 7)},
    "bimodal {1: .5, 6: .5}": {1: 0.5, 6: 0.5},
    "geometric p = 1/2": geometric_pmf(0.5),
}


def mean_of(pmf: Pmf) -> float:
    return sum(k * w for k, w in pmf.items())


def binomial_arrivals(mean: float) -> Pmf:
    trials = 1 if mean <= 1 else 3
    p = mean / trials
    return {k: math.comb(trials, k) * p**k * (1 - p) ** (trials - k) for k in range(trials + 1)}


def arrivals_for(servers: int, service: Pmf, load: float) -> Pmf:
    return poisson_pmf(load * servers / mean_of(service))


K = TypeVar("K", bound=Hashable)


def total_variation(p: dict[K, float], q: dict[K, float]) -> float:
    return 0.5 * sum(abs(p.get(k, 0.0) - q.get(k, 0.0)) for k in set(p) | set(q))


def quantile(pmf: Pmf, q: float) -> int:
    total = 0.0
    for n in sorted(pmf):
        total += pmf[n]
        if total >= q:
            return n
    return max(pmf)


class Queue(Protocol):
    number_of_servers: int
    number_of_arrivals_pmf: dict[int, float]
    service_duration_pmf: dict[int, float]

    def step(self) -> None: ...

    def get_number_of_entities_in_system_pmf(self) -> dict[int, float]: ...


Q = TypeVar("Q", bound=Queue)


def configured(model: Q, servers: int, arrivals: Pmf, service: Pmf) -> Q:
    model.number_of_servers = servers
    model.number_of_arrivals_pmf = arrivals
    model.service_duration_pmf = service
    return model


def run_to_stationary(model: Queue, tolerance: float = 1e-7, block: int = 100, cap: int = 100_000) -> Pmf:
    """The stationary pmf of N, from blocks of steps. Near the end the change from
    block to block shrinks geometrically, by a ratio q; adding the rest of that
    geometric series, q / (1 - q) times the last change, extrapolates to the limit.
    The estimate is taken once two successive ones agree within `tolerance` in TV."""
    before = model.get_number_of_entities_in_system_pmf()
    last_change, last_estimate = 0.0, before
    for _ in range(0, cap, block):
        for _ in range(block):
            model.step()
        now = model.get_number_of_entities_in_system_pmf()
        change = {n: now.get(n, 0.0) - before.get(n, 0.0) for n in set(now) | set(before)}
        size = 0.5 * sum(abs(d) for d in change.values())
        ratio = size / last_change if 0 < size < last_change else 0.0
        raw = {n: now.get(n, 0.0) + d * ratio / (1 - ratio) for n, d in change.items()}
        total = sum(max(w, 0.0) for w in raw.values())
        estimate = {n: max(w, 0.0) / total for n, w in sorted(raw.items()) if w > 0}
        if total_variation(estimate, last_estimate) < tolerance:
            return estimate
        before, last_change, last_estimate = now, size, estimate
    raise RuntimeError(f"no stationary state within {cap} steps")


class Row(NamedTuple):
    servers: int
    service: str
    load: float
    states: int  # of the exact model at its stationary state; 0 when beyond the limit
    max_tv: float
    stationary_tv: float
    mean: float  # relative errors of the station's figures
    empty: float
    waiting: float
    p95: float


def waiting(pmf: Pmf, servers: int) -> float:
    """P(N >= c): an arrival would wait."""
    return sum(w for n, w in pmf.items() if n >= servers)


def relative(approximate: float, exact: float) -> float:
    return approximate / exact - 1


def measure(servers: int, service_name: str, load: float, steps: int) -> Row:
    service = SERVICES[service_name]
    arrivals = arrivals_for(servers, service, load)
    exact = configured(hulvo.ExactMultiserver(), servers, arrivals, service)
    exact.state_limit = STATE_LIMIT
    station = configured(hulvo.StandardMultiserver(), servers, arrivals, service)
    nan = float("nan")
    try:
        max_tv = 0.0
        for _ in range(steps):
            exact.step()
            station.step()
            max_tv = max(max_tv, total_variation(exact.get_number_of_entities_in_system_pmf(),
                                                 station.get_number_of_entities_in_system_pmf()))
        truth = run_to_stationary(exact)
    except hulvo.error as error:
        if "limit" not in str(error):
            raise
        return Row(servers, service_name, load, 0, nan, nan, nan, nan, nan, nan)
    approx = run_to_stationary(station)
    return Row(servers, service_name, load, len(exact.internal_state), max_tv, total_variation(truth, approx),
               relative(mean_of(approx), mean_of(truth)), relative(approx.get(0, 0.0), truth.get(0, 0.0)),
               relative(waiting(approx, servers), waiting(truth, servers)), relative(quantile(approx, 0.95), quantile(truth, 0.95)))


def worst(values: list[float]) -> float:
    """The value of largest size, with its sign."""
    return max(values, key=abs)


def percent(x: float) -> str:
    return "     —" if math.isnan(x) else f"{100 * x:+6.1f}%"


HEADER = f"{'':28} {'max TV':>8} {'stat. TV':>8} {'E[N]':>7} {'P(N=0)':>7} {'P(N>=c)':>7} {'p95':>7}"


def summary_line(label: str, rows: list[Row]) -> str:
    done = [r for r in rows if r.states > 0]
    beyond = len(rows) - len(done)
    if not done:
        return f"{label:28} beyond the state limit ({beyond} cases)"
    figures = [worst([getattr(r, f) for r in done]) for f in ("mean", "empty", "waiting", "p95")]
    note = f"  ({beyond} beyond the state limit)" if beyond else ""
    return (f"{label:28} {max(r.max_tv for r in done):8.1e} {max(r.stationary_tv for r in done):8.1e} "
            + " ".join(percent(x) for x in figures) + note)


def untrimmed_single_server(arrivals: Pmf, service: Pmf, counts: int = 1500) -> Pmf:
    """Stationary pmf of N for one server with no cut: the chain of (N, R) on
    N < `counts` (what would go beyond is kept at the last count, and must be
    negligible), solved as a sparse linear system."""
    import scipy.sparse as sparse  # type: ignore[import-untyped]
    from scipy.sparse.linalg import spsolve  # type: ignore[import-untyped]

    longest = max(service)
    size = 1 + (counts - 1) * longest  # 0: N = 0; then (n, r) for n >= 1, r = 1..longest

    def index(n: int, r: int) -> int:
        return 0 if n == 0 else 1 + (min(n, counts - 1) - 1) * longest + (r - 1)

    rows: list[int] = []
    cols: list[int] = []
    weights: list[float] = []

    def start_service(source: int, n: int, w: float) -> None:
        """A server free after departures and arrivals, with n present."""
        for r, ps in ([(0, 1.0)] if n == 0 else service.items()):
            rows.append(source)
            cols.append(index(n, r))
            weights.append(w * ps)

    for a, pa in arrivals.items():
        start_service(0, a, pa)
        for n in range(1, counts):
            for r in range(1, longest + 1):
                if r == 1:
                    start_service(index(n, 1), n - 1 + a, pa)
                else:
                    rows.append(index(n, r))
                    cols.append(index(n + a, r - 1))
                    weights.append(pa)
    kernel = sparse.csr_matrix((weights, (rows, cols)), shape=(size, size))
    system = (kernel.T - sparse.identity(size)).tolil()
    system[0, :] = np.ones(size)  # one balance equation gives way to the total of 1
    right = np.zeros(size)
    right[0] = 1.0
    pi = np.maximum(spsolve(system.tocsr(), right), 0.0)
    marginal = np.concatenate([[pi[0]], pi[1:].reshape(counts - 1, longest).sum(axis=1)])
    assert marginal[-50:].sum() < 1e-20, "too few counts for the untrimmed chain"
    return {n: float(w) for n, w in enumerate(marginal / marginal.sum()) if w > 0}


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--steps", type=int, default=200, help="transient steps from empty (default 200)")
    parser.add_argument("--replications", type=int, default=100_000,
                        help="runs of the simulations beyond the state limit (default 100,000)")
    args = parser.parse_args()
    steps: int = args.steps
    started = time.perf_counter()
    rows: list[Row] = []
    print(f"c  {'service':28} load  states   " + HEADER[29:])
    for servers in SERVERS:
        for name in SERVICES:
            for load in LOADS:
                r = measure(servers, name, load, steps)
                rows.append(r)
                if r.states == 0:
                    print(f"{servers}  {name:28} {load:4.2f}  beyond the state limit of {STATE_LIMIT:,}")
                    continue
                print(f"{servers}  {name:28} {load:4.2f} {r.states:7d}   {r.max_tv:8.1e} {r.stationary_tv:8.1e} "
                      + " ".join(percent(x) for x in (r.mean, r.empty, r.waiting, r.p95)))
    print(f"\nworst per number of servers (over {len(SERVICES)} services and {len(LOADS)} loads; "
          f"max TV over {steps} steps from empty)")
    print(HEADER)
    for servers in SERVERS:
        print(summary_line(f"c = {servers}", [r for r in rows if r.servers == servers]))
    print("\nworst per service (over c and loads)")
    print(HEADER)
    for name in SERVICES:
        print(summary_line(name, [r for r in rows if r.service == name]))

    print("\nmore regular arrivals at load 0.8: Binomial(m, p) a step, m = 1 where the load allows, else 3 (stationary)")
    for servers, name in ((4, "deterministic {4: 1}"), (4, "uniform 1..6"), (8, "uniform 1..6"),
                          (2, "bimodal {1: .5, 6: .5}")):
        service = SERVICES[name]
        arrivals = binomial_arrivals(servers * 0.8 / mean_of(service))
        truth = run_to_stationary(configured(hulvo.ExactMultiserver(), servers, arrivals, service))
        approx = run_to_stationary(configured(hulvo.StandardMultiserver(), servers, arrivals, service))
        errors = (relative(mean_of(approx), mean_of(truth)), relative(approx.get(0, 0.0), truth.get(0, 0.0)),
                  relative(waiting(approx, servers), waiting(truth, servers)))
        print(f"  c = {servers}  {name:28} TV {total_variation(truth, approx):.1e}   E[N] {percent(errors[0])}"
              f"   P(N=0) {percent(errors[1])}   P(N>=c) {percent(errors[2])}")

    print("\nthe tail rule's long-run effect: one server, load 0.95, stationary TV to the untrimmed chain")
    for name in ("deterministic {4: 1}", "uniform 1..6", "geometric p = 1/2"):
        service = SERVICES[name]
        arrivals = arrivals_for(1, service, 0.95)
        untrimmed = untrimmed_single_server(arrivals, service)
        figures = []
        for model in (hulvo.StandardMultiserver(), hulvo.ExactMultiserver()):
            stationary = run_to_stationary(configured(model, 1, arrivals, service), tolerance=1e-9)
            figures.append(total_variation(stationary, untrimmed))
        print(f"  {name:28} StandardMultiserver {figures[0]:.1e}   ExactMultiserver {figures[1]:.1e}")
    highly_variable()
    beyond_the_state_limit(args.replications, steps)
    print(f"\n{len(rows)} cases in {time.perf_counter() - started:.0f} s")


def highly_variable(load: float = 0.8) -> None:
    """A service of squared coefficient of variation 2.44, 0.7 Geo(0.6) + 0.3 Geo(0.1), at c = 2, 4, 8:
    PhaseMultiserver holds it exactly as two phases (a server stays with 0.4 or 0.9 a step), whatever
    the long tail, so it is the truth where the clocks would not fit."""
    fast, slow = geometric_pmf(0.6), geometric_pmf(0.1)
    service = {k: 0.7 * fast.get(k, 0.0) + 0.3 * slow.get(k, 0.0) for k in sorted(set(fast) | set(slow))}
    mean = mean_of(service)
    scv = sum(k * k * p for k, p in service.items()) / mean**2 - 1
    print(f"\nhighly variable service: 0.7 Geo(0.6) + 0.3 Geo(0.1) (SCV {scv:.2f}), Poisson arrivals at load "
          f"{load}; PhaseMultiserver exact (stationary)")
    for servers in (2, 4, 8):
        arrivals = poisson_pmf(servers * load / mean)
        phases = hulvo.PhaseMultiserver()
        phases.number_of_servers = servers
        phases.number_of_arrivals_pmf = arrivals
        phases.service_phases = ([0.7, 0.3], [[0.4, 0.0], [0.0, 0.9]])
        truth = run_to_stationary(phases)
        approx = run_to_stationary(configured(hulvo.StandardMultiserver(), servers, arrivals, service))
        print(f"  c = {servers}  TV {total_variation(truth, approx):.1e}   E[N] {percent(relative(mean_of(approx), mean_of(truth)))}"
              f"   P(N=0) {percent(relative(approx.get(0, 0.0), truth.get(0, 0.0)))}"
              f"   P(N>=c) {percent(relative(waiting(approx, servers), waiting(truth, servers)))}")


def interval(frequency: float, replications: int) -> str:
    """A simulated probability with its 95% interval's half-width."""
    return f"{frequency:.4f} +-{1.96 * math.sqrt(frequency * (1 - frequency) / replications):.4f}"


def beyond_the_state_limit(replications: int, steps: int) -> None:
    """Where no exact type fits, a simulation of the true system (hulvo_tools.simulate) is the truth."""
    import hulvo_tools as ht

    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
    import network_means

    print(f"\nbeyond the state limit, against a simulation of {replications:,} runs (95% intervals), {steps} steps"
          " from empty")
    servers, service = 8, {d: 1 / 20 for d in range(1, 21)}
    station = configured(hulvo.StandardMultiserver(), servers, arrivals_for(servers, service, 0.8), service)
    truth = ht.simulate(station, steps, replications, seed=1)
    assert isinstance(truth, ht.SimulationResult)
    gap = truth.compare(ht.forecast(station, steps))
    t = int(gap.tv.argmax())
    last = truth.frequencies[steps] / replications
    print(f"  c = 8, uniform 1..20, load 0.8: largest TV {gap.tv[t]:.1e} at step {t} (sampling alone about"
          f" {gap.tv_noise[t]:.0e}); at step {steps}: E[N] standard - simulated {gap.mean_difference[-1]:+.3f}"
          f" ({gap.low[-1]:+.3f} .. {gap.high[-1]:+.3f}) of {truth.mean()[-1]:.3f}")
    forecast_last = station.get_number_of_entities_in_system_pmf()
    print(f"    P(N = 0) standard {forecast_last.get(0, 0.0):.4f}, simulated {interval(last[0], replications)};"
          f" P(N >= c) standard {waiting(forecast_last, servers):.4f},"
          f" simulated {interval(float(last[servers:].sum()), replications)}")
    department = network_means.build()
    ed_steps = 100
    ed_truth = ht.simulate(department, ed_steps, replications, seed=1)
    assert isinstance(ed_truth, ht.NetworkSimulationResult)
    ed_forecasts = [[department.get_number_of_entities_at_node_pmf(i) for i in range(4)]]
    for _ in range(ed_steps):
        department.step()
        ed_forecasts.append([department.get_number_of_entities_at_node_pmf(i) for i in range(4)])
    print(f"  emergency department of examples/network_means.py, {ed_steps} steps from empty, per node:")
    for i, node in enumerate(network_means.NODES):
        sim = ed_truth.node(i)
        tvs = [total_variation(dict(sim.pmf(k)), ed_forecasts[k][i]) for k in range(ed_steps + 1)]
        k = int(np.argmax(tvs))
        standard = mean_of(ed_forecasts[-1][i])
        error = 1.96 * sim.mean_standard_error()[-1]
        noise = 0.5 * math.sqrt(2 / math.pi) * float(sim.standard_errors()[k].sum())
        print(f"    {node.name:10} largest TV {tvs[k]:.1e} at step {k} (sampling alone about {noise:.0e});"
              f" E[N] at step {ed_steps}: standard {standard:.3f},"
              f" simulated {sim.mean()[-1]:.3f} +-{error:.3f} ({percent(relative(standard, float(sim.mean()[-1])))})")


if __name__ == "__main__":
    main()
