"""Calls answered within the step they arrive in: hulvo_tools.answered_within_step against an
enumeration of every server's, waiting entity's and batch's outcome with the queue served in order,
against the stations' own next step, and against a Monte Carlo of the step."""
import itertools
import math

import numpy as np
import pytest

import hulvo
import hulvo_tools as ht
from hulvo_tools import phases

ARRIVALS = {0: 0.3, 1: 0.3, 2: 0.25, 3: 0.15}
LAW = ([0.6, 0.4], [[0.3, 0.2], [0.1, 0.7]])


def finishing(station, n, config):
    """The chance that each busy server of a state finishes in the step, and how many are busy."""
    if isinstance(station, hulvo.PhaseMultiserver):
        moves = station.service_phases[1]
        chances = [1.0 - math.fsum(moves[i]) for i, k in enumerate(config) for _ in range(k)]
    elif isinstance(station, hulvo.ExactMultiserver):
        chances = [1.0 if r == 1 else 0.0 for r in config]
    else:
        chances = [config] * min(station.number_of_servers, n)  # config: P(R = 1 | N = n)
    return chances


def states(station):
    """(n, config, p): the standard station's (n, r) pairs folded into P(R = 1 | N = n)."""
    state = station.internal_state
    if not isinstance(station, hulvo.StandardMultiserver):
        return [(n, config, p) for (n, config), p in state.items()]
    counts = {}
    for (n, r), p in state.items():
        total, ending = counts.get(n, (0.0, 0.0))
        counts[n] = (total + p, ending + (p if r == 1 else 0.0))
    return [(n, ending / total, total) for n, (total, ending) in counts.items()]


def enumerated(station, arrivals):
    """E[answered], E[admitted], E[lost] and E[busy after the step], every outcome written out: each busy
    server finishes or not, each waiting entity leaves or not, a batch joins the queue's end as far as
    there is room, and the free servers take the queue from its front."""
    c = station.number_of_servers
    capacity = getattr(station, "capacity", -1)
    leaving = getattr(station, "abandonment_probability", 0.0)
    answered = admitted = lost = busy_after = 0.0
    for n, config, p in states(station):
        chances = finishing(station, n, config)
        waiting = n - len(chances)
        for ends in itertools.product((True, False), repeat=len(chances)):
            p_ends = math.prod(q if e else 1.0 - q for q, e in zip(chances, ends))
            busy = sum(not e for e in ends)
            for stays in itertools.product((True, False), repeat=waiting):
                p_stays = math.prod(1.0 - leaving if s else leaving for s in stays)
                queue = ["waiting"] * sum(stays)
                for a, p_a in arrivals.items():
                    weight = p * p_ends * p_stays * p_a
                    if weight == 0.0:
                        continue
                    line = list(queue)
                    for _ in range(a):
                        if capacity < 0 or busy + len(line) < capacity:
                            line.append("new")
                        else:
                            lost += weight
                    admitted += weight * line.count("new")
                    starting = line[:max(0, c - busy)]
                    answered += weight * starting.count("new")
                    busy_after += weight * (busy + len(starting))
    return answered, admitted, lost, busy_after


def busy_now(station):
    state = station.internal_state
    if isinstance(station, hulvo.PhaseMultiserver):
        return math.fsum(p * sum(k) for (_, k), p in state.items())
    if isinstance(station, hulvo.ExactMultiserver):
        return math.fsum(p * len(r) for (_, r), p in state.items())
    return math.fsum(p * min(station.number_of_servers, n) for (n, _), p in state.items())


def phase_station():
    return ht.station(2, ARRIVALS, phases=LAW, capacity=4, abandonment=0.3)


def exact_station():
    return ht.station(2, ARRIVALS, {1: 0.5, 3: 0.5}, exact=True, capacity=3, abandonment=0.4)


def standard_station():
    return ht.station(2, ARRIVALS, {1: 0.5, 3: 0.5})


def fewer_servers():
    # Three busy with room for two: no service starts until one of them has finished.
    s = ht.station(3, ARRIVALS, phases=LAW, capacity=5, abandonment=0.2)
    for _ in range(6):
        s.step()
    s.number_of_servers = 2
    return s


def without_room():
    s = ht.station(2, ARRIVALS, phases=LAW)
    s.internal_state = {(3, (1, 1)): 0.5, (5, (2, 0)): 0.3, (1, (0, 1)): 0.2}
    return s


@pytest.mark.parametrize("make, steps", [(phase_station, 5), (exact_station, 5), (standard_station, 3),
                                         (fewer_servers, 4), (without_room, 3)])
def test_answered_matches_the_enumeration_and_the_stations_next_step(make, steps):
    s = make()
    for _ in range(steps):
        answered, admitted, lost, busy_after = enumerated(s, ARRIVALS)
        got = ht.answered_within_step(s)
        assert got.offered == pytest.approx(ht.mean(ARRIVALS), abs=1e-12)
        assert got.answered == pytest.approx(answered, abs=1e-12)
        assert got.admitted == pytest.approx(admitted, abs=1e-12)
        assert got.of_offered == pytest.approx(answered / ht.mean(ARRIVALS), abs=1e-12)
        level = ht.service_level(s)
        assert (level.answered, level.answered_of_admitted) == (got.of_offered, got.of_admitted)
        # The enumeration's reading of the step is the station's own: the same losses and busy servers.
        s.step()
        lost_now = ht.mean(s.get_number_lost_pmf()) if hasattr(s, "get_number_lost_pmf") else 0.0
        assert lost_now == pytest.approx(lost, abs=1e-7)
        assert busy_now(s) == pytest.approx(busy_after, abs=1e-7)
        if getattr(s, "capacity", -1) < 0:
            assert got.admitted == got.offered and got.of_admitted == got.of_offered


def test_the_arrivals_given_replace_the_stations_own():
    s = phase_station()
    for _ in range(4):
        s.step()
    batches = {0: 0.1, 4: 0.9}
    got = ht.answered_within_step(s, batches)
    assert got.answered == pytest.approx(enumerated(s, batches)[0], abs=1e-12)
    assert got.offered == pytest.approx(3.6, abs=1e-15)
    assert s.number_of_arrivals_pmf == ARRIVALS
    assert ht.service_level(s, batches).answered == got.of_offered


def test_an_empty_station_answers_up_to_its_servers_and_no_call_is_undefined():
    s = ht.station(3, ht.poisson(2.0), phases=phases.geometric(0.3))
    expected = math.fsum(min(a, 3) * p for a, p in ht.poisson(2.0).items())
    assert ht.answered_within_step(s).answered == pytest.approx(expected, abs=1e-12)
    quiet = ht.station(3, {0: 1.0}, {2: 1.0}, exact=True)
    got = ht.answered_within_step(quiet)
    assert (got.offered, got.answered) == (0.0, 0.0) and math.isnan(got.of_offered) and math.isnan(got.of_admitted)
    # Full to its capacity with every server busy to the end: nothing admitted, nothing answered.
    full = ht.station(1, {2: 1.0}, {3: 1.0}, exact=True, capacity=2)
    full.internal_state = {(2, (3,)): 1.0}
    got = ht.answered_within_step(full)
    assert (got.admitted, got.answered, got.of_offered) == (0.0, 0.0, 0.0) and math.isnan(got.of_admitted)


def test_a_network_node_and_bad_arguments_are_refused_and_a_nodes_service_level_leaves_answered_open():
    net = ht.network([1, 1], [{1: 0.5, 0: 0.5}, None], [{1: 1.0}, {2: 1.0}], [[0, 1], [0, 0]])
    net.step()
    with pytest.raises(TypeError, match="routed to it"):
        ht.answered_within_step(ht.Node(net, 1))
    level = ht.service_level(ht.Node(net, 1))
    assert math.isnan(level.answered) and math.isnan(level.answered_of_admitted) and level.waiting >= 0.0
    with pytest.raises(ValueError, match=r"value of a pmf must be in 0 \.\."):
        ht.answered_within_step(phase_station(), {-1: 1.0})
    negative = phase_station()
    negative.number_of_servers = -1
    with pytest.raises(ValueError, match="number_of_servers must be non-negative, not -1"):
        ht.answered_within_step(negative)


def sampled_step(station, runs, seed):
    """Answered calls of `runs` draws of the station's next step: a state drawn from its pmf, each busy
    server finishing on its own, the waiting thinned, a batch, the queue served in order."""
    rng = np.random.default_rng(seed)
    keys = list(station.internal_state)
    p = np.array([station.internal_state[k] for k in keys])
    drawn = rng.choice(len(keys), size=runs, p=p / p.sum())
    n = np.array([keys[i][0] for i in drawn])
    if isinstance(station, hulvo.PhaseMultiserver):
        finish = [1.0 - math.fsum(row) for row in station.service_phases[1]]
        vectors = np.array([keys[i][1] for i in drawn])
        k = vectors.sum(axis=1)
        done = sum(rng.binomial(vectors[:, i], finish[i]) for i in range(len(finish)))
    else:
        clocks = [keys[i][1] for i in drawn]
        k = np.array([len(r) for r in clocks])
        done = np.array([sum(1 for x in r if x == 1) for r in clocks])
    busy = k - done
    waiting = rng.binomial(n - k, 1.0 - station.abandonment_probability)
    values = list(station.number_of_arrivals_pmf)
    weights = np.array([station.number_of_arrivals_pmf[v] for v in values])
    batch = np.array(values)[rng.choice(len(values), size=runs, p=weights / weights.sum())]
    room = np.maximum(0, station.capacity - busy - waiting)
    admitted = np.minimum(batch, room)
    free = np.maximum(0, station.number_of_servers - busy)
    starts = np.minimum(free, waiting + admitted)
    return np.maximum(0, starts - waiting)  # the waiting go first


@pytest.mark.parametrize("exact", [False, True], ids=["phases", "clocks"])
def test_answered_agrees_with_a_monte_carlo_of_the_step(exact):
    centre = (ht.station(10, ht.poisson(4.6), {1: 0.3, 2: 0.5, 3: 0.2}, exact=True, capacity=14, abandonment=0.25)
              if exact else ht.station(10, ht.poisson(2.6), phases=LAW, capacity=16, abandonment=0.25))
    for _ in range(15):
        centre.step()
    answered = sampled_step(centre, 200_000, seed=5)
    got = ht.answered_within_step(centre)
    error = answered.std() / math.sqrt(len(answered))
    assert abs(got.answered - answered.mean()) < 4 * error
    assert 0.5 < got.of_offered < 0.99  # a case where waiting, loss and abandonment all matter


@pytest.mark.parametrize("limit", [None, 4**3, 1], ids=["dense", "in-bands", "by-vector"])
def test_the_phase_stations_three_ways_of_summing_agree(monkeypatch, limit):
    # Three phases, up to three busy servers and several waiting counts: a band of one waiting count at
    # a time when the dense table may hold 4**3 entries, one vector at a time when it may hold one.
    from hulvo_tools import _answered

    law = ([0.5, 0.3, 0.2], [[0.2, 0.3, 0.1], [0.0, 0.5, 0.2], [0.1, 0.0, 0.6]])
    s = ht.station(3, ARRIVALS, phases=law, capacity=6, abandonment=0.25)
    for _ in range(6):
        s.step()
    expected = enumerated(s, ARRIVALS)[:2]
    if limit is not None:
        monkeypatch.setattr(_answered, "DENSE_LIMIT", limit)
    got = ht.answered_within_step(s)
    assert (got.answered, got.admitted) == pytest.approx(expected, abs=1e-12)
