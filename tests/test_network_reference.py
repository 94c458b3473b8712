"""StandardNetworkMultiserver against references built independently of it.

* A plain-Python transcription of the network step, loop by loop and product
  by product as models/standard_network_multiserver/network_step.cc and
  node_map.cc compute it (accumulators, binomials, flows,
  convolutions, partial and full node maps, the tail rule), with none of the
  shortcuts of the compiled code (arrivals once per map, tables of binomials,
  bulk puts, skipped zero-probability routes). Python floats are IEEE
  doubles and math.log/math.exp the same C library, so the two must agree to
  the last bit.
* A node without inflow and without self-routing is a station: it must evolve
  like a StandardMultiserver with the same parameters.
* In a tandem 0 -> 1 with routing 1.0, node 1 is a station whose arrivals are
  its external arrivals convolved with node 0's departures, computed here
  with NumPy from node 0's state.
* For two single-server nodes the exact joint Markov chain of both (N, R)
  pairs is propagated by brute force; the model treats the flow into a node as
  independent of that node's state, so its marginals drift from the chain's.
  The drift is printed and only bounded loosely.
"""
import functools
import math

import numpy as np
import pytest

import hulvo
from conftest import total_variation
from model_views import station_of

TAIL = 5e-9


# ---- a literal transcription of the network step


class Refused(Exception):
    pass


class SimpleAcc:
    def __init__(self):
        self.w = {}

    def put(self, weight, v):
        if weight <= 0:
            return
        if v < 0:
            raise Refused("Negative integer in pmf support")
        self.w[v] = self.w.get(v, 0.0) + (1.0 if weight > 1.0 else weight)

    def empty(self):
        return all(x == 0.0 for x in self.w.values())

    def to_pmf(self):
        """((offset, probabilities), total before normalisation)."""
        used = [v for v, x in self.w.items() if x != 0.0]
        if not used:
            raise Refused("Empty pmf")
        values = [self.w.get(v, 0.0) for v in range(min(used), max(used) + 1)]
        total = 0.0
        for x in values:
            total += x
        return (min(used), [x / total for x in values]), total


class JointAcc:
    def __init__(self):
        self.children = {}

    def put(self, weight, n, v):
        if weight <= 0:
            return
        self.children.setdefault(n, SimpleAcc()).put(weight, v)

    def to_pmf(self):
        used = [n for n, c in self.children.items() if not c.empty()]
        if not used:
            raise Refused("Empty pmf")
        marginal, conditionals = [], []
        for n in range(min(used), max(used) + 1):
            child = self.children.get(n)
            if child is None or child.empty():
                marginal.append(0.0)
                conditionals.append(None)
                continue
            pmf, total = child.to_pmf()
            marginal.append(total)
            conditionals.append(pmf)
        total = 0.0
        for x in marginal:
            total += x
        return (min(used), [x / total for x in marginal], conditionals)


def each(pmf):
    """(value, probability) over a simple pmf's window, positive ones only."""
    offset, p = pmf
    return [(offset + i, x) for i, x in enumerate(p) if x > 0]


def prob(pmf, v):
    offset, p = pmf
    return p[v - offset] if 0 <= v - offset < len(p) else 0.0


def simple_from_dict(d):
    acc = SimpleAcc()
    for v, w in d.items():
        acc.put(float(w), v)
    return acc.to_pmf()[0]


def joint_from_dict(d):
    acc = JointAcc()
    for (n, r), w in d.items():
        acc.put(float(w), n, r)
    return acc.to_pmf()


def joint_to_dict(joint):
    offset, marginal, conditionals = joint
    return {
        (offset + i, v): q * (p * 1.0)
        for i, p in enumerate(marginal)
        if p > 0
        for v, q in each(conditionals[i])
    }


def binomial(n, p):
    if p <= 0:
        return (0, [1.0])
    if p >= 1:
        return (n, [1.0])
    a, b = math.log(p), math.log(1 - p)
    r, L = a - b, n * b
    out = [math.exp(L)]
    for k in range(1, n + 1):
        L = ((math.log(n - k + 1) + r) - math.log(k)) + L
        out.append(math.exp(L))
    return (0, out)


def bernoulli(beta):
    if beta <= 0:
        return (0, [1.0])
    if beta >= 1:
        return (1, [1.0])
    return (0, [1 - beta, beta])


def convolution(a, b):
    acc = SimpleAcc()
    for x, px in each(a):
        for y, py in each(b):
            acc.put(py * px, x + y)
    return acc.to_pmf()[0]


def relabel(q):
    acc = SimpleAcc()
    for v, pv in each(q):
        if v != 1:
            acc.put(pv, v - 1)
    return acc.to_pmf()[0]


def left_tail(pmf):
    offset, p = pmf
    s = p[0]
    for k in range(len(p)):
        if s >= TAIL:
            return offset + k
        if k == len(p) - 1:
            break
        s += p[k + 1]
    return offset + len(p)


def right_tail(pmf):
    offset, p = pmf
    s = 0.0
    for k in range(len(p) - 1, -1, -1):
        s += p[k]
        if s >= TAIL:
            return offset + k
    return offset


class TranscribedNetwork:
    def __init__(self, servers, arrivals, service, routing, states=None):
        self.n = len(servers)
        self.servers = list(servers)
        self.arrivals = [simple_from_dict(a) for a in arrivals]
        self.service = [simple_from_dict(s) for s in service]
        self.routing = [list(map(float, row)) for row in routing]
        self.states = [joint_from_dict(s) for s in states] if states else [joint_from_dict({(0, 0): 1.0})] * self.n

    def counts(self, m):
        """(n, p_n, Q_n, min(s, n), D) for every count of node m."""
        offset, marginal, conditionals = self.states[m]
        for i, p in enumerate(marginal):
            if p > 0:
                n, q = offset + i, conditionals[i]
                busy = min(self.servers[m], n)
                yield n, p, q, busy, binomial(busy, prob(q, 1))

    def flow(self, f, t):
        acc = SimpleAcc()
        for n, p, q, busy, D in self.counts(f):
            for j, dj in each(D):
                y = dj * p
                for k, kk in each(binomial(j, self.routing[f][t])):
                    acc.put(kk * y, k)
        return acc.to_pmf()[0]

    def combinations(self, m, inflow):
        """(n, Q_n, busy, j, n', W) in the maps' order; the arrivals A are the
        same at every (n, j, k), so they are made once."""
        A = convolution(self.arrivals[m], inflow)
        for n, p, q, busy, D in self.counts(m):
            for j, dj in each(D):
                w1 = dj * p
                for k, kk in each(binomial(j, self.routing[m][m])):
                    w2 = kk * w1
                    for l, al in each(A):
                        yield n, q, busy, j, n - j + k + l, al * w2

    def partial(self, m, inflow):
        acc = SimpleAcc()
        for n, q, busy, j, n2, w in self.combinations(m, inflow):
            acc.put(w, n2)
        return acc.to_pmf()[0]

    def full(self, m, inflow, low, high):
        s, S = self.servers[m], self.service[m]
        acc = JointAcc()
        for n, q, busy, j, n2, W in self.combinations(m, inflow):
            if n2 < low or n2 > high:
                continue
            if n2 != 0 and s != 0:
                for b, pb in each(bernoulli((busy - j) / min(s, n2))):
                    V = pb * W
                    for v, pv in each(relabel(q) if b == 1 else S):
                        acc.put(pv * V, n2, v)
            else:
                for v, pv in each(S):
                    acc.put(pv * W, n2, v)
        return acc.to_pmf()

    def step(self):
        for row in self.routing:
            total = 0.0
            for x in row:
                total += x
            if total > 1.0:
                raise Refused("Invalid routing probabilities. Sum of destination probabilities exceeds 1.")
        inflow = [(0, [1.0])] * self.n
        for l in range(self.n):
            for d in range(self.n):
                if d != l:
                    inflow[d] = convolution(inflow[d], self.flow(l, d))
        new = []
        for m in range(self.n):
            P = self.partial(m, inflow[m])
            new.append(self.full(m, inflow[m], left_tail(P), right_tail(P)))
        self.states = new


def network_of(servers, arrivals, service, routing, states=None):
    net = hulvo.StandardNetworkMultiserver(len(servers))
    for m in range(len(servers)):
        net.set_number_of_servers_at_node(m, servers[m])
        net.set_number_of_external_arrivals_at_node_pmf(m, arrivals[m])
        net.set_service_duration_at_node_pmf(m, service[m])
        for t, r in enumerate(routing[m]):
            net.set_routing_probability(m, t, r)
    if states:
        net.internal_state = states
    return net


def exact_marginal(joint):
    offset, marginal, _ = joint
    return {offset + i: p for i, p in enumerate(marginal) if p > 0}


NETWORKS = {
    "three nodes, dense routing, self-returns": dict(
        servers=[2, 3, 1],
        arrivals=[{0: 0.5, 1: 0.3, 2: 0.2}, {0: 0.7, 1: 0.3}, {0: 1.0}],
        service=[{1: 0.2, 2: 0.5, 3: 0.3}, {2: 0.6, 4: 0.4}, {1: 0.5, 2: 0.5}],
        routing=[[0.1, 0.4, 0.3], [0.2, 0.15, 0.25], [0.3, 0.3, 0.0]],
    ),
    "four nodes, sparse routing with exact zeros": dict(
        servers=[1, 2, 0, 4],
        arrivals=[{0: 0.6, 1: 0.4}, {0: 1.0}, {1: 0.25, 2: 0.75}, {0: 0.9, 3: 0.1}],
        service=[{1: 1.0}, {1: 0.3, 5: 0.7}, {2: 1.0}, {1: 0.1, 2: 0.2, 3: 0.7}],
        routing=[[0.0, 0.5, 0.0, 0.0], [0.0, 0.0, 0.0, 0.6], [0.0, 0.0, 0.0, 0.0], [0.3, 0.0, 0.0, 0.5]],
        states=[{(2, 1): 0.5, (3, 2): 0.5}, {(0, 0): 1.0}, {(1, 2): 1.0}, {(5, 1): 0.2, (5, 3): 0.3, (6, 2): 0.5}],
    ),
    # Here the inflows met by zero routes do not sum to exactly 1.0, so the
    # convolution with the point mass at 0 moves their last bits.
    "four nodes, zero routes into renormalising inflows": dict(
        servers=[3, 1, 2, 1],
        arrivals=[{0: 0.6, 1: 0.3, 2: 0.1}, {0: 0.8, 1: 0.2}, {0: 1.0}, {0: 0.5, 1: 0.5}],
        service=[{1: 0.3, 2: 0.7}, {1: 0.5, 3: 0.5}, {1: 0.6, 2: 0.4}, {1: 1.0}],
        routing=[[0.0, 0.0, 0.389, 0.296], [0.0, 0.0, 0.251, 0.118], [0.266, 0.0, 0.0, 0.394],
                 [0.0, 0.256, 0.0, 0.431]],
    ),
    # Node 0 sends exactly one entity a step: flows and inflows are point
    # masses away from 0.
    "point-mass flows": dict(
        servers=[1, 2, 1],
        arrivals=[{1: 1.0}, {0: 0.7, 2: 0.3}, {0: 1.0}],
        service=[{1: 1.0}, {1: 0.5, 2: 0.5}, {3: 1.0}],
        routing=[[0.0, 1.0, 0.0], [0.0, 0.3, 0.0], [0.0, 0.0, 0.0]],
        states=[{(0, 1): 1.0}, {(0, 1): 1.0}, {(2, 1): 0.3, (3, 2): 0.7}],
    ),
    "routing of 1.0 and full self-return": dict(
        servers=[2, 1],
        arrivals=[{1: 0.5, 2: 0.5}, {0: 0.5, 1: 0.5}],
        service=[{1: 0.5, 2: 0.5}, {1: 0.4, 3: 0.6}],
        routing=[[0.0, 1.0], [0.0, 1.0]],
    ),
}


@pytest.mark.parametrize("name", NETWORKS)
def test_steps_match_the_transcribed_order_of_operations_bit_for_bit(name):
    params = NETWORKS[name]
    net, ref = network_of(**params), TranscribedNetwork(**params)
    for step in range(12):
        net.step()
        ref.step()
        assert net.internal_state == [joint_to_dict(s) for s in ref.states], (name, step)
        for m, s in enumerate(ref.states):
            assert net.get_number_of_entities_at_node_pmf(m) == exact_marginal(s)
    assert net.time == 12


def test_a_zero_route_is_a_point_mass_whose_convolution_renormalises():
    """With routing 0.0 the flow is exactly the point mass at 0, whatever the
    state; convolving an inflow with it divides the inflow by its own sum,
    which moves the last bits of an inflow that does not sum to 1.0 exactly.
    So the flow may be taken as the point mass without computing it, but the
    convolution must stay (the network above fails bit-for-bit without it)."""
    params = NETWORKS["four nodes, sparse routing with exact zeros"]
    ref = TranscribedNetwork(**params)
    for f in range(4):
        for t in range(4):
            if params["routing"][f][t] == 0.0:
                assert ref.flow(f, t) == (0, [1.0])
    inflow = (0, [0.7, 0.2, 0.1])
    assert 0.0 + 0.7 + 0.2 + 0.1 != 1.0
    renormalised = convolution(inflow, (0, [1.0]))
    assert renormalised != inflow
    assert max(abs(a - b) / a for a, b in zip(renormalised[1], inflow[1])) < 1e-14


# ---- a node without inflow or self-routing is a station


standard_station = functools.partial(station_of, hulvo.StandardMultiserver)


def assert_joint_close(got, expected, tol=1e-12):
    assert set(got) == set(expected)
    for key, p in expected.items():
        assert got[key] == pytest.approx(p, rel=tol, abs=tol), key


def test_a_node_without_inflow_evolves_like_a_station():
    arrivals0, service0 = {0: 0.4, 1: 0.35, 2: 0.25}, {1: 0.3, 2: 0.3, 3: 0.4}
    net = network_of(
        servers=[3, 2, 1],
        arrivals=[arrivals0, {0: 0.5, 1: 0.5}, {0: 1.0}],
        service=[service0, {1: 0.5, 2: 0.5}, {2: 1.0}],
        # Node 0 sends to 1 and 2, but nothing comes back to it.
        routing=[[0.0, 0.4, 0.3], [0.0, 0.2, 0.5], [0.0, 0.6, 0.1]],
    )
    station = standard_station(3, arrivals0, service0)
    plan = ["step"] * 15 + ["range"] + ["step"] * 5 + ["value"] + ["step"] * 5 + ["reset"] + ["step"] * 10
    for op in plan:
        if op == "step":
            net.step()
            station.step()
        elif op == "range":
            net.apply_observation_range_at_node(0, 2, 6)
            station.apply_observation_range(2, 6)
        elif op == "value":
            net.apply_observation_value_at_node(0, 3)
            station.apply_observation_value(3)
        else:
            net.reset_node_with_number_of_entities(0, 4)
            station.reset_with_number_of_entities_in_system(4)
        assert_joint_close(net.internal_state[0], station.internal_state)
        assert_joint_close(net.get_number_of_entities_at_node_pmf(0), station.get_number_of_entities_in_system_pmf())


# ---- tandem: node 1 is a station fed by node 0's departures


def departures_of(joint, servers):
    """The pmf of the number of departures of a node, as an array over 0..servers."""
    marginal = {}
    for (n, _), w in joint.items():
        marginal[n] = marginal.get(n, 0.0) + w
    out = np.zeros(servers + 1)
    for n, pn in marginal.items():
        busy = min(servers, n)
        c = joint.get((n, 1), 0.0) / pn
        ks = np.arange(busy + 1)
        out[: busy + 1] += pn * np.array([math.comb(busy, k) for k in ks]) * c**ks * (1 - c) ** (busy - ks)
    return out


def test_the_second_node_of_a_tandem_is_a_station_fed_by_the_first():
    external1 = {0: 0.6, 1: 0.4}
    service1 = {1: 0.5, 2: 0.3, 4: 0.2}
    net = network_of(
        servers=[2, 3],
        arrivals=[{0: 0.3, 1: 0.4, 2: 0.3}, external1],
        service=[{1: 0.4, 2: 0.6}, service1],
        routing=[[0.0, 1.0], [0.0, 0.0]],
    )
    station = standard_station(3, external1, service1)
    e1 = np.array([external1.get(k, 0.0) for k in range(max(external1) + 1)])
    for step in range(25):
        flow = departures_of(net.internal_state[0], 2)
        arrivals = np.convolve(e1, flow)
        station.number_of_arrivals_pmf = {k: float(w) for k, w in enumerate(arrivals) if w > 0}
        net.step()
        station.step()
        assert_joint_close(net.internal_state[1], station.internal_state)


# ---- the exact joint chain of two single-server nodes


class TwoNodeChain:
    """P[n0, r0, n1, r1] of two single-server nodes, r = 0 when a node is empty.

    One step: a busy node whose R is 1 loses its entity, which its routing
    row sends to node 0, node 1 or out; external and routed arrivals join;
    a server that goes on counts its R down, and one that is free while
    entities wait starts a new service drawn from S.
    """

    def __init__(self, arrivals, service, routing, cap=64):
        def dense(pmf, length=None):
            v = np.zeros(length or max(pmf) + 1)
            for k, w in pmf.items():
                v[k] = w
            return v / v.sum()

        self.rmax = max(max(s) for s in service) + 1
        self.e = [dense(a) for a in arrivals]
        self.s = [dense(s, self.rmax) for s in service]
        self.routing = routing
        self.cap = cap
        self.P = np.zeros((cap, self.rmax, cap, self.rmax))
        self.P[0, 0, 0, 0] = 1.0
        # Each (n, r) as (m, c, d): the count before arrivals, the continuing
        # remaining time (0 when no service goes on) and the departures.
        n, r = np.meshgrid(np.arange(cap), np.arange(self.rmax), indexing="ij")
        busy = (n > 0) & (r > 0)
        self.d = (busy & (r == 1)).astype(int)
        self.m = n - self.d
        self.c = np.where(busy & (r > 1), r - 1, 0)
        # G[i][k, c, r]: the remaining time r after the step of node i at count k.
        self.G = []
        for i in range(2):
            g = np.zeros((cap, self.rmax, self.rmax))
            for c in range(1, self.rmax):
                g[:, c, c] = 1.0
            g[0, 0, 0] = 1.0
            g[1:, 0, :] = self.s[i]
            self.G.append(g)

    def outcomes(self, i, departs):
        """(to node 0, to node 1, probability) of node i's departures."""
        if not departs:
            return [(0, 0, 1.0)]
        r = self.routing[i]
        return [(1, 0, r[0]), (0, 1, r[1]), (0, 0, 1.0 - r[0] - r[1])]

    def step(self):
        cap, R = self.cap, self.rmax
        M = np.zeros((cap, R, 2, cap, R, 2))
        ix = (self.m[:, :, None, None], self.c[:, :, None, None], self.d[:, :, None, None],
              self.m[None, None], self.c[None, None], self.d[None, None])
        np.add.at(M, ix, self.P)
        N = np.zeros((cap, R, cap, R))
        for d0 in (0, 1):
            for d1 in (0, 1):
                sub = M[:, :, d0, :, :, d1]
                for a00, a01, p0 in self.outcomes(0, d0):
                    for a10, a11, p1 in self.outcomes(1, d1):
                        for e0, pe0 in enumerate(self.e[0]):
                            for e1, pe1 in enumerate(self.e[1]):
                                w = p0 * p1 * pe0 * pe1
                                x0, x1 = a00 + a10 + e0, a01 + a11 + e1
                                if w > 0:
                                    N[x0:, :, x1:, :] += w * sub[: cap - x0, :, : cap - x1, :]
        T = np.einsum("acbd,ace->aebd", N, self.G[0])
        self.P = np.einsum("aebd,bdf->aebf", T, self.G[1])

    def marginal(self, i):
        m = self.P.sum(axis=(1, 2, 3)) if i == 0 else self.P.sum(axis=(0, 1, 3))
        return {n: float(w) for n, w in enumerate(m) if w > 0}


@pytest.mark.parametrize(
    "label, routing",
    [("tandem 0 -> 1", [[0.0, 0.8], [0.0, 0.0]]), ("feedback 0 <-> 1", [[0.1, 0.6], [0.4, 0.1]])],
)
def test_drift_from_the_exact_joint_chain_of_two_nodes(label, routing):
    arrivals = [{0: 0.7, 1: 0.3}, {0: 0.85, 1: 0.15}]
    # Deterministic service at node 0, geometric (p = 1/2, cut at 8) at node 1.
    geometric = {k: 0.5**k for k in range(1, 9)}
    service = [{2: 1.0}, geometric]
    net = network_of(servers=[1, 1], arrivals=arrivals, service=service, routing=routing)
    chain = TwoNodeChain(arrivals, service, routing)
    drift = []
    for step in range(30):
        net.step()
        chain.step()
        drift.append(max(total_variation(net.get_number_of_entities_at_node_pmf(i), chain.marginal(i)) for i in (0, 1)))
        if step == 0:
            # From independent nodes, one step is exact up to the tail rule.
            assert drift[0] < 1e-7
    mass = chain.P.sum()
    worst = max(drift)
    print(f"\n{label}: largest total variation of a node's N marginal from the joint chain over 30 steps "
          f"{worst:.3e} (step {drift.index(worst) + 1}), after 30 steps {drift[-1]:.3e}; chain mass {mass:.15f}")
    assert abs(mass - 1.0) < 1e-12
    if routing[1] == [0.0, 0.0]:
        # Node 0 receives nothing: its marginal is exact at every step.
        tv0 = total_variation(net.get_number_of_entities_at_node_pmf(0), chain.marginal(0))
        assert tv0 < 30 * 1e-8
    assert worst < 0.05
