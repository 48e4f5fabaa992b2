"""Depth frames written as grey PNG pictures through velmora.convert.

    write_png(source, "frame.png", near=0.1, far=100, window_depth=True)
    write_pngs(["run/frame_0000.npy", "run/stack.npy"], "pictures", executor=pool)

A source is a 2-D NumPy array or the path of a .npy file (a 2-D frame of any
floating type, or an (N, H, W) stack of them) or of a raw little-endian
float32 file of the given size. The velmora-png command (velmora_png.cli)
does the same from a shell.
"""

import os
from concurrent.futures import Executor, Future, as_completed
from typing import Callable, Dict, Iterable, List, NamedTuple, Optional, Sequence, Tuple, Union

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

from .errors import FrameError
from .files import check_not_an_input, check_output_name, identities, write_file
from .picturing import Picture, picture
from .reading import NpyHeader, frames_in, read_frames, stack_length
from .scene import SCENE_SIZE, scene
from .settings import Settings, checked_settings

__all__ = ["Frame", "FrameError", "SCENE_SIZE", "scene", "write_png", "write_pngs"]

Source = Union[str, "os.PathLike[str]", "np.ndarray"]
Size = Optional[Tuple[int, int]]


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
    output: Union[str, "os.PathLike[str]"],
    *,
    near: float = 1.0,
    far: float = 20.0,
    window_depth: bool = False,
    flip: bool = False,
    size: Size = None,
) -> Frame:
    """Writes one frame as a grey PNG, with the levels convert gives for near
    and far (clamped to 0..255). window_depth says the values are window
    depth in 0..1 rather than device depth in -1..1; flip turns OpenGL's
    bottom-up rows upright; size is the (width, height) of a raw file.
    Raises FrameError, with a one-line message, for anything it cannot do."""
    settings = checked_settings(near, far, window_depth, flip, size)
    output = os.fspath(output)
    check_output_name(output)
    if isinstance(source, np.ndarray):
        name = "the array"
        frames_in(NpyHeader(source.shape, False, source.dtype), name)
        frame = source
    else:
        name = os.fspath(source)
        check_not_an_input(output, identities([name]))
        frame = read_frames(name, size)
    if frame.ndim != 2:
        raise FrameError(
            f"{name} holds a stack of {len(frame)} frames; write them into a folder "
            "(velmora-png --out-dir DIR, or write_pngs)"
        )
    return write_picture(output, name, picture(frame, settings))


def write_picture(output: str, source: str, drawn: Picture) -> Frame:
    write_file(output, drawn.png)
    return Frame(source, output, drawn.width, drawn.height, drawn.clamped)


def write_pngs(
    sources: Iterable[Union[str, "os.PathLike[str]"]],
    out_dir: Union[str, "os.PathLike[str]"],
    *,
    near: float = 1.0,
    far: float = 20.0,
    window_depth: bool = False,
    flip: bool = False,
    size: Size = None,
    executor: Optional[Executor] = None,
    progress: Optional[Callable[[Frame, int], None]] = None,
) -> List[Frame]:
    """Writes every frame of the source files into out_dir (made if missing):
    run/frame_0007.npy becomes out_dir/frame_0007.png, and frame k of a stack
    run.npy out_dir/run_000k.png. The frames are converted by the executor's
    workers (any concurrent.futures.Executor: a process pool, or Dask's
    Client.get_executor()), or here without one; the pictures are written by
    this process as they arrive. A frame that fails is recorded in its Frame
    and the others are still written; progress is called with each Frame
    and the number of frames in all.
    Raises FrameError before converting anything when the request itself is
    wrong: planes, two sources with one output name, an output that is an
    input."""
    settings = checked_settings(near, far, window_depth, flip, size)
    folder = os.fspath(out_dir)
    jobs, done = plan([os.fspath(source) for source in sources], folder)
    total = len(jobs) + len(done)
    if progress is not None:
        for frame in done:
            progress(frame, total)
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as error:
        raise FrameError(f"cannot make the folder {folder}: {error.strerror}") from None

    def finish(job: Job, result: "Future[Picture]") -> None:
        try:
            frame = write_picture(job.output, job.source, result.result())
        except Exception as error:  # reported with the frame; the others go on
            message = (
                str(error) if isinstance(error, FrameError) else f"{type(error).__name__}: {error}"
            )
            if job.path not in message:
                message = f"{job.source}: {message}"
            frame = Frame(job.source, None, error=message)
        done.append(frame)
        if progress is not None:
            progress(frame, total)

    if executor is None:
        for job in jobs:
            finish(job, run_here(job, settings))
        return done
    futures: Dict["Future[Picture]", Job] = {}
    try:
        for job in jobs:
            futures[executor.submit(render, job, settings)] = job
        for future in as_completed(futures):
            finish(futures[future], future)
    finally:
        for future in futures:
            future.cancel()
    return done


def plan(sources: Sequence[str], folder: str) -> Tuple[List[Job], List[Frame]]:
    """The frames to convert and the output of each, and the sources that
    cannot be looked into."""
    jobs: List[Job] = []
    failed: List[Frame] = []
    for path in sources:
        stem = os.path.splitext(os.path.basename(path))[0]
        try:
            count = stack_length(path)
        except FrameError as error:
            failed.append(Frame(path, None, error=str(error)))
            continue
        if count is None:
            jobs.append(Job(path, None, os.path.join(folder, f"{stem}.png")))
        else:
            digits = max(4, len(str(count - 1)))
            jobs.extend(
                Job(path, k, os.path.join(folder, f"{stem}_{k:0{digits}}.png"))
                for k in range(count)
            )
    inputs = identities(sources)
    writers: Dict[str, Job] = {}
    for job in jobs:
        other = writers.setdefault(os.path.realpath(job.output), job)
        if other is not job:
            raise FrameError(
                f"{other.source} and {job.source} would both be written to {job.output}"
            )
        check_not_an_input(job.output, inputs)
    return jobs, failed


def render(job: Job, settings: Settings) -> Picture:
    """Converts one frame; what an executor's worker runs."""
    frames = read_frames(job.path, settings.size)
    if job.frame is not None:
        return picture(frames[job.frame], settings)
    if frames.ndim != 2:
        raise FrameError(
            f"{job.path} holds a stack of {len(frames)} frames, which is read only "
            "from a regular file"
        )
    return picture(frames, settings)


def run_here(job: Job, settings: Settings) -> "Future[Picture]":
    result: "Future[Picture]" = Future()
    try:
        result.set_result(render(job, settings))
    except Exception as error:
        result.set_exception(error)
    return result
