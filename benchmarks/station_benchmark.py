"""Speed of StandardMultiserver.step() near the stationary state.

For each model the station runs from empty until the pmf of N stops changing
(largest change of a probability below 1e-12) or a step limit, and then one
step from that state is timed two ways: hulvo's step(), and a plain NumPy
transcription of the same map (Python loops over counts and departures,
vectorised over arrival values and remaining times), whose result is checked
against hulvo's. The printed work unit is the inner multiply-add of the full
map: each kept combination (n, d, a) costs the lengths of the remaining-time
and service pmfs it mixes.

Run with the module built in Release mode, e.g.
    cmake -S . -B /tmp/build_bench -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C /tmp/build_bench
    PYTHONPATH=/tmp/build_bench python3 benchmarks/station_benchmark.py
"""
import argparse
import math
import os
import statistics
import sys
import time

# The step needs no BLAS; idle OpenBLAS threads spinning beside it would
# disturb the timings.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import hulvo  # noqa: E402

TAIL = 5e-9
LOAD = 0.9
SPEEDUP_TARGET = 30.0  # on the first model
NS_PER_MAC_TARGET = 3.0  # on every model


def binomial_pmf(trials, p):
    return {k: math.comb(trials, k) * p**k * (1 - p) ** (trials - k) for k in range(trials + 1)}


def uniform_pmf(high):
    return {k: 1.0 / high for k in range(1, high + 1)}


def load_arrivals(servers, service_high):
    """Binomial arrivals over 0..20 (more trials when the mean exceeds 20) giving load 0.9."""
    mean = LOAD * servers / ((1 + service_high) / 2)
    trials = 20 if mean <= 20 else math.ceil(2 * mean)
    return binomial_pmf(trials, mean / trials)


def models():
    yield "8 srv, S~U1..20, A~Bin(20,.0343)", 8, binomial_pmf(20, 0.0343), uniform_pmf(20)
    for servers in (1, 4, 16, 64):
        for high in (5, 20, 80):
            yield f"{servers} srv, S~U1..{high}", servers, load_arrivals(servers, high), uniform_pmf(high)


# ---- a plain NumPy transcription of one step


def window(pmf):
    """(offset, probabilities) of a pmf dict over its window."""
    lo, hi = min(pmf), max(pmf)
    v = np.zeros(hi - lo + 1)
    for k, w in pmf.items():
        v[k - lo] = w
    return lo, v


def state_arrays(station):
    """The state as counts, their probabilities and a dense matrix of conditionals over r."""
    marginal = station.get_number_of_entities_in_system_pmf()
    joint = station.internal_state
    counts = np.array(sorted(marginal))
    rmax = max(r for _, r in joint)
    cond = np.zeros((len(counts), rmax + 1))
    row = {n: i for i, n in enumerate(counts)}
    for (n, r), w in joint.items():
        cond[row[n], r] = w / marginal[n]
    return counts, np.array([marginal[n] for n in counts]), cond


def departures(busy, q):
    if q <= 0:
        return 0, np.array([1.0])
    if q >= 1:
        return busy, np.array([1.0])
    d = np.arange(busy + 1)
    logs = np.array([math.lgamma(busy + 1) - math.lgamma(k + 1) - math.lgamma(busy - k + 1) for k in d])
    return 0, np.exp(logs + d * math.log(q) + (busy - d) * math.log1p(-q))


def numpy_step(servers, arrivals, service, counts, p, cond):
    """One step; returns (low, joint weights over n' = low.. and r = 0.., multiply-adds)."""
    a_off, A = arrivals
    s_off, S = service
    a_idx = np.arange(len(A))
    # What each count needs, in both passes: its departure pmf.
    per_count = []
    for i, n in enumerate(counts):
        busy = min(servers, int(n))
        d_off, D = departures(busy, cond[i, 1] if cond.shape[1] > 1 else 0.0)
        per_count.append((int(n), p[i], busy, d_off, D))
    top = int(counts[-1]) + a_off + len(A)

    # Partial map: the pmf of the next count.
    partial = np.zeros(top)
    for n, pn, busy, d_off, D in per_count:
        for k, Dd in enumerate(D):
            if Dd <= 0:
                continue
            base = n - (d_off + k) + a_off
            partial[base : base + len(A)] += A * (Dd * pn)
    partial /= partial.sum()
    low = int(np.argmax(np.cumsum(partial) >= TAIL))
    high = top - 1 - int(np.argmax(np.cumsum(partial[::-1]) >= TAIL))

    # Full map over the kept counts: the continuing service of a representative
    # server with probability beta, a new one otherwise.
    width = max(cond.shape[1], s_off + len(S))
    joint = np.zeros((high - low + 1, width))
    macs = 0
    for i, (n, pn, busy, d_off, D) in enumerate(per_count):
        f = None
        for k, Dd in enumerate(D):
            if Dd <= 0:
                continue
            d = d_off + k
            nxt = n - d + a_off + a_idx
            keep = (nxt >= low) & (nxt <= high) & (A > 0)
            if not keep.any():
                continue
            nxt, z = nxt[keep], A[keep] * (Dd * pn)
            rows = nxt - low
            if servers == 0:
                beta = np.zeros(len(nxt))
            else:
                beta = np.where(nxt == 0, 0.0, (busy - d) / np.maximum(np.minimum(servers, nxt), 1))
            fresh = np.where(beta <= 0, z, np.where(beta >= 1, 0.0, (1 - beta) * z))
            going = np.where(beta >= 1, z, np.where(beta <= 0, 0.0, beta * z))
            joint[rows, s_off : s_off + len(S)] += np.minimum(np.outer(fresh, S), 1.0)
            macs += len(S) * int(np.count_nonzero(beta < 1))
            if (beta > 0).any():
                if f is None:
                    f = cond[i, 2:] / cond[i, 2:].sum()  # R - 1 given R != 1
                    f_lo = int(np.flatnonzero(f)[0])
                    f_hi = int(np.flatnonzero(f)[-1])
                joint[rows, 1 : 1 + len(f)] += np.minimum(np.outer(going, f), 1.0)
                macs += (f_hi - f_lo + 1) * int(np.count_nonzero(beta > 0))
    return low, joint, macs


def hulvo_joint(station, low, shape):
    out = np.zeros(shape)
    for (n, r), w in station.internal_state.items():
        out[n - low, r] = w
    return out


# ---- measurement


def run_to_stationary(station, max_steps):
    previous = station.get_number_of_entities_in_system_pmf()
    for steps in range(1, max_steps + 1):
        station.step()
        current = station.get_number_of_entities_in_system_pmf()
        change = max(abs(current.get(k, 0.0) - previous.get(k, 0.0)) for k in set(current) | set(previous))
        previous = current
        if change < 1e-12:
            return steps, change, True
    return max_steps, change, False


def median_time(fn, repeats, budget, setup=lambda: None):
    times, start = [], time.perf_counter()
    while len(times) < repeats or (time.perf_counter() - start < budget and len(times) < 1000):
        setup()
        t0 = time.perf_counter_ns()
        fn()
        times.append(time.perf_counter_ns() - t0)
    return statistics.median(times)


def measure(name, servers, arrivals, service, max_steps, numpy_repeats):
    station = hulvo.StandardMultiserver()
    station.number_of_servers = servers
    station.number_of_arrivals_pmf = arrivals
    station.service_duration_pmf = service
    steps, change, converged = run_to_stationary(station, max_steps)
    station.mark()
    # Every repeat steps from the same marked state.
    hulvo_ns = median_time(station.step, 5, 0.5, setup=station.restore)

    station.restore()
    counts, p, cond = state_arrays(station)
    args = (servers, window(station.number_of_arrivals_pmf), window(station.service_duration_pmf), counts, p, cond)
    result = {}

    def numpy_once():
        result["out"] = numpy_step(*args)

    numpy_ns = median_time(numpy_once, numpy_repeats, 0.0)
    low, joint, macs = result["out"]
    joint /= joint.sum()
    station.restore()
    station.step()
    mine = station.get_number_of_entities_in_system_pmf()
    assert min(mine) >= low and max(mine) <= low + joint.shape[0] - 1, name
    difference = float(np.abs(hulvo_joint(station, low, joint.shape) - joint).max())
    assert difference <= 1e-12, (name, difference)
    return dict(
        name=name,
        steps=steps if converged else f"{steps}*",
        change=change,
        support=len(mine),
        hulvo_us=hulvo_ns / 1e3,
        numpy_ms=numpy_ns / 1e6,
        ratio=numpy_ns / hulvo_ns,
        macs=macs,
        ns_per_mac=hulvo_ns / macs,
        difference=difference,
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--max-steps", type=int, default=20000, help="step limit when the state keeps changing")
    parser.add_argument("--numpy-repeats", type=int, default=3)
    parser.add_argument("--only", help="run the models whose name contains this text")
    options = parser.parse_args()

    header = f"{'model':34} {'steps':>6} {'change':>8} {'|N|':>5} {'hulvo us':>10} {'numpy ms':>10} {'ratio':>7} {'MACs/step':>11} {'ns/MAC':>7} {'max diff':>9}"
    print(header)
    print("-" * len(header))
    rows = []
    for name, servers, arrivals, service in models():
        if options.only and options.only not in name:
            continue
        row = measure(name, servers, arrivals, service, options.max_steps, options.numpy_repeats)
        rows.append(row)
        print(
            f"{row['name']:34} {row['steps']!s:>6} {row['change']:8.1e} {row['support']:5d} {row['hulvo_us']:10.1f} "
            f"{row['numpy_ms']:10.2f} {row['ratio']:7.1f} {row['macs']:11d} {row['ns_per_mac']:7.2f} "
            f"{row['difference']:9.1e}",
            flush=True,
        )
    print("steps: steps from empty until the N pmf changed by < 1e-12 (* = stopped at the limit);")
    print("change: largest change of P(N = n) in the last step run")
    missed = []
    if rows and rows[0]["name"].startswith("8 srv"):
        if rows[0]["ratio"] < SPEEDUP_TARGET:
            missed.append(f"speed-up {rows[0]['ratio']:.1f} < {SPEEDUP_TARGET} on {rows[0]['name']}")
    for row in rows:
        if row["ns_per_mac"] > NS_PER_MAC_TARGET:
            missed.append(f"{row['ns_per_mac']:.2f} ns per multiply-add > {NS_PER_MAC_TARGET} on {row['name']}")
    print("targets met" if not missed else "targets missed:\n  " + "\n  ".join(missed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
