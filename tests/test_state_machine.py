"""Property-based stateful tests: the stations and networks driven by random sequences
of good and bad calls (odd pmf dicts, ints beyond 64 bits, NaN and infinities,
observations outside the support, negative servers, wrong argument counts,
mark and restore, steps, deleted properties).

After every call: a refusal is hulvo.error with a text of the catalogue, or
the interpreter's own documented error (TypeError for deleting a property or
giving an int member a non-int, OverflowError for an int member given an int
beyond 64 bits, AttributeError for the read-only counters), and it changes
nothing readable; an accepted pmf reads back normalised; restore() brings back
what mark() saw; after every rule `peak_memory_use` has not fallen and is not
below `current_memory_use`, and every readable pmf sums to 1 within 1e-12.

CI runs a fixed seed and a bounded number of examples. For a long run:
    HULVO_FUZZ_EXAMPLES=20000 python3 -m pytest tests/test_state_machine.py
(HULVO_FUZZ_SEED=<int> picks another sequence of examples.)
"""
import math
import os
import warnings

import hypothesis.strategies as st
from hypothesis import HealthCheck, seed, settings
from hypothesis.stateful import RuleBasedStateMachine, invariant, rule

import hulvo
from conftest import nested
from model_views import KINDS, is_catalogue_error, sums_to_one

TOP = 2**31 - 1
EXAMPLES = int(os.environ.get("HULVO_FUZZ_EXAMPLES", "300"))
SEED = os.environ.get("HULVO_FUZZ_SEED")


def wrap32(value):
    """An int member's or argument's value: its low 32 bits, signed."""
    return (int(value) + 2**31) % 2**32 - 2**31


# ---- values (good ones weighted up, so that calls are often accepted and
# the instances get somewhere)


def weighted(*pairs):
    """one_of with weights: pairs of (times, strategy)."""
    return st.one_of(*[strategy for times, strategy in pairs for _ in range(times)])


ODD_INTS = st.sampled_from(
    [-1, -(2**31), TOP, TOP - 1, 2**31, 2**32 + 1, 2**63 - 1, -(2**63), 2**64, -(2**64) - 1, 2**100, True, False]
)
# Servers stay few, since a state may hold TOP entities and a step's cost
# grows with the busy servers; node counts stay small, since the routing
# matrix grows with their square. Both are work asked for, not bad input.
MAX_SERVERS = 64
SMALL = st.integers(-2, 6)
INTS = weighted((3, SMALL), (1, ODD_INTS))
JUNK = st.sampled_from([None, 1.5, 2.0, math.nan, math.inf, -math.inf, "1", b"1", [], (), object()])
SERVERS = weighted((4, st.integers(0, 4)), (1, ODD_INTS.filter(lambda v: wrap32(v) <= MAX_SERVERS)), (1, JUNK))
GOOD_WEIGHT = st.floats(1e-3, 1.0)
PROBABILITY = weighted(
    (4, GOOD_WEIGHT),
    (1, st.sampled_from([0, 1, 2, 0.0, -0.5, 2.0, 1e-300, 5e-324, math.nan, math.inf, -math.inf, 2**1100, "p", None])),
)
ODD_KEYS = st.sampled_from([-1, TOP, TOP - 1, 2**64, -(2**65), 1.0, 2.5, None, "k", True, (1, 1)])
SIMPLE_KEY = weighted((6, st.integers(0, 6)), (1, ODD_KEYS))
ELEMENT = weighted((6, st.integers(0, 5)), (1, ODD_KEYS))
PAIR = st.tuples(st.integers(0, 5), st.integers(1, 4))
JOINT_KEY = weighted(
    (6, PAIR),
    (1, st.tuples(ELEMENT, ELEMENT)),
    (1, st.sampled_from([(), (0,), (0, 1, 2), (0, 0), (1, 0)])),
    (1, SIMPLE_KEY),
)
GOOD_SIMPLE = st.dictionaries(st.integers(0, 6), GOOD_WEIGHT, min_size=1, max_size=4)
GOOD_SERVICE = st.dictionaries(st.integers(1, 6), GOOD_WEIGHT, min_size=1, max_size=3)
GOOD_JOINT = st.dictionaries(PAIR, GOOD_WEIGHT, min_size=1, max_size=5)
SIMPLE_PMF = weighted((2, GOOD_SIMPLE), (1, GOOD_SERVICE), (2, st.dictionaries(SIMPLE_KEY, PROBABILITY, max_size=5)))
JOINT_PMF = weighted((3, GOOD_JOINT), (2, st.dictionaries(JOINT_KEY, PROBABILITY, max_size=5)))


PMF = weighted(
    (4, SIMPLE_PMF),
    (3, JOINT_PMF),
    (1, st.one_of(st.tuples(SIMPLE_PMF), st.lists(SIMPLE_PMF, max_size=2), st.just(nested(300)), JUNK)),
)
ARGUMENT = weighted((4, INTS), (1, JUNK), (1, SIMPLE_PMF))
ARGUMENTS = st.lists(ARGUMENT, max_size=4)
NODE = weighted((6, st.integers(0, 2)), (1, st.integers(-1, 4)), (1, ODD_INTS), (1, JUNK))


def normalised(given):
    """What an accepted pmf dict reads back as: weights above 1 count as 1,
    those of 0 or less are dropped, the rest divided by their total, and a
    quotient that underflows to 0 is not read back."""
    weights = {k: min(1.0, float(w)) for k, w in given.items() if float(w) > 0}
    total = math.fsum(weights.values())
    return {k: w / total for k, w in weights.items() if w / total > 0}


def same_pmf(read, given):
    expected = normalised(given)
    return read.keys() == expected.keys() and all(
        math.isclose(read[k], expected[k], rel_tol=1e-12, abs_tol=1e-300) for k in read
    )


FUZZ = settings(
    max_examples=EXAMPLES,
    stateful_step_count=30,
    deadline=None,
    database=None,
    derandomize=SEED is None,
    suppress_health_check=list(HealthCheck),
)


def as_test(machine):
    if SEED is not None:
        seed(int(SEED))(machine)
    machine.TestCase.settings = FUZZ
    return machine.TestCase


# ---- the machines


KIND = {kind.name: kind for kind in KINDS}


class ModelMachine(RuleBasedStateMachine):
    """What every machine shares; subclasses give the type's entry of KINDS, its
    methods and attributes."""

    methods = ()
    properties = ()
    int_members = ()
    read_only = ("current_memory_use", "peak_memory_use")

    def __init__(self):
        super().__init__()
        self.model = self.kind.make()
        self.peak = self.model.peak_memory_use
        self.marked = None  # the view at the last mark(), memory counter aside

    def attempt(self, action, allowed=()):
        """Runs the action; True when accepted. A refusal must be a catalogue
        error or one of `allowed`, and must change nothing readable."""
        before = self.kind.view(self.model)
        try:
            with warnings.catch_warnings():
                # An int member given an int beyond 32 bits keeps its low bits, with a warning.
                warnings.simplefilter("ignore", RuntimeWarning)
                action()
        except hulvo.error as error:
            assert is_catalogue_error(error), error.args
        except allowed:
            pass
        else:
            return True
        assert self.kind.view(self.model) == before, "a refused call changed the instance"
        return False

    def call(self, name, args):
        time = self.model.time
        if not self.attempt(lambda: getattr(self.model, name)(*args)):
            return False
        if name == "step":
            assert self.model.time == wrap32(time + 1)
        elif name == "mark":
            self.marked = self.restorable(self.kind.view(self.model))
        elif name == "restore" and self.marked is not None:
            assert self.restorable(self.kind.view(self.model)) == self.marked
        return True

    @rule(data=st.data())
    def any_method(self, data):
        name = data.draw(st.sampled_from(self.methods))
        self.call(name, data.draw(ARGUMENTS))

    @rule(args=weighted((3, st.just([])), (1, ARGUMENTS)))
    def step(self, args):
        self.call("step", args)

    @rule(args=weighted((2, st.just([])), (1, ARGUMENTS)))
    def mark(self, args):
        self.call("mark", args)

    @rule(args=weighted((2, st.just([])), (1, ARGUMENTS)))
    def restore(self, args):
        self.call("restore", args)

    @rule(data=st.data(), value=st.one_of(INTS, JUNK))
    def set_int_member(self, data, value):
        member = data.draw(st.sampled_from(self.int_members))
        if member == "number_of_servers":
            value = data.draw(SERVERS)
        if self.attempt(lambda: setattr(self.model, member, value), (TypeError, OverflowError)):
            assert getattr(self.model, member) == wrap32(value)

    @rule(data=st.data(), value=INTS)
    def set_read_only_member(self, data, value):
        member = data.draw(st.sampled_from(self.read_only))
        assert not self.attempt(lambda: setattr(self.model, member, value), (AttributeError,))

    @rule(data=st.data())
    def delete(self, data):
        name = data.draw(st.sampled_from(self.properties + self.int_members + self.read_only))
        assert not self.attempt(lambda: delattr(self.model, name), (TypeError, AttributeError))

    @invariant()
    def memory_counters(self):
        model = self.model
        assert model.peak_memory_use >= self.peak
        assert model.peak_memory_use >= model.current_memory_use
        self.peak = model.peak_memory_use

    @invariant()
    def every_pmf_sums_to_one(self):
        for pmf in self.kind.pmfs(self.model):
            assert sums_to_one(pmf), pmf


class StationMachine(ModelMachine):
    kind = KIND["station"]
    restorable = staticmethod(lambda view: view[:-1])  # all but the memory counter
    methods = ("step", "apply_observation_range", "apply_observation_value", "mark", "restore",
               "get_number_of_entities_in_system_pmf", "reset_with_number_of_entities_in_system")
    properties = ("number_of_arrivals_pmf", "service_duration_pmf", "internal_state")
    int_members = ("number_of_servers", "time")

    @rule(data=st.data(), value=PMF)
    def set_pmf(self, data, value):
        name = data.draw(st.sampled_from(self.properties))
        if self.attempt(lambda: setattr(self.model, name, value)):
            assert same_pmf(getattr(self.model, name), value)

    @rule(low=INTS, high=INTS)
    def observe_range(self, low, high):
        self.call("apply_observation_range", [low, high])

    @rule(value=INTS)
    def observe_value(self, value):
        self.call("apply_observation_value", [value])

    @rule(k=INTS)
    def reset(self, k):
        if self.call("reset_with_number_of_entities_in_system", [k]):
            assert {n for n, _ in self.model.internal_state} == {wrap32(k)}

    @rule()
    def marginal_agrees_with_the_state(self):
        marginal = {}
        for (n, _), p in self.model.internal_state.items():
            marginal[n] = marginal.get(n, 0.0) + p
        read = self.model.get_number_of_entities_in_system_pmf()
        assert read.keys() == marginal.keys()
        assert all(math.isclose(read[n], marginal[n], rel_tol=1e-12, abs_tol=1e-300) for n in read)


class NetworkMachine(ModelMachine):
    kind = KIND["network"]
    # Nodes, time, parameters and the states of the nodes: a longer
    # internal_state keeps its extra elements through mark and restore.
    restorable = staticmethod(lambda view: view[:6] + (view[6][: view[0]],))
    methods = ("step", "apply_observation_range_at_node", "apply_observation_value_at_node", "mark", "restore",
               "get_number_of_entities_at_node_pmf", "get_number_of_external_arrivals_at_node_pmf",
               "get_number_of_nodes", "get_number_of_servers_at_node", "get_routing_probability",
               "get_service_duration_at_node_pmf", "set_number_of_external_arrivals_at_node_pmf",
               "set_routing_probability", "set_service_duration_at_node_pmf",
               "reset_node_with_number_of_entities")  # servers: set_servers, which bounds them
    properties = ("internal_state",)
    int_members = ("time",)

    @rule(value=weighted((3, st.lists(JOINT_PMF, min_size=1, max_size=4)), (1, st.lists(PMF, max_size=3)), (1, PMF)))
    def set_internal_state(self, value):
        if self.attempt(lambda: setattr(self.model, "internal_state", value)):
            read = self.model.internal_state
            assert len(read) == len(value) and all(same_pmf(r, v) for r, v in zip(read, value))

    NODE_PMFS = [
        ("set_number_of_external_arrivals_at_node_pmf", "get_number_of_external_arrivals_at_node_pmf"),
        ("set_service_duration_at_node_pmf", "get_service_duration_at_node_pmf"),
    ]

    @rule(node=NODE, value=weighted((3, SIMPLE_PMF), (1, PMF)), accessors=st.sampled_from(NODE_PMFS))
    def set_node_pmf(self, node, value, accessors):
        setter, getter = accessors
        if self.call(setter, [node, value]):
            assert same_pmf(getattr(self.model, getter)(node), value)

    @rule(node=NODE, count=SERVERS)
    def set_servers(self, node, count):
        if self.call("set_number_of_servers_at_node", [node, count]):
            assert self.model.get_number_of_servers_at_node(node) == wrap32(count)

    @rule(source=NODE, destination=NODE, probability=weighted((3, st.floats(0, 0.4)), (1, PROBABILITY)))
    def set_routing(self, source, destination, probability):
        if self.call("set_routing_probability", [source, destination, probability]):
            assert self.model.get_routing_probability(source, destination) == float(probability)

    @rule(node=NODE, low=INTS, high=INTS)
    def observe_range(self, node, low, high):
        self.call("apply_observation_range_at_node", [node, low, high])

    @rule(node=NODE, number=INTS)
    def reset(self, node, number):
        self.call("reset_node_with_number_of_entities", [node, number])

    @rule(args=st.lists(st.one_of(st.integers(-1, 4), JUNK, ODD_INTS.filter(lambda v: v < 2**15)), max_size=2))
    def construct(self, args):
        # Node counts stay small: the routing matrix grows with their square.
        try:
            model = hulvo.StandardNetworkMultiserver(*args)
        except hulvo.error as error:
            assert is_catalogue_error(error), error.args
            return
        self.model, self.peak, self.marked = model, model.peak_memory_use, None


CLOCK_KEY = st.integers(0, 5).flatmap(
    lambda n: st.tuples(st.just(n), st.lists(st.integers(1, 5), max_size=min(n, 3)).map(tuple)))
ODD_CLOCK_KEY = st.sampled_from([(1, (0,)), (1, (1, 1)), (-1, ()), (2, (1, -2)), (2, "1"), (2,), 3, (2, (1.0,)),
                                 (TOP, ()), (2, (2**64,)), (1, (TOP,))])
CLOCK_STATE = weighted(
    (4, st.dictionaries(CLOCK_KEY, GOOD_WEIGHT, min_size=1, max_size=5)),
    (1, st.dictionaries(weighted((4, CLOCK_KEY), (1, ODD_CLOCK_KEY)), PROBABILITY, max_size=4)),
    (1, JOINT_PMF),
)


class ExactMachine(StationMachine):
    kind = KIND["exact"]
    # All but the state limit (a setting, not saved) and the memory counter.
    restorable = staticmethod(lambda view: view[:2] + view[3:-1])
    int_members = ("number_of_servers", "time", "state_limit")

    @rule(value=CLOCK_STATE)
    def set_clock_state(self, value):
        if self.attempt(lambda: setattr(self.model, "internal_state", value)):
            merged = {}
            for key, w in value.items():
                if float(w) > 0:
                    key = (key[0], tuple(sorted(key[1])))
                    merged[key] = merged.get(key, 0.0) + min(1.0, float(w))
            assert same_pmf(self.model.internal_state, merged)


JOINT_CLOCK_STATE = weighted(
    (4, st.dictionaries(st.tuples(CLOCK_KEY, CLOCK_KEY, CLOCK_KEY), GOOD_WEIGHT, min_size=1, max_size=5)),
    (1, st.dictionaries(st.tuples(CLOCK_KEY, weighted((4, CLOCK_KEY), (1, ODD_CLOCK_KEY))), PROBABILITY, max_size=3)),
    (1, CLOCK_STATE),
)
# A joint state grows as the product of the nodes': a small limit keeps
# every step of a run short (a refusal is one more outcome to check).
EXACT_NETWORK_LIMIT = 5000


class ExactNetworkMachine(NetworkMachine):
    kind = KIND["exact_network"]
    # All but the state limit (a setting, not saved) and the memory counter.
    restorable = staticmethod(lambda view: view[:2] + view[3:-1])

    def __init__(self):
        super().__init__()
        self.model.state_limit = EXACT_NETWORK_LIMIT

    @rule(value=JOINT_CLOCK_STATE)
    def set_internal_state(self, value):
        if self.attempt(lambda: setattr(self.model, "internal_state", value)):
            merged = {}
            for key, w in value.items():
                if float(w) > 0:
                    key = tuple((n, tuple(sorted(clocks))) for n, clocks in key)
                    merged[key] = merged.get(key, 0.0) + min(1.0, float(w))
            assert same_pmf(self.model.internal_state, merged)

    @rule(limit=st.one_of(st.integers(0, EXACT_NETWORK_LIMIT), INTS, JUNK))
    def set_state_limit(self, limit):
        if self.attempt(lambda: setattr(self.model, "state_limit", limit), (TypeError, OverflowError)):
            assert self.model.state_limit == limit
        self.model.state_limit = min(self.model.state_limit, EXACT_NETWORK_LIMIT)

    @rule(nodes=st.lists(weighted((6, st.integers(0, 2)), (1, INTS), (1, JUNK)), max_size=4))
    def joint_counts(self, nodes):
        if self.attempt(lambda: self.model.get_joint_number_of_entities_pmf(nodes)):
            assert sums_to_one(self.model.get_joint_number_of_entities_pmf(nodes))

    @rule(count=st.integers(1, 3))
    def construct(self, count):
        self.model = hulvo.ExactNetworkMultiserver(count)
        self.model.state_limit = EXACT_NETWORK_LIMIT
        self.peak, self.marked = self.model.peak_memory_use, None


TestStation = as_test(StationMachine)
TestExact = as_test(ExactMachine)
TestNetwork = as_test(NetworkMachine)
TestExactNetwork = as_test(ExactNetworkMachine)
