"""hulvo_tools: pmf makers against closed forms, forecasts against a hand loop, models as data, stationary runs."""
import collections
import functools
import importlib.util
import json
import math
import random

import pytest

import hulvo
import hulvo_tools as ht

np = pytest.importorskip("numpy")

STATIONS = [hulvo.StandardMultiserver] + [getattr(hulvo, n) for n in ["ExactMultiserver"] if hasattr(hulvo, n)]


def station(cls=hulvo.StandardMultiserver, servers=2, arrivals=None, service=None):
    s = cls()
    s.number_of_servers = servers
    s.number_of_arrivals_pmf = arrivals or {0: 0.5, 1: 0.3, 2: 0.2}
    s.service_duration_pmf = service or {1: 0.2, 2: 0.5, 3: 0.3}
    return s


def network(kind=hulvo.StandardNetworkMultiserver):
    net = kind(3)
    for node, servers in enumerate([2, 1, 1]):
        net.set_number_of_servers_at_node(node, servers)
    net.set_number_of_external_arrivals_at_node_pmf(0, ht.poisson(0.9))
    net.set_service_duration_at_node_pmf(1, {1: 0.5, 2: 0.5})
    net.set_service_duration_at_node_pmf(2, {1: 0.3, 3: 0.7})
    net.set_routing_probability(0, 1, 0.7)
    net.set_routing_probability(0, 2, 0.3)
    net.set_routing_probability(1, 0, 0.1)
    net.set_routing_probability(2, 2, 0.2)
    return net


# maker, mean, variance
MAKERS = [
    pytest.param(lambda: ht.poisson(2.5), 2.5, 2.5, id="poisson"),
    pytest.param(lambda: ht.poisson(400.0), 400.0, 400.0, id="poisson-large"),
    pytest.param(lambda: ht.binomial(20, 0.3), 6.0, 4.2, id="binomial"),
    pytest.param(lambda: ht.geometric(0.25), 4.0, 12.0, id="geometric"),
    pytest.param(lambda: ht.deterministic(3), 3.0, 0.0, id="deterministic"),
    pytest.param(lambda: ht.uniform(2, 6), 4.0, 2.0, id="uniform"),
    # An exponential duration in whole steps is geometric with p = 1 - exp(-step / scale).
    pytest.param(lambda: ht.discretised(lambda x: 1 - math.exp(-x / 2.0), 1.0),
                 1 / (1 - math.exp(-0.5)), math.exp(-0.5) / (1 - math.exp(-0.5)) ** 2, id="discretised"),
]


@pytest.mark.parametrize("make, mean, variance", MAKERS)
def test_makers_match_closed_forms_and_cut_only_their_stated_tail(make, mean, variance):
    pmf = make()
    assert all(type(k) is int and type(p) is float and p > 0 for k, p in pmf.items())
    assert math.fsum(pmf.values()) == pytest.approx(1.0, abs=1e-15)
    # Cutting less than 1e-12 of mass moves the mean and variance by far less than 1e-9.
    assert ht.mean(pmf) == pytest.approx(mean, rel=1e-9, abs=1e-12)
    assert ht.variance(pmf) == pytest.approx(variance, rel=1e-9, abs=1e-12)


def test_poisson_keeps_all_but_the_stated_tail():
    rate = 3.0
    pmf = ht.poisson(rate)
    kept = math.fsum(math.exp(-rate) * rate**k / math.factorial(k) for k in pmf)
    assert 1 - ht.TAIL < kept < 1 - ht.TAIL / 100  # the cut is 1e-12 at most, and not far below it
    assert min(pmf) == 0


P25 = ht.poisson(2.5)  # P(N <= n) for n = 0..5: .082 .287 .544 .758 .891 .958


@pytest.mark.parametrize("q, expected", [(0.0, 0), (0.05, 0), (0.083, 1), (0.5, 2), (0.9, 5), (0.95, 5), (1.0, max(P25))])
def test_quantile(q, expected):
    assert ht.quantile(P25, q) == expected


def test_band_and_probability_of_waiting():
    assert ht.band(P25) == (0, 5)
    assert ht.band(P25, 0.3, 0.6) == (2, 3)
    assert ht.probability_of_waiting(P25, 3) == pytest.approx(1 - math.exp(-2.5) * (1 + 2.5 + 2.5**2 / 2), abs=1e-12)
    with pytest.raises(ValueError):
        ht.band(P25, 0.9, 0.1)


@pytest.mark.parametrize("given, expected", [
    ({0: 30, 1: 10, 2: 60}, {0: 0.3, 1: 0.1, 2: 0.6}),
    (collections.Counter([3, 3, 5, 3]), {3: 0.75, 5: 0.25}),
    ({np.int64(2): np.float32(0.25), np.int32(4): np.float32(0.75)}, {2: 0.25, 4: 0.75}),
    ({3: 2.0, 5: 1.0, 7: 0}, {3: 2 / 3, 5: 1 / 3}),
], ids=["counts", "counter", "numpy", "weights"])
def test_as_pmf_makes_what_the_module_takes_as_meant(given, expected):
    pmf = ht.as_pmf(given)
    assert pmf == pytest.approx(expected, abs=1e-15) and list(pmf) == sorted(expected)
    s = hulvo.StandardMultiserver()
    s.number_of_arrivals_pmf = pmf  # the module refuses NumPy keys and float32 values; these pass
    assert s.number_of_arrivals_pmf == pytest.approx(expected, abs=1e-15)


@pytest.mark.parametrize("given, error", [
    ({}, ValueError), ({0: 0}, ValueError), ({0: -1.0}, ValueError), ({0: math.nan}, ValueError),
    ({1.0: 1.0}, TypeError), ({-1: 1.0}, ValueError), ({0: "1"}, TypeError),
])
def test_as_pmf_refuses(given, error):
    with pytest.raises(error):
        ht.as_pmf(given)


def test_counts_and_arrays():
    assert ht.from_counts([2, 2, 4, 2]) == {2: 0.75, 4: 0.25}
    assert ht.from_counts({1: np.int64(1), 3: 3}) == {1: 0.25, 3: 0.75}
    pmf = ht.from_array(np.array([0.0, 1.0, 0.0, 3.0]), offset=5)
    assert pmf == {6: 0.25, 8: 0.75}
    offset, values = ht.to_array(pmf)
    assert offset == 6 and values.tolist() == [0.25, 0.0, 0.75]
    assert ht.from_array(values, offset) == pmf


def arrival_rate(t):
    return 0.5 + 0.1 * (t % 7)


def hand_loop(model, steps, observations, set_servers):
    """What forecast() should do, written out: pmf rows, and the log-likelihood of the observations."""
    rows, log_likelihood = [], 0.0
    for t in range(steps + 1):
        if t:
            model.number_of_arrivals_pmf = ht.poisson(arrival_rate(t - 1))
            set_servers(1 + (t - 1) % 3)
            model.step()
        pmf = model.get_number_of_entities_in_system_pmf()
        if t in observations:
            low, high = observations[t] if isinstance(observations[t], tuple) else (observations[t], observations[t] + 1)
            log_likelihood += math.log(sum(p for n, p in pmf.items() if low <= n < high))
            if high == low + 1:
                model.apply_observation_value(low)
            else:
                model.apply_observation_range(low, high)
            pmf = model.get_number_of_entities_in_system_pmf()
        rows.append(pmf)
    return rows, log_likelihood


def station_case(cls):
    def make():
        s = cls()
        s.service_duration_pmf = {1: 0.4, 2: 0.4, 3: 0.2}
        return s, s, lambda c: setattr(s, "number_of_servers", c)
    return make


def node_case():
    net = network()
    return net, ht.Node(net, 0), lambda c: net.set_number_of_servers_at_node(0, c)


FORECAST_CASES = [pytest.param(station_case(cls), id=cls.__name__) for cls in STATIONS] + [
    pytest.param(node_case, id="network-node")]


@pytest.mark.parametrize("inplace", [False, True], ids=["copy", "inplace"])
@pytest.mark.parametrize("make", FORECAST_CASES)
def test_forecast_equals_a_hand_loop(make, inplace):
    steps, observations = 40, {0: 0, 12: 3, 25: (1, 4), 40: (0, 2)}
    _, by_hand, set_servers = make()
    rows, log_likelihood = hand_loop(by_hand, steps, observations, set_servers)
    model, view, _ = make()
    servers = [1 + t % 3 for t in range(steps)]
    result = ht.forecast(view, steps, arrivals=lambda t: ht.poisson(arrival_rate(t)), servers=servers,
                         observations={np.int64(t): v for t, v in observations.items()}, inplace=inplace)
    assert [result.pmf(t) for t in range(steps + 1)] == rows
    assert result.log_likelihood == log_likelihood < 0
    assert result.pmfs.shape == (steps + 1, result.counts().size)
    for t, row in enumerate(rows):
        dense = {int(n): p for n, p in zip(result.counts(), result.pmfs[t]) if p > 0}
        assert dense == row
    assert result.mean().tolist() == [ht.mean(r) for r in rows]
    assert result.quantile(0.5).tolist() == [ht.quantile(r, 0.5) for r in rows]
    low, high = result.band(0.1, 0.9)
    assert list(zip(low.tolist(), high.tolist())) == [ht.band(r, 0.1, 0.9) for r in rows]
    assert by_hand.time == steps and model.time == (steps if inplace else 0)


def test_forecast_takes_one_pmf_with_numpy_keys_and_refuses_short_schedules():
    s = station()
    result = ht.forecast(s, 5, arrivals={np.int64(0): np.float32(0.5), np.int64(1): np.float32(0.5)}, servers=np.int64(3),
                         inplace=True)
    assert s.number_of_arrivals_pmf == {0: 0.5, 1: 0.5} and s.number_of_servers == 3 and result.steps == 5
    assert result.log_likelihood == 0.0
    with pytest.raises(ValueError, match="lists 2 steps"):
        ht.forecast(station(), 3, servers=[1, 2])
    with pytest.raises(ValueError, match="outside 0 .. 3"):
        ht.forecast(station(), 3, observations={4: 1})


def test_an_impossible_observation_is_refused_with_its_step():
    s = station()
    with pytest.raises(ValueError, match="after step 2 has probability 0"):
        ht.forecast(s, 5, observations={2: 50}, inplace=True)
    assert s.time == 2
    with pytest.raises(ValueError, match="after step 2 has probability 0"):
        ht.forecast(s, 5, observations={2: 50})
    assert s.time == 2  # the copy stepped, not s


# hulvo keeps the low 32 bits of an int: (0, 2**32 + 1) would condition on N = 0, 2**31 would become -2**31.
OUT_OF_RANGE = [
    (dict(observations={1: (0, 2**32 + 1)}), "the observation after step 1 must be in -2\\*\\*31"),
    (dict(observations={0: (0, 2**31)}), "the observation after step 0 must be in"),
    (dict(observations={2: 2**31}), "the observation after step 2 must be in"),
    (dict(observations={2: (-(2**31) - 1, 3)}), "the observation after step 2 must be in"),
    (dict(servers=2**40), "servers must be in 0 .. 2\\*\\*31 - 1"),
    (dict(servers=-1), "servers must be in 0"),
    (dict(servers=[1, 1, 2**32 + 2]), "servers at step 2 must be in"),
    (dict(arrivals={0: 0.5, 2**32 + 1: 0.5}), "a value of arrivals must be in 0 .. 2\\*\\*31 - 1, .* not 4294967297"),
    (dict(arrivals=[{0: 1.0}, {0: 1.0}, {2**31: 1.0}]), "a value of arrivals at step 2 must be in"),
]


@pytest.mark.parametrize("given, message", OUT_OF_RANGE)
def test_forecast_refuses_ints_beyond_the_models_before_any_step(given, message):
    s = station()
    before = readings(s), s.internal_state
    with pytest.raises(ValueError, match=message):
        ht.forecast(s, 3, **given)
    assert (readings(s), s.internal_state) == before


def test_forecast_takes_the_whole_range_and_checks_a_function_at_its_step():
    result = ht.forecast(station(), 2, observations={1: (-(2**31), 2**31 - 1), 2: (0, 2**31 - 1)})
    assert result.log_likelihood == 0.0
    with pytest.raises(ValueError, match="after step 1 has probability 0"):
        ht.forecast(station(), 2, observations={1: 2**31 - 1})
    s = station()
    with pytest.raises(ValueError, match="servers at step 2 must be in 0"):
        ht.forecast(s, 4, servers=lambda t: 2**40 if t == 2 else 1, inplace=True)
    assert s.time == 2 and s.number_of_servers == 1


@pytest.mark.parametrize("make, message", [
    (lambda: ht.deterministic(2**40), "k must be in 0 .. 2"),
    (lambda: ht.deterministic(2**31), "k must be in 0 .. 2"),
    (lambda: ht.deterministic(-1), "k must be in 0 .. 2"),
    (lambda: ht.uniform(2**31 - 1, 2**31), "high must be in 0 .. 2"),
    (lambda: ht.uniform(0, 2**40), "high must be in 0 .. 2"),
    (lambda: ht.uniform(5, 10**7 + 5), "spans 10000001 values, more than 10000000"),
    (lambda: ht.binomial(2**32, 0.5), "n must be in 0 .. 2"),
    (lambda: ht.poisson(3e9), "beyond the ints hulvo holds"),
    (lambda: ht.from_array([1.0], offset=2**32), "a value of a pmf must be in 0 .. 2"),
])
def test_makers_refuse_values_beyond_the_models_ints(make, message):
    with pytest.raises(ValueError, match=message):
        make()


def test_a_node_refuses_ints_beyond_the_models():
    net = network()
    node = ht.Node(net, 1)
    before = readings(net), net.internal_state
    for act, message in [(lambda: setattr(node, "number_of_servers", 2**40), "number_of_servers must be in 0"),
                         (lambda: node.apply_observation_value(2**32), "value must be in -2"),
                         (lambda: node.apply_observation_range(0, 2**32 + 1), "high must be in -2")]:
        with pytest.raises(ValueError, match=message):
            act()
    assert (readings(net), net.internal_state) == before
    assert ht.deterministic(2**31 - 1) == {2**31 - 1: 1.0}


def test_plot_and_progress(tmp_path, capsys):
    pytest.importorskip("matplotlib")
    import matplotlib
    matplotlib.use("Agg")
    result = ht.forecast(station(), 20, progress=True, observations={10: (0, 2)})
    ax = result.plot()
    assert [line.get_label() for line in ax.get_lines()][:2] == ["mean", "0.05..0.95 quantiles"]
    ax.figure.savefig(tmp_path / "f.png")
    assert (tmp_path / "f.png").read_bytes()[:4] == b"\x89PNG"
    if importlib.util.find_spec("tqdm"):
        assert "20/20" in capsys.readouterr().err


def geo_geo_1(a, s, top=200):
    """Stationary pmf of Bernoulli(a) arrivals and geometric(s) service, one server: a birth-death chain."""
    r = a * (1 - s) / (s * (1 - a))
    first = a / (s * (1 - a))
    p0 = 1 / (1 + first / (1 - r))
    return {n: p0 if n == 0 else p0 * first * r ** (n - 1) for n in range(top)}


@pytest.mark.parametrize("a, s", [(0.3, 0.5), (0.2, 0.7), (0.25, 0.4)])
def test_stationary_matches_geo_geo_1(a, s):
    model = station(servers=1, arrivals={0: 1 - a, 1: a}, service=ht.geometric(s))
    pmf = ht.stationary(model)
    exact = geo_geo_1(a, s)
    # The tail rule's long-run effect is about 1e-7 here; a wrong chain is off by far more.
    assert sum(abs(pmf.get(n, 0.0) - p) for n, p in exact.items()) < 1e-6
    assert ht.mean(pmf) == pytest.approx(ht.mean(exact), abs=1e-5)


# Deterministic services: the pmf of N stands still for a step while the clocks are far from settled.
STALLING = [
    pytest.param(cls, servers, arrivals, service, id=f"{cls.__name__}-{servers}-{i}")
    for i, (classes, servers, arrivals, service) in enumerate([
        (STATIONS, 3, ht.binomial(2, 0.7), {2: 1.0}),
        (STATIONS[1:], 2, ht.binomial(1, 0.6), {3: 1.0}),
        (STATIONS[1:], 3, {0: 0.6, 3: 0.4}, {2: 1.0}),
        (STATIONS[1:], 2, ht.binomial(2, 0.3), {2: 1.0}),
        (STATIONS, 1, {0: 0.6, 1: 0.4}, {2: 1.0}),  # one server: the station is exact too
    ])
    for cls in classes
]


@pytest.mark.parametrize("cls, servers, arrivals, service", STALLING)
def test_stationary_waits_for_the_whole_state_to_settle(cls, servers, arrivals, service):
    model = station(cls, servers=servers, arrivals=arrivals, service=service)
    pmf = ht.stationary(model)
    reference = station(cls, servers=servers, arrivals=arrivals, service=service)
    for _ in range(6000):
        reference.step()
    settled = reference.get_number_of_entities_in_system_pmf()
    reference.step()
    assert sum(abs(p - settled.get(n, 0.0)) for n, p in reference.get_number_of_entities_in_system_pmf().items()) < 1e-15
    # Stopped on a stall, these were off by 0.07 to 0.77 in L1 and by up to half in E[N].
    assert sum(abs(pmf.get(n, 0.0) - p) for n, p in settled.items()) < 1e-9
    assert ht.mean(pmf) == pytest.approx(ht.mean(settled), rel=1e-9)


def test_stationary_holds_the_state_still_for_its_window():
    steps = []
    for window in [1, 10, 60]:
        model = station(servers=1, arrivals={0: 0.6, 1: 0.4}, service={2: 1.0})
        ht.stationary(model, window=window)
        steps.append(model.time)
    assert steps[0] + 9 == steps[1] and steps[1] + 50 == steps[2]
    with pytest.raises(ValueError, match="window must be at least 1"):
        ht.stationary(station(), window=0)


@pytest.mark.parametrize("cls", STATIONS)
def test_stationary_looks_past_a_still_pmf_of_n_at_the_clocks(cls):
    # Two services of 30 steps under way and no arrivals: N stays 2 for 29 steps, then drops to 0.
    model = station(cls, servers=2, arrivals={0: 1.0}, service={30: 1.0})
    model.reset_with_number_of_entities_in_system(2)
    assert ht.stationary(model, window=10) == {0: 1.0}
    assert model.time == 41  # empty at 30; the state is first read at 31, then 10 still steps


@pytest.mark.parametrize("servers, arrivals, service, load", [
    (1, {0: 0.5, 1: 0.5}, {2: 1.0}, "1"),
    (2, {3: 1.0}, {1: 0.5, 2: 0.5}, "2.25"),
    (0, {1: 1.0}, {1: 1.0}, "inf"),
])
def test_stationary_refuses_an_unstable_model_up_front(servers, arrivals, service, load):
    model = station(servers=servers, arrivals=arrivals, service=service)
    state = model.internal_state
    with pytest.raises(ValueError, match=rf"unstable: load {load} >= 1"):
        ht.stationary(model)
    assert model.time == 0 and model.internal_state == state


def test_stationary_gives_up_after_max_steps_and_refuses_one_node():
    with pytest.raises(RuntimeError, match="within 3 steps"):
        ht.stationary(station(), max_steps=3)
    with pytest.raises(TypeError, match="whole network"):
        ht.stationary(ht.Node(network(), 0))


def stepped_station(cls):
    s = station(cls, servers=3, arrivals=ht.poisson(1.7), service={1: 0.1, 2: 0.25, 3: 0.3, 4: 0.35})
    for _ in range(17):
        s.step()
    s.apply_observation_range(2, 6)
    for _ in range(4):
        s.step()
    return s


def reset_station(cls):
    s = station(cls)
    s.reset_with_number_of_entities_in_system(4)
    return s


def stepped_network(kind=hulvo.StandardNetworkMultiserver):
    net = network(kind)
    for _ in range(15):
        net.step()
    net.apply_observation_value_at_node(1, 1)
    net.step()
    return net


ROUND_TRIPS = [pytest.param(lambda cls=cls: cls(), id=f"{cls.__name__}-new") for cls in STATIONS] + [
    pytest.param(lambda cls=cls: reset_station(cls), id=f"{cls.__name__}-reset") for cls in STATIONS] + [
    pytest.param(lambda cls=cls: stepped_station(cls), id=f"{cls.__name__}-stepped") for cls in STATIONS] + [
    pytest.param(lambda: hulvo.StandardNetworkMultiserver(2), id="network-new"),
    pytest.param(stepped_network, id="network-stepped"),
    pytest.param(lambda: hulvo.ExactNetworkMultiserver(2), id="exact-network-new"),
]


def readings(model):
    """Everything a script can read of a model's probabilities and parameters."""
    if isinstance(model, (hulvo.StandardNetworkMultiserver, hulvo.ExactNetworkMultiserver)):
        n = model.get_number_of_nodes()
        return {"time": model.time, "limit": getattr(model, "state_limit", None), "nodes": [(
            model.get_number_of_servers_at_node(i), model.get_number_of_external_arrivals_at_node_pmf(i),
            model.get_service_duration_at_node_pmf(i), model.get_number_of_entities_at_node_pmf(i))
            for i in range(n)], "routing": [[model.get_routing_probability(i, j) for j in range(n)] for i in range(n)]}
    return {"time": model.time, "servers": model.number_of_servers, "arrivals": model.number_of_arrivals_pmf,
            "service": model.service_duration_pmf, "N": model.get_number_of_entities_in_system_pmf()}


def states(model):
    state = model.internal_state
    return state if isinstance(state, list) else [state]


@pytest.mark.parametrize("make", ROUND_TRIPS)
def test_round_trip_keeps_parameters_time_and_the_pmf_of_n_to_the_last_bit(make):
    original = make()
    data = ht.to_dict(original)
    assert json.loads(json.dumps(data)) == data
    copy = ht.from_dict(json.loads(json.dumps(data)))
    assert type(copy) is type(original)
    assert readings(copy) == readings(original)
    for held, wanted in zip(states(copy), states(original)):
        assert held.keys() == wanted.keys()
        assert all(math.isclose(held[k], p, rel_tol=1e-14) for k, p in wanted.items())
    for _ in range(5):  # and both go on alike
        copy.step()
        original.step()
    for held, wanted in zip(states(copy), states(original)):
        assert max(abs(held.get(k, 0.0) - p) for k, p in wanted.items()) < 1e-14


@pytest.mark.parametrize("make", [lambda: station(), lambda: reset_station(hulvo.StandardMultiserver), lambda: network()],
                         ids=["station", "reset", "network"])
def test_round_trip_of_a_simple_state_is_exact_in_every_entry(make):
    original = make()
    copy = ht.from_dict(ht.to_dict(original))
    assert states(copy) == states(original)


def seeded_station(seed):
    """A station of random parameters, stepped a random number of times."""
    rng = random.Random(seed)
    s = station(servers=rng.randint(1, 4), arrivals=ht.poisson(rng.uniform(0.3, 2.5)),
                service={k: rng.random() for k in range(1, rng.randint(2, 6))})
    for _ in range(rng.randint(1, 30)):
        s.step()
    return s


def test_round_trip_finds_exact_entries_for_many_states():
    exact = 0
    for seed in range(40):
        s = seeded_station(seed)
        copy = ht.from_dict(ht.to_dict(s))
        assert readings(copy) == readings(s)
        exact += copy.internal_state == s.internal_state
    assert exact >= 5  # 8 of these 40 when written; the rest differ in the last bits only (the test above)


def test_subclasses_travel_as_their_hulvo_type_and_bad_data_is_refused():
    class Clinic(hulvo.StandardMultiserver):
        pass

    assert ht.to_dict(Clinic())["type"] == "StandardMultiserver"
    with pytest.raises(TypeError):
        ht.to_dict(object())
    data = ht.to_dict(station())
    for bad in [{**data, "version": 99}, {**data, "type": "error"}, {**data, "type": "Nothing"}]:
        with pytest.raises(ValueError):
            ht.from_dict(bad)


def test_exact_network_round_trip_keeps_every_entry_but_at_most_the_largest():
    """The exact network stores an assigned state divided by its sum: from_dict gives it the entries
    in an order that sums to 1.0 where it finds one, else lets the largest entry close the sum."""
    exact = 0
    for seed in range(12):
        rng = random.Random(seed)
        original = network(hulvo.ExactNetworkMultiserver)
        original.state_limit = rng.randint(10**5, 10**6)
        for _ in range(rng.randint(1, 10)):
            original.step()
        if seed % 2:
            original.apply_observation_value_at_node(seed % 3, 1)
        copy = ht.from_dict(json.loads(json.dumps(ht.to_dict(original))))
        held, wanted = copy.internal_state, original.internal_state
        assert list(held) == list(wanted)
        off = [k for k in wanted if held[k] != wanted[k]]
        assert len(off) <= 1 and all(math.isclose(held[k], wanted[k], rel_tol=1e-12) for k in off)
        assert off == [] or wanted[off[0]] == max(wanted.values())
        exact += not off
        as_read = readings(original)
        for i in range(3):
            if not off:  # the pmf of each node's N is a sum of the entries
                assert copy.get_number_of_entities_at_node_pmf(i) == original.get_number_of_entities_at_node_pmf(i)
            as_read["nodes"][i] = as_read["nodes"][i][:3]
        got = readings(copy)
        got["nodes"] = [node[:3] for node in got["nodes"]]
        assert got == as_read
        for _ in range(5):
            copy.step()
            original.step()
        held = copy.internal_state
        assert max(abs(held.get(k, 0.0) - p) for k, p in original.internal_state.items()) < 1e-14
    assert exact >= 5  # 8 of these 12 when written


@functools.lru_cache(maxsize=1)
def exact_network_text():
    return json.dumps(ht.to_dict(stepped_network(hulvo.ExactNetworkMultiserver)))


def exact_network_data():
    return json.loads(exact_network_text())


def changed(data, path, value):
    """The data with the field at `path` (keys and indices) replaced."""
    data = json.loads(json.dumps(data))
    at = data
    for step in path[:-1]:
        at = at[step]
    at[path[-1]] = value
    return data


@pytest.mark.parametrize("path, value, match", [
    (["internal_state", 0, 0], [[0, []], [0, []]], r"internal_state\[0\]\[0\]: must list one .* 3 nodes"),
    (["internal_state", 0, 0, 1], [2, [3, 1]], r"internal_state\[0\]\[0\]\[1\]: lists the clocks"),
    (["internal_state", 0, 0, 2], [0, [1]], r"internal_state\[0\]\[0\]\[2\]: holds 1 busy servers for 0"),
    (["internal_state", 1, 1], 1.5, r"internal_state\[1\]: must be a probability"),
    (["state_limit"], 3, r"internal_state: holds \d+ joint states, more than its state_limit of 3"),
    (["state_limit"], 10**9, r"state_limit: 1000000000 is above the limit"),
    (["nodes", 1, "number_of_entities_pmf", 0, 1], 0.5, r"nodes\[1\].number_of_entities_pmf: gives P\(N = \d+\)"),
    (["routing", 2], [0.0], r"routing\[2\]: must be a list of 3 probabilities"),
], ids=["nodes-of-a-key", "clock-order", "clocks-beyond-n", "probability", "state-limit", "limit", "marginal",
        "routing"])
def test_exact_network_data_is_checked_field_by_field(path, value, match):
    with pytest.raises(ValueError, match=match):
        ht.from_dict(changed(exact_network_data(), path, value))


def first_seed_where_assigning_the_state_keeps_it_but_not_the_pmf_of_n():
    """A model whose internal_state, assigned to a new model as read, reads back equal while the
    pmf of N does not: a check of the state alone cannot tell that from_dict went wrong."""
    for seed in range(200):
        s = seeded_station(seed)
        fresh = hulvo.StandardMultiserver()
        fresh.internal_state = s.internal_state
        if (fresh.internal_state == s.internal_state
                and fresh.get_number_of_entities_in_system_pmf() != s.get_number_of_entities_in_system_pmf()):
            return s
    return None


def test_round_trip_gives_the_pmf_of_n_where_the_state_alone_reads_back_equal():
    s = first_seed_where_assigning_the_state_keeps_it_but_not_the_pmf_of_n()
    assert s is not None  # seed 60 of this search when written; 6 of 400
    copy = ht.from_dict(ht.to_dict(s))
    assert copy.get_number_of_entities_in_system_pmf() == s.get_number_of_entities_in_system_pmf()
    assert readings(copy) == readings(s)


def exact_after(steps):
    s = station(hulvo.ExactMultiserver, servers=3, arrivals=ht.poisson(1.2), service={1: .3, 2: .3, 3: .2, 5: .2})
    for _ in range(steps):
        s.step()
    return s


@pytest.mark.parametrize("make", [
    pytest.param(lambda: station(servers=3, arrivals=ht.uniform(0, 1999)), id="arrivals-of-2000-values"),
    pytest.param(lambda: exact_after(30), id="exact-state-of-1491-entries"),
])
def test_round_trip_of_pmfs_longer_than_the_recursion_limit(make):
    original = make()
    assert max(len(original.number_of_arrivals_pmf), len(original.internal_state)) > 1000
    copy = ht.from_dict(ht.to_dict(original))
    assert readings(copy) == readings(original)
    if isinstance(original, hulvo.ExactMultiserver):
        assert copy.internal_state == original.internal_state


def edited(data, path, value):
    """A copy of to_dict's data with the field at `path` (keys and indices) set to value, or removed."""
    data = json.loads(json.dumps(data))
    *inner, last = path
    target = data
    for key in inner:
        target = target[key]
    if value is KeyError:
        del target[last]
    else:
        target[last] = value
    return data


BAD_FILES = [
    # model, path, value, the message's start
    ("station", ["version"], 1.0, "version: must be the int 1, not 1.0"),
    ("station", ["version"], True, "version: must be the int 1"),
    ("station", ["version"], 99, "version: must be the int 1"),
    ("station", ["format"], KeyError, "format: not data of to_dict"),
    ("station", ["type"], ["StandardMultiserver"], "type: hulvo has no model type"),
    ("station", ["type"], "error", "type: hulvo has no model type 'error'"),
    ("station", ["time"], "0", "time: must be an int, not '0'"),
    ("station", ["time"], 2**31, "time: 2147483648 is outside -2147483648 .. 2147483647"),
    ("station", ["number_of_servers"], KeyError, "number_of_servers: missing"),
    ("station", ["number_of_servers"], 2**40, "number_of_servers: 1099511627776 is outside"),
    ("station", ["number_of_arrivals_pmf"], {"0": 1.0}, "number_of_arrivals_pmf: must be a list of"),
    ("station", ["number_of_arrivals_pmf"], [], "number_of_arrivals_pmf: is empty"),
    ("station", ["number_of_arrivals_pmf"], [[0]], r"number_of_arrivals_pmf\[0\]: must be a \[value, probability\]"),
    ("station", ["number_of_arrivals_pmf"], [[0, "x"]], r"number_of_arrivals_pmf\[0\]: must be a probability"),
    ("station", ["number_of_arrivals_pmf"], [[0, math.nan]], r"number_of_arrivals_pmf\[0\]: must be a probability in"),
    ("station", ["number_of_arrivals_pmf"], [[0, 0.5], [1, -0.5]], r"number_of_arrivals_pmf\[1\]: must be a prob"),
    ("station", ["number_of_arrivals_pmf"], [[-1, 1.0]], r"number_of_arrivals_pmf\[0\]\[0\]: -1 is outside 0 .."),
    ("station", ["number_of_arrivals_pmf"], [[1.0, 1.0]], r"number_of_arrivals_pmf\[0\]\[0\]: must be an int"),
    ("station", ["number_of_arrivals_pmf"], [[3, 0.5], [3, 0.5]], "number_of_arrivals_pmf: lists the value 3 twice"),
    ("station", ["service_duration_pmf"], None, "service_duration_pmf: must be a list"),
    ("station", ["internal_state"], "ab", "internal_state: must be a list"),
    ("station", ["internal_state"], [[[0], 1.0]], r"internal_state\[0\]\[0\]: must be a pair \[n, r\]"),
    ("station", ["internal_state"], [[[0, -1], 1.0]], r"internal_state\[0\]\[0\]\[1\]: -1 is outside"),
    ("station", ["state_limit"], 10, "state_limit: StandardMultiserver has no state_limit"),
    ("station", ["number_of_entities_pmf"], [[1, 1.0]], "number_of_entities_pmf: disagrees with the state on"),
    ("station", ["number_of_entities_pmf"], [[0, 0.5]], r"number_of_entities_pmf: gives P\(N = 0\) = 0.5, but"),
    ("exact", ["state_limit"], -1, "state_limit: -1 is outside 0 .."),
    ("exact", ["state_limit"], "many", "state_limit: must be an int"),
    ("exact", ["internal_state"], [[[2, [3, 1]], 1.0]], r"internal_state\[0\]\[0\]: lists the clocks \[3, 1\] out of"),
    ("exact", ["internal_state"], [[[1, [1, 1]], 1.0]], r"internal_state\[0\]\[0\]: holds 2 busy servers for 1"),
    ("exact", ["internal_state"], [[[1, [0]], 1.0]], r"internal_state\[0\]\[0\]\[1\]: 0 is outside 1 .."),
    ("exact", ["internal_state"], [[[0, 0], 1.0]], r"internal_state\[0\]\[0\]: must be a pair \[n, \[clock, ...\]\]"),
    ("network", ["nodes"], "ab", "nodes: must be a non-empty list of nodes, not 'ab'"),
    ("network", ["nodes"], ["ab", "cd"], r"nodes\[0\]: must be a dict"),
    ("network", ["nodes", 1, "service_duration_pmf"], KeyError, r"nodes\[1\].service_duration_pmf: missing"),
    ("network", ["nodes", 0, "number_of_entities_pmf"], [[0, 0.25]], r"nodes\[0\].number_of_entities_pmf: gives"),
    ("network", ["nodes", 1, "number_of_servers"], -1, r"nodes\[1\].number_of_servers: -1 is outside 0 .."),
    ("network", ["routing"], [[0.0, 0.0]], "routing: must be a list of 2 rows"),
    ("network", ["routing", 1], [0.0], r"routing\[1\]: must be a list of 2 probabilities"),
    ("network", ["routing", 0, 1], 1.5, r"routing\[0\]\[1\]: must be a probability in \[0, 1\]"),
]
MODELS = {"station": station, "exact": lambda: hulvo.ExactMultiserver(),
          "network": lambda: hulvo.StandardNetworkMultiserver(2)}


@pytest.mark.parametrize("model, path, value, message", BAD_FILES)
def test_a_malformed_file_gets_one_value_error_naming_the_field(model, path, value, message):
    data = edited(ht.to_dict(MODELS[model]()), path, value)
    with pytest.raises(ValueError, match="^" + message) as caught:
        ht.from_dict(data)
    assert type(caught.value) is ValueError


def test_from_dict_refuses_what_is_not_a_dict():
    with pytest.raises(ValueError, match="a dict is needed, not list"):
        ht.from_dict([1])


@pytest.mark.parametrize("state_limit", [14, 15, 16])
def test_from_dict_counts_the_states_of_an_exact_state_as_the_model_does(state_limit):
    # One busy server at counts 1 .. 3 and clocks up to 5: 3 * 5 states; two at count 4: 1 * C(6, 2).
    for state, states in [({(1, (5,)): .3, (3, (1,)): .3, (2, (2,)): .4}, 15),
                          ({(1, (5,)): .5, (4, (2, 3)): .5}, 5 + 15)]:
        model = hulvo.ExactMultiserver()
        model.state_limit = state_limit
        try:
            model.internal_state = state
        except hulvo.error:
            takes = False
        else:
            takes = True
        assert takes == (states <= state_limit)
        data = ht.to_dict(hulvo.ExactMultiserver())
        data.update(state_limit=state_limit, internal_state=[[[n, list(c)], p] for (n, c), p in state.items()],
                    number_of_entities_pmf=[[n, p] for (n, _), p in state.items()])
        if takes:
            assert ht.from_dict(data).internal_state == model.internal_state
        else:
            with pytest.raises(ValueError, match=f"^internal_state: takes {states} states, more than its state_limit"):
                ht.from_dict(data)


SPAN = 2**27
BIG_FILES = [
    # model, path, value, marginal for the state or None, limit needed, the message's start
    ("station", ["number_of_arrivals_pmf"], [[0, .5], [SPAN, .5]], None, SPAN + 1,
     f"number_of_arrivals_pmf: spans {SPAN + 1} values \\(0 .. {SPAN}\\), more than the limit of 2000000"),
    ("station", ["internal_state"], [[[0, 1], .5], [[0, SPAN], .5]], [[0, 1.0]], SPAN + 1,
     f"internal_state: needs {SPAN + 1} values for its counts and rows, more than the limit of 2000000"),
    ("exact", ["state_limit"], 2**31 - 1, None, 2**31 - 1, "state_limit: 2147483647 is above the limit of 2000000"),
    ("exact", ["internal_state"], [[[0, []], .5], [[SPAN, []], .5]], [[0, .5], [SPAN, .5]], SPAN + 1,
     f"internal_state: takes {SPAN + 1} states, more than the limit of 2000000"),
]


@pytest.mark.parametrize("model, path, value, marginal, needed, message", BIG_FILES)
def test_from_dict_keeps_to_a_budget_that_the_file_does_not_set(model, path, value, marginal, needed, message):
    data = edited(ht.to_dict(MODELS[model]()), path, value)
    if marginal is not None:
        data["number_of_entities_pmf"] = marginal
    assert len(json.dumps(data)) < 400  # a few hundred bytes that would have cost gigabytes
    with pytest.raises(ValueError, match="^" + message):
        ht.from_dict(data)
    with pytest.raises(ValueError, match="more than the limit of 3|above the limit of 3"):
        ht.from_dict(data, limit=3)
    assert needed > 2_000_000


def test_from_dict_reads_larger_models_once_the_limit_is_raised():
    s = station(arrivals={0: 0.5, 3_000_000: 0.5})
    data = ht.to_dict(s)
    with pytest.raises(ValueError, match="spans 3000001 values"):
        ht.from_dict(data)
    assert readings(ht.from_dict(data, limit=3_000_001)) == readings(s)
    exact = station(hulvo.ExactMultiserver, arrivals={0: .5, 1: .5}, service={1: .5, 2: .5})
    for _ in range(4):
        exact.step()
    data = {**ht.to_dict(exact), "state_limit": 1}
    entries = len(data["internal_state"])
    with pytest.raises(ValueError, match=f"^internal_state: holds {entries} entries, more than the limit of {entries - 1}"):
        ht.from_dict(data, limit=entries - 1)
    with pytest.raises(ValueError, match="^nodes: 2 nodes need 4 routing entries, more than the limit of 3"):
        ht.from_dict(ht.to_dict(hulvo.StandardNetworkMultiserver(2)), limit=3)
    with pytest.raises(ValueError, match="limit must be at least 1"):
        ht.from_dict(data, limit=0)


def arrivals_of_seed(seed, first_kind):
    rng = random.Random(seed)
    if first_kind:
        return {k: rng.random() for k in range(rng.randint(2, 8))}
    n = rng.randint(2, 8) if seed % 2 else rng.randint(1, 40)
    return {k: rng.random() ** rng.choice([1, 3, 10]) for k in range(n)}


# Random pmfs, normalised by the model, whose weights a search over totals just above 1 alone did not
# find (the first two), and two of the 8 in 20,000 of a second kind whose weights it does not find.
@pytest.mark.parametrize("seed, first_kind, found", [(161, True, True), (5364, True, True),
                                                     (2150, False, False), (3219, False, False)])
def test_round_trip_of_a_pmf_is_bit_for_bit_or_within_its_stated_bound(seed, first_kind, found):
    s = station(arrivals=arrivals_of_seed(seed, first_kind))
    saved = s.number_of_arrivals_pmf
    fresh = hulvo.StandardMultiserver()
    fresh.number_of_arrivals_pmf = saved
    assert fresh.number_of_arrivals_pmf != saved  # assigned as read, it moves
    held = ht.from_dict(ht.to_dict(s)).number_of_arrivals_pmf
    if found:
        assert held == saved
    assert held.keys() == saved.keys()
    assert all(abs(held[k] - p) <= len(saved) * 2**-52 * p for k, p in saved.items())
