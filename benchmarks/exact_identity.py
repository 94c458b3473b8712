"""Whether two builds of hulvo run ExactMultiserver identically.

Random stations (0 to 8 servers, service pmfs over 1..20 with gaps, arrival
pmfs of up to 12 values with zeros inside, tight and loose state limits) go
through random sequences of steps, parameter changes, observations, marks,
restores and resets, and a few large stations (the rows of their states many
enough that the step works on narrow tiles) take steps from a busy start.
After every call both builds must agree on the outcome (result or error with
its args), on every stored double of the state, read back bit by bit with its
key order, on the pmf of N, and on current_memory_use and peak_memory_use.

    PYTHONPATH=/tmp/build_new python3 benchmarks/exact_identity.py 5b598f5
"""

from __future__ import annotations

import argparse
import random
from array import array
import sys
from types import ModuleType
from typing import Any, Callable, NamedTuple

import hulvo
from network_identity import bits, outcome
from station_benchmark import load_module


def random_window_pmf(rng: random.Random, low: int, high: int, most: int) -> dict[int, float]:
    """A pmf over a random window of `low..high`, some of its values left out."""
    first = rng.randint(low, high)
    last = min(high, first + rng.randint(0, most - 1))
    support = [k for k in range(first, last + 1) if k in (first, last) or rng.random() < 0.7]
    weights = [rng.random() + 1e-3 for _ in support]
    total = sum(weights)
    return {k: w / total for k, w in zip(support, weights)}


def snapshot(model: Any) -> Any:
    """The state's keys in order and its doubles' bytes, the pmf of N, the time and the counters."""
    state = model.internal_state
    return (list(state), array("d", state.values()).tobytes(), bits(model.get_number_of_entities_in_system_pmf()),
            model.time, model.current_memory_use, model.peak_memory_use), len(state)


Operation = tuple[str, tuple[Any, ...]]
Choice = tuple[float, Callable[[random.Random], Operation]]


def state_operation(rng: random.Random, kind: float, most_reset: int) -> Operation:
    """For kind in [0.78, 1): a mark, a restore, an observation or a reset."""
    if kind < 0.83:
        return ("mark", ())
    if kind < 0.88:
        return ("restore", ())
    if kind < 0.93:
        low = rng.randint(0, 8)
        return ("apply_observation_range", (low, low + rng.randint(1, 8)))
    if kind < 0.96:
        return ("apply_observation_value", (rng.randint(0, 6),))
    return ("reset_with_number_of_entities_in_system", (rng.randint(0, most_reset),))


def random_operations(rng: random.Random, choices: list[Choice], most_reset: int) -> list[Operation]:
    """5 to 40 calls: the first choice whose bound a uniform draw is below, else state_operation."""
    ops: list[Operation] = []
    for _ in range(rng.randint(5, 40)):
        kind = rng.random()
        ops.append(next((make(rng) for bound, make in choices if kind < bound), None)
                   or state_operation(rng, kind, most_reset))
    return ops


def operations(rng: random.Random) -> list[Operation]:
    return random_operations(rng, [
        (0.5, lambda r: ("step", ())),
        (0.58, lambda r: ("number_of_servers", (r.randint(0, 6),))),
        (0.66, lambda r: ("number_of_arrivals_pmf", (random_window_pmf(r, 0, 6, 12),))),
        (0.74, lambda r: ("service_duration_pmf", (random_window_pmf(r, 1, 20, 20),))),
        (0.78, lambda r: ("state_limit", (r.choice([50, 2_000, 100_000, 2_000_000]),))),
    ], 12)


def call(model: Any, name: str, args: tuple[Any, ...]) -> Any:
    if hasattr(type(model), name) and isinstance(getattr(type(model), name), property):
        setattr(model, name, args[0])
        return None
    return getattr(model, name)(*args)


def build(module: ModuleType, rng: random.Random) -> Any:
    model = module.ExactMultiserver()
    model.state_limit = 2_000_000
    model.number_of_servers = rng.randint(0, 8)
    model.number_of_arrivals_pmf = random_window_pmf(rng, 0, 4, 12)
    model.service_duration_pmf = random_window_pmf(rng, 1, 20, 20)
    return model


class Station(NamedTuple):
    """How a station type is made, called at random and read back bit by bit."""
    build: Callable[[ModuleType, random.Random], Any]
    operations: Callable[[random.Random], list[Operation]]
    snapshot: Callable[[Any], tuple[Any, int]]


def run(modules: list[ModuleType], seed: int, ops: list[Operation] | None,
        models: list[Any] | None = None, station: Station | None = None) -> tuple[int, int]:
    """(calls, doubles compared), or (-1, 0) at the first difference."""
    station = station or EXACT
    rng = random.Random(seed)
    model_seed = rng.randrange(1 << 30)
    if models is None:
        models = [station.build(module, random.Random(model_seed)) for module in modules]
    calls = doubles = 0
    for name, args in ops if ops is not None else station.operations(rng):
        results = [outcome(lambda: call(m, name, args), module.error) for m, module in zip(models, modules)]
        (first, size), (second, _) = (station.snapshot(m) for m in models)
        calls += 1
        doubles += size
        if results[0] != results[1] or first != second:
            print(f"seed {seed}: call {calls} {name}{args} differs:\n  {results}", file=sys.stderr)
            return -1, 0
    return calls, doubles


EXACT = Station(build, operations, snapshot)


# Stations whose states hold many rows: c = 4 over 1..20 is the benchmark's
# own, the others reach the narrow tiles.
LARGE = [
    (4, {a: p for a, p in enumerate([0.74, 0.22, 0.035, 0.005])}, {k: 1 / 20 for k in range(1, 21)}, 10),
    (6, {0: 0.6, 1: 0.3, 3: 0.1}, {k: 1 / 14 for k in range(1, 15)}, 4),
    (8, {0: 0.5, 1: 0.3, 2: 0.2}, {3: 0.1, 4: 0.8, 5: 0.1}, 30),
    (1, {0: 0.7, 1: 0.2, 5: 0.1}, {k: 1 / 80 for k in range(1, 81)}, 40),
]


def run_large(modules: list[ModuleType]) -> tuple[int, int]:
    calls = doubles = 0
    for servers, arrivals, service, steps in LARGE:
        models = []
        for module in modules:
            model = module.ExactMultiserver()
            model.state_limit = 3_000_000
            model.number_of_servers = servers
            model.number_of_arrivals_pmf = arrivals
            model.service_duration_pmf = service
            model.reset_with_number_of_entities_in_system(servers + 2)
            models.append(model)
        done, seen = run(modules, 0, [("step", ())] * steps, models)
        if done < 0:
            return done, 0
        calls, doubles = calls + done, doubles + seen
    return calls, doubles


def compare(doc: str | None, station: Station, run_large: Callable[[list[ModuleType]], tuple[int, int]],
            large: int, what: str) -> int:
    """The command line of an identity check: the large stations, then the random ones."""
    parser = argparse.ArgumentParser(description=(doc or "").splitlines()[0])
    parser.add_argument("baseline", help="the other build: its module's path, or a commit to build")
    parser.add_argument("--stations", type=int, default=300)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    modules = [hulvo, load_module(args.baseline)]
    calls, doubles = run_large(modules)
    if calls < 0:
        return 1
    for k in range(args.stations):
        done, seen = run(modules, args.seed * 1_000_003 + k, None, station=station)
        if done < 0:
            return 1
        calls, doubles = calls + done, doubles + seen
    print(f"{large} large and {args.stations} random stations, {calls} calls, {doubles} doubles: "
          f"every outcome, {what} identical")
    return 0


def main() -> int:
    return compare(__doc__, EXACT, run_large, len(LARGE), "stored double and memory counter")


if __name__ == "__main__":
    sys.exit(main())
