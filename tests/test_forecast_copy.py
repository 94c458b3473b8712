"""forecast() steps a copy of the model unless told inplace=True: the caller's model, a network's included, stays as it was."""
import pytest

import hulvo
import hulvo_tools as ht

pytest.importorskip("numpy")


def busy_station(cls):
    s = ht.station(3, ht.poisson(1.7), {1: 0.1, 2: 0.25, 3: 0.3, 4: 0.35}, exact=cls is hulvo.ExactMultiserver)
    for _ in range(17):
        s.step()
    s.apply_observation_range(2, 6)
    s.step()
    return s, s


def busy_node():
    net = ht.network([2, 1], [ht.poisson(0.8), None], [{1: 0.5, 2: 0.5}, {1: 0.3, 3: 0.7}], routing=[[0, 0.6], [0.2, 0]])
    for _ in range(12):
        net.step()
    net.apply_observation_value_at_node(1, 1)
    return net, ht.Node(net, 1)


def snapshot(model):
    """Everything a script reads of the model, and what restore() brings back."""
    if isinstance(model, hulvo.StandardNetworkMultiserver):
        n = model.get_number_of_nodes()
        seen = (model.time, model.internal_state, [model.get_number_of_servers_at_node(i) for i in range(n)],
                [model.get_number_of_external_arrivals_at_node_pmf(i) for i in range(n)])
    else:
        seen = (model.time, model.internal_state, model.number_of_servers, model.number_of_arrivals_pmf)
    return seen


CASES = [pytest.param(lambda cls=cls: busy_station(cls), id=cls.__name__)
         for cls in (hulvo.StandardMultiserver, hulvo.ExactMultiserver)] + [pytest.param(busy_node, id="node")]


@pytest.mark.parametrize("make", CASES)
def test_forecast_leaves_the_model_alone_and_agrees_with_stepping_it(make):
    model, view = make()
    before = snapshot(model)
    kwargs = dict(arrivals=lambda t: ht.poisson(0.5 + 0.1 * t), servers=[1, 2, 3, 2, 1, 2, 3, 2], observations={5: (1, 3)})
    copied = ht.forecast(view, 8, **kwargs)
    assert snapshot(model) == before
    in_place = ht.forecast(view, 8, inplace=True, **kwargs)
    assert model.time == before[0] + 8 and snapshot(model) != before
    for t in range(9):
        a, b = copied.pmf(t), in_place.pmf(t)
        assert a.keys() == b.keys() and all(abs(a[n] - b[n]) <= 1e-14 for n in a)
    assert copied.log_likelihood == pytest.approx(in_place.log_likelihood, rel=1e-13)


def test_a_new_model_is_copied_bit_for_bit():
    s = ht.station(2, {0: 0.5, 1: 0.3, 2: 0.2}, {1: 0.2, 2: 0.5, 3: 0.3})
    s.reset_with_number_of_entities_in_system(3)
    copied = ht.forecast(s, 20)
    stepped = ht.forecast(s, 20, inplace=True)
    assert [copied.pmf(t) for t in range(21)] == [stepped.pmf(t) for t in range(21)]
