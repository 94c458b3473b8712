"""PhaseMultiserver against a chain written here that follows every busy
server's phase, and against the other station types where its law makes them
exact."""
import functools
import copy
import math

import pytest

import hulvo
import hulvo_tools as ht
from model_views import station_of
from station_chains import add, admitted, binomial, mean, step_beside, tv


# ---- the reference chain: {(n, (k_1, ..., k_m)): p}, one server at a time


def server_moves(law, phases, departures, one_more):
    """Every busy server of `phases` moves on its own: {(phases, departures): p}."""
    alpha, T = law
    m = len(alpha)
    outcomes = {(tuple(0 for _ in range(m)), departures): 1.0}
    for i, count in enumerate(phases):
        for _ in range(count):
            following = {}
            exit_ = 1 - sum(T[i])
            for (vector, d), p in outcomes.items():
                add(following, (vector, d + 1), p * exit_)
                for j in range(m):
                    add(following, (one_more(vector, j), d), p * T[i][j])
            outcomes = following
    return outcomes


def plus(vector, j):
    return tuple(k + (1 if i == j else 0) for i, k in enumerate(vector))


def starts(alpha, vector, count):
    """`count` new services, each in phase j with alpha_j: {vector: p}."""
    outcomes = {vector: 1.0}
    for _ in range(count):
        following = {}
        for v, p in outcomes.items():
            for j, a in enumerate(alpha):
                add(following, plus(v, j), p * a)
        outcomes = following
    return outcomes


def reference_step(state, arrivals, law, servers, capacity, abandonment):
    """One step: departures and moves, abandonment of the waiting, arrivals
    (the excess over the capacity lost), new services. Returns the state and
    the pmfs of lost and abandoned entities."""
    following, lost, abandoned = {}, {}, {}
    for (n, phases), p in state.items():
        waiting = n - sum(phases)
        for (vector, d), q in server_moves(law, phases, 0, plus).items():
            for b, r in binomial(waiting, abandonment).items():
                add(abandoned, b, p * q * r)
                present = n - d - b
                for a, s in arrivals.items():
                    after = admitted(present, a, capacity)
                    add(lost, present + a - after, p * q * r * s)
                    busy = max(sum(vector), min(servers, after))
                    for final, w in starts(law[0], vector, busy - sum(vector)).items():
                        add(following, (after, final), p * q * r * s * w)
    return following, lost, abandoned


LAWS = {
    "one phase": ([1.0], [[0.6]]),
    "mixture": ([0.7, 0.3], [[0.4, 0.0], [0.0, 0.9]]),
    "cycle": ([0.5, 0.3, 0.2], [[0.2, 0.5, 0.1], [0.1, 0.3, 0.4], [0.3, 0.0, 0.2]]),
}


def new_station(law, servers, arrivals):
    s = hulvo.PhaseMultiserver()
    s.service_phases = law
    s.number_of_servers = servers
    s.number_of_arrivals_pmf = arrivals
    return s


@pytest.mark.parametrize("name,servers", [("one phase", 2), ("mixture", 3), ("cycle", 2), ("cycle", 3)])
def test_follows_the_chain_of_every_servers_phase(name, servers):
    """60 steps with observations, a reset, a capacity, abandonment and server
    changes mixed in: the joint state within 1e-9 TV at every step (the
    reference keeps the counts the model kept), and the lost and abandoned
    pmfs of each step."""
    law = LAWS[name]
    m = len(law[0])
    arrivals = {0: 0.4, 1: 0.35, 2: 0.25}
    s = new_station(law, servers, arrivals)
    state = {(0, (0,) * m): 1.0}
    capacity, abandonment, c = -1, 0.0, servers
    for t in range(60):
        if t == 10:
            capacity = s.capacity = 4
        if t == 15:
            abandonment = s.abandonment_probability = 0.3
        if t == 20:
            s.reset_with_number_of_entities_in_system(3)
            state = {(3, k): p for k, p in starts(law[0], (0,) * m, min(c, 3)).items()}
        if t == 30:
            c = s.number_of_servers = 1  # busy servers finish first
        if t == 40:
            c = s.number_of_servers = servers
            capacity = s.capacity = -1
        state = step_beside(s, t, reference_step(state, arrivals, law, c, capacity, abandonment))
    assert s.time == 60


def clocks_as_phases(exact_state, phases):
    """ExactMultiserver's clocks as the remaining-time chain's phase counts."""
    state = {}
    for (n, clocks), p in exact_state.items():
        counts = [0] * phases
        for r in clocks:
            counts[r - 1] += 1
        add(state, (n, tuple(counts)), p)
    return state


@pytest.mark.parametrize("servers,service", [(2, {1: 0.2, 2: 0.5, 4: 0.3}), (3, {2: 0.5, 5: 0.5}), (1, {3: 1.0})])
def test_a_service_pmf_gives_the_exact_stations_numbers(servers, service):
    arrivals = {0: 0.3, 1: 0.4, 2: 0.3}
    models = [hulvo.ExactMultiserver(), hulvo.PhaseMultiserver()]
    for model in models:
        model.number_of_servers = servers
        model.number_of_arrivals_pmf = arrivals
        model.service_duration_pmf = service
    exact, phase = models
    assert phase.service_duration_pmf == pytest.approx(service, abs=1e-15)
    phases = len(phase.service_phases[0])
    for t in range(200):
        if t == 100:
            for model in models:
                model.number_of_servers = servers + 1
        for model in models:
            model.step()
        assert tv(clocks_as_phases(exact.internal_state, phases), phase.internal_state) < 1e-12


standard_station = functools.partial(station_of, hulvo.StandardMultiserver)


def test_one_phase_is_the_geometric_station():
    law = ([1.0], [[0.7]])
    arrivals = {0: 0.5, 1: 0.3, 3: 0.2}
    phase = new_station(law, 3, arrivals)
    geometric = {k: 0.7 ** (k - 1) * 0.3 for k in range(1, 200) if 0.7 ** (k - 1) * 0.3 > 1e-16}
    assert tv(phase.service_duration_pmf, geometric) < 1e-11
    standard = standard_station(3, arrivals, geometric)
    for _ in range(100):
        phase.step()
        standard.step()
        assert tv(phase.get_number_of_entities_in_system_pmf(), standard.get_number_of_entities_in_system_pmf()) < 1e-9


@pytest.mark.parametrize("name", ["mixture", "cycle"])
def test_one_server_is_the_station_of_the_laws_pmf(name):
    arrivals = {0: 0.7, 1: 0.3}
    phase = new_station(LAWS[name], 1, arrivals)
    standard = standard_station(1, arrivals, phase.service_duration_pmf)
    for _ in range(100):
        phase.step()
        standard.step()
        assert tv(phase.get_number_of_entities_in_system_pmf(), standard.get_number_of_entities_in_system_pmf()) < 1e-9


def test_entities_are_conserved_with_the_lost_and_the_abandoned():
    """Services longer than the run: no one departs, so every arrival is in the
    station, lost or abandoned."""
    s = hulvo.PhaseMultiserver()
    s.number_of_servers = 2
    s.service_duration_pmf = {50: 1.0}
    arrivals = {0: 0.2, 1: 0.3, 2: 0.3, 3: 0.2}
    s.number_of_arrivals_pmf = arrivals
    s.capacity = 9
    s.abandonment_probability = 0.15
    before = 0.0
    lost = abandoned = 0.0
    for t in range(30):
        s.step()
        lost += mean(s.get_number_lost_pmf())
        abandoned += mean(s.get_number_abandoned_pmf())
        present = mean(s.get_number_of_entities_in_system_pmf())
        assert present == pytest.approx((t + 1) * mean(arrivals) - lost - abandoned, abs=1e-7)
        before = present
    assert lost > 1 and abandoned > 1 and before < 9


def test_defaults_mark_and_restore():
    s = hulvo.PhaseMultiserver()
    assert (s.number_of_servers, s.time, s.capacity, s.abandonment_probability) == (0, 0, -1, 0.0)
    assert s.service_phases == ([1.0], [[0.0]])
    assert s.internal_state == {(0, (0,)): 1.0}
    assert s.get_number_lost_pmf() == s.get_number_abandoned_pmf() == {0: 1.0}
    s.number_of_servers = 2
    s.service_phases = LAWS["mixture"]
    s.number_of_arrivals_pmf = {0: 0.5, 3: 0.5}
    s.capacity = 4
    for _ in range(3):
        s.step()
    s.mark()
    saved = (s.internal_state, s.get_number_lost_pmf(), s.time, s.current_memory_use)
    s.capacity = 2
    s.abandonment_probability = 0.5
    s.service_phases = LAWS["cycle"]
    s.internal_state = {(5, (1, 1, 0)): 1.0}
    s.restore()
    assert (s.capacity, s.abandonment_probability, s.service_phases) == (4, 0.0, LAWS["mixture"])
    assert (s.internal_state, s.get_number_lost_pmf(), s.time) == saved[:3]
    s.step()
    assert s.time == 4


def test_internal_state_round_trips_and_normalises():
    s = new_station(LAWS["cycle"], 3, {0: 1.0})
    s.internal_state = {(4, (1, 0, 2)): 0.6, (1, (0, 1, 0)): 0.2, (2, (0, 0, 0)): 0.0}
    assert s.internal_state == pytest.approx({(1, (0, 1, 0)): 0.25, (4, (1, 0, 2)): 0.75}, abs=1e-15)
    assert s.get_number_of_entities_in_system_pmf() == pytest.approx({1: 0.25, 4: 0.75}, abs=1e-15)


def test_a_hundred_agents_take_a_few_states_per_count():
    """The state grows with the phase vectors, not with the service support."""
    s = new_station(LAWS["mixture"], 100, {k: math.exp(-20) * 20**k / math.factorial(k) for k in range(60)})
    s.capacity = 130
    s.abandonment_probability = 0.05
    s.reset_with_number_of_entities_in_system(100)
    for _ in range(3):
        s.step()
    state = s.internal_state
    assert all(sum(k) == min(n, 100) for n, k in state)
    counts = {n for n, _ in state}
    assert max(counts) > 100
    for count in counts:
        assert len({k for n, k in state if n == count}) == min(count, 100) + 1
    assert math.fsum(state.values()) == pytest.approx(1.0, abs=1e-12)


def test_a_law_of_other_phases_keeps_the_busy_servers_where_they_are():
    """Servers in phases both laws have keep them; phases the new law adds
    start empty."""
    s = new_station(LAWS["mixture"], 2, {0: 1.0})
    s.internal_state = {(3, (2, 0)): 1.0}
    s.service_phases = ([1.0], [[0.5]])
    s.step()
    # Two busy servers, each done with 1/2; a freed one takes the waiting entity.
    state = {(3, (2,)): 0.25, (2, (2,)): 0.5, (1, (1,)): 0.25}
    assert s.internal_state == pytest.approx(state, abs=1e-15)
    law = LAWS["cycle"]
    s.service_phases = law
    s.step()
    padded = {(n, k + (0, 0)): p for (n, k), p in state.items()}
    expected, _, _ = reference_step(padded, {0: 1.0}, law, 2, -1, 0.0)
    assert tv(s.internal_state, expected) < 1e-12


# ---- the continuous-time limit: Poisson(lambda d) arrivals and Geo(mu d)
# service in steps of length d approach M/M/c as d -> 0


def erlang_b(load, servers):
    b = 1.0
    for k in range(1, servers + 1):
        b = load * b / (k + load * b)
    return b


def erlang_c(load, servers):
    b = erlang_b(load, servers)
    return servers * b / (servers - load * (1 - b))


def erlang_a(load, servers, patience):
    """M/M/c+M with mu = 1 and abandonment rate theta = 1 / patience (Palm; Garnett, Mandelbaum and
    Reiman 2002): pi_n ~ load^n / n! up to c, then pi_c prod_{k=c+1}^{n} load / (c + (k - c) theta).
    Returns P(wait) = sum_{n >= c} pi_n and P(abandon) = theta E[(N - c)^+] / lambda."""
    theta = 1.0 / patience
    weights = [1.0]
    for n in range(1, 40 * servers):
        weights.append(weights[-1] * load / (min(n, servers) + max(n - servers, 0) * theta))
    total = math.fsum(weights)
    waiting = math.fsum(weights[servers:]) / total
    abandoning = math.fsum((n - servers) * w for n, w in enumerate(weights) if n > servers) * theta / total / load
    return waiting, abandoning


def stationary_station(servers, rate, d, capacity, duration, abandonment=0.0):
    mean = rate * d
    s = new_station(([1.0], [[1 - d]]), servers, {k: math.exp(-mean) * mean**k / math.factorial(k) for k in range(8)})
    s.capacity = capacity
    s.abandonment_probability = abandonment
    for _ in range(round(duration / d)):
        s.step()
    return s


def stationary_counts(servers, rate, d, capacity, duration):
    return stationary_station(servers, rate, d, capacity, duration).get_number_of_entities_in_system_pmf()


def test_blocking_approaches_erlangs_loss_formula():
    """M/M/10/10 at 8 erlangs: halving d halves the gap to the formula."""
    gaps = [stationary_counts(10, 8.0, d, 10, 30)[10] - erlang_b(8.0, 10) for d in (2e-3, 1e-3)]
    assert 0 < gaps[1] < 3 * 1e-3  # within a few times d
    assert gaps[0] / gaps[1] == pytest.approx(2.0, rel=0.05)


def test_waiting_approaches_erlangs_delay_formula():
    # No halving here: read after a step, P(N >= c) of the steps' chain is within O(d^2) of the
    # formula, below the tail rule's bias (about 6e-5 at d = 1e-3).
    counts = stationary_counts(10, 8.0, 1e-3, -1, 40)
    waiting = math.fsum(p for n, p in counts.items() if n >= 10)
    assert waiting == pytest.approx(erlang_c(8.0, 10), abs=0.3 * 1e-3)  # well within d


def test_a_service_near_the_top_of_the_ints_is_refused_as_too_large():
    # Its remaining-time chain would have 2**31 - 1 phases; the longest service
    # itself is computed without wrapping.
    s = hulvo.PhaseMultiserver()
    law = s.service_phases
    with pytest.raises(hulvo.error) as caught:
        s.service_duration_pmf = {2**31 - 1: 1.0}
    assert caught.value.args == ("Out of memory",)
    assert s.service_phases == law


def test_waiting_and_abandoning_approach_the_erlang_a_formulas():
    """M/M/10+M at 8 erlangs, patience 1/3 of a service: P(wait) and the share
    abandoning within a few times d, the gaps halving with d. The tail rule's
    cut (5e-9 a step) adds a bias that grows as d shrinks (about 6e-6 at d =
    1e-3, as many steps per unit of time), hence d = 2e-3 and 1e-3, where the
    gaps are still some 10 and 20 times that."""
    expected = erlang_a(8.0, 10, 1 / 3)
    gaps = []
    for d in (2e-3, 1e-3):
        s = stationary_station(10, 8.0, d, -1, 20, abandonment=3.0 * d)
        waiting = ht.service_level(s).waiting
        abandoning = ht.mean_abandoned(s) / (8.0 * d)
        gaps.append((waiting - expected[0], abandoning - expected[1]))
    for gap in gaps[1]:
        assert 0 < abs(gap) < 1e-3
    assert gaps[0][0] / gaps[1][0] == pytest.approx(2.0, rel=0.05)
    assert gaps[0][1] / gaps[1][1] == pytest.approx(2.0, rel=0.1)


def phase_of_three():
    s = hulvo.PhaseMultiserver()
    s.service_phases = ([0.6, 0.4], [[0.3, 0.2], [0.1, 0.7]])
    return s


def exact_of_three():
    s = hulvo.ExactMultiserver()
    s.service_duration_pmf = {1: 0.5, 2: 0.5}
    return s


@pytest.mark.parametrize("make", [phase_of_three, exact_of_three], ids=["phase", "exact"])
def test_a_batch_near_the_top_of_the_ints_is_turned_away_without_a_dense_span(make):
    # The lost batch spans its own few values: sums over every count up to 2**31
    # took 16 GB and half a minute; and the largest batch is taken in 64 bits.
    s = make()
    s.number_of_servers = 3
    s.capacity = 8
    s.number_of_arrivals_pmf = {0: 0.5, 1: 0.5}
    s.step()
    s.number_of_arrivals_pmf = {2**31 - 1: 1.0}
    s.step()
    lost = s.get_number_lost_pmf()
    # Each batch loses all but the room left for it: 8 less the 0 or 1 present.
    assert set(lost) == {2**31 - 1 - 8, 2**31 - 1 - 7} and abs(sum(lost.values()) - 1.0) < 1e-12
    assert max(s.get_number_of_entities_in_system_pmf()) == 8



@pytest.mark.parametrize("make", [phase_of_three, exact_of_three], ids=["phase", "exact"])
def test_the_thinning_of_thousands_waiting_is_counted_and_bounded(make):
    # The binomial pmfs of the waiting counts met are kept as arena records
    # while the step runs, up to 2**22 entries: all of them for 6000 counts
    # would take 144 MB, their square. The peak shows them; after each call
    # the counters hold what a copy of the model holds, nothing of the step.
    s = make()
    s.number_of_servers = 1
    s.number_of_arrivals_pmf = {0: 1.0}
    s.abandonment_probability = 0.001
    waiting = 6000
    idle, busy = ((), (1,)) if make is exact_of_three else ((0, 0), (1, 0))
    s.internal_state = {(n, busy if n > 0 else idle): 1.0 for n in range(waiting + 2)}
    assert s.current_memory_use == copy.deepcopy(s).current_memory_use
    before = s.current_memory_use
    present = s.get_number_of_entities_in_system_pmf()
    s.step()
    assert s.current_memory_use == copy.deepcopy(s).current_memory_use
    # Beyond what is kept (less than one pmf short of the bound), the tables'
    # headers and the step's own records: a few doubles a count.
    kept = 8 * 2**22
    step_peak = s.peak_memory_use - before - s.current_memory_use
    assert kept - 8 * (waiting + 2) < step_peak <= kept + 24 * (waiting + 1) + 40 * (waiting + 2)
    # The waiting (all but the one in service) abandon with 0.001 each, those
    # of the pmfs made again beyond the bound as well as those kept.
    expected = 0.001 * sum(p * max(n - 1, 0) for n, p in present.items())
    assert mean(s.get_number_abandoned_pmf()) == pytest.approx(expected, rel=1e-9)
