"""How velmora-png stops on a signal, as Unix tools do.

SIGINT, SIGTERM and SIGHUP stop a run with one line and 128 plus the
signal's number, leaving every output old or new; a signal the caller
ignores (nohup, a background job of a non-interactive shell) stays ignored.
"""

import signal
import sys
from contextlib import contextmanager
from typing import Any, Iterator, List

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
    they are ignored from then on.

    A signal that comes while Python runs code whose exceptions it ignores
    (a weakref callback, a finalizer, importlib's module locks among them)
    cannot stop the run there: it is kept quiet and stops the run at its end,
    which is then never reported as a success."""
    previous = {
        signum: signal.getsignal(signum)
        for signum in STOP_SIGNALS
        if signal.getsignal(signum) is not signal.SIG_IGN
    }
    raised: List[int] = []

    def stop(signum: int, _frame: object) -> None:
        for each in previous:
            signal.signal(each, signal.SIG_IGN)
        raised.append(signum)
        raise Stopped(signum)

    ignoring = sys.unraisablehook

    def unraisable(details: Any) -> None:
        if not isinstance(details.exc_value, Stopped):
            ignoring(details)

    try:
        for signum in previous:
            signal.signal(signum, stop)
    except ValueError:  # not the main thread: signals stay as they are
        yield
        return
    sys.unraisablehook = unraisable
    try:
        yield
        if raised:
            raise Stopped(raised[0])
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler if restore else signal.SIG_IGN)
        sys.unraisablehook = ignoring
