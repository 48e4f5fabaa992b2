"""velmora-png --dask against a cluster of separate scheduler and worker
processes, as on machines of their own: every frame written when a worker
is killed mid-run, the frames not yet converted failed when the last one
is (or there never was one), one line for a frame the workers cannot read,
a prompt stop on an interrupt, and one line for an address that is no
scheduler's; and write_pngs on a local cluster's executor."""

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import png_geometry as scene
import processes
import pytest
from png_frames import recording_in
from png_runs import (
    COMMAND,
    check_pictures,
    kill_session,
    leftovers,
    no_orphans,
    read_grey,
    start,
    wait_for,
)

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
def scheduler(tmp_path):
    """A scheduler without workers; its address, its file, and the list of
    processes to end with it."""
    scheduler_file = tmp_path / "scheduler.json"
    scheduler = dask_process(
        "dask_scheduler", "--scheduler-file", scheduler_file, "--port", "0", "--no-dashboard"
    )
    started = [scheduler]
    try:
        assert wait_for(lambda: scheduler_file.exists() and scheduler_file.stat().st_size > 0)
        yield json.loads(scheduler_file.read_text())["address"], scheduler_file, started
    finally:
        for process in started:
            kill_session(process.pid)
            process.wait(timeout=30)


@pytest.fixture
def cluster(scheduler):
    """A scheduler and two workers without nannies (a killed worker stays
    dead); the scheduler's address and the workers' processes."""
    address, scheduler_file, started = scheduler
    workers = [
        dask_process("dask_worker", address, "--nthreads", "1", "--no-nanny", "--no-dashboard")
        for _ in range(2)
    ]
    started += workers
    assert wait_for(lambda: len(connected_workers(scheduler_file)) == 2, 60)
    return address, workers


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


def ended(command):
    """The run's output and error once it ends. No process of its session
    is left, whatever fails."""
    try:
        return command.communicate(timeout=120)
    finally:
        kill_session(command.pid)


def ended_after(command, out, fault):
    """Waits for the run's first picture in out, brings about the fault and
    waits for the run's end: its output and error. No process of its session
    is left, whatever fails."""
    try:
        assert wait_for(lambda: out.exists() and any(out.iterdir()), 60)
        fault()
        return command.communicate(timeout=120)
    finally:
        kill_session(command.pid)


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
    output, error = ended_after(command, out, workers[0].kill)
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
    output, error = ended(command)
    assert command.returncode == 1
    lines = error.decode().splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"velmora-png: error: {inputs[1]} is cut short")
    assert sorted(p.name for p in out.iterdir()) == ["frame_00.png", "frame_02.png"]


def test_a_run_s_range_is_found_on_the_cluster(tmp_path, cluster):
    """The first pass of --range auto runs on the cluster's workers too: one
    level for the sphere that stays in every frame of the moving scene, and
    a frame they cannot read failed once."""
    address, _ = cluster
    inputs = []
    for k in range(scene.FRAMES):
        inputs.append(tmp_path / f"frame_{k}.npy")
        np.save(inputs[-1], scene.distances(k))
    cut = tmp_path / "cut.npy"
    np.save(cut, scene.distances(0))
    with open(cut, "r+b") as values:
        values.truncate(200)
    out = tmp_path / "out"
    command = start(
        [*inputs, cut, "--out-dir", out, "--depth", "linear", "--range", "auto"]
        + ["--far", scene.FAR, "--dask", address]
    )
    output, error = ended(command)
    assert command.returncode == 1
    lines = error.decode().splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"velmora-png: error: {cut} is cut short")
    nearest = min(float(scene.distances(k).min()) for k in range(scene.FRAMES))
    assert output.decode().endswith(f", --range {nearest!r}:{scene.WALL!r})\n")
    levels = {
        int(read_grey(out / f"frame_{k}.png")[scene.STATIC_PIXEL]) for k in range(scene.FRAMES)
    }
    assert len(levels) == 1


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


def with_short_waits(**seconds):
    """The program that runs the command with the waits of cluster.py cut
    to those seconds: the run that gives up is the same after any wait."""
    return [
        sys.executable,
        "-c",
        "import runpy, sys\n"
        "import velmora_png.cluster\n"
        + "".join(f"velmora_png.cluster.{name} = {value}\n" for name, value in seconds.items())
        + "del sys.argv[0]\n"
        "runpy.run_path(sys.argv[0], run_name='__main__')\n",
        COMMAND,
    ]


# The client's wait for a scheduler, from its 10 s: Dask tries a refused
# connection again until the wait ends.
CONNECT_SECONDS = 1
# The wait on a cluster without a worker, from its 30 s.
WORKERLESS_SECONDS = 2


def test_a_scheduler_that_cannot_be_reached_is_one_line(tmp_path):
    """Nothing listens on port 1: the client gives up after its timeout,
    and the run leaves no folder of its own behind."""
    (tmp_path / "tmp").mkdir()
    np.save(tmp_path / "frame.npy", np.zeros((4, 6)))
    address = "tcp://127.0.0.1:1"
    command = start(
        [tmp_path / "frame.npy", "--out-dir", tmp_path / "out", "--dask", address],
        env={**os.environ, "TMPDIR": str(tmp_path / "tmp")},
        program=with_short_waits(CONNECT_SECONDS=CONNECT_SECONDS),
    )
    output, error = ended(command)
    assert (command.returncode, output) == (2, b"")
    assert error.decode() == (
        f"velmora-png: error: cannot reach the Dask scheduler at {address}: "
        f"Timed out trying to connect to {address} after {CONNECT_SECONDS} s\n"
    )
    assert sorted(p.name for p in tmp_path.iterdir()) == ["frame.npy", "tmp"]
    assert list((tmp_path / "tmp").iterdir()) == []


def workerless(address, source):
    return (
        f"velmora-png: error: {source}: the Dask cluster at {address} has had no worker for "
        f"{WORKERLESS_SECONDS} s"
    )


def test_a_cluster_that_loses_its_last_worker_fails_the_frames_left(tmp_path, cluster):
    """Without a worker the frames would wait for ever: once the cluster has
    had none for the time, each frame left is one line, those written stay,
    and the run ends with 1."""
    address, workers = cluster
    out = tmp_path / "out"
    inputs = recording(tmp_path)
    command = start(
        [*inputs, "--out-dir", out, "--dask", address],
        program=with_short_waits(WORKERLESS_SECONDS=WORKERLESS_SECONDS),
    )

    def kill_every_worker():
        for worker in workers:
            worker.kill()

    output, error = ended_after(command, out, kill_every_worker)
    written = sorted(p.name for p in out.iterdir())
    if len(written) == FRAMES:
        pytest.skip("the workers converted every frame before they were killed")
    assert command.returncode == 1
    failed = sorted(error.decode().splitlines())
    assert failed == sorted(
        workerless(address, source) for source in inputs if f"{source.stem}.png" not in written
    )
    assert output.decode().startswith(f"wrote {len(written)} of {FRAMES} frames")
    assert leftovers(out) == []


def test_a_cluster_that_never_had_a_worker_fails_its_frames(tmp_path, scheduler):
    address, _, _ = scheduler
    inputs = recording(tmp_path, count=2, shape=(8, 12))
    command = start(
        [*inputs, "--out-dir", tmp_path / "out", "--dask", address],
        program=with_short_waits(WORKERLESS_SECONDS=WORKERLESS_SECONDS),
    )
    output, error = ended(command)
    assert command.returncode == 1
    assert sorted(error.decode().splitlines()) == [workerless(address, s) for s in inputs]
    assert output.decode().startswith("wrote 0 of 2 frames")
    assert list((tmp_path / "out").iterdir()) == []


FORMS = "give local, HOST:PORT or SCHEME://HOST:PORT, SCHEME tcp, tls, ws, wss or ucx"


@pytest.mark.parametrize(
    ("address", "fault"),
    [
        ("notaurl", "no port"),
        ("tcp://", "no port"),
        ("tls://host", "no port"),
        ("local:", "the port '' is not a number from 1 to 65535"),
        (" local", "no port"),
        ("tcp://host:notaport", "the port 'notaport' is not a number from 1 to 65535"),
        ("host:99999", "the port '99999' is not a number from 1 to 65535"),
        ("tcp://host:0", "the port '0' is not a number from 1 to 65535"),
        ("tcp://:8786", "no host"),
        ("tcp:// host:8786", "spaces around the host"),
        ("::1:8786", "an IPv6 host is written in brackets, [::1]:8786"),
        ("tcp://[::1", "an IPv6 host is written in brackets, [::1]:8786"),
        ("inproc://host:1", "Dask connects by no scheme inproc://"),
        ("http://host:8786", "Dask connects by no scheme http://"),
    ],
)
def test_an_address_that_is_no_scheduler_is_one_line(tmp_path, address, fault):
    """Told at once, without the network, with the forms Dask takes; no
    folder is made."""
    np.save(tmp_path / "frame.npy", np.zeros((4, 6)))
    finished = processes.run(
        [COMMAND, tmp_path / "frame.npy", "--out-dir", tmp_path / "out", "--dask", address],
        capture_output=True,
        text=True,
    )
    assert (finished.returncode, finished.stdout) == (2, "")
    assert finished.stderr == (
        f"velmora-png: error: --dask {address!r} is no scheduler's address: {fault}; {FORMS}\n"
    )
    assert not (tmp_path / "out").exists()


def test_tls_without_dask_tls_settings_is_one_line(tmp_path):
    np.save(tmp_path / "frame.npy", np.zeros((4, 6)))
    environment = {k: v for k, v in os.environ.items() if not k.startswith("DASK_")}
    environment["DASK_CONFIG"] = str(tmp_path / "no-config")
    finished = processes.run(
        [COMMAND, tmp_path / "frame.npy", "--out-dir", tmp_path / "out", "--dask", "tls://h:1"],
        capture_output=True,
        text=True,
        env=environment,
    )
    assert (finished.returncode, finished.stdout) == (2, "")
    assert finished.stderr.startswith(
        "velmora-png: error: --dask tls://h:1: tls:// needs Dask's TLS"
    )


def test_a_local_cluster_killed_with_the_command_says_nothing(tmp_path):
    """SIGKILL leaves the command no time to let go of its cluster: its
    processes end by themselves, and multiprocessing's resource tracker,
    which outlives them, frees their semaphores without a word on the
    terminal (all of them share the command's stderr)."""
    out = tmp_path / "out"
    command = start([*recording(tmp_path), "--out-dir", out, "--dask", "local", "-j", "2"])
    try:
        assert wait_for(lambda: out.exists() and any(out.iterdir()), 60)
        command.kill()
        output, error = command.communicate(timeout=60)
        assert no_orphans(command.pid, 30)
    finally:
        kill_session(command.pid)
    assert command.returncode == -signal.SIGKILL
    assert (output, error) == (b"", b"")


def test_an_interrupt_stops_a_run_waiting_on_a_cluster_without_workers(tmp_path, scheduler):
    """The wait for a worker is no wait the command cannot leave."""
    address, _, _ = scheduler
    command = start(
        [*recording(tmp_path, count=2, shape=(8, 12)), "--out-dir", tmp_path / "out"]
        + ["--dask", address]
    )
    try:
        assert wait_for(lambda: (tmp_path / "out").exists(), 60)
        os.killpg(command.pid, signal.SIGINT)
        _, error = command.communicate(timeout=60)
        assert no_orphans(command.pid)
    finally:
        kill_session(command.pid)
    assert (command.returncode, error) == (130, b"velmora-png: stopped by SIGINT\n")
    assert list((tmp_path / "out").iterdir()) == []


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


def test_a_scheduler_lost_mid_run_fails_the_frames_left(tmp_path, scheduler):
    """The client gives up the tasks of a scheduler it has lost: each frame
    left is one line, and Dask's own report of the lost connection is none."""
    address, scheduler_file, started = scheduler
    started.append(
        dask_process("dask_worker", address, "--nthreads", "1", "--no-nanny", "--no-dashboard")
    )
    assert wait_for(lambda: len(connected_workers(scheduler_file)) == 1, 60)
    out = tmp_path / "out"
    inputs = recording(tmp_path)
    command = start([*inputs, "--out-dir", out, "--dask", address])
    output, error = ended_after(command, out, started[0].kill)
    written = sorted(p.name for p in out.iterdir())
    if len(written) == FRAMES:
        pytest.skip("the worker converted every frame before the scheduler was killed")
    assert command.returncode == 1
    assert sorted(error.decode().splitlines()) == sorted(
        f"velmora-png: error: {source}: the Dask scheduler at {address} was lost"
        for source in inputs
        if f"{source.stem}.png" not in written
    )
    assert output.decode().startswith(f"wrote {len(written)} of {FRAMES} frames")
