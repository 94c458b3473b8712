"""PhaseMultiserver against the continuous-time formulas as the step length d shrinks.

Steps of length d, Poisson(lambda d) arrivals, one service phase finishing
with mu d (mu = 1) and, for M/M/c+M, abandonment theta d: the stationary
probabilities approach the M/M/c formulas as d -> 0, with a gap of order d.
For c servers at lambda = 0.8 c this prints, at d = 2e-3 and 1e-3, the gap to
Erlang's loss formula (capacity c: P(N = c)), to Erlang's delay formula (no
capacity: P(N >= c)) and to the Erlang-A probabilities of waiting and of
abandoning (theta = 3), each gap over d and the ratio of the two gaps (2 when
halving d halves it). The tests check c = 10; this runs 10, 50 and 100.

The tail rule cuts up to 5e-9 of N's pmf a step; with 1 / d steps per unit
of time that leaves a bias growing as d shrinks (at d = 1e-3 and c = 10 about
6e-6 for Erlang-A and 6e-5 for the delay formula, against the exact chain of
the steps solved apart), which shows where the O(d) gap is small: the ratio
then strays from 2 while the gap itself stays far below d. For the delay
formula the steps' own gap is of order d^2 (solving their chain apart gives
-7.7e-5 d at d = 2e-3 and -3.8e-5 d at 1e-3), so its ratio shows the bias
alone. The runs start empty and last
`duration` units of time (three times that without a room or abandonment,
which settles more slowly).

    pip install . && python3 benchmarks/continuous_limits.py [--servers 10 50 100] [--duration 20]
"""
from __future__ import annotations

import argparse
import math
import subprocess
import time

import hulvo


def erlang_b(load: float, servers: int) -> float:
    """Erlang's loss formula B(c, a), by its recursion B(k) = a B(k-1) / (k + a B(k-1))."""
    b = 1.0
    for k in range(1, servers + 1):
        b = load * b / (k + load * b)
    return b


def erlang_c(load: float, servers: int) -> float:
    """Erlang's delay formula C(c, a) = c B / (c - a (1 - B))."""
    b = erlang_b(load, servers)
    return servers * b / (servers - load * (1.0 - b))


def erlang_a(load: float, servers: int, theta: float) -> tuple[float, float]:
    """M/M/c+M with mu = 1 (Palm; Garnett, Mandelbaum and Reiman): P(wait) and P(abandon)."""
    weights = [1.0]
    for n in range(1, 40 * servers):
        weights.append(weights[-1] * load / (min(n, servers) + max(n - servers, 0) * theta))
    total = math.fsum(weights)
    waiting = math.fsum(weights[servers:]) / total
    queue = math.fsum((n - servers) * w for n, w in enumerate(weights) if n > servers) / total
    return waiting, theta * queue / load


def settled(servers: int, rate: float, d: float, capacity: int, theta: float,
            duration: float) -> hulvo.PhaseMultiserver:
    """The station after `duration` units of time from empty, in steps of d."""
    mean = rate * d
    station = hulvo.PhaseMultiserver()
    station.number_of_servers = servers
    station.service_phases = ([1.0], [[1.0 - d]])
    station.number_of_arrivals_pmf = {k: math.exp(-mean) * mean**k / math.factorial(k) for k in range(10)}
    station.capacity = capacity
    station.abandonment_probability = theta * d
    for _ in range(round(duration / d)):
        station.step()
    return station


def mean(pmf: dict[int, float]) -> float:
    return math.fsum(n * p for n, p in pmf.items())


def gaps(servers: int, d: float, duration: float) -> dict[str, float]:
    load, theta = 0.8 * servers, 3.0
    loss = settled(servers, load, d, servers, 0.0, duration).get_number_of_entities_in_system_pmf()
    # Without a room or abandonment the queue settles several times more slowly.
    delay = settled(servers, load, d, -1, 0.0, 3 * duration).get_number_of_entities_in_system_pmf()
    patient = settled(servers, load, d, -1, theta, duration)
    counts = patient.get_number_of_entities_in_system_pmf()
    wait_a, abandon_a = erlang_a(load, servers, theta)
    return {
        "Erlang B": loss.get(servers, 0.0) - erlang_b(load, servers),
        "Erlang C": math.fsum(p for n, p in delay.items() if n >= servers) - erlang_c(load, servers),
        "Erlang-A wait": math.fsum(p for n, p in counts.items() if n >= servers) - wait_a,
        "Erlang-A abandon": mean(patient.get_number_abandoned_pmf()) / (load * d) - abandon_a,
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--servers", type=int, nargs="+", default=[10, 50, 100])
    parser.add_argument("--duration", type=float, default=20.0, help="units of time run from empty")
    args = parser.parse_args()
    cpu = [line for line in subprocess.run(["lscpu"], capture_output=True, text=True).stdout.splitlines()
           if line.startswith(("Model name", "L1d", "L2", "L3"))]
    print("machine:", "; ".join(" ".join(line.split()) for line in cpu))
    print(f"{'c':>4} {'formula':<17} {'gap/d at 2e-3':>14} {'gap/d at 1e-3':>14} {'ratio':>7} {'seconds':>8}")
    for servers in args.servers:
        started = time.perf_counter()
        coarse = gaps(servers, 2e-3, args.duration)
        fine = gaps(servers, 1e-3, args.duration)
        seconds = time.perf_counter() - started
        for name in coarse:
            ratio = coarse[name] / fine[name] if fine[name] else math.nan
            print(f"{servers:>4} {name:<17} {coarse[name] / 2e-3:>14.5f} {fine[name] / 1e-3:>14.5f} {ratio:>7.3f}"
                  f" {seconds:>8.1f}", flush=True)


if __name__ == "__main__":
    main()
