"""hulvo_tools.simulate: the true system against the exact types, reproducible streams, starts, intervals, errors."""
import itertools
import math

import pytest
from test_tools import station

import hulvo
import hulvo_tools as ht

np = pytest.importorskip("numpy")

HAVE_EXACT_NETWORK = hasattr(hulvo, "ExactNetworkMultiserver")
# Stations with a waiting room and abandonment (the exact station may not have them yet).
WAITING_ROOMS = [cls for cls in (hulvo.PhaseMultiserver, hulvo.ExactMultiserver) if hasattr(cls(), "capacity")]


def tandem(cls=hulvo.StandardNetworkMultiserver):
    """Two nodes with feedback: 0 -> 1 (0.6), 1 -> 0 (0.3), 1 -> 1 (0.1)."""
    net = cls(2)
    net.set_number_of_servers_at_node(0, 2)
    net.set_number_of_servers_at_node(1, 1)
    net.set_number_of_external_arrivals_at_node_pmf(0, {0: 0.6, 1: 0.4})
    net.set_service_duration_at_node_pmf(0, {1: 0.5, 2: 0.5})
    net.set_service_duration_at_node_pmf(1, {1: 0.7, 3: 0.3})
    net.set_routing_probability(0, 1, 0.6)
    net.set_routing_probability(1, 0, 0.3)
    net.set_routing_probability(1, 1, 0.1)
    return net


def exact_pmfs(model, steps, read):
    """read(model) after each of `steps` steps of the model (row 0: now); the model is left as it was."""
    model.mark()
    rows = [read(model)]
    for _ in range(steps):
        model.step()
        rows.append(read(model))
    model.restore()
    return rows


def chi_square_p_value(observed, expected):
    """Pearson's test, counts of expected < 5 pooled at each end; the upper tail of chi-square."""
    observed, expected = np.asarray(observed, float), np.asarray(expected, float)
    keep = expected >= 5
    lo, hi = keep.argmax(), len(keep) - keep[::-1].argmax()
    o = np.concatenate([[observed[:lo + 1].sum()], observed[lo + 1:hi - 1], [observed[hi - 1:].sum()]])
    e = np.concatenate([[expected[:lo + 1].sum()], expected[lo + 1:hi - 1], [expected[hi - 1:].sum()]])
    statistic = float(((o - e) ** 2 / e).sum())
    dof = len(o) - 1
    # 1 - P(dof / 2, statistic / 2): the lower regularised gamma by its series.
    a, x = dof / 2.0, statistic / 2.0
    term = total = 1.0 / a
    for k in range(1, 2000):
        term *= x / (a + k)
        total += term
    return max(0.0, 1.0 - math.exp(-x + a * math.log(x) - math.lgamma(a)) * total) if x > 0 else 1.0


def pmf_row(pmf, width):
    row = np.zeros(width)
    for n, p in pmf.items():
        if n < width:
            row[n] += p
    return row


def assert_matches(result, exact_rows, times, replications):
    for t in times:
        width = max(result.frequencies.shape[1], max(exact_rows[t]) + 1)
        observed = np.zeros(width)
        observed[:result.frequencies.shape[1]] = result.frequencies[t]
        p = chi_square_p_value(observed, replications * pmf_row(exact_rows[t], width))
        assert p > 1e-3, (t, p)


@pytest.mark.parametrize("cls, servers", [(hulvo.ExactMultiserver, 4), (hulvo.StandardMultiserver, 1)],
                         ids=["exact-4-servers", "standard-1-server"])
def test_station_matches_the_exact_pmfs_at_three_times(cls, servers):
    model = station(cls, servers, ht.poisson(0.9 * servers / 3.5), ht.uniform(1, 6))
    for _ in range(4):  # a start with busy clocks
        model.step()
    exact = exact_pmfs(model, 40, lambda m: m.get_number_of_entities_in_system_pmf())
    result = ht.simulate(model, 40, 4000, seed=2024)
    assert_matches(result, exact, (3, 12, 40), 4000)


@pytest.mark.skipif(not HAVE_EXACT_NETWORK, reason="no ExactNetworkMultiserver in this build")
def test_feedback_network_matches_the_exact_network_at_three_times():
    net = tandem(hulvo.ExactNetworkMultiserver)
    for _ in range(3):
        net.step()
    result = ht.simulate(net, 30, 4000, seed=77)
    for node in (0, 1):
        exact = exact_pmfs(net, 30, lambda m: m.get_number_of_entities_at_node_pmf(node))
        assert_matches(result.node(node), exact, (2, 10, 30), 4000)


def waiting_room(cls):
    """Three servers (two-phase service for the phase type), 5 places in all, abandonment 0.2."""
    s = station(cls, 3, {0: 0.3, 1: 0.3, 2: 0.2, 3: 0.2}, {1: 0.3, 2: 0.3, 4: 0.4})
    if cls is hulvo.PhaseMultiserver:
        s.service_phases = ([0.6, 0.4], [[0.5, 0.2], [0.0, 0.8]])
    s.capacity = 5
    s.abandonment_probability = 0.2
    return s


@pytest.mark.parametrize("cls", WAITING_ROOMS, ids=lambda c: c.__name__)
def test_waiting_room_and_abandonment_match_the_exact_pmfs_of_n_lost_and_abandoned(cls):
    model = waiting_room(cls)
    for _ in range(4):  # a start with busy servers in every phase
        model.step()
    servers = [3] * 8 + [1] * 6 + [3] * 16  # two busy servers finish before a new service starts
    model.mark()
    exact = {"n": [model.get_number_of_entities_in_system_pmf()], "lost": [{0: 1.0}], "abandoned": [{0: 1.0}]}
    for c in servers:
        model.number_of_servers = c
        model.step()
        exact["n"].append(model.get_number_of_entities_in_system_pmf())
        exact["lost"].append(model.get_number_lost_pmf())
        exact["abandoned"].append(model.get_number_abandoned_pmf())
    model.restore()
    result = ht.simulate(model, 30, 6000, seed=31, servers=servers)
    assert max(result.pmf(30)) == 5
    for name, view in (("n", result), ("lost", result.lost), ("abandoned", result.abandoned)):
        assert_matches(view, exact[name], (2, 11, 30), 6000)
    # Mean lost per step against the exact flow, within four standard errors.
    t = 11
    lost = sum(k * p for k, p in exact["lost"][t].items())
    assert abs(result.lost.mean()[t] - lost) < 4 * result.lost.mean_standard_error()[t]
    assert result.lost.pmf(0) == result.abandoned.pmf(0) == {0: 1.0}


def test_stations_without_a_waiting_room_report_no_losses():
    for model in (station(hulvo.StandardMultiserver), tandem()):
        r = ht.simulate(model, 3, 10, 1)
        assert (r if isinstance(r, ht.SimulationResult) else r.node(0)).lost is None
    r = ht.simulate(station(hulvo.PhaseMultiserver), 3, 10, 1)  # none by default: every count 0
    assert r.lost.pmf(3) == r.abandoned.pmf(3) == {0: 1.0}


def test_the_streams_give_the_counts_they_gave_before():
    """Digests of the counts of earlier builds: a faster core must draw the same numbers."""
    import hashlib

    def digest(r):
        h = hashlib.sha256()
        for f in [r.frequencies] if isinstance(r, ht.SimulationResult) else [r.node(i).frequencies
                                                                           for i in range(r.nodes)]:
            h.update(np.ascontiguousarray(f, dtype="<i8").tobytes())
        return h.hexdigest()[:16]

    exact = station(hulvo.ExactMultiserver, 4, ht.poisson(0.8 * 4 / 3.5), ht.uniform(1, 6))
    standard = station(hulvo.StandardMultiserver, 3, {0: 0.3, 1: 0.4, 2: 0.3}, {1: 0.3, 2: 0.4, 4: 0.3})
    for _ in range(5):
        exact.step()
        standard.step()
    standard.step()
    large = station(hulvo.ExactMultiserver, 8, ht.poisson(0.8 * 8 / 10.5), ht.uniform(1, 20))
    runs = {
        "879623b004a7f2b3": lambda: ht.simulate(exact, 60, 3000, 11, servers=lambda t: 4 if t < 30 else 2),
        "a7ea7ae863c22987": lambda: ht.simulate(standard, 40, 2000, 12),
        "fe65fd2854803608": lambda: ht.simulate(tandem(), 40, 2000, 13),
        "85e72aad6761b456": lambda: ht.simulate(large, 100, 3000, 15),
    }
    assert {expected: digest(run()) for expected, run in runs.items()} == {k: k for k in runs}


class JointStateNetwork(hulvo.StandardNetworkMultiserver):
    """A network whose state is one joint pmf of every node's clocks, as ExactNetworkMultiserver holds it."""

    joint = {((2, (1, 3)), (0, ())): 0.5, ((0, ()), (1, (2,))): 0.5}

    @property
    def internal_state(self):
        return dict(self.joint)


def test_a_joint_state_of_every_nodes_clocks_is_read_as_one_law(monkeypatch):
    if not HAVE_EXACT_NETWORK:
        monkeypatch.setattr(hulvo, "ExactNetworkMultiserver", JointStateNetwork, raising=False)
    net = JointStateNetwork(2)
    net.set_number_of_servers_at_node(0, 2)
    net.set_number_of_servers_at_node(1, 1)
    net.set_service_duration_at_node_pmf(0, {5: 1.0})
    net.set_service_duration_at_node_pmf(1, {5: 1.0})
    if not isinstance(net, getattr(hulvo, "ExactNetworkMultiserver")):
        pytest.skip("the module's ExactNetworkMultiserver is tested above")
    r = ht.simulate(net, 3, 2000, seed=8)
    # Node 0's clocks 1 and 3 end in steps 1 and 3; node 1's clock 2 in step 2.
    assert [sorted(r.node(0).pmf(t)) for t in range(4)] == [[0, 2], [0, 1], [0, 1], [0]]
    assert [sorted(r.node(1).pmf(t)) for t in range(4)] == [[0, 1], [0, 1], [0], [0]]
    # One draw per replication for both nodes: N0 = 2 exactly when N1 = 0.
    assert r.node(0).frequencies[0, 2] == r.node(1).frequencies[0, 0]
    assert r.node(0).frequencies[0, 2] == pytest.approx(1000, abs=150)


def test_routing_sends_each_departing_entity_on_its_own():
    # Three entities leave node 0 every step; each goes to node 1 with 0.3, else
    # leaves. Node 1 serves them in one step: N at node 1 is Binomial(3, 0.3).
    net = hulvo.StandardNetworkMultiserver(2)
    net.set_number_of_servers_at_node(0, 3)
    net.set_number_of_servers_at_node(1, 10)
    net.set_number_of_external_arrivals_at_node_pmf(0, {3: 1.0})
    net.set_routing_probability(0, 1, 0.3)
    result = ht.simulate(net, 6, 5000, seed=5)
    assert result.node(0).pmf(6) == {3: 1.0}
    assert result.node(1).pmf(1) == {0: 1.0}
    binomial = [math.comb(3, k) * 0.3**k * 0.7 ** (3 - k) for k in range(4)]
    for t in (2, 6):
        assert chi_square_p_value(result.node(1).frequencies[t, :4], 5000 * np.array(binomial)) > 1e-3


def simulated(model, **kwargs):
    """Every view of a run: each node's, and the lost and abandoned of a station that counts them."""
    r = ht.simulate(model, 25, 300, 12345, **kwargs)
    if isinstance(r, ht.SimulationResult):
        return [r] + ([r.lost, r.abandoned] if r.lost is not None else [])
    return [r.node(i) for i in range(r.nodes)]


MODELS = [
    pytest.param(lambda: station(hulvo.StandardMultiserver, 2, {0: 0.5, 1: 0.3, 2: 0.2}, {1: 0.2, 2: 0.5, 3: 0.3}),
                 id="standard"),
    pytest.param(lambda: station(hulvo.ExactMultiserver, 3, ht.poisson(1.0), ht.uniform(1, 4)), id="exact"),
    pytest.param(tandem, id="network"),
    pytest.param(lambda: waiting_room(hulvo.PhaseMultiserver), id="phase"),
]


@pytest.mark.parametrize("make", MODELS)
def test_a_seed_gives_the_same_counts_in_any_blocks(make):
    model = make()
    one = simulated(model)
    for block_size in (1, 7, 300):
        many = simulated(model, block_size=block_size, progress=block_size == 7)
        for a, b in zip(one, many):
            assert np.array_equal(a.frequencies, b.frequencies)
            assert a.mean().tolist() == b.mean().tolist()
    other = ht.simulate(model, 25, 300, 12346)
    assert not np.array_equal(getattr(other, "frequencies", None) if isinstance(other, ht.SimulationResult)
                              else other.node(0).frequencies, one[0].frequencies)


@pytest.mark.parametrize("replications, size, workers", [
    (2_000_000, 40_000, 8),  # 50 blocks would leave 6 of 8 workers idle for the last
    (2_000_000, 40_000, 2), (1000, 500, 3), (10, 7, 8), (1, 1, 4), (97, 1000, 5),
])
def test_blocks_for_workers_cover_every_replication_once_as_many_per_worker(replications, size, workers):
    from hulvo_tools._simulate import _blocks, _even_blocks

    blocks = _blocks(replications, _even_blocks(replications, size, workers))
    assert [first for first, _ in blocks] == list(itertools.accumulate([0] + [count for _, count in blocks[:-1]]))
    assert sum(count for _, count in blocks) == replications
    assert max(count for _, count in blocks) <= size
    assert len(blocks) >= min(replications, 4 * workers)
    if replications >= 4 * workers:
        assert len(blocks) % workers == 0 or len(blocks) == replications


@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("distributed")
    dask = pytest.importorskip("dask")
    with dask.config.set(ht.dask_settings()):
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0")
    with cluster, distributed.Client(cluster) as c:
        yield c


@pytest.mark.parametrize("block_size", [40, None])
@pytest.mark.parametrize("make", MODELS)
def test_a_seed_gives_the_same_counts_on_dask_workers(make, block_size, client):
    model = make()
    here = simulated(model)
    there = simulated(model, client=client, block_size=block_size)
    for a, b in zip(here, there):
        assert np.array_equal(a.frequencies, b.frequencies)
        assert a.mean_standard_error().tolist() == b.mean_standard_error().tolist()


@pytest.mark.parametrize("cls", [hulvo.StandardMultiserver, hulvo.ExactMultiserver, hulvo.PhaseMultiserver])
def test_runs_start_from_the_filtered_state_and_leave_the_model(cls):
    model = station(cls, 2, {0: 0.3, 1: 0.4, 2: 0.3}, {1: 0.3, 2: 0.4, 4: 0.3})
    for _ in range(10):
        model.step()
    model.apply_observation_value(5)
    before = (model.internal_state, model.time, model.number_of_servers, model.number_of_arrivals_pmf)
    result = ht.simulate(model, 3, 400, seed=9)
    assert result.pmf(0) == {5: 1.0}
    assert result.frequencies[0, 5] == 400
    # Two servers busy with clocks of at most 3 steps left: by step 3 some have left.
    assert result.pmf(3) != {5: 1.0}
    assert (model.internal_state, model.time, model.number_of_servers, model.number_of_arrivals_pmf) == before


def test_network_nodes_start_from_their_filtered_states():
    net = tandem()
    for _ in range(8):
        net.step()
    net.apply_observation_value_at_node(1, 4)
    before = net.internal_state
    result = ht.simulate(net, 2, 300, seed=3)
    assert result.node(1).pmf(0) == {4: 1.0}
    assert result.node(0).pmf(0).keys() <= net.get_number_of_entities_at_node_pmf(0).keys()
    assert net.internal_state == before


def binomial_p_value(k, n, p):
    """Two-sided: the total probability of outcomes no more likely than k."""
    probabilities = [math.comb(n, i) * p**i * (1 - p) ** (n - i) for i in range(n + 1)]
    return math.fsum(q for q in probabilities if q <= probabilities[k] * (1 + 1e-9))


def test_intervals_cover_the_exact_values_about_as_often_as_they_say():
    # One server: the standard station is exact. P(N = 1) after 8 steps is near 0.3.
    model = station(hulvo.StandardMultiserver, 1, {0: 0.6, 1: 0.4}, {1: 0.5, 2: 0.5})
    exact = exact_pmfs(model, 8, lambda m: m.get_number_of_entities_in_system_pmf())[8]
    exact_mean = sum(n * p for n, p in exact.items())
    covered = mean_covered = 0
    for seed in range(200):
        r = ht.simulate(model, 8, 400, seed)
        low, high = r.intervals(0.95)
        covered += bool(low[8, 1] <= exact[1] <= high[8, 1])
        mean_low, mean_high = r.mean_interval(0.95)
        mean_covered += bool(mean_low[8] <= exact_mean <= mean_high[8])
    assert binomial_p_value(covered, 200, 0.95) > 1e-3, covered
    assert binomial_p_value(mean_covered, 200, 0.95) > 1e-3, mean_covered


def test_schedules_of_servers_and_arrivals_apply_step_by_step():
    model = station(hulvo.ExactMultiserver, 1, {0: 1.0}, {1: 1.0})
    # Two arrive in each of the first three steps; no server until step 4 (from
    # row 4 to row 5), then two: services of one step leave from step 5 on.
    schedules = dict(arrivals=lambda t: {2: 1.0} if t < 3 else {0: 1.0}, servers=[0, 0, 0, 0, 2, 2, 2, 2])
    r = ht.simulate(model, 8, 20, 1, **schedules)
    assert [r.pmf(t) for t in range(9)] == [{n: 1.0} for n in [0, 2, 4, 6, 6, 6, 4, 2, 0]]
    assert [r.pmf(t) for t in range(9)] == [ht.forecast(model, 8, **schedules).pmf(t) for t in range(9)]
    model.restore()
    # Weights are taken as the models take them: above 1 counts as 1.
    r = ht.simulate(model, 1, 4000, 1, arrivals={0: 30, 1: 10})
    assert r.pmf(1)[1] == pytest.approx(0.5, abs=0.05)
    net = tandem()
    r = ht.simulate(net, 3, 10, 1, arrivals={0: {4: 1.0}}, servers=[0, [5, 5, 5]])
    assert r.node(0).pmf(3) == {12: 1.0}


def test_compare_gives_the_forecasts_tv_and_mean_difference_with_an_interval():
    # Arrivals at most one a step and fixed services: the representative server is far off.
    exact = station(hulvo.ExactMultiserver, 4, {0: 0.2, 1: 0.8}, {4: 1.0})
    standard = station(hulvo.StandardMultiserver, 4, {0: 0.2, 1: 0.8}, {4: 1.0})
    result = ht.simulate(exact, 60, 20000, seed=1)
    close = result.compare(ht.forecast(exact, 60))
    far = result.compare(ht.forecast(standard, 60))
    assert close.tv.shape == close.mean_difference.shape == (61,)
    assert close.tv[0] == 0.0 and close.mean_difference[0] == 0.0
    # The exact type agrees within the noise; deterministic service puts the standard one's mean high.
    assert (close.tv < 3 * close.tv_noise + 1e-3).all()
    assert np.mean((close.low <= 0) & (0 <= close.high)) > 0.8
    assert (far.low[20:] > 0).all()
    assert (far.tv[20:] > 10 * far.tv_noise[20:]).all()
    assert "largest tv" in repr(far)
    with pytest.raises(ValueError, match="forecast_result has 10 steps"):
        result.compare(ht.forecast(exact, 10))
    with pytest.raises(TypeError, match="forecast_result"):
        result.compare({0: 1.0})


def test_summaries_and_plots():
    r = ht.simulate(station(hulvo.StandardMultiserver, 2, {0: 0.5, 1: 0.5}, {1: 0.5, 3: 0.5}), 30, 500, 4)
    assert r.pmfs.shape == r.standard_errors().shape == r.frequencies.shape
    assert np.allclose(r.pmfs.sum(axis=1), 1.0)
    assert r.mean()[30] == pytest.approx(sum(n * p for n, p in r.pmf(30).items()))
    low, high = r.band(0.1, 0.9)
    assert (low <= r.quantile(0.5)).all() and (r.quantile(0.5) <= high).all()
    net = ht.simulate(tandem(), 30, 200, 4)
    assert net.mean().shape == (31, 2) and net.node(1).mean().tolist() == net.mean()[:, 1].tolist()
    assert [p.shape[0] for p in net.pmfs] == [31, 31]
    node = ht.simulate(ht.Node(tandem(), 1), 30, 200, 4)
    assert np.array_equal(node.frequencies, net.node(1).frequencies)
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    assert len(r.plot().get_lines()) == 3
    assert len(net.plot().get_lines()) == 6


def bad(**change):
    args = dict(model=station(hulvo.StandardMultiserver, 1, {0: 1.0}, {1: 1.0}), steps=5, replications=10, seed=1)
    args.update(change)
    return args


@pytest.mark.parametrize("args, error, text", [
    (bad(steps=-1), ValueError, "steps must be between 0 and"),
    (bad(steps=2.0), TypeError, "steps must be an int"),
    (bad(replications=0), ValueError, "replications"),
    (bad(seed=-1), ValueError, "seed"),
    (bad(seed=2**64), ValueError, "seed"),
    (bad(model="station"), TypeError, "model must be"),
    (bad(arrivals={-1: 1.0}), ValueError, "a value of arrivals must be in 0"),
    (bad(arrivals={"a": 1.0}), TypeError, "a value of arrivals must be an integer"),
    (bad(arrivals=[{0: 1.0}]), ValueError, "arrivals lists 1 steps"),
    (bad(arrivals=3), TypeError, "arrivals must be"),
    (bad(servers=-1), ValueError, "servers must be in 0"),
    (bad(servers=[1, 1, "x", 1, 1]), TypeError, "servers at step 2"),
    (bad(model=tandem(), arrivals=[{0: 1.0}]), ValueError, "arrivals lists 1 nodes"),
    (bad(model=tandem(), servers={2: 1}), ValueError, "a node of servers"),
    (bad(client=object()), TypeError, "client"),
    (bad(block_size=0), ValueError, "block_size"),
])
def test_bad_arguments_are_refused_by_name(args, error, text):
    with pytest.raises(error, match=text):
        ht.simulate(**args)


def test_models_that_cannot_step_are_refused():
    s = hulvo.StandardMultiserver()
    s.number_of_servers = 1
    s.restore()  # the initial snapshot's service pmf is {0: 1.0}
    with pytest.raises(ValueError, match="service duration pmf gives durations below 1"):
        ht.simulate(s, 3, 10, 1)
    s.service_duration_pmf = {1: 1.0}
    s.number_of_servers = 1
    s.internal_state = {(2, 0): 1.0}
    with pytest.raises(ValueError, match="remaining time 0 at N = 2"):
        ht.simulate(s, 3, 10, 1)
    s.number_of_servers = -1
    with pytest.raises(ValueError, match="number of servers is -1"):
        ht.simulate(s, 3, 10, 1)
    net = tandem()
    net.set_routing_probability(0, 0, 0.6)
    with pytest.raises(ValueError, match="routing row 0 sums to"):
        ht.simulate(net, 3, 10, 1)
    phase = station(hulvo.PhaseMultiserver, 1, {0: 1.0}, {0: 0.5, 2: 0.5})  # the model's step refuses it too
    with pytest.raises(ValueError, match="service law ends in 0 steps with probability 0.5"):
        ht.simulate(phase, 3, 10, 1)
