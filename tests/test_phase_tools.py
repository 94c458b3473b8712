"""hulvo_tools for PhaseMultiserver: the law makers and the EM fit of hulvo_tools.phases against
the laws' own pmfs, and the builder, summaries, plain data, forecasts and stationary runs."""
import collections
import json
import math
import random

import pytest

import hulvo
import hulvo_tools as ht
from hulvo_tools import phases


def tv(a, b):
    return 0.5 * sum(abs(a.get(k, 0.0) - b.get(k, 0.0)) for k in set(a) | set(b))


def truncated(f, upto=400):
    pmf = {k: f(k) for k in range(1, upto)}
    total = math.fsum(pmf.values())
    return {k: p / total for k, p in pmf.items() if p > 0}


@pytest.mark.parametrize(
    "law, expected",
    [
        (phases.geometric(0.3), truncated(lambda k: 0.7 ** (k - 1) * 0.3)),
        (phases.negative_binomial(2, 0.5), truncated(lambda k: (k - 1) * 0.25 * 0.5 ** (k - 2) if k >= 2 else 0.0)),
        (phases.negative_binomial(3, 0.4), truncated(lambda k: math.comb(k - 1, 2) * 0.4**3 * 0.6 ** (k - 3))),
        (phases.mixture([(0.7, phases.geometric(0.6)), (0.3, phases.geometric(0.1))]),
         truncated(lambda k: 0.7 * 0.4 ** (k - 1) * 0.6 + 0.3 * 0.9 ** (k - 1) * 0.1)),
        (phases.from_pmf({1: 0.2, 2: 0.5, 4: 0.3}), {1: 0.2, 2: 0.5, 4: 0.3}),
    ],
    ids=["geometric", "nb2", "nb3", "mixture", "from_pmf"],
)
def test_laws_have_their_pmfs_and_the_station_takes_them(law, expected):
    assert tv(phases.pmf(law), expected) < 1e-11
    s = hulvo.PhaseMultiserver()
    s.service_phases = law
    assert tv(s.service_duration_pmf, expected) < 1e-11


@pytest.mark.parametrize(
    "make",
    [lambda: phases.geometric(0.0), lambda: phases.geometric(1.5), lambda: phases.negative_binomial(0, 0.5),
     lambda: phases.mixture([]), lambda: phases.mixture([(-1.0, phases.geometric(0.5))]),
     lambda: phases.from_pmf({0: 1.0}), lambda: phases.from_pmf({})],
)
def test_bad_parameters_are_refused(make):
    with pytest.raises(ValueError):
        make()


# ---- fitting a law by EM

MIXTURE = phases.mixture([(0.7, phases.geometric(0.6)), (0.3, phases.geometric(0.1))])


def sample(law, size, seed):
    pmf = phases.pmf(law)
    return random.Random(seed).choices(list(pmf), list(pmf.values()), k=size)


def test_fit_recovers_a_two_phase_law_from_a_large_sample():
    """20,000 durations of 0.7 Geo(0.6) + 0.3 Geo(0.1): the fitted law's pmf within 0.01 in TV of the
    true one (measured: 0.0024), each EM step raising the likelihood, and the TV reported being the
    one to the sample's own pmf."""
    data = sample(MIXTURE, 20_000, seed=1)
    found = phases.fit(data, 2)
    assert found.converged and found.iterations == len(found.history) - 1
    assert tv(phases.pmf(found.law), phases.pmf(MIXTURE)) < 0.01
    assert all(b >= a - 1e-9 * abs(a) for a, b in zip(found.history, found.history[1:]))
    assert found.history[-1] > found.history[0] + 1.0  # the start is not the answer
    empirical = {k: n / len(data) for k, n in collections.Counter(data).items()}
    assert found.tv == pytest.approx(tv(phases.pmf(found.law), empirical), abs=1e-12)
    counts = collections.Counter(data)
    expected_ll = math.fsum(n * math.log(phases.pmf(found.law)[k]) for k, n in counts.items())
    assert found.log_likelihood == pytest.approx(expected_ll, rel=1e-9)


@pytest.mark.parametrize("law, m, tolerance", [
    (MIXTURE, 2, 1e-4),
    (phases.negative_binomial(2, 0.5), 2, 1e-3),
    (phases.from_pmf({1: 0.2, 2: 0.5, 4: 0.3}), 4, 1e-8),
], ids=["mixture", "nb2", "support-4"])
def test_fit_to_a_pmf_of_its_own_order_reaches_it_and_stays_acyclic(law, m, tolerance):
    target = phases.pmf(law)
    found = phases.fit(target, m)
    assert found.tv < tolerance
    alpha, T = found.law
    assert math.fsum(alpha) == pytest.approx(1.0, abs=1e-12)
    assert all(T[i][j] == 0.0 for i in range(m) for j in range(i))
    assert all(0.0 <= x <= 1.0 for row in T for x in row) and all(math.fsum(row) <= 1.0 + 1e-12 for row in T)
    # No law does better than the target itself on its own pmf.
    best = math.fsum(p * math.log(p) for p in target.values())
    assert best - 1e-9 <= found.log_likelihood + 10 * tolerance and found.log_likelihood <= best + 1e-9


@pytest.mark.parametrize("data, m", [([1, 2, 3], 0), ([0, 1, 2], 2), ([], 2), ({1: -0.5, 2: 1.0}, 2),
                                     ({1: float("nan")}, 1)])
def test_fit_refuses_what_is_no_service_data(data, m):
    with pytest.raises(ValueError):
        phases.fit(data, m)


# ---- the builder, summaries, plain data and runs for PhaseMultiserver

LAW = ([0.6, 0.4], [[0.3, 0.2], [0.0, 0.7]])


def by_hand(servers=3, arrivals=None, capacity=5, abandonment=0.1):
    s = hulvo.PhaseMultiserver()
    s.number_of_servers = servers
    s.number_of_arrivals_pmf = arrivals or {0: 0.4, 1: 0.3, 3: 0.3}
    s.service_phases = LAW
    s.capacity = capacity
    s.abandonment_probability = abandonment
    return s


def test_station_builds_the_phase_station_set_by_hand():
    built = ht.station(3, {0: 0.4, 1: 0.3, 3: 0.3}, phases=LAW, capacity=5, abandonment=0.1, state_limit=999)
    hand = by_hand()
    assert type(built) is hulvo.PhaseMultiserver and built.state_limit == 999
    assert (built.capacity, built.abandonment_probability, built.service_phases) == (5, 0.1, LAW)
    for _ in range(8):
        built.step()
        hand.step()
    assert built.internal_state == hand.internal_state
    assert built.get_number_lost_pmf() == hand.get_number_lost_pmf()


@pytest.mark.parametrize("kwargs, match", [
    (dict(service={1: 1.0}, phases=LAW), "either service"),
    (dict(), "needs the service"),
    (dict(service={1: 1.0}, capacity=4), "capacity: StandardMultiserver has no waiting room"),
    (dict(service={1: 1.0}, abandonment=0.1), "abandonment: StandardMultiserver has no waiting room"),
    (dict(phases=LAW, capacity=-2), "capacity must be -1"),
    (dict(phases=LAW, abandonment=1.5), r"abandonment must be a probability in \[0, 1\]"),
    (dict(phases=([0.5], [[0.5]])), "phases: hulvo refuses"),
    (dict(phases=([1.0], [[0.5, 0.5]])), "phases: hulvo refuses"),
], ids=["both", "neither", "standard-capacity", "standard-abandonment", "capacity", "abandonment", "alpha",
        "shape"])
def test_station_refuses_mixed_or_bad_phase_arguments(kwargs, match):
    with pytest.raises((TypeError, ValueError), match=match):
        ht.station(2, {0: 1.0}, **kwargs)


def test_service_level_reads_waiting_loss_and_abandonment():
    # One server, two arrivals a step, room for one: the first step turns one of the two away.
    s = ht.station(1, {2: 1.0}, phases=([1.0], [[0.5]]), capacity=1)
    s.step()
    level = ht.service_level(s)
    assert (level.waiting, level.lost, level.abandoned) == (1.0, 0.5, 0.0)
    # One busy, two waiting, each of them leaving with 1/2: one abandons on average, whoever finishes.
    s = ht.station(1, {0: 1.0}, phases=([1.0], [[0.5]]), abandonment=0.5)
    s.internal_state = {(3, (1,)): 1.0}
    s.step()
    assert ht.mean_abandoned(s) == pytest.approx(1.0, abs=1e-15) and ht.probability_of_loss(s) == 0.0
    standard = ht.station(2, {0: 0.5, 3: 0.5}, {1: 0.5, 4: 0.5})
    for _ in range(4):
        standard.step()
    level = ht.service_level(standard)
    assert (level.lost, level.abandoned) == (0.0, 0.0)
    assert level.waiting == ht.probability_of_waiting(standard.get_number_of_entities_in_system_pmf(), 2) > 0


def test_plain_data_keeps_the_law_the_room_and_the_state():
    s = by_hand()
    for _ in range(7):
        s.step()
    data = json.loads(json.dumps(ht.to_dict(s)))
    assert data["service_phases"] == [LAW[0], LAW[1]] and "service_duration_pmf" not in data
    assert (data["capacity"], data["abandonment_probability"]) == (5, 0.1)
    back = ht.from_dict(data)
    assert (back.service_phases, back.capacity, back.abandonment_probability, back.time) == (LAW, 5, 0.1, 7)
    assert back.internal_state == s.internal_state
    for _ in range(5):
        back.step()
        s.step()
    assert back.internal_state == s.internal_state


@pytest.mark.parametrize("change, match", [
    (lambda d: d["internal_state"][0][0].__setitem__(1, [0, 0, 0]), r"internal_state\[0\]\[0\]: counts busy"),
    (lambda d: d["internal_state"][-1][0].__setitem__(1, [9, 9]), r"internal_state\[\d+\]\[0\]: holds 18 busy"),
    (lambda d: d.__setitem__("service_phases", [[1.0], [[0.5, 0.5]]]), r"service_phases\[1\]: must be 1 rows"),
    (lambda d: d.__setitem__("service_phases", [[0.5, 0.5], [[0.9, 0.9], [0.0, 0.5]]]), "service_phases: hulvo"),
    (lambda d: d.__setitem__("capacity", -2), "capacity: -2 is outside -1"),
    (lambda d: d.__setitem__("abandonment_probability", 2.0), "abandonment_probability: must be a probability"),
    (lambda d: d.pop("service_phases"), "service_phases: missing"),
], ids=["phases-in-state", "busy-above-n", "shape", "row-above-1", "capacity", "abandonment", "missing"])
def test_plain_data_of_a_phase_station_is_checked(change, match):
    s = by_hand()
    s.step()
    data = ht.to_dict(s)
    change(data)
    with pytest.raises(ValueError, match=match):
        ht.from_dict(data)


def test_a_waiting_room_in_the_data_of_a_type_without_one_is_refused():
    data = ht.to_dict(ht.station(2, {0: 1.0}, {1: 1.0}))
    data["capacity"] = 3
    with pytest.raises(ValueError, match="capacity: StandardMultiserver has no capacity"):
        ht.from_dict(data)


def test_forecast_and_stationary_run_the_phase_station():
    s = by_hand()
    result = ht.forecast(s, 6, arrivals=[{0: 0.5, 2: 0.5}] * 6, servers=[3, 3, 2, 2, 3, 3])
    assert s.time == 0 and s.get_number_of_entities_in_system_pmf() == {0: 1.0}  # a copy stepped
    for t, servers in enumerate([3, 3, 2, 2, 3, 3]):
        s.number_of_arrivals_pmf = {0: 0.5, 2: 0.5}
        s.number_of_servers = servers
        s.step()
        assert result.pmf(t + 1) == s.get_number_of_entities_in_system_pmf()
    # Load 3 with room for 5: N is bounded, so there is a stationary pmf; without the room there is none.
    heavy = by_hand(servers=1, arrivals={1: 1.0}, abandonment=0.0)
    pmf = ht.stationary(heavy)
    assert max(pmf) == 5 and ht.probability_of_loss(heavy) > 0.5
    with pytest.raises(ValueError, match="unstable"):
        ht.stationary(by_hand(servers=1, arrivals={1: 1.0}, capacity=-1, abandonment=0.0))
