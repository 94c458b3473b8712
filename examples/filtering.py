"""Filter a call centre's queue: observations every 10 steps sharpen the forecast.

Three agents; one step is a minute. A simulated day (fixed seed) plays the
hidden truth. Every 10 steps the model learns the number of calls present:
an exact count from the wallboard at odd observations, only a range of four
("between 4 and 7") at even ones. Each observation conditions the state;
the printout shows the spread of N before and after. At the middle
observation mark() saves the model, two what-if branches run 20 steps ahead
(as now, and with a fourth agent), and restore() brings the saved model back.

    python3 examples/filtering.py [--steps 100] [--out DIR]
"""
from __future__ import annotations

import math
import random
from pathlib import Path
from typing import NamedTuple

import hulvo
from hulvo_tools import band, mean, poisson, variance
from support import parse_options, save_picture

AGENTS = 3
ARRIVALS = poisson(1.1)  # calls per minute
CALL_DURATION = {1: 0.3, 2: 0.3, 3: 0.2, 4: 0.1, 5: 0.1}  # minutes
EVERY = 10
RANGE_WIDTH = 4
WHAT_IF_STEPS = 20
SEED = 7


def std(pmf: dict[int, float]) -> float:
    return math.sqrt(variance(pmf))


class Observation(NamedTuple):
    step: int
    low: int
    high: int  # excluded

    def describe(self) -> str:
        if self.high == self.low + 1:
            return f"N = {self.low}"
        return f"{self.low} <= N < {self.high}"


class Point(NamedTuple):
    step: int
    pmf: dict[int, float]


def draw_from(rng: random.Random, pmf: dict[int, float]) -> int:
    return rng.choices(list(pmf), weights=list(pmf.values()))[0]


def simulate(steps: int) -> list[int]:
    """Calls present at steps 0 .. steps in a simulation with one clock per agent."""
    rng = random.Random(SEED)
    busy: list[int] = []  # remaining minutes of each agent's call
    waiting = 0
    path = [0]
    for _ in range(steps):
        busy = [r - 1 for r in busy if r > 1]
        waiting += draw_from(rng, ARRIVALS)
        while waiting and len(busy) < AGENTS:
            waiting -= 1
            busy.append(draw_from(rng, CALL_DURATION))
        path.append(len(busy) + waiting)
    return path


def observe(truth: list[int]) -> list[Observation]:
    observations = []
    for k, t in enumerate(range(EVERY, len(truth), EVERY)):
        if k % 2 == 0:
            observations.append(Observation(t, truth[t], truth[t] + 1))
        else:
            low = truth[t] // RANGE_WIDTH * RANGE_WIDTH
            observations.append(Observation(t, low, low + RANGE_WIDTH))
    return observations


def run_ahead(centre: hulvo.StandardMultiserver, steps: int) -> list[Point]:
    points = [Point(centre.time, centre.get_number_of_entities_in_system_pmf())]
    for _ in range(steps):
        centre.step()
        points.append(Point(centre.time, centre.get_number_of_entities_in_system_pmf()))
    return points


def what_if(centre: hulvo.StandardMultiserver) -> dict[int, list[Point]]:
    """Run WHAT_IF_STEPS ahead with AGENTS and AGENTS + 1 agents; leave `centre` as it was."""
    centre.mark()
    branches = {}
    for agents in (AGENTS, AGENTS + 1):
        centre.number_of_servers = agents
        branches[agents] = run_ahead(centre, WHAT_IF_STEPS)
        centre.restore()
    return branches


def draw(
    track: list[Point],
    truth: list[int],
    observations: list[Observation],
    branches: dict[int, list[Point]],
    path: Path,
) -> None:
    import matplotlib.pyplot as plt

    steps = [p.step for p in track]
    bands = [band(p.pmf) for p in track]
    fig, (top, bottom) = plt.subplots(
        2, 1, figsize=(10, 7), sharex=True, height_ratios=(3, 1.2), layout="constrained"
    )
    top.fill_between(steps, [b[0] for b in bands], [b[1] for b in bands], color="tab:blue", alpha=0.25,
                     label="90% band")
    top.plot(steps, [mean(p.pmf) for p in track], color="tab:blue", linewidth=2, label="filtered mean")
    top.step(range(len(truth)), truth, where="post", color="0.35", linewidth=0.8, label="hidden truth")
    exact = [o for o in observations if o.high == o.low + 1]
    ranges = [o for o in observations if o.high != o.low + 1]
    top.plot([o.step for o in exact], [o.low for o in exact], "ko", label="exact count")
    top.errorbar([o.step for o in ranges], [(o.low + o.high - 1) / 2 for o in ranges],
                 yerr=[(o.high - 1 - o.low) / 2 for o in ranges], fmt="none", ecolor="k", capsize=5,
                 linewidth=1.5, label="observed range")
    for agents, style in zip(sorted(branches), ("--", ":")):
        branch = branches[agents]
        top.plot([p.step for p in branch], [mean(p.pmf) for p in branch], style, color="tab:red",
                 linewidth=2, label=f"what-if mean, {agents} agents")
    top.set_ylabel("calls present, N")
    top.set_title("Call centre: forecast between observations, conditioned at each one")
    top.legend(loc="upper left", ncols=2, fontsize=9)
    highest = max(max(b[1] for b in bands), max(truth))
    top.set_ylim(0, highest * 1.45)  # room for the legend
    bottom.plot(steps, [std(p.pmf) for p in track], color="tab:blue")
    for o in observations:
        bottom.axvline(o.step, color="0.8", linewidth=0.8, zorder=0)
    bottom.set_ylabel("std. dev. of N")
    bottom.set_xlabel("time (minutes)")
    bottom.set_ylim(bottom=0)
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main() -> None:
    options = parse_options(__doc__, default_steps=100)
    truth = simulate(options.steps)
    observations = observe(truth)
    centre = hulvo.StandardMultiserver()
    centre.number_of_servers = AGENTS
    centre.number_of_arrivals_pmf = ARRIVALS
    centre.service_duration_pmf = CALL_DURATION

    print(f"call centre: {AGENTS} agents, observed every {EVERY} of {options.steps} minutes")
    print(" step  observation     P(obs)  mean, sd before  mean, sd after  truth")
    track = [Point(0, centre.get_number_of_entities_in_system_pmf())]
    branches: dict[int, list[Point]] = {}
    branch_at = next((o.step for o in observations if o.step >= options.steps // 2), None)
    pending = list(observations)
    while centre.time < options.steps:
        centre.step()
        before = centre.get_number_of_entities_in_system_pmf()
        track.append(Point(centre.time, before))
        if not pending or pending[0].step != centre.time:
            continue
        o = pending.pop(0)
        chance = sum(p for n, p in before.items() if o.low <= n < o.high)
        if o.high == o.low + 1:
            centre.apply_observation_value(o.low)
        else:
            centre.apply_observation_range(o.low, o.high)
        after = centre.get_number_of_entities_in_system_pmf()
        track.append(Point(centre.time, after))
        print(
            f"{o.step:5d}  {o.describe():<14s}  {chance:6.3f}  {mean(before):5.2f}, {std(before):4.2f}"
            f"      {mean(after):5.2f}, {std(after):4.2f}    {truth[o.step]:4d}"
        )
        if o.step == branch_at:
            branches = what_if(centre)
            print(f"  what-if from step {o.step}, {WHAT_IF_STEPS} steps ahead:")
            for agents, branch in branches.items():
                low, high = band(branch[-1].pmf)
                print(f"    {agents} agents: mean N {mean(branch[-1].pmf):.2f}, 90% band {low}..{high}")
            print(f"  restore(): back at step {centre.time} with {centre.number_of_servers} agents")

    save_picture(options.out, "filtering.png", lambda path: draw(track, truth, observations, branches, path))


if __name__ == "__main__":
    main()
