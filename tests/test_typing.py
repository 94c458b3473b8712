"""The type stubs: complete and exact against the module, and enough for mypy --strict."""
import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest
from test_examples import network_available

ROOT = Path(__file__).resolve().parent.parent
pytest.importorskip("mypy")


def mypy_environment(*, imports_the_module=False):
    """mypy reads the stubs installed with the module, or else the source tree's. mypy itself
    reads source without running it, so a sanitized run's preloaded runtimes, which slow it
    several times over, are kept for stubtest, the one check that imports the module."""
    env = dict(os.environ)
    env.pop("MYPYPATH", None)
    if not imports_the_module:
        for name in ("LD_PRELOAD", "PYTHONMALLOC"):
            env.pop(name, None)
    installed = Path(importlib.util.find_spec("hulvo").origin).parent / "hulvo-stubs" / "__init__.pyi"
    if not installed.exists():
        if not (ROOT / "hulvo.pyi").exists():
            pytest.skip("no stubs for hulvo beside the module or in the source tree")
        env["MYPYPATH"] = str(ROOT)
    return env


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    """One cache for every mypy run here: each run would otherwise read NumPy's and matplotlib's
    stubs afresh, most of its time. mypy checks a cached module's hash before using it."""
    return tmp_path_factory.mktemp("mypy-cache")


def test_stubs_match_the_module(tmp_path):
    result = subprocess.run([sys.executable, "-m", "mypy.stubtest", "hulvo"], capture_output=True, text=True,
                            env=mypy_environment(imports_the_module=True), cwd=tmp_path, timeout=300)
    errors = re.findall(r"^error: (.*)$", result.stdout, re.M)
    # Marking the types as disjoint bases would need a very recent type checker.
    errors = [e for e in errors if "is a disjoint base at runtime" not in e]
    if not network_available():
        errors = [e for e in errors if not e.startswith("hulvo.StandardNetworkMultiserver")]
    assert errors == [], result.stdout
    if result.returncode != 0:  # only for the errors let through above, not a failure of stubtest itself
        assert "error:" in result.stdout, result.stdout + result.stderr


def test_mypy_strict_accepts_the_examples_benchmarks_and_toolkit(tmp_path, mypy_cache):
    pytest.importorskip("matplotlib")
    # A wheel check runs from a copy of the sdist's files, which leaves the toolkit installed, not here.
    folders = [str(ROOT / name) for name in ("examples", "benchmarks", "hulvo_tools") if (ROOT / name).is_dir()]
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(mypy_cache), *folders],
        capture_output=True, text=True, env=mypy_environment(), cwd=tmp_path, timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def run_mypy_strict(tmp_path, cache, name, code):
    """The line numbers mypy --strict flags in `code`."""
    source = tmp_path / name
    source.write_text(code)
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(cache), str(source)],
                            capture_output=True, text=True, env=mypy_environment(), cwd=tmp_path, timeout=300)
    return sorted({int(n) for n in re.findall(rf"{name}:(\d+): error", result.stdout)}), result.stdout


def test_mypy_accepts_what_the_module_takes(tmp_path, mypy_cache):
    # Int weights, a Counter and NumPy float64 values are all taken at run time.
    pytest.importorskip("numpy")
    flagged, out = run_mypy_strict(tmp_path, mypy_cache, "accepted.py",
        "from collections import Counter\n"
        "import numpy as np\n"
        "import hulvo\n"
        "s = hulvo.StandardMultiserver()\n"
        "counts: dict[int, int] = {0: 30, 1: 10, 2: 60}\n"
        "s.number_of_arrivals_pmf = counts\n"
        "s.service_duration_pmf = Counter([1, 2, 2])\n"
        "weights: dict[int, np.float64] = {1: np.float64(0.5), 2: np.float64(0.5)}\n"
        "s.service_duration_pmf = weights\n"
        "s.internal_state = {(0, 1): 1}\n"
        "s.number_of_servers = int(np.int64(2))\n"
        "net = hulvo.StandardNetworkMultiserver(2)\n"
        "net.set_number_of_external_arrivals_at_node_pmf(0, counts)\n"
        "net.set_service_duration_at_node_pmf(1, weights)\n"
        "net.internal_state = net.internal_state\n"
    )
    assert flagged == [], out


def test_mypy_catches_misuse(tmp_path, mypy_cache):
    # The stubs are precise enough to refuse wrong argument and value types,
    # NumPy scalars the module refuses among them.
    flagged, out = run_mypy_strict(tmp_path, mypy_cache, "misuse.py",
        "import hulvo\n"
        "import numpy as np\n"
        "s = hulvo.StandardMultiserver()\n"
        "s.apply_observation_value('3')\n"
        "s.number_of_arrivals_pmf = {(0, 1): 1.0}\n"
        "n: str = s.get_number_of_entities_in_system_pmf()\n"
        "s.current_memory_use = 5\n"
        "net = hulvo.StandardNetworkMultiserver()\n"
        "state: list[dict[int, float]] = net.internal_state\n"
        "s.service_duration_pmf = {1: np.float32(1.0)}\n"
        "s.number_of_arrivals_pmf = {np.int64(0): 1.0}\n"
        "s.apply_observation_value(np.int64(0))\n"
    )
    assert flagged == [4, 5, 6, 7, 8, 9, 10, 11, 12], out


def test_mypy_types_the_toolkit_builders_forecasts_and_fits(tmp_path, mypy_cache):
    # What each call gives is typed precisely enough to catch a wrong use at once.
    pytest.importorskip("numpy")
    flagged, out = run_mypy_strict(tmp_path, mypy_cache, "toolkit.py",
        "import hulvo_tools as ht\n"
        "exact = ht.station(2, {0: 0.5, 1: 0.5}, {1: 1.0}, exact=True, state_limit=1000)\n"
        "limit: int = exact.state_limit\n"
        "net = ht.network([1, 1], [{0: 0.5, 1: 0.5}, None], [{1: 1.0}, {2: 1.0}], routing=[[0, 1], [0, 0]])\n"
        "whole = ht.forecast(net, 5, observations={2: {0: 1}})\n"
        "one_step: float = whole.node(1).mean(3)\n"
        "pmfs: list[dict[int, float]] = ht.stationary(net)\n"
        "found = ht.fit(lambda rate: ht.station(1, ht.poisson(rate), {1: 1.0}), {2: 1}, params={'rate': (0.1, 1.0)})\n"
        "rate: float = found.params['rate']\n"
        "standard = ht.station(2, {0: 1.0}, {1: 1.0})\n"
        "standard.state_limit\n"
        "wrong: str = ht.forecast(standard, 3).mean(2)\n"
        "whole.pmfs\n"
        "settled: dict[int, float] = ht.stationary(net)\n"
    )
    assert flagged == [11, 12, 13, 14], out
