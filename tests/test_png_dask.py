"""velmora-png --dask against a cluster of separate scheduler and worker
processes, as on machines of their own: every frame written when a worker
is killed mid-run, one line for a frame the workers cannot read, and a
prompt stop on an interrupt; and write_pngs on a local cluster's executor."""

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import processes
import pytest
from png_frames import recording_in
from png_runs import COMMAND, check_pictures, kill_session, leftovers, no_orphans, start, wait_for

np = pytest.importorskip("numpy", reason="velmora-png needs NumPy")
pytest.importorskip("PIL.Image", reason="velmora-png needs Pillow")
pytest.importorskip("distributed", reason="needs Dask's distributed")

FRAMES = 24


def dask_process(module, *arguments):
    return subprocess.Popen(
        [sys.executable, "-m", f"distributed.cli.{module}", *map(str, arguments)],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        start_new_session=True,
    )


@pytest.fixture
def cluster(tmp_path):
    """A scheduler and two workers without nannies (a killed worker stays
    dead); the scheduler's address and the workers' processes."""
    scheduler_file = tmp_path / "scheduler.json"
    scheduler = dask_process(
        "dask_scheduler", "--scheduler-file", scheduler_file, "--port", "0", "--no-dashboard"
    )
    processes = [scheduler]
    try:
        assert wait_for(lambda: scheduler_file.exists() and scheduler_file.stat().st_size > 0)
        address = json.loads(scheduler_file.read_text())["address"]
        workers = [
            dask_process("dask_worker", address, "--nthreads", "1", "--no-nanny", "--no-dashboard")
            for _ in range(2)
        ]
        processes += workers
        assert wait_for(lambda: len(connected_workers(scheduler_file)) == 2, 60)
        yield address, workers
    finally:
        for process in processes:
            kill_session(process.pid)
            process.wait(timeout=30)


def connected_workers(scheduler_file):
    """The workers the scheduler knows, asked from a process of its own so
    that no event loop is left in the suite's."""
    asked = processes.run(
        [
            sys.executable,
            "-c",
            "import sys, distributed\n"
            "with distributed.Client(scheduler_file=sys.argv[1], timeout=10) as client:\n"
            "    print(len(client.scheduler_info()['workers']))",
            str(scheduler_file),
        ],
        capture_output=True,
        text=True,
    )
    return range(int(asked.stdout)) if asked.returncode == 0 else range(0)


def recording(folder, count=FRAMES, shape=(900, 1200)):
    inputs = []
    for k in range(count):
        inputs.append(Path(folder) / f"frame_{k:02}.npy")
        np.save(inputs[-1], np.random.default_rng(k).uniform(0, 1, shape))
    return inputs


def test_every_frame_is_written_when_a_worker_dies(tmp_path, cluster):
    address, workers = cluster
    out = tmp_path / "out"
    command = start([*recording(tmp_path), "--out-dir", out, "--dask", address])
    try:
        assert wait_for(lambda: out.exists() and any(out.iterdir()), 60)
        workers[0].kill()
        output, error = command.communicate(timeout=120)
    finally:
        kill_session(command.pid)
    assert (command.returncode, error) == (0, b"")
    assert output.decode().startswith(f"wrote {FRAMES} of {FRAMES} frames")
    assert sorted(p.name for p in out.iterdir()) == [f"frame_{k:02}.png" for k in range(FRAMES)]


def test_a_frame_the_workers_cannot_read_is_one_line(tmp_path, cluster):
    address, _ = cluster
    inputs = recording(tmp_path, count=3, shape=(8, 12))
    with open(inputs[1], "r+b") as cut:
        cut.truncate(200)  # the header is whole; the values are not
    out = tmp_path / "out"
    command = start([*inputs, "--out-dir", out, "--dask", address])
    try:
        output, error = command.communicate(timeout=120)
    finally:
        kill_session(command.pid)
    assert command.returncode == 1
    lines = error.decode().splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"velmora-png: error: {inputs[1]} is cut short")
    assert sorted(p.name for p in out.iterdir()) == ["frame_00.png", "frame_02.png"]


def test_an_interrupt_stops_a_run_on_the_cluster(tmp_path, cluster):
    address, _ = cluster
    out = tmp_path / "out"
    command = start([*recording(tmp_path), "--out-dir", out, "--dask", address])
    try:
        assert wait_for(lambda: out.exists() and any(out.iterdir()), 60)
        os.killpg(command.pid, signal.SIGINT)
        signalled = time.monotonic()
        _, error = command.communicate(timeout=60)
        took = time.monotonic() - signalled
        assert no_orphans(command.pid)
    finally:
        kill_session(command.pid)
    if command.returncode == 0:
        pytest.skip("the run ended before the signal")
    assert (command.returncode, error) == (130, b"velmora-png: stopped by SIGINT\n")
    assert took < 10
    assert leftovers(out) == []


def test_a_local_cluster_of_the_command_own(tmp_path):
    """Its workers start by running the command's file again."""
    out = tmp_path / "out"
    command = start(
        [
            *recording(tmp_path, count=3, shape=(8, 12)),
            "--out-dir",
            out,
            "--dask",
            "local",
            "-j",
            "2",
        ]
    )
    try:
        output, error = command.communicate(timeout=120)
        assert no_orphans(command.pid)
    finally:
        kill_session(command.pid)
    assert (command.returncode, error) == (0, b"")
    assert sorted(p.name for p in out.iterdir()) == [f"frame_{k:02}.png" for k in range(3)]


# The command with its client's wait for a scheduler cut from its 10 s: Dask
# tries a refused connection again until the wait ends, and the run that
# gives up is the same after any wait.
CONNECT_SECONDS = 1
WITH_A_SHORT_WAIT = (
    "import runpy, sys\n"
    "import velmora_png.cluster\n"
    f"velmora_png.cluster.CONNECT_SECONDS = {CONNECT_SECONDS}\n"
    "del sys.argv[0]\n"
    "runpy.run_path(sys.argv[0], run_name='__main__')\n"
)


def test_a_scheduler_that_cannot_be_reached_is_one_line(tmp_path):
    """Nothing listens on port 1: the client gives up after its timeout,
    and the run leaves no folder of its own behind."""
    (tmp_path / "tmp").mkdir()
    np.save(tmp_path / "frame.npy", np.zeros((4, 6)))
    address = "tcp://127.0.0.1:1"
    command = start(
        [tmp_path / "frame.npy", "--out-dir", tmp_path / "out", "--dask", address],
        env={**os.environ, "TMPDIR": str(tmp_path / "tmp")},
        program=[sys.executable, "-c", WITH_A_SHORT_WAIT, COMMAND],
    )
    try:
        output, error = command.communicate(timeout=120)
    finally:
        kill_session(command.pid)
    assert (command.returncode, output) == (2, b"")
    assert error.decode() == (
        f"velmora-png: error: cannot reach the Dask scheduler at {address}: "
        f"Timed out trying to connect to {address} after {CONNECT_SECONDS} s\n"
    )
    assert sorted(p.name for p in tmp_path.iterdir()) == ["frame.npy", "tmp"]
    assert list((tmp_path / "tmp").iterdir()) == []


# A process that has run a Dask client keeps Dask's threads to its end: the
# suite's own would then fork every later test's workers while they run.
DASK_CHILD = """
import sys
from pathlib import Path

import distributed
import velmora_png

folder, near, far, *sources = sys.argv[1:]
cluster = distributed.LocalCluster(
    n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0"
)
with cluster, distributed.Client(cluster) as client:
    frames = velmora_png.write_pngs(
        sources, folder, near=float(near), far=float(far), executor=client.get_executor()
    )
print(*(Path(frame.source).name for frame in frames if frame.error))
"""


def test_dask_cluster_writes_the_recording(tmp_path):
    sources, expected = recording_in(tmp_path)
    finished = subprocess.run(
        [sys.executable, "-c", DASK_CHILD, tmp_path / "out", "1", "20", *sources],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert finished.returncode == 0, finished.stderr
    check_pictures(tmp_path / "out", expected)
    assert finished.stdout.split() == ["labels.npy"]
