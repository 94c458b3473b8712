"""Speed of ExactMultiserver.step() at the stationary state, beside a staged
NumPy/SciPy chain on the same state.

Each model runs from empty to its stationary state (Poisson arrivals a step
giving the load); it is marked there and each timed step starts from the same
state by restore() (not timed). The staged chain does the same step as
sparse products: the departure map (clocks at 1 leave, the others go down by
1), the arrival shift, then one round per server that may start (every state
with a free server and a waiting entity draws one more clock), and the tail
rule; its result is checked against hulvo's.

The elementary operation: a state times an arrival value (the states after
departures times the arrival values of positive probability), plus, in every
round, a state in which one more server starts times a service value.

With --baseline, another build of hulvo (say, the last release) runs every
model beside, from empty to the same stationary state, and its step is timed
in the same rounds: every stored double of its states must equal this
build's.

The bandwidth floor: the bytes of the state read and of the new state
written by a step, at the copy bandwidth of an array of the state's size
measured in the same run (NumPy's copy, timed per call as the step is).
The step should stay within 10x of it at c = 4, S ~ U1..20, and take at
most half the baseline's time.

Then the steps and resets where k servers start at once and each count holds
one state (service of one step, a batch of k): their time should grow about
as k does, and the ratio to the k before is printed.

Run with the module built in Release mode, e.g.
    cmake -S . -B /tmp/build_bench -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C /tmp/build_bench
    PYTHONPATH=/tmp/build_bench python3 benchmarks/exact_benchmark.py
"""
from __future__ import annotations

import argparse
import os
import statistics
import time
from collections.abc import Callable
from typing import NamedTuple

# The staged products need no BLAS threads; idle ones would disturb the timings.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import numpy.typing as npt  # noqa: E402
import scipy.sparse as sparse  # type: ignore[import-untyped]  # noqa: E402

import hulvo  # noqa: E402
from accuracy import Pmf, arrivals_for, configured, run_to_stationary, total_variation  # noqa: E402
from station_benchmark import load_module, median_ns, processor  # noqa: E402

TAIL = 5e-9
NS_PER_OP_TARGET = 0.3
SPEEDUP_TARGET = 3.0
FLOOR_TARGET = 10.0
BASELINE_TARGET = 2.0
Ints = npt.NDArray[np.int64]
Floats = npt.NDArray[np.float64]
State = dict[tuple[int, tuple[int, ...]], float]


class Model(NamedTuple):
    name: str
    servers: int
    service: Pmf
    load: float


MODELS = [
    Model("4 servers, S ~ U1..20", 4, {k: 1 / 20 for k in range(1, 21)}, 0.8),
    Model("8 servers, S ~ {3: .1, 4: .8, 5: .1}", 8, {3: 0.1, 4: 0.8, 5: 0.1}, 0.8),
]


class States:
    """States as arrays: the count n and the clocks, sorted, 0 where no server is busy."""

    def __init__(self, n: Ints, clocks: Ints, base: int) -> None:
        self.n, self.clocks, self.base = n, np.sort(clocks, axis=1), base

    def keys(self) -> Ints:
        key = self.n.copy()
        for column in range(self.clocks.shape[1]):
            key = key * self.base + self.clocks[:, column]
        return key


def relabel(states: States, sources: Ints, weights: Floats, size: int) -> tuple[States, sparse.csr_matrix]:
    """The distinct states among `states` and the matrix taking weight w of source i to them."""
    keys, first, targets = np.unique(states.keys(), return_index=True, return_inverse=True)
    matrix = sparse.csr_matrix((weights, (targets.ravel(), sources)), shape=(len(keys), size))
    return States(states.n[first], states.clocks[first], states.base), matrix


class StagedChain:
    """One step of the clocks system as sparse products, built for a given state."""

    def __init__(self, state: State, servers: int, arrivals: Pmf, service: Pmf) -> None:
        width = max(servers, max(len(c) for _, c in state))
        base = max(service) + 1
        items = list(state.items())
        n = np.array([k[0] for k, _ in items], dtype=np.int64)
        clocks = np.zeros((len(items), width), dtype=np.int64)
        for i, ((_, c), _) in enumerate(items):
            clocks[i, width - len(c):] = c
        self.start = np.array([w for _, w in items])
        size = len(items)
        self.ops = 0

        # Departures: clocks at 1 leave with their entities, the others go down by 1.
        finishing = clocks == 1
        left = States(n - finishing.sum(axis=1), np.where(clocks > 1, clocks - 1, 0), base)
        now, departures = relabel(left, np.arange(size), np.ones(size), size)
        self.stages = [departures]

        # Arrivals: each state shifted by every batch size.
        values = [a for a, p in arrivals.items() if p > 0]
        total = sum(arrivals[a] for a in values)
        m = len(now.n)
        shifted = States(np.concatenate([now.n + a for a in values]), np.tile(now.clocks, (len(values), 1)), base)
        weights = np.concatenate([np.full(m, arrivals[a] / total) for a in values])
        now, shift = relabel(shifted, np.tile(np.arange(m), len(values)), weights, m)
        self.stages.append(shift)
        self.ops += m * len(values)

        # Start rounds: every state with a free server and a waiting entity draws one clock.
        durations = [(s, p / sum(service.values())) for s, p in service.items() if p > 0]
        for _ in range(servers):
            busy = (now.clocks > 0).sum(axis=1)
            starting = np.flatnonzero((busy < servers) & (now.n > busy))
            if len(starting) == 0:
                break
            staying = np.flatnonzero(~((busy < servers) & (now.n > busy)))
            n_parts, clock_parts, sources, weight_parts = [now.n[staying]], [now.clocks[staying]], [staying], [np.ones(len(staying))]
            for s, p in durations:
                drawn = now.clocks[starting].copy()
                drawn[:, 0] = s  # sorted with the free ones first: column 0 is free
                n_parts.append(now.n[starting])
                clock_parts.append(drawn)
                sources.append(starting)
                weight_parts.append(np.full(len(starting), p))
            m = len(now.n)
            now, start = relabel(States(np.concatenate(n_parts), np.concatenate(clock_parts), base),
                                 np.concatenate(sources), np.concatenate(weight_parts), m)
            self.stages.append(start)
            self.ops += len(starting) * len(durations)
        self.result = now

    def step(self) -> Floats:
        """The new state's probabilities, over self.result's states, after the tail rule."""
        x = self.start
        for stage in self.stages:
            x = stage @ x
        counts = self.result.n
        marginal = np.bincount(counts, weights=x)
        left, right = np.cumsum(marginal), np.cumsum(marginal[::-1])[::-1]
        kept = (left >= TAIL) & (right >= TAIL)
        x = np.where(kept[counts], x, 0.0)
        out: Floats = x / x.sum()
        return out

    def as_state(self, probabilities: Floats) -> State:
        out: State = {}
        for n, row, w in zip(self.result.n, self.result.clocks, probabilities):
            if w > 0:
                out[(int(n), tuple(int(r) for r in row if r > 0))] = float(w)
        return out


def median_seconds(run: Callable[[], object], before: Callable[[], object], repeats: int) -> float:
    return median_ns(run, before, repeats) / 1e9


def copy_bandwidth(doubles: int, repeats: int) -> float:
    """Bytes a second read plus written by a copy of that many doubles, median of `repeats` timed calls."""
    source, target = np.random.default_rng(1).random(doubles), np.empty(doubles)
    times = []
    for _ in range(repeats):
        started = time.perf_counter()
        np.copyto(target, source)
        times.append(time.perf_counter() - started)
    return 2 * 8 * doubles / statistics.median(times)


def median_pair(model: hulvo.ExactMultiserver, other: hulvo.ExactMultiserver, repeats: int) -> tuple[float, float]:
    """Median step times of two models at the same marked state, in rounds that
    alternate which goes first; the steps' results must be the same to the last
    bit (read after the rounds: the reading's large dicts would slow the next
    step)."""
    times: tuple[list[float], list[float]] = ([], [])
    pairs = list(zip(times, (model, other)))
    for round_ in range(repeats):
        for model_times, m in pairs if round_ % 2 == 0 else pairs[::-1]:
            m.restore()
            started = time.perf_counter()
            m.step()
            model_times.append(time.perf_counter() - started)
    assert model.internal_state == other.internal_state, "the baseline's step differs"
    return statistics.median(times[0]), statistics.median(times[1])


STARTING_SERVERS = [20_000, 40_000, 80_000, 160_000]


def print_starts_scaling(repeats: int) -> None:
    print(f"{'servers starting':>16} {'step ms':>9} {'x before':>8} {'reset ms':>9} {'x before':>8}")
    before: tuple[float, float] | None = None
    for k in STARTING_SERVERS:
        exact = configured(hulvo.ExactMultiserver(), k, {k: 1.0}, {1: 1.0})
        exact.mark()
        step_s = median_seconds(exact.step, exact.restore, repeats)
        reset_s = median_seconds(lambda: exact.reset_with_number_of_entities_in_system(k), lambda: None, repeats)
        step_growth, reset_growth = (f"{step_s / before[0]:.1f}", f"{reset_s / before[1]:.1f}") if before else ("", "")
        print(f"{k:16d} {step_s * 1e3:9.2f} {step_growth:>8} {reset_s * 1e3:9.2f} {reset_growth:>8}")
        before = (step_s, reset_s)
    print("k doubles from row to row: about 2x is linear, 4x quadratic")


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--repeats", type=int, default=11, help="timed steps per model (default 11)")
    parser.add_argument("--baseline", help="another build of hulvo (its .so file), timed beside; same bits required")
    args = parser.parse_args()
    repeats: int = args.repeats
    baseline = load_module(args.baseline) if args.baseline else None
    print(f"processor: {processor()}")
    print(f"{'model':38} {'states':>8} {'ops':>10} {'hulvo ms':>9} {'ns/op':>6} {'staged ms':>10} {'ns/op':>6} {'ratio':>6}  targets")
    for model in MODELS:
        arrivals = arrivals_for(model.servers, model.service, model.load)
        exact = configured(hulvo.ExactMultiserver(), model.servers, arrivals, model.service)
        run_to_stationary(exact, tolerance=1e-6)
        exact.mark()
        state = exact.internal_state
        staged = StagedChain(state, model.servers, arrivals, model.service)
        if baseline is not None:
            other = configured(baseline.ExactMultiserver(), model.servers, arrivals, model.service)
            run_to_stationary(other, tolerance=1e-6)
            other.mark()
            assert other.internal_state == state and other.time == exact.time, "the baseline's states differ"
            hulvo_s, baseline_s = median_pair(exact, other, repeats)
        else:
            hulvo_s = median_seconds(exact.step, exact.restore, repeats)
        staged_s = median_seconds(staged.step, lambda: None, repeats)
        exact.restore()
        exact.step()
        assert total_variation(exact.internal_state, staged.as_state(staged.step())) < 1e-9, "the chains disagree"
        ops = staged.ops
        ns, ratio = hulvo_s / ops * 1e9, staged_s / hulvo_s
        met = "both met" if ns <= NS_PER_OP_TARGET and ratio >= SPEEDUP_TARGET else (
            "ratio met" if ratio >= SPEEDUP_TARGET else "ns/op met" if ns <= NS_PER_OP_TARGET else "missed")
        print(f"{model.name:38} {len(state):8d} {ops:10d} {hulvo_s * 1e3:9.2f} {ns:6.3f} "
              f"{staged_s * 1e3:10.2f} {staged_s / ops * 1e9:6.3f} {ratio:5.1f}x  {met}")
        if baseline is not None:
            faster = baseline_s / hulvo_s
            print(f"{'  baseline, the same bits':38} {'':8} {'':10} {baseline_s * 1e3:9.2f} {baseline_s / ops * 1e9:6.3f}"
                  f"  (this build {faster:.2f}x faster; target {BASELINE_TARGET:.0f}x: "
                  f"{'met' if faster >= BASELINE_TARGET else 'missed'})")
        moved = 8 * (len(state) + len(exact.internal_state))
        bandwidth = copy_bandwidth(len(state), repeats)
        floor_s = moved / bandwidth
        verdict = (f" (target {FLOOR_TARGET:.0f}x: {'met' if hulvo_s / floor_s <= FLOOR_TARGET else 'missed'})"
                   if model is MODELS[0] else "")
        print(f"{'  bandwidth floor':38} {moved / 1e6:7.2f} MB read and written at {bandwidth / 1e9:.1f} GB/s copy: "
              f"{floor_s * 1e3:.3f} ms; the step is {hulvo_s / floor_s:.1f}x it{verdict}")
    print(f"targets: at most {NS_PER_OP_TARGET} ns per operation, at least {SPEEDUP_TARGET:.0f}x the staged chain")
    print()
    print_starts_scaling(repeats)


if __name__ == "__main__":
    main()
