"""Depth frames written as grey PNG pictures through velmora.convert.

    write_png(source, "frame.png", near=0.1, far=100)
    write_png(distances, "frame.png", depth="linear", far=100, display_range="auto")
    write_pngs(["run/frame_0000.npy", "run/stack.npy"], "pictures", executor=pool)

A source is a NumPy array, a binary stream or the path of a file: a .npy
file of a frame of any floating type ((H, W) or (H, W, 1)) or of a stack of
them ((N, H, W) or (N, H, W, 1)), an array of a .npz archive, a raw
little-endian float32 frame of the given size, or a 16-bit grey PNG of
depth in fixed units (with scale). Its values are window depth in 0..1
unless depth names another of the kinds of velmora_png.depth_kinds.
The velmora-png command (velmora_png.cli) does the same from a shell.
"""

import contextlib
import functools
import os
import sys
from collections import deque
from concurrent.futures import FIRST_COMPLETED, Executor, Future, ThreadPoolExecutor, wait
from typing import (
    Any,
    BinaryIO,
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
    raise ImportError(
        f"velmora_png needs NumPy and Pillow ({missing.name} is missing): "
        "pip install 'velmora[png]'",
        name=missing.name,
    ) from missing

from .depth_kinds import described
from .errors import FrameError
from .files import check_not_an_input, check_output_name, identities, write_file
from .picturing import Picture, picture
from .reading import (
    NpyHeader,
    frames_in,
    read_frames,
    read_source,
    stack_length,
    without_channel_axis,
)
from .scene import SCENE_SIZE, scene
from .settings import Settings, with_overrides
from .workers import WorkerFailed, Workers

__all__ = ["Frame", "FrameError", "SCENE_SIZE", "Settings", "scene", "write_png", "write_pngs"]

Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Source = Union[Path, "np.ndarray", BinaryIO]
Output = Union[Path, BinaryIO]
Identities = Dict[Tuple[int, int], str]
# Threads that write the pictures of a batch.
WRITERS = 4
# How long a batch waits for the next picture of its workers or executor
# before it reports the pictures written meanwhile, in seconds.
REPORT_INTERVAL = 0.05


class Frame(NamedTuple):
    """What became of one frame: written to output, or failed with error."""

    source: str  # the input's path, with [k] for frame k of a stack
    output: Optional[str]
    width: int = 0
    height: int = 0
    clamped: int = 0  # finite depths whose level lay outside 0..255 (0..65535)
    error: Optional[str] = None  # one line that names the source
    no_data: int = 0  # pixels without a depth: NaN, infinite, 0 in fixed units


class Job(NamedTuple):
    path: str
    frame: Optional[int]  # the frame of a stack; None for a file of one frame
    output: str

    @property
    def source(self) -> str:
        return self.path if self.frame is None else f"{self.path}[{self.frame}]"


def write_png(
    source: Source, output: Output, settings: Optional[Settings] = None, **overrides: Any
) -> Frame:
    """Writes one frame as a grey PNG, as settings (a Settings) and the
    keywords that override its fields say: near=1, far=20, depth, flip,
    size, no_data=0, display_range, bits=8, array, scale, colour_map and
    force, which Settings describes. depth names the kind of its values:
    {kinds} (velmora_png.depth_kinds says what each holds), window depth by
    default; a frame whose values do not fit the kind is refused. A scale
    gives linear depth in fixed units, so many a unit of far: "mm" or 1000
    for millimetres and metres, as 16-bit PNGs and uint16 arrays hold it,
    which need one. The kinds convert draws get the levels convert gives for
    near and far, the others trunc(255 * z / far) of their distance z, all
    clamped to 0..255; display_range ("auto", or the distances drawn black
    and white) spreads another range over them, bits=16 gives 0..65535,
    colour_map names a matplotlib map to draw the levels through (a palette
    PNG whose indices are the levels). Pixels without depth (NaN, infinite,
    0 in fixed units, the no-data value of the kind: 1 of infinite depth)
    get the level no_data. flip turns OpenGL's bottom-up rows upright; size
    is the (width, height) of a raw file; array names the array of a .npz
    archive. A 16-bit grey PNG is read as depth in fixed units. A binary
    stream may be the source (a .npy, raw or PNG frame read from it) or the
    output (the PNG written into it); a path may be str or bytes. force
    replaces an output that is read-only or has other hard links.
    Raises FrameError, with a one-line message, for anything it cannot do."""
    settings = with_overrides(settings, overrides, "write_png")
    size, array, force = settings.size, settings.array, settings.force
    path = None if hasattr(output, "write") else os.fsdecode(output)  # type: ignore[arg-type]
    if path is not None:
        check_output_name(path)
    inputs: Identities = {}
    if isinstance(source, np.ndarray):
        name = "the array"
        frames_in(NpyHeader(source.shape, False, source.dtype), name)
        frames = without_channel_axis(source)
    elif hasattr(source, "read"):
        name = stream_name(source, sys.stdin, "standard input")
        frames = read_source(source, name, size, array)  # type: ignore[arg-type]
    else:
        name = os.fsdecode(source)  # type: ignore[arg-type]
        inputs = identities([name])
        if path is not None:
            check_not_an_input(path, inputs)
        frames = read_frames(name, size, array)
    if frames.ndim == 3 and len(frames) == 1:
        frames = frames[0]
    if frames.ndim != 2:
        raise FrameError(
            f"{name} holds a stack of {len(frames)} frames; write them into a folder "
            "(velmora-png --out-dir DIR, or write_pngs)"
        )
    if path is None:
        drawn = picture(frames, settings, name)
        written = stream_name(output, sys.stdout, "standard output")
        try:
            output.write(drawn.png)  # type: ignore[union-attr]
            output.flush()  # type: ignore[union-attr]
        except OSError as error:
            if isinstance(error, BrokenPipeError) and written == "standard output":
                raise  # its reader has gone, as print finds it: no fault of the frame
            raise FrameError(f"cannot write {written}: {error.strerror or error}") from None
        return framed(name, written, drawn)
    return write_picture(path, name, picture(frames, settings, name), inputs, force)


write_png.__doc__ = described(write_png.__doc__ or "")


def stream_name(stream: object, standard: object, name: str) -> str:
    if stream is standard or stream is getattr(standard, "buffer", None):
        return name
    return f"the stream {getattr(stream, 'name', '')}".rstrip()


def framed(source: str, output: str, drawn: Picture) -> Frame:
    return Frame(source, output, drawn.width, drawn.height, drawn.clamped, no_data=drawn.no_data)


def write_picture(
    output: str, source: str, drawn: Picture, inputs: Identities, force: bool
) -> Frame:
    write_file(output, drawn.png, inputs, force)
    return framed(source, output, drawn)


def write_pngs(
    sources: Iterable[Path],
    out_dir: Path,
    settings: Optional[Settings] = None,
    *,
    processes: int = 0,
    executor: Optional[Executor] = None,
    progress: Optional[Callable[[Frame, int], None]] = None,
    **overrides: Any,
) -> List[Frame]:
    """Writes every frame of the source files into out_dir (made if missing):
    run/frame_0007.npy becomes out_dir/frame_0007.png, and frame k of a stack
    run.npy out_dir/run_000k.png, each drawn as write_png draws it with the
    same settings and keywords. The
    frames are converted here, or by as many worker processes of this
    package's own as processes says (a worker that dies fails only its
    frame), or by an executor's workers (any concurrent.futures.Executor: a
    process pool, or Dask's Client.get_executor()), which are given absolute
    paths; the pictures are written by this process as they arrive. A frame
    that fails is recorded in its Frame and the others are still written;
    progress is called with each Frame and the number of frames in all.
    Returns the Frames in the order of the sources.
    Raises FrameError before converting anything when the request itself is
    wrong: planes, two sources with one output name, an output that is an
    input; and TypeError for a single path in place of the sources."""
    settings = with_overrides(settings, overrides, "write_pngs")
    array, force = settings.array, settings.force
    if processes and executor is not None:
        raise TypeError("write_pngs takes processes or an executor, not both")
    folder = os.fsdecode(out_dir)
    paths = source_paths(sources)
    planned = plan(paths, folder, array)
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
                for converted_job in outcomes:
                    if converted_job is None:
                        pass  # none yet: the writes that ended are reported meanwhile
                    elif isinstance(converted_job[1], BaseException):
                        failed: "Future[Frame]" = Future()
                        failed.set_exception(converted_job[1])
                        writing.append((jobs[converted_job[0]], failed))
                    else:
                        job = jobs[converted_job[0]]
                        writing.append(
                            (
                                job,
                                writers.submit(
                                    write_picture,
                                    job.output,
                                    job.source,
                                    converted_job[1],
                                    inputs,
                                    force,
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
) -> Iterator[Iterator[Optional[Tuple[int, Any]]]]:
    """(index, Picture or the exception) for each job, as each is done, and
    None as well whenever none is done for a while, so that the pictures
    written meanwhile are reported without waiting for the next conversion."""
    if processes:
        with Workers(processes, render_job) as workers:
            yield workers.results(jobs, REPORT_INTERVAL)
    elif executor is not None:
        futures = {executor.submit(render_job, job): index for index, job in enumerate(jobs)}
        try:
            yield executed(futures)
        finally:
            for future in futures:
                future.cancel()
    else:
        yield ((index, run_here(render_job, job)) for index, job in enumerate(jobs))


def executed(futures: Dict["Future[Picture]", int]) -> Iterator[Optional[Tuple[int, Any]]]:
    pending = set(futures)
    while pending:
        done, pending = wait(pending, timeout=REPORT_INTERVAL, return_when=FIRST_COMPLETED)
        if not done:
            yield None
        for future in done:
            yield futures[future], outcome_of(future)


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


def plan(
    sources: Sequence[str], folder: str, array: Optional[str] = None
) -> List[Union[Job, Frame]]:
    """The frames to convert and the output of each, and the sources that
    cannot be looked into, in the order of the sources."""
    planned: List[Union[Job, Frame]] = []
    for path in sources:
        stem = os.path.splitext(os.path.basename(path))[0]
        try:
            count = stack_length(path, array)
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
    frames = read_frames(job.path, settings.size, settings.array, job.frame)
    if frames.ndim != 2:
        raise FrameError(
            f"{job.path} holds a stack of {len(frames)} frames, which is read only "
            "from a regular file"
        )
    return picture(frames, settings, job.source)
