"""Models as plain data (to move them between processes) and one node of a network seen as a station."""
from __future__ import annotations

import functools
import math
import operator
import random
from collections.abc import Callable, Iterator, Mapping
from typing import Any, Protocol, SupportsIndex, Union, runtime_checkable

import hulvo

from . import _stored_weights
from ._pmf import INT_MAX, INT_MIN, model_int

FORMAT = "hulvo_tools.model"
VERSION = 1

JointKey = tuple[int, Any]
JsonKey = Union[int, list[Any]]


@runtime_checkable
class Station(Protocol):
    """What a station offers scripts (StandardMultiserver, and types with its surface).

    isinstance(x, Station) checks that x has every member named here, not their types.
    """

    number_of_servers: int
    time: int

    @property
    def number_of_arrivals_pmf(self) -> dict[int, float]: ...
    @number_of_arrivals_pmf.setter
    def number_of_arrivals_pmf(self, value: dict[int, float], /) -> None: ...
    @property
    def service_duration_pmf(self) -> dict[int, float]: ...
    @service_duration_pmf.setter
    def service_duration_pmf(self, value: dict[int, float], /) -> None: ...
    def step(self) -> None: ...
    def apply_observation_range(self, low: int, high: int, /) -> None: ...
    def apply_observation_value(self, value: int, /) -> None: ...
    def get_number_of_entities_in_system_pmf(self) -> dict[int, float]: ...


Network = Union[hulvo.StandardNetworkMultiserver, hulvo.ExactNetworkMultiserver]
"""Either network type: the same nodes, parameters and per-node methods."""
NETWORK_TYPES = (hulvo.StandardNetworkMultiserver, hulvo.ExactNetworkMultiserver)


class Node:
    """Node `index` of a network seen as a station: forecast() and the summaries take it as one.

    step() advances the whole network; the arrivals are the node's external
    arrivals (entities routed from other nodes come on top of them).
    """

    def __init__(self, network: Network, index: int) -> None:
        index = operator.index(index)
        if not 0 <= index < network.get_number_of_nodes():
            raise IndexError(f"node {index} is not in a network of {network.get_number_of_nodes()} nodes")
        self.network = network
        self.index = index

    @property
    def time(self) -> int:
        return self.network.time

    @property
    def number_of_servers(self) -> int:
        return self.network.get_number_of_servers_at_node(self.index)

    @number_of_servers.setter
    def number_of_servers(self, value: int) -> None:
        self.network.set_number_of_servers_at_node(self.index, model_int(value, "number_of_servers"))

    @property
    def number_of_arrivals_pmf(self) -> dict[int, float]:
        return self.network.get_number_of_external_arrivals_at_node_pmf(self.index)

    @number_of_arrivals_pmf.setter
    def number_of_arrivals_pmf(self, value: dict[int, float]) -> None:
        self.network.set_number_of_external_arrivals_at_node_pmf(self.index, value)

    @property
    def service_duration_pmf(self) -> dict[int, float]:
        return self.network.get_service_duration_at_node_pmf(self.index)

    @service_duration_pmf.setter
    def service_duration_pmf(self, value: dict[int, float]) -> None:
        self.network.set_service_duration_at_node_pmf(self.index, value)

    def step(self) -> None:
        self.network.step()

    def apply_observation_range(self, low: int, high: int, /) -> None:
        self.network.apply_observation_range_at_node(
            self.index, model_int(low, "low", INT_MIN), model_int(high, "high", INT_MIN))

    def apply_observation_value(self, value: int, /) -> None:
        self.network.apply_observation_value_at_node(self.index, model_int(value, "value", INT_MIN))

    def get_number_of_entities_in_system_pmf(self) -> dict[int, float]:
        return self.network.get_number_of_entities_at_node_pmf(self.index)


def _type_name(model: object) -> str:
    """The hulvo type the model is (or derives from)."""
    for cls in type(model).__mro__:
        if getattr(hulvo, cls.__name__, None) is cls:
            name: str = cls.__name__
            return name
    raise TypeError(f"{type(model).__name__} is not a hulvo model type")


def _json_key(key: object) -> JsonKey:
    if type(key) is int:
        return key
    if isinstance(key, tuple):
        return [_json_key(k) for k in key]
    if not isinstance(key, SupportsIndex):
        raise TypeError(f"a key of a pmf must be an int or a tuple, not {key!r}")
    return operator.index(key)


def _python_key(key: JsonKey) -> Any:
    if isinstance(key, list):
        return tuple(_python_key(k) for k in key)
    return operator.index(key)


def _pmf_data(pmf: Mapping[Any, float]) -> list[list[Any]]:
    return [[_json_key(k), p] for k, p in pmf.items()]


def _weights_for(pairs: list[list[Any]]) -> dict[int, float]:
    """A dict from which hulvo stores exactly the pmf given as [[value, p], ...]."""
    pmf = sorted((operator.index(k), float(p)) for k, p in pairs)
    found = _stored_weights.simple_weights([p for _, p in pmf])
    weights = [p for _, p in pmf] if found is None else found
    return {k: w for (k, _), w in zip(pmf, weights)}


def _state_weights(marginal: list[list[Any]], entries: list[list[Any]]) -> dict[Any, float]:
    """A joint dict from which hulvo stores the pmf of N exactly and, where it can, every entry."""
    state = {_python_key(k): float(p) for k, p in entries}
    if not all(isinstance(k, tuple) and len(k) == 2 and all(isinstance(x, int) for x in k) for k in state):
        # A state held as one flat pmf (the exact station's), normalised in the
        # order the entries are given.
        flat = _stored_weights.simple_weights(list(state.values()))
        return state if flat is None else dict(zip(state, flat))
    counts = sorted(operator.index(n) for n, _ in marginal)
    masses = dict((operator.index(n), float(p)) for n, p in marginal)
    keys = {n: sorted(k for k in state if k[0] == n) for n in counts}
    found = _stored_weights.joint_weights([masses[n] for n in counts], [[state[k] for k in keys[n]] for n in counts])
    if found is None:
        return state
    return {k: w for n, row in zip(counts, found[0]) for k, w in zip(keys[n], row)}


def _station_data(model: Any) -> dict[str, Any]:
    data: dict[str, Any] = {
        "number_of_servers": model.number_of_servers,
        "number_of_arrivals_pmf": _pmf_data(model.number_of_arrivals_pmf),
    }
    if hasattr(model, "service_phases"):
        # The law itself: its pmf is cut at 1e-12 and would come back as a remaining-time chain.
        alpha, moves = model.service_phases
        data["service_phases"] = [list(alpha), [list(row) for row in moves]]
    else:
        data["service_duration_pmf"] = _pmf_data(model.service_duration_pmf)
    data["number_of_entities_pmf"] = _pmf_data(model.get_number_of_entities_in_system_pmf())
    data["internal_state"] = _pmf_data(model.internal_state)
    if hasattr(model, "state_limit"):
        data["state_limit"] = model.state_limit
    for name in _ROOM_MEMBERS:
        if hasattr(model, name):
            data[name] = getattr(model, name)
    return data


_ROOM_MEMBERS = ("capacity", "abandonment_probability")
"""Members of the stations with a waiting room, saved and read where the type has them."""


def _node_data(model: Any, i: int) -> dict[str, Any]:
    return {
        "number_of_servers": model.get_number_of_servers_at_node(i),
        "number_of_external_arrivals_pmf": _pmf_data(model.get_number_of_external_arrivals_at_node_pmf(i)),
        "service_duration_pmf": _pmf_data(model.get_service_duration_at_node_pmf(i)),
        "number_of_entities_pmf": _pmf_data(model.get_number_of_entities_at_node_pmf(i)),
    }


def _network_data(model: hulvo.StandardNetworkMultiserver) -> dict[str, Any]:
    count = model.get_number_of_nodes()
    states = model.internal_state
    if len(states) != count:
        raise ValueError(f"the network holds {len(states)} states for {count} nodes; it cannot be saved")
    return {
        "nodes": [{**_node_data(model, i), "internal_state": _pmf_data(states[i])} for i in range(count)],
        "routing": [[model.get_routing_probability(i, j) for j in range(count)] for i in range(count)],
    }


def _exact_network_data(model: hulvo.ExactNetworkMultiserver) -> dict[str, Any]:
    count = model.get_number_of_nodes()
    return {
        "nodes": [_node_data(model, i) for i in range(count)],
        "routing": [[model.get_routing_probability(i, j) for j in range(count)] for i in range(count)],
        "state_limit": model.state_limit,
        "internal_state": _pmf_data(model.internal_state),
    }


def to_dict(model: object) -> dict[str, Any]:
    """The model's parameters, state and time as plain data (ints, floats, strings, lists, dicts).

    json.dumps / json.loads keep it as it is (floats are written with enough
    digits to come back to the same bits). What a model keeps beside that is
    not saved: the snapshot of mark() (scripts cannot read it; from_dict's
    model has the initial snapshot), the memory counters and the last step's
    lost and abandoned pmfs. A PhaseMultiserver is saved with its law
    (service_phases) in place of the service pmf, and its capacity and
    abandonment_probability.
    """
    name = _type_name(model)
    if isinstance(model, hulvo.ExactNetworkMultiserver):
        body = _exact_network_data(model)
    else:
        body = _network_data(model) if isinstance(model, hulvo.StandardNetworkMultiserver) else _station_data(model)
    time: int = getattr(model, "time")
    return {"format": FORMAT, "version": VERSION, "type": name, "time": time, **body}


LIMIT = 2_000_000
"""from_dict's default budget: most values a pmf of a file may span, entries a state may hold, and the
highest state_limit a file may set (ExactMultiserver's own default)."""

_ABOVE_ONE = 1.0 + 2.0**-30  # a pmf of N read from a model may exceed 1 by rounding
_MASS_CHECK = 1e-9  # how far a count's entries may sum from its mass in the pmf of N (rounding: ~1e-15)


def _shown(value: object) -> str:
    text = repr(value)
    return text if len(text) <= 60 else text[:57] + "..."


def _bad(where: str, problem: str) -> ValueError:
    return ValueError(f"{where}: {problem}")


def _field(data: Mapping[str, Any], name: str, where: str = "") -> Any:
    if name not in data:
        raise _bad(where + name, "missing")
    return data[name]


def _int_at(value: object, where: str, low: int = INT_MIN) -> int:
    if type(value) is not int:
        raise _bad(where, f"must be an int, not {_shown(value)}")
    if not low <= value <= INT_MAX:
        raise _bad(where, f"{value} is outside {low} .. {INT_MAX}, the ints hulvo holds")
    return value


def _probability_at(value: object, where: str, low_open: bool = True) -> float:
    if type(value) not in (float, int):
        raise _bad(where, f"must be a probability (a float), not {_shown(value)}")
    p = float(value)  # type: ignore[arg-type]
    if not ((0.0 < p if low_open else 0.0 <= p) and p <= _ABOVE_ONE):
        raise _bad(where, f"must be a probability in {'(0' if low_open else '[0'}, 1], not {p!r}")
    return p


def _pairs_at(value: object, where: str, limit: int) -> list[tuple[Any, float]]:
    """[[key, probability], ...] of to_dict, at most `limit` of them; keys left to the caller."""
    if not isinstance(value, (list, tuple)):
        raise _bad(where, f"must be a list of [value, probability] pairs, not {_shown(value)}")
    if not value:
        raise _bad(where, "is empty")
    if len(value) > limit:
        raise _bad(where, f"holds {len(value)} entries, more than the limit of {limit}")
    out = []
    for i, pair in enumerate(value):
        if not isinstance(pair, (list, tuple)) or len(pair) != 2:
            raise _bad(f"{where}[{i}]", f"must be a [value, probability] pair, not {_shown(pair)}")
        out.append((pair[0], _probability_at(pair[1], f"{where}[{i}]")))
    return out


def _unique(keys: list[Any], where: str) -> None:
    if len(set(keys)) != len(keys):
        seen: set[Any] = set()
        twice = next(k for k in keys if k in seen or seen.add(k))  # type: ignore[func-returns-value]
        raise _bad(where, f"lists the value {_shown(twice)} twice")


def _span_at(low: int, high: int, where: str, limit: int, what: str = "values") -> None:
    if high - low + 1 > limit:
        raise _bad(where, f"spans {high - low + 1} {what} ({low} .. {high}), more than the limit of {limit}")


def _simple_at(value: object, where: str, limit: int) -> list[list[Any]]:
    """A simple pmf as to_dict writes it, checked: [[value, probability], ...]."""
    pairs: list[list[Any]] = [
        [_int_at(k, f"{where}[{i}][0]", 0), p] for i, (k, p) in enumerate(_pairs_at(value, where, limit))]
    keys = [k for k, _ in pairs]
    _unique(keys, where)
    _span_at(min(keys), max(keys), where, limit)
    return pairs


def _joint_at(value: object, where: str, limit: int) -> list[list[Any]]:
    """A state of (N, R) pairs, checked, its dense rows together within `limit` values."""
    pairs: list[list[Any]] = []
    for i, (key, p) in enumerate(_pairs_at(value, where, limit)):
        if not isinstance(key, (list, tuple)) or len(key) != 2:
            raise _bad(f"{where}[{i}][0]", f"must be a pair [n, r], not {_shown(key)}")
        pairs.append([[_int_at(key[0], f"{where}[{i}][0][0]", 0), _int_at(key[1], f"{where}[{i}][0][1]", 0)], p])
    _unique([tuple(k) for k, _ in pairs], where)
    rows: dict[int, list[int]] = {}
    for (n, r), _ in pairs:
        rows.setdefault(n, []).append(r)
    cells = max(rows) - min(rows) + 1 + sum(max(r) - min(r) + 1 for r in rows.values())
    if cells > limit:
        raise _bad(where, f"needs {cells} values for its counts and rows, more than the limit of {limit}")
    return pairs


def _vector_key_at(key: object, at: str, shape: str, low: int) -> tuple[int, list[int]]:
    """One key [n, [x, ...]] of a state, checked: n >= 0 and every x >= low."""
    if not isinstance(key, (list, tuple)) or len(key) != 2 or not isinstance(key[1], (list, tuple)):
        raise _bad(at, f"must be a pair [n, {shape}], not {_shown(key)}")
    return _int_at(key[0], f"{at}[0]", 0), [_int_at(x, f"{at}[1]", low) for x in key[1]]


def _vector_entries(value: object, where: str, limit: int, shape: str,
                    low: int) -> Iterator[tuple[str, int, list[int], float]]:
    """The entries [[n, [x, ...]], p] of a state, each as (where it is, n, [x, ...] with every x >= low, p)."""
    for i, (key, p) in enumerate(_pairs_at(value, where, limit)):
        at = f"{where}[{i}][0]"
        yield (at, *_vector_key_at(key, at, shape, low), p)


def _clock_key_at(key: object, at: str) -> tuple[int, list[int]]:
    """One (N, clocks) key of a state of busy-server clocks, checked."""
    n, clocks = _vector_key_at(key, at, "[clock, ...]", 1)
    if len(clocks) > n:
        raise _bad(at, f"holds {len(clocks)} busy servers for {n} entities")
    if clocks != sorted(clocks):
        raise _bad(at, f"lists the clocks {_shown(clocks)} out of ascending order")
    return n, clocks


def _clocks_at(value: object, where: str, limit: int, state_limit: int) -> list[list[Any]]:
    """A state of (N, clocks) entries, checked, its layout within `limit` and `state_limit` states."""
    pairs: list[list[Any]] = []
    groups: dict[int, list[int]] = {}  # busy servers -> counts
    longest = 1
    for i, (key, p) in enumerate(_pairs_at(value, where, limit)):
        n, clocks = _clock_key_at(key, f"{where}[{i}][0]")
        pairs.append([[n, clocks], p])
        groups.setdefault(len(clocks), []).append(n)
        longest = max(longest, *clocks) if clocks else longest
    _unique([(n, tuple(c)) for (n, c), _ in pairs], where)
    # The exact station holds, for each number k of busy servers, every multiset of k clocks at every
    # count from the smallest to the largest that has k.
    states = sum((max(ns) - min(ns) + 1) * math.comb(longest + k - 1, k) for k, ns in groups.items())
    if states > min(limit, state_limit):
        bound = "its state_limit" if state_limit < limit else "the limit"
        raise _bad(where, f"takes {states} states, more than {bound} of {min(limit, state_limit)}")
    return pairs


def _phases_at(value: object, where: str, limit: int) -> tuple[list[float], list[list[float]]]:
    """A law [alpha, T] as to_dict writes it, checked for shape and entries in [0, 1]; the model checks its sums."""
    if not isinstance(value, (list, tuple)) or len(value) != 2 or not all(isinstance(v, (list, tuple)) for v in value):
        raise _bad(where, f"must be a pair [alpha, T], not {_shown(value)}")
    alpha, moves = value
    m = len(alpha)
    if m < 1 or m * m > limit:
        raise _bad(where, f"holds {m} phases; 1 to {math.isqrt(limit)} are read")
    if len(moves) != m or not all(isinstance(row, (list, tuple)) and len(row) == m for row in moves):
        raise _bad(f"{where}[1]", f"must be {m} rows of {m} probabilities, one per phase")
    return ([_probability_at(a, f"{where}[0][{j}]", low_open=False) for j, a in enumerate(alpha)],
            [[_probability_at(p, f"{where}[1][{i}][{j}]", low_open=False) for j, p in enumerate(row)]
             for i, row in enumerate(moves)])


def _phase_counts_at(value: object, where: str, limit: int, phases: int) -> list[list[Any]]:
    """A state of (N, busy servers per phase) entries, checked: one count per phase, at most N in all."""
    pairs: list[list[Any]] = []
    for at, n, busy, p in _vector_entries(value, where, limit, "[busy in phase 1, ...]", 0):
        if len(busy) != phases:
            raise _bad(at, f"counts busy servers in {len(busy)} phases; the law has {phases}")
        if sum(busy) > n:
            raise _bad(at, f"holds {sum(busy)} busy servers for {n} entities")
        pairs.append([[n, busy], p])
    _unique([(n, tuple(k)) for (n, k), _ in pairs], where)
    return pairs


def _marginal_at(value: object, where: str, limit: int, state: list[list[Any]]) -> list[list[Any]]:
    """The pmf of N, checked against the state it is the pmf of N of."""
    marginal = _simple_at(value, where, limit)
    masses: dict[int, float] = {}
    for (n, _), p in state:
        masses[n] = masses.get(n, 0.0) + p
    given = dict((k, p) for k, p in marginal)
    if given.keys() != masses.keys():
        counts = sorted(given.keys() ^ masses.keys())
        raise _bad(where, f"disagrees with the state on which counts are held ({_shown(counts)})")
    for n, p in given.items():
        if not math.isclose(masses[n], p, rel_tol=_MASS_CHECK, abs_tol=1e-300):
            raise _bad(where, f"gives P(N = {n}) = {p!r}, but the state's entries for {n} sum to {masses[n]!r}")
    return marginal


def _model_type(data: Mapping[str, Any]) -> type:
    if data.get("format") != FORMAT:
        raise _bad("format", f"not data of to_dict: the format must be {FORMAT!r}, not {_shown(data.get('format'))}")
    version = _field(data, "version")
    if type(version) is not int or version != VERSION:
        raise _bad("version", f"must be the int {VERSION}, not {_shown(version)}")
    name = _field(data, "type")
    cls = getattr(hulvo, name, None) if type(name) is str else None
    if not isinstance(cls, type) or not hasattr(cls, "step"):
        raise _bad("type", f"hulvo has no model type {_shown(name)}")
    return cls


def _into(where: str, assign: Callable[[], object]) -> None:
    """Runs one assignment to a new model; what the model refuses is reported as the field's error."""
    try:
        assign()
    except hulvo.error as e:
        raise _bad(where, f"hulvo refuses it: {e}") from e


def from_dict(data: Mapping[str, Any], *, limit: int = LIMIT) -> Any:
    """A new model from to_dict's data, holding the same parameters, state and time.

    What comes back exactly: the number of servers, the routing, the time
    and state_limit. The module normalises every pmf it is given, so a pmf
    read from a model, assigned as it is, may come back an ulp off; from_dict
    searches for weights that the module turns back into the saved pmf bit
    for bit, and checks the result. What that guarantees:

    - arrivals and service: bit for bit where the search finds weights (for
      all but 8 of 20,000 random pmfs of 1 to 40 entries, and for uniform
      pmfs of thousands of values); otherwise the pmf is assigned as saved
      and each of its n entries comes back within a relative n * 2**-52.
    - the state of StandardMultiserver and of a network's nodes, held as
      the pmf of N and, for each n, the pmf of R given N = n, while scripts
      read only their rounded products: the pmf of N bit for bit where the
      search finds weights (nearly always), the entries as well for about
      one state in five after many steps, otherwise within about 1e-14
      relative; later steps then agree to about 1e-15, not bit for bit.
    - the state of ExactMultiserver, whose pmf of N is the sum of its
      entries: both bit for bit where the search finds weights for the
      whole state (for 728 of 750 random reset stations), otherwise within
      a relative n * 2**-52 for n entries.
    - the joint state of ExactNetworkMultiserver, divided by its sum when
      assigned: every entry bit for bit where some order of the entries sums
      to exactly 1.0 (for 8 of 12 random states in the tests), otherwise
      all but the largest, which closes the sum within about 1e-12
      relative; each node's pmf of N follows the entries.

    The data may come from anyone: every field is checked before the model
    is made, and anything malformed (a field missing or of the wrong type,
    an int beyond hulvo's 32 bits, a probability outside (0, 1], a value
    listed twice, a pmf of N that disagrees with the state) raises
    ValueError with a message naming the field. So does a file that would
    take more than `limit` values: a pmf spanning more values, a state of
    more entries or dense values (for ExactMultiserver: more states), a
    state_limit above it, or a network of more than `limit` routing
    entries. Raise `limit` to read larger models from a source you trust.
    """
    limit = operator.index(limit)
    if limit < 1:
        raise ValueError(f"limit must be at least 1, not {limit}")
    if not isinstance(data, Mapping):
        raise ValueError(f"not data of to_dict: a dict is needed, not {type(data).__name__}")
    cls = _model_type(data)
    if cls is hulvo.StandardNetworkMultiserver:
        return _network_from(data, limit)
    if cls is hulvo.ExactNetworkMultiserver:
        return _exact_network_from(data, limit)
    model = cls()
    time = _int_at(_field(data, "time"), "time")
    servers = _int_at(_field(data, "number_of_servers"), "number_of_servers")
    arrivals = _simple_at(_field(data, "number_of_arrivals_pmf"), "number_of_arrivals_pmf", limit)
    law = None
    if hasattr(model, "service_phases"):
        law = _phases_at(_field(data, "service_phases"), "service_phases", limit)
    else:
        service = _simple_at(_field(data, "service_duration_pmf"), "service_duration_pmf", limit)
    room: dict[str, Any] = {}
    for name in _ROOM_MEMBERS:
        if name in data and not hasattr(model, name):
            raise _bad(name, f"{cls.__name__} has no {name}")
    if "capacity" in data:
        room["capacity"] = _int_at(data["capacity"], "capacity", -1)
    if "abandonment_probability" in data:
        room["abandonment_probability"] = _probability_at(
            data["abandonment_probability"], "abandonment_probability", low_open=False)
    if hasattr(model, "state_limit"):
        if "state_limit" in data:
            state_limit = _int_at(data["state_limit"], "state_limit", 0)
            if state_limit > limit:
                raise _bad("state_limit", f"{state_limit} is above the limit of {limit}")
        else:
            state_limit = min(model.state_limit, limit)
        if law is not None:  # the model counts the states it makes against state_limit itself
            entries = _phase_counts_at(_field(data, "internal_state"), "internal_state", limit, len(law[0]))
        else:
            entries = _clocks_at(_field(data, "internal_state"), "internal_state", limit, state_limit)
        model.state_limit = state_limit
    else:
        if "state_limit" in data:
            raise _bad("state_limit", f"{cls.__name__} has no state_limit")
        entries = _joint_at(_field(data, "internal_state"), "internal_state", limit)
    marginal = _marginal_at(_field(data, "number_of_entities_pmf"), "number_of_entities_pmf", limit, entries)
    model.number_of_servers = servers
    _into("number_of_arrivals_pmf", lambda: setattr(model, "number_of_arrivals_pmf", _weights_for(arrivals)))
    if law is not None:
        _into("service_phases", lambda: setattr(model, "service_phases", law))
    else:
        _into("service_duration_pmf", lambda: setattr(model, "service_duration_pmf", _weights_for(service)))
    for name, value in room.items():
        _into(name, lambda: setattr(model, name, value))
    state = {_python_key(k): p for k, p in entries}
    _into("internal_state", lambda: setattr(model, "internal_state", state))
    if not _holds(model.internal_state, model.get_number_of_entities_in_system_pmf(), marginal, state):
        _into("internal_state", lambda: setattr(model, "internal_state", _state_weights(marginal, entries)))
    model.time = time
    return model


def _holds(state: Mapping[Any, float], marginal: Mapping[int, float], saved: list[list[Any]],
           wanted: Mapping[Any, float]) -> bool:
    """Whether a model reads back the state and pmf of N that were saved."""
    return state == wanted and marginal == {n: p for n, p in saved}


def _nodes_at(data: Mapping[str, Any], limit: int) -> list[Any] | tuple[Any, ...]:
    nodes = _field(data, "nodes")
    if not isinstance(nodes, (list, tuple)) or not nodes:
        raise _bad("nodes", f"must be a non-empty list of nodes, not {_shown(nodes)}")
    if len(nodes) ** 2 > limit:
        raise _bad("nodes", f"{len(nodes)} nodes need {len(nodes) ** 2} routing entries, more than the limit of {limit}")
    return nodes


def _network_from(data: Mapping[str, Any], limit: int) -> hulvo.StandardNetworkMultiserver:
    nodes = _nodes_at(data, limit)
    count = len(nodes)
    time = _int_at(_field(data, "time"), "time")
    read = []
    for i, node in enumerate(nodes):
        at = f"nodes[{i}]."
        if not isinstance(node, Mapping):
            raise _bad(f"nodes[{i}]", f"must be a dict, not {_shown(node)}")
        entries = _joint_at(_field(node, "internal_state", at), at + "internal_state", limit)
        read.append((
            _int_at(_field(node, "number_of_servers", at), at + "number_of_servers", 0),  # the network refuses < 0
            _simple_at(_field(node, "number_of_external_arrivals_pmf", at), at + "number_of_external_arrivals_pmf",
                       limit),
            _simple_at(_field(node, "service_duration_pmf", at), at + "service_duration_pmf", limit),
            _marginal_at(_field(node, "number_of_entities_pmf", at), at + "number_of_entities_pmf", limit, entries),
            entries,
        ))
    network = hulvo.StandardNetworkMultiserver(count)
    _set_network(network, [node[:3] for node in read], _routing_at(data, count))
    states: list[dict[Any, float]] = [{_python_key(k): p for k, p in entries} for *_, entries in read]
    _into("nodes", lambda: setattr(network, "internal_state", states))
    held = network.internal_state
    for i, (_, _, _, marginal, entries) in enumerate(read):
        if not _holds(held[i], network.get_number_of_entities_at_node_pmf(i), marginal, states[i]):
            states[i] = _state_weights(marginal, entries)
    _into("nodes", lambda: setattr(network, "internal_state", states))
    network.time = time
    return network


def _routing_at(data: Mapping[str, Any], count: int) -> list[list[float]]:
    routing = _field(data, "routing")
    if not isinstance(routing, (list, tuple)) or len(routing) != count:
        raise _bad("routing", f"must be a list of {count} rows, not {_shown(routing)}")
    for i, row in enumerate(routing):
        if not isinstance(row, (list, tuple)) or len(row) != count:
            raise _bad(f"routing[{i}]", f"must be a list of {count} probabilities, not {_shown(row)}")
    return [[_probability_at(p, f"routing[{i}][{j}]", low_open=False) for j, p in enumerate(row)]
            for i, row in enumerate(routing)]


def _set_network(network: Any, nodes: list[tuple[Any, ...]], routing: list[list[float]]) -> None:
    """Every node's servers, arrivals and service, checked pmfs of from_dict, and the routing."""
    for i, (servers, arrivals, service) in enumerate(nodes):
        network.set_number_of_servers_at_node(i, servers)
        _into(f"nodes[{i}].number_of_external_arrivals_pmf",
              lambda: network.set_number_of_external_arrivals_at_node_pmf(i, _weights_for(arrivals)))
        _into(f"nodes[{i}].service_duration_pmf",
              lambda: network.set_service_duration_at_node_pmf(i, _weights_for(service)))
    for i, row in enumerate(routing):
        for j, p in enumerate(row):
            network.set_routing_probability(i, j, p)


def _exact_network_from(data: Mapping[str, Any], limit: int) -> hulvo.ExactNetworkMultiserver:
    """The exact network: its nodes' parameters, routing and state_limit, and one joint state whose
    pmf of N at every node is checked against that node's saved pmf."""
    nodes = _nodes_at(data, limit)
    count = len(nodes)
    time = _int_at(_field(data, "time"), "time")
    state_limit = _int_at(_field(data, "state_limit"), "state_limit", 0)
    if state_limit > limit:
        raise _bad("state_limit", f"{state_limit} is above the limit of {limit}")
    entries: list[list[Any]] = []
    for i, (key, p) in enumerate(_pairs_at(_field(data, "internal_state"), "internal_state", limit)):
        at = f"internal_state[{i}][0]"
        if not isinstance(key, (list, tuple)) or len(key) != count:
            raise _bad(at, f"must list one [n, [clock, ...]] for each of the {count} nodes, not {_shown(key)}")
        entries.append([[list(_clock_key_at(part, f"{at}[{j}]")) for j, part in enumerate(key)], p])
    _unique([tuple((n, tuple(c)) for n, c in k) for k, _ in entries], "internal_state")
    if len(entries) > state_limit:
        raise _bad("internal_state", f"holds {len(entries)} joint states, more than its state_limit of {state_limit}")
    read = []
    for i, node in enumerate(nodes):
        at = f"nodes[{i}]."
        if not isinstance(node, Mapping):
            raise _bad(f"nodes[{i}]", f"must be a dict, not {_shown(node)}")
        at_node = [[k[i], p] for k, p in entries]
        read.append((
            _int_at(_field(node, "number_of_servers", at), at + "number_of_servers", 0),
            _simple_at(_field(node, "number_of_external_arrivals_pmf", at), at + "number_of_external_arrivals_pmf",
                       limit),
            _simple_at(_field(node, "service_duration_pmf", at), at + "service_duration_pmf", limit),
        ))
        _marginal_at(_field(node, "number_of_entities_pmf", at), at + "number_of_entities_pmf", limit, at_node)
    network = hulvo.ExactNetworkMultiserver(count)
    network.state_limit = state_limit
    _set_network(network, read, _routing_at(data, count))
    keys = [_python_key(k) for k, _ in entries]
    state = _summing_to_one([p for _, p in entries])
    _into("internal_state", lambda: setattr(network, "internal_state", {keys[i]: w for i, w in state}))
    network.time = time
    return network


_ORDER_WORK = 400_000  # entries added up over all the orders _summing_to_one tries


def _summing_to_one(entries: list[float]) -> list[tuple[int, float]]:
    """(index, weight) pairs, in the order to assign them, from which the exact network stores `entries`.

    It sums the weights in the order given and divides each by that sum, so
    an order in which the entries themselves sum to exactly 1.0 gives them
    back bit for bit. The sum's rounding moves with the order by tens of ulps
    over thousands of entries, so the saved order, the ascending one and then
    seeded shuffles are tried; where none sums to 1.0, the largest entry goes
    last and takes what the others leave of 1.0 (it comes back within a few
    ulps of the sum's error, the others bit for bit).
    """
    order = list(range(len(entries)))
    shuffler = random.Random(len(entries))

    def tries() -> Iterator[list[int]]:
        yield order
        yield sorted(order, key=lambda i: entries[i])
        for _ in range(min(400, _ORDER_WORK // len(entries))):
            shuffled = order[:]
            shuffler.shuffle(shuffled)
            yield shuffled

    for tried in tries():
        if functools.reduce(operator.add, (entries[i] for i in tried), 0.0) == 1.0:
            return [(i, entries[i]) for i in tried]
    largest = max(order, key=lambda i: entries[i])
    rest = [i for i in order if i != largest]
    total = 0.0
    for i in rest:
        total += entries[i]
    # 1 - total is exact where total >= 0.5 (Sterbenz); elsewhere the few floats near it are tried.
    last = 1.0 - total
    for _ in range(8):
        if total + last == 1.0 or last <= 0.0:
            break
        last = math.nextafter(last, 0.0 if total + last > 1.0 else 2.0)
    return [(i, entries[i]) for i in rest] + [(largest, last if last > 0.0 else entries[largest])]
