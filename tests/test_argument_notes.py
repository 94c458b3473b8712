"""A refused argument or property value keeps its catalogue text as the
error's only argument and adds a note (PEP 678) naming the argument and the
reason; the model is left as it was."""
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


@pytest.mark.parametrize("kind, action, note", CASES, ids=[c[2] for c in CASES])
def test_a_refused_value_names_the_argument_and_the_reason(kind, action, note):
    m = KIND[kind].busy()
    before = KIND[kind].view(m)
    with pytest.raises(hulvo.error) as caught:
        action(m)
    assert caught.value.args == (IV,)
    assert caught.value.__notes__ == [note]
    assert KIND[kind].view(m) == before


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
