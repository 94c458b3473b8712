"""A contact centre's day: calls that vary through the day, two-phase handling times, callers who hang
up while they wait and a limit of lines, with 90 and 110 agents side by side.

Steps of 15 minutes from 08:00 (48 to 20:00). Last month's handling times
(made up here: a log-normal of about 20 minutes, rounded up to whole steps)
are fitted as a two-phase law by EM (hulvo_tools.phases.fit); the calls per
step are Poisson with a rate peaking in the late morning and the afternoon;
a caller still waiting at the end of a step hangs up with probability 0.3;
the centre has 30 lines beyond its agents, and a call that finds every line
taken is turned away. PhaseMultiserver follows the busy agents by phase, so
each step holds about (agents + 1) x (lines) states however long the calls'
tail. The service level of a step is the share of its calls answered within
it (admitted, and an agent free for them once the callers already waiting
have been taken), exact from the state at the step's start
(hulvo_tools.answered_within_step); a call turned away counts as not
answered. Prints through the day, for both plans, that service level, the
share of calls turned away and the callers hanging up per step, then the
day's totals; draws the service level beside 1 - P(all agents busy at the
step's start), the cruder reading it replaces, and the calls lost over the
day.

    python3 examples/contact_centre.py [--steps 48] [--out DIR]
"""
from __future__ import annotations

import math
import random
from pathlib import Path

import hulvo
import hulvo_tools as ht
from hulvo_tools import phases
from support import parse_options, save_picture

MINUTES_PER_STEP = 15
PLANS = (90, 110)
EXTRA_LINES = 30
HANG_UP = 0.3  # chance that a waiting caller gives up in a step


def clock(step: int) -> float:
    """Time of day in hours."""
    return 8.0 + step * MINUTES_PER_STEP / 60.0


def calls_per_step(step: int) -> float:
    """Mean calls in the step starting at `step`: peaks at 11:00 and 15:00."""
    h = clock(step)
    return 22.0 + 42.0 * math.exp(-(((h - 11.0) / 1.6) ** 2)) + 30.0 * math.exp(-(((h - 15.0) / 1.4) ** 2))


def handling_times(count: int, seed: int = 2) -> list[int]:
    """Observed handling times in whole steps: log-normal minutes (median 13, mean about 20), rounded up."""
    draw = random.Random(seed)
    return [max(1, math.ceil(draw.lognormvariate(math.log(13.0), 0.9) / MINUTES_PER_STEP)) for _ in range(count)]


def run_day(agents: int, law: phases.Law, steps: int) -> list[ht.ServiceLevel]:
    """The centre's service level in each of `steps` steps from empty."""
    centre = ht.station(agents, {0: 1.0}, phases=law, capacity=agents + EXTRA_LINES, abandonment=HANG_UP)
    levels = []
    for t in range(steps):
        centre.number_of_arrivals_pmf = ht.poisson(calls_per_step(t))
        ahead = ht.service_level(centre)  # answered and waiting look at the step about to be taken
        centre.step()
        # lost and abandoned read the step just taken
        levels.append(ht.ServiceLevel(ahead.waiting, ht.probability_of_loss(centre), ht.mean_abandoned(centre),
                                      ahead.answered, ahead.answered_of_admitted))
    return levels


def draw(days: dict[int, list[ht.ServiceLevel]], path: Path) -> None:
    import matplotlib.pyplot as plt

    fig, (top, bottom) = plt.subplots(2, 1, figsize=(9, 6), sharex=True, layout="constrained")
    for agents, colour in zip(days, ("tab:red", "tab:blue")):
        hours = [clock(t + 1) for t in range(len(days[agents]))]
        top.plot(hours, [level.answered for level in days[agents]], color=colour, linewidth=2,
                 label=f"{agents} agents: answered within the step")
        top.plot(hours, [1.0 - level.waiting for level in days[agents]], color=colour, linewidth=1, linestyle=":",
                 label=f"{agents} agents: 1 - P(all busy) at its start")
        bottom.plot(hours, [level.lost for level in days[agents]], color=colour, linewidth=2,
                    label=f"{agents} agents: turned away")
        bottom.plot(hours, [level.abandoned / calls_per_step(t) for t, level in enumerate(days[agents])],
                    color=colour, linewidth=1.5, linestyle="--", label=f"{agents} agents: hung up")
    top.set_ylabel("service level")
    top.set_ylim(0, 1.02)
    top.legend(loc="lower left", fontsize="small")
    bottom.set_ylabel("share of the step's calls")
    bottom.set_xlabel(f"time of day (h), steps of {MINUTES_PER_STEP} min")
    bottom.legend(loc="upper right", fontsize="small")
    top.set_title(f"contact centre: {EXTRA_LINES} lines beyond the agents, callers hang up with {HANG_UP} a step")
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main() -> None:
    options = parse_options(__doc__, default_steps=48)
    observed = handling_times(5000)
    fitted = phases.fit(observed, 2)
    law = fitted.law
    mean_steps = ht.mean(phases.pmf(law))
    print(f"contact centre: agents {' and '.join(map(str, PLANS))}, {EXTRA_LINES} extra lines, "
          f"{MINUTES_PER_STEP}-minute steps, {options.steps} steps from 08:00")
    print(f"handling time: 2 phases fitted to {len(observed)} calls, TV {fitted.tv:.4f} to them, "
          f"mean {mean_steps * MINUTES_PER_STEP:.1f} minutes")
    days = {agents: run_day(agents, law, options.steps) for agents in PLANS}
    header = "".join(f"  {f'{agents} agents: answered  lost  hung up':>34}" for agents in PLANS)
    print(f" step  clock  calls{header}")
    for t in range(options.steps):
        if (t + 1) % 4 == 0 or t == options.steps - 1:
            h = clock(t + 1)
            row = "".join(f"  {level.answered:>20.3f} {level.lost:5.3f} {level.abandoned:8.2f}"
                          for level in (days[agents][t] for agents in PLANS))
            print(f"{t + 1:5d}  {int(h):02d}:{round(h % 1 * 60):02d}  {calls_per_step(t):5.1f}{row}")
    offered = math.fsum(calls_per_step(t) for t in range(options.steps))
    for agents in PLANS:
        lost = math.fsum(level.lost * calls_per_step(t) for t, level in enumerate(days[agents]))
        hung_up = math.fsum(level.abandoned for level in days[agents])
        service = math.fsum(level.answered * calls_per_step(t) for t, level in enumerate(days[agents])) / offered
        print(f"{agents} agents: of {offered:.0f} calls {lost:.1f} turned away, {hung_up:.1f} hung up;"
              f" service level {service:.3f}")
    save_picture(options.out, "contact_centre.png", lambda path: draw(days, path))


if __name__ == "__main__":
    main()
