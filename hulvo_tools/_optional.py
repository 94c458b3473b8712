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

    Every import of an optional package in the toolkit goes through here.
    Called before a feature does any work, so that a missing package never
    costs a long run; a feature that goes without the package catches the
    error. A package of no extra (NumPy, installed with hulvo) is imported
    plainly: naming one here is a KeyError, installed or not.
    """
    top = module.partition(".")[0]
    extra = EXTRAS[top]
    try:
        return importlib.import_module(module)
    except ModuleNotFoundError as missing:
        if missing.name is None or missing.name.partition(".")[0] != top:
            raise  # the package is there but lacks one of its own dependencies
        raise ModuleNotFoundError(
            f"{purpose} needs {top}, which is not installed: pip install 'hulvo[{extra}]'", name=top
        ) from missing
