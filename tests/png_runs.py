"""Running velmora-png, in this process as cli.main or as a separate process
as a shell would, and looking at what it leaves behind: its exit, its lines,
its processes, its files and its pictures."""

import io
import os
import re
import signal
import stat
import subprocess
import sys
import time
from pathlib import Path

import pytest
from support import stop_signals_set

np = pytest.importorskip("numpy", reason="velmora-png needs NumPy")
Image = pytest.importorskip("PIL.Image", reason="velmora-png needs Pillow")

from velmora_png import cli  # noqa: E402

COMMAND = Path(sys.executable).with_name("velmora-png")
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
TEMPORARY_PREFIX = ".velmora-png-"


def run(*arguments):
    """cli.main in this process, given the arguments as a shell gives them."""
    return cli.main([str(argument) for argument in arguments])


def read_png(path_or_bytes):
    """A PNG's mode and values."""
    source = io.BytesIO(path_or_bytes) if isinstance(path_or_bytes, bytes) else path_or_bytes
    with Image.open(source) as image:
        return image.mode, np.asarray(image)


def read_grey(path):
    """The values of an 8-bit grey PNG."""
    mode, values = read_png(path)
    assert mode == "L"
    return values


def check_pictures(out, expected):
    """That the folder holds the pictures expected by name, and nothing else."""
    assert sorted(p.name for p in out.iterdir()) == sorted(expected)
    for name, picture in expected.items():
        assert (read_grey(out / name) == picture).all(), name


def snapshot(folder):
    """Every file under folder: kind, permissions and content."""
    found = {}
    for path in sorted(Path(folder).rglob("*")):
        status = path.lstat()
        content = (
            path.read_bytes()
            if stat.S_ISREG(status.st_mode)
            else os.readlink(path)
            if stat.S_ISLNK(status.st_mode)
            else None
        )
        found[path.relative_to(folder)] = (
            stat.S_IFMT(status.st_mode),
            stat.S_IMODE(status.st_mode),
            content,
        )
    return found


def start(arguments, ignored=(), program=(COMMAND,), **options):
    """The command (or the program that runs it) in a session of its own
    (so that its processes can be found, and signalled as a terminal
    signals a job), with the stop signals ignored for those in ignored, and
    at their default for the others."""
    with stop_signals_set(ignored):
        return subprocess.Popen(
            [*program, *map(str, arguments)],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            start_new_session=True,
            **options,
        )


def session_processes(session):
    """The processes still alive in the session (zombies are dead)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        fields = status_fields(entry)
        if fields is not None and int(fields[3]) == session and fields[0] != "Z":
            found.append(int(entry))
    return found


def status_fields(pid):
    """The fields of /proc/PID/stat that follow the process's name (which
    may hold spaces and parentheses), or None once the process has gone."""
    try:
        with open(f"/proc/{pid}/stat") as status:
            return status.read().rsplit(")", 1)[1].split()
    except OSError:
        return None


def children(pid):
    """The processes pid forked, such as the command's workers: not the
    helper that LeakSanitizer clones, sharing the memory of the process it
    checks, while that process exits (killing it makes the exit spin for
    ever). A fork's parent is told of its end by SIGCHLD; the helper's is
    told by no signal."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as listed:
            pids = [int(child) for child in listed.read().split()]
    except OSError:
        return []
    return [child for child in pids if exit_signal(child) == signal.SIGCHLD]


# Where exit_signal is among a process's status fields that follow its name
# (proc(5) counts from 1, the pid and the name being the first two).
EXIT_SIGNAL_FIELD = 38 - 3


def exit_signal(pid):
    """The signal pid's parent is sent when pid ends, or None once it has gone."""
    fields = status_fields(pid)
    return None if fields is None else int(fields[EXIT_SIGNAL_FIELD])


def wait_for(condition, seconds=30.0):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def no_orphans(session, seconds=5.0):
    """Whether every process of the session ends within the time."""
    return wait_for(lambda: not session_processes(session), seconds)


def leftovers(folder):
    return sorted(p.name for p in Path(folder).rglob(f"{TEMPORARY_PREFIX}*"))


def kill_session(session):
    """The cleanup of a failed test: nothing it started outlives it."""
    for pid in session_processes(session):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def in_interpreter_start(error):
    """Whether stderr is Python's own, for a SIGINT in its first
    milliseconds: its streams, site and the .pth files it runs, its check
    of whether the command's file is a zip archive (after which it prints
    the interrupt and runs the command on), or the command's file before
    its first line ("line 0"). While the streams are
    made, the interrupt may come out as another error (a TypeError from
    the io module has been seen), or, before any frame of Python code has
    run, as the bare name of the exception; in a callback whose errors
    Python reports and drops (importlib's module locks), it ends in
    "KeyboardInterrupt: "."""
    if error == "KeyboardInterrupt\n":
        return True
    frames = re.findall(r'^  File "([^"]+)", line (\d+)', error, re.MULTILINE)
    before_the_command = (str(COMMAND), "0")
    if any("velmora" in place and (place, line) != before_the_command for place, line in frames):
        return False
    if error.startswith("Fatal Python error: init_"):
        return True
    return error.rstrip().rstrip(":").endswith("KeyboardInterrupt") and (
        any(place.startswith("<frozen ") for place, _ in frames) or before_the_command in frames
    )


def feed(fifo, data):
    """Writes data into a FIFO that a worker has opened; False if none has."""
    try:
        descriptor = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
    except OSError:
        return False
    os.set_blocking(descriptor, True)
    with open(descriptor, "wb") as stream:
        stream.write(data)
    return True
