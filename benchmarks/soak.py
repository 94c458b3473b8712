"""Soak: a million calls on a station and a million on a 5-node network, a mix
of accepted and refused ones (setters, steps, observations, resets, getters,
mark and restore, wrong arguments, bad pmfs, deletions), printing the
process's resident memory (/proc/self/statm) and the instance's
`current_memory_use` at the start and at the end. Each round of calls begins
with restore() and ends with restore() and mark(), so the instance holds the
same records at every round's start and both figures should stay flat.

    cmake -S . -B /tmp/build_bench -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C /tmp/build_bench
    PYTHONPATH=/tmp/build_bench python3 benchmarks/soak.py [--calls N]
"""
from __future__ import annotations

import argparse
import gc
import math
import os
import time
from typing import Any, Callable, Union

import hulvo

Model = Union[hulvo.StandardMultiserver, hulvo.StandardNetworkMultiserver]
Built = tuple[Model, Callable[[], None], int]

PAGE = os.sysconf("SC_PAGE_SIZE")


def resident_kib() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE // 1024


def refused(call: Callable[..., Any], *args: Any) -> None:
    try:
        call(*args)
    except (hulvo.error, TypeError):
        return
    raise AssertionError(f"{call.__name__}{args} was accepted")


def station() -> Built:
    s = hulvo.StandardMultiserver()
    s.number_of_servers = 3
    s.number_of_arrivals_pmf = {0: 0.3, 1: 0.4, 2: 0.2, 4: 0.1}
    s.service_duration_pmf = {1: 0.2, 2: 0.5, 4: 0.3}
    for _ in range(20):
        s.step()
    s.mark()

    def round_of_calls() -> None:  # 20 calls
        s.restore()
        s.step()
        s.step()
        s.number_of_arrivals_pmf = {0: 0.25, 1: 0.5, 3: 0.25}
        refused(setattr, s, "number_of_arrivals_pmf", {0: 0.5, 1: math.nan})
        refused(setattr, s, "internal_state", {(0, 1): 0.5, (1, 2, 3): 0.5})
        s.step()
        s.get_number_of_entities_in_system_pmf()
        s.internal_state
        s.apply_observation_range(1, 8)
        refused(s.apply_observation_value, 10_000)
        refused(s.step, 1)
        s.reset_with_number_of_entities_in_system(2)
        s.service_duration_pmf = {1: 0.2, 2: 0.5, 4: 0.3}
        s.step()
        refused(delattr, s, "service_duration_pmf")
        refused(s.reset_with_number_of_entities_in_system, -1)
        s.number_of_arrivals_pmf = {0: 0.3, 1: 0.4, 2: 0.2, 4: 0.1}
        s.restore()
        s.mark()  # the same records again

    return s, round_of_calls, 20


def network() -> Built:
    n = hulvo.StandardNetworkMultiserver(5)
    for m in range(5):
        n.set_number_of_servers_at_node(m, 1 + m % 3)
        n.set_number_of_external_arrivals_at_node_pmf(m, {0: 0.7, 1: 0.2, 2: 0.1})
        n.set_service_duration_at_node_pmf(m, {1: 0.5, 2: 0.3, 3: 0.2})
    for source in range(5):
        n.set_routing_probability(source, (source + 1) % 5, 0.4)
        n.set_routing_probability(source, (source + 3) % 5, 0.2)
    for _ in range(20):
        n.step()
    n.mark()

    def round_of_calls() -> None:  # 20 calls
        n.restore()
        n.step()
        n.set_number_of_external_arrivals_at_node_pmf(2, {0: 0.5, 2: 0.5})
        refused(n.set_service_duration_at_node_pmf, 1, {0: 0.5, 1: 0.5})
        refused(n.set_routing_probability, 0, 9, 0.5)
        n.get_number_of_entities_at_node_pmf(3)
        n.get_routing_probability(1, 2)
        n.internal_state
        n.apply_observation_range_at_node(0, 0, 4)
        refused(n.apply_observation_value_at_node, 4, 10_000)
        n.reset_node_with_number_of_entities(4, 1)
        refused(n.step, 1)
        n.set_number_of_servers_at_node(3, 2)
        refused(setattr, n, "internal_state", [{0: 1.0}])
        refused(delattr, n, "internal_state")
        n.step()
        n.set_number_of_external_arrivals_at_node_pmf(2, {0: 0.7, 1: 0.2, 2: 0.1})
        n.set_number_of_servers_at_node(3, 1)
        n.restore()
        n.mark()  # the same values again

    return n, round_of_calls, 20


def soak(name: str, build: Callable[[], Built], calls: int) -> tuple[int, int]:
    instance, round_of_calls, per_round = build()
    rounds = calls // per_round
    for _ in range(1000):  # warm the interpreter's free lists and the allocator
        round_of_calls()
    gc.collect()
    rss0, used0 = resident_kib(), instance.current_memory_use
    started = time.perf_counter()
    for _ in range(rounds):
        round_of_calls()
    seconds = time.perf_counter() - started
    gc.collect()
    rss1, used1 = resident_kib(), instance.current_memory_use
    print(
        f"{name:8s} {rounds * per_round:>9,d} calls in {seconds:6.1f} s ({rounds * per_round / seconds:>9,.0f}/s)  "
        f"resident {rss0:,d} -> {rss1:,d} KiB ({rss1 - rss0:+,d})  "
        f"current_memory_use {used0:,d} -> {used1:,d} B ({used1 - used0:+,d})  "
        f"peak_memory_use {instance.peak_memory_use:,d} B"
    )
    return rss1 - rss0, used1 - used0


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=1_000_000, help="calls per model (default 1,000,000)")
    calls = parser.parse_args().calls
    growth = [soak("station", station, calls), soak("network", network, calls)]
    flat = all(used == 0 for _, used in growth) and all(rss <= 1024 for rss, _ in growth)
    print("flat" if flat else "GROWING: memory is not flat")
    raise SystemExit(0 if flat else 1)


if __name__ == "__main__":
    main()
