"""A worker process's side of the pool of workers.py: its life after the
fork, reading a task's index from its pipe and writing back the answer,
framed by its length, until the pipe closes or the parent dies.
"""

import ctypes
import os
import pickle
import signal
import struct
from typing import Any, BinaryIO, Callable, Iterable, Optional, Sequence

from .errors import WorkerFailed
from .files import write_all

# The frame of every message on the pipes: its length, then its bytes.
LENGTH = struct.Struct("<Q")
PR_SET_PDEATHSIG = 1


def serve(
    parent: int,
    work: Callable[[Any], Any],
    tasks: Sequence[Any],
    task_read: int,
    answer_write: int,
    mask: Iterable[int],
) -> None:
    """A worker's life: a task index in, its answer out, until the pipe
    closes or the parent dies."""
    die_with_parent()
    if os.getppid() != parent:
        # unreachable: only a parent that dies between the fork and the prctl leaves
        # the worker to another before it asked for the signal, a race no test can time
        return
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    for signum in (signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(signum) is not signal.SIG_IGN:
            signal.signal(signum, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_SETMASK, mask)
    with open(task_read, "rb", buffering=0) as incoming:
        while True:
            header = read_whole(incoming, LENGTH.size)
            if header is None:
                return
            (index,) = LENGTH.unpack(header)
            try:
                answer = pickle.dumps(work(tasks[index]), protocol=-1)
            except Exception as error:  # the task's own failure, which the parent reports
                answer = pickle.dumps(sendable(error), protocol=-1)
            write_all(answer_write, LENGTH.pack(len(answer)) + answer)


def die_with_parent() -> None:
    """Asks Linux to send SIGKILL when the parent dies; elsewhere a worker
    ends when its pipe closes."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    except (OSError, AttributeError):
        pass


def sendable(error: Exception) -> Exception:
    """The error itself, or its text where it cannot be pickled."""
    try:
        pickle.loads(pickle.dumps(error, protocol=-1))
    except Exception:
        return WorkerFailed(f"{type(error).__name__}: {error}")
    return error


def read_whole(stream: BinaryIO, count: int) -> Optional[bytes]:
    """count bytes, read in as many reads as it takes; None at the end of
    the stream, where a task's index would be cut short."""
    data = b""
    while len(data) < count:
        chunk = stream.read(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data
