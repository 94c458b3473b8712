"""Speed of StandardMultiserver.step() near the stationary state.

For each model the station runs from empty until the pmf of N stops changing
(largest change of a probability below 1e-12) or a step limit, and one step
from that state is timed, in rounds that alternate between:

- hulvo's step();
- with --baseline, the step of another build of hulvo (say, the last release)
  from the same state, whose result must be bit-identical;
- the floor: an AVX2 kernel, compiled here, doing the map's number of ordered
  multiply-adds (a multiply and an add, no fused multiply-add, no clamp) on
  data in cache, timed in blocks of many calls inside one C loop (no call
  from Python per repetition), as the step runs its loops;
- one exp and one log, timed the same way: the per-count floor adds, to the
  multiply-adds, one of each per count of the state (the binomials of its
  departures) and a few ns per kept combination of count and departures;
- a straightforward NumPy step (Python loops over counts and departures,
  outer products over arrival numbers and remaining times), whose result is
  checked against hulvo's to 1e-12.

The work unit is the inner multiply-add of the full map: each kept
combination (n, d, a) costs the lengths of the remaining-time and service
pmfs it mixes.

Run with the module built in Release mode, e.g.
    cmake -S . -B /tmp/build_bench -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C /tmp/build_bench
    PYTHONPATH=/tmp/build_bench python3 benchmarks/station_benchmark.py --baseline /tmp/old/hulvo.cpython-311-x86_64-linux-gnu.so
--baseline also takes a commit of this repository, built once into the
temporary directory (e.g. --baseline v1.2 or --baseline HEAD~3).
"""

from __future__ import annotations

import argparse
import ctypes
import importlib.machinery
import importlib.util
import math
import os
import statistics
import subprocess
import sys
import tempfile
import time
from types import ModuleType
from typing import Any, Callable, Iterator, Optional

# The step needs no BLAS; idle OpenBLAS threads spinning beside it would
# disturb the timings.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import numpy.typing as npt  # noqa: E402

import hulvo  # noqa: E402

TAIL = 5e-9
LOAD = 0.9
FLOOR_TARGET_LONG = 3.0  # step / multiply-add floor on every model with service support >= 20
PER_COUNT_TARGET = 4.0  # step / per-count floor on every model
ONE_SERVER_SPEEDUP = 1.8  # over the baseline, on the 1-server models
MAP_BODY_SPEEDUP = 1.1  # over the baseline, on model b and on 64 servers with S~U1..80
MAP_BODY_MODELS = ("b:", "64 srv, S~U1..80")
NUMPY_TARGET_B = 120.0  # NumPy step / hulvo step on model b

Pmf = dict[int, float]
Array = npt.NDArray[np.float64]

FLOOR_SOURCE = r"""
#include <immintrin.h>
#include <math.h>
/* terms x 32 ordered multiply-adds: acc_i = acc_i + s_i * w_t, 8 vectors of 4. */
__attribute__((target("avx2"), noinline)) static double floor_once(const double* s, const double* w, long terms) {
  __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
  const __m256d s0 = _mm256_loadu_pd(s), s1 = _mm256_loadu_pd(s + 4), s2 = _mm256_loadu_pd(s + 8),
                s3 = _mm256_loadu_pd(s + 12), s4 = _mm256_loadu_pd(s + 16), s5 = _mm256_loadu_pd(s + 20),
                s6 = _mm256_loadu_pd(s + 24), s7 = _mm256_loadu_pd(s + 28);
  for (long t = 0; t < terms; ++t) {
    const __m256d b = _mm256_broadcast_sd(w + (t & 63));
    a0 = _mm256_add_pd(a0, _mm256_mul_pd(s0, b)); a1 = _mm256_add_pd(a1, _mm256_mul_pd(s1, b));
    a2 = _mm256_add_pd(a2, _mm256_mul_pd(s2, b)); a3 = _mm256_add_pd(a3, _mm256_mul_pd(s3, b));
    a4 = _mm256_add_pd(a4, _mm256_mul_pd(s4, b)); a5 = _mm256_add_pd(a5, _mm256_mul_pd(s5, b));
    a6 = _mm256_add_pd(a6, _mm256_mul_pd(s6, b)); a7 = _mm256_add_pd(a7, _mm256_mul_pd(s7, b));
  }
  __m256d a = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(a0, a1), _mm256_add_pd(a2, a3)),
                            _mm256_add_pd(_mm256_add_pd(a4, a5), _mm256_add_pd(a6, a7)));
  double out[4];
  _mm256_storeu_pd(out, a);
  return out[0] + out[1] + out[2] + out[3];
}

/* The floor kernel `calls` times in one loop, as a step runs its loops: no
   call from Python per repetition. The weights shift by call, so that no
   call can be folded into another. */
double hulvo_floor(const double* s, const double* w, long terms, long calls) {
  double sink = 0.0;
  for (long c = 0; c < calls; ++c) sink += floor_once(s, w + (c & 7), terms);
  return sink;
}

/* One exp and one log of each of x[0 .. n - 1], `calls` times: the cost the
   binomials of a count's departures need. */
double hulvo_exp_log(const double* x, long n, long calls) {
  double sink = 0.0;
  for (long c = 0; c < calls; ++c)
    for (long i = 0; i < n; ++i) sink += exp(x[i] * -30.0 - (double)(c & 7)) + log(x[i] + (double)(c & 7));
  return sink;
}
"""

# A few nanoseconds per kept combination of count and departures (its stem:
# the weight, the base and the share) beyond its multiply-adds, in the
# per-count floor.
COMBINATION_NS = 2.0
# Each timing block of a floor kernel runs about this many nanoseconds.
FLOOR_BLOCK_NS = 2e5


class Floors:
    """The floor kernels, compiled with the system's C compiler."""

    def __init__(self) -> None:
        directory = tempfile.mkdtemp(prefix="hulvo_floor_")
        source = os.path.join(directory, "floor.c")
        library = os.path.join(directory, "floor.so")
        with open(source, "w") as f:
            f.write(FLOOR_SOURCE)
        compiler = os.environ.get("CC", "cc")
        subprocess.run([compiler, "-O2", "-ffp-contract=off", "-shared", "-fPIC", source, "-o", library, "-lm"],
                       check=True)
        lib = ctypes.CDLL(library)
        self._floor = lib.hulvo_floor
        self._floor.restype = ctypes.c_double
        self._floor.argtypes = [ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_double), ctypes.c_long,
                                ctypes.c_long]
        self._exp_log = lib.hulvo_exp_log
        self._exp_log.restype = ctypes.c_double
        self._exp_log.argtypes = [ctypes.POINTER(ctypes.c_double), ctypes.c_long, ctypes.c_long]
        self._s = (ctypes.c_double * 32)(*[1.0 / (i + 2) for i in range(32)])
        self._w = (ctypes.c_double * 72)(*[1e-3 / (i + 1) for i in range(72)])
        self._x = (ctypes.c_double * 64)(*[(i + 1) / 64 for i in range(64)])

    def multiply_adds_ns(self, macs: int) -> float:
        """Nanoseconds of `macs` ordered multiply-adds, from one timed block of many calls."""
        terms = (macs + 31) // 32
        calls = max(1, int(FLOOR_BLOCK_NS / max(1.0, terms * 4.0)))
        t0 = time.perf_counter_ns()
        self._floor(self._s, self._w, terms, calls)
        return (time.perf_counter_ns() - t0) / calls

    def exp_log_ns(self) -> float:
        """Nanoseconds of one exp and one log, from one timed block."""
        calls = 200
        t0 = time.perf_counter_ns()
        self._exp_log(self._x, len(self._x), calls)
        return (time.perf_counter_ns() - t0) / (calls * len(self._x))


def processor() -> str:
    """The processor's name and its caches, as lscpu gives them."""
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True, check=True, env={**os.environ, "LC_ALL": "C"})
    except (OSError, subprocess.CalledProcessError):
        return "processor unknown (no lscpu)"
    fields = dict(line.split(":", 1) for line in out.stdout.splitlines() if ":" in line)
    name = fields.get("Model name", "?").strip()
    caches = ", ".join(f"{key.split()[0]} {fields[key].strip()}" for key in fields if key.strip().endswith("cache"))
    return f"{name}; {caches}"


def build_commit(commit: str) -> str:
    """The module of a commit of this repository, built in Release mode once (cached by commit)."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    sha = subprocess.run(["git", "-C", root, "rev-parse", "--short=12", commit], capture_output=True, text=True,
                         check=True).stdout.strip()
    home = os.path.join(tempfile.gettempdir(), f"hulvo_baseline_{sha}")
    build = os.path.join(home, "build")
    if not os.path.isdir(build):
        source = os.path.join(home, "source")
        os.makedirs(source, exist_ok=True)
        archive = subprocess.run(["git", "-C", root, "archive", sha], capture_output=True, check=True).stdout
        subprocess.run(["tar", "-x", "-C", source], input=archive, check=True)
        subprocess.run(["cmake", "-S", source, "-B", build + ".part", "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build + ".part", "-j4"], check=True, stdout=subprocess.DEVNULL)
        os.rename(build + ".part", build)
    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    return os.path.join(build, "hulvo" + suffix)


def load_module(path: str) -> ModuleType:
    """Another build of hulvo, imported beside the current one: a module's path, or a commit to build."""
    if not os.path.isfile(path):
        path = build_commit(path)
    loader = importlib.machinery.ExtensionFileLoader("hulvo", path)
    spec = importlib.util.spec_from_file_location("hulvo", path, loader=loader)
    assert spec is not None
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def binomial_pmf(trials: int, p: float) -> Pmf:
    return {k: math.comb(trials, k) * p**k * (1 - p) ** (trials - k) for k in range(trials + 1)}


def uniform_pmf(high: int) -> Pmf:
    return {k: 1.0 / high for k in range(1, high + 1)}


def load_arrivals(servers: int, service_high: int) -> Pmf:
    """Binomial arrivals over 0..20 (more trials when the mean exceeds 20) giving load 0.9."""
    mean = LOAD * servers / ((1 + service_high) / 2)
    trials = 20 if mean <= 20 else math.ceil(2 * mean)
    return binomial_pmf(trials, mean / trials)


def models() -> Iterator[tuple[str, int, Pmf, Pmf]]:
    yield "b: 8 srv, S~U1..20, A~Bin(20,.0343)", 8, binomial_pmf(20, 0.0343), uniform_pmf(20)
    for servers in (1, 4, 16, 64):
        for high in (5, 20, 80):
            yield f"{servers} srv, S~U1..{high}", servers, load_arrivals(servers, high), uniform_pmf(high)


# ---- the straightforward NumPy step


def window(pmf: Pmf) -> tuple[int, Array]:
    """(offset, probabilities) of a pmf dict over its window."""
    lo, hi = min(pmf), max(pmf)
    v = np.zeros(hi - lo + 1)
    for k, w in pmf.items():
        v[k - lo] = w
    return lo, v


def state_arrays(station: Any) -> tuple[npt.NDArray[np.int64], Array, Array]:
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


def departures(busy: int, q: float) -> tuple[int, Array]:
    if q <= 0:
        return 0, np.array([1.0])
    if q >= 1:
        return busy, np.array([1.0])
    d = np.arange(busy + 1)
    logs = np.array([math.lgamma(busy + 1) - math.lgamma(k + 1) - math.lgamma(busy - k + 1) for k in d])
    return 0, np.exp(logs + d * math.log(q) + (busy - d) * math.log1p(-q))


def numpy_step(
    servers: int, arrivals: tuple[int, Array], service: tuple[int, Array],
    counts: npt.NDArray[np.int64], p: Array, cond: Array,
) -> tuple[int, Array, int, int]:
    """One step; returns (low, joint weights over n' = low.. and r = 0.., multiply-adds, kept combinations)."""
    a_off, A = arrivals
    s_off, S = service
    a_idx = np.arange(len(A))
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
    combinations = 0
    for i, (n, pn, busy, d_off, D) in enumerate(per_count):
        f: Optional[Array] = None
        f_lo = f_hi = 0
        for k, Dd in enumerate(D):
            if Dd <= 0:
                continue
            d = d_off + k
            nxt = n - d + a_off + a_idx
            keep = (nxt >= low) & (nxt <= high) & (A > 0)
            if not keep.any():
                continue
            combinations += 1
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
    return low, joint, macs, combinations


def hulvo_joint(station: Any, low: int, shape: tuple[int, ...]) -> Array:
    out = np.zeros(shape)
    for (n, r), w in station.internal_state.items():
        out[n - low, r] = w
    return out


# ---- measurement


def new_station(module: ModuleType, servers: int, arrivals: Pmf, service: Pmf) -> Any:
    station = module.StandardMultiserver()
    station.number_of_servers = servers
    station.number_of_arrivals_pmf = arrivals
    station.service_duration_pmf = service
    return station


def run_to_stationary(station: Any, max_steps: int) -> tuple[int, float, bool]:
    previous = station.get_number_of_entities_in_system_pmf()
    change = math.inf
    for steps in range(1, max_steps + 1):
        station.step()
        current = station.get_number_of_entities_in_system_pmf()
        change = max(abs(current.get(k, 0.0) - previous.get(k, 0.0)) for k in set(current) | set(previous))
        previous = current
        if change < 1e-12:
            return steps, change, True
    return max_steps, change, False


def timed(fn: Callable[[], object], setup: Callable[[], object] = lambda: None) -> int:
    setup()
    t0 = time.perf_counter_ns()
    fn()
    return time.perf_counter_ns() - t0


def median_ns(fn: Callable[[], object], setup: Callable[[], object] = lambda: None, repeats: int = 5) -> float:
    """The median of `repeats` timings of fn, each after an untimed setup; setup runs once more at
    the end, so that a step timed from a restored state leaves the model in that state."""
    times = [timed(fn, setup) for _ in range(repeats)]
    setup()
    return float(statistics.median(times))


def measure(
    name: str, servers: int, arrivals: Pmf, service: Pmf, baseline: Optional[ModuleType],
    floors: Floors, max_steps: int, rounds: int, numpy_repeats: int,
) -> dict[str, Any]:
    station = new_station(hulvo, servers, arrivals, service)
    steps, change, converged = run_to_stationary(station, max_steps)
    # Both builds start from the state read back through the same dict.
    state = station.internal_state
    station.internal_state = state
    station.mark()
    old = None
    if baseline is not None:
        old = new_station(baseline, servers, arrivals, service)
        # The same steps from empty first, so that both builds' memory has
        # seen the same history when the timing starts.
        for _ in range(steps):
            old.step()
        old.internal_state = state
        old.mark()

    counts, p, cond = state_arrays(station)
    args = (servers, window(station.number_of_arrivals_pmf), window(station.service_duration_pmf), counts, p, cond)
    result: dict[str, tuple[int, Array, int, int]] = {}

    def numpy_once() -> None:
        result["out"] = numpy_step(*args)

    numpy_ns = statistics.median(timed(numpy_once) for _ in range(numpy_repeats))
    low, joint, macs, combinations = result["out"]

    # Alternating rounds, so that a change of the machine's load hits all alike.
    hulvo_times: list[int] = []
    old_times: list[int] = []
    floor_times: list[float] = []
    exp_log_times: list[float] = []
    # The builds take turns at going first: timed always first, right after
    # the floor kernels, a build measured up to 13% slower than a copy of
    # itself timed second.
    for turn in range(rounds):
        if old is not None and turn % 2:
            old_times.append(timed(old.step, old.restore))
        hulvo_times.append(timed(station.step, station.restore))
        if old is not None and not turn % 2:
            old_times.append(timed(old.step, old.restore))
        floor_times.append(floors.multiply_adds_ns(macs))
        exp_log_times.append(floors.exp_log_ns())
    hulvo_ns = statistics.median(hulvo_times)
    floor_ns = statistics.median(floor_times)
    exp_log_ns = statistics.median(exp_log_times)
    per_count_ns = floor_ns + len(counts) * exp_log_ns + combinations * COMBINATION_NS

    station.restore()
    station.step()
    identical = None
    if old is not None:
        old.restore()
        old.step()
        # Every key in its order and every stored double to the bit (hex tells -0.0 from 0.0).
        identical = (
            [(k, v.hex()) for k, v in old.internal_state.items()]
            == [(k, v.hex()) for k, v in station.internal_state.items()]
            and old.current_memory_use == station.current_memory_use
        )
    joint /= joint.sum()
    mine = station.get_number_of_entities_in_system_pmf()
    assert min(mine) >= low and max(mine) <= low + joint.shape[0] - 1, name
    difference = float(np.abs(hulvo_joint(station, low, joint.shape) - joint).max())
    assert difference <= 1e-12, (name, difference)
    return dict(
        name=name, servers=servers, service_support=len(service),
        steps=steps if converged else f"{steps}*", support=len(mine), macs=macs,
        floor_us=floor_ns / 1e3, per_count_us=per_count_ns / 1e3, exp_log_ns=exp_log_ns, hulvo_us=hulvo_ns / 1e3, old_us=statistics.median(old_times) / 1e3 if old_times else None,
        numpy_ms=numpy_ns / 1e6, identical=identical,
    )


def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--baseline", help="another build of the module, timed beside this one: its path, or a commit to build")
    parser.add_argument("--max-steps", type=int, default=20000, help="step limit when the state keeps changing")
    parser.add_argument("--rounds", type=int, default=41, help="timed rounds per model")
    parser.add_argument("--numpy-repeats", type=int, default=3)
    parser.add_argument("--only", help="run the models whose name contains this text")
    options = parser.parse_args()
    baseline = load_module(options.baseline) if options.baseline else None
    floors = Floors()
    print(f"processor: {processor()}")

    header = (
        f"{'model':36} {'steps':>6} {'|N|':>4} {'MACs/step':>10} {'floor us':>9} {'/floor':>7}"
        f" {'count fl':>9} {'/count':>7} {'hulvo us':>9}"
        f" {'before us':>10} {'speed-up':>8} {'numpy ms':>9} {'/hulvo':>7} {'same bits':>9}"
    )
    print(header)
    print("-" * len(header))
    rows = []
    for name, servers, arrivals, service in models():
        if options.only and options.only not in name:
            continue
        row = measure(name, servers, arrivals, service, baseline, floors, options.max_steps, options.rounds,
                      options.numpy_repeats)
        rows.append(row)
        old = f"{row['old_us']:10.1f} {row['old_us'] / row['hulvo_us']:8.2f}" if row["old_us"] else f"{'':10} {'':8}"
        print(
            f"{row['name']:36} {row['steps']!s:>6} {row['support']:4d} {row['macs']:10d} {row['floor_us']:9.1f}"
            f" {row['hulvo_us'] / row['floor_us']:7.2f} {row['per_count_us']:9.1f}"
            f" {row['hulvo_us'] / row['per_count_us']:7.2f} {row['hulvo_us']:9.1f} {old}"
            f" {row['numpy_ms']:9.2f} {1e3 * row['numpy_ms'] / row['hulvo_us']:7.1f} {row['identical']!s:>9}",
            flush=True,
        )
    print("steps: steps from empty until the N pmf changed by < 1e-12 (* = stopped at the limit);")
    if rows:
        print(f"floor: the multiply-add floor kernel, timed in blocks of many calls in one C loop; count fl: the"
              f" per-count floor, that plus one exp and one log ({statistics.median(r['exp_log_ns'] for r in rows):.1f} ns)"
              f" per count of the state and {COMBINATION_NS:g} ns per kept combination of count and departures;")
    print("/floor, /count: hulvo's step over each floor; speed-up: before / hulvo; /hulvo: NumPy step / hulvo's;")
    print("same bits: the baseline's state and current_memory_use after the step equal hulvo's")
    missed = []
    for row in rows:
        ratio = row["hulvo_us"] / row["floor_us"]
        if row["service_support"] >= 20 and ratio > FLOOR_TARGET_LONG:
            missed.append(f"step/floor {ratio:.2f} > {FLOOR_TARGET_LONG} on {row['name']}")
        per_count = row["hulvo_us"] / row["per_count_us"]
        if per_count > PER_COUNT_TARGET:
            missed.append(f"step/per-count floor {per_count:.2f} > {PER_COUNT_TARGET} on {row['name']}")
        if row["name"].startswith("b:") and 1e3 * row["numpy_ms"] / row["hulvo_us"] < NUMPY_TARGET_B:
            missed.append(f"NumPy/hulvo {1e3 * row['numpy_ms'] / row['hulvo_us']:.1f} < {NUMPY_TARGET_B} on {row['name']}")
        if row["servers"] == 1 and row["old_us"] and row["old_us"] / row["hulvo_us"] < ONE_SERVER_SPEEDUP:
            missed.append(f"speed-up {row['old_us'] / row['hulvo_us']:.2f} < {ONE_SERVER_SPEEDUP} on {row['name']}")
        if row["name"].startswith(MAP_BODY_MODELS) and row["old_us"] and row["old_us"] / row["hulvo_us"] < MAP_BODY_SPEEDUP:
            missed.append(f"speed-up {row['old_us'] / row['hulvo_us']:.2f} < {MAP_BODY_SPEEDUP} on {row['name']}")
        if row["identical"] is False:
            missed.append(f"results differ from the baseline's on {row['name']}")
    print("targets met" if not missed else "targets missed:\n  " + "\n  ".join(missed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
