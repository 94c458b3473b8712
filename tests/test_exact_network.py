"""ExactNetworkMultiserver's script surface: the standard network's argument
rules, checks, order and texts, and what only the exact type has (the joint
internal_state, state_limit, get_joint_number_of_entities_pmf). The numbers
are checked against a joint chain in tests/test_exact_network_reference.py."""
import copy
import hashlib
import math

import pytest

import hulvo
import hulvo_tools
from model_views import KINDS, exact_network_view
from test_bad_inputs import refused

IV = "Invalid value"
LOOKUP = "Lookup index out of range"
EMPTY = "Empty pmf"
KIND = {kind.name: kind for kind in KINDS}
LIMIT = "State limit exceeded. The state would hold more states than state_limit."

# Calls both network types refuse, with the first failing check's text.
SHARED_REFUSALS = [
    (lambda n: n.step(1), "Expected 0 parameters"),
    (lambda n: n.set_routing_probability(0, 1), "Expected 3 parameters"),
    (lambda n: n.get_routing_probability(0), "Expected 2 parameter(s)"),
    (lambda n: n.get_number_of_nodes(1), "Expected 0 parameter(s)"),
    (lambda n: n.set_routing_probability(0, 1, 1.5), "Invalid probability. Probabilities must be between 0 and 1."),
    (lambda n: n.set_routing_probability(0, 1, math.nan), "Invalid probability. Probabilities must be between 0 and 1."),
    (lambda n: n.set_routing_probability(5, 0, -1.0), "Invalid probability. Probabilities must be between 0 and 1."),
    (lambda n: n.set_routing_probability(0, 5, 0.5), LOOKUP),
    (lambda n: n.set_routing_probability(0, 1, "x"), IV),
    (lambda n: n.set_number_of_servers_at_node(7, -1),
     "Invalid number of servers. The number of servers must be nonnegative."),
    (lambda n: n.set_number_of_servers_at_node(7, 1), LOOKUP),
    (lambda n: n.set_service_duration_at_node_pmf(7, {0: 0.5, 1: 0.5}),
     "Invalid service duration pmf. Service durations must be strictly positive."),
    (lambda n: n.set_service_duration_at_node_pmf(0, {(1, 2): 1.0}), IV),
    (lambda n: n.set_number_of_external_arrivals_at_node_pmf(3, {0: 1.0}), LOOKUP),
    (lambda n: n.set_number_of_external_arrivals_at_node_pmf(0, {-1: 1.0}), "Negative integer in pmf support"),
    (lambda n: n.reset_node_with_number_of_entities(7, -1),
     "Invalid number of entities. The number of entities must be nonnegative."),
    (lambda n: n.reset_node_with_number_of_entities(3, 1), LOOKUP),
    (lambda n: n.apply_observation_value_at_node(3, 0), LOOKUP),
    (lambda n: n.apply_observation_value_at_node(0, 99), EMPTY),
    (lambda n: n.apply_observation_range_at_node(0, 3, 3), EMPTY),
    (lambda n: n.apply_observation_range_at_node(0, 2, 1.5), IV),
    (lambda n: n.get_number_of_entities_at_node_pmf(-1), LOOKUP),
    (lambda n: n.get_number_of_servers_at_node(3), LOOKUP),
    (lambda n: n.get_service_duration_at_node_pmf("0"), IV),
]


@pytest.mark.parametrize("call, expected", SHARED_REFUSALS, ids=range(len(SHARED_REFUSALS)))
def test_refusals_are_those_of_the_standard_network(call, expected):
    refused("network", call, expected)
    refused("exact_network", call, expected)


@pytest.mark.parametrize("args, expected", [((), "Expected 1 parameters"), ((0,), "Invalid number of nodes. The "
                                             "number of nodes must be strictly positive."), (("2",), IV)])
def test_construction_refusals_are_those_of_the_standard_network(args, expected):
    for make in (hulvo.StandardNetworkMultiserver, hulvo.ExactNetworkMultiserver):
        with pytest.raises(hulvo.error) as caught:
            make(*args)
        assert caught.value.args == (expected,)


def test_a_routing_row_above_one_is_refused_by_the_step_and_changes_nothing():
    n = KIND["exact_network"].busy()
    n.set_routing_probability(0, 0, 0.6)
    n.set_routing_probability(0, 1, 0.6)
    before = exact_network_view(n)
    with pytest.raises(hulvo.error) as caught:
        n.step()
    assert caught.value.args == ("Invalid routing probabilities. Sum of destination probabilities exceeds 1.",)
    assert exact_network_view(n) == before


BAD_STATES = [
    ({}, "Empty dictionary"),
    ([{(0, 1): 1.0}] * 3, IV),
    ({((0, ()), (0, ())): 1.0}, IV),  # two nodes' parts for three nodes
    ({((0, ()), (0, ()), (0, ()), (0, ())): 1.0}, IV),
    ({((1, (0,)), (0, ()), (0, ())): 1.0}, IV),  # a clock below 1
    ({((1, (1, 2)), (0, ()), (0, ())): 1.0}, IV),  # more clocks than entities
    ({((1, frozenset([1])), (0, ()), (0, ())): 1.0}, IV),
    ({(1, (0, ()), (0, ())): 1.0}, IV),
    ({((0, ()), (0, ()), (0, ())): math.nan}, IV),
    ({((0, ()), (0, ()), (0, ())): 0.0}, EMPTY),
]


@pytest.mark.parametrize("state, expected", BAD_STATES, ids=range(len(BAD_STATES)))
def test_bad_internal_states_are_refused(state, expected):
    refused("exact_network", lambda n: setattr(n, "internal_state", state), expected)


def limited(limit, action):
    def run(n):
        n.state_limit = limit
        action(n)
    return run


@pytest.mark.parametrize("action", [
    lambda n: n.step(),
    lambda n: n.reset_node_with_number_of_entities(1, 2),
    lambda n: setattr(n, "internal_state", {((0, ()), (0, ()), (0, ())): 0.5, ((1, (1,)), (0, ()), (0, ())): 0.5}),
], ids=["step", "reset", "internal_state"])
def test_the_state_limit_refuses_what_would_hold_more_joint_states(action):
    n = KIND["exact_network"].busy()
    states = len(n.internal_state)
    n.state_limit = 1
    before = exact_network_view(n)
    with pytest.raises(hulvo.error) as caught:
        action(n)
    assert caught.value.args == (LIMIT,)
    assert exact_network_view(n) == before
    n.state_limit = 10 * states
    action(n)


@pytest.mark.parametrize("value, error", [(2**31, OverflowError), (-1, OverflowError), (2**64, OverflowError),
                                          ("10", TypeError), (1.0, TypeError)])
def test_a_state_limit_outside_0_to_the_top_int_is_refused_not_wrapped(value, error):
    refused("exact_network", lambda n: setattr(n, "state_limit", value), error)


def test_the_state_limit_is_an_int_setting_kept_by_mark_and_restore():
    n = hulvo.ExactNetworkMultiserver(2)
    assert n.state_limit == 2_000_000
    n.state_limit = 2**31 - 1
    n.mark()
    n.state_limit = 7
    n.restore()
    assert n.state_limit == 7
    with pytest.raises(TypeError):
        del n.state_limit


def test_internal_state_is_the_joint_pmf_with_sorted_clocks():
    n = hulvo.ExactNetworkMultiserver(2)
    n.internal_state = {((3, (2, 1)), (0, ())): 1.0, ((3, (1, 2)), (0, ())): 1.0, ((1, ()), (2, (4,))): 2.0,
                        ((5, ()), (5, ())): 0.0}
    assert n.internal_state == pytest.approx({((3, (1, 2)), (0, ())): 2 / 3, ((1, ()), (2, (4,))): 1 / 3})
    assert n.get_number_of_entities_at_node_pmf(0) == pytest.approx({1: 1 / 3, 3: 2 / 3})
    assert n.get_joint_number_of_entities_pmf([1, 0]) == pytest.approx({(0, 3): 2 / 3, (2, 1): 1 / 3})
    assert n.get_joint_number_of_entities_pmf([0, 0]) == pytest.approx({(1, 1): 1 / 3, (3, 3): 2 / 3})
    assert n.get_joint_number_of_entities_pmf([]) == {(): 1.0}


@pytest.mark.parametrize("args, expected", [(([0, 3],), LOOKUP), (([-1],), LOOKUP), (("0",), IV), (((0, 1),), IV),
                                            (([0.5],), IV), (([0], 1), "Expected 1 parameter(s)"),
                                            (([2**64],), IV)])
def test_bad_node_lists_are_refused(args, expected):
    refused("exact_network", lambda n: n.get_joint_number_of_entities_pmf(*args), expected)


def test_the_joint_pmf_of_counts_sums_to_each_marginal():
    n = KIND["exact_network"].busy()
    joint = n.get_joint_number_of_entities_pmf([2, 0, 1])
    assert math.fsum(joint.values()) == pytest.approx(1.0, abs=1e-12)
    for position, node in enumerate((2, 0, 1)):
        marginal = {}
        for key, p in joint.items():
            marginal[key[position]] = marginal.get(key[position], 0.0) + p
        assert marginal == pytest.approx(n.get_number_of_entities_at_node_pmf(node), abs=1e-15)


def test_mark_and_restore_bring_back_state_parameters_and_time():
    n = KIND["exact_network"].busy()
    n.mark()
    marked = exact_network_view(n)
    n.step()
    n.set_routing_probability(1, 0, 0.4)
    n.set_number_of_servers_at_node(2, 3)
    n.apply_observation_value_at_node(0, 1)
    n.restore()
    view = exact_network_view(n)
    assert view[:-1] == marked[:-1]


def test_a_reset_node_is_independent_of_the_others():
    n = KIND["exact_network"].busy()
    others = n.get_joint_number_of_entities_pmf([0, 2])
    n.set_service_duration_at_node_pmf(1, {2: 0.25, 3: 0.75})
    n.reset_node_with_number_of_entities(1, 3)
    joint = n.get_joint_number_of_entities_pmf([0, 2, 1])
    assert {k[:2]: p for k, p in joint.items()} == pytest.approx(others, abs=1e-15)
    assert {k[2] for k in joint} == {3}
    clocks = {}
    for key, p in n.internal_state.items():
        clocks[key[1][1]] = clocks.get(key[1][1], 0.0) + p
    assert clocks == pytest.approx({(2, 2): 1 / 16, (2, 3): 6 / 16, (3, 3): 9 / 16})


# Runs whose every stored double and key order is pinned: the digests were
# taken from the build that merged each stage of a step through a hash index,
# so that a faster index or sort that changed a sum's order or a key's place
# shows here. Every node's pmf, the joint counts and the joint state go in as
# exact hex, after steps, observations, a server and a routing change, a
# reset, and restore.
PINNED_RUNS = {
    "triage -> doctors": ([(1, {0: 0.46, 1: 0.54}, {1: 0.5, 2: 0.5}), (3, {0: 1.0}, {4: 1.0})], [(0, 1, 1.0)], 40,
                          "5e49cea52e3529ba"),
    "feedback": ([(1, {0: 0.65, 1: 0.35}, {1: 0.5, 2: 0.5}), (1, {0: 1.0}, {1: 0.3, 2: 0.7})],
                 [(0, 1, 1.0), (1, 0, 0.3)], 40, "a20a3a571dfa0482"),
    "split of three with self-return": ([(1, {0: 0.7, 1: 0.2, 2: 0.1}, {1: 0.3, 2: 0.4, 3: 0.3}),
                                         (2, {0: 1.0}, {1: 0.5, 3: 0.5}), (1, {0: 0.9, 1: 0.1}, {1: 1.0})],
                                        [(0, 1, 0.5), (0, 2, 0.4), (1, 1, 0.2), (2, 0, 0.1)], 25, "168986ddaf9d8022"),
}


def pinned_digest(nodes, routes, steps):
    m = len(nodes)
    routing = [[0.0] * m for _ in range(m)]
    for i, j, p in routes:
        routing[i][j] = p
    n = hulvo_tools.network(*zip(*nodes), routing=routing, exact=True)
    seen = []

    def snap():
        seen.append([(k, v.hex()) for k, v in n.internal_state.items()])
        seen.extend([(k, v.hex()) for k, v in n.get_number_of_entities_at_node_pmf(i).items()] for i in range(m))
        seen.append([(k, v.hex()) for k, v in n.get_joint_number_of_entities_pmf(list(range(m))[::-1]).items()])

    for t in range(steps):
        n.step()
        if t % 5 == 4:
            snap()
    n.mark()
    for action in (lambda: n.apply_observation_range_at_node(0, 0, 3), n.step,
                   lambda: n.set_number_of_servers_at_node(m - 1, 1), n.step,
                   lambda: n.set_routing_probability(0, 1, 0.5), n.step,
                   lambda: n.reset_node_with_number_of_entities(0, 2), n.step,
                   lambda: n.apply_observation_value_at_node(m - 1, 1), n.step, n.restore, n.step):
        action()
        snap()
    return hashlib.sha256(repr(seen).encode()).hexdigest()[:16]


@pytest.mark.parametrize("name", PINNED_RUNS)
def test_steps_keep_every_bit_and_key_order_of_the_pinned_runs(name):
    nodes, routes, steps, digest = PINNED_RUNS[name]
    assert pinned_digest(nodes, routes, steps) == digest


def pinned_network(name):
    nodes, routes, steps, _ = PINNED_RUNS[name]
    m = len(nodes)
    routing = [[0.0] * m for _ in range(m)]
    for i, j, p in routes:
        routing[i][j] = p
    return hulvo_tools.network(*zip(*nodes), routing=routing, exact=True), steps


@pytest.mark.parametrize("name", PINNED_RUNS)
def test_a_step_repeating_its_plan_equals_the_step_of_a_model_without_one(name):
    # A step from the layout the last one started from repeats that step's
    # plan; a copy has none and makes the step anew.
    n, steps = pinned_network(name)
    m = n.get_number_of_nodes()

    def step_beside_a_copy():
        fresh = copy.deepcopy(n)
        n.step()
        fresh.step()
        assert list(n.internal_state.items()) == list(fresh.internal_state.items())
        assert n.current_memory_use >= fresh.current_memory_use

    for _ in range(steps):
        n.step()
    n.mark()
    used = []
    for _ in range(4):
        n.restore()
        step_beside_a_copy()
        used.append(n.current_memory_use)
    assert used[2] == used[3]  # the kept plan, nothing more
    for change in (lambda: None, lambda: n.apply_observation_range_at_node(0, 0, 3),
                   lambda: n.set_number_of_servers_at_node(m - 1, 1), lambda: n.set_routing_probability(0, 1, 0.5),
                   lambda: n.set_number_of_external_arrivals_at_node_pmf(0, {0: 0.5, 1: 0.5}),
                   lambda: n.set_service_duration_at_node_pmf(m - 1, {1: 0.5, 3: 0.5}),
                   lambda: n.reset_node_with_number_of_entities(0, 2), n.restore,
                   lambda: setattr(n, "internal_state", n.internal_state),
                   lambda: setattr(n, "state_limit", 1_000_000)):
        n.restore()
        n.step()
        n.restore()
        change()
        for _ in range(3):
            step_beside_a_copy()
