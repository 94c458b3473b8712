"""Allocation failure at every allocation of every operation.

hulvo's arena blocks and scratch memory come from the interpreter's raw
allocator, so `_testcapi.set_nomemory(k, stop)` makes them fail on demand,
together with the interpreter's own allocations (argument tuples, result
dicts, exception objects, traceback entries). Each operation is walked two
ways, k = 0, 1, 2, ... until it runs as it does without failures:

* persistent: allocation k and every later one fail (stop = 0). Nothing can
  be allocated on the failure path either, so cleanup that needs memory would
  show.
* single: allocation k fails alone (stop = k + 1); everything around it works,
  so the error that reaches the script is the one its failure produced.

Every attempt must end in one of:

* the operation's own outcome (success, or its usual catalogue error), with
  exactly the state that outcome gives without failures;
* hulvo.error("Out of memory"): one of hulvo's own allocations failed;
* MemoryError, raised by the interpreter itself: an allocation of the
  interpreter's failed (the instance in the type's allocation slot, a result
  dict, int or float, the text or object of hulvo's error, a traceback
  entry). hulvo passes the interpreter's error on unchanged; in the
  persistent walk this is what every failure becomes, since not even hulvo's
  message can be made.

Anything else (a SystemError for an error return without an exception, a
message outside the catalogue, hulvo.error without its text) is a fault. After
a failure, with the hooks removed: every readable value and
`current_memory_use` equal what they were before the call, and the same
operation then gives the same result as on an untouched instance.
"""
import functools
import gc
import inspect
import sys
import tracemalloc
from typing import Callable, NamedTuple

import _testcapi
import pytest

import hulvo
from model_views import KINDS, OUT_OF_MEMORY, Kind, is_catalogue_error

LIMIT = 5000  # no operation here makes nearly this many allocations


def attempt(call, start, stop):
    """(result, exception) of call() with allocations from `start` failing."""
    # This frame's traceback entry then needs no frame object to be made:
    # CPython 3.11 loses the error (SystemError) when that allocation fails.
    sys._getframe()
    _testcapi.set_nomemory(start, stop)
    try:
        result = call()
    except BaseException as error:  # MemoryError is one of the outcomes
        _testcapi.remove_mem_hooks()
        return None, without_tracebacks(error)
    finally:
        _testcapi.remove_mem_hooks()
    return result, None


def without_tracebacks(error):
    """The tracebacks hold this module's frames, which hold the error: the
    cycles would keep MemoryError instances from the interpreter's small
    reserve of them, and with that reserve empty and memory failing, CPython
    aborts ("Cannot recover from MemoryErrors while normalizing exceptions")."""
    link = error
    while link is not None:
        link.__traceback__ = None
        link = link.__context__
    return error


def outcome(call):
    """(result, error args) of a call that runs without failures."""
    try:
        return call(), None
    except hulvo.error as error:
        return None, error.args


def is_failure(error):
    """The two errors an allocation failure may end a call with."""
    return type(error) is MemoryError or (type(error) is hulvo.error and error.args == (OUT_OF_MEMORY,))


KIND = {kind.name: kind for kind in KINDS}


class Case(NamedTuple):
    kind: Kind
    name: str
    call: Callable  # a busy instance -> the call to make, a callable without Python frames


def cases(kind, table):
    return [Case(KIND[kind], name, call) for name, call in table]


P = functools.partial
# What both single-station types offer.
SINGLE_STATION = [
    ("step", lambda s: s.step),
    ("apply_observation_range", lambda s: P(s.apply_observation_range, 1, 4)),
    ("apply_observation_value", lambda s: P(s.apply_observation_value, 2)),
    ("reset", lambda s: P(s.reset_with_number_of_entities_in_system, 3)),
    ("mark", lambda s: s.mark),
    ("restore", lambda s: s.restore),
    ("get_number_of_entities_in_system_pmf", lambda s: s.get_number_of_entities_in_system_pmf),
    ("get internal_state", lambda s: P(getattr, s, "internal_state")),
]
STATION_CASES = cases("station", SINGLE_STATION + [
    ("get number_of_arrivals_pmf", lambda s: P(getattr, s, "number_of_arrivals_pmf")),
    ("set number_of_arrivals_pmf", lambda s: P(setattr, s, "number_of_arrivals_pmf", {0: 0.2, 2: 0.8})),
    ("set service_duration_pmf", lambda s: P(setattr, s, "service_duration_pmf", {1: 0.5, 3: 0.5})),
    ("set internal_state", lambda s: P(setattr, s, "internal_state", {(0, 1): 0.5, (2, 1): 0.25, (2, 3): 0.25})),
    # Error paths under failure: the call fails anyway, with its own message.
    ("step with an argument", lambda s: P(s.step, 1)),
    ("refused pmf", lambda s: P(setattr, s, "number_of_arrivals_pmf", {0: 0.5, 1: "x"})),
    ("impossible observation", lambda s: P(s.apply_observation_value, 40)),
    ("refused reset", lambda s: P(s.reset_with_number_of_entities_in_system, -1)),
    # Deep records, refused by the shape check after they were built.
    ("refused joint pmf of 12 dimensions", lambda s: P(setattr, s, "internal_state", {(1,) * 12: 1.0, (0,) * 12: 1.0})),
    ("refused compound pmf", lambda s: P(setattr, s, "service_duration_pmf", ({1: 1.0}, ({2: 1.0}, {3: 1.0})))),
])


EXACT_CASES = cases("exact", SINGLE_STATION + [
    ("set service_duration_pmf", lambda s: P(setattr, s, "service_duration_pmf", {1: 0.5, 3: 0.5})),
    ("set internal_state", lambda s: P(setattr, s, "internal_state", {(0, ()): 0.5, (2, (3, 1)): 0.25, (3, (2,)): 0.25})),
    ("refused internal_state", lambda s: P(setattr, s, "internal_state", {(0, ()): 0.5, (1, (1, 1)): 0.5})),
    ("impossible observation", lambda s: P(s.apply_observation_value, 40)),
])


# A waiting room and abandonment: their stages of the step, the readings.
WAITING_ROOM = [
    ("get_number_lost_pmf", lambda s: s.get_number_lost_pmf),
    ("get_number_abandoned_pmf", lambda s: s.get_number_abandoned_pmf),
]
EXACT_ROOM_CASES = cases("exact_room", SINGLE_STATION + WAITING_ROOM)


PHASE_CASES = cases("phase", SINGLE_STATION + WAITING_ROOM + [
    ("set service_phases", lambda s: P(setattr, s, "service_phases", ([0.5, 0.5], [[0.5, 0.1], [0.0, 0.2]]))),
    ("set service_duration_pmf", lambda s: P(setattr, s, "service_duration_pmf", {1: 0.5, 3: 0.5})),
    ("get service_phases", lambda s: P(getattr, s, "service_phases")),
    ("get service_duration_pmf", lambda s: P(getattr, s, "service_duration_pmf")),
    ("set internal_state", lambda s: P(setattr, s, "internal_state", {(0, (0, 0)): 0.5, (3, (1, 1)): 0.5})),
    ("refused internal_state", lambda s: P(setattr, s, "internal_state", {(0, (0, 0)): 0.5, (1, (1, 1)): 0.5})),
    ("impossible observation", lambda s: P(s.apply_observation_value, 40)),
])


# What both network types offer.
NETWORK = [
    ("step", lambda n: n.step),
    ("apply_observation_range_at_node", lambda n: P(n.apply_observation_range_at_node, 1, 1, 3)),
    ("apply_observation_value_at_node", lambda n: P(n.apply_observation_value_at_node, 0, 1)),
    ("reset_node", lambda n: P(n.reset_node_with_number_of_entities, 2, 3)),
    ("mark", lambda n: n.mark),
    ("restore", lambda n: n.restore),
    ("get_number_of_entities_at_node_pmf", lambda n: P(n.get_number_of_entities_at_node_pmf, 1)),
    ("get internal_state", lambda n: P(getattr, n, "internal_state")),
    ("set_service_duration_at_node_pmf", lambda n: P(n.set_service_duration_at_node_pmf, 0, {2: 0.5, 5: 0.5})),
    ("step with an argument", lambda n: P(n.step, 1)),
]
NETWORK_CASES = cases("network", NETWORK + [
    ("get_service_duration_at_node_pmf", lambda n: P(n.get_service_duration_at_node_pmf, 2)),
    ("get_routing_probability", lambda n: P(n.get_routing_probability, 1, 2)),
    ("set_number_of_external_arrivals_at_node_pmf",
     lambda n: P(n.set_number_of_external_arrivals_at_node_pmf, 1, {0: 0.5, 3: 0.5})),
    ("set_number_of_servers_at_node", lambda n: P(n.set_number_of_servers_at_node, 2, 4)),
    ("set_routing_probability", lambda n: P(n.set_routing_probability, 1, 0, 0.25)),
    ("set internal_state",
     lambda n: P(setattr, n, "internal_state", [{(0, 1): 1.0}, {(1, 1): 0.5, (2, 2): 0.5}, {(3, 1): 1.0}])),
    ("refused pmf", lambda n: P(n.set_service_duration_at_node_pmf, 0, {0: 0.5, 1: 0.5})),
])

EXACT_NETWORK_CASES = cases("exact_network", NETWORK + [
    ("get_joint_number_of_entities_pmf", lambda n: P(n.get_joint_number_of_entities_pmf, [2, 0])),
    ("set internal_state",
     lambda n: P(setattr, n, "internal_state", {((0, ()), (2, (1, 3)), (1, ())): 0.5, ((1, (2,)), (0, ()), (0, ())): 0.5})),
    ("refused internal_state", lambda n: P(setattr, n, "internal_state", {((0, ()), (0, ())): 1.0})),
    ("impossible observation", lambda n: P(n.apply_observation_value_at_node, 1, 40)),
])

CASES = STATION_CASES + NETWORK_CASES + EXACT_CASES + EXACT_ROOM_CASES + PHASE_CASES + EXACT_NETWORK_CASES


class Expected(NamedTuple):
    """What the call does on a busy instance without failures."""
    outcome: tuple  # (result, error args)
    view: tuple  # the instance afterwards


def expectation(case):
    instance = case.kind.busy()
    return Expected(outcome(case.call(instance)), case.kind.view(instance))


def check_attempt(case, start, stop, expected):
    """One attempt on a fresh instance; True when it ran as without failures."""
    instance = case.kind.busy()
    before = case.kind.view(instance)
    result, error = attempt(case.call(instance), start, stop)
    if error is None or (type(error) is hulvo.error and error.args == expected.outcome[1]):
        assert (result, error.args if error else None) == expected.outcome, f"k={start}"
        assert case.kind.view(instance) == expected.view, f"k={start}: state differs from a run without failures"
        return True
    assert is_failure(error), f"k={start}: {error!r}"
    assert case.kind.view(instance) == before, f"k={start}: a failed call changed the instance"
    assert instance.peak_memory_use >= instance.current_memory_use
    # Still usable: the same call now does what it does on an untouched
    # instance, and the instance steps on from there.
    assert outcome(case.call(instance)) == expected.outcome
    assert case.kind.view(instance) == expected.view
    instance.step()
    return False


def walk(check):
    """check(k, stop) for every allocation k: first persistent failures until
    the call runs as without failures, then each of those allocations alone."""
    for allocations in range(LIMIT):
        if check(allocations, 0):
            break
    else:
        pytest.fail(f"still failing after {LIMIT} allocations")
    for k in range(allocations + 1):
        check(k, k + 1)


@pytest.mark.parametrize("case", CASES, ids=lambda c: f"{c.kind.name}-{c.name}")
def test_every_allocation_of_an_operation_can_fail(case):
    expected = expectation(case)
    walk(lambda k, stop: check_attempt(case, k, stop, expected))


@pytest.mark.parametrize("kind", KINDS, ids=lambda k: k.name)
def test_creation_under_failure_gives_a_complete_instance_or_an_error(kind):
    expected = kind.view(kind.make())

    def check(k, stop):
        instance, error = attempt(kind.make, k, stop)
        if error is None:
            assert kind.view(instance) == expected, f"k={k}"
            return True
        assert is_failure(error), f"k={k}: {error!r}"
        return False

    walk(check)


@pytest.mark.parametrize("kind", KINDS, ids=lambda k: k.name)
def test_mark_and_restore_need_no_memory(kind):
    instance = kind.make()
    instance.step()
    for call in (instance.mark, instance.restore):
        assert attempt(call, 0, 0) == (None, None)


def test_failure_paths_give_back_all_their_memory():
    """Everything allocated during the failing calls, hulvo's arena blocks and
    scratch memory included (they come from the raw allocator, which
    tracemalloc traces), is freed once the instances are gone. A scratch
    array, accumulator or block that a failure path forgot would remain,
    charged to the line of the call."""

    def walk_all():
        for case in CASES:
            expected = expectation(case)
            walk(lambda k, stop: check_attempt(case, k, stop, expected))
        gc.collect()

    walk_all()  # the interpreter's free lists fill here, not during the trace
    lines, first = inspect.getsourcelines(attempt)
    call_line = first + next(i for i, line in enumerate(lines) if "result = call()" in line)
    tracemalloc.start(1)
    try:
        walk_all()
        left = tracemalloc.take_snapshot().filter_traces([tracemalloc.Filter(True, __file__, call_line)])
    finally:
        tracemalloc.stop()
    assert left.statistics("lineno") == []


CONSTRUCTION = {
    "station": (hulvo.StandardMultiserver, ()),
    "network": (hulvo.StandardNetworkMultiserver, (3,)),
    "exact": (hulvo.ExactMultiserver, ()),
    "exact_network": (hulvo.ExactNetworkMultiserver, (3,)),
    "phase": (hulvo.PhaseMultiserver, ()),
    "exact_room": (hulvo.ExactMultiserver, ()),
}


@pytest.mark.parametrize("kind", KINDS, ids=lambda k: k.name)
def test_a_finalizer_may_call_an_instance_whose_creation_failed(kind):
    """A subclass's __del__ runs on the half-built instance that a failed
    creation drops, also when its fields were never set. Every call it makes
    there (with memory available again) works or is refused with a
    catalogue error; an instance without its fields refuses with "Out of
    memory" (mark() needs no memory, so that refusal shows it)."""
    outcomes = []
    calls = [(case.name, case.call) for case in CASES if case.kind is kind]

    def finalizer(self):
        _testcapi.remove_mem_hooks()
        for name, call in calls:
            try:
                call(self)()
            except BaseException as error:
                outcomes.append((name, without_tracebacks(error)))

    base, args = CONSTRUCTION[kind.name]
    subclass = type("Finalized", (base,), {"__del__": finalizer})

    def check(k, stop):
        instance, error = attempt(lambda: subclass(*args), k, stop)
        if error is None:
            assert kind.view(instance) == kind.view(kind.make()), f"k={k}"
            return True
        assert is_failure(error), f"k={k}: {error!r}"
        return False

    walk(check)
    gc.collect()
    assert all(is_catalogue_error(error) for _, error in outcomes), [e for e in outcomes if not is_catalogue_error(e[1])]
    assert ("mark", hulvo.error(OUT_OF_MEMORY).args) in [(name, error.args) for name, error in outcomes]
