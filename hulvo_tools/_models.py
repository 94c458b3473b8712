"""Models as plain data (to move them between processes) and one node of a network seen as a station."""
from __future__ import annotations

import operator
from collections.abc import Mapping
from typing import Any, Protocol, SupportsIndex, Union

import hulvo

from . import _exact
from ._pmf import INT_MIN, model_int

FORMAT = "hulvo_tools.model"
VERSION = 1

JointKey = tuple[int, Any]
JsonKey = Union[int, list[Any]]


class Station(Protocol):
    """What a station offers scripts (StandardMultiserver, and types with its surface)."""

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


class Node:
    """Node `index` of a network seen as a station: forecast() and the summaries take it as one.

    step() advances the whole network; the arrivals are the node's external
    arrivals (entities routed from other nodes come on top of them).
    """

    def __init__(self, network: hulvo.StandardNetworkMultiserver, index: int) -> None:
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
    found = _exact.simple_weights([p for _, p in pmf])
    weights = [p for _, p in pmf] if found is None else found
    return {k: w for (k, _), w in zip(pmf, weights)}


def _state_weights(marginal: list[list[Any]], entries: list[list[Any]]) -> dict[Any, float]:
    """A joint dict from which hulvo stores the pmf of N exactly and, where it can, every entry."""
    state = {_python_key(k): float(p) for k, p in entries}
    if not all(isinstance(k, tuple) and len(k) == 2 and all(isinstance(x, int) for x in k) for k in state):
        # A state held as one flat pmf (the exact station's), normalised in the
        # order the entries are given.
        flat = _exact.simple_weights(list(state.values()))
        return state if flat is None else dict(zip(state, flat))
    counts = sorted(operator.index(n) for n, _ in marginal)
    masses = dict((operator.index(n), float(p)) for n, p in marginal)
    keys = {n: sorted(k for k in state if k[0] == n) for n in counts}
    found = _exact.joint_weights([masses[n] for n in counts], [[state[k] for k in keys[n]] for n in counts])
    if found is None:
        return state
    return {k: w for n, row in zip(counts, found[0]) for k, w in zip(keys[n], row)}


def _station_data(model: Any) -> dict[str, Any]:
    data: dict[str, Any] = {
        "number_of_servers": model.number_of_servers,
        "number_of_arrivals_pmf": _pmf_data(model.number_of_arrivals_pmf),
        "service_duration_pmf": _pmf_data(model.service_duration_pmf),
        "number_of_entities_pmf": _pmf_data(model.get_number_of_entities_in_system_pmf()),
        "internal_state": _pmf_data(model.internal_state),
    }
    if hasattr(model, "state_limit"):
        data["state_limit"] = model.state_limit
    return data


def _network_data(model: hulvo.StandardNetworkMultiserver) -> dict[str, Any]:
    count = model.get_number_of_nodes()
    states = model.internal_state
    if len(states) != count:
        raise ValueError(f"the network holds {len(states)} states for {count} nodes; it cannot be saved")
    return {
        "nodes": [
            {
                "number_of_servers": model.get_number_of_servers_at_node(i),
                "number_of_external_arrivals_pmf": _pmf_data(model.get_number_of_external_arrivals_at_node_pmf(i)),
                "service_duration_pmf": _pmf_data(model.get_service_duration_at_node_pmf(i)),
                "number_of_entities_pmf": _pmf_data(model.get_number_of_entities_at_node_pmf(i)),
                "internal_state": _pmf_data(states[i]),
            }
            for i in range(count)
        ],
        "routing": [[model.get_routing_probability(i, j) for j in range(count)] for i in range(count)],
    }


def to_dict(model: object) -> dict[str, Any]:
    """The model's parameters, state and time as plain data (ints, floats, strings, lists, dicts).

    json.dumps / json.loads keep it as it is (floats are written with enough
    digits to come back to the same bits). What a model keeps beside that is
    not saved: the snapshot of mark() (scripts cannot read it; from_dict's
    model has the initial snapshot), and the memory counters.
    """
    name = _type_name(model)
    body = _network_data(model) if isinstance(model, hulvo.StandardNetworkMultiserver) else _station_data(model)
    time: int = getattr(model, "time")
    return {"format": FORMAT, "version": VERSION, "type": name, "time": time, **body}


def _check_format(data: Mapping[str, Any]) -> type:
    if data.get("format") != FORMAT or data.get("version") != VERSION:
        raise ValueError(f"not data of to_dict (format {FORMAT!r}, version {VERSION})")
    cls = getattr(hulvo, str(data.get("type")), None)
    if not isinstance(cls, type) or not hasattr(cls, "step"):
        raise ValueError(f"hulvo has no model type {data.get('type')!r}")
    return cls


def from_dict(data: Mapping[str, Any]) -> Any:
    """A new model from to_dict's data, holding the same parameters, state and time.

    The parameters, the routing, the time and the pmf of N come back to the
    last bit. The state (N, R) is held as the pmf of N and, for each n, the
    pmf of R given N = n, while scripts read only the rounded products of the
    two. from_dict finds weights that give back every entry to the last bit
    where its search finds them (always for a new or reset model, for about
    one state in five after many steps), and otherwise entries within about
    1e-14 relative; later steps then agree to about 1e-15, not bit for bit.
    """
    cls = _check_format(data)
    if cls is hulvo.StandardNetworkMultiserver:
        return _network_from(data)
    model = cls()
    if "state_limit" in data:
        model.state_limit = data["state_limit"]
    model.number_of_servers = data["number_of_servers"]
    model.number_of_arrivals_pmf = _weights_for(data["number_of_arrivals_pmf"])
    model.service_duration_pmf = _weights_for(data["service_duration_pmf"])
    state = {_python_key(k): float(p) for k, p in data["internal_state"]}
    model.internal_state = state
    if not _holds(model.internal_state, model.get_number_of_entities_in_system_pmf(), data, state):
        model.internal_state = _state_weights(data["number_of_entities_pmf"], data["internal_state"])
    model.time = data["time"]
    return model


def _holds(state: Mapping[Any, float], marginal: Mapping[int, float], data: Mapping[str, Any],
           wanted: Mapping[Any, float]) -> bool:
    """Whether a model reads back the state and pmf of N that `data` describes."""
    return state == wanted and marginal == {operator.index(n): float(p) for n, p in data["number_of_entities_pmf"]}


def _network_from(data: Mapping[str, Any]) -> hulvo.StandardNetworkMultiserver:
    nodes = data["nodes"]
    network = hulvo.StandardNetworkMultiserver(len(nodes))
    for i, node in enumerate(nodes):
        network.set_number_of_servers_at_node(i, node["number_of_servers"])
        network.set_number_of_external_arrivals_at_node_pmf(i, _weights_for(node["number_of_external_arrivals_pmf"]))
        network.set_service_duration_at_node_pmf(i, _weights_for(node["service_duration_pmf"]))
    for i, row in enumerate(data["routing"]):
        for j, p in enumerate(row):
            network.set_routing_probability(i, j, float(p))
    states: list[dict[tuple[int, int], float]] = [
        {_python_key(k): float(p) for k, p in node["internal_state"]} for node in nodes
    ]
    network.internal_state = states
    held = network.internal_state
    for i, node in enumerate(nodes):
        if not _holds(held[i], network.get_number_of_entities_at_node_pmf(i), node, states[i]):
            states[i] = _state_weights(node["number_of_entities_pmf"], node["internal_state"])
    network.internal_state = states
    network.time = data["time"]
    return network
