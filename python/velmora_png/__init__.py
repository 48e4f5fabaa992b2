"""Depth frames written as grey PNG pictures through velmora.convert.

    write_png(source, "frame.png", near=0.1, far=100, window_depth=True)
    write_pngs(["run/frame_0000.npy", "run/stack.npy"], "pictures", executor=pool)

A source is a 2-D NumPy array or the path of a .npy file (a 2-D frame of any
floating type, or an (N, H, W) stack of them) or of a raw little-endian
float32 file of the given size. The velmora-png command (velmora_png.cli)
does the same from a shell.
"""

import contextlib
import functools
import os
from collections import deque
from concurrent.futures import Executor, Future, ThreadPoolExecutor, as_completed
from typing import (
    Any,
    Callable,
    Deque,
    Dict,
    Iterable,
    Iterator,
    List,
    NamedTuple,
    Optional,
    Sequence,
    Tuple,
    Union,
)

try:
    import numpy as np
    import PIL  # noqa: F401
except ImportError as missing:
    # The module itself needs neither; this package is installed with it.
    import sys

    sys.stderr.write(
        f"velmora-png: needs NumPy and Pillow ({missing.name} is missing): "
        "pip install 'velmora[png]'\n"
    )
    raise SystemExit(2) from None

from .files import check_not_an_input, check_output_name, identities, write_file
from .frames import (
    SCENE_SIZE,
    FrameError,
    NpyHeader,
    Picture,
    Settings,
    checked_settings,
    frames_in,
    picture,
    read_frames,
    scene,
    stack_length,
)
from .workers import WorkerFailed, Workers

__all__ = ["Frame", "FrameError", "SCENE_SIZE", "scene", "write_png", "write_pngs"]

Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Source = Union[Path, "np.ndarray"]
Size = Optional[Tuple[int, int]]
Identities = Dict[Tuple[int, int], str]
# Threads that write the pictures of a batch.
WRITERS = 4


class Frame(NamedTuple):
    """What became of one frame: written to output, or failed with error."""

    source: str  # the input's path, with [k] for frame k of a stack
    output: Optional[str]
    width: int = 0
    height: int = 0
    clamped: int = 0  # pixels whose level lay outside 0..255
    error: Optional[str] = None  # one line that names the source


class Job(NamedTuple):
    path: str
    frame: Optional[int]  # the frame of a stack; None for a file of one frame
    output: str

    @property
    def source(self) -> str:
        return self.path if self.frame is None else f"{self.path}[{self.frame}]"


def write_png(
    source: Source,
    output: Path,
    *,
    near: float = 1.0,
    far: float = 20.0,
    window_depth: bool = False,
    flip: bool = False,
    size: Size = None,
    force: bool = False,
) -> Frame:
    """Writes one frame as a grey PNG, with the levels convert gives for near
    and far (clamped to 0..255). window_depth says the values are window
    depth in 0..1 rather than device depth in -1..1; flip turns OpenGL's
    bottom-up rows upright; size is the (width, height) of a raw file; force
    replaces an output that is read-only or has other hard links.
    Raises FrameError, with a one-line message, for anything it cannot do."""
    settings = checked_settings(near, far, window_depth, flip, size)
    output = os.fsdecode(output)
    check_output_name(output)
    if isinstance(source, np.ndarray):
        name = "the array"
        frames_in(NpyHeader(source.shape, False, source.dtype), name)
        frame = source
        inputs = {}
    else:
        name = os.fsdecode(source)
        inputs = identities([name])
        check_not_an_input(output, inputs)
        frame = read_frames(name, size)
    if frame.ndim != 2:
        raise FrameError(
            f"{name} holds a stack of {len(frame)} frames; write them into a folder "
            "(velmora-png --out-dir DIR, or write_pngs)"
        )
    return write_picture(output, name, picture(frame, settings), inputs, force)


def write_picture(
    output: str, source: str, drawn: Picture, inputs: Identities, force: bool
) -> Frame:
    write_file(output, drawn.png, inputs, force)
    return Frame(source, output, drawn.width, drawn.height, drawn.clamped)


def write_pngs(
    sources: Iterable[Path],
    out_dir: Path,
    *,
    near: float = 1.0,
    far: float = 20.0,
    window_depth: bool = False,
    flip: bool = False,
    size: Size = None,
    force: bool = False,
    processes: int = 0,
    executor: Optional[Executor] = None,
    progress: Optional[Callable[[Frame, int], None]] = None,
) -> List[Frame]:
    """Writes every frame of the source files into out_dir (made if missing):
    run/frame_0007.npy becomes out_dir/frame_0007.png, and frame k of a stack
    run.npy out_dir/run_000k.png. The frames are converted here, or by as
    many worker processes of this package's own as processes says (a worker
    that dies fails only its frame), or by an executor's workers (any
    concurrent.futures.Executor: a process pool, or Dask's
    Client.get_executor()), which are given absolute paths; the pictures are
    written by this process as they arrive. A frame that fails is recorded in
    its Frame and the others are still written; progress is called with each
    Frame and the number of frames in all. Returns the Frames in the order of
    the sources.
    Raises FrameError before converting anything when the request itself is
    wrong: planes, two sources with one output name, an output that is an
    input; and TypeError for a single path in place of the sources."""
    settings = checked_settings(near, far, window_depth, flip, size)
    if processes and executor is not None:
        raise TypeError("write_pngs takes processes or an executor, not both")
    folder = os.fsdecode(out_dir)
    paths = source_paths(sources)
    planned = plan(paths, folder)
    jobs = [entry for entry in planned if isinstance(entry, Job)]
    frames: Dict[Job, Frame] = {}
    if progress is not None:
        for entry in planned:
            if isinstance(entry, Frame):
                progress(entry, len(planned))
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as error:
        raise FrameError(f"cannot make the folder {folder}: {error.strerror}") from None
    inputs = identities(paths)
    render_job = functools.partial(render, settings=settings)

    def settle(job: Job, written: "Future[Frame]") -> None:
        try:
            frame = written.result()
        except Exception as error:  # reported with the frame; the others go on
            frame = Frame(job.source, None, error=failure(job, error))
        frames[job] = frame
        if progress is not None:
            progress(frame, len(planned))

    # Pictures are written by threads of their own, which wait on the disk
    # (its fsync above all) while this one takes the next picture; an
    # interrupt lets the writes in progress end, a few at most.
    writing: Deque[Tuple[Job, "Future[Frame]"]] = deque()
    with ThreadPoolExecutor(WRITERS) as writers:
        try:
            with converted(jobs, render_job, processes, executor) as outcomes:
                for index, outcome in outcomes:
                    job = jobs[index]
                    if isinstance(outcome, BaseException):
                        failed: "Future[Frame]" = Future()
                        failed.set_exception(outcome)
                        writing.append((job, failed))
                    else:
                        writing.append(
                            (
                                job,
                                writers.submit(
                                    write_picture, job.output, job.source, outcome, inputs, force
                                ),
                            )
                        )
                    while writing and (writing[0][1].done() or len(writing) > WRITERS):
                        settle(*writing.popleft())
            while writing:
                settle(*writing.popleft())
        finally:
            for _, written in writing:
                written.cancel()
    return [frames[entry] if isinstance(entry, Job) else entry for entry in planned]


def source_paths(sources: Iterable[Path]) -> List[str]:
    """The sources as absolute paths, which mean the same in an executor's
    workers whatever their folder; bytes are paths too."""
    if isinstance(sources, (str, bytes, os.PathLike)):
        raise TypeError(
            f"write_pngs takes a sequence of sources, not the single path {sources!r}; "
            "write_png writes one"
        )
    return [os.path.abspath(os.fsdecode(source)) for source in sources]


def failure(job: Job, error: Exception) -> str:
    """The one line of a frame that failed, naming it."""
    if isinstance(error, MemoryError):
        message = "not enough memory to convert it"
    elif isinstance(error, (FrameError, WorkerFailed)):
        message = str(error)
    else:
        message = f"{type(error).__name__}: {error}"
    message = " ".join(message.split("\n"))
    return message if job.path in message else f"{job.source}: {message}"


@contextlib.contextmanager
def converted(
    jobs: Sequence[Job],
    render_job: Callable[[Job], Picture],
    processes: int,
    executor: Optional[Executor],
) -> Iterator[Iterator[Tuple[int, Any]]]:
    """(index, Picture or the exception) for each job, as each is done."""
    if processes:
        with Workers(processes, render_job) as workers:
            yield workers.results(jobs)
    elif executor is not None:
        futures = {executor.submit(render_job, job): index for index, job in enumerate(jobs)}
        try:
            yield ((futures[future], outcome_of(future)) for future in as_completed(futures))
        finally:
            for future in futures:
                future.cancel()
    else:
        yield ((index, run_here(render_job, job)) for index, job in enumerate(jobs))


def outcome_of(future: "Future[Picture]") -> Any:
    try:
        return future.result()
    except Exception as error:
        return error


def run_here(render_job: Callable[[Job], Picture], job: Job) -> Any:
    try:
        return render_job(job)
    except Exception as error:
        return error


def plan(sources: Sequence[str], folder: str) -> List[Union[Job, Frame]]:
    """The frames to convert and the output of each, and the sources that
    cannot be looked into, in the order of the sources."""
    planned: List[Union[Job, Frame]] = []
    for path in sources:
        stem = os.path.splitext(os.path.basename(path))[0]
        try:
            count = stack_length(path)
        except FrameError as error:
            planned.append(Frame(path, None, error=str(error)))
            continue
        if count is None:
            planned.append(Job(path, None, os.path.join(folder, f"{stem}.png")))
        else:
            digits = max(4, len(str(count - 1)))
            planned.extend(
                Job(path, k, os.path.join(folder, f"{stem}_{k:0{digits}}.png"))
                for k in range(count)
            )
    inputs = identities(sources)
    writers: Dict[str, Job] = {}
    for job in planned:
        if not isinstance(job, Job):
            continue
        other = writers.setdefault(os.path.realpath(job.output), job)
        if other is not job:
            raise FrameError(
                f"{other.source} and {job.source} would both be written to {job.output}"
            )
        check_not_an_input(job.output, inputs)
    return planned


def render(job: Job, settings: Settings) -> Picture:
    """Converts one frame; what a worker runs."""
    frames = read_frames(job.path, settings.size, job.frame)
    if frames.ndim != 2:
        raise FrameError(
            f"{job.path} holds a stack of {len(frames)} frames, which is read only "
            "from a regular file"
        )
    return picture(frames, settings)
