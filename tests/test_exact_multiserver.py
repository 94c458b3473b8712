"""ExactMultiserver's script surface: defaults, argument rules in the
station's order, internal_state, state_limit, mark and restore, memory
counters, reset and changes of the number of servers."""
import math
import warnings
from math import comb

import numpy as np
import pytest

import hulvo
from conftest import approx_pmf
from model_views import exact_view

E = hulvo.error
IV = "Invalid value"
LIMIT = "State limit exceeded. The state would hold more states than state_limit."
SERVERS = "Invalid number of servers. The number of servers must be nonnegative."
SERVICE = "Invalid service duration pmf. Service durations must be strictly positive."
ENTITIES = "Invalid number of entities. The number of entities must be nonnegative."


@pytest.fixture
def exact():
    return hulvo.ExactMultiserver()


def message(call):
    try:
        call()
    except E as error:
        return error.args
    return None


def unchanged_refusal(model, call, expected):
    before = exact_view(model)
    assert message(call) == (expected,)
    assert exact_view(model) == before


def state_charge(groups, states):
    """Bytes of a state record: a header, a group per number of clocks, a
    double per state."""
    return 48 + 16 * groups + 8 * states


def test_new_instance_reads_its_defaults(exact):
    assert (exact.number_of_servers, exact.time, exact.state_limit) == (0, 0, 2_000_000)
    assert exact.number_of_arrivals_pmf == {0: 1.0}
    assert exact.service_duration_pmf == {1: 1.0}
    assert exact.internal_state == {(0, ()): 1.0}
    assert exact.get_number_of_entities_in_system_pmf() == {0: 1.0}
    # Two point masses and the one-state record; nothing was made to be freed.
    assert exact.current_memory_use == exact.peak_memory_use == 48 + 48 + state_charge(1, 1)


# ---- the station's argument rules, checked in its order, with its texts


def configure(model, servers=1, arrivals=None, service=None):
    model.number_of_servers = servers
    if arrivals is not None:
        model.number_of_arrivals_pmf = arrivals
    if service is not None:
        model.service_duration_pmf = service


def nothing(model):
    pass


def bad_service(model):
    configure(model, 1, service={0: 0.5, 2: 0.5})


def negative_servers_and_bad_service(model):
    configure(model, -1, service={0: 0.5, 2: 0.5})


# (setup, call): the setup is made on both types, then the call must fail
# the same way on both.
RULES = {
    "step with an argument": (nothing, lambda m: m.step(1)),
    "negative servers before a bad service pmf": (negative_servers_and_bad_service, lambda m: m.step()),
    "bad service pmf": (bad_service, lambda m: m.step()),
    "observation of one argument": (nothing, lambda m: m.apply_observation_range(1)),
    "observation with a float": (nothing, lambda m: m.apply_observation_range(1.5, 3)),
    "second observation argument not an int": (nothing, lambda m: m.apply_observation_range(0, "3")),
    "observation beyond 64 bits": (nothing, lambda m: m.apply_observation_value(2**64)),
    "impossible observation": (nothing, lambda m: m.apply_observation_value(3)),
    "empty observed range": (nothing, lambda m: m.apply_observation_range(2, 2)),
    "mark with an argument": (nothing, lambda m: m.mark(1)),
    "restore with an argument": (nothing, lambda m: m.restore(1)),
    "getter with an argument": (nothing, lambda m: m.get_number_of_entities_in_system_pmf(1)),
    "reset without an argument": (nothing, lambda m: m.reset_with_number_of_entities_in_system()),
    "negative reset before a bad service pmf": (bad_service, lambda m: m.reset_with_number_of_entities_in_system(-1)),
    "reset with a bad service pmf": (bad_service, lambda m: m.reset_with_number_of_entities_in_system(2)),
    "arrivals from an empty dict": (nothing, lambda m: setattr(m, "number_of_arrivals_pmf", {})),
    "arrivals without mass": (nothing, lambda m: setattr(m, "number_of_arrivals_pmf", {1: 0.0})),
    "arrivals with a negative value": (nothing, lambda m: setattr(m, "number_of_arrivals_pmf", {-1: 1.0})),
    "arrivals as a joint pmf": (nothing, lambda m: setattr(m, "number_of_arrivals_pmf", {(0, 1): 1.0})),
    "service as a list": (nothing, lambda m: setattr(m, "service_duration_pmf", [1.0])),
    "service with NaN": (nothing, lambda m: setattr(m, "service_duration_pmf", {1: math.nan})),
    "internal_state from an empty dict": (nothing, lambda m: setattr(m, "internal_state", {})),
    "internal_state without mass": (nothing, lambda m: setattr(m, "internal_state", {(0, ()): 0.0})),
    "internal_state with NaN": (nothing, lambda m: setattr(m, "internal_state", {(0, ()): math.nan})),
    "internal_state as a list": (nothing, lambda m: setattr(m, "internal_state", [((0, ()), 1.0)])),
}


@pytest.mark.parametrize("rule", RULES)
def test_refusals_match_the_station_and_change_nothing(rule):
    setup, call = RULES[rule]
    station = hulvo.StandardMultiserver()
    station.internal_state = {(1, 1): 1.0}
    setup(station)
    expected = message(lambda: call(station))
    assert expected is not None
    exact = hulvo.ExactMultiserver()
    exact.internal_state = {(1, (1,)): 1.0}
    setup(exact)
    before = exact_view(exact)
    assert message(lambda: call(exact)) == expected
    assert exact_view(exact) == before


def test_construction_arguments_follow_the_station():
    assert message(lambda: hulvo.ExactMultiserver(1)) == ("Expected 0 parameters",)
    assert hulvo.ExactMultiserver(servers=3).number_of_servers == 0
    with pytest.raises(TypeError):
        hulvo.ExactMultiserver().step(x=1)


@pytest.mark.parametrize("member, value, error", [
    ("number_of_servers", 1.5, TypeError), ("time", "1", TypeError), ("state_limit", None, TypeError),
    ("state_limit", 2**64, OverflowError), ("current_memory_use", 0, AttributeError),
    ("peak_memory_use", 0, AttributeError),
])
def test_member_assignment_errors_are_the_interpreters(exact, member, value, error):
    before = exact_view(exact)
    with pytest.raises(error):
        setattr(exact, member, value)
    assert exact_view(exact) == before


# ---- internal_state


def test_internal_state_reads_sorted_keys_and_assignment_sorts_each_tuple(exact):
    exact.internal_state = {(2, (3, 1)): 0.25, (2, (1, 3)): 0.25, (3, (2, 2, 1)): 1.0, (0, ()): 0.5}
    # Duplicates after sorting add up; weights above 1 count as 1.
    assert exact.internal_state == approx_pmf({(0, ()): 0.25, (2, (1, 3)): 0.25, (3, (1, 2, 2)): 0.5})
    assert list(exact.internal_state) == sorted(exact.internal_state)
    assert exact.get_number_of_entities_in_system_pmf() == approx_pmf({0: 0.25, 2: 0.25, 3: 0.5})


def test_keys_of_one_count_with_different_numbers_of_clocks_come_in_tuple_order(exact):
    state = {(3, (2, 2)): 0.25, (3, (1, 2, 3)): 0.25, (3, (1, 3)): 0.25, (3, (1,)): 0.25}
    exact.internal_state = state
    assert list(exact.internal_state) == sorted(state)


@pytest.mark.parametrize("value", [
    {(2, (0,)): 1.0},  # a clock below 1
    {(2, (1, -3)): 1.0},
    {(1, (1, 1)): 1.0},  # more clocks than entities
    {(-1, ()): 1.0},
    {3: 1.0},  # malformed keys
    {(3,): 1.0},
    {(3, (1,), 0): 1.0},
    {(3, frozenset([1])): 1.0},
    {(3, 1): 1.0},
    {(3.0, (1,)): 1.0},
    {(3, (1.0,)): 1.0},
    {(0, ()): 0.5, (2, (2**64,)): 0.5},
    {(0, ()): 0.5, (3, (1,)): "x"},
])
def test_invalid_internal_states_are_refused(exact, value):
    exact.internal_state = {(1, (2,)): 1.0}
    unchanged_refusal(exact, lambda: setattr(exact, "internal_state", value), IV)


def test_keys_of_entries_without_mass_are_not_examined(exact):
    exact.internal_state = {(1, (2,)): 1.0, None: 0.0, (0, (5,)): -1.0}
    assert exact.internal_state == {(1, (2,)): 1.0}


# ---- state_limit


def test_state_limit_counts_every_multiset_of_each_count(exact):
    # Two clocks with values up to 3: C(4, 2) = 6 multisets at each of two counts.
    state = {(2, (1, 3)): 0.5, (3, (2, 2)): 0.5}
    exact.state_limit = 11
    unchanged_refusal(exact, lambda: setattr(exact, "internal_state", state), LIMIT)
    exact.state_limit = 12
    exact.internal_state = state
    assert exact.internal_state == state


def test_a_range_of_2_to_the_31_counts_exceeds_any_limit_and_long_clocks_are_fine(exact):
    exact.state_limit = 2**31 - 1
    unchanged_refusal(exact, lambda: setattr(exact, "internal_state", {(0, ()): 0.5, (2**31 - 1, ()): 0.5}), LIMIT)
    configure(exact, 1, service={1: 1.0})
    exact.internal_state = {(1, (10**6,)): 1.0}  # a million multisets of one clock
    exact.step()
    assert exact.internal_state == {(1, (10**6 - 1,)): 1.0}


def test_state_limit_refuses_a_step_and_a_reset(exact):
    configure(exact, 2, {0: 0.5, 1: 0.5}, {1: 0.25, 2: 0.25, 3: 0.5})
    exact.reset_with_number_of_entities_in_system(2)  # 6 states
    exact.state_limit = 6
    unchanged_refusal(exact, exact.step, LIMIT)  # counts 1 to 3: more than 6 states
    exact.state_limit = 5
    unchanged_refusal(exact, lambda: exact.reset_with_number_of_entities_in_system(5), LIMIT)
    exact.state_limit = 6
    exact.reset_with_number_of_entities_in_system(5)
    exact.state_limit = 0
    unchanged_refusal(exact, lambda: exact.reset_with_number_of_entities_in_system(0), LIMIT)


@pytest.mark.parametrize("value", [0, 1, 2**31 - 1, True, np.int64(7), np.uint8(200)])
def test_state_limit_takes_every_int_from_0_to_the_top_of_32_bits(exact, value):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no truncation warning either
        exact.state_limit = value
    assert exact.state_limit == int(value) and type(exact.state_limit) is int


@pytest.mark.parametrize("value, error", [
    (-1, OverflowError), (-2**31, OverflowError), (2**31, OverflowError), (2**32 + 5, OverflowError),
    (-2**70, OverflowError), (2**70, OverflowError), (1.0, TypeError), ("5", TypeError), (None, TypeError),
])
def test_state_limit_refuses_what_it_cannot_hold_and_keeps_its_value(exact, value, error):
    configure(exact, 2, {0: 0.5, 1: 0.5}, {1: 0.5, 3: 0.5})
    exact.state_limit = 1234
    before = exact_view(exact)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(error) as caught:
            exact.state_limit = value
    if error is OverflowError:
        assert str(caught.value) == "state_limit must be an int from 0 to 2147483647"
    assert exact_view(exact) == before and exact.state_limit == 1234


def test_a_refused_step_goes_through_once_the_limit_allows_it(exact):
    configure(exact, 3, {0: 0.5, 2: 0.5}, {k: 0.1 for k in range(1, 11)})
    exact.state_limit = 100
    for _ in range(50):
        if message(exact.step) == (LIMIT,):
            break
    else:
        pytest.fail("the state never outgrew 100 states")
    time = exact.time
    exact.state_limit = 2_000_000
    exact.step()
    assert exact.time == time + 1


# ---- mark and restore


def test_restore_before_any_mark_brings_back_the_model_as_created(exact):
    created = exact_view(exact)
    configure(exact, 2, {0: 0.5, 1: 0.5}, {2: 1.0})
    exact.step()
    exact.time = 40
    exact.restore()
    assert exact_view(exact) == created
    exact.step()  # the service pmf is the point mass at 1 again, not at 0
    assert exact.internal_state == {(0, ()): 1.0} and exact.time == 1


def test_mark_then_changes_then_restore_brings_back_all_but_the_limit(exact):
    configure(exact, 2, {0: 0.5, 1: 0.5}, {1: 0.5, 3: 0.5})
    for _ in range(4):
        exact.step()
    exact.mark()
    marked = exact_view(exact)
    configure(exact, 5, {3: 1.0}, {2: 1.0})
    exact.step()
    exact.state_limit = 1000
    exact.restore()
    restored = exact_view(exact)
    assert restored[:2] + restored[3:] == marked[:2] + marked[3:]
    assert exact.state_limit == 1000  # a setting of the instance, not of the model


# ---- memory counters


def test_counters_are_the_charges_of_the_records_the_model_reaches(exact):
    exact.number_of_arrivals_pmf = {0: 0.5, 2: 0.5}
    exact.internal_state = {(2, (1, 3)): 0.5, (3, (2, 2)): 0.5}
    # arrivals (window of 3), service, the new state (one group, 2 counts of
    # 6 multisets), and the snapshot's arrivals and state as created.
    assert exact.current_memory_use == (40 + 24) + 48 + state_charge(1, 12) + 48 + state_charge(1, 1)
    exact.mark()
    assert exact.current_memory_use == (40 + 24) + 48 + state_charge(1, 12)
    used = exact.current_memory_use
    assert message(lambda: setattr(exact, "internal_state", {(0, (1,)): 1.0})) == (IV,)
    assert exact.current_memory_use == used
    assert exact.peak_memory_use >= used


def test_counters_after_steps(exact):
    configure(exact, 2, {0: 0.6, 1: 0.4}, {1: 0.5, 2: 0.5})
    exact.mark()
    peak = 0
    for _ in range(20):
        exact.step()
        assert exact.peak_memory_use >= max(peak, exact.current_memory_use)
        peak = exact.peak_memory_use
    # Counts 0 and 1 hold 0 and 1 clocks, the others 2 (values up to 2).
    counts = exact.get_number_of_entities_in_system_pmf()
    high = max(counts)
    states = 1 + 2 + 3 * (high - 1)
    current_state = state_charge(3, states)
    marked = 40 + 16 + 40 + 16 + state_charge(1, 1)  # arrivals, service, the state as created
    assert exact.current_memory_use == marked + current_state


# ---- reset and number of servers


def test_reset_draws_each_busy_servers_clock_independently(exact):
    service = {1: 0.2, 2: 0.5, 4: 0.3}
    configure(exact, 2, service=service)
    exact.time = 7
    exact.reset_with_number_of_entities_in_system(3)
    expected = {}
    for a in service:
        for b in service:
            key = (3, tuple(sorted((a, b))))
            expected[key] = expected.get(key, 0.0) + service[a] * service[b]
    assert exact.internal_state == approx_pmf(expected)
    assert exact.time == 7
    exact.reset_with_number_of_entities_in_system(1)  # fewer entities than servers
    assert exact.internal_state == approx_pmf({(1, (v,)): p for v, p in service.items()})
    exact.number_of_servers = 0
    exact.reset_with_number_of_entities_in_system(4)
    assert exact.internal_state == {(4, ()): 1.0}


def test_reset_with_negative_servers_is_refused_after_the_stations_checks(exact):
    exact.number_of_servers = -1
    unchanged_refusal(exact, lambda: exact.reset_with_number_of_entities_in_system(-2), ENTITIES)
    unchanged_refusal(exact, lambda: exact.reset_with_number_of_entities_in_system(2), SERVERS)


def test_fewer_servers_keep_their_busy_clocks_busy_until_they_finish(exact):
    configure(exact, 1, {0: 1.0}, {5: 1.0})
    exact.internal_state = {(4, (2, 3, 4)): 1.0}
    seen = []
    for _ in range(5):
        exact.step()
        seen.append(exact.internal_state)
    # No new service while three, then two servers are busy with one allowed.
    assert seen == [{(4, (1, 2, 3)): 1.0}, {(3, (1, 2)): 1.0}, {(2, (1,)): 1.0}, {(1, (5,)): 1.0},
                    {(1, (4,)): 1.0}]


def test_more_servers_start_waiting_entities_at_the_next_step(exact):
    configure(exact, 3, {0: 1.0}, {5: 0.5, 6: 0.5})
    exact.internal_state = {(4, (2,)): 1.0}
    exact.step()
    assert exact.internal_state == approx_pmf({(4, (1, 5, 5)): 0.25, (4, (1, 5, 6)): 0.5, (4, (1, 6, 6)): 0.25})


def test_observations_condition_on_the_count(exact):
    exact.internal_state = {(0, ()): 0.25, (1, (1,)): 0.25, (1, (2,)): 0.25, (2, (1, 1)): 0.25}
    exact.apply_observation_range(1, 3)
    assert exact.internal_state == approx_pmf({(1, (1,)): 1 / 3, (1, (2,)): 1 / 3, (2, (1, 1)): 1 / 3})
    exact.apply_observation_value(True)
    assert exact.internal_state == approx_pmf({(1, (1,)): 0.5, (1, (2,)): 0.5})


def test_a_long_geometric_service_matches_the_station_in_narrow_tiles():
    # Some 320 service values: the step's tiles hold fewer than eight counts
    # there, and geometric service makes the station exact too.
    service = {}
    k, p = 1, 0.08
    while True:
        service[k] = p * (1 - p) ** (k - 1)
        if service[k] < 1e-12:
            break
        k += 1
    models = [hulvo.StandardMultiserver(), hulvo.ExactMultiserver()]
    for m in models:
        configure(m, 2, {0: 0.9, 1: 0.1}, service)
    for _ in range(12):
        for m in models:
            m.step()
        station, exact = (m.get_number_of_entities_in_system_pmf() for m in models)
        assert station.keys() == exact.keys()
        assert sum(abs(station[n] - exact[n]) for n in station) < 1e-9
