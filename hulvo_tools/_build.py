"""Builders: a configured station or network in one call, with the arguments checked and named."""
from __future__ import annotations

import collections
import math
import numbers
import operator
from collections.abc import Iterable, Mapping, Sequence
from typing import Any, Literal, Union, overload

import hulvo

from ._models import Network
from ._pmf import Pmf, as_pmf

PmfLike = Union[Mapping[Any, Any], Iterable[tuple[Any, Any]]]

# Probabilities rounded to float32 or to a few decimals may sum a little above 1; counts sum far above.
_SUM_SLACK = 1e-6


def checked_pmf(weights: PmfLike, name: str) -> Pmf:
    """as_pmf(weights), refusing counts: the module would count every weight above 1 as 1."""
    if isinstance(weights, collections.Counter):
        raise ValueError(f"{name}: a Counter holds counts, not probabilities; pass hulvo_tools.from_counts(counter)")
    items = list(weights.items() if isinstance(weights, Mapping) else weights)
    try:
        pmf = as_pmf(items)
        total = math.fsum(float(w) for _, w in items)
    except (TypeError, ValueError) as error:
        raise type(error)(f"{name}: {error}") from None
    if total > 1.0 + _SUM_SLACK:
        raise ValueError(f"{name}: the probabilities sum to {total:.6g}, above 1; for counts or weights pass"
                         " hulvo_tools.from_counts(counts), which divides them by their total")
    return pmf


def _count(value: Any, name: str) -> int:
    try:
        n = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an int, not {type(value).__name__}") from None
    if n < 0:
        raise ValueError(f"{name} must not be negative, not {n}")
    return n


Law = tuple[Sequence[float], Sequence[Sequence[float]]]
"""A phase-type service law (alpha, T), as hulvo_tools.phases makes them."""


@overload
def station(servers: int, arrivals: PmfLike, service: PmfLike, exact: Literal[False] = ...,
            state_limit: None = ..., *, phases: None = ..., capacity: None = ...,
            abandonment: None = ...) -> hulvo.StandardMultiserver: ...
@overload
def station(servers: int, arrivals: PmfLike, service: PmfLike, exact: Literal[True],
            state_limit: int | None = ..., *, phases: None = ..., capacity: int | None = ...,
            abandonment: float | None = ...) -> hulvo.ExactMultiserver: ...
@overload
def station(servers: int, arrivals: PmfLike, service: None = ..., exact: bool = ...,
            state_limit: int | None = ..., *, phases: Law, capacity: int | None = ...,
            abandonment: float | None = ...) -> hulvo.PhaseMultiserver: ...
@overload
def station(servers: int, arrivals: PmfLike, service: PmfLike | None = ..., exact: bool = ...,
            state_limit: int | None = ..., *, phases: Law | None = ..., capacity: int | None = ...,
            abandonment: float | None = ...
            ) -> hulvo.StandardMultiserver | hulvo.ExactMultiserver | hulvo.PhaseMultiserver: ...


def station(servers: int, arrivals: PmfLike, service: PmfLike | None = None, exact: bool = False,
            state_limit: int | None = None, *, phases: Law | None = None, capacity: int | None = None,
            abandonment: float | None = None
            ) -> hulvo.StandardMultiserver | hulvo.ExactMultiserver | hulvo.PhaseMultiserver:
    """A station with `servers` servers, the arrivals pmf per step and the service-duration pmf (in steps).

    arrivals and service take what as_pmf takes (NumPy keys and values
    included) as probabilities; a Counter or weights summing above 1 are
    refused with a pointer to from_counts. exact=True gives an
    ExactMultiserver, which follows every server's clock; state_limit (only
    with exact=True or phases) bounds the states one step may make.

    phases=(alpha, T) instead of service gives a PhaseMultiserver with that
    service law (see hulvo_tools.phases), which is exact whatever `exact`
    says. capacity (the most entities present, -1 for no limit) and
    abandonment (the chance that a waiting entity leaves in a step) set the
    waiting room of a station type that has one. Returns the model at time 0
    with no entities present.
    """
    servers = _count(servers, "servers")
    arrivals_pmf = checked_pmf(arrivals, "arrivals")
    model: hulvo.StandardMultiserver | hulvo.ExactMultiserver | hulvo.PhaseMultiserver
    if phases is not None:
        if service is not None:
            raise ValueError("pass either service (a pmf) or phases (a phase-type law), not both")
        model = hulvo.PhaseMultiserver()
        alpha, moves = phases
        try:
            model.service_phases = ([float(a) for a in alpha], [[float(p) for p in row] for row in moves])
        except hulvo.error as error:
            raise ValueError(f"phases: hulvo refuses the law (alpha, T): {error}") from None
    else:
        if service is None:
            raise TypeError("station() needs the service: a pmf as service, or a phase-type law as phases")
        service_pmf = checked_pmf(service, "service")
        if min(service_pmf) < 1:
            raise ValueError(f"service: a service lasts at least 1 step, not {min(service_pmf)}")
        if exact:
            model = hulvo.ExactMultiserver()
        elif state_limit is not None:
            raise ValueError("state_limit bounds the exact station's states; pass exact=True with it")
        else:
            model = hulvo.StandardMultiserver()
        model.service_duration_pmf = service_pmf
    if state_limit is not None:
        assert not isinstance(model, hulvo.StandardMultiserver)
        model.state_limit = _count(state_limit, "state_limit")
    for name, value in (("capacity", capacity), ("abandonment_probability", abandonment)):
        if value is not None:
            _set_room(model, name, value)
    model.number_of_servers = servers
    model.number_of_arrivals_pmf = arrivals_pmf
    return model


def _set_room(model: object, name: str, value: Any) -> None:
    """Sets capacity or abandonment_probability, checked, on a type that has it."""
    argument = "abandonment" if name == "abandonment_probability" else name
    if not hasattr(model, name):
        raise ValueError(f"{argument}: {type(model).__name__} has no waiting room; pass exact=True or"
                         " phases=(alpha, T) for a station type that has one")
    if name == "capacity":
        if isinstance(value, bool) or not isinstance(value, numbers.Integral):
            raise TypeError(f"capacity must be an int, not {type(value).__name__}")
        room = int(value)
        if not -1 <= room <= 2**31 - 1:
            raise ValueError(f"capacity must be -1 (no limit) or a count up to 2**31 - 1, not {room}")
        setattr(model, name, room)
    else:
        if isinstance(value, bool) or not isinstance(value, numbers.Real):
            raise TypeError(f"abandonment must be a real number, not {type(value).__name__}")
        p = float(value)
        if not 0.0 <= p <= 1.0:
            raise ValueError(f"abandonment must be a probability in [0, 1], not {value!r}")
        setattr(model, name, p)


def _routing_rows(routing: Any, nodes: int) -> list[list[float]]:
    """The routing matrix as rows of floats, checked: nodes x nodes, entries in [0, 1], rows summing to at most 1."""
    rows = routing.tolist() if hasattr(routing, "tolist") else routing  # a NumPy array
    if isinstance(rows, (str, bytes)) or not isinstance(rows, Sequence) or len(rows) != nodes:
        raise ValueError(f"routing must be a square matrix of {nodes} rows, one per node")
    out = []
    for i, row in enumerate(rows):
        if isinstance(row, (str, bytes)) or not isinstance(row, Sequence) or len(row) != nodes:
            raise ValueError(f"routing row {i} must hold {nodes} entries, one per node")
        values = []
        for j, p in enumerate(row):
            try:
                value = float(p)
            except (TypeError, ValueError):
                raise TypeError(f"routing row {i}: entry {j} must be a real number, not {p!r}") from None
            if not 0.0 <= value <= 1.0:
                raise ValueError(f"routing row {i}: entry {j} must be in [0, 1], not {p!r}")
            values.append(value)
        total = math.fsum(values)
        if total > 1.0 + _SUM_SLACK:
            raise ValueError(f"routing row {i} sums to {total:.6g}, above 1: the entries are the probabilities"
                             " of going to each node, and the rest leaves the network")
        out.append(values)
    return out


def network(servers: Sequence[int], arrivals: Sequence[PmfLike | None], service: Sequence[PmfLike],
            routing: Any = None, exact: bool = False, state_limit: int | None = None) -> Network:
    """A network of len(servers) nodes: node i has servers[i] servers, the external arrivals pmf
    arrivals[i] (None: none from outside) and the service-duration pmf service[i].

    routing: a nested list or a NumPy array, routing[i][j] the probability
    that an entity finishing at node i goes on to node j (what a row leaves
    out leaves the network); None routes nothing. Checked: square, entries
    in [0, 1], rows summing to at most 1. The pmfs are checked as by
    station(). exact=True gives an ExactNetworkMultiserver, one joint pmf
    over every node's clocks, which alone takes state_limit. Returns the
    network at time 0 with no entities present.
    """
    if state_limit is not None and not exact:
        raise ValueError("state_limit bounds the exact network's joint states; pass exact=True with it")
    counts = [_count(c, f"servers[{i}]") for i, c in enumerate(servers)]
    nodes = len(counts)
    if nodes < 1:
        raise ValueError("a network needs at least one node")
    for name, given in (("arrivals", arrivals), ("service", service)):
        if len(given) != nodes:
            raise ValueError(f"{name} lists {len(given)} nodes; servers lists {nodes}")
    arrival_pmfs = [None if a is None else checked_pmf(a, f"arrivals[{i}]") for i, a in enumerate(arrivals)]
    service_pmfs = [checked_pmf(s, f"service[{i}]") for i, s in enumerate(service)]
    for i, pmf in enumerate(service_pmfs):
        if min(pmf) < 1:
            raise ValueError(f"service[{i}]: a service lasts at least 1 step, not {min(pmf)}")
    rows = None if routing is None else _routing_rows(routing, nodes)
    model: Network = hulvo.ExactNetworkMultiserver(nodes) if exact else hulvo.StandardNetworkMultiserver(nodes)
    if state_limit is not None:
        assert isinstance(model, hulvo.ExactNetworkMultiserver)
        model.state_limit = _count(state_limit, "state_limit")
    for i in range(nodes):
        model.set_number_of_servers_at_node(i, counts[i])
        arrival_pmf = arrival_pmfs[i]
        if arrival_pmf is not None:
            model.set_number_of_external_arrivals_at_node_pmf(i, arrival_pmf)
        model.set_service_duration_at_node_pmf(i, service_pmfs[i])
    for i, row in enumerate(rows or []):
        for j, p in enumerate(row):
            if p:
                model.set_routing_probability(i, j, p)
    return model
