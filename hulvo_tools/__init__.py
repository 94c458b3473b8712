"""Tools around hulvo: builders, pmf makers and summaries, forecasts of stations and networks,
stationary runs, fitting by maximum likelihood, models as plain data.

station() and network() build a configured model in one call, with the
pmfs and the routing checked; the module's own constructors take no
parameters (a network: its number of nodes).

What hulvo itself accepts (its rules stay as they are; this package converts):

- A pmf is a dict {int: probability}. Keys must be Python ints (bools count
  as ints); NumPy integers (np.int64 ...) are refused with "Invalid value".
- Probabilities must be Python floats or ints; np.float64 passes (it is a
  float), np.float32 and other NumPy scalars are refused with "Invalid value".
- Probabilities are weights: hulvo divides them by their sum, drops those
  <= 0 and counts a value above 1 as 1. So counts such as {0: 30, 1: 10,
  2: 60} become 1/3 each, silently; pass as_pmf(counts) or from_counts(counts)
  instead, which divide by the total (0.3, 0.1, 0.6).
- Every int argument (a count to observe, a number of servers) must be a
  Python int: apply_observation_value(np.int64(0)) is refused; pass int(x).
  hulvo keeps the low 32 bits of a larger int (2**32 + 1 is taken as 1);
  this package refuses, with ValueError, any int beyond -2**31 .. 2**31 - 1
  (counts and servers: 0 .. 2**31 - 1) before passing it on.

as_pmf() turns any mapping of integers to non-negative reals (NumPy's
included, a Counter included) into a dict hulvo takes as meant; forecast()
converts the pmfs and ints it is given itself.

The pmf makers cut their tails where each end drops less than 5e-13
(1e-12 in all, TAIL) and renormalise; from_counts, from_array and as_pmf
cut nothing. NumPy comes with hulvo; the optional packages are each needed by
one feature and installed by an extra of hulvo: matplotlib by
ForecastResult.plot() (plot), tqdm for progress bars (progress), pandas by
ForecastResult.to_frame() (frame), SciPy by fit() (fit), Dask for fleets
(fleet; dask_settings() is the configuration its workers run best with). A
feature whose package is missing raises ModuleNotFoundError naming the extra
before it does any work.
"""
from ._answered import Answered, answered_within_step
from ._build import network, station
from ._dask import dask_settings
from ._fit import FitResult, fit
from ._forecast import ForecastResult, forecast, load, stationary
from ._network_forecast import NetworkForecastResult
from ._models import Node, Station, from_dict, to_dict
from ._pmf import (
    TAIL,
    Pmf,
    ServiceLevel,
    as_pmf,
    band,
    binomial,
    deterministic,
    discretised,
    from_array,
    from_counts,
    geometric,
    mean,
    mean_abandoned,
    poisson,
    probability_of_loss,
    probability_of_waiting,
    quantile,
    service_level,
    to_array,
    uniform,
    variance,
)
from ._simulate import Comparison, NetworkSimulationResult, SimulationResult, simulate

__all__ = [
    "Comparison", "NetworkSimulationResult", "SimulationResult", "simulate",
    "TAIL", "FitResult", "ForecastResult", "NetworkForecastResult", "Node", "Pmf", "Station", "as_pmf",
    "band", "binomial", "deterministic", "discretised", "fit", "forecast", "from_array", "from_counts",
    "from_dict", "geometric", "load", "mean", "network", "poisson", "probability_of_waiting", "quantile",
    "station", "stationary", "to_array", "to_dict", "uniform", "variance",
    "ServiceLevel", "mean_abandoned", "probability_of_loss", "service_level", "Answered", "answered_within_step",
    "dask_settings",
]
