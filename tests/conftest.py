import pytest

import hulvo


@pytest.fixture
def station():
    return hulvo.StandardMultiserver()


def approx_pmf(expected, rel=1e-12, abs=1e-15):
    """A dict of probabilities compared key by key, keys exactly."""
    return pytest.approx(expected, rel=rel, abs=abs)
