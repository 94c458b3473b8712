"""What the robustness suites share: the message catalogue, and for each model
type a view of everything a script can read, so that "nothing changed" is one
comparison. A type joins the suites by adding an entry to KINDS. And what the
reference suites share: a station built from its parameters, and the driver
that runs a plan of calls on a model and on the exact chain it is checked
against, with the bound of their distance."""
import functools
import math
from typing import Callable, NamedTuple

import hulvo

# Every text hulvo.error may carry, exactly and in order (HULVO_MESSAGES in
# runtime/errors.h).
CATALOGUE = (
    "HULVO internal error",
    "Invalid value",
    "Divide by zero",
    "Out of memory",
    "Invalid array size",
    "Invalid array dimensions",
    "Invalid matrix dimensions",
    "Lookup index out of range",
    "Attempt to condition on a value of probability zero",
    "Negative integer in pmf support",
    "Empty pmf",
    "Samples must be nonnegative integers",
    "Attempt to take square root of negative number",
    "Attempt to take log of negative number",
    "Invalid pow operation",
    "computeLeftTail requires simple pmf",
    "computeRightTail requires simple pmf",
    "Invalid multinomial parameters",
    "Invalid hypergeometric parameters",
    "Invalid multivariateHypergeometric parameters",
    "Empty dictionary",
    "Expected 0 parameters",
    "Invalid number of servers. The number of servers must be nonnegative.",
    "Invalid service duration pmf. Service durations must be strictly positive.",
    "Expected 2 parameters",
    "Expected 1 parameters",
    "Expected 0 parameter(s)",
    "Invalid number of entities. The number of entities must be nonnegative.",
    "Invalid number of nodes. The number of nodes must be strictly positive.",
    "Invalid routing probabilities. Sum of destination probabilities exceeds 1.",
    "Expected 3 parameters",
    "Expected 1 parameter(s)",
    "Expected 2 parameter(s)",
    "Invalid probability. Probabilities must be between 0 and 1.",
    "State limit exceeded. The state would hold more states than state_limit.",
)
OUT_OF_MEMORY = "Out of memory"


def is_catalogue_error(error):
    return type(error) is hulvo.error and len(error.args) == 1 and error.args[0] in CATALOGUE


def station_view(s):
    return (
        s.number_of_servers,
        s.time,
        s.number_of_arrivals_pmf,
        s.service_duration_pmf,
        s.internal_state,
        s.get_number_of_entities_in_system_pmf(),
        s.current_memory_use,
    )


def station_pmfs(s):
    return [s.number_of_arrivals_pmf, s.service_duration_pmf, s.internal_state,
            s.get_number_of_entities_in_system_pmf()]


def network_view(n):
    nodes = n.get_number_of_nodes()
    state = n.internal_state  # its length may differ from the number of nodes
    return (
        nodes,
        n.time,
        tuple(n.get_number_of_servers_at_node(i) for i in range(nodes)),
        tuple(n.get_number_of_external_arrivals_at_node_pmf(i) for i in range(nodes)),
        tuple(n.get_service_duration_at_node_pmf(i) for i in range(nodes)),
        tuple(tuple(n.get_routing_probability(i, j) for j in range(nodes)) for i in range(nodes)),
        state,
        tuple(n.get_number_of_entities_at_node_pmf(i) for i in range(len(state))),
        n.current_memory_use,
    )


def network_pmfs(n):
    nodes = n.get_number_of_nodes()
    state = n.internal_state
    pmfs = list(state)
    for i in range(nodes):
        pmfs += [n.get_number_of_external_arrivals_at_node_pmf(i), n.get_service_duration_at_node_pmf(i)]
    pmfs += [n.get_number_of_entities_at_node_pmf(i) for i in range(len(state))]
    return pmfs


def exact_view(s):
    return (
        s.number_of_servers,
        s.time,
        s.state_limit,
        s.number_of_arrivals_pmf,
        s.service_duration_pmf,
        s.internal_state,
        s.get_number_of_entities_in_system_pmf(),
        s.current_memory_use,
        s.capacity,
        s.abandonment_probability,
        s.get_number_lost_pmf(),
        s.get_number_abandoned_pmf(),
    )


def exact_network_view(n):
    nodes = n.get_number_of_nodes()
    return (
        nodes,
        n.time,
        n.state_limit,
        tuple(n.get_number_of_servers_at_node(i) for i in range(nodes)),
        tuple(n.get_number_of_external_arrivals_at_node_pmf(i) for i in range(nodes)),
        tuple(n.get_service_duration_at_node_pmf(i) for i in range(nodes)),
        tuple(tuple(n.get_routing_probability(i, j) for j in range(nodes)) for i in range(nodes)),
        n.internal_state,
        tuple(n.get_number_of_entities_at_node_pmf(i) for i in range(nodes)),
        n.current_memory_use,
    )


def exact_network_pmfs(n):
    nodes = n.get_number_of_nodes()
    pmfs = [n.internal_state]
    for i in range(nodes):
        pmfs += [n.get_number_of_external_arrivals_at_node_pmf(i), n.get_service_duration_at_node_pmf(i),
                 n.get_number_of_entities_at_node_pmf(i)]
    return pmfs


def phase_view(s):
    return exact_view(s) + (s.service_phases,)


def room_pmfs(s):
    """Every readable pmf of a station with a waiting room."""
    return station_pmfs(s) + [s.get_number_lost_pmf(), s.get_number_abandoned_pmf()]


def busy_exact_room():
    """An exact station with a waiting room and abandonment, history and a
    snapshot that differs from its live fields."""
    s = hulvo.ExactMultiserver()
    s.capacity = 6
    s.abandonment_probability = 0.1
    return busy_station(lambda: s)


def busy_phase_station():
    """A phase station with a two-phase law, a waiting room, abandonment,
    history and a snapshot that differs from its live fields."""
    s = hulvo.PhaseMultiserver()
    s.number_of_servers = 2
    s.number_of_arrivals_pmf = {0: 0.5, 1: 0.3, 3: 0.2}
    s.service_phases = ([0.6, 0.4], [[0.3, 0.2], [0.0, 0.7]])
    s.capacity = 6
    s.abandonment_probability = 0.1
    for _ in range(3):
        s.step()
    s.mark()
    s.step()
    return s


def sums_to_one(pmf, tolerance=1e-12):
    return abs(math.fsum(pmf.values()) - 1.0) <= tolerance


def station_of(kind, servers, arrivals, service):
    """A single-station model of `kind` with its servers, arrivals and service pmfs set."""
    s = kind()
    s.number_of_servers = servers
    s.number_of_arrivals_pmf = arrivals
    s.service_duration_pmf = service
    return s


def busy_station(make=hulvo.StandardMultiserver):
    """A station (or another single-station type) with parameters, some
    history, and a snapshot that differs from its live fields."""
    s = make()
    s.number_of_servers = 2
    s.number_of_arrivals_pmf = {0: 0.5, 1: 0.3, 3: 0.2}
    s.service_duration_pmf = {1: 0.25, 2: 0.5, 4: 0.25}
    for _ in range(3):
        s.step()
    s.mark()
    s.step()
    return s


def routed_with_history(n):
    """A network of 3 nodes with every route kind, stepped, marked and
    stepped again."""
    for source, target, p in [(0, 1, 0.5), (1, 2, 0.7), (2, 0, 0.2), (2, 2, 0.1)]:
        n.set_routing_probability(source, target, p)
    for _ in range(3):
        n.step()
    n.mark()
    n.step()
    return n


def busy_network():
    """The same for a network of 3 nodes, every route kind present."""
    n = hulvo.StandardNetworkMultiserver(3)
    for node in range(3):
        n.set_number_of_servers_at_node(node, node + 1)
        n.set_number_of_external_arrivals_at_node_pmf(node, {0: 0.6, 1: 0.3, 2: 0.1})
        n.set_service_duration_at_node_pmf(node, {1: 0.5, 2: 0.5})
    return routed_with_history(n)


def busy_exact_network():
    """The same for the exact network: its joint state grows as the product
    of its nodes', so fewer servers and arrivals keep it to 263 joint states."""
    n = hulvo.ExactNetworkMultiserver(3)
    for node, servers in enumerate((1, 2, 1)):
        n.set_number_of_servers_at_node(node, servers)
        n.set_service_duration_at_node_pmf(node, {1: 0.5, 2: 0.5})
    n.set_number_of_external_arrivals_at_node_pmf(0, {0: 0.6, 1: 0.3, 2: 0.1})
    return routed_with_history(n)


class Kind(NamedTuple):
    name: str
    make: Callable  # a new instance with its defaults
    busy: Callable  # an instance with parameters, history and a snapshot
    view: Callable  # everything readable, for comparisons
    pmfs: Callable  # every readable pmf


KINDS = [
    Kind("station", hulvo.StandardMultiserver, busy_station, station_view, station_pmfs),
    Kind("network", functools.partial(hulvo.StandardNetworkMultiserver, 3), busy_network, network_view, network_pmfs),
    Kind("exact", hulvo.ExactMultiserver, functools.partial(busy_station, hulvo.ExactMultiserver), exact_view,
         station_pmfs),
    Kind("exact_network", functools.partial(hulvo.ExactNetworkMultiserver, 3),
         busy_exact_network, exact_network_view, exact_network_pmfs),
    Kind("phase", hulvo.PhaseMultiserver, busy_phase_station, phase_view, room_pmfs),
    Kind("exact_room", hulvo.ExactMultiserver, busy_exact_room, exact_view, room_pmfs),
]


# ---- the reference suites' driver

TAIL_PER_STEP = 1e-8  # the most mass the tail rule drops in a step
ROUNDING = 1e-11  # double rounding over a few hundred steps, geometric truncation


def central_range(marginal, lower=0.05, upper=0.9):
    """[low, high) from the first count with cdf >= lower to the first with cdf >= upper."""
    cdf, low, high = 0.0, None, None
    for n in sorted(marginal):
        cdf += marginal[n]
        if low is None and cdf >= lower:
            low = n
        if cdf >= upper:
            high = n + 1
            break
    return low, high


def follow_reference(model, chain, plan, compare):
    """Runs the plan on the model and on its reference chain and returns (steps, the largest bound).

    The plan's operations: ("step", k) steps k times, ("servers", c) sets the
    number of servers, ("reset", n) resets to n entities, ("observe_range",)
    and ("observe_value",) condition both on the chain's central range or its
    most likely count. compare(bound) runs after every step and operation:
    the bound of their total variation grows by the tail rule's mass per step
    (a Markov kernel does not let a distance grow), is doubled over the
    probability m of an observed event (2 d / m) and is 0 after a reset.
    """
    bound, worst, steps = 0.0, 0.0, 0
    for op in plan:
        if op[0] == "step":
            for _ in range(op[1]):
                model.step()
                chain.step()
                steps += 1
                bound += TAIL_PER_STEP
                worst = max(worst, bound)
                compare(bound + ROUNDING)
            continue
        if op[0] == "servers":
            model.number_of_servers = op[1]
            chain.set_servers(op[1])
        elif op[0] == "reset":
            model.reset_with_number_of_entities_in_system(op[1])
            chain.reset(op[1])
            bound = 0.0
        else:
            marginal = chain.marginal()
            if op[0] == "observe_range":
                low, high = central_range(marginal)
                model.apply_observation_range(low, high)
            else:
                low = max(marginal, key=marginal.get)
                high = low + 1
                model.apply_observation_value(low)
            mass = sum(w for n, w in marginal.items() if low <= n < high)
            chain.condition(low, high)
            bound = 2 * bound / mass
        worst = max(worst, bound)
        compare(bound + ROUNDING)
    return steps, worst
