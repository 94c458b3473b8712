"""StandardMultiserver: attributes, protocol, conversions, step, observations."""
import math

import pytest

import hulvo
from conftest import approx_pmf, nested, raises
from model_views import station_view as readable

E = hulvo.error


def test_new_station_reads_its_defaults(station):
    assert station.number_of_servers == 0
    assert station.time == 0
    assert station.number_of_arrivals_pmf == {0: 1.0}
    assert station.service_duration_pmf == {1: 1.0}
    assert station.internal_state == {(0, 0): 1.0}
    assert station.get_number_of_entities_in_system_pmf() == {0: 1.0}
    assert station.current_memory_use == 400
    assert station.peak_memory_use == 624


# ---- conversion of pmf dicts, through the properties


@pytest.mark.parametrize(
    "given, read",
    [
        ({0: 0.25, 2: 0.75}, {0: 0.25, 2: 0.75}),
        ({3: 2.0, 5: 0.5}, {3: 2 / 3, 5: 1 / 3}),
        ({1: 0.5, 2: -1.0, 3: 0.0}, {1: 1.0}),
        ({True: 1.0}, {1: 1.0}),
        ({4: 1}, {4: 1.0}),
        ({2: 0.2, 0: 0.2}, {0: 0.5, 2: 0.5}),
        ({7: 0.1, 8: 0.3}, {7: 0.25, 8: 0.75}),
    ],
)
def test_simple_pmf_round_trip(station, given, read):
    station.number_of_arrivals_pmf = given
    assert station.number_of_arrivals_pmf == approx_pmf(read)
    assert list(station.number_of_arrivals_pmf) == sorted(read)


class IntKey(int):
    pass


class FloatValue(float):
    pass


class Dict(dict):
    pass


@pytest.mark.parametrize(
    "given, read",
    [
        ({(0, 1): 0.5, (1, 2): 0.5}, {(0, 1): 0.5, (1, 2): 0.5}),
        ({(1, 2): 0.5, None: 0.0}, {(1, 2): 1.0}),
        ({(1, 4): 0.5, (0, 1): 0.25, (0, 0): 0.25}, {(0, 0): 0.25, (0, 1): 0.25, (1, 4): 0.5}),
        (Dict({(IntKey(2), 3): FloatValue(1.0)}), {(2, 3): 1.0}),
        ({(2, 1): 3.0, (2, 5): 1.0}, {(2, 1): 0.5, (2, 5): 0.5}),
    ],
)
def test_joint_pmf_round_trip(station, given, read):
    station.internal_state = given
    assert station.internal_state == approx_pmf(read)
    assert list(station.internal_state) == sorted(read)


@pytest.mark.parametrize(
    "prop, value, message",
    [
        ("number_of_arrivals_pmf", {}, "Empty dictionary"),
        ("number_of_arrivals_pmf", {1: 0.0}, "Empty pmf"),
        ("number_of_arrivals_pmf", {1.0: 1.0}, "Invalid value"),
        ("number_of_arrivals_pmf", [1, 2], "Invalid value"),
        ("number_of_arrivals_pmf", {1: 0.5, None: 0.0}, "Invalid value"),
        ("number_of_arrivals_pmf", {1: "x"}, "Invalid value"),
        ("number_of_arrivals_pmf", {-1: 0.5}, "Negative integer in pmf support"),
        ("number_of_arrivals_pmf", {(1, 2): 1.0}, "Invalid value"),
        ("number_of_arrivals_pmf", ({0: 1.0},), "Invalid value"),
        ("number_of_arrivals_pmf", {1: math.nan}, "Invalid value"),
        ("number_of_arrivals_pmf", {1: math.inf}, "Invalid value"),
        ("number_of_arrivals_pmf", {1: -math.inf, 2: 1.0}, "Invalid value"),
        ("number_of_arrivals_pmf", {2**64: 1.0}, "Invalid value"),
        ("number_of_arrivals_pmf", {1: 2**1100}, "Invalid value"),
        ("number_of_arrivals_pmf", {0: 1.0, 2**31 - 1: 1.0}, "Out of memory"),
        ("service_duration_pmf", {(1, 1): 1.0}, "Invalid value"),
        ("internal_state", {1: 1.0}, "Invalid value"),
        ("internal_state", {(1, 1, 1): 1.0}, "Invalid value"),
        ("internal_state", {(1, 2): 0.5, (1, 2, 3): 0.5}, "Invalid value"),
        ("internal_state", {(0, 1): 0.5, (-1, 1): 0.5}, "Samples must be nonnegative integers"),
        ("internal_state", {(0, -1): 0.5}, "Negative integer in pmf support"),
        ("internal_state", {(0,): 1.0}, "HULVO internal error"),
        ("internal_state", {(): 1.0}, "Invalid value"),
        ("internal_state", {(0, 1.0): 1.0}, "Invalid value"),
        ("internal_state", {(0, 1): 0.5, 3: 0.5}, "Invalid value"),
        ("internal_state", {tuple(range(100_000)): 1.0}, "Invalid value"),
        ("internal_state", {(0, 0): math.nan}, "Invalid value"),
    ],
)
def test_refused_pmf_leaves_property_and_memory_unchanged(station, prop, value, message):
    station.step()
    before = readable(station)
    peak = station.peak_memory_use
    with raises(message):
        setattr(station, prop, value)
    assert readable(station) == before
    assert station.peak_memory_use >= peak


@pytest.mark.parametrize("depth", [1, 255, 256, 100_000])
def test_nested_compound_forms_are_refused_without_deep_recursion(station, depth):
    # Compound forms are never a valid property value; what matters is that
    # the depth is bounded before the C stack is, and the message is clean.
    with raises("Invalid value"):
        station.number_of_arrivals_pmf = nested(depth, {0: 1.0})
    assert station.number_of_arrivals_pmf == {0: 1.0}


@pytest.mark.parametrize("prop", ["number_of_arrivals_pmf", "service_duration_pmf", "internal_state"])
def test_deleting_a_property_is_refused(station, prop):
    before = getattr(station, prop)
    with pytest.raises(TypeError):
        delattr(station, prop)
    assert getattr(station, prop) == before


def test_property_read_returns_a_fresh_dict(station):
    d = station.service_duration_pmf
    d[5] = 1.0
    assert station.service_duration_pmf == {1: 1.0}
    assert station.service_duration_pmf is not station.service_duration_pmf


@pytest.mark.parametrize(
    "member, value, error",
    [
        ("number_of_servers", 1.5, TypeError),
        ("time", "3", TypeError),
        ("current_memory_use", 5, AttributeError),
        ("peak_memory_use", 5, AttributeError),
    ],
)
def test_member_assignment_errors_are_the_interpreters(station, member, value, error):
    with pytest.raises(error):
        setattr(station, member, value)


def test_int_members_refuse_deletion(station):
    for member in ("number_of_servers", "time"):
        with pytest.raises(TypeError):
            delattr(station, member)


# ---- the call protocol


@pytest.mark.parametrize(
    "method, args, message",
    [
        ("step", (1,), "Expected 0 parameters"),
        ("mark", (1,), "Expected 0 parameters"),
        ("restore", (None,), "Expected 0 parameters"),
        ("get_number_of_entities_in_system_pmf", (1,), "Expected 0 parameter(s)"),
        ("apply_observation_range", (1,), "Expected 2 parameters"),
        ("apply_observation_range", (1, 2, 3), "Expected 2 parameters"),
        ("apply_observation_value", (), "Expected 1 parameters"),
        ("reset_with_number_of_entities_in_system", (1, 2), "Expected 1 parameters"),
        ("apply_observation_range", (1.5, 3), "Invalid value"),
        ("apply_observation_range", (0, "3"), "Invalid value"),
        ("apply_observation_value", (None,), "Invalid value"),
        ("apply_observation_value", (2**64,), "Invalid value"),
        ("reset_with_number_of_entities_in_system", (1.0,), "Invalid value"),
        ("reset_with_number_of_entities_in_system", (-(2**70),), "Invalid value"),
    ],
)
def test_argument_count_and_type_messages(station, method, args, message):
    station.number_of_arrivals_pmf = {0: 0.5, 1: 0.5}
    station.step()
    before = readable(station)
    with raises(message):
        getattr(station, method)(*args)
    assert readable(station) == before


def test_construction_with_arguments_fails():
    with raises("Expected 0 parameters"):
        hulvo.StandardMultiserver(1)


def test_bool_is_an_int_argument(station):
    station.internal_state = {(1, 1): 0.5, (2, 1): 0.5}
    station.apply_observation_range(True, 2)
    assert station.get_number_of_entities_in_system_pmf() == {1: 1.0}


def test_ints_wider_than_32_bits_keep_their_low_bits(station):
    station.internal_state = {(1, 1): 0.5, (5, 1): 0.5}
    station.apply_observation_value(2**32 + 5)
    assert station.get_number_of_entities_in_system_pmf() == {5: 1.0}


# ---- memory counters


def test_counters_after_calls(station):
    peak = station.peak_memory_use
    station.number_of_servers = 2
    station.number_of_arrivals_pmf = {0: 0.3, 1: 0.4, 2: 0.3}
    station.service_duration_pmf = {1: 0.5, 3: 0.5}
    for _ in range(30):
        station.step()
        assert station.peak_memory_use >= max(peak, station.current_memory_use)
        peak = station.peak_memory_use
    # Exactly the charge of what the fields reach: arrivals, service, state,
    # and the three snapshot defaults (48 + 48 + 104).
    marginal = station.get_number_of_entities_in_system_pmf()
    state = station.internal_state
    rows = {}
    for (n, r) in state:
        rows.setdefault(n, []).append(r)
    lo, hi = min(marginal), max(marginal)
    state_bytes = (40 + 8 * (hi - lo + 1)) + (48 + 8 * (hi - lo + 1))
    state_bytes += sum(40 + 8 * (max(rs) - min(rs) + 1) for rs in rows.values())
    assert station.current_memory_use == (40 + 8 * 3) + (40 + 8 * 3) + state_bytes + 200


def test_mark_shares_records_and_counts_them_once(station):
    station.number_of_arrivals_pmf = {0: 0.5, 1: 0.5}
    station.step()
    used = station.current_memory_use
    station.mark()
    # The snapshot's own defaults (200 bytes) are dropped; the shared records
    # are counted once.
    assert station.current_memory_use == used - 200
    station.restore()
    assert station.current_memory_use == used - 200


# ---- mark and restore


def test_restore_before_mark_brings_back_snapshot_defaults(station):
    station.number_of_servers = 3
    station.number_of_arrivals_pmf = {2: 1.0}
    station.step()
    station.restore()
    assert station.service_duration_pmf == {0: 1.0}
    assert (station.number_of_servers, station.time, station.number_of_arrivals_pmf) == (0, 0, {0: 1.0})
    assert station.internal_state == {(0, 0): 1.0}
    with raises("Invalid service duration pmf. Service durations must be strictly positive."):
        station.step()


def test_mark_then_changes_then_restore(station):
    station.number_of_servers = 1
    station.number_of_arrivals_pmf = {0: 0.5, 1: 0.5}
    station.service_duration_pmf = {1: 0.5, 2: 0.5}
    station.step()
    station.mark()
    marked = readable(station)
    station.number_of_servers = 4
    station.number_of_arrivals_pmf = {3: 1.0}
    station.service_duration_pmf = {5: 1.0}
    for _ in range(3):
        station.step()
    station.restore()
    assert readable(station) == marked
    station.step()
    station.restore()  # the snapshot is kept
    assert readable(station) == marked


# ---- step


def test_step_of_a_new_station(station):
    station.step()
    assert station.internal_state == {(0, 1): 1.0}
    assert station.time == 1


def test_one_server_two_steps(station):
    station.number_of_servers = 1
    station.number_of_arrivals_pmf = {0: 0.5, 1: 0.5}
    station.service_duration_pmf = {2: 1.0}
    station.step()
    assert station.internal_state == approx_pmf({(0, 2): 0.5, (1, 2): 0.5})
    station.step()
    assert station.internal_state == approx_pmf({(0, 2): 0.25, (1, 1): 0.25, (1, 2): 0.25, (2, 1): 0.25})
    assert station.get_number_of_entities_in_system_pmf() == approx_pmf({0: 0.25, 1: 0.5, 2: 0.25})


def test_two_servers_half_finish(station):
    station.number_of_servers = 2
    station.service_duration_pmf = {3: 1.0}
    station.internal_state = {(2, 1): 0.5, (2, 2): 0.5}
    station.step()
    assert station.internal_state == approx_pmf({(0, 3): 0.25, (1, 1): 0.5, (2, 1): 0.25})


@pytest.mark.parametrize(
    "tail, state",
    [
        (1e-9, {(0, 1): 1.0}),
        (1e-8, {(0, 1): 0.99999999, (1, 1): 1e-8}),
        (5e-9, {(0, 1): 1 - 5e-9, (1, 1): 5e-9}),  # a tail of exactly the threshold is kept
    ],
)
def test_tail_rule(station, tail, state):
    station.number_of_servers = 1
    station.number_of_arrivals_pmf = {0: 1 - tail, 1: tail}
    station.step()
    assert station.internal_state == approx_pmf(state, rel=1e-9)


def test_no_servers_means_nobody_leaves(station):
    station.number_of_arrivals_pmf = {0: 0.5, 2: 0.5}
    station.service_duration_pmf = {2: 0.5, 3: 0.5}
    station.step()
    station.step()
    assert station.get_number_of_entities_in_system_pmf() == approx_pmf({0: 0.25, 2: 0.5, 4: 0.25})
    assert station.internal_state == approx_pmf(
        {(n, r): p * 0.5 for n, p in {0: 0.25, 2: 0.5, 4: 0.25}.items() for r in (2, 3)}
    )


@pytest.mark.parametrize(
    "setup, message",
    [
        (dict(number_of_servers=-1), "Invalid number of servers. The number of servers must be nonnegative."),
        (
            dict(service_duration_pmf={0: 0.5, 2: 0.5}),
            "Invalid service duration pmf. Service durations must be strictly positive.",
        ),
        (
            dict(number_of_servers=-1, service_duration_pmf={0: 1.0}),
            "Invalid number of servers. The number of servers must be nonnegative.",
        ),
        (dict(number_of_servers=1, internal_state={(1, 0): 1.0}), "Negative integer in pmf support"),
        # The same at a count whose every weight underflows to 0 (5e-324 / 2)
        # but whose next counts are kept: its server still goes on.
        (
            dict(number_of_servers=1, number_of_arrivals_pmf={0: 0.5, 1: 0.5},
                 internal_state={(1, 2): 1.0, (2, 0): 5e-324}),
            "Negative integer in pmf support",
        ),
        (dict(number_of_arrivals_pmf={2**31 - 1: 1.0}, internal_state={(1, 1): 1.0}), "Out of memory"),
    ],
)
def test_refused_step_changes_nothing(station, setup, message):
    for name, value in setup.items():
        setattr(station, name, value)
    before = readable(station)
    with raises(message):
        station.step()
    assert readable(station) == before


def test_zero_probability_at_zero_is_not_in_the_service_pmf(station):
    station.service_duration_pmf = {0: 0.0, 2: 1.0}
    station.step()
    station.reset_with_number_of_entities_in_system(1)
    assert station.internal_state == {(1, 2): 1.0}


def test_arrivals_at_the_top_of_the_range_from_empty(station):
    # From N = 0 the next count fits; only a further step would overflow.
    station.number_of_arrivals_pmf = {2**31 - 1: 1.0}
    station.step()
    assert station.get_number_of_entities_in_system_pmf() == {2**31 - 1: 1.0}
    with raises("Out of memory"):
        station.step()
    assert station.time == 1


def test_weights_that_underflow_to_zero_widen_no_window(station):
    # p(N = 1) is the smallest subnormal, so every weight that count puts is
    # 0: nothing is put, and its remaining time near the top of the range
    # must not matter. Found by the step fuzzer.
    station.number_of_servers = 1
    station.number_of_arrivals_pmf = {0: 0.5, 1: 0.5}
    station.service_duration_pmf = {2: 1.0}
    station.internal_state = {(0, 1): 1.0, (1, 2**31 - 10): 5e-324}
    station.step()
    assert station.internal_state == {(0, 2): 0.5, (1, 2): 0.5}


# ---- observations and reset

TWO_STEP_STATE = {(0, 2): 0.25, (1, 1): 0.25, (1, 2): 0.25, (2, 1): 0.25}


@pytest.mark.parametrize(
    "call, state",
    [
        (("apply_observation_range", 1, 3), {(1, 1): 1 / 3, (1, 2): 1 / 3, (2, 1): 1 / 3}),
        (("apply_observation_value", 1), {(1, 1): 0.5, (1, 2): 0.5}),
        (("apply_observation_range", 0, 2), {(0, 2): 1 / 3, (1, 1): 1 / 3, (1, 2): 1 / 3}),
        (("apply_observation_range", -5, 100), TWO_STEP_STATE),
        (("apply_observation_range", -(2**31), 2**31 - 1), TWO_STEP_STATE),
    ],
)
def test_observations(station, call, state):
    station.internal_state = TWO_STEP_STATE
    station.time = 7
    getattr(station, call[0])(*call[1:])
    assert station.internal_state == approx_pmf(state)
    assert station.time == 7


@pytest.mark.parametrize(
    "call", [("apply_observation_range", 2, 2), ("apply_observation_range", 3, 1), ("apply_observation_value", 5),
             ("apply_observation_value", 2**31 - 1)]
)
def test_observing_an_impossible_event(station, call):
    station.internal_state = TWO_STEP_STATE
    before = readable(station)
    with raises("Empty pmf"):
        getattr(station, call[0])(*call[1:])
    assert readable(station) == before


def test_observing_the_top_value(station):
    station.internal_state = {(2**31 - 1, 1): 1.0}
    station.apply_observation_value(2**31 - 1)
    assert station.internal_state == {(2**31 - 1, 1): 1.0}
    with raises("Empty pmf"):
        station.apply_observation_value(2**31 - 2)


@pytest.mark.parametrize(
    "k, service, state",
    [
        (3, {2: 0.5, 4: 0.5}, {(3, 2): 0.5, (3, 4): 0.5}),
        (0, {1: 0.25, 3: 0.75}, {(0, 1): 0.25, (0, 3): 0.75}),
    ],
)
def test_reset(station, k, service, state):
    station.service_duration_pmf = service
    station.time = 4
    station.reset_with_number_of_entities_in_system(k)
    assert station.internal_state == approx_pmf(state)
    assert station.time == 4


@pytest.mark.parametrize(
    "k, service, message",
    [
        (-1, {0: 1.0}, "Invalid number of entities. The number of entities must be nonnegative."),
        (2, {0: 0.5, 1: 0.5}, "Invalid service duration pmf. Service durations must be strictly positive."),
    ],
)
def test_refused_reset(station, k, service, message):
    station.service_duration_pmf = service
    before = readable(station)
    with raises(message):
        station.reset_with_number_of_entities_in_system(k)
    assert readable(station) == before
