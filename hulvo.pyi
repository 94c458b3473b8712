"""Exact transient distributions of discrete-time multiserver queues and networks.

Pmfs travel as dicts: simple pmfs map an int value to its probability, the
joint state maps (N, R) pairs to P(N = n) * P(R = r | N = n). Probabilities
given to hulvo are weights: they are normalised, values <= 0 are dropped and
values above 1 count as 1. Every method takes positional arguments only.
Every type pickles and copies (copy.copy and copy.deepcopy alike) bit for
bit, its snapshot and members included.
"""

from collections.abc import Mapping, Sequence
from typing import Any, TypeAlias

from typing_extensions import Self

# What a pmf given to hulvo may be: a dict (at run time only a dict or a
# subclass of dict is taken) of int values to weights, ints or floats, so
# np.float64 passes and np.float32 does not. Mapping, not dict, because a
# dict's value type is invariant: dict[int, int] is no dict[int, float].
_Weights: TypeAlias = Mapping[int, float]
_JointWeights: TypeAlias = Mapping[tuple[int, int], float]

__version__: str

class error(Exception):
    """Raised with one fixed message text, e.g. error("Empty pmf")."""

class StandardMultiserver:
    """One station: servers, an arrivals pmf per step and a service-duration pmf.

    Takes no parameters; hulvo_tools.station(servers=..., arrivals=...,
    service=...) builds a configured one in one call."""

    number_of_servers: int
    """Identical servers; a negative value is refused by the next step()."""
    time: int
    """Completed steps; step() adds 1, restore() brings back the marked value."""

    def __new__(cls) -> Self: ...
    @property
    def current_memory_use(self) -> int:
        """Bytes held by the instance's records now."""
    @property
    def peak_memory_use(self) -> int:
        """Largest value current_memory_use has reached."""
    @property
    def number_of_arrivals_pmf(self) -> dict[int, float]:
        """Pmf of the number of entities arriving in one step."""
    @number_of_arrivals_pmf.setter
    def number_of_arrivals_pmf(self, value: _Weights, /) -> None: ...
    @property
    def service_duration_pmf(self) -> dict[int, float]:
        """Pmf of the service duration in steps; its smallest value must be >= 1."""
    @service_duration_pmf.setter
    def service_duration_pmf(self, value: _Weights, /) -> None: ...
    @property
    def internal_state(self) -> dict[tuple[int, int], float]:
        """Joint pmf of (N, R): entities present and a busy server's remaining time."""
    @internal_state.setter
    def internal_state(self, value: _JointWeights, /) -> None: ...
    def step(self) -> None:
        """Advance by one time step and add 1 to time."""
    def apply_observation_range(self, low: int, high: int, /) -> None:
        """Condition the state on low <= N < high."""
    def apply_observation_value(self, value: int, /) -> None:
        """Condition the state on N == value."""
    def mark(self) -> None:
        """Save parameters, state and time."""
    def restore(self) -> None:
        """Bring back what the last mark() saved; the snapshot is kept."""
    def get_number_of_entities_in_system_pmf(self) -> dict[int, float]:
        """Pmf of N, the number of entities present."""
    def reset_with_number_of_entities_in_system(self, number_of_entities: int, /) -> None:
        """Put N = number_of_entities, every busy server just starting a service."""
    def __reduce__(self) -> tuple[Any, ...]:
        """For pickle and copy: the type and the saved state, every field bit for bit."""
    def __setstate__(self, state: object, /) -> None:
        """Replace every field with a state from __reduce__(); one that does not hold together is refused."""

class ExactMultiserver:  # docstrings not written here are StandardMultiserver's
    """One station whose state follows every busy server's remaining time:
    exact where StandardMultiserver's representative server is an
    approximation, at a cost of up to C(s + c - 1, c) states per count for
    service support s and c servers. It has a waiting room of `capacity`
    places and abandonment of waiting entities."""

    number_of_servers: int
    """Identical servers; a negative value is refused by the next step().
    Busy servers stay busy until they finish when the number is lowered."""
    time: int
    state_limit: int
    """Most states a step, reset or internal_state assignment may make; more is refused.
    Takes any int from 0 to 2**31 - 1; another int raises OverflowError and
    leaves the limit as it was."""
    capacity: int
    """Most entities present, waiting or in service; arrivals that find the
    station full are lost. -1 (the default) means no limit. Takes any int
    from -1 to 2**31 - 1; another int raises OverflowError."""

    def __new__(cls) -> Self: ...
    @property
    def current_memory_use(self) -> int: ...
    @property
    def peak_memory_use(self) -> int: ...
    @property
    def number_of_arrivals_pmf(self) -> dict[int, float]: ...
    @number_of_arrivals_pmf.setter
    def number_of_arrivals_pmf(self, value: dict[int, float], /) -> None: ...
    @property
    def service_duration_pmf(self) -> dict[int, float]: ...
    @service_duration_pmf.setter
    def service_duration_pmf(self, value: dict[int, float], /) -> None: ...
    @property
    def abandonment_probability(self) -> float:
        """Probability that an entity still waiting after departures leaves in a step."""
    @abandonment_probability.setter
    def abandonment_probability(self, value: float, /) -> None: ...
    @property
    def internal_state(self) -> dict[tuple[int, tuple[int, ...]], float]:
        """Joint pmf of (N, sorted remaining times of the busy servers)."""
    @internal_state.setter
    def internal_state(self, value: dict[tuple[int, tuple[int, ...]], float], /) -> None: ...
    def step(self) -> None: ...
    def apply_observation_range(self, low: int, high: int, /) -> None: ...
    def apply_observation_value(self, value: int, /) -> None: ...
    def mark(self) -> None:
        """Save parameters, state, time and the last step's lost and abandoned pmfs."""
    def restore(self) -> None:
        """Bring back what the last mark() saved (the model as created before any mark())."""
    def get_number_of_entities_in_system_pmf(self) -> dict[int, float]: ...
    def get_number_lost_pmf(self) -> dict[int, float]:
        """Pmf of the arrivals the last step turned away (the station full)."""
    def get_number_abandoned_pmf(self) -> dict[int, float]:
        """Pmf of the waiting entities that left in the last step."""
    def reset_with_number_of_entities_in_system(self, number_of_entities: int, /) -> None:
        """Put N = number_of_entities, min(servers, N) busy servers each just starting a service."""
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, state: object, /) -> None: ...

class PhaseMultiserver:  # docstrings not written here are StandardMultiserver's
    """One station whose busy servers are counted by the phase of a discrete
    phase-type service law (alpha, T): C(k + m - 1, k) states per count for k
    busy servers and m phases, whatever the support of the service. It has a
    waiting room of `capacity` places and abandonment of waiting entities."""

    number_of_servers: int
    """Identical servers; a negative value is refused by the next step().
    Busy servers stay busy until they finish when the number is lowered."""
    time: int
    state_limit: int
    """Most states a step, reset or internal_state assignment may make; more is refused.
    Takes any int from 0 to 2**31 - 1; another int raises OverflowError and
    leaves the limit as it was."""
    capacity: int
    """Most entities present, waiting or in service; arrivals that find the
    station full are lost. -1 (the default) means no limit. Takes any int
    from -1 to 2**31 - 1; another int raises OverflowError."""

    def __new__(cls) -> Self: ...
    @property
    def current_memory_use(self) -> int: ...
    @property
    def peak_memory_use(self) -> int: ...
    @property
    def number_of_arrivals_pmf(self) -> dict[int, float]: ...
    @number_of_arrivals_pmf.setter
    def number_of_arrivals_pmf(self, value: dict[int, float], /) -> None: ...
    @property
    def service_phases(self) -> tuple[list[float], list[list[float]]]:
        """The service law (alpha, T): a service starts in phase j with
        alpha[j]; each step a busy server in phase i moves to phase j with
        T[i][j] or finishes with 1 - sum(T[i])."""
    @service_phases.setter
    def service_phases(
        self, value: tuple[list[float], list[list[float]]] | list[list[float] | list[list[float]]], /
    ) -> None: ...
    @property
    def service_duration_pmf(self) -> dict[int, float]:
        """Pmf of the service law, cut where less than 1e-12 is left; assigning
        a pmf sets its remaining-time chain (phase i: i steps to go)."""
    @service_duration_pmf.setter
    def service_duration_pmf(self, value: dict[int, float], /) -> None: ...
    @property
    def abandonment_probability(self) -> float:
        """Probability that an entity still waiting after departures leaves in a step."""
    @abandonment_probability.setter
    def abandonment_probability(self, value: float, /) -> None: ...
    @property
    def internal_state(self) -> dict[tuple[int, tuple[int, ...]], float]:
        """Joint pmf of (N, busy servers in each phase)."""
    @internal_state.setter
    def internal_state(self, value: dict[tuple[int, tuple[int, ...]], float], /) -> None: ...
    def step(self) -> None: ...
    def apply_observation_range(self, low: int, high: int, /) -> None: ...
    def apply_observation_value(self, value: int, /) -> None: ...
    def mark(self) -> None:
        """Save parameters, state, time and the last step's lost and abandoned pmfs."""
    def restore(self) -> None:
        """Bring back what the last mark() saved (the model as created before any mark())."""
    def get_number_of_entities_in_system_pmf(self) -> dict[int, float]: ...
    def get_number_lost_pmf(self) -> dict[int, float]:
        """Pmf of the arrivals the last step turned away (the station full)."""
    def get_number_abandoned_pmf(self) -> dict[int, float]:
        """Pmf of the waiting entities that left in the last step."""
    def reset_with_number_of_entities_in_system(self, number_of_entities: int, /) -> None:
        """Put N = number_of_entities, min(servers, N) busy servers each just starting a service."""
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, state: object, /) -> None: ...

class StandardNetworkMultiserver:
    """Stations (nodes 0 .. n-1) joined by a matrix of routing probabilities.

    Takes the number of nodes; hulvo_tools.network(servers=[...],
    arrivals=[...], service=[...], routing=matrix) builds a configured one in
    one call."""

    time: int
    """Completed steps; step() adds 1, restore() brings back the marked value."""

    def __new__(cls, number_of_nodes: int, /) -> Self: ...
    @property
    def current_memory_use(self) -> int:
        """Bytes held by the instance's records now."""
    @property
    def peak_memory_use(self) -> int:
        """Largest value current_memory_use has reached."""
    @property
    def internal_state(self) -> list[dict[tuple[int, int], float]]:
        """One joint pmf of (N, R) per node, in node order."""
    @internal_state.setter
    def internal_state(self, value: list[dict[tuple[int, int], float]], /) -> None: ...
    def step(self) -> None:
        """Advance every node by one time step and add 1 to time."""
    def apply_observation_range_at_node(self, node: int, low: int, high: int, /) -> None:
        """Condition the node's state on low <= N < high."""
    def apply_observation_value_at_node(self, node: int, value: int, /) -> None:
        """Condition the node's state on N == value."""
    def mark(self) -> None:
        """Save parameters, routing, states and time."""
    def restore(self) -> None:
        """Bring back what the last mark() saved; the snapshot is kept."""
    def get_number_of_entities_at_node_pmf(self, node: int, /) -> dict[int, float]:
        """Pmf of N at the node."""
    def get_number_of_external_arrivals_at_node_pmf(self, node: int, /) -> dict[int, float]:
        """Pmf of the entities arriving at the node from outside in one step."""
    def get_number_of_nodes(self) -> int:
        """Number of nodes, fixed when the network is made."""
    def get_number_of_servers_at_node(self, node: int, /) -> int:
        """Servers at the node."""
    def get_routing_probability(self, from_node: int, to_node: int, /) -> float:
        """Probability that an entity finishing at from_node goes to to_node."""
    def get_service_duration_at_node_pmf(self, node: int, /) -> dict[int, float]:
        """Pmf of the service duration at the node, in steps."""
    def set_number_of_external_arrivals_at_node_pmf(self, node: int, pmf: _Weights, /) -> None:
        """Set the pmf of the entities arriving at the node from outside in one step."""
    def set_number_of_servers_at_node(self, node: int, number_of_servers: int, /) -> None:
        """Set the node's servers; a negative number is refused."""
    def set_routing_probability(self, from_node: int, to_node: int, probability: float, /) -> None:
        """Set one routing entry in [0, 1]; a row summing above 1 is refused by step()."""
    def set_service_duration_at_node_pmf(self, node: int, pmf: _Weights, /) -> None:
        """Set the node's service-duration pmf; its smallest value must be >= 1."""
    def reset_node_with_number_of_entities(self, node: int, number_of_entities: int, /) -> None:
        """Put N = number_of_entities at the node, every busy server just starting."""
    def __reduce__(self) -> tuple[Any, ...]:
        """For pickle and copy: the type and the saved state, every field bit for bit."""
    def __setstate__(self, state: object, /) -> None:
        """Replace every field with a state from __reduce__(); one that does not hold together is refused."""

class ExactNetworkMultiserver:  # docstrings not written here are StandardNetworkMultiserver's
    """The nodes, parameters and checks of StandardNetworkMultiserver, every
    busy server with its own clock, and one joint pmf over all nodes: exact
    where the standard network takes the nodes as independent, at the cost of
    a state that grows as the product of the nodes' reachable states."""

    time: int

    def __new__(cls, number_of_nodes: int, /) -> Self: ...
    @property
    def current_memory_use(self) -> int: ...
    @property
    def peak_memory_use(self) -> int: ...
    @property
    def state_limit(self) -> int:
        """Most joint states any stage of a step, a reset or an internal_state
        assignment may hold; more is refused. A C int: wider values are refused."""
    @state_limit.setter
    def state_limit(self, value: int, /) -> None: ...
    @property
    def internal_state(self) -> dict[tuple[tuple[int, tuple[int, ...]], ...], float]:
        """Joint pmf of every node's (N, sorted remaining times of its busy servers), in node order."""
    @internal_state.setter
    def internal_state(self, value: dict[tuple[tuple[int, tuple[int, ...]], ...], float], /) -> None:
        """Assign the joint pmf; clock tuples are sorted, each node's part checked as ExactMultiserver's."""
    def step(self) -> None:
        """Advance the whole network by one time step and add 1 to time."""
    def apply_observation_range_at_node(self, node: int, low: int, high: int, /) -> None:
        """Condition the joint state on low <= N < high at the node: every node's pmf follows."""
    def apply_observation_value_at_node(self, node: int, value: int, /) -> None:
        """Condition the joint state on N == value at the node."""
    def mark(self) -> None:
        """Save parameters, routing, state and time (not state_limit)."""
    def restore(self) -> None: ...
    def get_number_of_entities_at_node_pmf(self, node: int, /) -> dict[int, float]:
        """Pmf of N at the node (a marginal of the joint state)."""
    def get_joint_number_of_entities_pmf(self, nodes: list[int], /) -> dict[tuple[int, ...], float]:
        """Joint pmf of the counts at the given nodes, keys in that order."""
    def get_number_of_external_arrivals_at_node_pmf(self, node: int, /) -> dict[int, float]: ...
    def get_number_of_nodes(self) -> int: ...
    def get_number_of_servers_at_node(self, node: int, /) -> int: ...
    def get_routing_probability(self, from_node: int, to_node: int, /) -> float: ...
    def get_service_duration_at_node_pmf(self, node: int, /) -> dict[int, float]: ...
    def set_number_of_external_arrivals_at_node_pmf(self, node: int, pmf: _Weights, /) -> None: ...
    def set_number_of_servers_at_node(self, node: int, number_of_servers: int, /) -> None:
        """Busy servers stay busy until they finish when the number is lowered."""
    def set_routing_probability(self, from_node: int, to_node: int, probability: float, /) -> None: ...
    def set_service_duration_at_node_pmf(self, node: int, pmf: _Weights, /) -> None: ...
    def reset_node_with_number_of_entities(self, node: int, number_of_entities: int, /) -> None:
        """Put N = number_of_entities at the node with min(servers, N) services just starting,
        independent of the other nodes."""
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, state: object, /) -> None: ...

def simulate_block(
    distributions: Sequence[tuple[int, Sequence[float]]],
    servers: Sequence[int],
    arrivals: Sequence[int],
    service: Sequence[int],
    routing: Sequence[int],
    start: Sequence[tuple[Sequence[int], Sequence[float], Sequence[int], int] | Sequence[Any]],
    steps: int,
    seed: int,
    first: int,
    count: int,
    stations: Sequence[tuple[int, float, Sequence[int]]] | None = None,
    /,
) -> list[tuple[Any, ...]]:
    """Replications first .. first + count - 1 of the true system (hulvo_tools.simulate builds the data).

    Per node (width, counts) of N; with `stations`, then those of the
    entities lost and of those abandoned per step."""
