"""velmora-png under faults drawn at random: signals at random moments of
single and batch runs (SIGINT, SIGTERM, SIGHUP to the process or to its
group, SIGKILL of the parent or of a worker), with the stop signals' inherited
dispositions drawn too, over inputs whose headers are corrupted or that are
cut short, and outputs that were there before; with standard input, output
or error closed, as supervisors and cron may start the command.

The property: the run ends within a bounded time of the fault; no process of
it outlives it; every output holds what was there before or the picture an
undisturbed run makes of its input, and no temporary file is left; stderr is
one line per failed frame and one for the stop, never a traceback; the
status is that of the work, whatever streams were closed.

Besides: headers that lie (a few bytes claiming 10^8 frames, an archive's
entry claiming gigabytes, a PNG claiming the largest frame), given as a
file, through standard input or to a batch, are one line within bounded
time and memory, measured in the process's own resource use; and every
route by which an output reaches an input (the same name, a hard or
symbolic link, standard input or output redirected from or onto it, a
batch's folder holding links) is refused before anything is written. The
suite runs a short budget, `make fuzz` (tools/fuzz.py) a large one; the
statistics (--hypothesis-show-statistics) count the faults and outcomes.
"""

import io
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zipfile
import zlib
from pathlib import Path

import processes
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st
from png_runs import (
    COMMAND,
    TEMPORARY_PREFIX,
    children,
    in_interpreter_start,
    kill_session,
    no_orphans,
    session_processes,
    start,
)

np = pytest.importorskip("numpy", reason="velmora-png needs NumPy")
Image = pytest.importorskip("PIL.Image", reason="velmora-png needs Pillow")

import velmora_png  # noqa: E402
from velmora_png import files  # noqa: E402

# The suite's profile gives 20 runs, the fuzz profile 1,250 a process.
RUNS = max(10, settings.default.max_examples // 20)
# Each example runs the command, for seconds at a time, in folders of its own.
RUN_SETTINGS = settings(
    max_examples=RUNS,
    deadline=None,
    # Runs take seconds each. Hypothesis now and then finds its own draws
    # too large to go on (seen once under the sanitizers); that says nothing
    # of the command, and the examples it did draw were run.
    suppress_health_check=[
        HealthCheck.too_slow,
        HealthCheck.function_scoped_fixture,
        HealthCheck.data_too_large,
    ],
)
# From the fault to the end of the run; stopping takes a fraction of it.
BOUND_SECONDS = 5.0
STOPS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
OLD = b"old picture"
CLOSINGS = ("<&-", ">&-", "2>&-")


def unnamed_files_here(folder):
    """Whether pictures in folder are made without a name until whole, so
    that even SIGKILL leaves no part of one behind."""
    descriptor = files.unnamed_file(str(folder))
    if descriptor is None:
        return False
    probe = os.path.join(folder, f"{TEMPORARY_PREFIX}probe")
    try:
        return files.link_unnamed(descriptor, probe)
    finally:
        os.close(descriptor)
        if os.path.exists(probe):
            os.unlink(probe)


inputs = st.lists(
    st.fixed_dictionaries(
        {
            "shape": st.sampled_from([(1, 1), (3, 500), (480, 640), (720, 1280), (1080, 1920)]),
            "stack": st.sampled_from([None, 2, 5]),
            "dtype": st.sampled_from(["<f4", "<f8", ">f4"]),
            "fault": st.sampled_from(["none", "none", "header", "truncated"]),
            "where": st.floats(0, 1),
            "byte": st.integers(0, 255),
        }
    ),
    min_size=1,
    max_size=8,
)
faults = st.fixed_dictionaries(
    {
        "kind": st.sampled_from(["stop", "kill-worker", "stop", "kill-parent", "stop"]),
        "signal": st.sampled_from(STOPS),
        "to_group": st.booleans(),
        # The command takes a tenth of a second to start, and a run a few
        # tenths more; some faults come after it. Whole milliseconds, spread
        # evenly rather than at the ends of a range, as floats would be.
        "milliseconds": st.integers(0, 700),
        "ignored": st.sets(st.sampled_from(STOPS), max_size=2),
    }
)


def make_input(folder, k, spec):
    """The input file of spec, faulted as it says; its path."""
    shape = spec["shape"]
    if spec["stack"]:
        shape = (spec["stack"], *shape)
    values = np.random.default_rng(k).uniform(0, 1, shape).astype(spec["dtype"])
    path = folder / f"in_{k}.npy"
    np.save(path, values)
    content = bytearray(path.read_bytes())
    header_end = 10 + int.from_bytes(content[8:10], "little")
    if spec["fault"] == "header":
        content[int(spec["where"] * (header_end - 1))] = spec["byte"]
    elif spec["fault"] == "truncated":
        del content[int(spec["where"] * (len(content) - 1)) :]
    path.write_bytes(bytes(content))
    return path


def references(folder, sources, single):
    """What an undisturbed run writes, each output's bytes by its name, and
    the frames of it that fail, as the command names them."""
    reference = folder / "reference"
    reference.mkdir()
    if single:
        try:
            velmora_png.write_png(sources[0], reference / "out.png")
        except velmora_png.FrameError:
            return {}, {str(sources[0])}
        return {"out.png": (reference / "out.png").read_bytes()}, set()
    frames = velmora_png.write_pngs(sources, reference)
    written = {
        Path(frame.output).name: Path(frame.output).read_bytes()
        for frame in frames
        if frame.output is not None
    }
    return written, {frame.source for frame in frames if frame.output is None}


FAILURE = "velmora-png: error: "
KILLED = ": its worker was killed by SIGKILL"


def deliver(command, fault):
    """The fault, on time; what was done."""
    time.sleep(fault["milliseconds"] / 1000)
    if command.poll() is not None:
        return "none"
    kind = fault["kind"]
    if kind == "stop":
        if fault["to_group"]:
            os.killpg(command.pid, fault["signal"])
        else:
            os.kill(command.pid, fault["signal"])
        ignored = fault["signal"] in fault["ignored"]
        return f"ignored {fault['signal'].name}" if ignored else f"stop {fault['signal'].name}"
    if kind == "kill-parent":
        command.kill()
        return "kill-parent"
    if kind == "kill-worker":
        workers = children(command.pid)
        if not workers:
            return "none"
        try:
            os.kill(workers[0], signal.SIGKILL)
        except ProcessLookupError:
            return "none"
        return "kill-worker"
    return "none"


def outcome(status):
    if status == 0:
        return "finished"
    if status in (1, 2):
        return "some frames failed"
    if status < 0:
        return f"killed by {signal.Signals(-status).name}"
    return f"stopped with status {status}"


@RUN_SETTINGS
@given(
    single=st.booleans(),
    jobs=st.sampled_from(["1", "2", "4"]),
    specs=inputs,
    fault=faults,
    old_outputs=st.integers(0, 2**24 - 1),
    closed=st.sets(st.sampled_from(CLOSINGS)),
)
def test_faults_end_in_bounded_time_with_old_or_new_outputs(
    tmp_path_factory, single, jobs, specs, fault, old_outputs, closed
):
    folder = tmp_path_factory.mktemp("run")
    run_under_fault(folder, single, jobs, specs, fault, old_outputs, sorted(closed))
    # A run that passed leaves nothing behind: hundreds of them would fill
    # the disk. A failing one keeps its inputs and outputs to look at.
    shutil.rmtree(folder)


def closing(closed):
    """The program that starts the command with those streams closed, as a
    shell does."""
    if not closed:
        return {}
    return {"program": ("sh", "-c", f'exec "$0" "$@" {" ".join(closed)}', COMMAND)}


def run_under_fault(folder, single, jobs, specs, fault, old_outputs, closed):
    if single:
        specs = [dict(specs[0], stack=None)]
    sources = [make_input(folder, k, spec) for k, spec in enumerate(specs)]
    expected, failing = references(folder, sources, single)
    out = folder / "out"
    out.mkdir()
    old = {name for k, name in enumerate(sorted(expected)) if old_outputs >> k & 1}
    for name in old:
        (out / name).write_bytes(OLD)
    if single:
        arguments = [sources[0], out / "out.png", "--window-depth"]
    else:
        arguments = [*sources, "--out-dir", out, "--window-depth", "-j", jobs]
    command = start(arguments, ignored=fault["ignored"], **closing(closed))
    try:
        done = deliver(command, fault)
        delivered = time.monotonic()
        _, error_bytes = command.communicate(timeout=60)
        took = time.monotonic() - delivered
        orphans = not no_orphans(command.pid)
    finally:
        kill_session(command.pid)
    error = error_bytes.decode()
    status = command.returncode
    event(f"fault: {done}")
    event(f"outcome: {outcome(status)}")
    event(f"closed: {' '.join(closed) or 'none'}")
    if done != "none":
        event(f"ended within {next(b for b in (0.5, 1, 2, 5, 60) if took < b)} s of the fault")

    assert took < BOUND_SECONDS, (done, took)
    assert not orphans, session_processes(command.pid)

    if done == "stop SIGINT" and in_interpreter_start(error):
        # Python's first milliseconds, before any code of the command runs.
        event("SIGINT in the interpreter's own start")
        return
    # Without stderr the lines are lost; the status and the outputs tell.
    heard = "2>&-" not in closed
    lines = error.splitlines()
    assert "Traceback" not in error, error
    assert all(line.startswith("velmora-png: ") for line in lines), error
    stopped = [line for line in lines if line.startswith("velmora-png: stopped by ")]
    failures = [line for line in lines if line.startswith(FAILURE)]
    assert len(stopped) + len(failures) == len(lines), error
    if done.startswith("stop "):
        name = done.split()[1]
        signum = signal.Signals[name]
        assert status in (0, 1, 2, 128 + signum, -signum), (status, error)
        if status == 128 + signum and heard:
            assert stopped == [f"velmora-png: stopped by {name}"]
        if status == -signum:
            assert lines == []  # the signal's default, before the command's handlers
    elif done == "kill-parent":
        assert status in (0, 1, 2, -signal.SIGKILL)
    else:
        assert status in (0, 1, 2) and stopped == [], (status, error)

    written = {p.name: p.read_bytes() for p in out.iterdir() if not p.name.startswith(".")}
    for name, content in written.items():
        assert name in expected, name
        assert content == expected[name] or (name in old and content == OLD), name
    temporary = [p for p in out.iterdir() if p.name.startswith(TEMPORARY_PREFIX)]
    if done != "kill-parent":
        assert temporary == []
    elif unnamed_files_here(out):
        # Killed between naming a whole picture and renaming it over an old
        # file, the command leaves that picture under its temporary name; a
        # new picture is named at once.
        replacing = {expected[name] for name in old}
        assert all(p.read_bytes() in replacing for p in temporary), temporary
    if status in (0, 1, 2):
        # Every frame was tried: one line for each frame that fails
        # undisturbed, and for the one whose worker was killed, which takes
        # the place of its own where it was one of those.
        unwritten = [name for name in expected if written.get(name) != expected[name]]
        if heard:
            killed = {
                line[len(FAILURE) : -len(KILLED)] for line in failures if line.endswith(KILLED)
            }
            assert len(killed) <= (done == "kill-worker"), error
            assert len(failures) == len(failing | killed), error
            assert len(unwritten) == len(killed - failing), (unwritten, error)
        # Unheard, a SIGINT in the interpreter's own start (its status 1)
        # cannot be told from the command's.
        if not (done == "stop SIGINT" and not heard and status == 1):
            assert status == (0 if not (failing or unwritten) else 2 if single else 1)


# What a run given a file whose header lies may take: generous, so that a
# loaded machine never fails it; planning the frames such a header claimed
# once took 44 s and 6 GB before the out-of-memory killer ended it.
LYING_SECONDS = 10
LYING_KILOBYTES = 300 * 1024
ENTRY_CLAIM = 0xFFFFFFF0

lies = st.fixed_dictionaries(
    {
        "form": st.sampled_from(["npy", "npz-stored", "npz-deflated", "npz-bzip2", "png"]),
        "frames": st.sampled_from([2, 10**3, 10**6, 10**8]) | st.integers(2, 10**9),
        "side": st.integers(1, 64),
        "held": st.integers(0, 4096),
        "entry_lies": st.booleans(),
        "route": st.sampled_from(["batch", "single", "stdin-file", "stdin-pipe"]),
        "jobs": st.sampled_from(["1", "2", "4"]),
    }
)


def lying_npy(shape, held):
    header = f"{{'descr': '<f4', 'fortran_order': False, 'shape': {shape}, }}".ljust(117) + "\n"
    return b"\x93NUMPY\x01\x00" + struct.pack("<H", len(header)) + header.encode() + bytes(held)


def lying_png(width, height, held):
    def chunk(kind, data):
        return (
            struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
        )

    header = struct.pack(">IIBBBBB", width, height, 16, 0, 0, 0, 0)
    pixels = zlib.compress(bytes(held))
    return (
        b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", pixels) + chunk(b"IEND", b"")
    )


def lying_archive(values, method, entry_lies):
    """A .npz archive of one array; its entry claims an uncompressed size
    far beyond the array's where entry_lies."""
    saved = io.BytesIO()
    with zipfile.ZipFile(saved, "w", method) as archive:
        archive.writestr("depth.npy", values)
    content = bytearray(saved.getvalue())
    if entry_lies:
        central = content.rfind(b"PK\x01\x02")
        struct.pack_into("<I", content, central + 24, ENTRY_CLAIM)
        struct.pack_into("<I", content, 22, ENTRY_CLAIM)  # its local header's
    return bytes(content)


def make_lying(folder, lie):
    """A file whose header claims more than it holds; its path."""
    if lie["form"] == "png":
        width = min(16384, lie["frames"])
        path, content = folder / "lie.png", lying_png(width, 16384, lie["held"])
    else:
        shape = (lie["frames"], lie["side"], lie["side"])
        declared = 4 * lie["frames"] * lie["side"] ** 2
        values = lying_npy(shape, min(lie["held"], declared - 1))
        method = {
            "npy": None,
            "npz-stored": zipfile.ZIP_STORED,
            "npz-deflated": zipfile.ZIP_DEFLATED,
            "npz-bzip2": zipfile.ZIP_BZIP2,
        }[lie["form"]]
        if method is None:
            path, content = folder / "lie.npy", values
        else:
            path, content = folder / "lie.npz", lying_archive(values, method, lie["entry_lies"])
    path.write_bytes(content)
    return path


# Started by a small process of its own: a process's peak memory counts that
# of the process it was forked from (the test's, hundreds of MB) until it
# runs the command, so the command is measured as its starter's child.
MEASURED = """
import os, subprocess, sys
command = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL)
_, status, usage = os.wait4(command.pid, 0)
command.returncode = os.waitstatus_to_exitcode(status)
print(command.returncode, usage.ru_maxrss)
"""


def measured_run(arguments, stdin, seconds):
    """The command run to its end, or killed past seconds: its status, its
    stderr, the most memory it or any of its workers held (kB), and how
    long it took."""
    started = time.monotonic()
    with tempfile.TemporaryFile() as error:
        finished = processes.run(
            [sys.executable, "-c", MEASURED, COMMAND, *map(str, arguments)],
            seconds,
            stdin=stdin,
            stdout=subprocess.PIPE,
            stderr=error,
            start_new_session=True,
        )
        error.seek(0)
        said = error.read().decode()
    status, kilobytes = map(int, finished.stdout.split())
    return status, said, kilobytes, time.monotonic() - started


@RUN_SETTINGS
@given(lie=lies)
def test_a_header_that_lies_is_one_line_in_bounded_time_and_memory(tmp_path_factory, lie):
    """Whatever sizes a header claims (frames, rows, an archive's entry),
    the work is bounded by what the file holds: one line for the file, in
    seconds and a few hundred MB, for every route the file is given by."""
    folder = tmp_path_factory.mktemp("lie")
    source = make_lying(folder, lie)
    out = folder / "out"
    route = lie["route"]
    stdin = subprocess.DEVNULL
    feeder = None
    if route == "batch":
        arguments = [source, "--out-dir", out, "-j", lie["jobs"]]
    else:
        arguments = [source if route == "single" else "-", folder / "out.png"]
    if lie["form"] == "png":
        arguments.append("--scale=mm")
    if route == "stdin-file":
        stdin = open(source, "rb")
    elif route == "stdin-pipe":
        feeder = subprocess.Popen(["cat", str(source)], stdout=subprocess.PIPE)
        stdin = feeder.stdout
    try:
        status, error, kilobytes, took = measured_run(arguments, stdin, 2 * LYING_SECONDS)
    finally:
        if stdin is not subprocess.DEVNULL:
            stdin.close()
        if feeder is not None:
            feeder.wait()
    event(f"form: {lie['form']}, route: {route}")
    assert took < LYING_SECONDS, (took, error)
    assert kilobytes < LYING_KILOBYTES, (kilobytes, error)
    lines = error.splitlines()
    assert len(lines) == 1 and lines[0].startswith(FAILURE), error
    assert "-" not in "".join(re.findall(r"-\d+ bytes|and -\d+", error)), error
    assert status == (1 if route == "batch" else 2), (status, error)
    assert not (folder / "out.png").exists()
    assert not out.exists() or list(out.iterdir()) == []
    shutil.rmtree(folder)


same_file_routes = st.fixed_dictionaries(
    {
        "form": st.sampled_from(["npy", "png"]),
        "source": st.sampled_from(["path", "stdin", "dev-stdin"]),
        "output": st.sampled_from(
            ["same-name", "hard-link", "symbolic-link", "stdout-appended", "dev-stdout-appended"]
        ),
        "batch_output": st.sampled_from(
            ["hard-link", "symbolic-link", "link-to-other-data", "link-to-a-data-name"]
        ),
        "batch": st.booleans(),
        "jobs": st.sampled_from(["1", "2"]),
    }
)


def same_file_command(route, name):
    """The shell command that leads route's output to the input name (or,
    in a batch, a link of its folder to a file that is no picture)."""
    stem = name.rsplit(".", 1)[0]
    scale = " --scale mm" if name.endswith(".png") else ""
    if route["batch"]:
        link = {
            "hard-link": f"ln {name} out/{stem}.png",
            "symbolic-link": f"ln -s ../{name} out/{stem}.png",
            "link-to-other-data": f"ln -s ../other.npy out/{stem}.png",
            "link-to-a-data-name": f"ln -s ../missing.npy out/{stem}.png",
        }[route["batch_output"]]
        return f"{link} && {{c}} {name} --out-dir out -j {route['jobs']}{scale}"
    source = {"path": name, "stdin": "-", "dev-stdin": "/dev/stdin"}[route["source"]]
    redirect = "" if route["source"] == "path" else f" < {name}"
    made, output = {
        "same-name": ("", name),
        "hard-link": (f"ln {name} h.png && ", "h.png"),
        "symbolic-link": (f"ln -s {name} s.png && ", "s.png"),
        "stdout-appended": ("", "-"),
        "dev-stdout-appended": ("", "/dev/stdout"),
    }[route["output"]]
    if output in ("-", "/dev/stdout"):
        redirect += f" >> {name}"
    return f"{made}{{c}} {source} {output}{scale}{redirect}"


@RUN_SETTINGS
@given(route=same_file_routes)
def test_no_route_replaces_an_input(tmp_path_factory, route):
    """Whatever name, link or redirected standard stream leads an output to
    an input's file (or a batch's output to a file that is no picture), the
    run is refused in one line before anything is written."""
    if route["output"] == "same-name" and route["form"] == "npy" and not route["batch"]:
        route = dict(route, form="png")  # an output name that is no .png is refused for that
    folder = tmp_path_factory.mktemp("routes")
    name = f"in.{route['form']}"
    if route["form"] == "png":
        Image.fromarray(np.full((6, 8), 1000, np.uint16)).save(folder / name)
    else:
        np.save(folder / name, np.full((6, 8), 0.5))
    np.save(folder / "other.npy", np.full((6, 8), 0.25))
    (folder / "out").mkdir()
    before = {p.name: p.read_bytes() for p in folder.iterdir() if p.is_file()}
    command = same_file_command(route, name)
    event(f"route: {command.split('&& ')[-1].format(c='velmora-png')}")
    finished = processes.run(
        command.format(c=COMMAND), shell=True, cwd=folder, capture_output=True, text=True
    )
    lines = finished.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith(FAILURE), (command, finished.stderr)
    assert finished.returncode == 2, (command, finished.stderr)
    for kept, content in before.items():
        assert (folder / kept).read_bytes() == content, (command, kept)
    assert not any(p.name.startswith(TEMPORARY_PREFIX) for p in folder.rglob("*")), command
    shutil.rmtree(folder)
