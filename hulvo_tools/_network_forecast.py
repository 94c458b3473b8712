"""Forecasts and stationary runs of whole networks: every node's pmf of N in one run."""
from __future__ import annotations

import math
import operator
from collections.abc import Callable, Mapping, Sequence
from typing import TYPE_CHECKING, Any, Union

import hulvo

from ._copying import copy_model
from ._models import Network
from ._forecast import ForecastResult, Observation, _l1, _observation, _plain, _progress, _schedule
from ._optional import require
from ._pmf import mean as pmf_mean
from ._pmf import model_int

if TYPE_CHECKING:
    import numpy as np

    FloatArray = np.ndarray[Any, np.dtype[np.float64]]
    IntArray = np.ndarray[Any, np.dtype[np.int64]]

PerNode = Union[Mapping[int, Any], Sequence[Any]]


class NetworkForecastResult:
    """The pmfs of N at every node of a network over a forecast.

    node(i) is node i's ForecastResult (its pmfs, mean, bands, plot and the
    log-likelihood of its own observations); log_likelihood sums them over
    the nodes. mean() and band() give arrays of one row per step and one
    column per node.
    """

    def __init__(self, views: list[ForecastResult], log_likelihood: float,
                 observed: dict[int, dict[int, tuple[int, int]]]) -> None:
        self._views = views
        self.log_likelihood = log_likelihood
        self.observations = observed

    @property
    def nodes(self) -> int:
        return len(self._views)

    @property
    def steps(self) -> int:
        return self._views[0].steps

    def node(self, index: int) -> ForecastResult:
        """Node `index` seen as a station's forecast."""
        index = operator.index(index)
        if not 0 <= index < len(self._views):
            raise IndexError(f"node {index} is not in a network of {len(self._views)} nodes")
        return self._views[index]

    def pmf(self, t: int, node: int) -> dict[int, float]:
        """The pmf of N at `node` after t steps."""
        return self.node(node).pmf(t)

    def mean(self) -> FloatArray:
        """E[N] per step (rows) and node (columns)."""
        import numpy as np

        return np.stack([v.mean() for v in self._views], axis=1)

    def band(self, low_q: float = 0.05, high_q: float = 0.95) -> tuple[IntArray, IntArray]:
        """The low_q- and high_q-quantiles of N per step (rows) and node (columns)."""
        import numpy as np

        bands = [v.band(low_q, high_q) for v in self._views]
        return np.stack([b[0] for b in bands], axis=1), np.stack([b[1] for b in bands], axis=1)

    def to_frame(self, summary: bool = False, low_q: float = 0.05, high_q: float = 0.95) -> Any:
        """Every node's ForecastResult.to_frame() in one pandas DataFrame, with a first column `node`."""
        pd = require("pandas", "to_frame()")
        frames = [view.to_frame(summary, low_q, high_q) for view in self._views]
        for node, frame in enumerate(frames):
            frame.insert(0, "node", node)
        return pd.concat(frames, ignore_index=True)

    def __repr__(self) -> str:
        return (f"<NetworkForecastResult: {self.nodes} nodes, {self.steps} steps, "
                f"{sum(len(o) for o in self.observations.values())} observations, "
                f"log-likelihood {self.log_likelihood:.6g}>")


def _per_node(value: PerNode | None, nodes: int, steps: int, name: str, is_single: Callable[[Any], bool],
              convert: Callable[[Any, str], Any]) -> dict[int, Callable[[int], Any]]:
    """{node: value at step t} from {node: schedule} or one schedule per node (None: keep the node's)."""
    if value is None:
        return {}
    if isinstance(value, Mapping):
        if name == "arrivals" and any(isinstance(v, (int, float)) for v in value.values()):
            raise TypeError("arrivals for a network: {node: pmf, sequence of pmfs or function of t}, not one pmf")
        given = {operator.index(k): v for k, v in value.items()}
    elif isinstance(value, Sequence) and not isinstance(value, (str, bytes)):
        if len(value) != nodes:
            raise ValueError(f"{name} lists {len(value)} nodes; the network has {nodes}")
        given = dict(enumerate(value))
    else:
        raise TypeError(f"{name} for a network must map nodes to schedules or list one per node,"
                        f" not {type(value).__name__}")
    out = {}
    for node, schedule in given.items():
        if not 0 <= node < nodes:
            raise ValueError(f"{name}: node {node} is out of range for a network of {nodes} nodes")
        at = _schedule(schedule, steps, is_single, f"{name}[{node}]", convert)
        if at is not None:
            out[node] = at
    return out


def forecast_network(network: Network, steps: int, arrivals: PerNode | None = None,
                     servers: PerNode | None = None,
                     observations: Mapping[int, Mapping[int, Observation]] | None = None,
                     progress: bool = False, inplace: bool = False) -> NetworkForecastResult:
    """forecast() of a whole network; see forecast()."""
    steps = operator.index(steps)
    if steps < 0:
        raise ValueError(f"steps must be non-negative, not {steps}")
    nodes = network.get_number_of_nodes()
    arrivals_at: dict[int, Callable[[int], dict[int, float]]] = _per_node(
        arrivals, nodes, steps, "arrivals", lambda v: isinstance(v, Mapping), _plain)
    servers_at: dict[int, Callable[[int], int]] = _per_node(
        servers, nodes, steps, "servers", lambda v: hasattr(v, "__index__"), model_int)
    observed: dict[int, dict[int, tuple[int, int]]] = {}
    for t, seen in (observations or {}).items():
        if not isinstance(seen, Mapping):
            raise TypeError(f"observations of a network are {{t: {{node: value or (low, high)}}}}; at step {t}: {seen!r}")
        step = operator.index(t)
        if not 0 <= step <= steps:
            raise ValueError(f"an observation at step {step} is outside 0 .. {steps}")
        for node in seen:
            if not 0 <= operator.index(node) < nodes:
                raise ValueError(f"observation at step {step}: node {node} is out of range for a network of {nodes} nodes")
        observed[step] = {operator.index(n): _observation(v, step) for n, v in sorted(seen.items())}
    step_range = _progress(steps, progress)  # before any work: tqdm may be missing
    model = network if inplace else copy_model(network)

    rows: list[list[dict[int, float]]] = [[] for _ in range(nodes)]
    likelihoods = [0.0] * nodes

    def observe(t: int) -> None:
        for node, (low, high) in observed.get(t, {}).items():
            pmf = model.get_number_of_entities_at_node_pmf(node)
            chance = math.fsum(p for n, p in pmf.items() if low <= n < high)
            if chance <= 0.0:
                raise ValueError(f"the observation {low} <= N < {high} at node {node} after step {t} has probability 0")
            if high == low + 1:
                model.apply_observation_value_at_node(node, low)
            else:
                model.apply_observation_range_at_node(node, low, high)
            likelihoods[node] += math.log(chance)
        for node in range(nodes):
            rows[node].append(model.get_number_of_entities_at_node_pmf(node))

    observe(0)
    for t in step_range:
        for node, pmf_at in arrivals_at.items():
            model.set_number_of_external_arrivals_at_node_pmf(node, pmf_at(t))
        for node, servers_of in servers_at.items():
            model.set_number_of_servers_at_node(node, servers_of(t))
        model.step()
        observe(t + 1)
    views = [ForecastResult(rows[i], likelihoods[i], {t: seen[i] for t, seen in observed.items() if i in seen})
             for i in range(nodes)]
    return NetworkForecastResult(views, math.fsum(likelihoods), observed)


def traffic(network: Network) -> list[float]:
    """Mean arrivals per step at each node in the long run, external and routed: lambda = a + lambda P."""
    import numpy as np

    nodes = network.get_number_of_nodes()
    external = np.array([pmf_mean(network.get_number_of_external_arrivals_at_node_pmf(i)) for i in range(nodes)])
    routing = np.array([[network.get_routing_probability(i, j) for j in range(nodes)] for i in range(nodes)])
    try:
        rates = np.linalg.solve((np.eye(nodes) - routing).T, external)
    except np.linalg.LinAlgError:
        raise ValueError("the routing keeps entities in the network for ever (a loop with no way out),"
                         " so N grows without bound") from None
    return [float(r) for r in rates]


def stationary_network(network: Network, tolerance: float,
                       max_steps: int, window: int | None) -> list[dict[int, float]]:
    """stationary() of a whole network: the pmf of N at each node, in node order."""
    nodes = network.get_number_of_nodes()
    unstable = []
    for node, rate in enumerate(traffic(network)):
        servers = network.get_number_of_servers_at_node(node)
        service = pmf_mean(network.get_service_duration_at_node_pmf(node))
        load = rate * service / servers if servers > 0 else (math.inf if rate > 0.0 else 0.0)
        if load >= 1.0:
            unstable.append(f"node {node}: load {load:.4g} >= 1 (mean arrivals {rate:.4g} per step, external and"
                            f" routed, {servers} servers, mean service {service:.4g} steps)")
    if unstable:
        raise ValueError("the network is unstable, so N grows without bound at " + "; ".join(unstable))
    if window is None:
        window = max(10, *(max(network.get_service_duration_at_node_pmf(i)) for i in range(nodes)))
    window = operator.index(window)
    if window < 1:
        raise ValueError(f"window must be at least 1 step, not {window}")
    # As for a station: the pmfs of N first, the whole state (every node's (N, R)) only once they
    # are still, and done once that has stayed below tolerance for `window` steps in a row.
    pmfs = [network.get_number_of_entities_at_node_pmf(i) for i in range(nodes)]
    state: list[dict[Any, float]] | None = None
    settled = 0
    for _ in range(max_steps):
        network.step()
        previous_pmfs = pmfs
        pmfs = [network.get_number_of_entities_at_node_pmf(i) for i in range(nodes)]
        if any(_l1(c, p) >= tolerance for c, p in zip(pmfs, previous_pmfs)):
            state, settled = None, 0
            continue
        # The standard network's state is one (N, R) pmf per node, the exact network's one joint pmf.
        read = network.internal_state
        previous, state = state, (read if isinstance(read, list) else [read])
        still = previous is not None and all(_l1(c, p) < tolerance for c, p in zip(state, previous))
        settled = settled + 1 if still else 0
        if settled >= window:
            return pmfs
    raise RuntimeError(f"no stationary pmfs within {max_steps} steps to a tolerance of {tolerance:g}")
