"""velmora-png's batches: workers that die, interrupts, a parent that dies,
what a batch leaves behind, and the API's sources and results."""

import errno
import os
import signal
import subprocess
import threading
import time
import warnings
from concurrent.futures import Executor, Future, ProcessPoolExecutor
from pathlib import Path

import pytest
from png_frames import INTEGERS_FIX, frame_file
from png_runs import children, feed, kill_session, leftovers, no_orphans, start, wait_for

np = pytest.importorskip("numpy", reason="velmora-png needs NumPy")
pytest.importorskip("PIL.Image", reason="velmora-png needs Pillow")

import velmora_png  # noqa: E402
from velmora_png import worker_loop  # noqa: E402
from velmora_png.workers import WorkerFailed, Workers  # noqa: E402

# What a stopped run may take, from the signal to its exit; the goal is well
# under it (see the fault test's figures), the margin is for a loaded machine.
STOP_SECONDS = 5.0


def npy_bytes(folder):
    return frame_file(folder, "fed.npy", seed=9).read_bytes()


def test_a_dead_worker_fails_its_own_frame_and_a_fresh_one_takes_the_rest(tmp_path):
    # Both workers wait on a FIFO; the first is killed, the second is fed.
    first, second = tmp_path / "first.npy", tmp_path / "second.npy"
    os.mkfifo(first)
    os.mkfifo(second)
    later = [frame_file(tmp_path, f"later_{k}.npy", seed=k) for k in range(3)]
    out = tmp_path / "out"
    command = start([first, second, *later, "--out-dir", out, "-j", "2"])
    try:
        assert wait_for(lambda: len(children(command.pid)) == 2)
        os.kill(min(children(command.pid)), signal.SIGKILL)  # the first started has first.npy
        assert wait_for(lambda: all((out / f"later_{k}.png").exists() for k in range(3)))
        assert wait_for(lambda: feed(second, npy_bytes(tmp_path)))
        _, error = command.communicate(timeout=30)
    finally:
        kill_session(command.pid)
    assert command.returncode == 1
    assert error.decode() == f"velmora-png: error: {first}: its worker was killed by SIGKILL\n"
    assert sorted(p.name for p in out.iterdir()) == [
        "later_0.png",
        "later_1.png",
        "later_2.png",
        "second.png",
    ]


@pytest.mark.parametrize(
    "signum", [pytest.param(s, id=s.name) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)]
)
@pytest.mark.parametrize("to_group", [False, True], ids=["to-parent", "to-group"])
@pytest.mark.parametrize("delay", [0.3, 0.8])
def test_a_busy_batch_stops_promptly_and_cleanly(tmp_path, signum, to_group, delay):
    """Frames large enough that workers are always sending pictures when the
    signal comes; the run stops without waiting for them."""
    frame = frame_file(tmp_path, "frame.npy", shape=(600, 800))
    inputs = [tmp_path / f"f_{k:03}.npy" for k in range(300)]
    for name in inputs:
        name.symlink_to(frame)
    out = tmp_path / "out"
    command = start([*inputs, "--out-dir", out, "-j", "4"])
    try:
        time.sleep(delay)
        signalled = time.monotonic()
        (os.killpg if to_group else os.kill)(command.pid, signum)
        _, error = command.communicate(timeout=30)
        took = time.monotonic() - signalled
        assert no_orphans(command.pid)
    finally:
        kill_session(command.pid)
    if command.returncode == 0:
        pytest.skip("the batch ended before the signal")  # a fast machine
    if command.returncode == -signum:  # a slow one: before the command's handlers
        assert error == b"" and not out.exists()
        return
    assert command.returncode == 128 + signum, error
    assert error.decode() == f"velmora-png: stopped by {signum.name}\n"
    assert took < STOP_SECONDS
    # On a loaded machine the signal may come before the folder is made.
    pictures = list(out.iterdir()) if out.exists() else []
    assert leftovers(out) == []
    for picture in pictures:
        assert picture.read_bytes().endswith(b"IEND\xaeB`\x82")  # whole


def test_workers_die_with_their_parent(tmp_path):
    fifo = tmp_path / "never.npy"
    os.mkfifo(fifo)
    command = start([fifo, frame_file(tmp_path, "a.npy"), "--out-dir", tmp_path / "out", "-j", "2"])
    try:
        # a.png written: the FIFO's frame was handed to the other worker,
        # which waits on it whatever happens to its pipe.
        assert wait_for(lambda: (tmp_path / "out" / "a.png").exists())
        command.kill()
        command.communicate(timeout=30)
        assert no_orphans(command.pid)
    finally:
        kill_session(command.pid)


@pytest.mark.parametrize(
    ("signum", "failure"),
    [
        pytest.param(signal.SIGTERM, "its worker was killed by SIGTERM", id="SIGTERM-ends-it"),
        pytest.param(signal.SIGHUP, "its worker was killed by SIGHUP", id="SIGHUP-ends-it"),
        pytest.param(signal.SIGINT, None, id="SIGINT-is-the-parent's-to-act-on"),
    ],
)
def test_a_stop_signal_sent_to_a_worker_alone(tmp_path, signum, failure):
    fifo = tmp_path / "waiting.npy"
    os.mkfifo(fifo)
    out = tmp_path / "out"
    command = start([fifo, frame_file(tmp_path, "ready.npy"), "--out-dir", out, "-j", "2"])
    try:
        assert wait_for(lambda: len(children(command.pid)) == 2)
        os.kill(min(children(command.pid)), signum)  # the first started has the FIFO
        if failure is None:
            assert wait_for(lambda: (out / "ready.png").exists())
            assert wait_for(lambda: feed(fifo, npy_bytes(tmp_path)))
        _, error = command.communicate(timeout=30)
    finally:
        kill_session(command.pid)
    if failure is None:
        assert (command.returncode, error) == (0, b"")
        assert sorted(p.name for p in out.iterdir()) == ["ready.png", "waiting.png"]
    else:
        assert (command.returncode, error.decode()) == (
            1,
            f"velmora-png: error: {fifo}: {failure}\n",
        )
        assert sorted(p.name for p in out.iterdir()) == ["ready.png"]


def own_children():
    """This process's children, zombies among them: a child is gone once reaped."""
    return set(children(os.getpid()))


def open_descriptors():
    return sorted(os.listdir("/proc/self/fd"))


def descriptor_targets():
    """(descriptor, what it refers to) of each open descriptor: a file's
    path, pipe:[inode], anon_inode:[eventpoll] for a selector."""
    targets = set()
    for descriptor in open_descriptors():
        try:
            targets.add((descriptor, os.readlink(f"/proc/self/fd/{descriptor}")))
        except FileNotFoundError:  # the listing's own, closed since
            pass
    return targets


class Abandoned(Exception):
    pass


def abandon(error):
    def progress(frame, count):
        raise error

    return progress


@pytest.mark.parametrize(
    ("waiting", "progress"),
    [
        pytest.param(False, None, id="finished"),
        pytest.param(True, abandon(Abandoned()), id="abandoned-on-an-error"),
        pytest.param(True, abandon(KeyboardInterrupt()), id="interrupted"),
    ],
)
def test_a_batch_of_the_api_leaves_no_process_and_no_descriptor(tmp_path, waiting, progress):
    """Ended early, from the report of the one frame written while a worker
    waits on a FIFO: the waiting worker is killed and reaped with the other.
    The FIFO is fed after half a minute, which bounds a batch that would
    report nothing while it waits."""
    sources = [frame_file(tmp_path, f"f_{k}.npy", seed=k) for k in range(1 if waiting else 4)]
    if waiting:
        fifo = tmp_path / "late.npy"
        os.mkfifo(fifo)
        sources.insert(0, fifo)
        late = subprocess.Popen(["sh", "-c", 'sleep 30 && cat "$0" > "$1"', sources[1], fifo])
    before = own_children(), open_descriptors()
    out = tmp_path / "out"
    try:
        if progress is None:
            frames = velmora_png.write_pngs(sources, out, processes=2)
            assert [frame.error for frame in frames] == [None] * 4
        else:
            with pytest.raises((Abandoned, KeyboardInterrupt)):
                velmora_png.write_pngs(sources, out, processes=2, progress=progress)
            assert late.poll() is None  # ended before the FIFO was fed
        assert (own_children(), open_descriptors()) == before
    finally:
        if waiting:
            late.kill()
            late.wait()


def killed_and_dead(pid):
    """What unpickling a KilledOnArrival gives, once its worker is dead: its
    pipes closed, it waits to be reaped."""
    os.kill(pid, signal.SIGKILL)
    os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
    return "killed on arrival"


class KilledOnArrival:
    """An answer that kills the worker that sent it when it arrives: the
    parent unpickles it before it hands that worker its next task, which
    then goes to a worker already dead."""

    def __init__(self, pid):
        self.pid = pid

    def __reduce__(self):
        return killed_and_dead, (self.pid,)


def answer(task):
    """A worker's work: the task's answer, or its death as the task says."""
    if task == "killed on arrival":
        return KilledOnArrival(os.getpid())
    if task.startswith("exit "):
        os._exit(int(task.split()[1]))
    if task.startswith("close and exit "):
        os.closerange(3, 1024)  # its end of file comes before its end
        time.sleep(0.5)
        os._exit(int(task.split()[-1]))
    if task == "large":
        return b"large" * 500_000  # answered in several reads
    if task == "pid":
        return os.getpid()
    if task == "descriptors":
        return descriptor_targets()
    if task.startswith("wait for "):
        return wait_for(Path(task[len("wait for ") :]).exists)
    return task.upper()


def answers(count, tasks):
    """Every task's outcome, by index, and whether the batch left anything behind."""
    before = own_children(), open_descriptors()
    with Workers(count, answer) as pool:
        outcomes = dict(pool.results(tasks))
    assert (own_children(), open_descriptors()) == before
    return [outcomes[index] for index in range(len(tasks))]


def failure_of(outcome):
    assert isinstance(outcome, WorkerFailed), outcome
    return str(outcome)


def dying_half_way(real_write_all):
    """write_all, for a worker whose answer to "half" is cut off by SIGKILL."""
    parent = os.getpid()

    def write_all(descriptor, data):
        if os.getpid() != parent and b"HALF" in data:
            real_write_all(descriptor, data[: len(data) // 2])
            os.kill(os.getpid(), signal.SIGKILL)
        real_write_all(descriptor, data)

    return write_all


@pytest.mark.parametrize(
    ("task", "failure"),
    [
        pytest.param(
            "half", "its worker was killed by SIGKILL", id="killed-half-way-through-its-answer"
        ),
        pytest.param("exit 3", "its worker ended with status 3", id="exits-with-3"),
        pytest.param("exit 0", "its worker ended with status 0", id="exits-with-0"),
        pytest.param(
            "close and exit 3", "its worker ended with status 3", id="closes-its-pipe-then-exits"
        ),
    ],
)
def test_a_worker_that_dies_fails_its_task_alone(monkeypatch, task, failure):
    monkeypatch.setattr(worker_loop, "write_all", dying_half_way(worker_loop.write_all))
    tasks = ["a", task, "large", "b", "c"]
    outcomes = answers(2, tasks)
    assert failure_of(outcomes[1]) == failure
    assert [outcomes[k] for k in (0, 2, 3, 4)] == ["A", b"large" * 500_000, "B", "C"]


def test_a_worker_killed_between_tasks_fails_at_most_the_task_it_was_handed():
    """One worker, so that a task waits for it when it dies: the next one is
    handed to a dead worker, and the batch goes on."""
    outcomes = answers(1, ["killed on arrival", "a", "b", "c"])
    assert outcomes[0] == "killed on arrival"
    assert outcomes[2:] == ["B", "C"]
    assert outcomes[1] == "A" or failure_of(outcomes[1]) == "its worker was killed by SIGKILL"


def test_a_worker_holds_its_own_two_pipe_ends_alone():
    """Of the pool it holds its task pipe's read end and its answer pipe's
    write end, and nothing of the workers started before it. Compared by
    what the descriptors refer to, not counted: a descriptor that an earlier
    test left to the collector may be closed before a worker starts."""
    inherited = descriptor_targets()
    held = [
        sorted(target for _, target in targets - inherited)
        for targets in answers(2, ["descriptors", "descriptors"])
    ]
    pipes = [[target for target in targets if target.startswith("pipe:")] for targets in held]
    assert [len(targets) for targets in held] == [3, 3]  # and the pool's selector
    assert [len(ends) for ends in pipes] == [2, 2]
    assert len(set(pipes[0] + pipes[1])) == 4


def process_state(pid):
    try:
        with open(f"/proc/{pid}/stat") as status:
            return status.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return None


def test_an_idle_worker_ends_while_the_others_work(tmp_path):
    """Its pipe closed, it ends at once: no other worker holds its pipe open."""
    go = tmp_path / "go"
    with Workers(2, answer) as pool:
        results = pool.results(["pid", f"wait for {go}"], quiet=0.05)
        first = next(outcome for outcome in results if outcome is not None)
        assert first[0] == 0
        assert next(results) is None  # the other still works
        ended = wait_for(lambda: process_state(first[1]) in ("Z", None), 10)
        go.touch()
        assert list(outcome for outcome in results if outcome is not None) == [(1, True)]
    assert ended


def failing_on_call(real, failing_call, error):
    calls = []

    def call(*arguments):
        calls.append(arguments)
        if len(calls) >= failing_call:
            raise OSError(error, os.strerror(error))
        return real(*arguments)

    return call


@pytest.mark.parametrize(
    ("name", "failing_call", "error"),
    [
        pytest.param("fork", 1, errno.EAGAIN, id="no-fork"),
        pytest.param("pipe", 1, errno.EMFILE, id="no-pipe"),
        pytest.param("pipe", 2, errno.EMFILE, id="no-second-pipe"),
    ],
)
def test_a_worker_that_cannot_start_fails_the_tasks_one_line_each(
    monkeypatch, name, failing_call, error
):
    monkeypatch.setattr(os, name, failing_on_call(getattr(os, name), failing_call, error))
    outcomes = answers(2, ["a", "b", "c"])
    assert [failure_of(outcome) for outcome in outcomes] == [
        f"cannot start a worker: {os.strerror(error)}"
    ] * 3


def test_the_workers_that_started_take_the_tasks_of_those_that_could_not(monkeypatch):
    monkeypatch.setattr(os, "fork", failing_on_call(os.fork, 2, errno.EAGAIN))
    assert answers(3, ["a", "b", "c", "d"]) == ["A", "B", "C", "D"]


def warning_once_forked(real_fork):
    """os.fork as Python 3.15's is while threads run: its warning, an error
    in the suite, is raised in the parent once the child runs."""

    def fork():
        pid = real_fork()
        if pid != 0:
            warnings.warn(
                "This process is multi-threaded, use of fork() may lead to deadlocks in the child.",
                DeprecationWarning,
                stacklevel=2,
            )
        return pid

    return fork


@pytest.fixture
def running_thread():
    """A thread that waits while the test runs, asleep before the test
    forks: a fork while it allocated would leave the child a lock of the
    allocator that no thread of the child's would ever release."""
    done = threading.Event()
    thread = threading.Thread(target=done.wait)
    thread.start()
    while process_state(thread.native_id) != "S":
        time.sleep(0.001)
    yield
    done.set()
    thread.join()


def test_a_warning_raised_by_a_fork_stops_the_batch_and_leaves_no_worker(monkeypatch):
    monkeypatch.setattr(os, "fork", warning_once_forked(os.fork))
    before = own_children(), open_descriptors()
    with pytest.raises(DeprecationWarning, match="multi-threaded"):
        with Workers(2, answer) as pool:
            list(pool.results(["a", "b"]))
    assert (own_children(), open_descriptors()) == before


def test_a_batch_forked_while_a_thread_runs_leaves_no_worker(running_thread):
    """The interpreter may warn of such a fork (an error in the suite) or not."""
    before = own_children(), open_descriptors()
    try:
        with Workers(2, answer) as pool:
            outcomes = dict(pool.results(["a", "b"]))
    except DeprecationWarning:
        outcomes = {}
    assert outcomes in ({}, {0: "A", 1: "B"})
    assert (own_children(), open_descriptors()) == before


class ReversedExecutor(Executor):
    """Finishes the work in the reverse of the order it was given."""

    def __init__(self):
        self.work = []

    def submit(self, function, *arguments, **keywords):
        submitted: Future = Future()
        self.work.append((submitted, function, arguments, keywords))
        if len(self.work) == 4:
            for future, function, arguments, keywords in reversed(self.work):
                future.set_result(function(*arguments, **keywords))
        return submitted


def test_api_returns_the_frames_in_the_order_of_the_sources(tmp_path):
    sources = [frame_file(tmp_path, f"{name}.npy", seed=k) for k, name in enumerate("dcba")]
    sources.insert(2, tmp_path / "missing.npy")
    frames = velmora_png.write_pngs(sources, tmp_path / "out", executor=ReversedExecutor())
    assert [Path(frame.source).name for frame in frames] == [
        "d.npy",
        "c.npy",
        "missing.npy",
        "b.npy",
        "a.npy",
    ]


def raising(error):
    def stand_in(*arguments, **keywords):
        raise error

    return stand_in


class Unpicklable(Exception):
    """An error that a worker cannot send as it is: it holds a lock."""

    def __init__(self):
        super().__init__("holds a lock")
        self.lock = threading.Lock()


class Unloadable(Exception):
    """An error that pickles, by its message alone as exceptions do, and
    cannot be unpickled from it: its __init__ takes two arguments."""

    def __init__(self, what, how):
        super().__init__(f"{what} {how}")


@pytest.mark.parametrize(
    ("make_source", "failing", "message"),
    [
        pytest.param(
            lambda tmp: np.save(tmp / "f.npy", np.zeros((4, 4), np.int64)),
            None,
            "{source} holds 64-bit integers, not floating-point depth values" + INTEGERS_FIX,
            id="refused-when-planned",
        ),
        pytest.param(
            lambda tmp: None,
            None,
            "cannot read {source}: No such file or directory",
            id="missing",
        ),
        pytest.param(
            lambda tmp: os.truncate(frame_file(tmp, "f.npy"), 128 + 760),  # 8 bytes short
            None,
            "{source} is cut short: its header declares 768 bytes of values, and 760 follow",
            id="refused-when-read",
        ),
        pytest.param(
            lambda tmp: frame_file(tmp, "f.npy"),
            ("velmora_png.picturing.converted_levels", MemoryError()),
            "{source}: not enough memory to convert a 12x8 frame",
            id="out-of-memory-while-drawn",
        ),
        pytest.param(
            lambda tmp: frame_file(tmp, "f.npy"),
            # Pillow's words for zlib's deflateInit short of memory.
            ("PIL.Image.Image.save", OSError("codec configuration error when writing image file")),
            "{source}: not enough memory to convert a 12x8 frame",
            id="encoder-out-of-memory",
        ),
        pytest.param(
            lambda tmp: frame_file(tmp, "f.npy"),
            ("velmora_png.batch.read_frames", MemoryError()),
            "{source}: not enough memory to convert it",
            id="out-of-memory-elsewhere",
        ),
        pytest.param(
            lambda tmp: frame_file(tmp, "f.npy"),
            ("velmora_png.batch.picture", ValueError("levels\ngone astray")),
            "{source}: ValueError: levels gone astray",
            id="error-of-another-kind-on-one-line",
        ),
        pytest.param(
            lambda tmp: frame_file(tmp, "f.npy"),
            ("velmora_png.batch.picture", Unpicklable()),
            "{source}: Unpicklable: holds a lock",
            id="error-that-cannot-be-pickled",
        ),
        pytest.param(
            lambda tmp: frame_file(tmp, "f.npy"),
            ("velmora_png.batch.picture", Unloadable("levels", "gone astray")),
            "{source}: Unloadable: levels gone astray",
            id="error-that-cannot-be-unpickled",
        ),
    ],
)
@pytest.mark.parametrize("processes", [0, 2], ids=["here", "in-workers"])
def test_api_reports_each_failed_frame(
    tmp_path, monkeypatch, make_source, failing, message, processes
):
    make_source(tmp_path)
    source = tmp_path / "f.npy"
    if failing is not None:
        monkeypatch.setattr(failing[0], raising(failing[1]))
    (failed,) = velmora_png.write_pngs([source], tmp_path / "out", processes=processes)
    # No picture: no size, no counts.
    assert tuple(failed) == (
        str(source),
        None,
        0,
        0,
        0,
        message.format(source=source),
        0,
        None,
        None,
        None,
    )
    assert list((tmp_path / "out").iterdir()) == []


class FailingExecutor(Executor):
    """Fails each piece of work with the next of errors, as a cluster's
    workers may: out of memory, or with an error of their own."""

    def __init__(self, *errors):
        self.errors = list(errors)

    def submit(self, function, *arguments, **keywords):
        failed: Future = Future()
        failed.set_exception(self.errors.pop(0))
        return failed


def test_api_a_failure_in_an_executor_is_one_line_that_names_the_frame(tmp_path):
    sources = [frame_file(tmp_path, f"{name}.npy", seed=k) for k, name in enumerate("ab")]
    executor = FailingExecutor(MemoryError(), RuntimeError("the worker\nlost its data"))
    frames = velmora_png.write_pngs(sources, tmp_path / "out", executor=executor)
    assert [frame.error for frame in frames] == [
        f"{sources[0]}: not enough memory to convert it",
        f"{sources[1]}: RuntimeError: the worker lost its data",
    ]
    assert list((tmp_path / "out").iterdir()) == []


def test_a_stack_from_a_fifo_fails_alone(tmp_path):
    """A FIFO is read once, whole: its stack cannot be handed out frame by
    frame, and the frames of the other sources are still written."""
    fifo = tmp_path / "stack.npy"
    os.mkfifo(fifo)
    stack = frame_file(tmp_path, "stack-content.npy", shape=(2, 3, 4)).read_bytes()
    writer = threading.Thread(target=wait_for, args=(lambda: feed(fifo, stack),))
    writer.start()
    frame = frame_file(tmp_path, "frame.npy")
    done = velmora_png.write_pngs([frame, fifo], tmp_path / "out")
    writer.join()
    assert [(Path(found.source).name, found.error) for found in done] == [
        ("frame.npy", None),
        ("stack.npy", f"{fifo} holds a stack of 2 frames, which is read only from a regular file"),
    ]
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["frame.png"]


def test_api_sources_keep_their_meaning_in_workers_started_elsewhere(tmp_path, monkeypatch):
    (tmp_path / "here").mkdir()
    (tmp_path / "there").mkdir()
    frame_file(tmp_path / "here", "f.npy", seed=1)
    frame_file(tmp_path / "there", "f.npy", seed=2)
    monkeypatch.chdir(tmp_path / "there")
    with ProcessPoolExecutor(1) as pool:
        pool.submit(os.getpid).result()  # a worker that stays in there
        monkeypatch.chdir(tmp_path / "here")
        frames = velmora_png.write_pngs(["f.npy"], "out", executor=pool)
    assert frames[0].error is None
    velmora_png.write_png("f.npy", tmp_path / "expected.png")
    assert (tmp_path / "here/out/f.png").read_bytes() == (tmp_path / "expected.png").read_bytes()


@pytest.mark.parametrize("single", ["m.npy", b"m.npy", Path("m.npy")], ids=["str", "bytes", "path"])
def test_api_refuses_one_path_where_sources_are_expected(tmp_path, single):
    with pytest.raises(TypeError, match="write_png writes one"):
        velmora_png.write_pngs(single, tmp_path / "out")
    assert list(tmp_path.iterdir()) == []


def test_api_refuses_processes_and_an_executor_together(tmp_path):
    source = frame_file(tmp_path, "m.npy")
    with ProcessPoolExecutor(1) as pool:
        with pytest.raises(TypeError, match="processes or an executor, not both"):
            velmora_png.write_pngs([source], tmp_path / "out", processes=2, executor=pool)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.npy"]


def test_api_bytes_paths_are_paths(tmp_path):
    source = os.fsencode(frame_file(tmp_path, "m.npy"))
    frames = velmora_png.write_pngs([source], os.fsencode(tmp_path / "out"))
    assert [frame.output for frame in frames] == [str(tmp_path / "out" / "m.png")]
    frame = velmora_png.write_png(source, os.fsencode(tmp_path / "one.png"))
    assert frame.output == str(tmp_path / "one.png")


class LinkingExecutor(Executor):
    """Runs the work at once, after making a link when given the second."""

    def __init__(self, link, target):
        self.link, self.target, self.given = link, target, 0

    def submit(self, function, *arguments, **keywords):
        self.given += 1
        if self.given == 2:
            self.link.symlink_to(self.target)
        future: Future = Future()
        future.set_result(function(*arguments, **keywords))
        return future


def test_an_output_made_an_input_during_the_run_is_refused(tmp_path):
    sources = [frame_file(tmp_path, f"{name}.npy", seed=k) for k, name in enumerate("ab")]
    before = sources[1].read_bytes()
    out = tmp_path / "out"
    executor = LinkingExecutor(out / "b.png", sources[1])
    frames = velmora_png.write_pngs(sources, out, executor=executor)
    assert frames[1].error == f"the output {out / 'b.png'} is the input {sources[1]}"
    assert sources[1].read_bytes() == before


class RewritingExecutor(Executor):
    """Runs the work at once, after rewriting a source when given the first."""

    def __init__(self, rewrite):
        self.rewrite, self.given = rewrite, 0

    def submit(self, function, *arguments, **keywords):
        self.given += 1
        if self.given == 1:
            self.rewrite()
        future: Future = Future()
        try:
            future.set_result(function(*arguments, **keywords))
        except Exception as error:
            future.set_exception(error)
        return future


@pytest.mark.parametrize(
    ("name", "now", "failing"),
    [
        pytest.param("stack.npy", lambda: np.zeros((2, 4, 6)), [2], id="a-shorter-stack"),
        pytest.param("stack.npy", lambda: np.zeros((4, 6)), [0, 1, 2], id="a-frame"),
        pytest.param(
            "stack.npz",
            lambda: {"depth": np.zeros((2, 4, 6))},
            [2],
            id="an-archive's-shorter-stack",
        ),
        pytest.param(
            "stack.npz", lambda: {"depth": np.zeros((4, 6))}, [0, 1, 2], id="an-archive's-frame"
        ),
    ],
)
def test_a_stack_that_shrinks_during_the_run_fails_the_frames_it_lost(tmp_path, name, now, failing):
    source = tmp_path / name
    stack = np.random.default_rng(1).uniform(0, 1, (3, 4, 6))

    def save(content):
        if name.endswith(".npz"):
            np.savez(source, **content)
        else:
            np.save(source, content)

    save({"depth": stack} if name.endswith(".npz") else stack)
    frames = velmora_png.write_pngs(
        [source], tmp_path / "out", executor=RewritingExecutor(lambda: save(now()))
    )
    assert [frame.error for frame in frames] == [
        f"{source} no longer holds a frame {k}" if k in failing else None for k in range(3)
    ]
