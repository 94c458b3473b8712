"""The optional packages: imported where a feature needs one, with the extra that installs it named."""
from __future__ import annotations

import importlib
from types import ModuleType

# The top-level module of each optional package, and the extra of hulvo that installs it.
EXTRAS = {
    "matplotlib": "plot",
    "tqdm": "progress",
    "pandas": "frame",
    "dask": "fleet",
    "distributed": "fleet",
    "scipy": "fit",
}


def require(module: str, purpose: str) -> ModuleType:
    """Imports `module` (e.g. "matplotlib.pyplot") for `purpose`, or raises ModuleNotFoundError naming the extra.

    Called before a feature does any work, so that a missing package never
    costs a long run.
    """
    top = module.partition(".")[0]
    try:
        return importlib.import_module(module)
    except ModuleNotFoundError as missing:
        if missing.name is None or missing.name.partition(".")[0] != top:
            raise  # the package is there but lacks one of its own dependencies
        raise ModuleNotFoundError(
            f"{purpose} needs {top}, which is not installed: pip install 'hulvo[{EXTRAS[top]}]'", name=top
        ) from missing
