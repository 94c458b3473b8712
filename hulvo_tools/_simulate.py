"""Monte Carlo simulation of the true system behind a model: unbiased pmfs of N with standard errors.

The station and network types approximate (one representative server; nodes
combined as if independent). simulate() runs the system they describe
itself, in hulvo's core: every busy server with its own clock, a network's
nodes jointly, each departing entity routed on its own by its node's routing
row, in the order of a step (departures, routing, arrivals, service starts).
Its pmfs of N are exact up to sampling error, which the result reports.

Replication r of seed s always draws the same random numbers (a Philox
stream with key s and counter r, alias tables for the pmfs, integers only),
so the counts are the same on every platform and however the replications
are split into blocks, in one process or on Dask workers.
"""
from __future__ import annotations

import math
import operator
import statistics
from collections.abc import Callable, Mapping, Sequence
from typing import TYPE_CHECKING, Any

import hulvo

from ._forecast import _plain, _schedule
from ._pmf import model_int
from ._models import Node
from ._optional import require

if TYPE_CHECKING:
    import numpy as np
    from matplotlib.axes import Axes

    from ._forecast import ForecastResult

    FloatArray = np.ndarray[Any, np.dtype[np.float64]]
    IntArray = np.ndarray[Any, np.dtype[np.int64]]

# What hulvo.simulate_block takes, but the seed and the block: pmfs, servers
# and arrivals per step and node, service and routing per node, start factors, steps.
# With station records (capacity, abandonment, phase tables) per node last,
# for the stations that have a waiting room and abandonment.
Plan = tuple[Any, ...]
# Per node (width, counts) of N, then of the lost and the abandoned with station records.
NodeCounts = list[tuple[Any, ...]]

_LARGEST_SUPPORT = 10_000_000
_BLOCK_WORK = 20_000_000  # node-steps of a block when the caller gives no block size


def _z(level: float) -> float:
    if not 0.0 < level < 1.0:
        raise ValueError(f"level must be between 0 and 1, not {level!r}")
    return statistics.NormalDist().inv_cdf(0.5 + level / 2.0)


def _index(value: Any, name: str, low: int, high: int | None = None) -> int:
    try:
        v = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an int, not {type(value).__name__}") from None
    if v < low or (high is not None and v >= high):
        bound = f"at least {low}" if high is None else f"between {low} and {high - 1}"
        raise ValueError(f"{name} must be {bound}, not {v}")
    return v


class _Tables:
    """The distinct pmfs of a plan, each given once to the core."""

    def __init__(self) -> None:
        self.distributions: list[tuple[int, list[float]]] = []
        self._seen: dict[tuple[tuple[int, float], ...], int] = {}

    def add(self, pmf: Mapping[int, float], name: str) -> int:
        items = tuple(sorted((k, p) for k, p in pmf.items() if p > 0.0))
        if not items:
            raise ValueError(f"{name} has no value of positive probability")
        found = self._seen.get(items)
        if found is not None:
            return found
        low, high = items[0][0], items[-1][0]
        if high - low >= _LARGEST_SUPPORT:
            raise ValueError(f"{name} spans {high - low + 1} values, more than {_LARGEST_SUPPORT}")
        weights = [0.0] * (high - low + 1)
        for k, p in items:
            weights[k - low] = p
        self.distributions.append((low, weights))
        self._seen[items] = len(self.distributions) - 1
        return self._seen[items]


def _arrivals_pmf(value: Any, name: str) -> dict[int, float]:
    """A pmf as the models take it (weights above 1 count as 1, then normalised), or the argument's error."""
    if not isinstance(value, Mapping):
        raise TypeError(f"{name} must be a pmf (a mapping of counts to probabilities), not {type(value).__name__}")
    probe = hulvo.StandardMultiserver()
    try:
        probe.number_of_arrivals_pmf = _plain(value, name)
    except (TypeError, ValueError) as e:
        raise TypeError(f"{name}: the pmf's keys must be ints and its values reals ({e})") from None
    except hulvo.error as e:
        raise ValueError(f"{name} is not a pmf of arrivals: {e}") from None
    return probe.number_of_arrivals_pmf


def _per_node(value: Any, nodes: int, name: str) -> list[Any]:
    """A network's arrivals or servers: None, {node: schedule} or one schedule per node."""
    if value is None:
        return [None] * nodes
    if isinstance(value, Mapping):
        out: list[Any] = [None] * nodes
        for node, schedule in value.items():
            out[_index(node, f"a node of {name}", 0, nodes)] = schedule
        return out
    if isinstance(value, Sequence) and not isinstance(value, (str, bytes)):
        if len(value) != nodes:
            raise ValueError(f"{name} lists {len(value)} nodes; the network has {nodes}")
        return list(value)
    raise TypeError(f"{name} of a network must be {{node: schedule}} or one schedule per node, "
                    f"not {type(value).__name__}")


def _service(pmf: Mapping[int, float], name: str) -> Mapping[int, float]:
    if min((k for k, p in pmf.items() if p > 0.0), default=0) < 1:
        raise ValueError(f"model: the service duration pmf{name} gives durations below 1 step: {pmf}")
    return pmf


def _start_standard(state: Mapping[tuple[int, Any], float], node: int, servers: int, name: str) -> list[Any]:
    """The representative model's state: N and R from their joint pmf, the other busy servers'
    remaining times independently from R given N."""
    layout: list[int] = []
    weights: list[float] = []
    for (n, r), p in state.items():
        if p <= 0.0:
            continue
        if min(servers, n) > 0 and r < 1:
            raise ValueError(f"model: the state{name} gives a busy server the remaining time {r} at N = {n}")
        layout += [n, 1, r]
        weights.append(p)
    return [[node], weights, layout, servers]


def _start_exact(entries: Sequence[tuple[Sequence[tuple[int, Any]], float]], nodes: list[int]) -> list[Any]:
    """A joint state of every busy server's remaining time: entries of ((n, clocks) per node, p)."""
    layout: list[int] = []
    weights: list[float] = []
    for key, p in entries:
        if p <= 0.0:
            continue
        for n, clocks in key:
            layout += [n, len(clocks), *clocks]
        weights.append(p)
    return [nodes, weights, layout, -1]


def _start_phases(state: Mapping[tuple[int, Sequence[int]], float]) -> list[Any]:
    """A phase-type station's state: N and the busy servers per phase, listed as their phases 1 .. m."""
    return _start_exact([(((n, [i + 1 for i, k in enumerate(counts) for _ in range(k)]),), p)
                         for (n, counts), p in state.items()], [0])


def _phase_tables(tables: _Tables, law: tuple[Sequence[float], Sequence[Sequence[float]]]) -> list[int]:
    """A phase-type law (alpha, T) as the core takes it: the pmf of the first phase, then per phase
    that of its step (m: the service ends with 1 - the row's sum, as the model computes it)."""
    alpha, moves = law
    m = len(alpha)
    if math.fsum(alpha) < 1.0 - 1e-9:
        raise ValueError(f"model: its service law ends in 0 steps with probability {1.0 - math.fsum(alpha):.3g}")
    out = [tables.add(dict(enumerate(alpha)), "model's alpha")]
    for i, row in enumerate(moves):
        total = 0.0
        for p in row:  # the order of the model's own sum
            total += p
        out.append(tables.add({**dict(enumerate(row)), m: 0.0 if total >= 1.0 else 1.0 - total},
                              f"model's phase {i}"))
    return out


def _station_record(model: Any, phases: list[int], counted: bool) -> tuple[int, float, list[int]] | None:
    """The waiting room, abandonment and phase law of a station that has them (None: it has none)."""
    if not counted:
        return None
    capacity = getattr(model, "capacity", -1)
    abandonment = getattr(model, "abandonment_probability", 0.0)
    if not isinstance(capacity, int) or capacity < -1:
        raise ValueError(f"model: its capacity is {capacity!r}, not -1 (none) or a count")
    if not isinstance(abandonment, float) or not 0.0 <= abandonment <= 1.0:
        raise ValueError(f"model: its abandonment_probability is {abandonment!r}, not in [0, 1]")
    return (capacity, abandonment, phases)


def _phase_type() -> type | None:
    found: type | None = getattr(hulvo, "PhaseMultiserver", None)
    return found


def _network_type() -> type | None:
    found: type | None = getattr(hulvo, "ExactNetworkMultiserver", None)
    return found


def _kind(model: object) -> str:
    """Which reader a model takes ("" for none): the exact types' states hold every clock."""
    exact_network = _network_type()
    if exact_network is not None and isinstance(model, exact_network):
        return "exact network"
    if isinstance(model, hulvo.StandardNetworkMultiserver):
        return "network"
    phase = _phase_type()
    if phase is not None and isinstance(model, phase):
        return "phase station"
    if isinstance(model, hulvo.ExactMultiserver):
        return "exact station"
    if isinstance(model, hulvo.StandardMultiserver):
        return "station"
    return ""


class _Reader:
    """The plain data of a model: its parameters and state, with the caller's arrivals and servers."""

    def __init__(self, model: Any, steps: int, arrivals: Any, servers: Any) -> None:
        self.tables = _Tables()
        self.stations: list[tuple[int, float, list[int]]] | None = None
        kind = _kind(model)
        if kind in ("network", "exact network"):
            self.nodes = model.get_number_of_nodes()
            self.network = True
            states = model.internal_state
            if kind == "exact network":
                self.start = [_start_exact(list(states.items()), list(range(self.nodes)))]
            else:
                if len(states) < self.nodes:
                    raise ValueError(f"model: its internal_state holds {len(states)} nodes of {self.nodes}")
                self.start = [_start_standard(states[j], j, model.get_number_of_servers_at_node(j), f" of node {j}")
                              for j in range(self.nodes)]
            own_arrivals = [model.get_number_of_external_arrivals_at_node_pmf(j) for j in range(self.nodes)]
            own_servers = [model.get_number_of_servers_at_node(j) for j in range(self.nodes)]
            self.service = [self.tables.add(_service(model.get_service_duration_at_node_pmf(j), f" of node {j}"),
                                            "model") for j in range(self.nodes)]
            self.routing = [self._routing_row(model, i) for i in range(self.nodes)]
            arrivals_by_node = _per_node(arrivals, self.nodes, "arrivals")
            servers_by_node = _per_node(servers, self.nodes, "servers")
            suffix = [f"[{j}]" for j in range(self.nodes)]
        elif kind in ("station", "exact station", "phase station"):
            self.nodes = 1
            self.network = False
            state = model.internal_state
            phases: list[int] = []
            if kind == "phase station":
                self.start = [_start_phases(state)]
                phases = _phase_tables(self.tables, model.service_phases)
                self.service = [self.tables.add({1: 1.0}, "model")]  # unread: the phases hold the service
            else:
                if kind == "exact station":
                    self.start = [_start_exact([(((n, clocks),), p) for (n, clocks), p in state.items()], [0])]
                else:
                    self.start = [_start_standard(state, 0, model.number_of_servers, "")]
                self.service = [self.tables.add(_service(model.service_duration_pmf, ""), "model")]
            # Stations with a waiting room and abandonment count their lost and abandoned entities.
            counted = hasattr(model, "capacity") or hasattr(model, "abandonment_probability")
            record = _station_record(model, phases, counted)
            if record is not None:
                self.stations = [record]
            own_arrivals = [model.number_of_arrivals_pmf]
            own_servers = [model.number_of_servers]
            self.routing = [-1]
            arrivals_by_node, servers_by_node, suffix = [arrivals], [servers], [""]
        else:
            raise TypeError("model must be a StandardMultiserver, ExactMultiserver, "
                            f"{'PhaseMultiserver, ' if _phase_type() else ''}StandardNetworkMultiserver"
                            f"{' or ExactNetworkMultiserver' if _network_type() else ''}, not {type(model).__name__}")
        self.arrivals = [0] * (steps * self.nodes)
        self.servers = [0] * (steps * self.nodes)
        for j in range(self.nodes):
            self._fill(j, steps, arrivals_by_node[j], own_arrivals[j], servers_by_node[j], own_servers[j], suffix[j])

    def _routing_row(self, model: Any, i: int) -> int:
        row = [model.get_routing_probability(i, j) for j in range(self.nodes)]
        total = 0.0
        for p in row:  # the order of the model's own check
            total += p
        if total > 1.0:
            raise ValueError(f"model: routing row {i} sums to {total!r}, more than 1")
        if total == 0.0:
            return -1
        return self.tables.add(dict(enumerate(row + [1.0 - total])), f"routing row {i}")

    def _fill(self, j: int, steps: int, arrivals: Any, own_arrivals: Mapping[int, float], servers: Any,
              own_servers: int, suffix: str) -> None:
        arrivals_at = _schedule(arrivals, steps, lambda v: isinstance(v, Mapping), f"arrivals{suffix}", _plain)
        servers_at = _schedule(servers, steps, lambda v: hasattr(v, "__index__"), f"servers{suffix}", model_int)
        own = self.tables.add(own_arrivals, "model")
        if own_servers < 0:
            raise ValueError(f"model: the number of servers{suffix} is {own_servers}, below 0")
        for t in range(steps):
            cell = t * self.nodes + j
            if arrivals_at is None:
                self.arrivals[cell] = own
            else:
                name = f"arrivals{suffix} at step {t}"
                self.arrivals[cell] = self.tables.add(_arrivals_pmf(arrivals_at(t), name), name)
            self.servers[cell] = own_servers if servers_at is None else _index(
                servers_at(t), f"servers{suffix} at step {t}", 0)

    def plan(self, steps: int) -> Plan:
        plan = (self.tables.distributions, self.servers, self.arrivals, self.service, self.routing, self.start, steps)
        return plan if self.stations is None else plan + (self.stations,)


def _run_block(plan: Plan, seed: int, first: int, count: int) -> NodeCounts:
    """Replications first .. first + count - 1 (run where it is called: here or on a Dask worker)."""
    distributions, servers, arrivals, service, routing, start, steps = plan[:7]
    stations = plan[7] if len(plan) > 7 else None
    counts: NodeCounts = hulvo.simulate_block(distributions, servers, arrivals, service, routing, start, steps,
                                              seed, first, count, stations)
    return counts


class _Merged:
    """The counts of the blocks added up (integers: the sum is the same in any order).

    counts[j]: node j's counts of N; lost[j], abandoned[j] those of the
    entities lost and abandoned per step, for stations that count them.
    """

    def __init__(self, nodes: int, steps: int, counted: bool) -> None:
        import numpy as np

        self._parts: list[list[IntArray]] = [[np.zeros((steps + 1, 1), dtype=np.int64) for _ in range(nodes)]
                                             for _ in range(3 if counted else 1)]

    @property
    def counts(self) -> list[IntArray]:
        return self._parts[0]

    @property
    def lost(self) -> list[IntArray] | None:
        return self._parts[1] if len(self._parts) > 1 else None

    @property
    def abandoned(self) -> list[IntArray] | None:
        return self._parts[2] if len(self._parts) > 1 else None

    def add(self, block: NodeCounts) -> None:
        import numpy as np

        for j, node in enumerate(block):
            for part, (width, data) in zip(self._parts, zip(node[::2], node[1::2])):
                values = np.frombuffer(data, dtype=np.int64).reshape(-1, width)
                have = part[j]
                if width > have.shape[1]:
                    wider = np.zeros((have.shape[0], width), dtype=np.int64)
                    wider[:, :have.shape[1]] = have
                    part[j] = have = wider
                have[:, :width] += values


def _even_blocks(replications: int, size: int, workers: int) -> int:
    """A block size of at most `size` for `workers`: at least four blocks each, and as
    many for every worker, so that no worker is left alone with the last ones."""
    count = max(-(-replications // size), 4 * workers)
    count = min(replications, -(-count // workers) * workers)
    return -(-replications // count)


def _blocks(replications: int, size: int) -> list[tuple[int, int]]:
    return [(first, min(size, replications - first)) for first in range(0, replications, size)]


def _progress_bar(show: bool, total: int) -> Any:
    if not show:
        return None
    try:
        tqdm = require("tqdm.auto", "progress=True").tqdm
    except ModuleNotFoundError:
        return None  # the bar is shown where tqdm is installed
    return tqdm(total=total, desc="simulate", unit="replication")


def _run(plan: Plan, nodes: int, seed: int, blocks: list[tuple[int, int]], client: Any, progress: bool) -> _Merged:
    merged = _Merged(nodes, plan[6], len(plan) > 7)
    bar = _progress_bar(progress, sum(c for _, c in blocks))
    try:
        if client is None:
            for first, count in blocks:
                merged.add(_run_block(plan, seed, first, count))
                if bar is not None:
                    bar.update(count)
        else:
            from dask.distributed import as_completed

            # In a list: a tuple would be scattered item by item. Under a key of its own: the same
            # plan hashed would reuse the key of a run before, which the scheduler may be forgetting.
            [shared] = client.scatter([plan], broadcast=True, hash=False)
            futures = [client.submit(_run_block, shared, seed, first, count, pure=False) for first, count in blocks]
            sizes = {f.key: c for f, (_, c) in zip(futures, blocks)}
            try:
                for future in as_completed(futures):  # type: ignore[no-untyped-call, unused-ignore]
                    merged.add(future.result())
                    if bar is not None:
                        bar.update(sizes[future.key])
            finally:
                client.cancel(futures)
    finally:
        if bar is not None:
            bar.close()
    return merged


def simulate(model: Any, steps: int, replications: int, seed: int, *, arrivals: Any = None,
             servers: Any = None, progress: bool = False, client: Any = None,
             block_size: int | None = None) -> SimulationResult | NetworkSimulationResult:
    """Simulates `replications` runs of the true system of `model` over `steps` steps.

    model: a StandardMultiserver, ExactMultiserver, PhaseMultiserver,
    StandardNetworkMultiserver (or ExactNetworkMultiserver), or Node(network,
    i) for node i's view of the whole network's run. It is read, never
    changed: its parameters, and its state, from which every replication
    starts with a draw. The exact types' state holds every busy server's
    remaining time, the phase-type station's every busy server's phase (each
    step such a server finishes with t_i or moves to phase j with T_ij, a new
    service starting in phase j with alpha_j). A station with a waiting room
    (capacity: arrivals finding it full are lost) and abandonment (after
    departures, every waiting entity leaves with abandonment_probability)
    is simulated with them, and its result's `lost` and `abandoned` give the
    counts of those entities per step. The standard
    types' holds N and one representative server's R: N and R are drawn from
    their joint pmf and the other min(servers, N) - 1 busy servers' remaining
    times independently from R given N (servers: the model's own, whatever
    `servers` schedules), which is the representative model's own
    assumption. So a model filtered with observations starts the runs from
    the filtered state.
    arrivals, servers: as for forecast() (None keeps the model's; a pmf or an
    int, a sequence with one per step, or a function of the step t); for a
    network, {node: that} or one of them per node. Servers taken away from
    a station finish their services first.
    seed: an int from 0 to 2**64 - 1. The same seed gives the same result
    whatever block_size (replications per block) and on any Dask client
    (dask.distributed.Client: the blocks run on its workers).
    progress: a tqdm bar of the replications, when tqdm is installed.
    Memory is that of the result, (steps + 1) x support x nodes counts.
    Ctrl-C stops the run.
    """
    steps = _index(steps, "steps", 0, 2**31)
    replications = _index(replications, "replications", 1, 2**63)
    seed = _index(seed, "seed", 0, 2**64)
    if client is not None and not (hasattr(client, "submit") and hasattr(client, "scatter")):
        raise TypeError(f"client must be a dask.distributed.Client, not {type(client).__name__}")
    node = None
    if isinstance(model, Node):
        model, node = model.network, model.index
    reader = _Reader(model, steps, arrivals, servers)
    plan = reader.plan(steps)
    work = max(1, steps * reader.nodes)
    if block_size is None:
        size = max(1, _BLOCK_WORK // work)
        if client is not None:
            size = _even_blocks(replications, size, max(1, len(client.scheduler_info().get("workers", {}))))
    else:
        size = _index(block_size, "block_size", 1)
    merged = _run(plan, reader.nodes, seed, _blocks(replications, size), client, progress)
    if not reader.network:
        station = SimulationResult(merged.counts[0], replications, seed)
        if merged.lost is not None and merged.abandoned is not None:
            station.lost = SimulationResult(merged.lost[0], replications, seed)
            station.abandoned = SimulationResult(merged.abandoned[0], replications, seed)
        return station
    result = NetworkSimulationResult(merged.counts, replications, seed)
    return result if node is None else result.node(node)


class Comparison:
    """A forecast against a simulation, step by step (row t: after t steps).

    tv: the total variation between the two pmfs of N. Sampling noise alone
    makes it positive: tv_noise is about what it adds (half the sum over n of
    sqrt(2 / pi) times the standard error of P(N = n)), so a tv near tv_noise
    is within the simulation's resolution. mean_difference: the forecast's
    mean minus the simulation's, with its confidence interval low..high at
    `level` (the forecast is taken as exact, the simulation's mean as normal).
    """

    def __init__(self, tv: FloatArray, tv_noise: FloatArray, mean_difference: FloatArray, low: FloatArray,
                 high: FloatArray, level: float) -> None:
        self.tv = tv
        self.tv_noise = tv_noise
        self.mean_difference = mean_difference
        self.low = low
        self.high = high
        self.level = level

    def __repr__(self) -> str:
        t = int(self.tv.argmax())
        m = int(abs(self.mean_difference).argmax())
        return (f"Comparison(steps={len(self.tv) - 1}, largest tv {self.tv[t]:.3g} at step {t} "
                f"(noise about {self.tv_noise[t]:.2g}), largest mean difference {self.mean_difference[m]:+.4g} "
                f"at step {m} ({self.level:g} interval {self.low[m]:+.4g} .. {self.high[m]:+.4g}))")


class SimulationResult:
    """The simulated pmfs of N at one station or node, one row per step (row 0: the start).

    frequencies[t, n] counts the replications with N = n after t steps;
    pmfs = frequencies / replications, with offset 0 (columns n = 0, 1, ...),
    the shape of a forecast's. Every probability and mean comes with its
    standard error (binomial for P(N = n), the sample's for the mean).

    lost, abandoned: for a station with a waiting room and abandonment, the
    same view of the number of entities lost (arrivals that found it full)
    and abandoned in each step (row t: step t, row 0 all 0), so that
    lost.mean() and lost.mean_standard_error() are the mean lost per step
    and its standard error; None for the other models.
    """

    lost: SimulationResult | None = None
    abandoned: SimulationResult | None = None

    def __init__(self, frequencies: IntArray, replications: int, seed: int) -> None:
        self.frequencies = frequencies
        self.replications = replications
        self.seed = seed
        self.offset = 0
        self.pmfs: FloatArray = frequencies / float(replications)

    @property
    def steps(self) -> int:
        return int(self.frequencies.shape[0]) - 1

    def pmf(self, t: int) -> dict[int, float]:
        """The simulated pmf of N after t steps (the counts of positive frequency)."""
        row = self.frequencies[t]
        return {int(n): float(row[n]) / self.replications for n in row.nonzero()[0]}

    def counts(self) -> IntArray:
        """The count of each column: 0, 1, ..."""
        import numpy as np

        return np.arange(self.pmfs.shape[1])

    def mean(self) -> FloatArray:
        """E[N] per step, estimated."""
        out: FloatArray = self.pmfs @ self.counts().astype(float)
        return out

    def standard_errors(self) -> FloatArray:
        """The standard error of every P(N = n): sqrt(p (1 - p) / replications), in the layout of pmfs."""
        import numpy as np

        out: FloatArray = np.sqrt(self.pmfs * (1.0 - self.pmfs) / self.replications)
        return out

    def mean_standard_error(self) -> FloatArray:
        """The standard error of the mean per step (the sample's standard deviation over sqrt(replications))."""
        import numpy as np

        r = self.replications
        if r < 2:
            return np.full(self.steps + 1, math.inf)
        n = self.counts().astype(float)
        mean = self.mean()
        variance = (self.frequencies @ (n * n) - r * mean * mean) / (r - 1)
        out: FloatArray = np.sqrt(np.maximum(variance, 0.0) / r)
        return out

    def intervals(self, level: float = 0.95) -> tuple[FloatArray, FloatArray]:
        """Confidence intervals of every P(N = n) at `level`: p -/+ z standard errors, in [0, 1]."""
        import numpy as np

        half = _z(level) * self.standard_errors()
        return np.clip(self.pmfs - half, 0.0, 1.0), np.clip(self.pmfs + half, 0.0, 1.0)

    def mean_interval(self, level: float = 0.95) -> tuple[FloatArray, FloatArray]:
        """The confidence interval of the mean per step at `level`."""
        half = _z(level) * self.mean_standard_error()
        mean = self.mean()
        return mean - half, mean + half

    def quantile(self, q: float) -> IntArray:
        """The q-quantile of N per step (smallest n with P(N <= n) >= q), estimated."""
        import numpy as np

        if not 0.0 <= q <= 1.0:
            raise ValueError(f"q must be between 0 and 1, not {q!r}")
        below = np.cumsum(self.frequencies, axis=1) >= q * self.replications
        out: IntArray = below.argmax(axis=1).astype(np.int64)
        return out

    def band(self, low_q: float = 0.05, high_q: float = 0.95) -> tuple[IntArray, IntArray]:
        """The low_q- and high_q-quantiles of N per step (by default a central 90% band)."""
        return self.quantile(low_q), self.quantile(high_q)

    def plot(self, ax: Axes | None = None, low_q: float = 0.05, high_q: float = 0.95, level: float = 0.95,
             label: str = "simulation") -> Axes:
        """The mean with its confidence interval (shaded) and the quantile band, over the steps.

        Draws into `ax` (a new figure's axes when None) and returns it; needs matplotlib.
        """
        return _draw(ax, [(label, self)], low_q, high_q, level)

    def compare(self, forecast_result: ForecastResult, level: float = 0.95) -> Comparison:
        """Step by step, the forecast's TV from this simulation and its mean's difference, with an interval."""
        import numpy as np

        other = getattr(forecast_result, "pmfs", None)
        offset = getattr(forecast_result, "offset", None)
        if not isinstance(other, np.ndarray) or other.ndim != 2 or not isinstance(offset, int):
            raise TypeError(f"forecast_result must be a ForecastResult, not {type(forecast_result).__name__}")
        if other.shape[0] != self.steps + 1:
            raise ValueError(f"forecast_result has {other.shape[0] - 1} steps; the simulation has {self.steps}")
        z = _z(level)
        low = min(offset, 0)
        width = max(offset + other.shape[1], self.pmfs.shape[1]) - low
        a = np.zeros((self.steps + 1, width))
        b = np.zeros((self.steps + 1, width))
        a[:, -low:self.pmfs.shape[1] - low] = self.pmfs
        b[:, offset - low:offset - low + other.shape[1]] = other
        n = np.arange(low, low + width, dtype=float)
        tv = 0.5 * np.abs(a - b).sum(axis=1)
        noise = 0.5 * math.sqrt(2.0 / math.pi) * self.standard_errors().sum(axis=1)
        difference = b @ n - self.mean()
        half = z * self.mean_standard_error()
        return Comparison(tv, noise, difference, difference - half, difference + half, level)


class NetworkSimulationResult:
    """The simulated pmfs of N at every node of a network; node(i) is node i's SimulationResult.

    The nodes were simulated jointly; each view holds that node's pmfs of N.
    mean(), mean_standard_error(), quantile() and band() give one column per node.
    """

    def __init__(self, frequencies: list[IntArray], replications: int, seed: int) -> None:
        self._nodes = [SimulationResult(f, replications, seed) for f in frequencies]
        self.replications = replications
        self.seed = seed

    @property
    def nodes(self) -> int:
        return len(self._nodes)

    @property
    def steps(self) -> int:
        return self._nodes[0].steps

    def node(self, i: int) -> SimulationResult:
        """Node i's view: its pmfs of N, standard errors, plot() and compare()."""
        i = _index(i, "node", 0, self.nodes)
        return self._nodes[i]

    @property
    def pmfs(self) -> list[FloatArray]:
        """Per node, its pmfs of N (rows: steps, columns: n = 0, 1, ...)."""
        return [r.pmfs for r in self._nodes]

    def pmf(self, t: int) -> list[dict[int, float]]:
        """Per node, its simulated pmf of N after t steps."""
        return [r.pmf(t) for r in self._nodes]

    def _columns(self, of: Callable[[SimulationResult], Any]) -> Any:
        import numpy as np

        return np.stack([of(r) for r in self._nodes], axis=1)

    def mean(self) -> FloatArray:
        """E[N] per step (rows) and node (columns)."""
        out: FloatArray = self._columns(SimulationResult.mean)
        return out

    def mean_standard_error(self) -> FloatArray:
        """The standard error of each node's mean per step."""
        out: FloatArray = self._columns(SimulationResult.mean_standard_error)
        return out

    def quantile(self, q: float) -> IntArray:
        """The q-quantile of N per step and node."""
        out: IntArray = self._columns(lambda r: r.quantile(q))
        return out

    def band(self, low_q: float = 0.05, high_q: float = 0.95) -> tuple[IntArray, IntArray]:
        """The low_q- and high_q-quantiles of N per step and node."""
        return self.quantile(low_q), self.quantile(high_q)

    def plot(self, ax: Axes | None = None, low_q: float = 0.05, high_q: float = 0.95, level: float = 0.95) -> Axes:
        """Every node's mean with its confidence interval and quantile band, in one axes."""
        return _draw(ax, [(f"node {i}", r) for i, r in enumerate(self._nodes)], low_q, high_q, level)

    def compare(self, forecast_result: Any, level: float = 0.95) -> list[Comparison]:
        """Per node, compare() of that node's view with the forecast's: a whole-network forecast
        (with node(i)) or one ForecastResult per node."""
        if hasattr(forecast_result, "node"):
            per_node = [forecast_result.node(i) for i in range(self.nodes)]
        elif isinstance(forecast_result, Sequence) and len(forecast_result) == self.nodes:
            per_node = list(forecast_result)
        else:
            raise TypeError("forecast_result must be a network's forecast (with node(i)) or one ForecastResult "
                            f"per node, not {type(forecast_result).__name__}")
        return [r.compare(f, level) for r, f in zip(self._nodes, per_node)]


def _draw(ax: Axes | None, results: list[tuple[str, SimulationResult]], low_q: float, high_q: float,
          level: float) -> Axes:
    import numpy as np

    plt = require("matplotlib.pyplot", "plot()")
    if ax is None:
        _, ax = plt.subplots(figsize=(9, 5), layout="constrained")
    for i, (label, r) in enumerate(results):
        colour = f"C{i}"
        steps = np.arange(r.steps + 1)
        low, high = r.mean_interval(level)
        ax.plot(steps, r.mean(), color=colour, linewidth=2, label=f"{label} mean ({r.replications} runs)")
        ax.fill_between(steps, low, high, color=colour, alpha=0.3, linewidth=0)
        band_low, band_high = r.band(low_q, high_q)
        ax.step(steps, band_low, where="mid", color=colour, linestyle="--", linewidth=1,
                label=f"{label} {low_q:g}..{high_q:g} quantiles")
        ax.step(steps, band_high, where="mid", color=colour, linestyle="--", linewidth=1)
    ax.set_xlabel("step")
    ax.set_ylabel("N")
    ax.legend(loc="upper left")
    return ax
