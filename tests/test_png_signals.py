"""velmora-png and signals: the dispositions a caller sets up (ignored ones
stay ignored: nohup, a background job), an interrupt from the first moment
on, which ends with one line and the documented status or the signal's own
default before the command has done anything, a stop signal while a
picture is written (the old file stays) or while a run waits, a second one
during the cleanup, runs outside the main thread, where no handler can be
installed, and a run in the caller's process, which puts back every handler
and hook it set."""

import os
import signal
import subprocess
import sys
import threading
import time
import weakref

import pytest
from png_frames import default_picture_of, frame_file
from png_runs import (
    STOP_SIGNALS,
    children,
    feed,
    in_interpreter_start,
    kill_session,
    no_orphans,
    read_grey,
    run,
    start,
    wait_for,
)

np = pytest.importorskip("numpy", reason="velmora-png needs NumPy")
pytest.importorskip("PIL.Image", reason="velmora-png needs Pillow")

from velmora_png import cli, files  # noqa: E402

SIGNALS = [pytest.param(signum, id=signum.name) for signum in STOP_SIGNALS]


@pytest.fixture
def frame(tmp_path):
    return frame_file(tmp_path, "frame.npy")


def fed(fifo, folder):
    """A frame written into the FIFO, once a reader has opened it."""
    np.save(folder / "frame.npy", np.zeros((4, 6)))
    data = (folder / "frame.npy").read_bytes()

    return wait_for(lambda: feed(fifo, data))


@pytest.mark.parametrize("signum", SIGNALS)
@pytest.mark.parametrize("jobs", [None, "1", "2"], ids=["single", "batch-j1", "batch-j2"])
def test_an_ignored_signal_stays_ignored(tmp_path, signum, jobs):
    """The run waits on a FIFO while the signal reaches its whole process
    group, workers included; fed, it ends as if nothing had happened."""
    fifo = tmp_path / "waiting.npy"
    os.mkfifo(fifo)
    if jobs is None:
        arguments = [fifo, tmp_path / "out.png"]
    else:
        # Two frames, so that -j 2 starts two workers: one waits on the FIFO.
        np.save(tmp_path / "ready.npy", np.zeros((4, 6)))
        arguments = [fifo, tmp_path / "ready.npy", "--out-dir", tmp_path / "out", "-j", jobs]
    command = start(arguments, ignored={signum})
    try:
        if jobs == "2":
            assert wait_for(lambda: children(command.pid))
        time.sleep(0.5)  # the handlers would be in place by now
        os.killpg(command.pid, signum)
        time.sleep(0.2)
        assert command.poll() is None
        assert fed(fifo, tmp_path)
        output, error = command.communicate(timeout=30)
    finally:
        kill_session(command.pid)
    assert (command.returncode, error) == (0, b"")
    assert output.startswith(b"wrote ")


# From the moment the process exists to the middle of its run.
MOMENTS = [0.0, 0.02, 0.04, 0.06, 0.08, 0.1, 0.15, 0.2, 0.3]


@pytest.mark.parametrize("signum", SIGNALS)
def test_an_interrupt_at_any_moment_of_the_start(tmp_path, signum):
    outcomes = set()
    for moment in MOMENTS:
        output = tmp_path / f"scene-{moment}.png"
        command = start(["--scene", output])
        try:
            time.sleep(moment)
            os.killpg(command.pid, signum)
            _, error = command.communicate(timeout=30)
            assert no_orphans(command.pid)
        finally:
            kill_session(command.pid)
        status, error = command.returncode, error.decode()
        if signum == signal.SIGINT and in_interpreter_start(error):
            continue  # Python's own, before the command's first line
        if status == -signum:
            assert error == "" and not output.exists(), (moment, error)
        elif status == 128 + signum:
            assert error == f"velmora-png: stopped by {signum.name}\n", (moment, error)
        else:
            assert (status, error) == (0, ""), (moment, error)
        outcomes.add(status)
    assert outcomes - {0}, "no moment came before the end"


@pytest.mark.parametrize("signum", SIGNALS)
def test_a_stop_signal_once_the_work_is_done_is_ignored(tmp_path, signum):
    """The signal comes while the interpreter shuts down, after the command
    has returned: the run has written its picture and ends as written."""
    output = tmp_path / "scene.png"
    script = (
        "import atexit, os, sys\n"
        "from velmora_png.cli import command\n"
        f"atexit.register(os.kill, os.getpid(), {int(signum)})\n"
        f"sys.argv = ['velmora-png', '--scene', {str(output)!r}]\n"
        "command()\n"
    )
    finished = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=60
    )
    assert (finished.returncode, finished.stderr) == (0, "")
    assert finished.stdout.startswith(f"wrote {output} ")


def in_a_weakref_callback(action):
    class Referent:
        pass

    referent = Referent()
    reference = weakref.ref(referent, lambda _: action())
    del referent
    return reference


def in_a_finalizer(action):
    class Finalized:
        def __del__(self):
            action()

    Finalized()


# Code whose exceptions Python ignores, printing them with a traceback.
IGNORING_CODE = [
    pytest.param(in_a_weakref_callback, id="weakref-callback"),
    pytest.param(in_a_finalizer, id="finalizer"),
]


def scene_after(monkeypatch, ignoring_code, action):
    """The built-in scene drawn once ignoring_code has run action."""
    drawn = cli.scene

    def drawn_after(*arguments):
        ignoring_code(action)
        return drawn(*arguments)

    monkeypatch.setattr(cli, "scene", drawn_after)


@pytest.mark.parametrize("ignoring_code", IGNORING_CODE)
def test_a_stop_where_python_ignores_exceptions_still_stops_the_run(
    tmp_path, monkeypatch, capsys, ignoring_code
):
    """Python drops what such code raises, with a traceback on stderr; the
    run goes on, writes its picture and then reports the stop, in one line."""
    scene_after(monkeypatch, ignoring_code, lambda: signal.raise_signal(signal.SIGTERM))
    output = tmp_path / "scene.png"
    assert cli.main(["--scene", str(output)]) == 128 + signal.SIGTERM
    assert capsys.readouterr().err == "velmora-png: stopped by SIGTERM\n"
    assert output.read_bytes().startswith(b"\x89PNG")


@pytest.mark.parametrize("ignoring_code", IGNORING_CODE)
def test_other_errors_where_python_ignores_exceptions_are_reported_as_before(
    tmp_path, monkeypatch, ignoring_code
):
    """Only a stop is kept quiet there: any other error still reaches the
    hook that was in place, and the run goes on to its picture."""
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    scene_after(monkeypatch, ignoring_code, lambda: int("not a number"))
    output = tmp_path / "scene.png"
    assert cli.main(["--scene", str(output)]) == 0
    assert [type(each.exc_value) for each in reported] == [ValueError]
    assert output.read_bytes().startswith(b"\x89PNG")


def hooks_and_handlers():
    """What a run of main() in its caller's process may set and must put
    back: the interpreter's hooks and every signal's handler."""
    found = {name: getattr(sys, name) for name in ("excepthook", "unraisablehook", "displayhook")}
    found["threading.excepthook"] = threading.excepthook
    found.update((str(signum), signal.getsignal(signum)) for signum in signal.valid_signals())
    return found


def two_frames(folder):
    for name in ("a.npy", "b.npy"):
        np.save(folder / name, np.zeros((4, 6)))
    return [folder / "a.npy", folder / "b.npy", "--out-dir", folder / "out"]


@pytest.mark.parametrize(
    ("arguments", "stop_in", "status"),
    [
        pytest.param(lambda tmp: ["--scene", tmp / "out.png"], None, 0, id="written"),
        pytest.param(lambda tmp: ["--scene", tmp / "out.png", "--bogus"], None, 2, id="usage"),
        pytest.param(
            lambda tmp: ["--scene", tmp / "out.png", "--near", "5", "--far", "1"],
            None,
            2,
            id="refused",
        ),
        pytest.param(lambda tmp: [*two_frames(tmp), "-j", "2"], None, 0, id="batch-in-workers"),
        pytest.param(
            lambda tmp: ["--scene", tmp / "out.png"],
            lambda action: action(),
            128 + signal.SIGTERM,
            id="stopped",
        ),
        pytest.param(
            lambda tmp: ["--scene", tmp / "out.png"],
            in_a_finalizer,
            128 + signal.SIGTERM,
            id="stopped-where-python-ignores-exceptions",
        ),
    ],
)
def test_a_run_in_process_puts_back_every_hook_and_handler(
    tmp_path, monkeypatch, capsys, arguments, stop_in, status
):
    """Whatever way the run ends. A hook left in place would wrap the next
    run's: a program that calls main() over and over would end in
    RecursionError."""
    if stop_in is not None:
        scene_after(monkeypatch, stop_in, lambda: signal.raise_signal(signal.SIGTERM))
    before = hooks_and_handlers()
    assert cli.main([str(argument) for argument in arguments(tmp_path)]) == status
    after = hooks_and_handlers()
    left = [name for name in before if after[name] is not before[name]]
    assert left == [], f"main() did not put back {', '.join(left)}"
    capsys.readouterr()


@pytest.mark.parametrize("signum", SIGNALS)
def test_a_signal_while_writing_leaves_the_old_file(tmp_path, frame, monkeypatch, capsys, signum):
    path = frame
    output = tmp_path / "out.png"
    output.write_bytes(b"old")
    real_replace = os.replace

    def signalled_replace(source, target):
        os.kill(os.getpid(), signum)
        real_replace(source, target)

    monkeypatch.setattr(files.os, "replace", signalled_replace)
    # Whatever the suite inherited: an ignored signal would stay ignored.
    default = signal.default_int_handler if signum == signal.SIGINT else signal.SIG_DFL
    previous = signal.signal(signum, default)
    try:
        assert run(path, output) == 128 + signum
        assert signal.getsignal(signum) is default  # the handlers are put back
    finally:
        signal.signal(signum, previous)
    assert capsys.readouterr().err == f"velmora-png: stopped by {signal.Signals(signum).name}\n"
    assert output.read_bytes() == b"old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["frame.npy", "out.png"]


@pytest.mark.parametrize(
    ("signum", "to_group"),
    [
        *[pytest.param(param.values[0], False, id=param.id) for param in SIGNALS],
        # Ctrl-C at a terminal reaches the workers too.
        pytest.param(signal.SIGINT, True, id="SIGINT-to-the-process-group"),
    ],
)
@pytest.mark.parametrize("jobs", [pytest.param("1", id="j1"), pytest.param("2", id="j2")])
def test_the_command_stops_on_a_signal(tmp_path, frame, signum, to_group, jobs):
    """A frame waits on a FIFO that nobody writes: the run must stop at the
    signal, with one line, leaving the pictures already written whole."""
    path = frame
    fifo = tmp_path / "waiting.npy"
    os.mkfifo(fifo)
    out = tmp_path / "out"
    command = start([path, fifo, "--out-dir", out, "-j", jobs], text=True)
    deadline = time.monotonic() + 30
    while not (out / "frame.png").exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.2)
    if to_group:
        os.killpg(command.pid, signum)
    else:
        command.send_signal(signum)
    _, error = command.communicate(timeout=30)
    assert command.returncode == 128 + signum
    assert error == f"velmora-png: stopped by {signal.Signals(signum).name}\n"
    assert sorted(p.name for p in out.iterdir()) == ["frame.png"]


def test_the_first_pass_of_a_run_s_range_stops_on_a_signal(tmp_path, frame):
    """--range auto: a frame of the first pass, on a worker, waits on a FIFO
    that nobody writes; the run stops at the signal before any picture is
    drawn."""
    jobs = "2"
    fifo = tmp_path / "waiting.npy"
    os.mkfifo(fifo)
    out = tmp_path / "out"
    command = start([frame, fifo, "--out-dir", out, "-j", jobs, "--range", "auto"], text=True)
    writers = []
    try:
        # A writer opens without waiting once the pass has the FIFO open.
        assert wait_for(lambda: opened_for_writing(fifo, writers))
        command.send_signal(signal.SIGINT)
        _, error = command.communicate(timeout=30)
    finally:
        kill_session(command.pid)
        for writer in writers:
            os.close(writer)
    assert command.returncode == 128 + signal.SIGINT
    assert error == "velmora-png: stopped by SIGINT\n"
    assert list(out.iterdir()) == []


def opened_for_writing(fifo, writers):
    try:
        writers.append(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
    except OSError:  # no reader yet
        return False
    return True


def test_a_second_signal_during_the_cleanup_is_ignored(tmp_path, frame, monkeypatch, capsys):
    path = frame
    output = tmp_path / "out.png"
    output.write_bytes(b"old")
    real_unlink = os.unlink

    def interrupted_replace(source, target):
        os.kill(os.getpid(), signal.SIGINT)

    def twice_interrupted_unlink(name):
        os.kill(os.getpid(), signal.SIGTERM)
        real_unlink(name)

    monkeypatch.setattr(files.os, "replace", interrupted_replace)
    monkeypatch.setattr(files.os, "unlink", twice_interrupted_unlink)
    assert run(path, output) == 128 + signal.SIGINT
    assert capsys.readouterr().err == "velmora-png: stopped by SIGINT\n"
    assert output.read_bytes() == b"old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["frame.npy", "out.png"]


def test_an_interrupt_outside_the_main_thread(tmp_path, frame, monkeypatch, capsys):
    """Where no handler could be installed, Ctrl-C arrives as
    KeyboardInterrupt, and ends the run as the handler would."""
    path = frame

    def interrupted_write(descriptor, data):
        raise KeyboardInterrupt

    monkeypatch.setattr(files, "write_all", interrupted_write)
    statuses = []
    worker = threading.Thread(target=lambda: statuses.append(run(path, tmp_path / "out.png")))
    worker.start()
    worker.join()
    assert statuses == [128 + signal.SIGINT]
    assert capsys.readouterr().err == "velmora-png: stopped by SIGINT\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["frame.npy"]


def test_the_command_runs_outside_the_main_thread(tmp_path, frame):
    """Where no signal handler can be installed, the signals stay as they
    are and the run goes on."""
    path = frame
    statuses = []
    worker = threading.Thread(target=lambda: statuses.append(run(path, tmp_path / "out.png")))
    worker.start()
    worker.join()
    assert statuses == [0]
    assert (read_grey(tmp_path / "out.png") == default_picture_of(path)).all()
