"""What every test of the suite shares: the hypothesis profiles (the suite's
short budget, `fuzz`'s long one), the warning of a fork in a process with
threads, the test-only buffer exporter built once a session, and the stop
signals at their defaults."""

import gc
import importlib
import os
import sys

import pytest
from hypothesis import HealthCheck, settings
from layouts import Worker, build_exporter
from support import UNDER_ASAN, stop_signals_set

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

# What a fork in a process with threads warns of from Python 3.12 on.
FORK_WITH_THREADS = "ignore:This process \\(pid=\\d+\\) is multi-threaded:DeprecationWarning"


def pytest_configure(config):
    # A worker of pytest-xdist runs threads of its own, of which every fork
    # of a test or of the command's workers warns; in one process the
    # warning is an error, so that a test that forks while its own threads
    # run, which can hang the child, fails.
    if hasattr(config, "workerinput"):
        config.addinivalue_line("filterwarnings", FORK_WITH_THREADS)
    # Under make check's sanitizers this process checks its leaks at its exit,
    # as it was set up to when it started; the processes its tests start do
    # not. LeakSanitizer's tracer, which stops a process's threads to scan
    # them, now and then crashes on a loaded machine ("Tracer caught signal
    # 11"), and abort_on_error turns that into SIGABRT of the test's command.
    # They run the module's code that this process's tests run too.
    if UNDER_ASAN:
        os.environ["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"


@pytest.fixture
def no_collections():
    """Reference counts without the collector's disturbance: garbage from
    earlier tests, freed in the middle of a count, holds small ints too."""
    gc.collect()
    gc.disable()
    yield
    gc.enable()


@pytest.fixture(scope="session")
def exporter_folder(tmp_path_factory):
    """The folder of the test-only buffer exporter, built once a session."""
    folder = str(tmp_path_factory.mktemp("exporter"))
    reason = build_exporter(folder)
    if reason is not None:
        pytest.skip(f"the test-only buffer exporter cannot be built: {reason}")
    return folder


@pytest.fixture(scope="session")
def layout_worker(exporter_folder):
    """A child process that converts buffers of the test-only exporter."""
    worker = Worker(exporter_folder)
    yield worker
    worker.stop()


@pytest.fixture(scope="session")
def layout_exporter(exporter_folder):
    """The test-only exporter's module, imported here, for the cases that
    cannot crash."""
    sys.path.insert(0, exporter_folder)
    try:
        return importlib.import_module("layout_exporter")
    finally:
        sys.path.remove(exporter_folder)


@pytest.fixture(autouse=True)
def stop_signals_at_default():
    """Every test, and every process it starts, sees the stop signals as a
    program started from a terminal does, whatever the suite was started
    with: nohup ignores SIGHUP, and a background job of a script SIGINT."""
    with stop_signals_set():
        yield
