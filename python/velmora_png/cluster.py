"""A Dask cluster that converts the frames of velmora-png --dask.

The workers read the inputs by their absolute paths and need velmora and
velmora_png installed; the calling process writes every picture, so that
the rules of writing and of stopping are those of a local run. Dask runs a
frame again on another worker when its worker dies; a cluster left without
any worker for WORKERLESS_SECONDS fails the frames not yet converted.
"""

import asyncio
import importlib.util
import logging
import os
import tempfile
import threading
import time
from concurrent.futures import Executor, Future, InvalidStateError
from contextlib import contextmanager
from typing import Any, Callable, Dict, Iterator, Optional

from .errors import FrameError, WorkerFailed

LOCAL = "local"
# How long a stopping run waits for the cluster to let go; it leaves a
# remote cluster running, and kills a local one.
CLOSE_SECONDS = 1.5
CONNECT_SECONDS = 10
# How long a cluster may be without a worker before the frames not yet
# converted fail: a worker that dies is replaced within seconds where it is
# replaced at all (a nanny restarts it, a deployment starts another).
WORKERLESS_SECONDS = 30
# How often the cluster's workers are counted, and how long the scheduler
# may take to answer: one that does not counts as one without workers.
COUNT_SECONDS = 1.0
ASK_SECONDS = 5.0
# The schemes of Dask's connections between processes (inproc:// is within
# one process), and what a scheme needs besides Dask.
SCHEMES = ("tcp", "tls", "ws", "wss", "ucx")
NEEDED_MODULES = {"ucx": ("ucp", "UCX-Py")}
FORMS = "give local, HOST:PORT or SCHEME://HOST:PORT, SCHEME tcp, tls, ws, wss or ucx"


def address_fault(scheduler: str) -> Optional[str]:
    """What makes the address no scheduler's, read as Dask reads it (tcp://
    when no scheme is given), or None."""
    scheme, _, location = scheduler.rpartition("://")
    if scheme and scheme not in SCHEMES:
        return f"Dask connects by no scheme {scheme}://"
    host, colon, port = location.rpartition(":")
    if not colon:
        return "no port"
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    elif ":" in host:
        return "an IPv6 host is written in brackets, [::1]:8786"
    if not host or host != host.strip():
        return "no host" if not host.strip() else "spaces around the host"
    if not (port.isdigit() and port.isascii() and 0 < int(port) < 2**16):
        return f"the port {port!r} is not a number from 1 to 65535"
    return None


def check_address(distributed: Any, scheduler: str) -> None:
    """Refuses an address that is no scheduler's, without the network."""
    fault = address_fault(scheduler)
    if fault is not None:
        raise FrameError(f"--dask {scheduler!r} is no scheduler's address: {fault}; {FORMS}")
    scheme = scheduler.rpartition("://")[0] or "tcp"
    if scheme in NEEDED_MODULES:
        module, name = NEEDED_MODULES[scheme]
        if importlib.util.find_spec(module) is None:
            raise FrameError(f"--dask {scheduler}: {scheme}:// needs {name}")
    if (
        scheme == "tls"
        and distributed.Security().get_connection_args("client")["ssl_context"] is None
    ):
        raise FrameError(
            f"--dask {scheduler}: tls:// needs Dask's TLS settings (distributed.comm.tls: the "
            "certificate authority, the client's certificate and key)"
        )


@contextmanager
def dask_executor(scheduler: str, workers: int) -> Iterator[Executor]:
    """An executor on the cluster whose scheduler is at the address, or on
    a local cluster of that many worker processes for "local"."""
    try:
        import distributed
    except ImportError:
        raise FrameError(
            "--dask needs Dask's distributed package (pip install distributed, "
            "or apt-get install python3-distributed)"
        ) from None
    if scheduler != LOCAL:
        check_address(distributed, scheduler)
    # Dask's own notes (a worker lost, a connection closed, and Tornado's
    # about the futures a stopped run cancels) would break the rule of one
    # line per failure; what fails a frame is reported with it.
    # Dask gives some of them levels of their own; its client's loop
    # reports through asyncio's a task that a lost scheduler cut short; and
    # concurrent.futures reports Dask's callback of a future cancelled while
    # the client closes, which cannot tell the scheduler any more.
    quiet = ("distributed", "tornado", "asyncio", "concurrent")
    for name in [*quiet, *logging.root.manager.loggerDict]:
        if name.split(".")[0] in quiet:
            logging.getLogger(name).setLevel(logging.CRITICAL)
    cluster = None
    # A local cluster's workers keep their files in a folder of the run's
    # own, where no other cluster's stale locks are found and reported, and
    # its dashboard takes a free port, which another cluster's cannot hold.
    space = tempfile.TemporaryDirectory(prefix="velmora-png-dask-")
    try:
        if scheduler == LOCAL:
            quiet_resource_tracker()
            cluster = distributed.LocalCluster(
                n_workers=workers,
                threads_per_worker=1,
                processes=True,
                dashboard_address=":0",
                local_directory=space.name,
                silence_logs=logging.CRITICAL,
            )
        client = distributed.Client(cluster or scheduler, timeout=CONNECT_SECONDS)
    except (OSError, TimeoutError) as error:
        if cluster is not None:
            close(cluster)
        space.cleanup()
        raise FrameError(f"cannot reach the Dask scheduler at {scheduler}: {error}") from None
    executor = Watched(client, scheduler)
    try:
        yield executor
    finally:
        executor.shutdown(wait=False)
        close(client)
        if cluster is not None:
            close(cluster)
        space.cleanup()


def close(connection: Any) -> None:
    """Closes a client or a local cluster, or leaves one that does not let go
    within CLOSE_SECONDS: a lost scheduler cannot answer the client, and the
    run is over either way."""
    try:
        connection.close(timeout=CLOSE_SECONDS)
    except (OSError, TimeoutError, asyncio.TimeoutError):
        pass


def quiet_resource_tracker() -> None:
    """Starts multiprocessing's resource tracker, which a local cluster's
    processes share, with its stderr on /dev/null. When the command is killed
    (SIGKILL), the tracker outlives it, frees the semaphores the cluster
    held and warns of them on the terminal, after the command's end."""
    from multiprocessing import resource_tracker

    saved = os.dup(2)
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(null, 2)
        resource_tracker.ensure_running()
    finally:
        os.dup2(saved, 2)
        os.close(saved)
        os.close(null)


def cancel_with(outer: Future, inner: Future) -> None:
    """A future cancelled by the batch cancels the cluster's."""
    if outer.cancelled():
        inner.cancel()


class Watched(Executor):
    """Dask's executor on the client, whose futures fail once the cluster
    has been without a worker for WORKERLESS_SECONDS, where they would wait
    for ever."""

    def __init__(self, client: Any, scheduler: str) -> None:
        self.client = client
        self.scheduler = scheduler
        self.inner = client.get_executor()
        # Each future not yet settled, and the cluster's behind it.
        self.pending: Dict[Future, Future] = {}
        self.lock = threading.Lock()
        self.failure: Optional[WorkerFailed] = None
        self.stopped = threading.Event()
        self.counter = threading.Thread(target=self.count_workers, daemon=True)
        self.counter.start()

    def submit(self, fn: Callable[..., Any], /, *args: Any, **kwargs: Any) -> Future:
        outer: Future = Future()
        with self.lock:
            if self.failure is not None:
                outer.set_exception(self.failure)
                return outer
            inner = self.inner.submit(fn, *args, **kwargs)
            self.pending[outer] = inner
        inner.add_done_callback(lambda done: self.settle(outer, done))
        outer.add_done_callback(lambda done: cancel_with(done, inner))
        return outer

    def settle(self, outer: Future, inner: Future) -> None:
        with self.lock:
            self.pending.pop(outer, None)
        try:
            if inner.cancelled():
                # By the client, which closes when it has lost its scheduler;
                # a future cancelled here would never be done for a waiter.
                outer.set_exception(
                    WorkerFailed(f"the Dask scheduler at {self.scheduler} was lost")
                )
            elif inner.exception() is not None:
                outer.set_exception(inner.exception())
            else:
                outer.set_result(inner.result())
        except InvalidStateError:  # failed or cancelled meanwhile
            pass

    def count_workers(self) -> None:
        """Fails every future once the cluster has had no worker for
        WORKERLESS_SECONDS; a scheduler that cannot be asked has none, and
        is then said to be lost, as the client says when it notices first."""
        since = time.monotonic()
        while not self.stopped.wait(COUNT_SECONDS):
            try:
                workers = len(self.client.nthreads(callback_timeout=ASK_SECONDS))
                answered = True
            except (Exception, asyncio.CancelledError):  # whatever a lost scheduler raises
                workers, answered = 0, False
            if workers:
                since = time.monotonic()
            elif time.monotonic() - since >= WORKERLESS_SECONDS:
                self.fail(
                    WorkerFailed(
                        f"the Dask cluster at {self.scheduler} has had no worker for "
                        f"{WORKERLESS_SECONDS:g} s"
                        if answered
                        else f"the Dask scheduler at {self.scheduler} was lost"
                    )
                )
                return

    def fail(self, failure: WorkerFailed) -> None:
        with self.lock:
            self.failure = failure
            pending, self.pending = self.pending, {}
        for outer, inner in pending.items():
            try:
                outer.set_exception(failure)
            except InvalidStateError:
                pass
            # Else the client's close waits on them, and Dask's loop reports
            # the wait's end on stderr.
            inner.cancel()

    def shutdown(self, wait: bool = True, *, cancel_futures: bool = False) -> None:
        self.stopped.set()
        if wait:
            self.counter.join()
