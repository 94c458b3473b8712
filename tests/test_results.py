"""ForecastResult out of Python: its repr, plain data and back, pandas frames, and the plot's modes and axes."""
import datetime
import json
import math
import sys

import pytest

import hulvo_tools as ht

np = pytest.importorskip("numpy")

OBSERVED = {0: 1, 7: (1, 4), 12: 2}


@pytest.fixture(scope="module")
def result():
    clinic = ht.station(2, {0: 0.5, 1: 0.3, 2: 0.2}, {1: 0.2, 2: 0.5, 3: 0.3})
    clinic.reset_with_number_of_entities_in_system(1)
    return ht.forecast(clinic, 15, arrivals=lambda t: ht.poisson(0.5 + 0.05 * t), observations=OBSERVED)


def test_repr_says_what_the_result_holds(result):
    text = repr(result)
    assert text.startswith("<ForecastResult: 15 steps, N in 0..") and "3 observations" in text
    assert f"mean {ht.mean(result.pmf(15)):.4g} at the end" in text and f"log-likelihood {result.log_likelihood:.6g}" in text


def test_plain_data_comes_back_to_the_last_bit_through_json(result):
    data = json.loads(json.dumps(result.to_dict()))
    back = ht.ForecastResult.from_dict(data)
    assert [back.pmf(t) for t in range(16)] == [result.pmf(t) for t in range(16)]
    assert back.log_likelihood == result.log_likelihood and back.observations == result.observations
    assert (back.pmfs == result.pmfs).all() and back.offset == result.offset
    assert back.to_dict() == result.to_dict()


@pytest.mark.parametrize("change, match", [
    (lambda d: d.update(version=2), "not data of ForecastResult.to_dict"),
    (lambda d: d.update(pmfs=[]), "at least one step"),
    (lambda d: d.update(observations=[[99, 0, 1]]), "outside the steps 0 .. 15"),
], ids=["version", "empty", "late-observation"])
def test_from_dict_refuses_other_data(result, change, match):
    data = result.to_dict()
    change(data)
    with pytest.raises(ValueError, match=match):
        ht.ForecastResult.from_dict(data)


def test_frames_hold_the_pmfs_and_the_summaries(result):
    pytest.importorskip("pandas")
    tidy = result.to_frame()
    assert list(tidy.columns) == ["step", "count", "probability"] and tidy["count"].dtype == np.int64
    for t in range(16):
        rows = tidy[tidy["step"] == t]
        assert dict(zip(rows["count"].tolist(), rows["probability"].tolist())) == result.pmf(t)
    summary = result.to_frame(summary=True, low_q=0.1, high_q=0.9)
    assert summary["mean"].tolist() == result.mean().tolist()
    low, high = result.band(0.1, 0.9)
    assert summary["low"].tolist() == low.tolist() and summary["high"].tolist() == high.tolist()
    seen = summary.dropna(subset=["observed_low"])
    assert seen["step"].tolist() == [0, 7, 12]
    assert list(zip(seen["observed_low"], seen["observed_high"])) == [(1, 2), (1, 4), (2, 3)]


def test_to_frame_without_pandas_names_the_extra(result, monkeypatch):
    monkeypatch.setitem(sys.modules, "pandas", None)
    with pytest.raises(ModuleNotFoundError, match=r"pip install 'hulvo\[frame\]'"):
        result.to_frame()


@pytest.fixture
def plt():
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    yield plt
    plt.close("all")


@pytest.mark.parametrize("kind", ["heatmap", "band"])
def test_plot_marks_the_observations(result, plt, kind):
    ax = result.plot(kind=kind, title="Clinic")
    assert ax.get_title() == "Clinic" and ax.get_xlabel() == "step"
    dots = [line for line in ax.get_lines() if line.get_label() == "observed N"]
    assert [list(d) for d in zip(dots[0].get_xdata(), dots[0].get_ydata())] == [[0, 1], [12, 2]]
    bars = [c for c in ax.collections if c.get_label() == "observed range"]
    assert [seg.tolist() for seg in bars[0].get_segments()] == [[[7, 1], [7, 3]]]
    labels = [t.get_text() for t in ax.get_legend().get_texts()]
    assert labels[:2] == ["mean", "0.05..0.95 quantiles"]
    assert bool(ax.images) is (kind == "heatmap")


def test_band_mode_shades_the_band(result, plt):
    ax = result.plot(kind="band", low_q=0.25, high_q=0.75)
    band = [c for c in ax.collections if c.get_label() == "0.25..0.75 quantiles"][0]
    low, high = result.band(0.25, 0.75)
    ys = band.get_paths()[0].vertices[:, 1]
    assert ys.min() == low.min() and ys.max() == high.max()


@pytest.mark.parametrize("start", [datetime.time(8, 0), datetime.datetime(2026, 3, 2, 8, 0)], ids=["time", "datetime"])
def test_plot_on_clock_time(result, plt, start):
    from matplotlib.dates import date2num

    ax = result.plot(kind="band", start=start, step_length=datetime.timedelta(minutes=30))
    xs = ax.get_lines()[0].get_xdata()
    first, last = xs[0], xs[-1]
    assert (first.time(), last.time()) == (datetime.time(8, 0), datetime.time(15, 30))
    assert ax.get_xlabel() == "time, one step = 30 min"
    heat = result.plot(start=start, step_length=datetime.timedelta(minutes=30))
    left, right = heat.images[0].get_extent()[:2]
    assert math.isclose(right - left, date2num(last) - date2num(first) + 1 / 48)  # half a step each side


@pytest.mark.parametrize("kwargs, error", [
    (dict(kind="lines"), ValueError),
    (dict(start=datetime.time(8, 0)), ValueError),
    (dict(start=datetime.time(8, 0), step_length=datetime.timedelta(0)), ValueError),
    (dict(start=8.0, step_length=datetime.timedelta(minutes=5)), TypeError),
], ids=["kind", "no-step-length", "zero-step", "start-not-a-time"])
def test_plot_refuses(result, plt, kwargs, error):
    with pytest.raises(error):
        result.plot(**kwargs)
