"""A Dask cluster that converts the frames of velmora-png --dask.

The workers read the inputs by their absolute paths and need velmora and
velmora_png installed; the calling process writes every picture, so that
the rules of writing and of stopping are those of a local run. Dask runs a
frame again on another worker when its worker dies.
"""

import logging
import tempfile
from concurrent.futures import Executor
from contextlib import contextmanager
from typing import Iterator

from .errors import FrameError

LOCAL = "local"
# How long a stopping run waits for the cluster to let go; it leaves a
# remote cluster running, and kills a local one.
CLOSE_SECONDS = 1.5
CONNECT_SECONDS = 10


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
    # Dask's own notes (a worker lost, a connection closed, and Tornado's
    # about the futures a stopped run cancels) would break the rule of one
    # line per failure; what fails a frame is reported with it.
    # Dask gives some of them levels of their own.
    for name in ["distributed", "tornado", *logging.root.manager.loggerDict]:
        if name.split(".")[0] in ("distributed", "tornado"):
            logging.getLogger(name).setLevel(logging.CRITICAL)
    cluster = None
    # A local cluster's workers keep their files in a folder of the run's
    # own, where no other cluster's stale locks are found and reported, and
    # its dashboard takes a free port, which another cluster's cannot hold.
    space = tempfile.TemporaryDirectory(prefix="velmora-png-dask-")
    try:
        if scheduler == LOCAL:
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
            cluster.close(timeout=CLOSE_SECONDS)
        space.cleanup()
        raise FrameError(f"cannot reach the Dask scheduler at {scheduler}: {error}") from None
    try:
        yield client.get_executor()
    finally:
        client.close(timeout=CLOSE_SECONDS)
        if cluster is not None:
            cluster.close(timeout=CLOSE_SECONDS)
        space.cleanup()
