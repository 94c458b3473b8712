"""Known bad inputs, refused cleanly by every model type: the error is hulvo.error
with its catalogue text (or the interpreter's own documented error for
members), and nothing readable changes. Cases that tests/test_station.py or
tests/test_network.py already make are not repeated here."""
import gc
import math
import sys
from typing import Callable, NamedTuple

import pytest

import hulvo
from conftest import nested
from model_views import KINDS, busy_network, network_view

IV = "Invalid value"
OOM = "Out of memory"
TOP = 2**31 - 1
BEYOND_64_BITS = (2**64, -(2**64) - 1)


KIND = {kind.name: kind for kind in KINDS}


def refused(kind, action, expected):
    """Runs action on a busy instance; it must fail with `expected` (a
    catalogue text, or an exception type of the interpreter's) and change
    nothing readable."""
    refused_by(KIND[kind], action, expected)


def refused_by(kind, action, expected):
    view = kind.view
    instance = kind.busy()
    before = view(instance)
    if isinstance(expected, str):
        with pytest.raises(hulvo.error) as caught:
            action(instance)
        assert caught.value.args == (expected,)
    else:
        with pytest.raises(expected):
            action(instance)
    assert view(instance) == before
    assert instance.peak_memory_use >= instance.current_memory_use


# ---- pmf contents, at every entry point that test_station.py does not already try them on

SIMPLE_BAD = [
    ("key beyond 64 bits", {2**64: 1.0}, IV),
    ("negative key beyond 64 bits after good ones", {0: 0.5, 1: 0.25, -(2**70): 0.25}, IV),
    ("probability beyond double", {1: 2**1100}, IV),
    ("float key", {1.0: 1.0}, IV),
    ("float key after int keys", {1: 0.5, 2.5: 0.5}, IV),
    ("tuple key after int keys", {1: 0.5, (1, 2): 0.5}, IV),
    ("NaN", {1: math.nan}, IV),
    ("NaN after good entries", {1: 0.5, 2: math.nan}, IV),
    ("infinity", {1: math.inf}, IV),
    ("minus infinity", {2: 0.5, 1: -math.inf}, IV),
    ("window beyond 32 bits", {1: 0.5, TOP: 0.5}, OOM),
    ("window beyond 32 bits, downwards", {TOP: 0.5, 1: 0.5}, OOM),
    ("nesting deeper than the limit", nested(300), IV),
    ("key of 100,000 elements", {tuple(range(100_000)): 1.0}, IV),
]

JOINT_BAD = [
    ("first element beyond 64 bits", {(2**64, 1): 1.0}, IV),
    ("last element beyond 64 bits", {(0, 1): 0.5, (0, -(2**64)): 0.5}, IV),
    ("probability beyond double", {(0, 1): 2**1100}, IV),
    ("float first element", {(1.0, 1): 1.0}, IV),
    ("float element after int keys", {(1, 1): 0.5, (True, 2.0): 0.5}, IV),
    ("tuple element", {((0,), 1): 1.0}, IV),
    ("int key after tuple keys", {(0, 1): 0.5, 2: 0.5}, IV),
    ("infinity", {(0, 1): math.inf}, IV),
    ("minus infinity", {(0, 1): 0.5, (0, 2): -math.inf}, IV),
    ("NaN", {(0, 1): 0.5, (1, 1): math.nan}, IV),
    ("window of counts beyond 32 bits", {(0, 1): 0.5, (TOP, 1): 0.5}, OOM),
    ("window of remaining times beyond 32 bits", {(0, 1): 0.5, (0, TOP): 0.5}, OOM),
    ("dimension above the limit", {(0,) * 257: 1.0}, IV),
    ("dimension at the limit: built, then refused by the shape check", {(0,) * 256: 1.0}, IV),
    ("key of 100,000 elements", {tuple(range(100_000)): 1.0}, IV),
    ("nesting deeper than the limit", nested(300), IV),
]

class Entry(NamedTuple):
    kind: str
    where: str
    enter: Callable  # (instance, pmf) -> None
    read: Callable  # instance -> the pmf entered


SIMPLE_ENTRIES = [
    Entry("station", "service_duration_pmf", lambda s, v: setattr(s, "service_duration_pmf", v),
          lambda s: s.service_duration_pmf),
    Entry("exact", "number_of_arrivals_pmf", lambda s, v: setattr(s, "number_of_arrivals_pmf", v),
          lambda s: s.number_of_arrivals_pmf),
    Entry("network", "set_number_of_external_arrivals_at_node_pmf",
          lambda n, v: n.set_number_of_external_arrivals_at_node_pmf(1, v),
          lambda n: n.get_number_of_external_arrivals_at_node_pmf(1)),
    Entry("network", "set_service_duration_at_node_pmf", lambda n, v: n.set_service_duration_at_node_pmf(2, v),
          lambda n: n.get_service_duration_at_node_pmf(2)),
]

JOINT_ENTRIES = [
    Entry("station", "internal_state", lambda s, v: setattr(s, "internal_state", v), lambda s: s.internal_state),
    Entry("network", "internal_state element", lambda n, v: setattr(n, "internal_state", [{(1, 1): 1.0}, v]),
          lambda n: n.internal_state[1]),
]

# test_station.py already gives the station's internal_state this one.
STATION_COVERED = {"key of 100,000 elements"}


def pmf_cases(entries, bad):
    return [
        pytest.param(entry.kind, entry.enter, value, expected, id=f"{entry.kind}-{entry.where}-{label}")
        for entry in entries
        for label, value, expected in bad
        if not (entry.kind == "station" and label in STATION_COVERED)
    ]


@pytest.mark.parametrize(
    "kind, enter, value, expected", pmf_cases(SIMPLE_ENTRIES, SIMPLE_BAD) + pmf_cases(JOINT_ENTRIES, JOINT_BAD)
)
def test_bad_pmfs_are_refused(kind, enter, value, expected):
    refused(kind, lambda m: enter(m, value), expected)


# The largest windows that still fit: near misses of the refusals above.
TOP_SIMPLE = {TOP - 1: 0.25, TOP: 0.75}
TOP_JOINT = {(TOP - 1, TOP): 0.25, (TOP, TOP - 1): 0.75}


@pytest.mark.parametrize(
    "entry, value",
    [pytest.param(e, TOP_SIMPLE, id=f"{e.kind}-{e.where}") for e in SIMPLE_ENTRIES]
    + [pytest.param(e, TOP_JOINT, id=f"{e.kind}-{e.where}") for e in JOINT_ENTRIES],
)
def test_values_at_the_top_of_the_range_are_kept(entry, value):
    instance = KIND[entry.kind].busy()
    entry.enter(instance, value)
    assert entry.read(instance) == value


# ---- ints beyond 64 bits and floats wherever a method reads an int

STATION_CALLS = [("apply_observation_range", (0, 3))]  # the others' ints: test_station.py
EXACT_CALLS = [("apply_observation_range", (0, 3)), ("reset_with_number_of_entities_in_system", (2,))]
NETWORK_CALLS = [
    ("apply_observation_range_at_node", (1, 0, 3)),
    ("apply_observation_value_at_node", (1, 1)),
    ("reset_node_with_number_of_entities", (1, 2)),
    ("get_number_of_entities_at_node_pmf", (1,)),
    ("get_number_of_external_arrivals_at_node_pmf", (1,)),
    ("get_number_of_servers_at_node", (1,)),
    ("get_service_duration_at_node_pmf", (1,)),
    ("get_routing_probability", (1, 2)),
    ("set_number_of_external_arrivals_at_node_pmf", (1, {0: 1.0})),
    ("set_number_of_servers_at_node", (1, 2)),
    ("set_routing_probability", (1, 2, 0.5)),
    ("set_service_duration_at_node_pmf", (1, {2: 1.0})),
]


def argument_cases():
    cases = []
    for kind, calls in (("station", STATION_CALLS), ("network", NETWORK_CALLS), ("exact", EXACT_CALLS)):
        for method, good in calls:
            for i, arg in enumerate(good):
                if type(arg) is int:
                    bad = list(BEYOND_64_BITS) + [float(arg)]
                elif type(arg) is float:
                    bad = [2**1100]  # an int beyond the range of double
                else:
                    continue
                for value in bad:
                    args = good[:i] + (value,) + good[i + 1:]
                    cases.append(pytest.param(kind, method, args, id=f"{kind}-{method}-{args}"[:120]))
    return cases


@pytest.mark.parametrize("kind, method, args", argument_cases())
def test_ints_beyond_64_bits_and_floats_in_int_arguments(kind, method, args):
    refused(kind, lambda m: getattr(m, method)(*args), IV)


def test_node_count_beyond_64_bits():
    for count in BEYOND_64_BITS:
        with pytest.raises(hulvo.error) as caught:
            hulvo.StandardNetworkMultiserver(count)
        assert caught.value.args == (IV,)


@pytest.mark.parametrize(
    "kind, member",
    [("station", "number_of_servers"), ("station", "time"), ("network", "time"), ("exact", "number_of_servers"),
     ("exact", "time"), ("exact", "state_limit")],
)
@pytest.mark.parametrize("value", BEYOND_64_BITS)
def test_int_members_refuse_ints_beyond_64_bits(kind, member, value):
    refused(kind, lambda m: setattr(m, member, value), OverflowError)


# ---- counts that would leave the 32-bit range in a step


def network_inflow_past_the_top(n):
    # Node 0's two departures all go to node 1, which already holds TOP - 1.
    n.internal_state = [{(2, 1): 1.0}, {(TOP - 1, 1): 1.0}, {(0, 1): 1.0}]
    n.set_number_of_servers_at_node(0, 2)
    n.set_service_duration_at_node_pmf(0, {1: 1.0})
    n.set_number_of_servers_at_node(1, 0)
    n.set_number_of_external_arrivals_at_node_pmf(1, {0: 1.0})
    n.set_routing_probability(0, 1, 1.0)
    n.set_routing_probability(0, 2, 0.0)


def network_arrivals_past_the_top(n):
    n.internal_state = [{(1, 2): 1.0}] * 3
    n.set_number_of_external_arrivals_at_node_pmf(2, {TOP: 1.0})


def test_exact_step_past_the_top_count_is_out_of_memory():
    s = KIND["exact"].busy()
    s.number_of_arrivals_pmf = {TOP: 1.0}
    before = KIND["exact"].view(s)
    with pytest.raises(hulvo.error) as caught:
        s.step()
    assert caught.value.args == (OOM,)
    assert KIND["exact"].view(s) == before


@pytest.mark.parametrize("setup", [network_inflow_past_the_top, network_arrivals_past_the_top])
def test_network_step_past_the_top_count_is_out_of_memory(setup):
    n = busy_network()
    setup(n)
    before = network_view(n)
    with pytest.raises(hulvo.error) as caught:
        n.step()
    assert caught.value.args == (OOM,)
    assert network_view(n) == before


# ---- deleting what cannot be deleted


@pytest.mark.parametrize(
    "kind, name, error",
    [
        ("station", "current_memory_use", AttributeError),
        ("station", "peak_memory_use", AttributeError),
        ("network", "time", TypeError),
        ("network", "current_memory_use", AttributeError),
        ("network", "peak_memory_use", AttributeError),
        ("exact", "state_limit", TypeError),
        ("exact", "internal_state", TypeError),
        ("exact", "current_memory_use", AttributeError),
    ],
)
def test_deleting_members_is_refused_by_the_interpreter(kind, name, error):
    refused(kind, lambda m: delattr(m, name), error)


# ---- subclasses


class Ward(hulvo.StandardMultiserver):
    def __init__(self, servers=0):
        self.servers_wanted = servers
        self.number_of_servers = servers


class Plant(hulvo.StandardNetworkMultiserver):
    def __init__(self, nodes):
        self.nodes_wanted = nodes


class Clinic(hulvo.ExactMultiserver):
    def __init__(self, servers=0):
        self.number_of_servers = servers


class Refusing(hulvo.StandardMultiserver):
    def __init__(self):
        raise ValueError("refused by the subclass")


NODES = "Invalid number of nodes. The number of nodes must be strictly positive."
SUBCLASS_LIFECYCLES = {
    "station subclass": (lambda: Ward(servers=2).step(), None),
    "network subclass": (lambda: Plant(3).step(), None),
    # Creation sees the positional arguments meant for __init__ and refuses them.
    "station subclass refused by hulvo": (lambda: Ward(2), (hulvo.error, ("Expected 0 parameters",))),
    "network subclass refused by hulvo": (lambda: Plant(0), (hulvo.error, (NODES,))),
    "station subclass refused by its own __init__": (Refusing, (ValueError, ("refused by the subclass",))),
    "exact subclass": (lambda: Clinic(servers=2).step(), None),
    "exact subclass refused by hulvo": (lambda: Clinic(2), (hulvo.error, ("Expected 0 parameters",))),
}


@pytest.mark.parametrize("label", SUBCLASS_LIFECYCLES)
def test_subclass_instances_come_and_go_without_a_trace(label):
    lifecycle, expected = SUBCLASS_LIFECYCLES[label]

    def run(times):
        for _ in range(times):
            try:
                lifecycle()
            except Exception as error:
                assert (type(error), error.args) == expected
            else:
                assert expected is None

    run(50)
    gc.collect()
    classes = (Ward, Plant, Clinic, Refusing, hulvo.StandardMultiserver, hulvo.StandardNetworkMultiserver,
               hulvo.ExactMultiserver)
    counts = [sys.getrefcount(c) for c in classes]
    objects = len(gc.get_objects())
    run(2000)
    gc.collect()
    assert [sys.getrefcount(c) for c in classes] == counts
    assert len(gc.get_objects()) <= objects


# ---- the phase station's law, state, waiting room and abandonment

SERVICE = "Invalid service duration pmf. Service durations must be strictly positive."
PROBABILITY = "Invalid probability. Probabilities must be between 0 and 1."
ENTITIES = "Invalid number of entities. The number of entities must be nonnegative."
SERVERS = "Invalid number of servers. The number of servers must be nonnegative."
LIMIT = "State limit exceeded. The state would hold more states than state_limit."
PHASE_REFUSALS = {
    "law not a pair": (lambda s: setattr(s, "service_phases", [[1.0]]), IV),
    "law of three parts": (lambda s: setattr(s, "service_phases", ([1.0], [[0.5]], 1)), IV),
    "no phase": (lambda s: setattr(s, "service_phases", ([], [])), IV),
    "rows fewer than phases": (lambda s: setattr(s, "service_phases", ([0.5, 0.5], [[0.5, 0.0]])), IV),
    "row too short": (lambda s: setattr(s, "service_phases", ([0.5, 0.5], [[0.5], [0.1, 0.2]])), IV),
    "row not a list": (lambda s: setattr(s, "service_phases", ([1.0], [0.5])), IV),
    "NaN start": (lambda s: setattr(s, "service_phases", ([math.nan], [[0.5]])), IV),
    "NaN move": (lambda s: setattr(s, "service_phases", ([1.0], [[math.nan]])), IV),
    "infinite move": (lambda s: setattr(s, "service_phases", ([1.0], [[math.inf]])), IV),
    "negative start": (lambda s: setattr(s, "service_phases", ([1.5, -0.5], [[0.5, 0.0], [0.0, 0.5]])), IV),
    "negative move": (lambda s: setattr(s, "service_phases", ([1.0], [[-0.1]])), IV),
    "row above 1": (lambda s: setattr(s, "service_phases", ([0.5, 0.5], [[0.5, 0.6], [0.0, 0.5]])), IV),
    "start above 1": (lambda s: setattr(s, "service_phases", ([0.7, 0.5], [[0.5, 0.0], [0.0, 0.5]])), IV),
    "string entry": (lambda s: setattr(s, "service_phases", (["1"], [[0.5]])), IV),
    "zero steps": (lambda s: setattr(s, "service_phases", ([0.5, 0.3], [[0.5, 0.0], [0.0, 0.5]])), SERVICE),
    "never ends": (lambda s: setattr(s, "service_phases", ([0.5, 0.5], [[0.5, 0.0], [0.0, 1.0]])), SERVICE),
    "trapped in a cycle": (
        lambda s: setattr(s, "service_phases", ([1.0, 0.0, 0.0], [[0.5, 0.0, 0.0], [0.0, 0.0, 1.0], [0.0, 1.0, 0.0]])),
        SERVICE),
    "state key of other phases": (lambda s: setattr(s, "internal_state", {(2, (1, 0, 0)): 1.0}), IV),
    "more busy than present": (lambda s: setattr(s, "internal_state", {(1, (1, 1)): 1.0}), IV),
    "negative phase count": (lambda s: setattr(s, "internal_state", {(3, (2, -1)): 1.0}), IV),
    "phase counts as a list": (lambda s: setattr(s, "internal_state", {(3, (1.0, 1)): 1.0}), IV),
    "state weight NaN": (lambda s: setattr(s, "internal_state", {(3, (1, 1)): math.nan}), IV),
    "state of zeros": (lambda s: setattr(s, "internal_state", {(3, (1, 1)): 0.0}), "Empty pmf"),
    "empty state": (lambda s: setattr(s, "internal_state", {}), "Empty dictionary"),
    "state beyond the limit": (lambda s: setattr(s, "internal_state", {(3, (1, 1)): 0.5, (2, (2, 0)): 0.5}), LIMIT,
                               lambda s: setattr(s, "state_limit", 1)),
    "abandonment above 1": (lambda s: setattr(s, "abandonment_probability", 1.5), PROBABILITY),
    "abandonment negative": (lambda s: setattr(s, "abandonment_probability", -0.1), PROBABILITY),
    "abandonment NaN": (lambda s: setattr(s, "abandonment_probability", math.nan), PROBABILITY),
    "abandonment a string": (lambda s: setattr(s, "abandonment_probability", "0.5"), IV),
    "capacity below -1": (lambda s: setattr(s, "capacity", -2), OverflowError),
    "capacity beyond 64 bits": (lambda s: setattr(s, "capacity", 2**64), OverflowError),
    "capacity a float": (lambda s: setattr(s, "capacity", 3.0), TypeError),
    "capacity deleted": (lambda s: delattr(s, "capacity"), TypeError),
    "reset to a negative count": (lambda s: s.reset_with_number_of_entities_in_system(-1), ENTITIES),
    "step with negative servers": (lambda s: s.step(), SERVERS, lambda s: setattr(s, "number_of_servers", -1)),
    "step with a zero-step service": (lambda s: s.step(), SERVICE,
                                      lambda s: setattr(s, "service_duration_pmf", {0: 0.5, 2: 0.5})),
    "reset with a zero-step service": (lambda s: s.reset_with_number_of_entities_in_system(2), SERVICE,
                                       lambda s: setattr(s, "service_duration_pmf", {0: 0.5, 2: 0.5})),
    "step beyond the limit": (lambda s: s.step(), LIMIT, lambda s: setattr(s, "state_limit", 3)),
    "step with servers in a phase the law lacks": (lambda s: s.step(), IV,
                                                   lambda s: setattr(s, "service_phases", ([1.0], [[0.5]]))),
    "reset beyond the limit": (lambda s: s.reset_with_number_of_entities_in_system(2), LIMIT,
                               lambda s: setattr(s, "state_limit", 1)),
    "impossible observation": (lambda s: s.apply_observation_value(40), "Empty pmf"),
    "step with an argument": (lambda s: s.step(1), "Expected 0 parameters"),
}


# ---- the exact station's waiting room and abandonment: the phase station's rules and texts

WAITING_ROOM_REFUSALS = {label: PHASE_REFUSALS[label] for label in PHASE_REFUSALS
                         if label.startswith(("abandonment", "capacity"))}
WAITING_ROOM_REFUSALS["step beyond the limit"] = (lambda s: s.step(), LIMIT, lambda s: setattr(s, "state_limit", 3))
WAITING_ROOM_REFUSALS["step with negative servers"] = PHASE_REFUSALS["step with negative servers"]


REFUSALS = {"phase": PHASE_REFUSALS, "exact_room": WAITING_ROOM_REFUSALS}


@pytest.mark.parametrize("kind,label", [(kind, label) for kind, table in REFUSALS.items() for label in table])
def test_phase_and_waiting_room_refusals_change_nothing(kind, label):
    action, expected, *setup = REFUSALS[kind][label]
    refusing = KIND[kind]
    if setup:
        def busy():
            instance = KIND[kind].busy()
            setup[0](instance)
            return instance

        refusing = refusing._replace(busy=busy)
    refused_by(refusing, action, expected)
