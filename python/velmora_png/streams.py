"""The command's standard streams, as supervisors, cron and container entry
points may start it: without some of them (`<&-`, `>&-`, `2>&-`), or with
one that cannot take what is written (`> /dev/full`).

A descriptor among 0, 1 and 2 that the command was started without is
opened on /dev/null before anything else is, as daemons and the C runtime's
secure mode do: otherwise the first input, picture or temporary file opened
would take its number, and be read or written as that stream. What the
command cannot say there is lost, and its status is that of its work.
"""

import os
import sys
from typing import FrozenSet, Set, TextIO

# Each standard descriptor, the name of its stream in sys, and how it is opened.
STREAMS = ((0, "stdin", os.O_RDONLY), (1, "stdout", os.O_WRONLY), (2, "stderr", os.O_WRONLY))

_closed_at_start: Set[int] = set()


class ReportLost(Exception):
    """Standard output could not take the line that reports the run: every
    picture was written, but the run cannot say so."""


def open_closed_streams() -> FrozenSet[int]:
    """Opens /dev/null on each standard descriptor that is closed, gives
    Python a stream on it, and returns those descriptors. Python has no
    stream for a descriptor closed when it started: one without a stream
    was opened on /dev/null already, by the installed command before its
    imports (libffi, under ctypes, keeps a file of its own open, which would
    otherwise take a closed descriptor's number)."""
    closed = set()
    for descriptor, name, mode in STREAMS:
        if getattr(sys, name) is None:
            closed.add(descriptor)
        else:
            try:
                os.fstat(descriptor)
                continue
            except OSError:
                closed.add(descriptor)
        open_null_on(descriptor, mode)
        # A standard stream, which the programs the command starts get too.
        os.set_inheritable(descriptor, True)
        text_mode = "r" if mode == os.O_RDONLY else "w"
        setattr(sys, name, open(descriptor, text_mode, closefd=False))
    _closed_at_start.update(closed)
    return frozenset(closed)


def open_null_on(descriptor: int, mode: int) -> None:
    """/dev/null on the descriptor, unless it is open already."""
    try:
        os.fstat(descriptor)
        return
    except OSError:
        pass
    null = os.open(os.devnull, mode)
    if null != descriptor:
        os.dup2(null, descriptor)
        os.close(null)


def started_without(descriptor: int) -> bool:
    """Whether the command was started with that standard descriptor closed."""
    return descriptor in _closed_at_start


def names_standard_output(path: str) -> bool:
    """Whether the name leads to descriptor 1 by /dev/stdout, /dev/fd/1 or
    /proc/self/fd/1, links followed: where standard output is /dev/null in
    place of a closed one, the name cannot be told from /dev/null by what it
    leads to."""
    names = {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1", f"/proc/{os.getpid()}/fd/1"}
    name = os.path.abspath(path)
    seen = set()
    while name not in seen:
        if name in names:
            return True
        seen.add(name)
        try:
            target = os.readlink(name)
        except OSError:  # no link
            return False
        name = os.path.normpath(os.path.join(os.path.dirname(name), target))
    return False


def discard(stream: TextIO) -> None:
    """Points a standard stream that failed at /dev/null, so that what is
    still buffered goes nowhere instead of failing once more when Python
    flushes it at exit."""
    try:
        descriptor = stream.fileno()
    except (AttributeError, ValueError, OSError):  # not on a descriptor: nothing is flushed there
        return
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(null, descriptor)
    finally:
        os.close(null)


def say(line: str) -> None:
    """One line on stderr, in one write: an interrupt cannot come between the
    line and its end, where the line of the stop would join it. A stderr
    that cannot take it (a full device) loses it; the status still tells."""
    try:
        sys.stderr.write(line + "\n")
        sys.stderr.flush()
    except OSError:
        discard(sys.stderr)


def tell(line: str) -> None:
    """The line that reports the run, on standard output. A closed pipe is
    BrokenPipeError, answered as such; any other failure to write it is
    ReportLost."""
    try:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()
    except BrokenPipeError:
        raise
    except OSError as error:
        raise ReportLost(error.strerror) from None
