"""The Dask fleet example: it runs on a small local cluster, and the workers' numbers are one process's."""
import os
import re
import socket
import sys

import pytest
from test_examples import EXAMPLES, HAVE_MATPLOTLIB, PNG_MAGIC, run_example

distributed = pytest.importorskip("distributed")
dask = pytest.importorskip("dask")
cloudpickle = pytest.importorskip("cloudpickle")

sys.path.insert(0, str(EXAMPLES))
import fleet_dask  # noqa: E402

cloudpickle.register_pickle_by_value(fleet_dask)  # the workers do not have the examples on their path


# Dask's own logs (a late heartbeat on a loaded machine, for one) say nothing
# about the example, whose faults still show in its exit status and output;
# its worker processes inherit the setting.
QUIET_DASK = 'import os; os.environ["DASK_LOGGING__DISTRIBUTED"] = "critical"'


@pytest.fixture(scope="module")
def default_dashboard_port_taken():
    """Holds Dask's default dashboard port (8787) while the fleet runs, as another
    process on a shared machine may: nothing here may need a fixed port."""
    with socket.socket() as holder:
        try:
            holder.bind(("", 8787))
            holder.listen()
        except OSError:
            pass  # already taken by someone else, which serves as well
        yield


def test_the_example_runs_on_two_workers(tmp_path, default_dashboard_port_taken):
    out = run_example("fleet_dask.py", "--steps", "30", "--clinics", "7", "--filtered", "3", "--workers", "2",
                      "--out", str(tmp_path), prelude=QUIET_DASK)
    lines = out.splitlines()
    assert re.match(r"^fleet: 7 clinics x 30 steps on 2 workers in \d+\.\d s \([\d,]+ station-steps/s\)$", lines[0])
    assert len([line for line in lines if re.match(r"^ clinic-\d{4} +[1-6] +\d+\.\d\d +\d+\.\d\d +\d+\.\.\d+$", line)]) == 3
    assert "filters: 3 clinics live in 2 actors, observed every 10 steps" in lines
    filtered = [line for line in lines if re.match(r"^ clinic-000[0-2] +30 +\d+ +0\.\d{3} +\d+\.\d\d +\d+\.\.\d+$", line)]
    assert len(filtered) == 3
    if HAVE_MATPLOTLIB:
        assert (tmp_path / "fleet_dask.png").read_bytes()[:8] == PNG_MAGIC


@pytest.fixture(scope="module")
def client(default_dashboard_port_taken):
    with fleet_dask.local_cluster(2) as cluster:
        with distributed.Client(cluster) as c:
            yield c


def test_workers_start_without_the_nannys_malloc_trim_threshold(client):
    # Dask's nanny would set it to 65536, which slows the steps' allocations.
    assert client.run(os.environ.get, "MALLOC_TRIM_THRESHOLD_") == {w: None for w in client.scheduler_info()["workers"]}


def test_workers_wake_their_event_loops_as_the_settings_say(client):
    # Each wake takes the GIL from the step being run; Dask's defaults would give 10 ms and 20 ms.
    def callback_times(dask_worker):
        return {name: dask_worker.periodic_callbacks[name].callback_time for name in ("profile", "tick")}

    settings = fleet_dask.ht.dask_settings()
    expected = {name: 1000 * dask.utils.parse_timedelta(settings[key], "ms")
                for name, key in (("profile", "distributed.worker.profile.interval"),
                                  ("tick", "distributed.admin.tick.interval"))}
    assert client.run(callback_times) == {w: expected for w in client.scheduler_info()["workers"]}
    assert expected != {"profile": 10, "tick": 20}


def test_workers_give_one_process_numbers_to_the_last_bit(client):
    fleet = fleet_dask.clinics(9)
    steps = 25
    from_workers = fleet_dask.run_fleet(client, fleet, steps, workers=2)
    at_home = fleet_dask.forecast_batch([fleet_dask.ht.to_dict(fleet_dask.build(c)) for c in fleet], steps)
    assert [tuple(r) for r in from_workers] == [tuple(r) for r in at_home]


def test_actors_filter_as_one_process_does(client):
    fleet = fleet_dask.clinics(5)
    steps = 30
    log = fleet_dask.run_filters(client, fleet, steps, workers=2)
    # The same observations, applied in this process.
    filters = fleet_dask.Filters({c.name: fleet_dask.ht.to_dict(fleet_dask.build(c)) for c in fleet})
    for k, t in enumerate(range(fleet_dask.EVERY, steps + 1, fleet_dask.EVERY)):
        answers = filters.advance(t, {name: rows[k][1] for name, rows in log.items()})
        assert {name: rows[k][2:] for name, rows in log.items()} == answers
    assert all(len(rows) == steps // fleet_dask.EVERY for rows in log.values())


def test_the_picture_spans_a_clinic_day_and_counts_doctors_in_words(tmp_path, monkeypatch):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    from matplotlib.figure import Figure

    drawn = []
    monkeypatch.setattr(Figure, "savefig", lambda fig, *a, **k: drawn.append(fig))
    fleet = [c._replace(doctors=1, rate=c.rate / c.doctors) if i == 0 else c for i, c in enumerate(fleet_dask.clinics(3))]
    results = fleet_dask.forecast_batch([fleet_dask.ht.to_dict(fleet_dask.build(c)) for c in fleet], 300)
    fleet_dask.draw(fleet, results, tmp_path / "fleet.png")
    left = drawn[0].axes[0]
    assert 17.9 < left.get_xlim()[1] < 18.6 and left.get_xlim()[0] > 7.4  # 8:00 to 18:00
    labels = [t.get_text() for t in left.get_legend().get_texts()]
    assert "clinic-0000, 1 doctor" in labels and all(not label.endswith(" 1 doctors") for label in labels)
