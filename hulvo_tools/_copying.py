"""A copy of a model to step while the caller's model stays as it is."""
from __future__ import annotations

import copy
from typing import Any, TypeVar

import hulvo

from ._models import Node, from_dict, to_dict

M = TypeVar("M")


def copy_model(model: M) -> M:
    """An independent model that steps as `model` does.

    copy.deepcopy where the type supports it; a hulvo model whose type does
    not is rebuilt from its getters, internal_state and time (from_dict of
    to_dict), which gives back every parameter, the time and the pmf of N to
    the last bit, and the state to the last bit where weights for it are found
    (else within about 1e-14). A Node copies its whole network.
    """
    if isinstance(model, Node):
        network: Any = copy_model(model.network)
        return Node(network, model.index)  # type: ignore[return-value]
    try:
        return copy.deepcopy(model)
    except TypeError:
        if not isinstance(model, (hulvo.StandardMultiserver, hulvo.ExactMultiserver, hulvo.StandardNetworkMultiserver)):
            raise
    rebuilt: M = from_dict(to_dict(model))
    return rebuilt
