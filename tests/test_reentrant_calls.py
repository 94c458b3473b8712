"""A call on an instance made by a finalizer while another call on the same
instance is still running.

CPython 3.11 runs the cyclic garbage collector inside the allocation of any
tracked object, so inside a getter that builds its dict, list or tuple keys;
a finalizer of an unrelated object may then call restore(), a setter or
step() on the instance being read. The nested call must not free the records
the outer read still walks: the outer read returns the value it started to
read, the nested call takes effect, and the instance then looks exactly like
one that made the two calls one after the other (current_memory_use
included). Later interpreters collect only between bytecodes, so the
interleaving cannot be forced there.
"""
import gc
import sys
from typing import Callable, NamedTuple

import pytest

from model_views import KINDS

pytestmark = pytest.mark.skipif(
    sys.version_info[:2] != (3, 11), reason="only CPython 3.11 collects cycles inside allocations"
)

KIND = {kind.name: kind for kind in KINDS}


class Reentrant:
    """A garbage cycle whose finalizer makes `call`."""

    def __init__(self, call, ran):
        self.call = call
        self.ran = ran
        self.cycle = self

    def __del__(self):
        self.call()
        self.ran.append(True)


def read_with_nested_call(read, nested):
    """read() with the collector set to run at the first allocation of a
    tracked object, which is the read's own result, and a garbage cycle whose
    finalizer calls nested(). Returns the read's result and whether the
    finalizer had run when the read returned."""
    ran = []
    threshold = gc.get_threshold()
    gc.collect()
    gc.disable()
    try:
        Reentrant(nested, ran)
        gc.set_threshold(1)
        gc.enable()  # nothing below allocates before read() builds its result
        result = read()
        finalized = bool(ran)
    finally:
        gc.set_threshold(*threshold)
        gc.enable()
    return result, finalized


def without_tuple(method, *args):
    """method(*args) as a read that allocates no tracked object before the
    method runs: the bound method and the argument tuple are made here."""
    def make(instance):
        bound = getattr(instance, method)
        return lambda: bound(*args)
    return make


def prepared_station(kind="station"):
    """A busy station whose every live field differs from its snapshot."""
    s = KIND[kind].busy()
    s.number_of_arrivals_pmf = {0: 0.25, 2: 0.75}
    s.service_duration_pmf = {1: 0.5, 2: 0.5}
    return s


def prepared_network():
    n = KIND["network"].busy()
    for node in range(3):
        n.set_number_of_external_arrivals_at_node_pmf(node, {0: 0.25, 2: 0.75})
        n.set_service_duration_at_node_pmf(node, {1: 0.25, 3: 0.75})
    return n


class Case(NamedTuple):
    kind: str
    read: str
    make_read: Callable  # instance -> a read without arguments
    nested: str
    call: Callable  # instance -> None, the nested call


def prop(name):
    return lambda instance: (lambda: getattr(instance, name))


def setter(name, value):
    return lambda instance: setattr(instance, name, value)


def calling(method, *args):
    return lambda instance: getattr(instance, method)(*args)


RESTORE = ("restore", calling("restore"))
STEP = ("step", calling("step"))
STATION_STATE = {(0, 1): 0.5, (3, 2): 0.5}
NETWORK_STATE = [{(0, 1): 1.0}, {(2, 1): 0.5, (1, 1): 0.5}, {(4, 2): 1.0}]

EXACT_STATE = {(0, ()): 0.5, (3, (2,)): 0.5}


def station_reads(state):
    return [
        ("number_of_arrivals_pmf", prop("number_of_arrivals_pmf"),
         [RESTORE, ("setter", setter("number_of_arrivals_pmf", {1: 1.0}))]),
        ("service_duration_pmf", prop("service_duration_pmf"),
         [RESTORE, ("setter", setter("service_duration_pmf", {3: 1.0}))]),
        ("internal_state", prop("internal_state"),
         [RESTORE, STEP, ("setter", setter("internal_state", state))]),
        ("get_number_of_entities_in_system_pmf", without_tuple("get_number_of_entities_in_system_pmf"),
         [RESTORE, STEP, ("setter", setter("internal_state", state))]),
    ]


NETWORK_READS = [
    ("internal_state", prop("internal_state"),
     [RESTORE, STEP, ("setter", setter("internal_state", NETWORK_STATE))]),
    ("get_number_of_entities_at_node_pmf", without_tuple("get_number_of_entities_at_node_pmf", 1),
     [RESTORE, STEP, ("setter", setter("internal_state", NETWORK_STATE))]),
    ("get_number_of_external_arrivals_at_node_pmf", without_tuple("get_number_of_external_arrivals_at_node_pmf", 1),
     [RESTORE, ("setter", calling("set_number_of_external_arrivals_at_node_pmf", 1, {3: 1.0}))]),
    ("get_service_duration_at_node_pmf", without_tuple("get_service_duration_at_node_pmf", 1),
     [RESTORE, ("setter", calling("set_service_duration_at_node_pmf", 1, {4: 1.0}))]),
]
PREPARED = {"station": prepared_station, "network": prepared_network, "exact": lambda: prepared_station("exact")}
CASES = [
    Case(kind, read, make_read, nested, call)
    for kind, reads in (
        ("station", station_reads(STATION_STATE)),
        ("network", NETWORK_READS),
        ("exact", station_reads(EXACT_STATE)),
    )
    for read, make_read, nesteds in reads
    for nested, call in nesteds
]


@pytest.mark.parametrize("case", CASES, ids=lambda c: f"{c.kind}-{c.read}-{c.nested}")
def test_a_call_nested_in_a_read_frees_nothing_the_read_uses(case):
    view = KIND[case.kind].view
    twin = PREPARED[case.kind]()
    before = case.make_read(twin)()
    case.call(twin)
    assert case.make_read(twin)() != before  # the nested call replaces what is read

    instance = PREPARED[case.kind]()
    result, finalized = read_with_nested_call(case.make_read(instance), lambda: case.call(instance))
    assert finalized
    assert result == before
    assert view(instance) == view(twin)  # current_memory_use included
    instance.step()
    twin.step()
    assert view(instance) == view(twin)
