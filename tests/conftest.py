"""What the test modules share: fixtures of fresh instances, and helpers for
expected errors, pmf comparisons and nested values (the views and busy
instances of every model type are in model_views.py)."""
import contextlib

import pytest

import hulvo


@pytest.fixture
def station():
    return hulvo.StandardMultiserver()


@pytest.fixture
def net():
    return hulvo.StandardNetworkMultiserver(3)


@contextlib.contextmanager
def raises(message):
    """Expects hulvo.error with exactly the text `message` as its args; a note
    it carries beside the text (PEP 678) is no part of it."""
    with pytest.raises(hulvo.error) as caught:
        yield caught
    assert caught.value.args == (message,)


def approx_pmf(expected, rel=1e-12, abs=1e-15):
    """A dict of probabilities compared key by key, keys exactly."""
    return pytest.approx(expected, rel=rel, abs=abs)


def total_variation(p, q):
    """Half the summed absolute difference of two pmf dicts."""
    return 0.5 * sum(abs(p.get(k, 0.0) - q.get(k, 0.0)) for k in set(p) | set(q))


def nested(depth, innermost=None):
    """A pmf dict (by default {1: 1.0}) wrapped in `depth` one-element tuples:
    a compound form nested that deep."""
    value = {1: 1.0} if innermost is None else innermost
    for _ in range(depth):
        value = (value,)
    return value
