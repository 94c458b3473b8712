"""hulvo_tools.station and hulvo_tools.network: configured models in one call, and the arguments they refuse."""
import collections

import pytest

import hulvo
import hulvo_tools as ht
from test_tools import network as network_by_hand

np = pytest.importorskip("numpy")

ARRIVALS = {0: 0.5, 1: 0.3, 2: 0.2}
SERVICE = {1: 0.2, 2: 0.5, 3: 0.3}


def parameters(model):
    return model.number_of_servers, model.number_of_arrivals_pmf, model.service_duration_pmf, model.time


@pytest.mark.parametrize("exact, cls", [(False, hulvo.StandardMultiserver), (True, hulvo.ExactMultiserver)])
def test_station_is_the_model_set_by_hand(exact, cls):
    by_hand = cls()
    by_hand.number_of_servers = 3
    by_hand.number_of_arrivals_pmf = ARRIVALS
    by_hand.service_duration_pmf = SERVICE
    built = ht.station(servers=3, arrivals={np.int64(k): np.float32(p) for k, p in ARRIVALS.items()},
                       service=list(SERVICE.items()), exact=exact)
    assert type(built) is cls
    built_pmf = built.number_of_arrivals_pmf
    assert built_pmf == pytest.approx(ARRIVALS, abs=1e-7)  # float32 values, converted
    built.number_of_arrivals_pmf = ARRIVALS
    assert parameters(built) == parameters(by_hand)
    for _ in range(6):
        built.step()
        by_hand.step()
    assert built.internal_state == by_hand.internal_state


def test_state_limit_goes_with_the_exact_station():
    assert ht.station(2, ARRIVALS, SERVICE, exact=True, state_limit=1234).state_limit == 1234
    with pytest.raises(ValueError, match="exact=True"):
        ht.station(2, ARRIVALS, SERVICE, state_limit=1234)


def test_a_waiting_room_goes_with_the_exact_station():
    built = ht.station(2, ARRIVALS, SERVICE, exact=True, capacity=5, abandonment=0.25)
    assert (built.capacity, built.abandonment_probability) == (5, 0.25)
    plain = ht.station(2, ARRIVALS, SERVICE, exact=True)
    assert (plain.capacity, plain.abandonment_probability) == (-1, 0.0)
    for extra in ({"capacity": 5}, {"abandonment": 0.25}):
        with pytest.raises(ValueError, match="exact=True"):
            ht.station(2, ARRIVALS, SERVICE, **extra)


@pytest.mark.parametrize("extra, error, match", [
    ({"capacity": -2}, ValueError, "capacity must be -1"),
    ({"capacity": 2.5}, TypeError, "capacity must be an int"),
    ({"abandonment": 1.5}, ValueError, r"abandonment must be a probability in \[0, 1\]"),
    ({"abandonment": float("nan")}, ValueError, r"abandonment must be a probability in \[0, 1\]"),
    ({"abandonment": "0.5"}, TypeError, "abandonment must be a real number"),
])
def test_a_waiting_room_is_checked_by_name(extra, error, match):
    with pytest.raises(error, match=match):
        ht.station(2, ARRIVALS, SERVICE, exact=True, **extra)


@pytest.mark.parametrize("arrivals, service, error, match", [
    (collections.Counter([0, 0, 1]), SERVICE, ValueError, "arrivals: a Counter.*from_counts"),
    ({0: 30, 1: 10, 2: 60}, SERVICE, ValueError, "arrivals: the probabilities sum to 100.*from_counts"),
    (ARRIVALS, {1: 2.0, 2: 1.0}, ValueError, "service: .*sum to 3.*from_counts"),
    (ARRIVALS, {0: 0.5, 1: 0.5}, ValueError, "service: a service lasts at least 1 step"),
    ({0: -0.5, 1: 1.0}, SERVICE, ValueError, "arrivals: .*non-negative"),
    ({0.5: 1.0}, SERVICE, TypeError, "arrivals: .*integer"),
    ({}, SERVICE, ValueError, "arrivals: .*positive probability"),
], ids=["counter", "counts", "weights", "zero-duration", "negative", "float-key", "empty"])
def test_station_refuses_counts_and_bad_pmfs(arrivals, service, error, match):
    with pytest.raises(error, match=match):
        ht.station(2, arrivals, service)


def test_probabilities_a_hair_above_one_pass_and_servers_are_checked():
    assert ht.station(1, {0: 0.1, 1: 0.2, 2: 0.7 + 1e-15}, SERVICE).number_of_servers == 1
    with pytest.raises(ValueError, match="servers must not be negative"):
        ht.station(-1, ARRIVALS, SERVICE)
    with pytest.raises(TypeError, match="servers must be an int"):
        ht.station(2.0, ARRIVALS, SERVICE)


ROUTING = [[0.0, 0.7, 0.3], [0.1, 0.0, 0.0], [0.0, 0.0, 0.2]]


@pytest.mark.parametrize("routing", [ROUTING, np.array(ROUTING)], ids=["list", "array"])
def test_network_is_the_network_set_by_hand(routing):
    by_hand = network_by_hand()  # the same network, one setter at a time
    built = ht.network(servers=[2, 1, 1], arrivals=[ht.poisson(0.9), None, {0: 1.0}],
                       service=[{1: 1.0}, {1: 0.5, 2: 0.5}, {1: 0.3, 3: 0.7}], routing=routing)
    for _ in range(8):
        built.step()
        by_hand.step()
    assert [[built.get_routing_probability(i, j) for j in range(3)] for i in range(3)] == ROUTING
    assert built.internal_state == by_hand.internal_state
    assert [built.get_number_of_servers_at_node(i) for i in range(3)] == [2, 1, 1]


@pytest.mark.parametrize("routing, match", [
    ([[0.0, 0.5], [0.5, 0.0], [0.0, 0.0]], "square matrix of 2 rows"),
    ([[0.0, 0.5], [0.5]], "routing row 1 must hold 2 entries"),
    ([[0.0, 0.5], [1.5, 0.0]], r"routing row 1: entry 0 must be in \[0, 1\]"),
    ([[0.0, -0.1], [0.0, 0.0]], r"routing row 0: entry 1 must be in \[0, 1\]"),
    ([[0.6, 0.5], [0.0, 0.0]], "routing row 0 sums to 1.1, above 1"),
    (np.full((2, 2), 0.75), "routing row 0 sums to 1.5"),
    ([[0.0, float("nan")], [0.0, 0.0]], "routing row 0: entry 1"),
], ids=["rows", "short-row", "above-1", "negative", "row-sum", "array-row-sum", "nan"])
def test_network_refuses_bad_routing_naming_the_row(routing, match):
    with pytest.raises(ValueError, match=match):
        ht.network([1, 1], [{1: 1.0}, None], [{1: 1.0}, {2: 1.0}], routing=routing)


def test_network_refuses_lists_of_other_lengths_and_counts():
    with pytest.raises(ValueError, match="service lists 1 nodes; servers lists 2"):
        ht.network([1, 1], [None, None], [{1: 1.0}])
    with pytest.raises(ValueError, match=r"arrivals\[1\]: a Counter"):
        ht.network([1, 1], [None, collections.Counter([1])], [{1: 1.0}, {1: 1.0}])
    with pytest.raises(ValueError, match="at least one node"):
        ht.network([], [], [])
    with pytest.raises(ValueError, match="pass exact=True"):
        ht.network([1], [None], [{1: 1.0}], state_limit=10)


def test_an_exact_network_gets_the_same_parameters_as_the_standard_one():
    args = ([2, 1], [{0: 0.5, 1: 0.5}, None], [{1: 0.5, 2: 0.5}, {3: 1.0}])
    routing = [[0.0, 0.8], [0.25, 0.0]]
    standard = ht.network(*args, routing=routing)
    exact = ht.network(*args, routing=routing, exact=True, state_limit=5_000)
    assert type(exact) is hulvo.ExactNetworkMultiserver and exact.state_limit == 5_000
    for getter in ("get_number_of_servers_at_node", "get_number_of_external_arrivals_at_node_pmf",
                   "get_service_duration_at_node_pmf"):
        assert [getattr(exact, getter)(i) for i in range(2)] == [getattr(standard, getter)(i) for i in range(2)]
    assert [[exact.get_routing_probability(i, j) for j in range(2)] for i in range(2)] == routing
