"""StandardNetworkMultiserver: construction, per-node parameters, the call
protocol and its check order, internal_state, mark and restore, the step and
its refusals, node observations and resets."""
import pytest

import hulvo
from conftest import approx_pmf, raises
from model_views import busy_network, network_view

E = hulvo.error
INT32_MAX = 2**31 - 1

NODES = "Invalid number of nodes. The number of nodes must be strictly positive."
SERVERS = "Invalid number of servers. The number of servers must be nonnegative."
SERVICE = "Invalid service duration pmf. Service durations must be strictly positive."
PROBABILITY = "Invalid probability. Probabilities must be between 0 and 1."
ROUTING = "Invalid routing probabilities. Sum of destination probabilities exceeds 1."
ENTITIES = "Invalid number of entities. The number of entities must be nonnegative."
RANGE = "Lookup index out of range"


def construction_bytes(n):
    """The records a new network of n nodes keeps: live fields and snapshot alike."""
    state = 32 + 8 * n + n * 104  # array of default joint pmfs
    servers = 28 + 4 * n
    pmfs = 32 + 8 * n + n * 48  # arrivals and service durations: point masses
    routing = 32 + 8 * n + n * (32 + 8 * n)
    return 2 * (state + servers + 2 * pmfs + routing)


# ---- construction


@pytest.mark.parametrize(
    "args, message",
    [((0,), NODES), ((-3,), NODES), ((), "Expected 1 parameters"), ((2, 3), "Expected 1 parameters"),
     ((2.0,), "Invalid value"), (("2",), "Invalid value"), ((None,), "Invalid value"),
     # Routing matrices beyond any machine's memory are refused before a
     # single record is built, not left to fill memory.
     ((2**31 - 1,), "Out of memory"), ((10**7,), "Out of memory")],
)
def test_refused_construction(args, message):
    with raises(message):
        hulvo.StandardNetworkMultiserver(*args)


def test_a_new_network_reads_its_defaults(net):
    assert net.get_number_of_nodes() == 3
    assert net.time == 0
    for m in range(3):
        assert net.get_number_of_servers_at_node(m) == 0
        assert net.get_service_duration_at_node_pmf(m) == {1: 1.0}
        assert net.get_number_of_external_arrivals_at_node_pmf(m) == {0: 1.0}
        assert net.get_number_of_entities_at_node_pmf(m) == {0: 1.0}
        for t in range(3):
            assert net.get_routing_probability(m, t) == 0.0
    assert net.internal_state == [{(0, 0): 1.0}] * 3
    assert net.current_memory_use == construction_bytes(3)
    assert net.peak_memory_use >= net.current_memory_use
    # restore() without mark() brings back the same construction values.
    net.restore()
    assert network_view(net)[:-1] == network_view(hulvo.StandardNetworkMultiserver(3))[:-1]


@pytest.mark.parametrize("n", [1, 2, 7])
def test_construction_keeps_exactly_its_records(n):
    net = hulvo.StandardNetworkMultiserver(n)
    assert net.current_memory_use == construction_bytes(n)


def test_bool_node_count_and_ignored_keywords():
    assert hulvo.StandardNetworkMultiserver(True).get_number_of_nodes() == 1
    assert hulvo.StandardNetworkMultiserver(2, nodes=5).get_number_of_nodes() == 2


class Plant(hulvo.StandardNetworkMultiserver):
    pass


def test_the_type_can_be_subclassed():
    p = Plant(2)
    p.set_number_of_servers_at_node(1, 3)
    p.step()
    assert isinstance(p, hulvo.StandardNetworkMultiserver)
    assert p.get_number_of_servers_at_node(1) == 3 and p.time == 1


# ---- the call protocol


@pytest.mark.parametrize(
    "method, args, message",
    [
        ("step", (1,), "Expected 0 parameters"),
        ("mark", (0,), "Expected 0 parameters"),
        ("restore", (None,), "Expected 0 parameters"),
        ("apply_observation_range_at_node", (0, 1), "Expected 3 parameters"),
        ("apply_observation_value_at_node", (0,), "Expected 2 parameters"),
        ("reset_node_with_number_of_entities", (0, 1, 2), "Expected 2 parameters"),
        ("set_number_of_external_arrivals_at_node_pmf", ({0: 1.0},), "Expected 2 parameters"),
        ("set_number_of_servers_at_node", (), "Expected 2 parameters"),
        ("set_routing_probability", (0, 1), "Expected 3 parameters"),
        ("set_service_duration_at_node_pmf", (0, {1: 1.0}, 2), "Expected 2 parameters"),
        ("get_number_of_nodes", (0,), "Expected 0 parameter(s)"),
        ("get_number_of_entities_at_node_pmf", (), "Expected 1 parameter(s)"),
        ("get_number_of_external_arrivals_at_node_pmf", (0, 1), "Expected 1 parameter(s)"),
        ("get_number_of_servers_at_node", (), "Expected 1 parameter(s)"),
        ("get_routing_probability", (0,), "Expected 2 parameter(s)"),
        ("get_service_duration_at_node_pmf", (0, 0), "Expected 1 parameter(s)"),
        # Each argument is validated as it is read; the first bad one decides.
        ("apply_observation_range_at_node", (0, 1.5, 3), "Invalid value"),
        ("apply_observation_range_at_node", (9, 1, "3"), "Invalid value"),
        ("apply_observation_value_at_node", (None, 0), "Invalid value"),
        ("reset_node_with_number_of_entities", (0, 2**64), "Invalid value"),
        ("get_number_of_servers_at_node", (0.0,), "Invalid value"),
        ("get_routing_probability", (0, "1"), "Invalid value"),
        ("set_routing_probability", (0, 1, "x"), "Invalid value"),
        ("set_routing_probability", (0.0, 1, 0.5), "Invalid value"),
        ("set_number_of_servers_at_node", (9, 1.0), "Invalid value"),
        ("set_service_duration_at_node_pmf", (1.5, {}), "Invalid value"),
        ("set_service_duration_at_node_pmf", (0, {}), "Empty dictionary"),
        ("set_service_duration_at_node_pmf", (9, {1: "x"}), "Invalid value"),
        ("set_number_of_external_arrivals_at_node_pmf", (0, {(0, 1): 1.0}), "Invalid value"),
        ("set_number_of_external_arrivals_at_node_pmf", (0, ({0: 1.0},)), "Invalid value"),
        ("set_number_of_external_arrivals_at_node_pmf", (9, {-1: 1.0}), "Negative integer in pmf support"),
        ("set_service_duration_at_node_pmf", (0, {1: 0.0}), "Empty pmf"),
    ],
)
def test_refused_calls_change_nothing(method, args, message):
    net = busy_network()
    before = network_view(net)
    with raises(message):
        getattr(net, method)(*args)
    assert network_view(net) == before


NODE_CALLS = [
    ("get_number_of_entities_at_node_pmf", lambda m: (m,)),
    ("get_number_of_external_arrivals_at_node_pmf", lambda m: (m,)),
    ("get_number_of_servers_at_node", lambda m: (m,)),
    ("get_service_duration_at_node_pmf", lambda m: (m,)),
    ("get_routing_probability", lambda m: (m, 0)),
    ("get_routing_probability", lambda m: (0, m)),
    ("set_number_of_external_arrivals_at_node_pmf", lambda m: (m, {1: 1.0})),
    ("set_number_of_servers_at_node", lambda m: (m, 2)),
    ("set_routing_probability", lambda m: (m, 0, 0.5)),
    ("set_routing_probability", lambda m: (0, m, 0.5)),
    ("set_service_duration_at_node_pmf", lambda m: (m, {2: 1.0})),
    ("apply_observation_range_at_node", lambda m: (m, 0, 5)),
    ("apply_observation_value_at_node", lambda m: (m, 0)),
    ("reset_node_with_number_of_entities", lambda m: (m, 1)),
]


@pytest.mark.parametrize("method, args", NODE_CALLS)
@pytest.mark.parametrize("node", [3, -1, 2**31 - 1, -(2**31)])
def test_node_indexes_outside_the_network(net, method, args, node):
    before = network_view(net)
    with raises(RANGE):
        getattr(net, method)(*args(node))
    assert network_view(net) == before


def test_node_indexes_keep_their_low_32_bits(net):
    net.set_number_of_servers_at_node(2**32 + 1, 4)
    assert net.get_number_of_servers_at_node(1) == 4
    net.set_routing_probability(True, 2**33 + 2, 0.25)
    assert net.get_routing_probability(1, 2) == 0.25


# ---- setters and their check order


def test_setters_store_per_node(net):
    net.set_number_of_servers_at_node(2, 5)
    net.set_number_of_external_arrivals_at_node_pmf(1, {0: 0.1, 3: 0.3})
    net.set_service_duration_at_node_pmf(0, {1: 0.5, 2: 0.5})
    net.set_routing_probability(0, 1, 1)
    net.set_routing_probability(2, 2, 0.0)
    assert net.get_number_of_servers_at_node(2) == 5
    assert net.get_number_of_servers_at_node(0) == 0
    assert net.get_number_of_external_arrivals_at_node_pmf(1) == approx_pmf({0: 0.25, 3: 0.75})
    assert net.get_service_duration_at_node_pmf(0) == {1: 0.5, 2: 0.5}
    assert net.get_service_duration_at_node_pmf(1) == {1: 1.0}
    routed = net.get_routing_probability(0, 1)
    assert routed == 1.0 and type(routed) is float
    # Rows summing above 1 are the step's concern, not the setter's.
    net.set_routing_probability(0, 0, 0.6)
    assert net.get_routing_probability(0, 0) == 0.6


@pytest.mark.parametrize(
    "method, args, message",
    [
        # The value is checked before either index.
        ("set_routing_probability", (0, 1, 1.5), PROBABILITY),
        ("set_routing_probability", (5, 7, 1.5), PROBABILITY),
        ("set_routing_probability", (5, 0, -0.1), PROBABILITY),
        ("set_routing_probability", (0, 1, float("nan")), PROBABILITY),
        ("set_routing_probability", (0, 1, float("inf")), PROBABILITY),
        ("set_routing_probability", (0, 1, 2), PROBABILITY),
        ("set_routing_probability", (5, 0, 0.5), RANGE),
        ("set_routing_probability", (0, 5, 0.5), RANGE),
        ("set_number_of_servers_at_node", (5, -1), SERVERS),
        ("set_number_of_servers_at_node", (0, -(2**31)), SERVERS),
        ("set_service_duration_at_node_pmf", (7, {0: 0.5, 2: 0.5}), SERVICE),
        ("set_service_duration_at_node_pmf", (0, {0: 1.0}), SERVICE),
        ("reset_node_with_number_of_entities", (7, -1), ENTITIES),
    ],
)
def test_values_are_checked_in_order(net, method, args, message):
    before = network_view(net)
    with raises(message):
        getattr(net, method)(*args)
    assert network_view(net) == before


def test_service_durations_may_have_zero_weights_below_their_support(net):
    net.set_service_duration_at_node_pmf(0, {0: 0.0, 2: 1.0})
    assert net.get_service_duration_at_node_pmf(0) == {2: 1.0}


def test_getters_return_fresh_dicts(net):
    a = net.get_service_duration_at_node_pmf(0)
    a[7] = 0.5
    assert net.get_service_duration_at_node_pmf(0) == {1: 1.0}
    state = net.internal_state
    state[0][(9, 9)] = 1.0
    state.append({})
    assert net.internal_state == [{(0, 0): 1.0}] * 3


def test_getters_sweep_only_when_they_allocate():
    net = busy_network()
    used = net.current_memory_use
    for _ in range(50):
        net.get_number_of_entities_at_node_pmf(1)
        net.get_routing_probability(0, 1)
        net.internal_state
    assert net.current_memory_use == used


# ---- internal_state


def test_internal_state_round_trip_and_other_lengths(net):
    state = [{(0, 1): 0.5, (2, 3): 0.5}, {(1, 1): 1.0}]
    net.internal_state = state
    assert net.internal_state == state
    assert net.get_number_of_entities_at_node_pmf(0) == {0: 0.5, 2: 0.5}
    with raises(RANGE):
        net.get_number_of_entities_at_node_pmf(2)
    net.internal_state = [{(1, 1): 1.0}] * 4
    assert len(net.internal_state) == 4
    net.apply_observation_value_at_node(3, 1)  # the fourth element exists
    assert net.get_number_of_nodes() == 3


class StateList(list):
    pass


def test_internal_state_accepts_list_subclasses(net):
    net.internal_state = StateList([{(2, 1): 1.0}])
    assert net.internal_state == [{(2, 1): 1.0}]


@pytest.mark.parametrize(
    "value, message",
    [
        ([], "Invalid value"),
        (({(0, 1): 1.0},), "Invalid value"),
        ({(0, 1): 1.0}, "Invalid value"),
        ([{(0, 1): 1.0}, {1: 1.0}], "Invalid value"),
        ([{(0, 1, 2): 1.0}], "Invalid value"),
        ([({(0, 1): 1.0},)], "Invalid value"),
        ([{(0, 1): 1.0}, None], "Invalid value"),
        ([{(0, 1): 1.0}, {}], "Empty dictionary"),
        ([{(-1, 1): 1.0}], "Samples must be nonnegative integers"),
        ([{(0, 1): 0.0}], "Empty pmf"),
    ],
)
def test_refused_internal_state_leaves_it_and_the_counters(value, message):
    net = busy_network()
    before = network_view(net)
    with raises(message):
        net.internal_state = value
    assert network_view(net) == before


def test_deleting_internal_state_is_refused():
    net = busy_network()
    before = network_view(net)
    with pytest.raises(TypeError):
        del net.internal_state
    assert network_view(net) == before


# ---- mark and restore


def test_mark_changes_restore():
    net = busy_network()
    net.time = 10
    net.mark()
    marked = network_view(net)
    net.set_number_of_servers_at_node(0, 4)
    net.set_routing_probability(0, 0, 0.5)
    net.set_number_of_external_arrivals_at_node_pmf(2, {3: 1.0})
    net.set_service_duration_at_node_pmf(1, {5: 1.0})
    net.step()
    net.reset_node_with_number_of_entities(1, 6)
    assert net.time == 11
    net.restore()
    assert network_view(net) == marked
    # The snapshot is a copy: changing the live values again leaves it alone.
    net.set_number_of_servers_at_node(0, 7)
    net.restore()
    assert network_view(net) == marked


def test_mark_and_restore_keep_memory_exact():
    net = busy_network()
    net.mark()
    for _ in range(5):
        net.step()
        net.restore()
    used = net.current_memory_use
    net.mark()
    net.restore()
    assert net.current_memory_use == used
    # After restore the live fields and the snapshot share every pmf, so the
    # arena holds the construction's arrays plus one set of pmfs.
    fresh = hulvo.StandardNetworkMultiserver(3)
    fresh.mark()
    assert fresh.current_memory_use < construction_bytes(3)


def test_mark_and_restore_refuse_a_short_internal_state_and_change_nothing():
    net = busy_network()
    net.time = 4
    net.mark()
    marked = network_view(net)
    net.step()
    net.internal_state = [{(1, 1): 1.0}, {(2, 1): 1.0}]
    net.time = 9
    before = network_view(net)
    with raises(RANGE):
        net.mark()
    assert network_view(net) == before
    with raises(RANGE):
        net.restore()
    assert network_view(net) == before
    # The snapshot is the one of the first mark().
    net.internal_state = [{(0, 1): 1.0}] * 3
    net.restore()
    assert network_view(net) == marked


# ---- the step


def test_a_new_network_steps_to_empty_nodes_with_fresh_services():
    net = hulvo.StandardNetworkMultiserver(2)
    net.step()
    assert net.internal_state == [{(0, 1): 1.0}, {(0, 1): 1.0}]
    assert net.time == 1


def test_a_routing_row_above_one_is_refused_by_the_step():
    net = busy_network()
    net.set_routing_probability(0, 0, 0.6)
    net.set_routing_probability(0, 1, 0.6)
    before, time = network_view(net), net.time
    with raises(ROUTING):
        net.step()
    assert network_view(net) == before
    net.set_routing_probability(0, 0, 0.5)
    net.set_routing_probability(0, 1, 0.5)  # exactly 1.0
    net.step()
    assert net.time == time + 1


def test_a_row_whose_left_to_right_sum_rounds_above_one_is_refused():
    net = hulvo.StandardNetworkMultiserver(3)
    for t, r in enumerate([0.33, 0.56, 0.11]):
        net.set_routing_probability(0, t, r)
    assert 0.0 + 0.33 + 0.56 + 0.11 > 1.0
    with raises(ROUTING):
        net.step()
    net.set_routing_probability(0, 0, 0.11)
    net.set_routing_probability(0, 2, 0.33)
    assert 0.0 + 0.11 + 0.56 + 0.33 <= 1.0
    net.step()


def tandem():
    net = hulvo.StandardNetworkMultiserver(2)
    net.set_number_of_servers_at_node(0, 1)
    net.set_number_of_servers_at_node(1, 1)
    net.set_number_of_external_arrivals_at_node_pmf(0, {1: 1.0})
    net.set_routing_probability(0, 1, 1.0)
    return net


def test_a_deterministic_tandem_fills_up_in_two_steps():
    net = tandem()
    net.step()
    assert [net.get_number_of_entities_at_node_pmf(m) for m in (0, 1)] == [{1: 1.0}, {0: 1.0}]
    for _ in range(4):
        net.step()
        assert net.internal_state == [{(1, 1): 1.0}, {(1, 1): 1.0}]


def test_the_flow_thins_the_departures_binomially():
    net = hulvo.StandardNetworkMultiserver(2)
    net.internal_state = [{(3, 1): 1.0}, {(0, 1): 1.0}]
    net.set_number_of_servers_at_node(0, 2)
    net.set_routing_probability(0, 1, 0.5)
    net.step()
    # Node 1 has no servers: its new count is its inflow, Binomial(2, 0.5).
    assert net.get_number_of_entities_at_node_pmf(1) == approx_pmf({0: 0.25, 1: 0.5, 2: 0.25})
    # Node 0 keeps the entity that waited.
    assert net.get_number_of_entities_at_node_pmf(0) == {1: 1.0}


def test_a_zero_route_sends_nothing():
    net = hulvo.StandardNetworkMultiserver(2)
    net.internal_state = [{(5, 1): 1.0}, {(0, 1): 1.0}]
    net.set_number_of_servers_at_node(0, 3)
    net.set_routing_probability(0, 0, 1.0)
    net.step()
    assert net.get_number_of_entities_at_node_pmf(1) == {0: 1.0}
    # The three departures all return to node 0, as new services.
    assert net.internal_state[0] == {(5, 1): 1.0}


def test_self_returns_count_as_new_services():
    net = hulvo.StandardNetworkMultiserver(1)
    net.internal_state = [{(2, 1): 1.0}]
    net.set_number_of_servers_at_node(0, 2)
    net.set_service_duration_at_node_pmf(0, {2: 0.5, 3: 0.5})
    net.set_routing_probability(0, 0, 0.5)
    net.step()
    # Departures 2, each returning with 1/2: N' = Binomial(2, 1/2); every
    # busy server after the step has just started.
    assert net.get_number_of_entities_at_node_pmf(0) == approx_pmf({0: 0.25, 1: 0.5, 2: 0.25})
    assert net.internal_state[0] == approx_pmf(
        {(n, r): p * 0.5 for n, p in {0: 0.25, 1: 0.5, 2: 0.25}.items() for r in (2, 3)}
    )


def test_the_tail_rule_drops_rare_counts_at_each_node():
    net = hulvo.StandardNetworkMultiserver(2)
    net.set_number_of_external_arrivals_at_node_pmf(0, {0: 1 - 1e-9, 1: 1e-9})
    net.set_number_of_external_arrivals_at_node_pmf(1, {0: 1 - 1e-8, 1: 1e-8})
    net.step()
    assert net.get_number_of_entities_at_node_pmf(0) == {0: 1.0}
    assert net.get_number_of_entities_at_node_pmf(1) == approx_pmf({0: 1 - 1e-8, 1: 1e-8})


def test_a_step_that_fails_at_a_later_node_stores_no_node():
    net = hulvo.StandardNetworkMultiserver(2)
    net.set_number_of_external_arrivals_at_node_pmf(0, {1: 1.0})
    net.set_number_of_servers_at_node(1, 1)
    # Node 1's busy server would go on with remaining time 0.
    net.internal_state = [{(0, 1): 1.0}, {(1, 0): 1.0}]
    before = network_view(net)
    with raises("Negative integer in pmf support"):
        net.step()
    assert network_view(net) == before


def test_a_remaining_time_of_0_is_refused_even_where_its_weights_underflow():
    # Node 0's count 2 has probability 5e-324: halved by the arrivals, every
    # weight it adds is 0, but its next counts are kept and its busy server
    # goes on with remaining time 0.
    net = hulvo.StandardNetworkMultiserver(2)
    net.set_number_of_servers_at_node(0, 1)
    net.set_number_of_external_arrivals_at_node_pmf(0, {0: 0.5, 1: 0.5})
    net.internal_state = [{(1, 2): 1.0, (2, 0): 5e-324}, {(0, 1): 1.0}]
    before = network_view(net)
    with raises("Negative integer in pmf support"):
        net.step()
    assert network_view(net) == before


@pytest.mark.parametrize("n", [1, 2, 3])
def test_a_step_over_a_short_internal_state_stores_no_node(n):
    net = hulvo.StandardNetworkMultiserver(n + 1)
    for m in range(n + 1):
        net.set_number_of_external_arrivals_at_node_pmf(m, {0: 0.5, 1: 0.5})
    net.internal_state = [{(1, 1): 1.0}] * n
    before = network_view(net)
    with raises(RANGE):
        net.step()
    assert network_view(net) == before
    # With a route out of the missing node the flows meet the gap first.
    net.set_routing_probability(n, 0, 0.5)
    before = network_view(net)
    with raises(RANGE):
        net.step()
    assert network_view(net) == before


def test_a_short_internal_state_is_refused_before_a_node_map_can_fail():
    # Every flow reads its source's state, routes of probability 0 too, so
    # the missing state is met before node 0's map, whose busy server would
    # go on with remaining time 0.
    net = hulvo.StandardNetworkMultiserver(3)
    net.set_number_of_servers_at_node(0, 1)
    net.internal_state = [{(1, 0): 1.0}, {(0, 1): 1.0}]
    before = network_view(net)
    with raises(RANGE):
        net.step()
    assert network_view(net) == before


def test_counts_beyond_32_bits_are_refused_as_out_of_memory():
    net = hulvo.StandardNetworkMultiserver(2)
    net.set_number_of_external_arrivals_at_node_pmf(1, {1: 1.0})
    net.internal_state = [{(0, 1): 1.0}, {(INT32_MAX, 1): 1.0}]
    before = network_view(net)
    with raises("Out of memory"):
        net.step()
    assert network_view(net) == before
    # Arrivals that reach the top exactly are fine.
    net.internal_state = [{(0, 1): 1.0}, {(INT32_MAX - 1, 1): 1.0}]
    net.step()
    assert net.get_number_of_entities_at_node_pmf(1) == {INT32_MAX: 1.0}


def test_a_step_that_runs_out_of_memory_changes_nothing():
    testcapi = pytest.importorskip("_testcapi")
    net = busy_network()
    before, time = network_view(net), net.time
    refused = 0
    for start in range(0, 3000, 7):
        testcapi.set_nomemory(start, start + 1)
        try:
            net.step()
        except E as e:
            assert str(e) == "Out of memory"
            refused += 1
        except MemoryError:
            pass  # the interpreter's own allocation failed, before or after the call
        else:
            testcapi.remove_mem_hooks()
            break
        finally:
            testcapi.remove_mem_hooks()
        assert network_view(net) == before, start
    assert refused > 10
    assert net.time == time + 1


def test_time_is_a_plain_member_and_wraps():
    net = hulvo.StandardNetworkMultiserver(1)
    net.time = INT32_MAX
    net.step()
    assert net.time == -(2**31)
    with pytest.raises(TypeError):
        net.time = 1.5


# ---- node observations and reset


@pytest.fixture
def observed(net):
    net.internal_state = [{(0, 1): 1.0}, {(1, 1): 0.25, (2, 1): 0.25, (2, 3): 0.25, (3, 2): 0.25}, {(4, 2): 1.0}]
    return net


@pytest.mark.parametrize(
    "call, state",
    [
        (("apply_observation_range_at_node", 1, 2, 4), {(2, 1): 1 / 3, (2, 3): 1 / 3, (3, 2): 1 / 3}),
        (("apply_observation_range_at_node", 1, 1, 2), {(1, 1): 1.0}),
        (("apply_observation_range_at_node", 1, -5, 2), {(1, 1): 1.0}),
        (("apply_observation_range_at_node", 1, -(2**31), INT32_MAX), None),
        (("apply_observation_value_at_node", 1, 2), {(2, 1): 0.5, (2, 3): 0.5}),
        (("apply_observation_value_at_node", 2 + 2**32, 4), {(4, 2): 1.0}),
    ],
)
def test_observations_condition_one_node(observed, call, state):
    before = observed.internal_state
    getattr(observed, call[0])(*call[1:])
    after = observed.internal_state
    expected = before[call[1] % 2**32] if state is None else state
    assert after[call[1] % 2**32] == approx_pmf(expected)
    assert [s for m, s in enumerate(after) if m != call[1] % 2**32] == [
        s for m, s in enumerate(before) if m != call[1] % 2**32
    ]
    assert observed.time == 0


@pytest.mark.parametrize(
    "call",
    [
        ("apply_observation_value_at_node", 1, 5),
        ("apply_observation_value_at_node", 1, 0),
        ("apply_observation_range_at_node", 1, 3, 3),
        ("apply_observation_range_at_node", 1, 3, 1),
        ("apply_observation_range_at_node", 1, 4, INT32_MAX),
        ("apply_observation_value_at_node", 1, INT32_MAX),
    ],
)
def test_observing_an_impossible_event(observed, call):
    before = network_view(observed)
    with raises("Empty pmf"):
        getattr(observed, call[0])(*call[1:])
    assert network_view(observed) == before


def test_observing_the_top_count(net):
    net.internal_state = [{(INT32_MAX, 1): 0.5, (INT32_MAX - 1, 2): 0.5}]
    net.apply_observation_value_at_node(0, INT32_MAX)
    assert net.internal_state == [{(INT32_MAX, 1): 1.0}]
    assert net.get_number_of_entities_at_node_pmf(0) == {INT32_MAX: 1.0}


@pytest.mark.parametrize(
    "number, service, state",
    [
        (0, {1: 1.0}, {(0, 1): 1.0}),
        (4, {2: 0.5, 3: 0.5}, {(4, 2): 0.5, (4, 3): 0.5}),
        (INT32_MAX, {7: 1.0}, {(INT32_MAX, 7): 1.0}),
    ],
)
def test_reset_puts_entities_with_fresh_services(observed, number, service, state):
    observed.set_service_duration_at_node_pmf(2, service)
    observed.mark()
    before = observed.internal_state
    observed.reset_node_with_number_of_entities(2, number)
    assert observed.internal_state == before[:2] + [state]
    assert observed.time == 0
    observed.restore()
    assert observed.internal_state == before
