"""A tandem where the standard network is far off: two one-server stations, the second fed by the first.

At most one entity arrives in a step (probability 0.4); each station serves
it in exactly 2 steps. The first station's departures are never in two
consecutive steps, so the second sees smoother arrivals than the binomial
draws StandardNetworkMultiserver takes them as. Forecasts both network
types from empty, simulates the true network, and compares each forecast
with the simulation: the exact type agrees within the simulation's noise,
the standard one overstates the second station's queue. Prints the second
station's mean over time from all three and each forecast's largest total
variation from the simulation; draws the means.

    python3 examples/exact_tandem.py [--steps 40] [--out DIR]
"""
from __future__ import annotations

from pathlib import Path
from typing import Any

import hulvo_tools as ht
from support import parse_options, save_picture

RUNS = 20_000


def tandem(exact: bool) -> Any:
    return ht.network([1, 1], [{0: 0.6, 1: 0.4}, None], [{2: 1.0}, {2: 1.0}], routing=[[0.0, 1.0], [0.0, 0.0]],
                      exact=exact)


def draw(means: dict[str, Any], path: Path) -> None:
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(9, 4.5), layout="constrained")
    styles = {"exact": ("black", "-"), "standard": ("tab:orange", "--"), "simulated": ("tab:blue", ":")}
    for name, mean in means.items():
        colour, line = styles[name]
        ax.plot(range(len(mean)), mean, color=colour, linestyle=line, linewidth=2, label=name)
    ax.set_xlabel("step")
    ax.set_ylabel("E[N] at the second station")
    ax.set_title("tandem of two 2-step stations: the second station's mean")
    ax.legend(loc="lower right")
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main() -> None:
    options = parse_options(__doc__, default_steps=40)
    forecasts = {"exact": ht.forecast(tandem(True), options.steps),
                 "standard": ht.forecast(tandem(False), options.steps)}
    simulated = ht.simulate(tandem(False), options.steps, RUNS, seed=7)
    means = {name: f.mean()[:, 1] for name, f in forecasts.items()}
    means["simulated"] = simulated.mean()[:, 1]
    print(f"tandem 1 -> 1, Bernoulli(0.4) arrivals, 2-step services, {options.steps} steps from empty")
    print(" step  E[N] exact  standard  simulated")
    for t in range(0, options.steps + 1, 10):
        print(f"{t:5d}  {means['exact'][t]:10.3f}  {means['standard'][t]:8.3f}  {means['simulated'][t]:9.3f}")
    for name, forecast in forecasts.items():
        per_node = simulated.compare(forecast)
        assert isinstance(per_node, list)  # a network's simulation compares node by node
        second = per_node[1]
        t = int(second.tv.argmax())
        print(f"{name:>8}: largest TV at the second station {second.tv[t]:.3f} at step {t}, mean off by "
              f"{second.mean_difference[t]:+.3f} (sampling noise alone gives up to {second.tv_noise.max():.3f} "
              f"a step; worst of {options.steps + 1} steps, {RUNS} runs)")
    save_picture(options.out, "exact_tandem.png", lambda path: draw(means, path))


if __name__ == "__main__":
    main()
