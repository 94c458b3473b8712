"""fit(): maximum likelihood against counts taken from a simulation of the clocks system, with its intervals."""
import math
import random
import sys

import pytest

import hulvo_tools as ht

pytest.importorskip("scipy")
pytest.importorskip("numpy")


def poisson_draw(rng, rate):
    k, p = 0, math.exp(-rate)
    total, u = p, rng.random()
    while u > total:
        k += 1
        p *= rate / k
        total += p
    return k


def simulate(rng, steps, servers, arrivals, service):
    """Entities present at steps 0 .. steps, one clock per server, in the step's order: services ending
    (remaining time 1) leave, the batch arrives, free servers start new services with fresh durations."""
    values, weights = list(service), list(service.values())
    busy, waiting, path = [], 0, [0]
    for _ in range(steps):
        busy = [r - 1 for r in busy if r > 1]
        waiting += arrivals(rng)
        while waiting and len(busy) < servers:
            waiting -= 1
            busy.append(rng.choices(values, weights)[0])
        path.append(len(busy) + waiting)
    return path


RATE, DOCTORS, VISIT = 0.6, 3, ht.uniform(1, 6)  # patients per 5-minute step; visits of 5 to 30 minutes


@pytest.fixture(scope="module")
def clinic_fit():
    """Ten days of 8 hours, 96 steps each, counted every 30 minutes (6 steps)."""
    rng = random.Random(20)
    days = [simulate(rng, 96, DOCTORS, lambda r: poisson_draw(r, RATE), VISIT) for _ in range(10)]
    counts = [{t: day[t] for t in range(6, 97, 6)} for day in days]
    return ht.fit(lambda rate: ht.station(DOCTORS, ht.poisson(rate), VISIT, exact=True), counts,
                  params={"rate": (0.05, 2.0)})


def test_the_arrival_rate_is_found_within_its_interval(clinic_fit):
    rate = clinic_fit.params["rate"]
    low, high = clinic_fit.conf_int(0.95)["rate"]
    se = clinic_fit.standard_errors["rate"]
    assert low < RATE < high and low < rate < high
    assert abs(rate - RATE) < 3 * se
    # The likelihood is nearly quadratic here: the profile interval is about the estimate +- 1.96 se.
    assert high - low == pytest.approx(2 * 1.96 * se, rel=0.1)
    narrow = clinic_fit.conf_int(0.5)["rate"]
    assert low < narrow[0] < rate < narrow[1] < high
    # At the ends the log-likelihood is chi2(1).ppf(0.95) / 2 = 1.9207 below the maximum.
    for end in (low, high):
        assert clinic_fit.profile("rate", end) == pytest.approx(clinic_fit.log_likelihood - 1.920729, abs=1e-4)
    assert "rate" in clinic_fit.summary() and f"{rate:.6g}" in clinic_fit.summary()


def test_two_parameters_of_a_single_server():
    """One server with geometric service: arrival probability and the chance a service ends in a step."""
    a, s = 0.3, 0.45
    rng = random.Random(5)
    geometric = ht.geometric(s)
    runs = [simulate(rng, 40, 1, lambda r: int(r.random() < a), geometric) for _ in range(10)]
    counts = [{t: run[t] for t in range(4, 41, 4)} for run in runs]
    found = ht.fit(lambda a, s: ht.station(1, {0: 1 - a, 1: a}, ht.geometric(s)), counts,
                   params={"a": (0.05, 0.8), "s": (0.25, 0.95)})
    intervals = found.conf_int()
    for name, truth in [("a", a), ("s", s)]:
        assert intervals[name][0] < truth < intervals[name][1]
        assert intervals[name][0] < found.params[name] < intervals[name][1]
        assert math.isfinite(found.standard_errors[name])
    # The estimate is a maximum: every nearby point is less likely.
    for da, ds in [(0.01, 0), (-0.01, 0), (0, 0.01), (0, -0.01)]:
        nearby = {"a": found.params["a"] + da, "s": found.params["s"] + ds}
        assert found.log_likelihood_of(nearby) < found.log_likelihood


def test_an_impossible_observation_counts_as_minus_infinity():
    """N = 2 after one step needs a batch of 2: impossible below limit 2, probability 1 / (int(limit) + 1) above."""
    def build(limit):
        return ht.station(1, ht.uniform(0, int(limit)), {1: 1.0})

    found = ht.fit(build, {1: 2}, params={"limit": (0.0, 5.9)})
    assert 2.0 <= found.params["limit"] < 3.0 and found.log_likelihood == math.log(1 / 3)
    with pytest.raises(ValueError, match="every value tried"):
        ht.fit(build, {1: 2}, params={"limit": (0.0, 1.9)})


@pytest.mark.parametrize("kwargs, match", [
    (dict(params={}), "at least one parameter"),
    (dict(params={"rate": (1.0, 0.5)}), "low < high"),
    (dict(params={"rate": (0.1, 1.0)}, start={"rate": 2.0}), "outside the bounds"),
    (dict(params={"rate": (0.1, 1.0)}, observations=[]), "none empty"),
], ids=["no-params", "bounds", "start", "no-observations"])
def test_fit_refuses(kwargs, match):
    arguments = {"observations": {3: 1}, **kwargs}
    with pytest.raises(ValueError, match=match):
        ht.fit(lambda rate: ht.station(1, ht.poisson(rate), {1: 1.0}), **arguments)


def test_fit_without_scipy_names_the_extra(monkeypatch):
    for name in ["scipy", "scipy.optimize"]:
        monkeypatch.setitem(sys.modules, name, None)
    with pytest.raises(ModuleNotFoundError, match=r"pip install 'hulvo\[fit\]'"):
        ht.fit(lambda rate: ht.station(1, ht.poisson(rate), {1: 1.0}), {3: 1}, params={"rate": (0.1, 1.0)})
