"""velmora-png's batches (--out-dir, write_pngs): every frame written and
each failure reported, the names of the pictures, a folder that is there
already, the progress bar and where it is drawn, the API's executors, and
the frames not started when the batch stops. Workers that die and other
faults of a batch are in test_png_workers.py."""

import contextlib
import multiprocessing
import os
import subprocess
import sys
import threading
from concurrent.futures import Executor, Future, ProcessPoolExecutor, ThreadPoolExecutor

import processes
import pytest
from png_frames import INTEGERS_FIX, recording_in
from png_runs import COMMAND, check_pictures, run

np = pytest.importorskip("numpy", reason="velmora-png needs NumPy")

import velmora_png  # noqa: E402

NEAR, FAR = 1.0, 20.0


@pytest.fixture
def recording(tmp_path):
    """A run's frames, a stack, and a file that is not a frame."""
    return recording_in(tmp_path)


@pytest.mark.parametrize("jobs", [pytest.param("1", id="j1"), pytest.param("3", id="j3")])
def test_batch_writes_every_frame_and_reports_the_failure(tmp_path, recording, capsys, jobs):
    sources, expected = recording
    out = tmp_path / "pictures"
    assert run(*sources, "--out-dir", out, "--window-depth", "-j", jobs) == 1
    check_pictures(out, expected)
    captured = capsys.readouterr()
    labels = [source for source in sources if source.name == "labels.npy"][0]
    assert (
        captured.err
        == f"velmora-png: error: {labels} holds 64-bit integers, not floating-point depth values"
        f"{INTEGERS_FIX}\n"
    )
    assert captured.out == f"wrote 6 of 7 frames to {out} (1 failed, 0 pixels clamped to 0..255)\n"


WITHOUT_TQDM = (
    "import sys; sys.modules['tqdm'] = None; from velmora_png import cli; sys.exit(cli.main())"
)


@pytest.mark.parametrize(
    ("terminal", "tqdm"),
    [(False, True), (True, True), (True, False)],
    ids=["pipe", "terminal", "terminal-without-tqdm"],
)
def test_progress_bar_only_on_a_terminal(tmp_path, recording, terminal, tqdm):
    sources, _ = recording
    labels = [source for source in sources if source.name == "labels.npy"][0]
    failure = (
        f"velmora-png: error: {labels} holds 64-bit integers, not floating-point depth values"
        f"{INTEGERS_FIX}"
    )
    if terminal:
        parent, child = processes.open_terminal()
    command = [COMMAND] if tqdm else [sys.executable, "-c", WITHOUT_TQDM]
    finished = processes.run(
        [*command, sources[0], labels, "--out-dir", tmp_path / "out"],
        stdout=subprocess.PIPE,
        stderr=child if terminal else subprocess.PIPE,
        text=True,
    )
    assert finished.returncode == 1
    if terminal:
        os.close(child)
        error = processes.read_terminal(parent)
        os.close(parent)
        if tqdm:
            # The bar is cleared for the failure's line, and counts to 2/2.
            assert f"\r{failure}\r\n" in error and "Traceback" not in error
            assert "2/2" in error and "frame" in error
        else:
            assert error == f"{failure}\r\n"
    else:
        assert finished.stderr == failure + "\n"
    assert finished.stdout.startswith("wrote 1 of 2 frames")


def test_the_progress_bar_runs_no_thread_while_workers_are_forked(tmp_path, recording, monkeypatch):
    """A thread running at a fork may hold a lock the worker then waits on
    for ever."""
    pytest.importorskip("tqdm", reason="the progress bar is tqdm's")
    sources, expected = recording
    parent, child = processes.open_terminal()
    # Nothing reads the terminal: a bar that filled it would fail the run
    # rather than wait for ever on a reader.
    os.set_blocking(child, False)
    threads = threading.active_count()
    at_fork = []
    real_fork = os.fork

    def counted_fork():
        at_fork.append(threading.active_count())
        return real_fork()

    monkeypatch.setattr(os, "fork", counted_fork)
    try:
        with open(child, "w") as terminal:
            monkeypatch.setattr(sys, "stderr", terminal)
            assert run(*sources, "--out-dir", tmp_path / "out", "--window-depth", "-j", "2") == 1
    finally:
        os.close(parent)
    assert at_fork and max(at_fork) <= threads
    check_pictures(tmp_path / "out", expected)


def test_api_writes_with_any_executor(tmp_path, recording):
    sources, expected = recording
    del expected["stack_0001.png"]  # a folder for each executor below
    # Its workers forked would copy this process while the pools' threads
    # run, and a thread that allocates then leaves the child a lock for ever.
    forkserver = multiprocessing.get_context("forkserver")
    with ThreadPoolExecutor(2) as threads, ProcessPoolExecutor(
        2, mp_context=forkserver
    ) as processes:
        for executor in (None, threads, processes):
            out = tmp_path / f"with-{type(executor).__name__}"
            seen = []
            frames = velmora_png.write_pngs(
                [s for s in sources if s.name != "labels.npy"],
                out,
                near=NEAR,
                far=FAR,
                executor=executor,
                progress=lambda frame, total: seen.append(total),
            )
            (out / "stack_0001.png").unlink()
            check_pictures(out, expected)
            assert sorted(frame.output for frame in frames) == sorted(
                str(out / name) for name in [*expected, "stack_0001.png"]
            )
            assert sorted(frame.source for frame in frames) == sorted(
                [str(source) for source in sources if source.name.startswith("frame_")]
                + [f"{sources[-1]}[{k}]" for k in range(3)]
            )
            assert {frame[2:7] for frame in frames} == {(12, 8, 0, None, 0)}
            assert seen == [6] * 6


def test_batch_into_a_folder_that_exists(tmp_path, recording):
    sources, expected = recording
    out = tmp_path / "pictures"
    out.mkdir()
    (out / "notes.txt").write_text("kept")
    assert run(*sources, "--out-dir", out, "--window-depth", "-j", "1") == 1
    assert (out / "notes.txt").read_text() == "kept"
    (out / "notes.txt").unlink()
    check_pictures(out, expected)


@pytest.mark.parametrize(
    ("count", "first", "last"),
    [(10_000, "stack_0000.png", "stack_9999.png"), (10_001, "stack_00000.png", "stack_10000.png")],
    ids=["10000-frames", "10001-frames"],
)
def test_batch_names_are_as_wide_as_the_last_frame_number(tmp_path, count, first, last):
    path = tmp_path / "stack.npy"
    np.save(path, np.zeros((count, 2, 2), np.float32))
    planned = velmora_png.batch.plan([str(path)], str(tmp_path / "out"))
    assert all(isinstance(job, velmora_png.batch.Job) for job in planned)
    names = [os.path.basename(job.output) for job in planned]
    assert (names[0], names[-1], len(set(names))) == (first, last, count)


class FirstOnlyExecutor(Executor):
    """Runs the first frame submitted; the others wait for ever."""

    def __init__(self):
        self.futures = []

    def submit(self, function, *arguments, **keywords):
        future = Future()
        if not self.futures:
            future.set_result(function(*arguments, **keywords))
        self.futures.append(future)
        return future


def test_frames_not_started_are_cancelled_when_the_batch_stops(tmp_path, recording):
    sources, _ = recording

    def stop(frame, total):
        raise KeyboardInterrupt

    executor = FirstOnlyExecutor()
    with pytest.raises(KeyboardInterrupt):
        velmora_png.write_pngs(
            [source for source in sources if source.name != "labels.npy"],
            tmp_path / "out",
            executor=executor,
            progress=stop,
        )
    assert len(executor.futures) == 6
    assert all(future.cancelled() for future in executor.futures[1:])


def test_pictures_not_yet_being_written_are_not_written_when_the_batch_stops(monkeypatch):
    """Each writer is held in its write until the batch's writers are shut
    down, so that one picture more than there are writers waits for one when
    the batch is stopped: it is dropped, and only those being written end."""
    batch = velmora_png.batch
    release = threading.Event()
    written = []

    def held_write(output, data, inputs, force):
        release.wait()
        written.append(output)

    class ReleasedOnShutdown(ThreadPoolExecutor):
        def shutdown(self, *arguments, **keywords):
            release.set()
            super().shutdown(*arguments, **keywords)

    def stop(job, future):
        raise KeyboardInterrupt

    monkeypatch.setattr(batch, "write_file", held_write)
    monkeypatch.setattr(batch, "ThreadPoolExecutor", ReleasedOnShutdown)
    jobs = [batch.Job(f"{k}.npy", None, f"{k}.png") for k in range(batch.WRITERS + 1)]
    drawn = velmora_png.picturing.Picture(b"", 1, 1, 0, 0)
    conversions = contextlib.nullcontext(iter([(k, drawn) for k in range(len(jobs))]))
    with pytest.raises(KeyboardInterrupt):
        batch.write_converted(jobs, conversions, {}, False, stop)
    assert sorted(written) == sorted(job.output for job in jobs[: batch.WRITERS])
