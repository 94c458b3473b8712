"""The phase-type law makers of hulvo_tools.phases against the laws' own pmfs."""
import math

import pytest

import hulvo
from hulvo_tools import phases


def tv(a, b):
    return 0.5 * sum(abs(a.get(k, 0.0) - b.get(k, 0.0)) for k in set(a) | set(b))


def truncated(f, upto=400):
    pmf = {k: f(k) for k in range(1, upto)}
    total = math.fsum(pmf.values())
    return {k: p / total for k, p in pmf.items() if p > 0}


@pytest.mark.parametrize(
    "law, expected",
    [
        (phases.geometric(0.3), truncated(lambda k: 0.7 ** (k - 1) * 0.3)),
        (phases.negative_binomial(2, 0.5), truncated(lambda k: (k - 1) * 0.25 * 0.5 ** (k - 2) if k >= 2 else 0.0)),
        (phases.negative_binomial(3, 0.4), truncated(lambda k: math.comb(k - 1, 2) * 0.4**3 * 0.6 ** (k - 3))),
        (phases.mixture([(0.7, phases.geometric(0.6)), (0.3, phases.geometric(0.1))]),
         truncated(lambda k: 0.7 * 0.4 ** (k - 1) * 0.6 + 0.3 * 0.9 ** (k - 1) * 0.1)),
        (phases.from_pmf({1: 0.2, 2: 0.5, 4: 0.3}), {1: 0.2, 2: 0.5, 4: 0.3}),
    ],
    ids=["geometric", "nb2", "nb3", "mixture", "from_pmf"],
)
def test_laws_have_their_pmfs_and_the_station_takes_them(law, expected):
    assert tv(phases.pmf(law), expected) < 1e-11
    s = hulvo.PhaseMultiserver()
    s.service_phases = law
    assert tv(s.service_duration_pmf, expected) < 1e-11


@pytest.mark.parametrize(
    "make",
    [lambda: phases.geometric(0.0), lambda: phases.geometric(1.5), lambda: phases.negative_binomial(0, 0.5),
     lambda: phases.mixture([]), lambda: phases.mixture([(-1.0, phases.geometric(0.5))]),
     lambda: phases.from_pmf({0: 1.0}), lambda: phases.from_pmf({})],
)
def test_bad_parameters_are_refused(make):
    with pytest.raises(ValueError):
        make()
