"""Exact transient distributions of discrete-time multiserver queues and networks.

Pmfs travel as dicts: simple pmfs map an int value to its probability, the
joint state maps (N, R) pairs to P(N = n) * P(R = r | N = n). Probabilities
given to hulvo are weights: they are normalised, values <= 0 are dropped and
values above 1 count as 1. Every method takes positional arguments only.
"""

from collections.abc import Mapping
from typing import TypeAlias

from typing_extensions import Self

# What a pmf given to hulvo may be: a dict (at run time only a dict or a
# subclass of dict is taken) of int values to weights, ints or floats, so
# np.float64 passes and np.float32 does not. Mapping, not dict, because a
# dict's value type is invariant: dict[int, int] is no dict[int, float].
_Weights: TypeAlias = Mapping[int, float]
_JointWeights: TypeAlias = Mapping[tuple[int, int], float]

class error(Exception):
    """Raised with one fixed message text, e.g. error("Empty pmf")."""

class StandardMultiserver:
    """One station: servers, an arrivals pmf per step and a service-duration pmf."""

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

class ExactMultiserver:
    """One station whose state follows every busy server's remaining time:
    exact where StandardMultiserver's representative server is an
    approximation, at a cost of up to C(s + c - 1, c) states per count for
    service support s and c servers."""

    number_of_servers: int
    """Identical servers; a negative value is refused by the next step().
    Busy servers stay busy until they finish when the number is lowered."""
    time: int
    """Completed steps; step() adds 1, restore() brings back the marked value."""
    state_limit: int
    """Most states a step, reset or internal_state assignment may make; more is refused.
    Takes any int from 0 to 2**31 - 1; another int raises OverflowError and
    leaves the limit as it was."""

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
    def number_of_arrivals_pmf(self, value: dict[int, float], /) -> None: ...
    @property
    def service_duration_pmf(self) -> dict[int, float]:
        """Pmf of the service duration in steps; its smallest value must be >= 1."""
    @service_duration_pmf.setter
    def service_duration_pmf(self, value: dict[int, float], /) -> None: ...
    @property
    def internal_state(self) -> dict[tuple[int, tuple[int, ...]], float]:
        """Joint pmf of (N, sorted remaining times of the busy servers)."""
    @internal_state.setter
    def internal_state(self, value: dict[tuple[int, tuple[int, ...]], float], /) -> None: ...
    def step(self) -> None:
        """Advance by one time step and add 1 to time."""
    def apply_observation_range(self, low: int, high: int, /) -> None:
        """Condition the state on low <= N < high."""
    def apply_observation_value(self, value: int, /) -> None:
        """Condition the state on N == value."""
    def mark(self) -> None:
        """Save parameters, state and time."""
    def restore(self) -> None:
        """Bring back what the last mark() saved (the model as created before any mark())."""
    def get_number_of_entities_in_system_pmf(self) -> dict[int, float]:
        """Pmf of N, the number of entities present."""
    def reset_with_number_of_entities_in_system(self, number_of_entities: int, /) -> None:
        """Put N = number_of_entities, min(servers, N) busy servers each just starting a service."""

class PhaseMultiserver:
    """One station whose busy servers are counted by the phase of a discrete
    phase-type service law (alpha, T): C(k + m - 1, k) states per count for k
    busy servers and m phases, whatever the support of the service. It has a
    waiting room of `capacity` places and abandonment of waiting entities."""

    number_of_servers: int
    """Identical servers; a negative value is refused by the next step().
    Busy servers stay busy until they finish when the number is lowered."""
    time: int
    """Completed steps; step() adds 1, restore() brings back the marked value."""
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
    def current_memory_use(self) -> int:
        """Bytes held by the instance's records now."""
    @property
    def peak_memory_use(self) -> int:
        """Largest value current_memory_use has reached."""
    @property
    def number_of_arrivals_pmf(self) -> dict[int, float]:
        """Pmf of the number of entities arriving in one step."""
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
    def step(self) -> None:
        """Advance by one time step and add 1 to time."""
    def apply_observation_range(self, low: int, high: int, /) -> None:
        """Condition the state on low <= N < high."""
    def apply_observation_value(self, value: int, /) -> None:
        """Condition the state on N == value."""
    def mark(self) -> None:
        """Save parameters, state, time and the last step's lost and abandoned pmfs."""
    def restore(self) -> None:
        """Bring back what the last mark() saved (the model as created before any mark())."""
    def get_number_of_entities_in_system_pmf(self) -> dict[int, float]:
        """Pmf of N, the number of entities present."""
    def get_number_lost_pmf(self) -> dict[int, float]:
        """Pmf of the arrivals the last step turned away (the station full)."""
    def get_number_abandoned_pmf(self) -> dict[int, float]:
        """Pmf of the waiting entities that left in the last step."""
    def reset_with_number_of_entities_in_system(self, number_of_entities: int, /) -> None:
        """Put N = number_of_entities, min(servers, N) busy servers each just starting a service."""

class StandardNetworkMultiserver:
    """Stations (nodes 0 .. n-1) joined by a matrix of routing probabilities."""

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
    def get_number_of_nodes(self) -> int: ...
    def get_number_of_servers_at_node(self, node: int, /) -> int: ...
    def get_routing_probability(self, from_node: int, to_node: int, /) -> float:
        """Probability that an entity finishing at from_node goes to to_node."""
    def get_service_duration_at_node_pmf(self, node: int, /) -> dict[int, float]: ...
    def set_number_of_external_arrivals_at_node_pmf(self, node: int, pmf: _Weights, /) -> None: ...
    def set_number_of_servers_at_node(self, node: int, number_of_servers: int, /) -> None: ...
    def set_routing_probability(self, from_node: int, to_node: int, probability: float, /) -> None:
        """Set one routing entry in [0, 1]; a row summing above 1 is refused by step()."""
    def set_service_duration_at_node_pmf(self, node: int, pmf: _Weights, /) -> None: ...
    def reset_node_with_number_of_entities(self, node: int, number_of_entities: int, /) -> None:
        """Put N = number_of_entities at the node, every busy server just starting."""
