"""Whether two builds of hulvo run PhaseMultiserver identically.

Random stations (0 to 6 servers, phase laws of 1 to 3 phases, arrival pmfs
of up to 8 values, a waiting room or none, abandonment or none) go through
random sequences of steps, parameter changes, observations, marks, restores
and resets, and a few large ones (a hundred agents, thousands of waiting)
take steps. After every call both builds must agree on the outcome (result
or error with its args), on every stored double of the state, read back bit
by bit with its key order, on the pmfs of N, of the lost and of the
abandoned, and on current_memory_use. peak_memory_use is not compared: the
binomial pmfs of the waiting are arena records, seen by the counters, in
builds that keep them there.

    PYTHONPATH=/tmp/build_new python3 benchmarks/phase_identity.py 23ac835
"""

from __future__ import annotations

import random
import sys
from array import array
from types import ModuleType
from typing import Any

from exact_identity import Operation, Station, compare, random_operations, random_window_pmf, run
from network_identity import bits

Law = tuple[list[float], list[list[float]]]


def random_law(rng: random.Random) -> Law:
    """alpha summing to 1 and rows of T below 1 (every phase may end)."""
    m = rng.randint(1, 3)
    alpha = [rng.random() + 1e-3 for _ in range(m)]
    alpha = [a / sum(alpha) for a in alpha]
    rows = []
    for _ in range(m):
        row = [rng.random() if rng.random() < 0.6 else 0.0 for _ in range(m)]
        scale = rng.uniform(0.1, 0.95) / max(sum(row), 1e-9)
        rows.append([x * scale for x in row])
    return alpha, rows


def snapshot(model: Any) -> Any:
    """The state's keys in order and its doubles' bytes, the pmfs of N, the lost and the abandoned, the
    time and the current counter."""
    state = model.internal_state
    return (list(state), array("d", state.values()).tobytes(), bits(model.get_number_of_entities_in_system_pmf()),
            bits(model.get_number_lost_pmf()), bits(model.get_number_abandoned_pmf()), model.time,
            model.current_memory_use), len(state)


def operations(rng: random.Random) -> list[Operation]:
    return random_operations(rng, [
        (0.5, lambda r: ("step", ())),
        (0.56, lambda r: ("number_of_servers", (r.randint(0, 6),))),
        (0.62, lambda r: ("number_of_arrivals_pmf", (random_window_pmf(r, 0, 6, 8),))),
        (0.67, lambda r: ("service_phases", (random_law(r),))),
        (0.72, lambda r: ("capacity", (r.choice([-1, 0, 1, 3, 8, 20]),))),
        (0.78, lambda r: ("abandonment_probability", (r.choice([0.0, 0.05, 0.3, 1.0]),))),
    ], 30)


def build(module: ModuleType, rng: random.Random) -> Any:
    model = module.PhaseMultiserver()
    model.number_of_servers = rng.randint(0, 6)
    model.number_of_arrivals_pmf = random_window_pmf(rng, 0, 4, 8)
    model.service_phases = random_law(rng)
    model.capacity = rng.choice([-1, -1, 2, 6, 15])
    model.abandonment_probability = rng.choice([0.0, 0.1, 0.1, 0.4])
    model.reset_with_number_of_entities_in_system(rng.randint(0, 12))
    return model


PHASE = Station(build, operations, snapshot)


# (servers, law, arrivals, capacity, abandonment, start, steps): the
# benchmark's contact centre, and stations whose waiting counts run into the
# thousands, so that the thinning's pmfs exceed what is kept of them.
LARGE: list[tuple[int, Law, dict[int, float], int, float, int, int]] = [
    (100, ([0.7, 0.3], [[0.4, 0.0], [0.0, 0.9]]), {k: 1 / 30 for k in range(10, 40)}, 130, 0.05, 90, 6),
    (2, ([0.5, 0.5], [[0.5, 0.2], [0.0, 0.7]]), {k: 1 / 3000 for k in range(0, 3000)}, -1, 0.02, 0, 3),
    (1, ([1.0], [[0.5]]), {k: 1 / 5000 for k in range(0, 5000)}, 4000, 0.001, 10, 2),
]


def run_large(modules: list[ModuleType]) -> tuple[int, int]:
    calls = doubles = 0
    for servers, law, arrivals, capacity, abandonment, start, steps in LARGE:
        models = []
        for module in modules:
            model = module.PhaseMultiserver()
            model.number_of_servers = servers
            model.service_phases = law
            model.number_of_arrivals_pmf = arrivals
            model.capacity = capacity
            model.abandonment_probability = abandonment
            model.reset_with_number_of_entities_in_system(start)
            models.append(model)
        done, seen = run(modules, 0, [("step", ())] * steps, models, PHASE)
        if done < 0:
            return done, 0
        calls, doubles = calls + done, doubles + seen
    return calls, doubles


def main() -> int:
    return compare(__doc__, PHASE, run_large, len(LARGE), "stored double, pmf and current_memory_use")


if __name__ == "__main__":
    sys.exit(main())
