"""Speed of PhaseMultiserver.step(): a contact centre of 100 agents, and the
four-server negative-binomial case beside ExactMultiserver in the same run.

The centre: 100 agents, a two-phase handling time (0.7 Geo(0.6) + 0.3
Geo(0.1)), 30 lines beyond the agents (capacity 130), abandonment 0.05 a
step, Poisson arrivals at load 0.95. It runs to near its stationary state,
is marked there, and each timed step starts from the same state by restore()
(not timed). The elementary operation: a state of the old step times a phase
vector its busy servers can move to with a positive probability, the work of
applying the moves. That is C(k + m, m) for k busy servers and m phases when
every move of T and every finish is possible; the centre's T is diagonal (a
server never changes phase), so (k_1 + 1)(k_2 + 1) there.

The NB case: 4 servers, service NB(2, 0.5) (two phases in a row), Binomial(4,
0.2) arrivals, both types from the same reset for the same steps.

Run with the module built in Release mode, e.g.
    pip install . && python3 benchmarks/phase_benchmark.py
With --baseline (a module's path or a commit, built once), the centre's step
of another build is timed beside, the two builds' steps alternating.
"""
from __future__ import annotations

import argparse
import math
import os
import statistics
import time
from types import ModuleType

import hulvo
from station_benchmark import load_module, processor

Law = tuple[list[float], list[list[float]]]


def poisson(mean: float) -> dict[int, float]:
    pmf = {k: math.exp(-mean + k * math.log(mean) - math.lgamma(k + 1)) for k in range(int(mean * 4) + 20)}
    return {k: p for k, p in pmf.items() if p > 1e-15}


def reachable(law: Law, busy: tuple[int, ...]) -> int:
    """The phase vectors that busy servers in these phases reach in one step
    with a positive probability."""
    _, t = law
    m = len(t)
    vectors = {(0,) * m}
    for i, k in enumerate(busy):
        targets = [j for j in range(m) if t[i][j] > 0]
        finishes = sum(t[i]) < 1
        ways = {(0,) * m}
        for _ in range(k):
            ways = {w[:j] + (w[j] + 1,) + w[j + 1:] for w in ways for j in targets} | (ways if finishes else set())
        vectors = {tuple(a + b for a, b in zip(v, w)) for v in vectors for w in ways}
    return len(vectors)


def moves_applied(law: Law, state: dict[tuple[int, tuple[int, ...]], float]) -> int:
    _, t = law
    m = len(t)
    if all(t[i][j] == 0 for i in range(m) for j in range(m) if i != j) and all(sum(row) < 1 for row in t):
        return sum(math.prod(k + 1 for k in busy) for _, busy in state)
    known: dict[tuple[int, ...], int] = {}
    return sum(known.setdefault(busy, reachable(law, busy)) for _, busy in state)


def centre(warmup: int, repeats: int, baseline: ModuleType | None) -> None:
    """The centre's step; with a baseline, both builds' steps alternate (ABBA), so that a
    changing load on the machine weighs on both alike."""
    law: Law = ([0.7, 0.3], [[0.4, 0.0], [0.0, 0.9]])
    mean_service = 0.7 / 0.6 + 0.3 / 0.1
    builds = [("this build", hulvo)] + ([("baseline", baseline)] if baseline is not None else [])
    stations = []
    for _, module in builds:
        s = module.PhaseMultiserver()
        s.number_of_servers = 100
        s.service_phases = law
        s.capacity = 130
        s.abandonment_probability = 0.05
        s.number_of_arrivals_pmf = poisson(0.95 * 100 / mean_service)
        s.reset_with_number_of_entities_in_system(90)
        for _ in range(warmup):
            s.step()
        s.mark()
        stations.append(s)
    state = stations[0].internal_state
    ops = moves_applied(law, state)
    times: list[list[float]] = [[] for _ in stations]
    for r in range(repeats):
        for i in range(len(stations)) if r % 2 == 0 else reversed(range(len(stations))):
            stations[i].restore()
            start = time.perf_counter()
            stations[i].step()
            times[i].append(time.perf_counter() - start)
    for (name, _), s, spent in zip(builds, stations, times):
        s.restore()
        seconds = statistics.median(spent)
        print(f"centre of 100 agents ({name}): {len(state)} states, {seconds * 1e3:.1f} ms per step "
              f"(fastest {min(spent) * 1e3:.1f}), {ops} state-moves, {seconds / ops * 1e9:.2f} ns per state-move")


def nb_case(steps: int) -> None:
    p = 0.5
    law: Law = ([1.0, 0.0], [[1 - p, p], [0.0, 1 - p]])
    arrivals = {k: math.comb(4, k) * 0.2**k * 0.8 ** (4 - k) for k in range(5)}
    phase = hulvo.PhaseMultiserver()
    phase.service_phases = law
    pmf = phase.service_duration_pmf
    exact = hulvo.ExactMultiserver()
    exact.service_duration_pmf = pmf
    exact.state_limit = 2**31 - 1
    seconds = {}
    for name, model in (("PhaseMultiserver", phase), ("ExactMultiserver", exact)):
        model.number_of_servers = 4
        model.number_of_arrivals_pmf = arrivals
        model.reset_with_number_of_entities_in_system(4)
        start = time.perf_counter()
        for _ in range(steps):
            model.step()
        seconds[name] = (time.perf_counter() - start) / steps
    a = phase.get_number_of_entities_in_system_pmf()
    b = exact.get_number_of_entities_in_system_pmf()
    tv = 0.5 * sum(abs(a.get(k, 0.0) - b.get(k, 0.0)) for k in set(a) | set(b))
    print(f"NB(2, 0.5), 4 servers, {steps} steps from a reset (service support {max(pmf)}): "
          f"PhaseMultiserver {len(phase.internal_state)} states, {seconds['PhaseMultiserver'] * 1e3:.2f} ms per step; "
          f"ExactMultiserver {len(exact.internal_state)} states, {seconds['ExactMultiserver'] * 1e3:.1f} ms per step; "
          f"{seconds['ExactMultiserver'] / seconds['PhaseMultiserver']:.0f}x; TV of N {tv:.1e}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--warmup", type=int, default=40)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--nb-steps", type=int, default=10)
    parser.add_argument("--baseline", help="another build to time the centre beside: its module's path, or a commit")
    args = parser.parse_args()
    print(processor())
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors")
    centre(args.warmup, args.repeats, load_module(args.baseline) if args.baseline else None)
    nb_case(args.nb_steps)


if __name__ == "__main__":
    main()
