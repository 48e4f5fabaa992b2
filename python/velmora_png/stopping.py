"""How velmora-png stops on a signal, as Unix tools do.

SIGINT, SIGTERM and SIGHUP stop a run with one line and 128 plus the
signal's number, leaving every output old or new; a signal the caller
ignores (nohup, a background job of a non-interactive shell) stays ignored.
"""

import signal
from contextlib import contextmanager
from typing import Iterator

STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Stopped(BaseException):
    """A signal asking the run to stop; like KeyboardInterrupt, it passes
    every handler of ordinary errors and lets the cleanups run."""

    def __init__(self, signum: int) -> None:
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


@contextmanager
def stop_signals_raised(restore: bool) -> Iterator[None]:
    """The stop signals that are not ignored raise Stopped, so that whatever
    is half written is removed; a second signal during the cleanup is
    ignored. At the end their handlers are put back, or, unless restore,
    they are ignored from then on."""
    previous = {
        signum: signal.getsignal(signum)
        for signum in STOP_SIGNALS
        if signal.getsignal(signum) is not signal.SIG_IGN
    }

    def stop(signum: int, _frame: object) -> None:
        for each in previous:
            signal.signal(each, signal.SIG_IGN)
        raise Stopped(signum)

    try:
        for signum in previous:
            signal.signal(signum, stop)
    except ValueError:  # not the main thread: signals stay as they are
        yield
        return
    try:
        yield
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler if restore else signal.SIG_IGN)
