"""ExactNetworkMultiserver against a joint chain of the whole network, built
here from the queue's story and nothing of the model's code.

One step, from the joint state at its start: at every node every busy server
whose clock is at 1 finishes; each of its entities, on its own, goes to node
j with the routing probability (i, j) or leaves with what the row leaves
below 1; every node gets its external batch and what was routed to it; free
servers take waiting entities, each new service drawing its duration, and
every continuing clock goes down by 1. Then the tail rule: each node's pmf of
N loses the counts whose summed mass from either end is still below 5e-9,
every joint state with such a count goes, and the rest are renormalised.
"""
import collections
import functools
import itertools
import math

import numpy as np
import pytest

import hulvo

TAIL = 5e-9
TV = 1e-9


class Chain:
    """The joint chain, with the script surface the tests drive."""

    def __init__(self, nodes):
        self.n = nodes
        self.servers = [0] * nodes
        self.arrivals = [{0: 1.0} for _ in range(nodes)]
        self.service = [{1: 1.0} for _ in range(nodes)]
        self.routing = [[0.0] * nodes for _ in range(nodes)]
        self.state = {((0, ()),) * nodes: 1.0}

    def routed(self, leaving):
        """{inflow vector: p} of the departures `leaving`, entity by entity."""
        dist = {(0,) * self.n: 1.0}
        for i, d in enumerate(leaving):
            row = [(j, p) for j, p in enumerate(self.routing[i]) if p > 0]
            out = 1.0 - sum(p for _, p in row)
            for _ in range(d):
                grown = collections.defaultdict(float)
                for a, p in dist.items():
                    for j, q in row:
                        grown[a[:j] + (a[j] + 1,) + a[j + 1:]] += p * q
                    if out > 0:
                        grown[a] += p * out
                dist = grown
        return dist

    @functools.lru_cache(maxsize=None)
    def node_next(self, node, n, rest, inflow, servers, arrivals, service):
        """{(n, clocks): p} of one node, server by server."""
        out = collections.defaultdict(float)
        for e, pe in arrivals:
            count = n + inflow + e
            starts = max(0, min(servers, count) - len(rest))
            for durations in itertools.product(service, repeat=starts):
                p = pe
                for _, q in durations:
                    p *= q
                out[(count, tuple(sorted(rest + tuple(s for s, _ in durations))))] += p
        return tuple(out.items())

    def step(self):
        nxt = collections.defaultdict(float)
        for key, p in self.state.items():
            stays = []
            for n, clocks in key:
                d = sum(1 for r in clocks if r == 1)
                stays.append((n - d, tuple(r - 1 for r in clocks if r > 1), d))
            for inflow, pr in self.routed([d for _, _, d in stays]).items():
                parts = [self.node_next(j, n, rest, inflow[j], self.servers[j], tuple(self.arrivals[j].items()),
                                        tuple(self.service[j].items()))
                         for j, (n, rest, _) in enumerate(stays)]
                for combo in itertools.product(*parts):
                    q = p * pr
                    for _, w in combo:
                        q *= w
                    nxt[tuple(local for local, _ in combo)] += q
        kept = [self.kept_counts(nxt, j) for j in range(self.n)]
        self.state = normalised({k: p for k, p in nxt.items() if all(lo <= k[j][0] <= hi for j, (lo, hi) in
                                                                      enumerate(kept))})

    @staticmethod
    def kept_counts(state, node):
        pmf = collections.defaultdict(float)
        for key, p in state.items():
            pmf[key[node][0]] += p
        total = sum(pmf.values())
        counts = sorted(pmf)
        low = high = None
        s = 0.0
        for c in counts:
            s += pmf[c] / total
            if s >= TAIL:
                low = c
                break
        s = 0.0
        for c in reversed(counts):
            s += pmf[c] / total
            if s >= TAIL:
                high = c
                break
        return low, high

    def marginal(self, node):
        pmf = collections.defaultdict(float)
        for key, p in self.state.items():
            pmf[key[node][0]] += p
        return pmf

    def observe(self, node, low, high):
        self.state = normalised({k: p for k, p in self.state.items() if low <= k[node][0] < high})

    def reset(self, node, k):
        busy = min(self.servers[node], k)
        fresh = collections.defaultdict(float)
        for durations in itertools.product(self.service[node].items(), repeat=busy):
            fresh[tuple(sorted(s for s, _ in durations))] += math.prod(q for _, q in durations)
        others = collections.defaultdict(float)
        for key, p in self.state.items():
            others[key[:node] + key[node + 1:]] += p
        self.state = normalised({o[:node] + ((k, c),) + o[node:]: p * q for o, p in others.items()
                                 for c, q in fresh.items()})


def normalised(state):
    total = sum(state.values())
    return {k: p / total for k, p in state.items()}


def total_variation(a, b):
    return 0.5 * sum(abs(a.get(k, 0.0) - b.get(k, 0.0)) for k in set(a) | set(b))


class Pair:
    """The model and the chain, driven alike."""

    def __init__(self, nodes):
        self.model = hulvo.ExactNetworkMultiserver(nodes)
        self.chain = Chain(nodes)

    def servers(self, node, c):
        self.model.set_number_of_servers_at_node(node, c)
        self.chain.servers[node] = c

    def arrivals(self, node, pmf):
        self.model.set_number_of_external_arrivals_at_node_pmf(node, pmf)
        self.chain.arrivals[node] = pmf

    def service(self, node, pmf):
        self.model.set_service_duration_at_node_pmf(node, pmf)
        self.chain.service[node] = pmf

    def route(self, i, j, p):
        self.model.set_routing_probability(i, j, p)
        self.chain.routing[i][j] = p

    def step(self):
        self.model.step()
        self.chain.step()

    def observe(self, node, low, high):
        self.model.apply_observation_range_at_node(node, low, high)
        self.chain.observe(node, low, high)

    def reset(self, node, k):
        self.model.reset_node_with_number_of_entities(node, k)
        self.chain.reset(node, k)

    def check(self, when):
        assert total_variation(self.model.internal_state, self.chain.state) <= TV, when
        for j in range(self.chain.n):
            assert total_variation(self.model.get_number_of_entities_at_node_pmf(j), self.chain.marginal(j)) <= TV, \
                (when, j)


def tandem():
    """Two nodes of 2 and 1 servers, node 1 sending a fifth of its entities back."""
    p = Pair(2)
    p.servers(0, 2)
    p.servers(1, 1)
    p.arrivals(0, {0: 0.5, 1: 0.35, 2: 0.15})
    p.service(0, {1: 0.3, 2: 0.5, 3: 0.2})
    p.service(1, {1: 0.6, 2: 0.4})
    p.route(0, 1, 1.0)
    p.route(1, 0, 0.2)
    return p


def feedback():
    """Three nodes: 0 splits between 1 and 2, 1 returns some to 0, 2 to itself."""
    p = Pair(3)
    for node, c in enumerate((1, 2, 1)):
        p.servers(node, c)
    p.arrivals(0, {0: 0.8, 1: 0.2})
    p.arrivals(2, {0: 0.9, 1: 0.1})
    p.service(0, {1: 0.5, 2: 0.5})
    p.service(1, {1: 0.5, 2: 0.5})
    p.service(2, {2: 1.0})
    p.route(0, 1, 0.6)
    p.route(0, 2, 0.3)
    p.route(1, 0, 0.25)
    p.route(2, 2, 0.3)
    return p


def most_likely(pmf):
    return max(pmf, key=pmf.get)


@pytest.mark.parametrize("make, new_route", [(tandem, (0, 1, 0.8)), (feedback, (0, 2, 0.4))],
                         ids=["tandem", "feedback"])
def test_every_step_follows_the_joint_chain_through_observations_resets_and_changes(make, new_route):
    p = make()
    last = p.chain.n - 1
    for t in range(40):
        if t == 8:
            # Seeing the last node conditions every node.
            n = most_likely(p.model.get_number_of_entities_at_node_pmf(last))
            p.observe(last, n, n + 1)
        elif t == 14:
            p.route(*new_route)
        elif t == 20:
            p.reset(0, 2)
        elif t == 25:
            # Fewer servers: the busy clocks run out first.
            p.servers(0, 1)
            p.servers(1, 1)
        elif t == 30:
            n = most_likely(p.model.get_number_of_entities_at_node_pmf(0))
            p.observe(0, n, n + 3)
        elif t == 33:
            p.servers(0, 2)
        p.step()
        p.check(f"step {t}")
    assert p.model.time == 40


def test_an_observation_downstream_conditions_the_upstream_forecast():
    p = tandem()
    for _ in range(10):
        p.step()
    before = p.model.get_number_of_entities_at_node_pmf(0)
    p.observe(1, 0, 1)
    truth = p.chain.marginal(0)
    after = p.model.get_number_of_entities_at_node_pmf(0)
    assert total_variation(after, truth) <= TV
    # The nodes are dependent: the observation moves node 0's forecast.
    assert total_variation(after, before) > 0.01


def station_after(ops):
    """ExactMultiserver driven by ops."""
    s = hulvo.ExactMultiserver()
    for op, *args in ops:
        if op == "step":
            s.step()
        elif op == "observe":
            s.apply_observation_range(*args)
        elif op == "reset":
            s.reset_with_number_of_entities_in_system(*args)
        else:
            setattr(s, op, args[0])
        yield s


STATION_OPS = ([("number_of_servers", 2), ("number_of_arrivals_pmf", {0: 0.4, 1: 0.4, 3: 0.2}),
                ("service_duration_pmf", {1: 0.25, 2: 0.25, 4: 0.5})] + [("step",)] * 12 + [("observe", 2, 6)]
               + [("step",)] * 5 + [("number_of_servers", 1)] + [("step",)] * 5 + [("reset", 3)] + [("step",)] * 8)


def test_a_network_of_one_node_is_the_exact_station():
    n = hulvo.ExactNetworkMultiserver(1)
    for (op, *args), s in zip(STATION_OPS, station_after(STATION_OPS)):
        if op == "step":
            n.step()
        elif op == "observe":
            n.apply_observation_range_at_node(0, *args)
        elif op == "reset":
            n.reset_node_with_number_of_entities(0, *args)
        elif op == "number_of_servers":
            n.set_number_of_servers_at_node(0, args[0])
        elif op == "number_of_arrivals_pmf":
            n.set_number_of_external_arrivals_at_node_pmf(0, args[0])
        else:
            n.set_service_duration_at_node_pmf(0, args[0])
        station = s.internal_state
        network = {key[0]: p for key, p in n.internal_state.items()}
        assert station.keys() == network.keys()
        assert max(abs(station[k] - network[k]) for k in station) <= 1e-15
        assert n.time == s.time


def test_nodes_without_routes_between_them_are_independent_exact_stations():
    n = hulvo.ExactNetworkMultiserver(2)
    stations = [hulvo.ExactMultiserver(), hulvo.ExactMultiserver()]
    setup = [(2, {0: 0.5, 1: 0.3, 2: 0.2}, {1: 0.3, 2: 0.3, 3: 0.4}), (1, {0: 0.6, 1: 0.4}, {2: 0.5, 3: 0.5})]
    for node, (c, a, s) in enumerate(setup):
        n.set_number_of_servers_at_node(node, c)
        n.set_number_of_external_arrivals_at_node_pmf(node, a)
        n.set_service_duration_at_node_pmf(node, s)
        stations[node].number_of_servers = c
        stations[node].number_of_arrivals_pmf = a
        stations[node].service_duration_pmf = s
    n.set_routing_probability(1, 1, 0.0)
    for t in range(30):
        n.step()
        for s in stations:
            s.step()
        joint = n.internal_state
        product = {(a, b): p * q for a, p in stations[0].internal_state.items()
                   for b, q in stations[1].internal_state.items()}
        assert total_variation(joint, product) <= 1e-12, t
        for node, s in enumerate(stations):
            assert total_variation(n.get_number_of_entities_at_node_pmf(node),
                                   s.get_number_of_entities_in_system_pmf()) <= 1e-12, (t, node)


def test_where_the_standard_network_is_exact_both_agree():
    """Nodes without routes between them, each exact in the standard model:
    one server (one with a self-return), or service of one step."""
    setup = [(1, {0: 0.6, 1: 0.4}, {1: 0.2, 2: 0.5, 3: 0.3}, 0.3), (3, {0: 0.3, 1: 0.3, 2: 0.2, 3: 0.2}, {1: 1.0}, 0.0),
             (1, {0: 0.5, 1: 0.5}, {1: 0.5, 2: 0.5}, 0.0)]
    models = [hulvo.StandardNetworkMultiserver(3), hulvo.ExactNetworkMultiserver(3)]
    for m in models:
        for node, (c, a, s, back) in enumerate(setup):
            m.set_number_of_servers_at_node(node, c)
            m.set_number_of_external_arrivals_at_node_pmf(node, a)
            m.set_service_duration_at_node_pmf(node, s)
            m.set_routing_probability(node, node, back)
    for t in range(40):
        for m in models:
            m.step()
        for node in range(3):
            standard, exact = (m.get_number_of_entities_at_node_pmf(node) for m in models)
            # Each type cuts its tails at its own points: at most 1e-8 a node a step.
            assert total_variation(standard, exact) <= 1e-8 * (t + 1), (t, node)


def simulate(steps, runs, seed):
    """The feedback network, entity by entity, for `runs` independent runs at
    once; yields the counts of every node after each step."""
    rng = np.random.default_rng(seed)
    servers = (1, 2, 1)
    routing = np.array([[0.0, 0.6, 0.3], [0.25, 0.0, 0.0], [0.0, 0.0, 0.3]])
    arrivals = [{0: 0.8, 1: 0.2}, {0: 1.0}, {0: 0.9, 1: 0.1}]
    service = [{1: 0.5, 2: 0.5}, {1: 0.5, 2: 0.5}, {2: 1.0}]
    counts = np.zeros((runs, 3), dtype=np.int64)
    clocks = [np.zeros((runs, c), dtype=np.int64) for c in servers]
    for _ in range(steps):
        leaving = np.stack([(c == 1).sum(axis=1) for c in clocks], axis=1)
        for c in clocks:
            c[c > 0] -= 1
        counts -= leaving
        for i in range(3):
            pvals = np.append(routing[i], max(0.0, 1.0 - routing[i].sum()))
            counts += rng.multinomial(leaving[:, i], pvals)[:, :3]
        for i in range(3):
            values, probabilities = zip(*arrivals[i].items())
            counts[:, i] += rng.choice(values, size=runs, p=probabilities)
            values, probabilities = zip(*service[i].items())
            for slot in range(servers[i]):
                busy = (clocks[i] > 0).sum(axis=1)
                start = (clocks[i][:, slot] == 0) & (busy < np.minimum(counts[:, i], servers[i]))
                clocks[i][start, slot] = rng.choice(values, size=int(start.sum()), p=probabilities)
        yield counts.copy()


def test_a_simulation_of_the_feedback_network_agrees_in_chi_square():
    scipy_stats = pytest.importorskip("scipy.stats")
    n = feedback().model
    runs = 40_000
    for t, counts in enumerate(simulate(30, runs, seed=20261219), start=1):
        n.step()
        if t not in (5, 15, 30):
            continue
        pmf = n.get_joint_number_of_entities_pmf([0, 1, 2])
        observed = collections.Counter(map(tuple, counts))
        # Cells expected at least 5 times; the rest pooled into one.
        cells = [k for k, p in pmf.items() if p * runs >= 5]
        expected = [pmf[k] * runs for k in cells]
        seen = [observed.get(k, 0) for k in cells]
        expected.append(runs - sum(expected))
        seen.append(runs - sum(seen))
        statistic, p_value = scipy_stats.chisquare(seen, expected)
        assert p_value > 1e-3, (t, statistic, len(cells))
