"""The examples run, print what they promise and draw their pictures."""
import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import hulvo

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
HAVE_MATPLOTLIB = importlib.util.find_spec("matplotlib") is not None
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


def network_available():
    try:
        hulvo.StandardNetworkMultiserver(3)
    except hulvo.error:
        return False
    return True


needs_network = pytest.mark.skipif(not network_available(), reason="StandardNetworkMultiserver cannot be constructed yet")
needs_fit = pytest.mark.skipif(importlib.util.find_spec("scipy") is None, reason="fit() needs SciPy")
needs_exact = pytest.mark.skipif(not hasattr(hulvo, "ExactMultiserver"), reason="ExactMultiserver is not built")


def example_process(name, *args, prelude=""):
    """Runs examples/<name> in a fresh interpreter; `prelude` runs first."""
    script = EXAMPLES / name
    code = f"{prelude}\nimport runpy, sys\nsys.argv = {[str(script), *args]!r}\nrunpy.run_path(sys.argv[0], run_name='__main__')"
    sys_path_first = f"import sys; sys.path.insert(0, {str(EXAMPLES)!r})\n"
    return subprocess.run([sys.executable, "-c", sys_path_first + code], capture_output=True, text=True, timeout=120)


def run_example(name, *args, prelude=""):
    """Runs examples/<name> as example_process does, expecting it to succeed quietly; returns what it printed."""
    result = example_process(name, *args, prelude=prelude)
    assert result.returncode == 0, result.stderr
    # Warnings would show here; matplotlib's first import in a new home is no fault.
    assert [line for line in result.stderr.splitlines() if "building the font cache" not in line] == []
    return result.stdout


# name, steps, lines that must be printed (regular expressions), picture
CASES = [
    pytest.param("quick_start.py", 7, [r"^after 7 steps: mean number present \d+\.\d{4}$", r"^  P\(N = 0\) = 0\.\d{4}$"],
                 "quick_start.png", id="quick_start"),
    pytest.param("clinic_forecast.py", 12,
                 [r"^clinic: 4 doctors, 5-minute steps, 12 steps from 08:00$",
                  r"^ +0  08:00 +0\.\d\d +2\.00 +2\.\.2 +0\.000$",
                  r"^ +12  09:00 +\d\.\d\d +\d+\.\d\d +\d+\.\.\d+ +0\.\d{3}$",
                  r"^busiest step: \d+ with mean \d+\.\d\d patients present$"],
                 "clinic_forecast.png", id="clinic_forecast"),
    pytest.param("filtering.py", 25,
                 [r"^call centre: 3 agents, observed every 10 of 25 minutes$",
                  r"^ +10  N = \d+ +0\.\d{3} +\d+\.\d\d, \d\.\d\d +\d+\.00, 0\.00 +\d+$",
                  r"^ +20  \d+ <= N < \d+ +0\.\d{3} ",
                  r"^  what-if from step 20, 20 steps ahead:$",
                  r"^    3 agents: mean N \d+\.\d\d, 90% band \d+\.\.\d+$",
                  r"^    4 agents: mean N \d+\.\d\d, 90% band \d+\.\.\d+$",
                  r"^  restore\(\): back at step 20 with 3 agents$"],
                 "filtering.png", id="filtering"),
    pytest.param("network_means.py", 12,
                 [r"^emergency department: 4 nodes, 12 steps of 5 minutes from empty$",
                  r"^ +0( +0\.00 \[ 0, 0\]){4} +0\.00$",
                  r"^ +12( +\d+\.\d\d \[ *\d+, *\d+\]){4} +\d+\.\d\d$",
                  r"^simulated, 4000 runs( +\d+\.\d\d \+- *\d\.\d\d){4} +\(mean and 95% interval at step 12\)$"],
                 "network_means.png", id="network_means", marks=needs_network),
    pytest.param("fit_arrival_rate.py", 24,
                 [r"^clinic: 3 doctors, 10 days of 24 5-minute steps, counted every 6 steps; patients arrive at 0\.6 a step$",
                  r"^ exact +0\.\d{3} +0\.\d{3}  0\.\d{3} \.\. 0\.\d{3} +(yes|no)$",
                  r"^ representative +0\.\d{3} +0\.\d{3}  0\.\d{3} \.\. 0\.\d{3} +(yes|no)$",
                  r"^log-likelihood -\d+\.\d{6} after \d+ forecasts$"],
                 "fit_arrival_rate.png", id="fit_arrival_rate", marks=needs_fit),
    pytest.param("exact_vs_approximate.py", 24,
                 [r"^clinic: 4 doctors, visits of 4 5-minute slots, 24 slots from 08:00$",
                  r"^ +0  08:00 +\d\.\d\d +0\.000 +0\.000 +0\.00 +0\.00$",
                  r"^ +24  10:00 +\d\.\d\d +0\.\d{3} +0\.\d{3} +\d+\.\d\d +\d+\.\d\d$",
                  r"^largest gap in P\(wait\): slot \d+, exact 0\.\d{3}, approximate 0\.\d{3}$"],
                 "exact_vs_approximate.png", id="exact_vs_approximate", marks=needs_exact),
    pytest.param("clinic_line.py", 24,
                 [r"^clinic line: triage then 3 doctors, 24 slots of 5 minutes from 08:00$",
                  r"^ +0  08:00 +0\.000 +0\.000$",
                  r"^ +24  10:00 +0\.\d{3} +0\.\d{3}$",
                  r"^triage seen empty at slot 24: P\(wait\) at the doctors 0\.\d{3} -> 0\.\d{3}$"],
                 "clinic_line.png", id="clinic_line"),
    pytest.param("contact_centre.py", 12,
                 [r"^contact centre: agents 90 and 110, 30 extra lines, 15-minute steps, 12 steps from 08:00$",
                  r"^handling time: 2 phases fitted to 5000 calls, TV 0\.\d{4} to them, mean \d+\.\d minutes$",
                  r"^ +12  11:00 +\d+\.\d( +[01]\.\d{3} 0\.\d{3} +\d+\.\d\d){2}$",
                  r"^90 agents: of \d+ calls \d+\.\d turned away, \d+\.\d hung up; service level 0\.\d{3}$"],
                 "contact_centre.png", id="contact_centre"),
    pytest.param("exact_tandem.py", 20,
                 [r"^tandem 1 -> 1, Bernoulli\(0\.4\) arrivals, 2-step services, 20 steps from empty$",
                  r"^ +20 +0\.7\d\d +1\.\d\d\d +0\.7\d\d$",
                  r"^   exact: largest TV at the second station 0\.0[01]\d at step \d+",
                  r"^standard: largest TV at the second station 0\.[34]\d\d at step \d+, mean off by \+0\.[3-5]"],
                 "exact_tandem.png", id="exact_tandem"),
]


@pytest.mark.parametrize("name, steps, expected, picture", CASES)
def test_example_runs_and_prints(tmp_path, name, steps, expected, picture):
    lines = run_example(name, "--steps", str(steps), "--out", str(tmp_path)).splitlines()
    for pattern in expected:
        assert any(re.search(pattern, line) for line in lines), f"no line matches {pattern!r} in:\n" + "\n".join(lines)
    png = tmp_path / picture
    if HAVE_MATPLOTLIB:
        assert png.read_bytes()[:8] == PNG_MAGIC
        assert lines[-1] == f"wrote {png}"
    else:
        assert not png.exists()


def numbers_after(label, text):
    return [float(x) for x in re.findall(rf"{label} (\d+\.\d+)", text)]


def test_filtering_sharpens_at_exact_counts_and_restores_the_branch_point(tmp_path):
    out = run_example("filtering.py", "--steps", "40", "--out", str(tmp_path))
    rows = re.findall(r"^ +(\d+)  (.+?)  +(0\.\d{3})  +(\d+\.\d\d), (\d+\.\d\d) +(\d+\.\d\d), (\d+\.\d\d) +(\d+)$", out, re.M)
    assert [int(r[0]) for r in rows] == [10, 20, 30, 40]
    for step, observation, chance, _, sd_before, mean_after, sd_after, truth in rows:
        assert 0 < float(chance) < 1
        assert float(sd_after) < float(sd_before)
        if observation.startswith("N = "):
            assert float(sd_after) == 0 and float(mean_after) == int(truth) == int(observation[4:])
        else:
            low, high = map(int, re.fullmatch(r"(\d+) <= N < (\d+)", observation).groups())
            assert low <= int(truth) < high and low <= float(mean_after) < high
    # A fourth agent can only shorten the queue of the what-if branch.
    three, four = numbers_after("agents: mean N", out)
    assert four < three


@pytest.mark.parametrize("name", ["quick_start.py", "clinic_forecast.py", "filtering.py",
                                  pytest.param("network_means.py", marks=needs_network),
                                  pytest.param("exact_vs_approximate.py", marks=needs_exact),
                                  pytest.param("fit_arrival_rate.py", marks=needs_fit), "contact_centre.py"])
def test_without_matplotlib_a_note_and_the_numbers(tmp_path, name):
    # None in sys.modules makes every import of matplotlib fail.
    out = run_example(name, "--steps", "10", "--out", str(tmp_path), prelude="import sys; sys.modules['matplotlib'] = None")
    notes = [line for line in out.splitlines() if "matplotlib" in line]
    assert notes == ["note: matplotlib is not installed (pip install 'hulvo[plot]'), so no PNG is written"]
    assert re.search(r"\d+\.\d\d", out)
    assert list(tmp_path.iterdir()) == []


def test_the_contact_centre_with_more_agents_keeps_more_callers(tmp_path):
    out = run_example("contact_centre.py", "--steps", "14", "--out", str(tmp_path))
    totals = {int(a): tuple(map(float, rest)) for a, *rest in re.findall(
        r"^(\d+) agents: of \d+ calls (\d+\.\d) turned away, (\d+\.\d) hung up; service level (0\.\d{3})$", out, re.M)}
    assert set(totals) == {90, 110}
    (lost_90, gone_90, level_90), (lost_110, gone_110, level_110) = totals[90], totals[110]
    assert lost_110 < lost_90 and gone_110 < gone_90 and level_90 < level_110
    assert gone_90 > 0 and lost_90 > 0  # the late morning's peak is past what 90 agents take


def test_steps_from_the_environment(tmp_path):
    script = EXAMPLES / "clinic_forecast.py"
    result = subprocess.run([sys.executable, str(script), "--out", str(tmp_path)], capture_output=True, text=True,
                            env={**os.environ, "HULVO_EXAMPLE_STEPS": "3"}, timeout=120)
    assert result.returncode == 0, result.stderr
    assert "3 steps from 08:00" in result.stdout
    assert re.search(r"^ +3  08:15 ", result.stdout, re.M)


def readme_blocks():
    """The Python blocks of the README, the package's long description and the tutorials."""
    pages = [ROOT / "README.md", ROOT / "docs" / "description.md", *sorted((ROOT / "docs" / "tutorials").glob("*.md"))]
    params = []
    for page in pages:
        if not page.exists():
            continue
        blocks = re.findall(r"^```python\n(.*?)^```", page.read_text(), re.M | re.S)
        stem = "" if page.name == "README.md" else f"{page.stem}-"
        params += [pytest.param(b, id=f"{stem}block{i}", marks=needs_network if "StandardNetworkMultiserver(" in b else ())
                   for i, b in enumerate(blocks)]
    return params


@pytest.mark.parametrize("code", readme_blocks())
def test_readme_code_runs(code):
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    # "# prints X" on the last line of a block says what its last print shows.
    expected = re.search(r"# prints (.+)$", code.rstrip().splitlines()[-1])
    if expected:
        assert result.stdout.splitlines()[-1] == expected.group(1).strip()


def test_the_fleet_example_names_its_extra_without_dask(tmp_path):
    result = example_process("fleet_dask.py", "--out", str(tmp_path),
                             prelude="import sys; sys.modules['dask'] = sys.modules['dask.distributed'] = None")
    assert result.returncode == 1 and "pip install 'hulvo[fleet]'" in result.stderr, result.stderr
    assert list(tmp_path.iterdir()) == []
