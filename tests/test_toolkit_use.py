"""What a new user of hulvo_tools meets first: NumPy installed with it, a clear message for a missing
optional package before any work, a Station protocol isinstance can use, and Python numbers from scalar summaries."""
import importlib.metadata
import sys

import pytest

import hulvo
import hulvo_tools as ht

np = pytest.importorskip("numpy")


def test_numpy_is_a_dependency_of_the_distribution():
    try:
        requires = importlib.metadata.requires("hulvo") or []
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("hulvo is imported from a build directory, not installed")
    plain = [r for r in requires if "extra ==" not in r]
    assert "numpy" in [r.split(">")[0].strip() for r in plain]


def busy():
    return ht.station(2, {0: 0.5, 1: 0.5}, {1: 0.5, 2: 0.5})


# what is hidden from imports, the call, the extra the message names
MISSING = [
    pytest.param(["tqdm", "tqdm.auto"], lambda: ht.forecast(busy(), 5, progress=True, inplace=True), "progress",
                 id="tqdm"),
    pytest.param(["matplotlib", "matplotlib.pyplot"], lambda: ht.forecast(busy(), 5).plot(), "plot", id="matplotlib"),
    pytest.param(["matplotlib", "matplotlib.pyplot"], lambda: ht.simulate(busy(), 5, 20, 1).plot(), "plot",
                 id="matplotlib-simulation"),
]


@pytest.mark.parametrize("hidden, call, extra", MISSING)
def test_a_missing_optional_package_is_named_with_its_extra(monkeypatch, hidden, call, extra):
    for name in hidden:
        monkeypatch.setitem(sys.modules, name, None)  # None in sys.modules makes the import fail
    with pytest.raises(ModuleNotFoundError, match=rf"needs {hidden[0]}, which is not installed: pip install 'hulvo\[{extra}\]'"):
        call()


def test_progress_without_tqdm_fails_before_the_first_step(monkeypatch):
    for name in ["tqdm", "tqdm.auto"]:
        monkeypatch.setitem(sys.modules, name, None)
    model = busy()
    with pytest.raises(ModuleNotFoundError):
        ht.forecast(model, 5, progress=True, inplace=True, observations={0: 0})
    assert model.time == 0 and model.get_number_of_entities_in_system_pmf() == {0: 1.0}


def test_a_simulation_shows_its_bar_only_where_tqdm_is_installed(monkeypatch, capsys):
    shown = ht.simulate(busy(), 5, 20, 1, progress=True)
    assert "replication" in capsys.readouterr().err
    for name in ["tqdm", "tqdm.auto"]:
        monkeypatch.setitem(sys.modules, name, None)
    plain = ht.simulate(busy(), 5, 20, 1, progress=True)
    assert capsys.readouterr().err == ""
    assert plain.pmf(5) == shown.pmf(5)


@pytest.mark.parametrize("model, is_station", [
    (hulvo.StandardMultiserver(), True), (hulvo.ExactMultiserver(), True),
    (ht.Node(hulvo.StandardNetworkMultiserver(2), 1), True),
    (hulvo.StandardNetworkMultiserver(2), False), ({}, False),
], ids=["standard", "exact", "node", "network", "dict"])
def test_station_is_a_protocol_isinstance_can_use(model, is_station):
    assert isinstance(model, ht.Station) is is_station


def test_scalar_summaries_are_python_numbers():
    result = ht.forecast(busy(), 6)
    assert type(result.mean(6)) is float and result.mean(6) == result.mean()[6]
    assert type(result.quantile(0.5, 6)) is int and result.quantile(0.5, 6) == result.quantile(0.5)[6]
    low, high = result.band(t=6)
    assert (type(low), type(high)) == (int, int) and (low, high) == tuple(int(b[6]) for b in result.band())
    numpy_keyed = {np.int64(0): 0.25, np.int64(3): 0.75}
    assert type(ht.quantile(numpy_keyed, 0.5)) is int and type(ht.mean(numpy_keyed)) is float
    assert repr(result.mean(6)) == repr(float(result.mean()[6]))  # no np.float64(...) in what prints
