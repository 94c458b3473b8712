"""ExactMultiserver against chains that follow every server's clock, built here
from the queue's story and nothing of the model's code.

One step of the clocks system: every busy server whose clock is at 1 finishes
and its entity leaves; a batch arrives; free servers take waiting entities;
each new service draws its duration, every continuing clock goes down by 1.
Then the tail rule: at each end of the pmf of N the counts whose summed mass
is still below 5e-9 are dropped and the rest renormalised. Clocks that are
busy when the number of servers changes stay busy until they finish, so a
state may hold fewer or more clocks than min(c, N).

Beyond the brute-force chain the checks use what is known in closed form:
with one server or memoryless service StandardMultiserver is exact as well;
deterministic service D moves N from t to t + D by a recursion of its own;
M/D/2 with Poisson batches has a published stationary law; and a simulation
of the clocks checks the pmf where the chain would be too large.
"""
import functools
import math

import numpy as np
import pytest

import hulvo
from model_views import ROUNDING, TAIL_PER_STEP, follow_reference, station_of
from test_station_reference import geometric_pmf, total_variation

TAIL = 5e-9


def poisson_pmf(rate, tail=1e-14):
    pmf, k, term = {}, 0, math.exp(-rate)
    while sum(pmf.values()) < 1 - tail:
        pmf[k] = term
        k += 1
        term *= rate / k
    return pmf


def normalised(pmf):
    total = sum(pmf.values())
    return {k: w / total for k, w in pmf.items() if w > 0}


def marginal_of(joint):
    out = {}
    for (n, _), w in joint.items():
        out[n] = out.get(n, 0.0) + w
    return dict(sorted(out.items()))


def kept_range(marginal):
    """[low, high] of the counts that the tail rule keeps."""
    counts = np.arange(min(marginal), max(marginal) + 1)
    dense = np.array([marginal.get(int(n), 0.0) for n in counts])
    left = np.cumsum(dense)
    right = np.cumsum(dense[::-1])[::-1]
    kept = counts[(left >= TAIL) & (right >= TAIL)]
    return int(kept[0]), int(kept[-1])


class ClocksChain:
    """The joint pmf of (N, sorted remaining times of the busy servers), as a dict."""

    def __init__(self, servers, arrivals, service):
        self.servers = servers
        self.arrivals = normalised(arrivals)
        self.service = normalised(service)
        self.state = {(0, ()): 1.0}

    @functools.lru_cache(maxsize=None)
    def fresh(self, starts):
        """The pmf of the sorted durations of `starts` independent new services."""
        out = {(): 1.0}
        for _ in range(starts):
            nxt = {}
            for clocks, w in out.items():
                for d, pd in self.service.items():
                    key = tuple(sorted(clocks + (d,)))
                    nxt[key] = nxt.get(key, 0.0) + w * pd
            out = nxt
        return out

    def step(self):
        new = {}
        for (n, clocks), w in self.state.items():
            continuing = tuple(r - 1 for r in clocks if r > 1)
            left = n - (len(clocks) - len(continuing))
            for a, pa in self.arrivals.items():
                present = left + a
                starts = max(0, min(self.servers - len(continuing), present - len(continuing)))
                for drawn, pd in self.fresh(starts).items():
                    key = (present, tuple(sorted(continuing + drawn)))
                    new[key] = new.get(key, 0.0) + w * pa * pd
        low, high = kept_range(marginal_of(new))
        self.state = normalised({k: w for k, w in new.items() if low <= k[0] <= high})

    def set_servers(self, servers):
        self.servers = servers
        self.fresh.cache_clear()

    def condition(self, low, high):
        self.state = normalised({k: w for k, w in self.state.items() if low <= k[0] < high})

    def reset(self, k):
        self.state = {(k, clocks): w for clocks, w in self.fresh(min(self.servers, k)).items()}

    def marginal(self):
        return marginal_of(self.state)


def scenario(servers):
    """60 steps with two observations, a reset and two changes of the number of servers."""
    first, second, third = servers
    return [("step", 15), ("observe_range",), ("step", 8), ("servers", second), ("step", 10),
            ("reset", 3), ("step", 4), ("observe_value",), ("servers", third), ("step", 23)]


def drive(model, chain, plan, compare):
    steps, _ = follow_reference(model, chain, plan, compare)
    assert steps == 60


# servers (at the start, after the first change, after the second), arrivals, service
TINY_CASES = {
    "two servers, then one, then three": ((2, 1, 3), {0: 0.5, 1: 0.3, 2: 0.2}, {1: 0.2, 2: 0.5, 3: 0.3}),
    "three servers, gappy service and batches": ((3, 2, 3), {0: 0.4, 2: 0.6}, {2: 0.5, 4: 0.5}),
    "three servers, deterministic service": ((3, 3, 2), {0: 0.3, 1: 0.4, 2: 0.3}, {3: 1.0}),
    "one server, then two": ((1, 2, 1), {0: 0.6, 1: 0.4}, {1: 0.1, 2: 0.2, 3: 0.3, 4: 0.4}),
    "servers taken away and given back": ((2, 0, 3), {0: 0.7, 1: 0.2, 3: 0.1}, {1: 0.5, 4: 0.5}),
}


@pytest.mark.parametrize("servers, arrivals, service", TINY_CASES.values(), ids=TINY_CASES)
def test_joint_state_follows_the_clocks_chain(servers, arrivals, service):
    model = station_of(hulvo.ExactMultiserver, servers[0], arrivals, service)
    chain = ClocksChain(servers[0], arrivals, service)
    tolerance = 1e-9

    unusual = []  # states whose number of clocks is not min(c, N), left by a change of servers

    def compare(bound):
        assert total_variation(model.internal_state, chain.state) <= tolerance
        assert total_variation(model.get_number_of_entities_in_system_pmf(), chain.marginal()) <= tolerance
        unusual.extend(k for k in chain.state if len(k[1]) != min(chain.servers, k[0]))

    drive(model, chain, scenario(servers), compare)
    assert unusual


# The station is exact with one server for any service, and with memoryless
# service for any number of servers: the chain must agree with it there.
STATION_EXACT_CASES = {
    "one server, four-valued service": (1, {0: 0.6, 1: 0.3, 2: 0.1}, {1: 0.1, 2: 0.2, 3: 0.3, 4: 0.4}),
    "one server, gappy service": (1, {0: 0.5, 2: 0.5}, {1: 0.6, 4: 0.4}),
    "two servers, geometric service": (2, {0: 0.5, 1: 0.3, 2: 0.2}, geometric_pmf(0.8, tail=1e-12)),
}


@pytest.mark.parametrize("servers, arrivals, service", STATION_EXACT_CASES.values(), ids=STATION_EXACT_CASES)
def test_the_chain_agrees_with_the_station_where_the_station_is_exact(servers, arrivals, service):
    station = station_of(hulvo.StandardMultiserver, servers, arrivals, service)
    chain = ClocksChain(servers, arrivals, service)
    plan = [("step", 15), ("observe_range",), ("step", 10), ("reset", 3), ("step", 5), ("observe_value",), ("step", 30)]

    def compare(bound):
        assert total_variation(station.get_number_of_entities_in_system_pmf(), chain.marginal()) <= bound
        if servers == 1:  # then the representative server is the only one
            busy = {(n, r): w for (n, r), w in station.internal_state.items() if n > 0}
            assert total_variation(busy, {(n, c[0]): w for (n, c), w in chain.state.items() if n > 0}) <= bound

    drive(station, chain, plan, compare)


def test_the_chain_tells_the_clocks_system_from_the_representative_server():
    """With regular service the clocks spread apart: the station is off by far more
    than the tail rule, so agreement above is not a property of any chain."""
    arrivals, service = {0: 0.4, 1: 0.4, 2: 0.2}, {3: 0.1, 4: 0.8, 5: 0.1}
    station = station_of(hulvo.StandardMultiserver, 2, arrivals, service)
    chain = ClocksChain(2, arrivals, service)
    for _ in range(20):
        station.step()
        chain.step()
    assert total_variation(station.get_number_of_entities_in_system_pmf(), chain.marginal()) > 1e-3


def tv_per_step(first, second, steps):
    out = []
    for _ in range(steps):
        first.step()
        second.step()
        out.append(total_variation(first.get_number_of_entities_in_system_pmf(),
                                   second.get_number_of_entities_in_system_pmf()))
    return np.array(out)


# Both types are exact here; only where their tail cuts fall may they differ.
BOTH_EXACT_CASES = {
    "one server, long service": (1, {0: 0.7, 1: 0.2, 2: 0.1}, {1: 0.2, 3: 0.3, 7: 0.5}),
    "one server, heavy load": (1, {0: 0.55, 1: 0.3, 3: 0.15}, {1: 0.5, 2: 0.3, 3: 0.2}),
    "two servers, geometric 2/7": (2, {0: 0.6, 1: 0.3, 2: 0.1}, geometric_pmf(2 / 7, tail=1e-12)),
    "three servers, geometric 0.6": (3, {0: 0.3, 1: 0.4, 2: 0.2, 3: 0.1}, geometric_pmf(0.6, tail=1e-12)),
}


@pytest.mark.parametrize("servers, arrivals, service", BOTH_EXACT_CASES.values(), ids=BOTH_EXACT_CASES)
def test_equals_the_station_where_the_representative_server_is_exact(servers, arrivals, service):
    tv = tv_per_step(station_of(hulvo.ExactMultiserver, servers, arrivals, service),
                     station_of(hulvo.StandardMultiserver, servers, arrivals, service), 200)
    steps = np.arange(1, len(tv) + 1)
    assert np.all(tv <= TAIL_PER_STEP * steps + ROUNDING)


@pytest.mark.parametrize("servers, duration, arrivals", [
    (2, 3, {0: 0.5, 1: 0.3, 2: 0.2}),
    (3, 4, {0: 0.2, 1: 0.5, 3: 0.3}),
    (1, 2, {0: 0.5, 1: 0.5}),
])
def test_deterministic_service_moves_n_by_its_recursion(servers, duration, arrivals):
    """With every service D steps long, the min(c, N(t)) entities in service at t all
    leave by t + D and nobody else does: N(t + D) = max(N(t) - c, 0) + the arrivals
    of D steps."""
    model = station_of(hulvo.ExactMultiserver, servers, arrivals, {duration: 1.0})
    window = np.array([1.0])
    a = np.array([arrivals.get(k, 0.0) for k in range(max(arrivals) + 1)])
    for _ in range(duration):
        window = np.convolve(window, a)
    pmfs = [{0: 1.0}]
    for _ in range(60):
        model.step()
        pmfs.append(model.get_number_of_entities_in_system_pmf())
    for t in range(len(pmfs) - duration):
        served = np.zeros(max(pmfs[t]) + 1)
        for n, w in pmfs[t].items():
            served[max(n - servers, 0)] += w
        predicted = {n: float(w) for n, w in enumerate(np.convolve(served, window)) if w > 0}
        assert total_variation(predicted, pmfs[t + duration]) <= 2 * TAIL_PER_STEP * (t + duration) + ROUNDING


def test_m_d_2_with_poisson_batches_reaches_the_published_stationary_law():
    """Poisson(0.5) arrivals a step, two servers, every service 3 steps: Tijms gives
    E[N] = 2.485041 and P(N = 0) = 0.132479. The tail rule lowers the stationary
    mean by about 1.2e-5 (the clocks chain here without the cut reaches 2.4850410):
    the right tails it drops each step are small but the chain forgets them slowly."""
    model = station_of(hulvo.ExactMultiserver, 2, poisson_pmf(0.5), {3: 1.0})
    for _ in range(1500):
        model.step()
    pmf = model.get_number_of_entities_in_system_pmf()
    assert sum(n * w for n, w in pmf.items()) == pytest.approx(2.485041, abs=2e-5)
    assert pmf[0] == pytest.approx(0.132479, abs=1e-5)


def chi_square_sf(statistic, dof):
    """P(X >= statistic) for X ~ chi-square(dof), by the series of the lower incomplete gamma."""
    s, x = dof / 2, statistic / 2
    if x > s + 40 * math.sqrt(s) + 40:
        return 0.0  # far beyond any level a test would use (and the series would overflow)
    term = total = 1 / s
    k = 1
    while term > 1e-17 * total:
        term *= x / (s + k)
        total += term
        k += 1
    return 1 - math.exp(s * math.log(x) - x - math.lgamma(s) + math.log(total))


def simulate_clocks(servers, arrivals, service, steps, runs, seed):
    """N at every step of `runs` independent copies of the clocks system, from empty."""
    rng = np.random.default_rng(seed)
    a_values, a_probs = np.array(list(arrivals)), np.array(list(arrivals.values()))
    s_values, s_probs = np.array(list(service)), np.array(list(service.values()))
    clocks = np.zeros((runs, servers), dtype=np.int64)  # 0: the server is free
    present = np.zeros(runs, dtype=np.int64)
    counts = []
    for _ in range(steps):
        finishing = clocks == 1
        present -= finishing.sum(axis=1)
        clocks[finishing] = 0
        present += rng.choice(a_values, size=runs, p=a_probs / a_probs.sum())
        busy = clocks > 0
        clocks[busy] -= 1
        starts = np.minimum(servers - busy.sum(axis=1), present - busy.sum(axis=1))
        free_rank = np.cumsum(~busy, axis=1)  # 1 for the first free server of a run, 2 for the next...
        starting = ~busy & (free_rank <= starts[:, None])
        clocks[starting] = rng.choice(s_values, size=int(starting.sum()), p=s_probs / s_probs.sum())
        counts.append(present.copy())
    return counts


def chi_square_p_value(samples, pmf):
    """Pearson's test of the samples against pmf, neighbouring counts pooled until
    every cell expects at least 20."""
    observed = np.bincount(samples, minlength=max(pmf) + 1).astype(float)
    expected = np.array([pmf.get(n, 0.0) for n in range(len(observed))]) * len(samples)
    cells_o, cells_e, o, e = [], [], 0.0, 0.0
    for ob, ex in zip(observed, expected):
        o, e = o + ob, e + ex
        if e >= 20:
            cells_o.append(o)
            cells_e.append(e)
            o = e = 0.0
    cells_o[-1] += o
    cells_e[-1] += e
    cells_o, cells_e = np.array(cells_o), np.array(cells_e)
    return chi_square_sf(float(((cells_o - cells_e) ** 2 / cells_e).sum()), len(cells_e) - 1)


def test_a_simulation_of_four_clocks_agrees_and_tells_the_approximation_apart():
    servers, arrivals, service = 4, {0: 0.4, 1: 0.3, 2: 0.3}, {3: 0.1, 4: 0.8, 5: 0.1}
    times = (5, 15, 40)
    simulated = simulate_clocks(servers, arrivals, service, max(times), runs=200_000, seed=20261218)
    exact = station_of(hulvo.ExactMultiserver, servers, arrivals, service)
    station = station_of(hulvo.StandardMultiserver, servers, arrivals, service)
    for t in range(1, max(times) + 1):
        exact.step()
        station.step()
        if t in times:
            assert chi_square_p_value(simulated[t - 1], exact.get_number_of_entities_in_system_pmf()) > 1e-3
            assert chi_square_p_value(simulated[t - 1], station.get_number_of_entities_in_system_pmf()) < 1e-6
