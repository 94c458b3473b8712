"""A refused argument or property value keeps its catalogue text as the
error's only argument and adds a note (PEP 678) naming the argument and the
reason; the model is left as it was."""
import math

import pytest

import hulvo
from model_views import KINDS

KIND = {k.name: k for k in KINDS}
IV = "Invalid value"


class Weight:
    """Neither an int nor a float."""

    def __repr__(self):
        return "Weight()"


CASES = [
    # property values: the property's name
    ("station", lambda m: setattr(m, "number_of_arrivals_pmf", {1: 1.0, 2.5: 0.5}),
     "number_of_arrivals_pmf: key 2.5 is a float, not an int"),
    ("station", lambda m: setattr(m, "number_of_arrivals_pmf", {1: Weight()}),
     "number_of_arrivals_pmf: the weight of key 1: Weight() is a Weight, not a number"),
    ("station", lambda m: setattr(m, "service_duration_pmf", {1: float("inf")}),
     "service_duration_pmf: the weight of key 1 is inf, not finite"),
    ("station", lambda m: setattr(m, "service_duration_pmf", {2**64: 1.0}),
     "service_duration_pmf: key 18446744073709551616 does not fit in 64 bits"),
    ("station", lambda m: setattr(m, "number_of_arrivals_pmf", [(0, 1.0)]),
     "number_of_arrivals_pmf: [(0, 1.0)] is a list, not a dict"),
    ("station", lambda m: setattr(m, "number_of_arrivals_pmf", {(0, 1): 1.0}),
     "number_of_arrivals_pmf: a joint pmf (tuple keys) where a simple pmf (int keys) is expected"),
    ("station", lambda m: setattr(m, "internal_state", {0: 1.0}),
     "internal_state: a pmf with int keys where the state, a pmf of (N, R) pairs, is expected"),
    ("station", lambda m: setattr(m, "internal_state", {(0, 1): 0.5, (1, 2, 3): 0.5}),
     "internal_state: key (1, 2, 3) is not a tuple of 2 ints, as the first key is"),
    ("exact", lambda m: setattr(m, "number_of_arrivals_pmf", {"1": 1.0}),
     "number_of_arrivals_pmf: key '1' is a str, not an int"),
    ("network", lambda m: setattr(m, "internal_state", [{(0, 1): 1.0}, {(0, "r"): 1.0}, {(0, 1): 1.0}]),
     "internal_state: element 1: in key (0, 'r'): key 'r' is a str, not an int"),
    ("network", lambda m: setattr(m, "internal_state", {(0, 1): 1.0}),
     "internal_state: {(0, 1): 1.0} is a dict, not a list"),
    # method arguments: the name in the method's signature
    ("station", lambda m: m.apply_observation_range(0, 2.5), "high: 2.5 is a float, not an int"),
    ("station", lambda m: m.apply_observation_range(-2**70, 3), "low: -1180591620717411303424 does not fit in 64 bits"),
    ("station", lambda m: m.reset_with_number_of_entities_in_system("3"), "number_of_entities: '3' is a str, not an int"),
    ("exact", lambda m: m.apply_observation_value(None), "value: None is a NoneType, not an int"),
    ("network", lambda m: m.get_number_of_servers_at_node(1.0), "node: 1.0 is a float, not an int"),
    ("network", lambda m: m.set_routing_probability(0, 1, "0.5"), "probability: '0.5' is a str, not a number"),
    ("network", lambda m: m.set_routing_probability(0, 1, 10**400), f"probability: {10**400} is too large for a float"),
    ("network", lambda m: m.set_number_of_external_arrivals_at_node_pmf(2, {(1, 1): 1.0}),
     "pmf: a joint pmf (tuple keys) where a simple pmf (int keys) is expected"),
]


def refused_with_note(kind, m, action, text, note):
    """The call fails with the catalogue text alone as its argument and the
    one note, and leaves the model as it was."""
    before = KIND[kind].view(m)
    with pytest.raises(hulvo.error) as caught:
        action(m)
    assert caught.value.args == (text,)
    assert caught.value.__notes__ == [note]
    assert KIND[kind].view(m) == before


@pytest.mark.parametrize("kind, action, note", CASES, ids=[c[2] for c in CASES])
def test_a_refused_value_names_the_argument_and_the_reason(kind, action, note):
    refused_with_note(kind, KIND[kind].busy(), action, IV, note)


def test_the_constructor_names_its_argument():
    with pytest.raises(hulvo.error) as caught:
        hulvo.StandardNetworkMultiserver(2.0)
    assert caught.value.args == (IV,)
    assert caught.value.__notes__ == ["number_of_nodes: 2.0 is a float, not an int"]


@pytest.mark.parametrize("action", [
    lambda m: m.step(1),  # a count of arguments: the text says it all
    lambda m: setattr(m, "number_of_arrivals_pmf", {}),  # "Empty dictionary"
    lambda m: m.apply_observation_range(50, 60),  # refused by the model, not by a conversion
])
def test_a_refusal_the_text_explains_carries_no_note(action):
    m = KIND["station"].busy()
    with pytest.raises(hulvo.error) as caught:
        action(m)
    assert not hasattr(caught.value, "__notes__")


# Refusals by the model itself keep their catalogue text and add a note of
# what was wrong: a node beyond the network (the busy networks have 3 nodes),
# or the states a change would make against state_limit.
LOOKUP = "Lookup index out of range"
LIMIT = "State limit exceeded. The state would hold more states than state_limit."
OUT_OF_RANGE = "{} is out of range for a network of 3 nodes"

MODEL_CASES = [
    ("network", lambda m: m.get_number_of_servers_at_node(5), "node 5"),
    ("network", lambda m: m.get_service_duration_at_node_pmf(3), "node 3"),
    ("network", lambda m: m.get_number_of_entities_at_node_pmf(-1), "node -1"),
    ("network", lambda m: m.set_number_of_external_arrivals_at_node_pmf(4, {1: 1.0}), "node 4"),
    ("network", lambda m: m.set_routing_probability(0, 3, 0.5), "to_node 3"),
    ("network", lambda m: m.get_routing_probability(-2, 0), "from_node -2"),
    ("network", lambda m: m.apply_observation_value_at_node(3, 0), "node 3"),
    ("network", lambda m: m.reset_node_with_number_of_entities(7, 1), "node 7"),
    ("exact_network", lambda m: m.apply_observation_range_at_node(3, 0, 1), "node 3"),
    ("exact_network", lambda m: m.get_joint_number_of_entities_pmf([0, 9]), "node 9"),
    ("exact_network", lambda m: m.reset_node_with_number_of_entities(-1, 0), "node -1"),
    ("exact_network", lambda m: m.set_number_of_servers_at_node(3, 1), "node 3"),
]


@pytest.mark.parametrize("kind, action, node", MODEL_CASES, ids=[f"{c[0]}: {c[2]}" for c in MODEL_CASES])
def test_a_node_beyond_the_network_is_named_with_the_networks_size(kind, action, node):
    refused_with_note(kind, KIND[kind].busy(), action, LOOKUP, OUT_OF_RANGE.format(node))


def test_a_node_beyond_a_state_list_of_another_length_is_named_with_the_lists_length():
    m = KIND["network"].busy()
    m.internal_state = [{(1, 1): 1.0}] * 4
    m.apply_observation_value_at_node(3, 1)  # the fourth node state exists
    for call in (lambda: m.apply_observation_value_at_node(4, 1), lambda: m.get_number_of_entities_at_node_pmf(-1)):
        with pytest.raises(hulvo.error) as caught:
            call()
        assert caught.value.args == (LOOKUP,)
        assert caught.value.__notes__[0].endswith("is beyond the 4 node states of internal_state")


def test_a_check_that_comes_before_the_node_keeps_its_own_error_without_a_note():
    m = KIND["network"].busy()
    with pytest.raises(hulvo.error) as caught:
        m.set_number_of_servers_at_node(5, -1)
    assert caught.value.args == ("Invalid number of servers. The number of servers must be nonnegative.",)
    assert not hasattr(caught.value, "__notes__")


HINT = " (StandardMultiserver keeps one clock per count)"


def eight_servers(kind):
    """Eight servers, services of 1 to 20 steps, three arrivals a step: a
    step from empty makes the multisets of 3 clocks (or busy servers in
    phases) out of 20, C(22, 3) states."""
    m = KIND[kind].make()
    m.number_of_servers = 8
    m.service_duration_pmf = {k: 0.05 for k in range(1, 21)}
    m.number_of_arrivals_pmf = {3: 1.0}
    return m


@pytest.mark.parametrize("kind, action, limit, note", [
    ("exact", lambda m: m.step(), 1000, f"the step would make {math.comb(22, 3):,} states; state_limit is 1,000{HINT}"),
    ("phase", lambda m: m.step(), 1539, f"the step would make {math.comb(22, 3):,} states; state_limit is 1,539"),
    # every one of the 8 busy servers just starting: multisets of 8 clocks out of 20
    ("exact", lambda m: m.reset_with_number_of_entities_in_system(9), 200_000,
     f"the reset would make {math.comb(27, 8):,} states; state_limit is 200,000{HINT}"),
    # the groups of the given numbers of clocks (1 and 2 out of 20) are laid out whole
    ("exact", lambda m: setattr(m, "internal_state", {(1, (4,)): 0.5, (2, (1, 20)): 0.5}), 100,
     f"internal_state would hold {20 + math.comb(21, 2)} states; state_limit is 100"),
])
def test_a_state_beyond_the_limit_says_how_many_states_against_the_limit(kind, action, limit, note):
    m = eight_servers(kind)
    m.state_limit = limit
    refused_with_note(kind, m, action, LIMIT, note)
