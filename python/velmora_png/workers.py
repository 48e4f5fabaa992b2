"""Worker processes that convert the frames of a batch, with a pipe each way.

A worker is forked from the caller and converts one frame at a time: the
parent sends the frame's index in the batch, the worker answers with the
picture or a one-line error. The parent only reads what a worker has sent
when there is something to read, so that a worker that dies half-way
through an answer is seen as dead (end of file on its pipe) and never waited
for; its frame fails with the cause, and a fresh worker takes the frames
still to do. Workers die with their parent (a parent-death signal), and
stop when their pipe closes. This is the parent's side, the pool; a
worker's own loop is worker_loop.py's.
"""

import os
import pickle
import selectors
import signal
import time
import warnings
from collections import deque
from typing import Any, Callable, Deque, Dict, Iterator, List, Optional, Sequence, Set, Tuple

from .errors import WorkerFailed
from .files import write_all
from .stopping import STOP_SIGNALS
from .worker_loop import LENGTH, serve

READ_CHUNK = 1 << 20
# Tasks a worker holds at once: one, so that no frame waits behind a slow
# one (an input that is a FIFO) while another worker is idle; a second one
# measured no faster.
AHEAD = 1
# How long the workers of a stopped batch have to be reaped once killed;
# one stuck in the kernel (a hung file system) is left to end on its own.
REAP_SECONDS = 1.0


class Worker:
    def __init__(self, pid: int, tasks: int, answers: int) -> None:
        self.pid, self.tasks, self.answers = pid, tasks, answers
        self.queue: Deque[int] = deque()  # the tasks it has, the first in progress
        self.received = bytearray()
        self.open = {tasks, answers}  # its pipes' descriptors not yet closed


class Workers:
    """Up to count worker processes that run work(tasks[i]) for a batch.

    work returns a picklable result or raises an Exception, which is the
    task's outcome. In a worker SIGINT is ignored, as the parent stops the
    batch for the whole process group, and SIGTERM and SIGHUP end it, unless
    the parent ignores them."""

    def __init__(self, count: int, work: Callable[[Any], Any]) -> None:
        self.count, self.work = count, work
        self.workers: Dict[int, Worker] = {}  # by the descriptor of its answers
        self.children: Set[int] = set()  # the process ids not yet reaped
        self.selector = selectors.DefaultSelector()

    def __enter__(self) -> "Workers":
        return self

    def __exit__(self, kind, error, trace) -> None:
        # After an interrupt or an error the work in progress is abandoned:
        # the workers write nothing, so nothing is lost.
        self.stop(kill=kind is not None)

    def results(
        self, tasks: Sequence[Any], quiet: Optional[float] = None
    ) -> Iterator[Optional[Tuple[int, Any]]]:
        """(index, result or WorkerFailed) for every task, as they finish;
        None as well after each quiet seconds without an answer, if given,
        so that the caller may report what it finished meanwhile."""
        waiting: Deque[int] = deque(range(len(tasks)))
        while waiting or self.workers:
            while waiting and len(self.workers) < min(self.count, len(waiting) + self.busy()):
                try:
                    self.start(tasks)
                except OSError as error:
                    if self.workers:
                        break  # the running workers take the rest
                    index = waiting.popleft()
                    yield index, WorkerFailed(f"cannot start a worker: {error.strerror}")
            for worker in list(self.workers.values()):
                while waiting and len(worker.queue) < AHEAD:
                    self.hand(worker, waiting.popleft())
                if not worker.queue:
                    # Idle with nothing left to do: it ends at its end of
                    # file, and is reaped when the batch ends.
                    self.forget(worker)
            if not self.workers:
                continue
            ready = self.selector.select(quiet)
            if not ready:
                yield None
            for key, _ in ready:
                worker = self.workers[key.fd]
                finished = self.receive(worker)
                if finished is None:
                    # Dead: the task it was on fails, the others go to the
                    # workers that live.
                    status = self.bury(worker)
                    if worker.queue:
                        yield worker.queue.popleft(), WorkerFailed(f"its worker {death(status)}")
                        waiting.extendleft(reversed(worker.queue))
                    continue
                for index, result in finished:
                    if waiting and worker.answers in self.workers:
                        self.hand(worker, waiting.popleft())
                    yield index, result

    def busy(self) -> int:
        return sum(len(worker.queue) for worker in self.workers.values())

    def start(self, tasks: Sequence[Any]) -> None:
        task_read, task_write = os.pipe()
        try:
            answer_read, answer_write = os.pipe()
        except OSError:
            os.close(task_read)
            os.close(task_write)
            raise
        parent = os.getpid()
        # A stop signal waits until the worker is on the books, or until the
        # new worker has its own dispositions: neither may run the other's code.
        blocked = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
        try:
            try:
                pid, warned = fork()
            except OSError:
                for descriptor in (task_read, task_write, answer_read, answer_write):
                    os.close(descriptor)
                raise
            if pid == 0:
                try:
                    os.close(task_write)
                    os.close(answer_read)
                    for worker in self.workers.values():
                        os.close(worker.tasks)
                        os.close(worker.answers)
                    serve(parent, self.work, tasks, task_read, answer_write, blocked)
                finally:
                    os._exit(0)
            self.children.add(pid)
            os.close(task_read)
            os.close(answer_write)
            worker = Worker(pid, task_write, answer_read)
            self.workers[answer_read] = worker
            self.selector.register(answer_read, selectors.EVENT_READ)
            for warning in warned:
                warnings.warn_explicit(
                    warning.message,
                    warning.category,
                    warning.filename,
                    warning.lineno,
                    module=__name__,
                    registry=globals().setdefault("__warningregistry__", {}),
                )
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, blocked)

    def hand(self, worker: Worker, index: int) -> None:
        worker.queue.append(index)
        try:
            write_all(worker.tasks, LENGTH.pack(index))
        except OSError:
            pass  # it died; its end of file says so

    def receive(self, worker: Worker) -> Optional[List[Tuple[int, Any]]]:
        """The tasks whose answers are now whole, with their results; None
        for a worker at end of file, which has died."""
        try:
            chunk = os.read(worker.answers, READ_CHUNK)
        except OSError:
            chunk = b""
        if not chunk:
            return None
        worker.received += chunk
        finished = []
        while len(worker.received) >= LENGTH.size:
            (length,) = LENGTH.unpack_from(worker.received)
            if len(worker.received) < LENGTH.size + length:
                break
            answer = bytes(worker.received[LENGTH.size : LENGTH.size + length])
            del worker.received[: LENGTH.size + length]
            finished.append((worker.queue.popleft(), pickle.loads(answer)))
        return finished

    def bury(self, worker: Worker) -> Optional[int]:
        """Closes a dead worker's pipes and reaps it; its wait status."""
        self.forget(worker)
        status = reap(worker.pid, block=True)
        self.children.discard(worker.pid)
        return status

    def forget(self, worker: Worker) -> None:
        """Closes the worker's pipes. An interrupt may come anywhere, and a
        second call finishes what the first began: a descriptor is struck
        off before it is closed, so that none is closed twice."""
        self.workers.pop(worker.answers, None)
        if worker.answers in self.selector.get_map():
            self.selector.unregister(worker.answers)
        for descriptor in (worker.tasks, worker.answers):
            if descriptor in worker.open:
                worker.open.discard(descriptor)
                os.close(descriptor)

    def stop(self, kill: bool) -> None:
        """Ends the workers (with SIGKILL, when the batch is abandoned) and
        reaps them, waiting a bounded time for those that linger."""
        for worker in list(self.workers.values()):
            self.forget(worker)
        if kill:
            for pid in self.children:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        deadline = time.monotonic() + REAP_SECONDS
        for pid in list(self.children):
            while reap(pid, block=False) is None and time.monotonic() < deadline:
                time.sleep(0.005)
            self.children.discard(pid)
        self.selector.close()


def fork() -> Tuple[int, List[warnings.WarningMessage]]:
    """os.fork(), and the warnings it gave, for the parent to give once the
    child is on its books. From Python 3.15 on os.fork() raises a warning
    that a filter makes an error (a fork while threads run) in the parent,
    after the child has started: the parent, without its process id, could
    neither end nor reap it, and its pipes would stay open. The record is
    the process's for that moment: a warning another thread gives then is
    given again by the parent too."""
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        pid = os.fork()
    return pid, warned


def reap(pid: int, block: bool) -> Optional[int]:
    """The wait status of a finished child, None while it runs, and -1 for
    one already reaped."""
    try:
        found, status = os.waitpid(pid, 0 if block else os.WNOHANG)
    except ChildProcessError:
        return -1
    return status if found else None


def death(status: Optional[int]) -> str:
    if status is not None and status >= 0 and os.WIFSIGNALED(status):
        return f"was killed by {signal.Signals(os.WTERMSIG(status)).name}"
    if status is not None and status >= 0 and os.WIFEXITED(status):
        return f"ended with status {os.WEXITSTATUS(status)}"
    return "ended without an answer"
