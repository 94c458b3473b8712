"""A representative session of the model types for a memcheck run: creation,
setters, steps, observations, resets, mark and restore, refused calls of
every kind, subclass instances and destruction. It checks a few results so a
silently broken build fails here too, but its purpose is the memory errors
valgrind reports."""
import gc
import math

import hulvo

TOP = 2**31 - 1


def refused(call, *args):
    try:
        call(*args)
    except (hulvo.error, TypeError, AttributeError, OverflowError):
        return
    raise AssertionError(f"{call} accepted {args}")


def station_session():
    s = hulvo.StandardMultiserver()
    s.number_of_servers = 2
    s.number_of_arrivals_pmf = {0: 0.4, 1: 0.4, 3: 0.2}
    s.service_duration_pmf = {1: 0.3, 2: 0.3, 5: 0.4}
    for _ in range(20):
        s.step()
    s.mark()
    s.apply_observation_range(1, 6)
    s.apply_observation_value(3)
    s.reset_with_number_of_entities_in_system(4)
    s.step()
    s.restore()
    assert s.time == 20
    assert math.isclose(math.fsum(s.get_number_of_entities_in_system_pmf().values()), 1.0, rel_tol=1e-12)
    s.internal_state = {(0, 1): 0.25, (2, 1): 0.25, (2, 4): 0.5}
    s.step()
    for prop, value in [
        ("number_of_arrivals_pmf", {}), ("number_of_arrivals_pmf", {1: math.nan}),
        ("number_of_arrivals_pmf", {0: 1.0, TOP: 1.0}), ("number_of_arrivals_pmf", {2**64: 1.0}),
        ("service_duration_pmf", ({1: 1.0},)), ("internal_state", {(0,) * 300: 1.0}),
        ("internal_state", {(0,) * 256: 1.0}), ("internal_state", {(0, 1): 0.5, (1, 2, 3): 0.5}),
        ("internal_state", {(0,): 1.0}), ("internal_state", {tuple(range(10_000)): 1.0}),
    ]:
        refused(setattr, s, prop, value)
    for name in ("number_of_arrivals_pmf", "internal_state", "time", "current_memory_use"):
        refused(delattr, s, name)
    refused(setattr, s, "number_of_servers", 2**64)
    refused(s.step, 1)
    refused(s.apply_observation_value, 99)
    refused(s.apply_observation_range, 2.5, 3)
    refused(s.reset_with_number_of_entities_in_system, -1)
    refused(s.get_number_of_entities_in_system_pmf, 1)
    s.number_of_arrivals_pmf = {TOP: 1.0}
    s.internal_state = {(2, 2): 1.0}
    refused(s.step)  # the next count would leave the 32-bit range
    s.number_of_servers = -1
    refused(s.step)
    return s


def exact_session():
    s = hulvo.ExactMultiserver()
    s.number_of_servers = 3
    s.number_of_arrivals_pmf = {0: 0.5, 1: 0.3, 3: 0.2}
    s.service_duration_pmf = {1: 0.3, 2: 0.3, 5: 0.4}
    for _ in range(20):
        s.step()
    s.mark()
    s.apply_observation_range(1, 6)
    s.apply_observation_value(3)
    s.reset_with_number_of_entities_in_system(4)
    s.number_of_servers = 1  # the busy clocks stay busy
    s.step()
    s.number_of_servers = 4
    s.step()
    s.restore()
    assert s.time == 20
    assert math.isclose(math.fsum(s.get_number_of_entities_in_system_pmf().values()), 1.0, rel_tol=1e-12)
    s.internal_state = {(0, ()): 0.25, (2, (3, 1)): 0.25, (4, (2, 4, 5)): 0.5}
    s.step()
    assert math.isclose(math.fsum(s.internal_state.values()), 1.0, rel_tol=1e-12)
    for value in [{}, {(1, (1, 1)): 1.0}, {(1, (0,)): 1.0}, {(1, "1"): 1.0}, {(1,): 1.0}, {(0, ()): math.nan}]:
        refused(setattr, s, "internal_state", value)
    refused(delattr, s, "internal_state")
    refused(s.step, 1)
    refused(s.apply_observation_value, 99)
    refused(s.reset_with_number_of_entities_in_system, -1)
    s.state_limit = 10
    refused(s.step)
    refused(s.reset_with_number_of_entities_in_system, 9)
    s.state_limit = 2_000_000
    s.number_of_arrivals_pmf = {TOP: 1.0}
    refused(s.step)
    return s


def past_the_limits(s):
    """A station with a waiting room: a step past its state limit, a batch of 2**31 - 1 arrivals that the full
    room turns away, and, without the room, the count that would leave the 32-bit range."""
    capacity = s.capacity
    s.state_limit = 2
    refused(s.step)
    s.state_limit = 2_000_000
    s.number_of_arrivals_pmf = {TOP: 1.0}
    s.step()
    assert min(s.get_number_lost_pmf()) >= TOP - capacity
    assert max(s.get_number_of_entities_in_system_pmf()) == capacity
    s.capacity = -1
    refused(s.step)
    return s


def phase_session():
    s = hulvo.PhaseMultiserver()
    s.number_of_servers = 3
    s.number_of_arrivals_pmf = {0: 0.5, 1: 0.3, 3: 0.2}
    s.service_phases = ([0.6, 0.4], [[0.3, 0.2], [0.1, 0.7]])
    s.capacity = 8
    s.abandonment_probability = 0.2
    for _ in range(20):
        s.step()
    s.mark()
    s.apply_observation_range(1, 6)
    s.reset_with_number_of_entities_in_system(4)
    s.number_of_servers = 1  # the busy servers stay busy
    s.step()
    s.service_duration_pmf = {1: 0.3, 2: 0.3, 5: 0.4}
    s.number_of_servers = 4
    s.step()
    s.restore()
    assert s.time == 20
    assert math.isclose(math.fsum(s.get_number_lost_pmf().values()), 1.0, rel_tol=1e-12)
    s.internal_state = {(0, (0, 0)): 0.25, (2, (1, 1)): 0.25, (4, (0, 3)): 0.5}
    s.step()
    for value in [{}, {(1, (1, 1)): 1.0}, {(1, (0,)): 1.0}, {(1, "1"): 1.0}, {(0, (0, 0)): math.nan}]:
        refused(setattr, s, "internal_state", value)
    for law in [([], []), ([1.0], [[1.0]]), ([0.5, 0.5], [[0.5]]), ([math.nan], [[0.5]])]:
        refused(setattr, s, "service_phases", law)
    refused(setattr, s, "abandonment_probability", 2.0)
    return past_the_limits(s)


def exact_room_session():
    s = hulvo.ExactMultiserver()
    s.number_of_servers = 2
    s.number_of_arrivals_pmf = {0: 0.5, 1: 0.3, 3: 0.2}
    s.service_duration_pmf = {1: 0.3, 2: 0.3, 5: 0.4}
    s.capacity = 6
    s.abandonment_probability = 0.2
    for _ in range(10):
        s.step()
    s.mark()
    s.capacity = 2  # below the count present
    s.number_of_servers = 1
    s.step()
    s.abandonment_probability = 0.0
    s.step()
    s.restore()
    assert math.isclose(math.fsum(s.get_number_abandoned_pmf().values()), 1.0, rel_tol=1e-12)
    refused(setattr, s, "abandonment_probability", math.nan)
    refused(setattr, s, "capacity", -2)
    return past_the_limits(s)


def network_session():
    n = hulvo.StandardNetworkMultiserver(4)
    for m in range(4):
        n.set_number_of_servers_at_node(m, m + 1)
        n.set_number_of_external_arrivals_at_node_pmf(m, {0: 0.6, 1: 0.3, 2: 0.1})
        n.set_service_duration_at_node_pmf(m, {1: 0.5, 3: 0.5})
    for source, target, p in [(0, 1, 0.5), (1, 2, 0.6), (2, 3, 0.7), (3, 0, 0.2), (3, 3, 0.1)]:
        n.set_routing_probability(source, target, p)
    for _ in range(15):
        n.step()
    n.mark()
    n.apply_observation_range_at_node(1, 0, 3)
    n.apply_observation_value_at_node(0, 1)
    n.reset_node_with_number_of_entities(2, 5)
    n.step()
    n.restore()
    assert n.time == 15
    state = n.internal_state
    n.internal_state = state[:2]  # shorter than the network: step, mark, restore refuse it
    refused(n.step)
    refused(n.mark)
    refused(n.restore)
    n.internal_state = state + state  # longer: accepted
    n.step()
    for call, args in [
        (n.set_routing_probability, (0, 1, math.nan)), (n.set_routing_probability, (0, 9, 0.5)),
        (n.set_service_duration_at_node_pmf, (0, {0: 1.0})), (n.set_number_of_servers_at_node, (0, -1)),
        (n.set_number_of_external_arrivals_at_node_pmf, (2**64, {0: 1.0})),
        (n.set_number_of_external_arrivals_at_node_pmf, (0, {(0, 1): 1.0})),
        (n.get_number_of_entities_at_node_pmf, (9,)), (n.get_routing_probability, (0,)),
        (n.apply_observation_value_at_node, (1, 99)), (n.reset_node_with_number_of_entities, (0, -1)),
        (setattr, (n, "internal_state", [])), (setattr, (n, "internal_state", [{0: 1.0}])),
        (setattr, (n, "internal_state", [{(0,) * 300: 1.0}])), (delattr, (n, "internal_state")),
    ]:
        refused(call, *args)
    n.set_routing_probability(0, 0, 0.6)
    n.set_routing_probability(0, 1, 0.6)
    refused(n.step)
    refused(hulvo.StandardNetworkMultiserver, 0)
    refused(hulvo.StandardNetworkMultiserver, 2.0)
    return n


def exact_network_session():
    n = hulvo.ExactNetworkMultiserver(3)
    for m, servers in enumerate((1, 2, 1)):
        n.set_number_of_servers_at_node(m, servers)
        n.set_service_duration_at_node_pmf(m, {1: 0.5, 3: 0.5})
    n.set_number_of_external_arrivals_at_node_pmf(0, {0: 0.6, 1: 0.3, 2: 0.1})
    for source, target, p in [(0, 1, 0.6), (0, 2, 0.3), (1, 0, 0.2), (2, 2, 0.1)]:
        n.set_routing_probability(source, target, p)
    for _ in range(12):
        n.step()
    n.mark()
    n.apply_observation_range_at_node(1, 0, 3)
    n.apply_observation_value_at_node(0, 1)
    n.reset_node_with_number_of_entities(2, 2)
    n.set_number_of_servers_at_node(1, 1)  # the busy clocks stay busy
    n.step()
    joint = n.get_joint_number_of_entities_pmf([2, 0])
    assert math.isclose(math.fsum(joint.values()), 1.0, rel_tol=1e-12)
    n.restore()
    assert n.time == 12
    n.internal_state = {((1, (2,)), (0, ()), (0, ())): 0.5, ((0, ()), (3, (1, 3)), (1, (1,))): 0.5}
    n.step()
    for value in [{}, {((0, ()), (0, ())): 1.0}, {((1, (0,)), (0, ()), (0, ())): 1.0}, [{(0, 1): 1.0}]]:
        refused(setattr, n, "internal_state", value)
    for call, args in [(n.get_joint_number_of_entities_pmf, ([0, 9],)), (n.get_joint_number_of_entities_pmf, ("0",)),
                       (n.apply_observation_value_at_node, (1, 99)), (n.set_routing_probability, (0, 9, 0.5)),
                       (setattr, (n, "state_limit", 2**31)), (n.step, (1,))]:
        refused(call, *args)
    n.state_limit = 1
    refused(n.step)
    refused(n.reset_node_with_number_of_entities, 0, 3)
    n.state_limit = 2_000_000
    n.set_routing_probability(0, 0, 0.6)
    refused(n.step)
    return n


class Ward(hulvo.StandardMultiserver):
    pass


class Plant(hulvo.StandardNetworkMultiserver):
    pass


class Clinic(hulvo.ExactMultiserver):
    pass


class Desk(hulvo.PhaseMultiserver):
    pass


def main():
    kept = [station_session(), network_session(), exact_session(), exact_network_session(), phase_session(),
            exact_room_session()]
    for _ in range(200):
        Ward().step()
        Plant(2).step()
        Clinic().step()
        hulvo.ExactNetworkMultiserver(2).step()
        Desk().step()
        refused(Ward, 1)
        refused(Plant, -1)
    del kept
    gc.collect()
    print("representative session done")


if __name__ == "__main__":
    main()
