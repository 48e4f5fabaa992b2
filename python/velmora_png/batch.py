"""A batch: every frame of many inputs written into a folder. Planning names
each frame's output and refuses a request that cannot be carried out;
converting turns frames into pictures, here, on this package's worker
processes or on an executor's; executing writes the pictures as they
arrive, on threads of their own, and records what became of each frame."""

import contextlib
import functools
import glob
import os
from collections import deque
from concurrent.futures import FIRST_COMPLETED, Executor, Future, ThreadPoolExecutor, wait
from typing import (
    Any,
    Callable,
    ContextManager,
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

import numpy as np

from .errors import FrameError, WorkerFailed
from .files import (
    PNG_SUFFIXES,
    Identities,
    Path,
    check_link_target,
    check_not_an_input,
    identities,
    write_file,
)
from .outcomes import Frame, framed
from .picturing import Picture, picture, range_distances
from .reading import check_not_a_folder, read_frames, stack_length
from .run_range import Ends, Extent, extent_of, run_ends
from .settings import Settings, shown
from .workers import Workers

# Threads that write the pictures of a batch.
WRITERS = 4
# How long a batch waits for the next picture of its workers or executor
# before it reports the pictures written meanwhile, in seconds.
REPORT_INTERVAL = 0.05
# What a conversion gives: a job's index, and its Picture or the exception
# that it raised; None when none was done for a while.
Converted = Optional[Tuple[int, Any]]
Progress = Callable[[Frame, int], None]


class Job(NamedTuple):
    path: str
    frame: Optional[int]  # the frame of a stack; None for a file of one frame
    output: str

    @property
    def source(self) -> str:
        return self.path if self.frame is None else f"{self.path}[{self.frame}]"


def write_batch(
    paths: List[str],
    folder: str,
    settings: Settings,
    processes: int,
    executor: Optional[Executor],
    progress: Optional[Progress],
) -> List[Frame]:
    """write_pngs' work, once its arguments are checked: the Frames of the
    sources' frames, in their order."""
    planned = plan(paths, folder, settings.array, settings.suffixes)
    jobs = [entry for entry in planned if isinstance(entry, Job)]
    done: Dict[Job, Frame] = {}
    if progress is not None:
        for entry in planned:
            if isinstance(entry, Frame):
                progress(entry, len(planned))
    make_folder(folder)

    def settle(job: Job, written: "Future[Frame]") -> None:
        try:
            frame = written.result()
        except Exception as error:  # reported with the frame; the others go on
            frame = Frame(job.source, None, error=failure(job, error))
        done[job] = frame
        if progress is not None:
            progress(frame, len(planned))

    run = None
    rule = settings.range_rule
    if rule is not None and rule.whole_run and jobs:
        run, unsurveyed = run_range_of(jobs, settings, processes, executor)
        for index, error in unsurveyed.items():
            settle_failed(jobs[index], error, settle)
        jobs = [job for index, job in enumerate(jobs) if index not in unsurveyed]
    render_job = functools.partial(render, settings=settings, run=run)
    conversions = converted(jobs, render_job, processes, executor)
    write_converted(jobs, conversions, identities(paths), settings.force, settle)
    return [done[entry] if isinstance(entry, Job) else entry for entry in planned]


def run_range_of(
    jobs: Sequence[Job], settings: Settings, processes: int, executor: Optional[Executor]
) -> Tuple[Optional[Ends], Dict[int, BaseException]]:
    """The first pass of a run whose frames share one range: each frame's
    extent, found where its picture will be drawn, and the run's range of
    them; and the frames that could not be surveyed, which are not drawn,
    since the range would not have counted them."""
    rule = settings.range_rule
    assert rule is not None
    survey_job = functools.partial(extent, settings=settings)
    extents = []
    failed: Dict[int, BaseException] = {}
    with converted(jobs, survey_job, processes, executor) as outcomes:
        for outcome in outcomes:
            if outcome is None:
                continue
            index, found = outcome
            if isinstance(found, BaseException):
                failed[index] = found
            else:
                extents.append(found)
    return run_ends(extents, rule), failed


def settle_failed(
    job: Job, error: BaseException, settle: Callable[[Job, "Future[Frame]"], None]
) -> None:
    failed: "Future[Frame]" = Future()
    failed.set_exception(error)
    settle(job, failed)


def make_folder(folder: str) -> None:
    try:
        os.makedirs(folder, exist_ok=True)
    except FileExistsError:  # a file, or a link that leads nowhere
        raise FrameError(
            f"the output folder {folder} is there and is not a folder; name a folder, "
            "or one to make"
        ) from None
    except OSError as error:
        raise FrameError(f"cannot make the folder {folder}: {error.strerror}") from None


def write_converted(
    jobs: Sequence[Job],
    conversions: ContextManager[Iterator[Converted]],
    inputs: Identities,
    force: bool,
    settle: Callable[[Job, "Future[Frame]"], None],
) -> None:
    """Writes each picture as its conversion ends and settles each job, in
    the order they were converted. Pictures are written by threads of their
    own, which wait on the disk (its fsync above all) while this one takes
    the next picture; an interrupt lets the writes in progress end, a few
    at most."""
    writing: Deque[Tuple[Job, "Future[Frame]"]] = deque()
    with ThreadPoolExecutor(WRITERS) as writers:
        try:
            with conversions as outcomes:
                # None: none yet, and the writes that ended are reported meanwhile.
                for outcome in outcomes:
                    if outcome is not None:
                        job = jobs[outcome[0]]
                        writing.append((job, writes(writers, job, outcome[1], inputs, force)))
                    while writing and (writing[0][1].done() or len(writing) > WRITERS):
                        settle(*writing.popleft())
            while writing:
                settle(*writing.popleft())
        finally:
            for _, written in writing:
                written.cancel()


def writes(
    writers: Executor, job: Job, converted: Any, inputs: Identities, force: bool
) -> "Future[Frame]":
    """The write of a job's picture, or its failure to convert."""
    if isinstance(converted, BaseException):
        failed: "Future[Frame]" = Future()
        failed.set_exception(converted)
        return failed
    return writers.submit(write_picture, job.output, job.source, converted, inputs, force)


def write_picture(
    output: str, source: str, drawn: Picture, inputs: Identities, force: bool
) -> Frame:
    write_file(output, drawn.png, inputs, force)
    return framed(source, output, drawn)


def source_paths(sources: Iterable[Path]) -> List[str]:
    """The sources as absolute paths, which mean the same in an executor's
    workers whatever their folder; bytes are paths too."""
    if isinstance(sources, (str, bytes, os.PathLike)):
        raise TypeError(
            f"write_pngs takes a sequence of sources, not the single path {sources!r}; "
            "write_png writes one"
        )
    paths = list(sources)
    for source in paths:
        if not isinstance(source, (str, bytes, os.PathLike)):
            raise FrameError(f"write_pngs takes the paths of files, not {shown(source)}")
        check_names_frames(os.fsdecode(source))
    return [os.path.abspath(os.fsdecode(source)) for source in paths]


def check_names_frames(source: str) -> None:
    """Refuses, before any folder is made, a source that names no frame file:
    a folder, or a pattern the shell passed on because nothing matched it."""
    check_not_a_folder(source)
    if glob.has_magic(source) and not os.path.lexists(source):
        raise FrameError(
            f"{source} matches no file: no frame to convert; check the folder and the pattern"
        )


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
    render_job: Callable[[Job], Any],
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
    sources: Sequence[str],
    folder: str,
    array: Optional[str] = None,
    suffixes: Tuple[str, ...] = PNG_SUFFIXES,
) -> List[Union[Job, Frame]]:
    """The frames to convert and the output of each, named with the first
    of suffixes, and the sources that cannot be looked into, in the order of
    the sources."""
    suffix = suffixes[0]
    planned: List[Union[Job, Frame]] = []
    for path in sources:
        stem = os.path.splitext(os.path.basename(path))[0]
        try:
            count = stack_length(path, array)
        except FrameError as error:
            planned.append(Frame(path, None, error=str(error)))
            continue
        if count is None:
            planned.append(Job(path, None, os.path.join(folder, stem + suffix)))
        else:
            digits = max(4, len(str(count - 1)))
            planned.extend(
                Job(path, k, os.path.join(folder, f"{stem}_{k:0{digits}}{suffix}"))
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
        check_link_target(job.output, suffixes)
    return planned


def job_frame(job: Job, settings: Settings) -> "np.ndarray":
    depth = read_frames(job.path, settings.size, settings.array, job.frame)
    if depth.ndim != 2:
        raise FrameError(
            f"{job.path} holds a stack of {len(depth)} frames, which is read only "
            "from a regular file"
        )
    return depth


def render(job: Job, settings: Settings, run: Optional[Ends] = None) -> Picture:
    """Converts one frame; what a worker runs."""
    return picture(job_frame(job, settings), settings, job.source, run)


def extent(job: Job, settings: Settings) -> Extent:
    """What one frame gives towards its run's range; what a worker runs in
    the first pass."""
    assert settings.range_rule is not None
    z = range_distances(job_frame(job, settings), settings, job.source)
    return extent_of(z, settings.range_rule)
