"""forecast() and stationary() of whole networks: every node in one run, as stepping the network by hand gives."""
import math

import pytest

import hulvo
import hulvo_tools as ht

np = pytest.importorskip("numpy")

SERVICE = [{1: 1.0}, {1: 0.5, 2: 0.5}, {1: 0.3, 3: 0.7}]
ROUTING = [[0.0, 0.7, 0.3], [0.1, 0.0, 0.0], [0.0, 0.0, 0.2]]


def department(exact=False):
    return ht.network([2, 1, 1], [ht.poisson(0.9), None, {0: 0.8, 1: 0.2}], SERVICE, routing=ROUTING, exact=exact)


def rate(t):
    return 0.4 + 0.15 * (t % 5)


OBSERVED = {0: {1: 0}, 6: {0: 2, 2: (0, 2)}, 11: {1: (1, 3)}, 15: {0: (0, 4), 1: 1}}


def by_hand(net, steps):
    """Node 0's arrivals rate(t), node 2's servers 1, 2, 1, 2, ...; the observations in node order."""
    rows, log_likelihood = [[] for _ in range(3)], 0.0
    for t in range(steps + 1):
        if t:
            net.set_number_of_external_arrivals_at_node_pmf(0, ht.poisson(rate(t - 1)))
            net.set_number_of_servers_at_node(2, 1 + (t - 1) % 2)
            net.step()
        for node, seen in sorted(OBSERVED.get(t, {}).items()):
            low, high = seen if isinstance(seen, tuple) else (seen, seen + 1)
            pmf = net.get_number_of_entities_at_node_pmf(node)
            log_likelihood += math.log(math.fsum(p for n, p in pmf.items() if low <= n < high))
            if high == low + 1:
                net.apply_observation_value_at_node(node, low)
            else:
                net.apply_observation_range_at_node(node, low, high)
        for node in range(3):
            rows[node].append(net.get_number_of_entities_at_node_pmf(node))
    return rows, log_likelihood


@pytest.mark.parametrize("servers", [{2: [1 + t % 2 for t in range(15)]},
                                     [None, None, lambda t: np.int64(1 + t % 2)]], ids=["mapping", "per-node-list"])
def test_network_forecast_equals_a_hand_loop(servers):
    rows, log_likelihood = by_hand(department(), 15)
    net = department()
    result = ht.forecast(net, 15, arrivals={0: lambda t: ht.poisson(rate(t))}, servers=servers, observations=OBSERVED)
    assert net.time == 0 and result.nodes == 3 and result.steps == 15
    for node in range(3):
        view = result.node(node)
        assert [view.pmf(t) for t in range(16)] == rows[node]
        assert view.observations == {t: ht._forecast._observation(seen[node], t)
                                     for t, seen in OBSERVED.items() if node in seen}
    assert result.log_likelihood == pytest.approx(log_likelihood, rel=1e-14) and log_likelihood < 0
    assert result.mean().shape == (16, 3)
    assert result.mean()[:, 1].tolist() == [ht.mean(r) for r in rows[1]]
    low, high = result.band()
    assert [(int(a), int(b)) for a, b in zip(low[:, 2], high[:, 2])] == [ht.band(r) for r in rows[2]]
    assert "3 nodes, 15 steps, 6 observations" in repr(result)


def test_a_node_forecast_and_the_network_forecast_agree():
    net = department()
    whole = ht.forecast(net, 10, observations={4: {1: 1}})
    one = ht.forecast(ht.Node(net, 1), 10, observations={4: 1})
    assert [whole.node(1).pmf(t) for t in range(11)] == [one.pmf(t) for t in range(11)]
    assert whole.log_likelihood == one.log_likelihood


@pytest.mark.parametrize("kwargs, error, match", [
    (dict(arrivals={0: 0.5, 1: 0.5}), TypeError, "arrivals for a network"),
    (dict(arrivals=[None, None]), ValueError, "arrivals lists 2 nodes; the network has 3"),
    (dict(servers={5: 2}), ValueError, "servers: node 5 is out of range for a network of 3 nodes"),
    (dict(servers={0: [1, 2]}), ValueError, r"servers\[0\] lists 2 steps"),
    (dict(observations={2: 1}), TypeError, "observations of a network"),
    (dict(observations={2: {3: 1}}), ValueError, "node 3 is out of range"),
    (dict(observations={9: {0: 1}}), ValueError, "outside 0 .. 5"),
    (dict(observations={3: {1: 40}}), ValueError, "at node 1 after step 3 has probability 0"),
], ids=["one-pmf", "short-list", "node", "short-schedule", "flat-observations", "observed-node", "late", "impossible"])
def test_network_forecast_refuses(kwargs, error, match):
    net = department()
    with pytest.raises(error, match=match):
        ht.forecast(net, 5, **kwargs)
    assert net.time == 0


def test_stationary_network_gives_every_node_and_matches_the_station_upstream():
    tandem = ht.network([1, 2], [{0: 0.7, 1: 0.3}, None], [ht.geometric(0.5), {1: 0.5, 3: 0.5}], routing=[[0, 1], [0, 0]])
    alone = ht.station(1, {0: 0.7, 1: 0.3}, ht.geometric(0.5))
    pmfs = ht.stationary(tandem)
    assert len(pmfs) == 2
    upstream = ht.stationary(alone)
    assert sum(abs(pmfs[0].get(n, 0.0) - p) for n, p in upstream.items()) < 1e-10
    # In the long run node 1 serves what node 0 passes on: 0.3 per step, 2 steps each on average.
    node1 = ht.Node(tandem, 1)
    busy = math.fsum(min(n, 2) * p for n, p in pmfs[1].items())
    assert busy == pytest.approx(0.3 * 2.0, rel=1e-6)
    assert node1.time == tandem.time > 0


@pytest.mark.parametrize("routing, match", [
    ([[0, 1], [0, 0]], r"node 1: load 1\.5 >= 1 \(mean arrivals 0\.5 per step, external and routed"),
    ([[0.5, 0], [0, 0]], r"node 0: load 1 >= 1 \(mean arrivals 1 per step"),
    ([[0, 1], [1, 0]], "a loop with no way out"),
], ids=["downstream", "feedback", "closed-loop"])
def test_stationary_network_refuses_an_unstable_node_from_the_traffic_equations(routing, match):
    net = ht.network([1, 1], [{0: 0.5, 1: 0.5}, None], [{1: 1.0}, {3: 1.0}], routing=routing)
    with pytest.raises(ValueError, match=match):
        ht.stationary(net)
    assert net.time == 0


def test_the_frame_of_a_network_forecast_holds_every_node():
    pytest.importorskip("pandas")
    result = ht.forecast(department(), 6, observations={3: {2: 1}})
    tidy = result.to_frame()
    assert list(tidy.columns) == ["node", "step", "count", "probability"]
    for node in range(3):
        rows = tidy[(tidy["node"] == node) & (tidy["step"] == 6)]
        assert dict(zip(rows["count"].tolist(), rows["probability"].tolist())) == result.pmf(6, node)
    summary = result.to_frame(summary=True)
    assert summary[summary["node"] == 2]["mean"].tolist() == result.mean()[:, 2].tolist()
    assert summary.dropna(subset=["observed_low"])[["node", "step"]].values.tolist() == [[2, 3]]


def test_an_exact_network_forecast_equals_a_hand_loop():
    rows, log_likelihood = by_hand(department(exact=True), 15)
    net = department(exact=True)
    result = ht.forecast(net, 15, arrivals={0: lambda t: ht.poisson(rate(t))},
                         servers={2: [1 + t % 2 for t in range(15)]}, observations=OBSERVED, inplace=True)
    assert net.time == 15
    assert [[result.node(node).pmf(t) for t in range(16)] for node in range(3)] == rows
    assert result.log_likelihood == pytest.approx(log_likelihood, rel=1e-14) and log_likelihood < 0


def test_stationary_exact_network_settles_its_joint_state():
    # The exact network's state is one joint pmf, not a pmf per node; the run settles where
    # 400 more steps change no node's pmf of N.
    net = ht.network([1, 1], [{0: 0.6, 1: 0.4}, None], [{2: 1.0}, {2: 1.0}], routing=[[0.0, 1.0], [0.0, 0.0]],
                     exact=True)
    settled = ht.stationary(net, tolerance=1e-12)
    later = ht.network([1, 1], [{0: 0.6, 1: 0.4}, None], [{2: 1.0}, {2: 1.0}], routing=[[0.0, 1.0], [0.0, 0.0]],
                       exact=True)
    for _ in range(net.time + 400):
        later.step()
    for node in range(2):
        far = later.get_number_of_entities_at_node_pmf(node)
        assert sum(abs(settled[node].get(n, 0.0) - far.get(n, 0.0)) for n in set(far) | set(settled[node])) < 1e-9

