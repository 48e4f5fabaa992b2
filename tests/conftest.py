import gc

import pytest
from hypothesis import HealthCheck, settings

# The suite's short budget; `pytest --hypothesis-profile=fuzz` runs the same
# properties far longer (tools/fuzz.py runs several such runs at once, which
# share no example database).
settings.register_profile("suite", max_examples=400, deadline=None)
settings.register_profile(
    "fuzz",
    max_examples=25_000,
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.too_slow],
)
settings.load_profile("suite")


@pytest.fixture
def no_collections():
    """Reference counts without the collector's disturbance: garbage from
    earlier tests, freed in the middle of a count, holds small ints too."""
    gc.collect()
    gc.disable()
    yield
    gc.enable()
