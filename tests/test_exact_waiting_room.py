"""ExactMultiserver's waiting room and abandonment, against a chain written
here that follows every busy server's clock; and without them, the numbers
and charges the station gave before it had them, to the last bit."""
import functools
import hashlib
import math

import pytest

import hulvo
from model_views import station_of
from station_chains import add, admitted, binomial, mean, step_beside, tv


def draws(service, clocks, count):
    """`count` new services added to the sorted `clocks`: {clocks: p}."""
    outcomes = {clocks: 1.0}
    for _ in range(count):
        following = {}
        for r, p in outcomes.items():
            for d, q in service.items():
                add(following, tuple(sorted(r + (d,))), p * q)
        outcomes = following
    return outcomes


def reference_step(state, arrivals, service, servers, capacity, abandonment):
    """One step, entity by entity: the clocks at 1 finish, the waiting leave
    one by one with `abandonment`, a batch arrives (the excess over the
    capacity lost), free servers start and every other clock goes down by 1.
    Returns the state and the pmfs of the lost and the abandoned."""
    following, lost, abandoned = {}, {}, {}
    for (n, clocks), p in state.items():
        done = clocks.count(1)
        left = tuple(r - 1 for r in clocks if r > 1)
        for b, q in binomial(n - len(clocks), abandonment).items():
            add(abandoned, b, p * q)
            present = n - done - b
            for a, r in arrivals.items():
                after = admitted(present, a, capacity)
                add(lost, present + a - after, p * q * r)
                busy = max(len(left), min(servers, after))
                for final, w in draws(service, left, busy - len(left)).items():
                    add(following, (after, final), p * q * r * w)
    return following, lost, abandoned


station = functools.partial(station_of, hulvo.ExactMultiserver)


@pytest.mark.parametrize("servers,service", [
    (1, {2: 0.6, 4: 0.4}),
    (2, {1: 0.4, 2: 0.35, 3: 0.25}),
    (3, {1: 0.5, 3: 0.5}),
])
def test_follows_the_chain_of_every_servers_clock(servers, service):
    """60 steps with observations, a reset, capacities (one below the count
    present), abandonment and server changes mixed in: the joint state within
    1e-9 TV at every step (the reference keeps the counts the model kept), and
    the lost and abandoned pmfs of each step."""
    arrivals = {0: 0.4, 1: 0.35, 2: 0.25}
    s = station(servers, arrivals, service)
    state = {(0, ()): 1.0}
    capacity, abandonment, c = -1, 0.0, servers
    for t in range(60):
        if t == 5:
            capacity = s.capacity = 4
        if t == 12:
            abandonment = s.abandonment_probability = 0.3
        if t == 20:
            s.reset_with_number_of_entities_in_system(3)
            state = {(3, r): p for r, p in draws(service, (), min(c, 3)).items()}
        if t == 26:
            capacity = s.capacity = 2  # counts above it stay until they go down
        if t == 30:
            c = s.number_of_servers = max(servers - 1, 0)  # busy servers finish first
        if t == 36:
            capacity = s.capacity = -1
        if t == 40:
            c = s.number_of_servers = servers + 1
            capacity = s.capacity = 5
        if t == 50:
            abandonment = s.abandonment_probability = 0.0
        state = step_beside(s, t, reference_step(state, arrivals, service, c, capacity, abandonment))
    assert s.time == 60


def test_entities_are_conserved_with_the_lost_the_abandoned_and_the_departed():
    """Over a run with no observation, every step's mean count is the last
    one's with the mean batch added and the means of the lost, the abandoned
    and the clocks at 1 taken away: also through a capacity below the count
    present and a server change. The tail rule drops up to 5e-9 of mass at
    each end of a dozen counts: the means agree to 2e-7."""
    arrivals = {0: 0.2, 1: 0.3, 2: 0.3, 3: 0.2}
    s = station(2, arrivals, {1: 0.3, 2: 0.3, 5: 0.4})
    s.capacity = 9
    s.abandonment_probability = 0.15
    lost = abandoned = 0.0
    for t in range(40):
        if t == 15:
            s.capacity = 3
        if t == 25:
            s.number_of_servers = 1
        present = mean(s.get_number_of_entities_in_system_pmf())
        departing = math.fsum(p * clocks.count(1) for (_, clocks), p in s.internal_state.items())
        s.step()
        lost += mean(s.get_number_lost_pmf())
        abandoned += mean(s.get_number_abandoned_pmf())
        expected = present + mean(arrivals) - mean(s.get_number_lost_pmf()) - mean(s.get_number_abandoned_pmf())
        assert mean(s.get_number_of_entities_in_system_pmf()) == pytest.approx(expected - departing, abs=2e-7), t
    assert lost > 1 and abandoned > 1


def test_mark_and_restore_keep_the_waiting_room_and_the_last_step():
    s = station(2, {0: 0.5, 3: 0.5}, {1: 0.5, 2: 0.5})
    assert (s.capacity, s.abandonment_probability) == (-1, 0.0)
    assert s.get_number_lost_pmf() == s.get_number_abandoned_pmf() == {0: 1.0}
    s.capacity = 4
    s.abandonment_probability = 0.25
    for _ in range(3):
        s.step()
    s.mark()
    saved = (s.internal_state, s.get_number_lost_pmf(), s.get_number_abandoned_pmf(), s.current_memory_use)
    assert saved[1] != {0: 1.0} and saved[2] != {0: 1.0}
    s.capacity = -1
    s.abandonment_probability = 0.0
    s.step()  # a step without them has lost and abandoned no one
    assert s.get_number_lost_pmf() == s.get_number_abandoned_pmf() == {0: 1.0}
    s.restore()
    assert (s.capacity, s.abandonment_probability) == (4, 0.25)
    assert (s.internal_state, s.get_number_lost_pmf(), s.get_number_abandoned_pmf()) == saved[:3]


# ---- without a waiting room or abandonment: the station as it was

def trace_of_a_run(make):
    """A fingerprint of everything a default station shows after each call of
    a run (every double's bits, the key order, the time and both memory
    counters), one short hash per call."""
    s = make()
    prints = []

    def seen():
        shown = (
            [(key, p.hex()) for key, p in s.internal_state.items()],
            [(n, p.hex()) for n, p in s.get_number_of_entities_in_system_pmf().items()],
            s.time, s.current_memory_use, s.peak_memory_use,
        )
        prints.append(hashlib.sha256(repr(shown).encode()).hexdigest()[:12])

    seen()
    s.number_of_servers = 2
    s.number_of_arrivals_pmf = {0: 0.5, 1: 0.3, 3: 0.2}
    s.service_duration_pmf = {1: 0.25, 2: 0.5, 4: 0.25}
    seen()
    for _ in range(4):
        s.step()
        seen()
    s.mark()
    seen()
    s.apply_observation_range(1, 4)
    seen()
    s.number_of_servers = 3
    for _ in range(3):
        s.step()
        seen()
    s.reset_with_number_of_entities_in_system(4)
    seen()
    s.step()
    seen()
    s.restore()
    seen()
    s.number_of_servers = 1
    s.service_duration_pmf = {2: 0.5, 3: 0.5}
    for _ in range(3):
        s.step()
        seen()
    s.internal_state = {(5, (1, 3)): 0.5, (2, ()): 0.5}
    seen()
    s.step()
    seen()
    return prints


# The same run on the station as it was before it had a waiting room (a
# build of that tree, the hashes printed by trace_of_a_run).
BEFORE = [
    "c45460e95097", "bf68087a669c", "04854f54d0f2", "57d678d48820", "a3e30de65419", "52da0266bf9b",
    "1439819bb7a0", "f2c4e205ed6b", "d0b15fb91f8c", "4129a71b16a6", "c40906cfeb2b", "2ddb0860156d",
    "d8d7d6e9e3e1", "5a735cec256c", "97487bbe751d", "f54d47efa788", "a6e1dcc91262", "c6c0f00de793",
    "6a29e1c1d813",
]


def toggled():
    """A station whose waiting room and abandonment were set and taken back."""
    s = hulvo.ExactMultiserver()
    s.capacity = 3
    s.abandonment_probability = 0.4
    s.capacity = -1
    s.abandonment_probability = 0.0
    return s


@pytest.mark.parametrize("make", [hulvo.ExactMultiserver, toggled], ids=["new", "toggled"])
def test_without_them_every_bit_and_charge_is_as_before(make):
    assert trace_of_a_run(make) == BEFORE


def exact_with_waiting(waiting):
    s = station(2, {0: 1.0}, {5: 1.0})
    s.internal_state = {(waiting + 2, (5, 5)): 1.0}
    return s


def phase_with_waiting(waiting):
    s = hulvo.PhaseMultiserver()
    s.number_of_servers = 2
    s.service_phases = ([1.0], [[0.9]])
    s.internal_state = {(waiting + 2, (2,)): 1.0}
    return s


@pytest.mark.parametrize("make", [exact_with_waiting, phase_with_waiting], ids=["exact", "phase"])
@pytest.mark.parametrize("waiting", [150, 400])
def test_hundreds_waiting_abandon_as_a_binomial(make, waiting):
    # Beyond 170 trials the factorials of the binomial overflow a double: its
    # weights go by logarithms there.
    s = make(waiting)
    s.abandonment_probability = 0.3
    s.step()
    abandoned = s.get_number_abandoned_pmf()
    assert tv(abandoned, binomial(waiting, 0.3)) < 1e-12
    assert math.fsum(s.internal_state.values()) == pytest.approx(1.0, abs=1e-12)


def test_hundreds_of_services_start_in_their_phases_as_a_multinomial():
    s = hulvo.PhaseMultiserver()
    s.number_of_servers = 300
    s.service_phases = ([0.5, 0.5], [[0.5, 0.2], [0.1, 0.6]])
    s.reset_with_number_of_entities_in_system(300)
    expected = {(300, (k, 300 - k)): p for k, p in binomial(300, 0.5).items()}
    assert tv(s.internal_state, expected) < 1e-12

