"""Pickling and copying every model type: a copy comes back bit for bit
(every stored double, the snapshot, time, members and the memory counter),
shares nothing with its original, behaves as it does afterwards, and a saved
state that does not hold together is refused without a change."""
import copy
import math
import pickle
import struct

import pytest

import hulvo
from model_views import KINDS

# The types whose every record has a saved form.
KIND = {k.name: k for k in KINDS if hasattr(k.make(), "__setstate__")}
IV = "Invalid value"


def observe(m):
    if hasattr(m, "apply_observation_range_at_node"):
        m.apply_observation_range_at_node(1, 0, 2)
    else:
        m.apply_observation_range(0, 3)


# A busy model has parameters, history and a snapshot that differs from its
# live fields; the others move it on from there.
STATES = {
    "fresh": None,
    "busy": lambda m: None,
    "marked": lambda m: m.mark(),  # live fields and snapshot share records
    "restored": lambda m: m.restore(),
    "observed": observe,
}

COPIERS = {
    "pickle 0": lambda m: pickle.loads(pickle.dumps(m, 0)),
    "pickle 2": lambda m: pickle.loads(pickle.dumps(m, 2)),
    "pickle 5": lambda m: pickle.loads(pickle.dumps(m, pickle.HIGHEST_PROTOCOL)),
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
}


def prepared(kind, state):
    if STATES[state] is None:
        return KIND[kind].make()
    m = KIND[kind].busy()
    STATES[state](m)
    return m


def saved(m):
    """Every field, live and snapshot, with the bytes of every double."""
    return m.__reduce__()[2]


def next_steps(kind, m):
    """What the model does next, from its live fields and from its snapshot
    (a refusal counts as an outcome: a fresh station's snapshot has the
    service pmf {0: 1.0})."""
    outcomes = []
    for call in (m.step, m.restore, m.step):
        try:
            call()
            outcomes.append(KIND[kind].view(m))
        except hulvo.error as error:
            outcomes.append(error.args)
    return outcomes


@pytest.mark.parametrize("copier", COPIERS)
@pytest.mark.parametrize("state", STATES)
@pytest.mark.parametrize("kind", KIND)
def test_a_copy_comes_back_bit_for_bit_and_goes_on_alike(kind, state, copier):
    m = prepared(kind, state)
    c = COPIERS[copier](m)
    assert type(c) is type(m) and c is not m
    assert saved(c) == saved(m)
    assert KIND[kind].view(c) == KIND[kind].view(m)  # the memory counter too
    assert next_steps(kind, c) == next_steps(kind, m)
    assert saved(c) == saved(m)


def test_the_saved_doubles_are_the_stored_bits():
    s = KIND["station"].busy()
    records = saved(s)[1]
    arrivals = s.number_of_arrivals_pmf
    low, high = min(arrivals), max(arrivals)
    packed = b"".join(struct.pack("=d", arrivals.get(k, 0.0)) for k in range(low, high + 1))
    assert ("pmf", 0, low, packed) in records


@pytest.mark.parametrize("kind", KIND)
def test_a_copy_is_independent_of_its_original(kind):
    m = KIND[kind].busy()
    before = KIND[kind].view(m)
    c = copy.deepcopy(m)
    for _ in range(3):
        c.step()
    c.time = 99
    c.mark()
    assert KIND[kind].view(m) == before
    del m
    c.restore()
    assert c.time == 99


def test_cloudpickle_as_dask_uses_it_takes_a_live_model():
    cloudpickle = pytest.importorskip("cloudpickle")
    n = KIND["network"].busy()
    assert saved(cloudpickle.loads(cloudpickle.dumps(n))) == saved(n)


def test_the_exact_station_keeps_its_state_limit():
    e = KIND["exact"].busy()
    e.state_limit = 1234
    assert pickle.loads(pickle.dumps(e)).state_limit == 1234


class Ward(hulvo.StandardMultiserver):
    def __init__(self, servers=0):
        self.number_of_servers = servers


class Plant(hulvo.StandardNetworkMultiserver):
    pass


@pytest.mark.parametrize("make", [Ward, lambda: Plant(4)])
def test_subclasses_keep_their_type_and_attributes(make):
    m = make()
    m.label = ["a", 1]
    m.step()
    for c in (pickle.loads(pickle.dumps(m)), copy.copy(m), copy.deepcopy(m)):
        assert type(c) is type(m) and c.label == ["a", 1] and saved(c) == saved(m)


# ---- saved states that do not hold together


def edited(state, edit):
    version, records, fields, extra = state
    records = [list(r) for r in records]
    fields = [list(f) for f in fields]
    edit(records, fields)
    return (version, [tuple(r) for r in records], [tuple(f) for f in fields], extra)


def first(records, tag, kind=None):
    """The first record of a type; of the simple pmfs, the longest."""
    places = [i for i, r in enumerate(records) if r[0] == tag and (kind is None or r[1] == kind)]
    if (tag, kind) == ("pmf", 0):
        return max(places, key=lambda i: len(records[i][3]))
    return places[0]


def set_doubles(value):
    def edit(records, fields):
        r = records[first(records, "pmf", 0)]
        r[3] = struct.pack("=d", value) * (len(r[3]) // 8)
    return edit


def set_item(tag, kind, at, value):
    def edit(records, fields):
        records[first(records, tag, kind)][at] = value(records) if callable(value) else value
    return edit


def set_field(row, side, value):
    def edit(records, fields):
        fields[row][side] = value(records, fields) if callable(value) else value
    return edit


def swap_fields(a, b):
    def edit(records, fields):
        fields[a], fields[b] = fields[b], fields[a]
    return edit


def empty_simple_pmfs(records, fields):
    # Only a joint pmf's marginal may be empty.
    for r in records:
        if r[:2] == ["pmf", 0]:
            r[3] = b""


def later_marginal(records, fields):
    # A joint pmf whose marginal is itself: references must point back.
    j = first(records, "pmf", 1)
    records[j][3] = j


JOINT = {
    "joint of dimension 1": set_item("pmf", 1, 2, 1),
    "joint referring to itself": later_marginal,
    "conditionals of another count": set_item("pmf", 1, 4, lambda records: ()),
}

GENERIC = {
    "NaN probability": set_doubles(math.nan),
    "probability above 1": set_doubles(1.5),
    "negative probability": set_doubles(-0.25),
    "ragged doubles": set_item("pmf", 0, 3, b"\0" * 12),
    "simple pmfs without mass": empty_simple_pmfs,
    "offset past the top": set_item("pmf", 0, 2, 2**31 - 1),
    "offset beyond 32 bits": set_item("pmf", 0, 2, 2**40),
    "unknown pmf kind": set_item("pmf", 0, 1, 7),
    "tag of another record": set_item("pmf", 0, 0, "real_array"),
    "reference past the end": set_field(0, 0, lambda records, fields: len(records)),
    "negative reference": set_field(0, 0, -1),
    "reference as a float": set_field(0, 0, 0.5),
    "missing record": set_field(0, 0, None),
    "missing snapshot": lambda records, fields: fields[-1].pop(),
    "missing row": lambda records, fields: fields.pop(),
}


# Rows: the station's and the exact station's arrivals, service, servers,
# state, time (and the state limit; then the exact station's capacity,
# abandonment, lost, abandoned); the network's state, time, servers,
# arrivals, service, routing.
SPECIFIC = {
    "station": {**JOINT, "simple pmf as the state": swap_fields(0, 3), "time beyond 32 bits": set_field(4, 0, 2**40)},
    "exact": {
        "pmf as the state": swap_fields(0, 3),
        "time beyond 32 bits": set_field(4, 1, -2**40),
        "entries of another layout": set_item("clock_state", None, 4, b"\0" * 8 * 7),
        "no clock values": set_item("clock_state", None, 1, 0),
        "negative counts": set_item("clock_state", None, 3, ((0, -1),)),
        "no groups": set_item("clock_state", None, 3, ()),
        "state limit beyond 32 bits": set_field(5, 0, 2**31),
    },
    "network": {
        **JOINT,
        "arrivals as the state": swap_fields(0, 3),
        "time beyond 32 bits": set_field(1, 0, 2**32),
        "negative servers": set_item("int_array", None, 1, (-1, 1, 2)),
        "no nodes": set_item("int_array", None, 1, ()),
        "no routing rows": set_item("real_matrix", None, 1, ()),
        "routing row of the wrong type": set_item("real_matrix", None, 1, lambda records: (0, 0, 0)),
    },
}

def set_bytes(tag, at, unit, fmt, value, where=0):
    """Word `where` of a bytes item of the first record of a type."""
    def edit(records, fields):
        r = records[first(records, tag)]
        words = bytearray(r[at])
        words[where * unit:(where + 1) * unit] = struct.pack(fmt, value)
        r[at] = bytes(words)
    return edit


def keys_reversed(records, fields):
    r = records[first(records, "joint_state")]
    width = 4 * r[1]
    keys = [r[5][i:i + width] for i in range(0, len(r[5]), width)]
    r[5] = b"".join(reversed(keys))


def unused_local_state(records, fields):
    # Node 0 gets one more per-node state past its last, which no key names.
    r = records[first(records, "joint_state")]
    local_start = list(struct.unpack(f"={r[1] + 1}q", r[2]))
    word_start = list(struct.unpack(f"={len(r[3]) // 8}q", r[3]))
    at = local_start[1]
    words = struct.unpack(f"={len(r[4]) // 4}i", r[4])
    cut = word_start[at]
    new = (10**6, 0)
    r[4] = struct.pack(f"={len(words) + 2}i", *words[:cut], *new, *words[cut:])
    word_start = word_start[:at + 1] + [w + 2 for w in word_start[at:]]
    r[3] = struct.pack(f"={len(word_start)}q", *word_start)
    r[2] = struct.pack(f"={len(local_start)}q", local_start[0], *[w + 1 for w in local_start[1:]])


# Rows: the phase station's arrivals, law, servers, capacity, abandonment,
# state, lost, abandoned, time, state limit; the exact network's state, time,
# state limit, servers, arrivals, service, routing.
SPECIFIC["phase"] = {
    "law as the state": swap_fields(1, 5),
    "law of no phases": set_item("phase_law", None, 1, 0),
    "law values of another count": set_item("phase_law", None, 3, lambda records: b"\0" * 8 * 7),
    "exit that does not end its row": set_bytes("phase_law", 3, 8, "=d", 0.5, where=7),
    "start summing above 1": set_bytes("phase_law", 3, 8, "=d", 0.9),
    "zero mass above 1": set_bytes("phase_law", 2, 8, "=d", 1.5),
    "capacity below -1": set_field(3, 0, -2),
    "abandonment above 1": set_field(4, 1, struct.pack("=d", 1.5)),
    "abandonment as an int": set_field(4, 0, 0),
}
SPECIFIC["exact_room"] = {
    "capacity below -1": set_field(6, 0, -2),
    "marked capacity below -1": set_field(6, 1, -5),
    "abandonment above 1": set_field(7, 1, struct.pack("=d", 1.5)),
    "abandonment as an int": set_field(7, 0, 0),
    "lost pmf as the state": swap_fields(8, 3),
    "abandoned pmf as a reference past the end": set_field(9, 0, lambda records, fields: len(records)),
}
SPECIFIC["exact_network"] = {
    "routing as the state": swap_fields(0, 6),
    "negative servers": set_item("int_array", None, 1, (-1, 1, 2)),
    "state of another number of nodes": set_item("joint_state", None, 1, 2),
    "keys out of order": keys_reversed,
    "key past its node's states": set_bytes("joint_state", 5, 4, "=i", 2**20),
    "zero probability": set_bytes("joint_state", 6, 8, "=d", 0.0),
    "per-node state in no key": unused_local_state,
    "clocks past the count": set_bytes("joint_state", 4, 4, "=i", 5, where=1),
    "node without states": set_bytes("joint_state", 2, 8, "=q", 0, where=1),
}


def refused_state(kind, m, bad):
    before = KIND[kind].view(m)
    with pytest.raises(hulvo.error) as caught:
        m.__setstate__(bad)
    assert caught.value.args == (IV,)
    assert KIND[kind].view(m) == before


CASES = [(kind, name, edit) for kind in KIND for name, edit in {**GENERIC, **SPECIFIC[kind]}.items()]


@pytest.mark.parametrize("kind, name, edit", CASES, ids=[f"{k}-{n}" for k, n, _ in CASES])
def test_a_state_that_does_not_hold_together_is_refused(kind, name, edit):
    m = KIND[kind].busy()
    state = saved(m)
    bad = edited(state, edit)
    assert bad != state
    target = KIND[kind].busy()
    refused_state(kind, target, bad)
    target.__setstate__(state)  # the good state still goes in afterwards
    assert saved(target) == state


@pytest.mark.parametrize("kind", KIND)
@pytest.mark.parametrize("bad", [None, 1, (), (1, [], [], None, 0), (2, [], [], None), ("1", [], [], None),
                                 (1, (), [], None), (1, [], (), None), (1, [], [], [])])
def test_a_malformed_state_is_refused(kind, bad):
    refused_state(kind, KIND[kind].busy(), bad)
