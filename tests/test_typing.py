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


def mypy_environment():
    """mypy reads the stubs installed with the module, or else the source tree's."""
    env = dict(os.environ)
    env.pop("MYPYPATH", None)
    installed = Path(importlib.util.find_spec("hulvo").origin).parent / "hulvo-stubs" / "__init__.pyi"
    if not installed.exists():
        if not (ROOT / "hulvo.pyi").exists():
            pytest.skip("no stubs for hulvo beside the module or in the source tree")
        env["MYPYPATH"] = str(ROOT)
    return env


def test_stubs_match_the_module(tmp_path):
    result = subprocess.run([sys.executable, "-m", "mypy.stubtest", "hulvo"], capture_output=True, text=True,
                            env=mypy_environment(), cwd=tmp_path, timeout=300)
    errors = re.findall(r"^error: (.*)$", result.stdout, re.M)
    # Marking the types as disjoint bases would need a very recent type checker.
    errors = [e for e in errors if "is a disjoint base at runtime" not in e]
    if not network_available():
        errors = [e for e in errors if not e.startswith("hulvo.StandardNetworkMultiserver")]
    assert errors == [], result.stdout
    if result.returncode != 0:  # only for the errors let through above, not a failure of stubtest itself
        assert "error:" in result.stdout, result.stdout + result.stderr


def test_mypy_strict_accepts_the_examples(tmp_path):
    pytest.importorskip("matplotlib")
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path), str(ROOT / "examples")],
        capture_output=True, text=True, env=mypy_environment(), cwd=tmp_path, timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_catches_misuse(tmp_path):
    # The stubs are precise enough to refuse wrong argument and value types.
    bad = tmp_path / "misuse.py"
    bad.write_text(
        "import hulvo\n"
        "s = hulvo.StandardMultiserver()\n"
        "s.apply_observation_value('3')\n"
        "s.number_of_arrivals_pmf = {(0, 1): 1.0}\n"
        "n: str = s.get_number_of_entities_in_system_pmf()\n"
        "s.current_memory_use = 5\n"
        "net = hulvo.StandardNetworkMultiserver()\n"
        "state: list[dict[int, float]] = net.internal_state\n"
    )
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), str(bad)],
                            capture_output=True, text=True, env=mypy_environment(), cwd=tmp_path, timeout=300)
    flagged = sorted({int(n) for n in re.findall(r"misuse\.py:(\d+): error", result.stdout)})
    assert flagged == [3, 4, 5, 6, 7, 8], result.stdout
