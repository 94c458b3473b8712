"""StandardMultiserver against exact Markov chains propagated by brute force.

Two cases make the station's (N, R) description exact, so an independent
chain built from the queue's story (departures, then arrivals, then free
servers take waiting entities) must match it up to the mass that the tail rule
drops:

* one server: (N, R) itself is a Markov chain, for any service duration pmf;
* a geometric service duration: every busy server finishes independently with
  the same probability, so N alone is a Markov chain, for any number of servers.

The step drops less than 1e-8 per step at the two ends of N and renormalises;
total variation does not grow under a Markov kernel, so after t steps the
distance is at most t * 1e-8. Conditioning on an event E of the reference's
probability m at most multiplies a distance d into 2 d / m, and a reset makes
both sides equal again. Each scenario checks hulvo against that running bound
at every step and keeps it below 1e-6.
"""
import functools
import math

import numpy as np
import pytest

import hulvo
from conftest import total_variation
from model_views import follow_reference, station_of


def binomial_pmf(trials, p):
    return {k: math.comb(trials, k) * p**k * (1 - p) ** (trials - k) for k in range(trials + 1)}


def geometric_pmf(p, tail=1e-16):
    """P(S = k) = p (1 - p)^(k - 1), cut where the rest of the tail is below `tail`."""
    pmf, k = {}, 1
    while (1 - p) ** (k - 1) >= tail:
        pmf[k] = p * (1 - p) ** (k - 1)
        k += 1
    return pmf


def dense(pmf):
    """A pmf dict as a vector indexed by value from 0, normalised."""
    v = np.zeros(max(pmf) + 1)
    for k, w in pmf.items():
        v[k] = w
    return v / v.sum()


class SingleServerChain:
    """The exact chain of (N, R) with one server.

    `empty` is P(N = 0); busy[n, r] = P(N = n, R = r) for n >= 1 (row 0 stays 0).
    """

    def __init__(self, arrivals, service):
        self.a = dense(arrivals)
        self.s = dense(service)
        self.empty = 1.0
        self.busy = np.zeros((1, len(self.s)))

    def step(self):
        a, s, busy = self.a, self.s, self.busy
        rows = busy.shape[0]
        new = np.zeros((rows + len(a) - 1, len(s)))
        # Count of entities after departures and arrivals, for the stations
        # whose server is free at the end of the unit (it finished, or was idle).
        freed = np.zeros(rows + len(a) - 1)
        for k, pa in enumerate(a):
            if pa == 0:
                continue
            # The service goes on: one unit less to go, the batch joins the queue.
            new[k : k + rows, 1:-1] += pa * busy[:, 2:]
            # The service ends: its entity leaves, the batch arrives.
            freed[k : k + rows - 1] += pa * busy[1:, 1]
            freed[k] += pa * self.empty
        # A free server takes the first waiting entity, if there is one, and
        # starts a new service.
        self.empty = freed[0]
        new[1:] += freed[1:, None] * s[None, :]
        self.busy = new

    def joint(self):
        """As the station holds it: with no entity, R carries the service pmf."""
        out = {(0, r): self.empty * w for r, w in enumerate(self.s) if self.empty * w > 0}
        for n, r in zip(*np.nonzero(self.busy)):
            out[(int(n), int(r))] = float(self.busy[n, r])
        return out

    def marginal(self):
        m = self.busy.sum(axis=1)
        m[0] += self.empty
        return {n: float(w) for n, w in enumerate(m) if w > 0}

    def condition(self, low, high):
        counts = np.arange(self.busy.shape[0])
        self.busy[(counts < low) | (counts >= high)] = 0.0
        if not low <= 0 < high:
            self.empty = 0.0
        total = self.empty + self.busy.sum()
        self.empty /= total
        self.busy /= total

    def reset(self, k):
        self.busy = np.zeros((k + 1, len(self.s)))
        if k == 0:
            self.empty = 1.0
        else:
            self.empty = 0.0
            self.busy[k] = self.s


class GeometricChain:
    """The exact chain of N when every busy server finishes with probability p."""

    def __init__(self, servers, p, arrivals):
        self.servers, self.p = servers, p
        self.a = dense(arrivals)
        self.v = np.array([1.0])

    def finishing(self, n):
        """P(d of the min(servers, n) busy servers finish), d = 0..servers."""
        busy = min(self.servers, n)
        out = np.zeros(self.servers + 1)
        for d in range(busy + 1):
            out[d] = math.comb(busy, d) * self.p**d * (1 - self.p) ** (busy - d)
        return out

    def step(self):
        v, a = self.v, self.a
        table = np.array([self.finishing(n) for n in range(len(v))])  # [n, d]
        new = np.zeros(len(v) + len(a) - 1)
        for d in range(self.servers + 1):
            left = v[d:] * table[d:, d]  # counts n >= d lose d entities
            for k, pa in enumerate(a):
                if pa > 0:
                    new[k : k + len(left)] += pa * left
        self.v = new

    def marginal(self):
        return {n: float(w) for n, w in enumerate(self.v) if w > 0}

    def condition(self, low, high):
        counts = np.arange(len(self.v))
        self.v[(counts < low) | (counts >= high)] = 0.0
        self.v /= self.v.sum()

    def reset(self, k):
        self.v = np.zeros(k + 1)
        self.v[k] = 1.0


# Steps, then observations and resets: 60 steps in all. Observations are of
# events the reference gives a fair probability, chosen from its own
# distribution, so the distance bound stays below 1e-6.
SCENARIO = [
    ("step", 20),
    ("observe_range",),
    ("step", 10),
    ("reset",),
    ("step", 2),
    ("observe_value",),
    ("step", 28),
]


def run_scenario(station, chain, reset_to, compare):
    plan = [("reset", reset_to) if op == ("reset",) else op for op in SCENARIO]
    steps, worst = follow_reference(station, chain, plan, compare)
    assert steps >= 50
    assert worst < 1e-6  # the scenario kept the promise it checks against


new_station = functools.partial(station_of, hulvo.StandardMultiserver)


SINGLE_SERVER_CASES = {
    "bernoulli arrivals, uniform service": ({0: 0.7, 1: 0.3}, {1: 1, 2: 1, 3: 1}, 2),
    "gappy arrivals and service": ({0: 0.6, 2: 0.4}, {2: 0.5, 5: 0.5}, 3),
    "binomial arrivals, one-unit service": (binomial_pmf(3, 0.15), {1: 1.0}, 0),
    "overloaded, geometric service": ({0: 0.5, 1: 0.3, 3: 0.2}, geometric_pmf(0.6), 5),
    "always an arrival": ({1: 0.5, 2: 0.5}, {1: 0.8, 2: 0.2}, 1),
    "long skewed service": ({0: 0.85, 1: 0.1, 2: 0.05}, {1: 0.5, 4: 0.2, 9: 0.3}, 4),
}


@pytest.mark.parametrize("arrivals, service, reset_to", SINGLE_SERVER_CASES.values(), ids=SINGLE_SERVER_CASES)
def test_one_server_follows_the_exact_chain_of_count_and_remaining_time(arrivals, service, reset_to):
    station = new_station(1, arrivals, service)
    chain = SingleServerChain(arrivals, service)

    def compare(bound):
        joint = station.internal_state
        assert total_variation(joint, chain.joint()) <= bound
        assert total_variation(station.get_number_of_entities_in_system_pmf(), chain.marginal()) <= bound

    run_scenario(station, chain, reset_to, compare)


GEOMETRIC_CASES = {
    "two servers": (2, 0.3, {0: 0.5, 1: 0.4, 2: 0.1}, 4),
    "three servers, binomial arrivals": (3, 0.25, binomial_pmf(4, 0.15), 6),
    "five slow servers, overloaded": (5, 0.1, {0: 0.6, 1: 0.3, 3: 0.1}, 2),
    "eight servers, batches": (8, 0.2, {0: 0.4, 2: 0.3, 5: 0.3}, 12),
    "one server": (1, 0.5, {0: 0.5, 1: 0.5}, 1),
    "certain finish": (3, 1.0, {0: 0.2, 1: 0.3, 4: 0.5}, 5),
    "no servers": (0, 0.4, {0: 0.8, 2: 0.2}, 3),
}


@pytest.mark.parametrize("servers, p, arrivals, reset_to", GEOMETRIC_CASES.values(), ids=GEOMETRIC_CASES)
def test_geometric_service_follows_the_exact_chain_of_the_count(servers, p, arrivals, reset_to):
    station = new_station(servers, arrivals, geometric_pmf(p))
    chain = GeometricChain(servers, p, arrivals)

    def compare(bound):
        assert total_variation(station.get_number_of_entities_in_system_pmf(), chain.marginal()) <= bound

    run_scenario(station, chain, reset_to, compare)


def test_the_references_catch_a_wrong_station():
    """A station whose servers finish a little more slowly drifts away at once."""
    arrivals = {0: 0.5, 1: 0.4, 2: 0.1}
    station = new_station(2, arrivals, geometric_pmf(0.29))
    chain = GeometricChain(2, 0.3, arrivals)
    for _ in range(10):
        station.step()
        chain.step()
    assert total_variation(station.get_number_of_entities_in_system_pmf(), chain.marginal()) > 1e-3

    service = {1: 1, 2: 1, 3: 1}
    station = new_station(1, {0: 0.7, 1: 0.3}, {1: 1, 2: 1, 4: 1})
    chain = SingleServerChain({0: 0.7, 1: 0.3}, service)
    for _ in range(10):
        station.step()
        chain.step()
    assert total_variation(station.internal_state, chain.joint()) > 1e-3
