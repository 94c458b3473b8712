"""The Dask settings under which workers run hulvo's steps as fast as a plain process."""
from __future__ import annotations

from typing import Any


def dask_settings() -> dict[str, Any]:
    """Dask configuration for clusters whose workers run hulvo: pass it to
    ``dask.config.set`` before the cluster starts (its nannies read it then).

    - ``distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_``: None. The
      nanny starts each worker with 65536, which makes glibc give freed
      memory back to the system as soon as 64 KiB are free at the top of the
      heap; a step frees and allocates its rows over and over, and would
      fetch them from the system again each time.
    - ``distributed.worker.profile.interval``: "100ms" and
      ``distributed.admin.tick.interval``: "100ms" (Dask's defaults: 10 ms and
      20 ms). A step keeps the GIL, so each time the worker's event loop
      wakes it must take the GIL from the thread running the task, which
      then waits: with the defaults some 150 wakes a second, and the
      profiler walks the task's stack at each of its own. The profile
      (sampled ten times a second) and the check for a blocked event loop
      stay.
    """
    return {
        "distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": None,
        "distributed.worker.profile.interval": "100ms",
        "distributed.admin.tick.interval": "100ms",
    }
