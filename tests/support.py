"""What the suite needs to know of the interpreter it runs on."""

import contextlib
import os
import signal
import sys

import pytest

# No NumPy is built for every interpreter the suite runs on: only the tests
# that need it skip where it is missing.
try:
    import numpy as np
except ImportError:
    np = None

needs_numpy = pytest.mark.skipif(np is None, reason="needs NumPy, which this interpreter lacks")


def with_numpy(*values, id=None):
    return pytest.param(*values, marks=needs_numpy, id=id)


def type_name(kind):
    """The name an extension type has in the interpreter's messages (its
    tp_name): module and name, as its __module__ and __name__ are made."""
    return f"{kind.__module__}.{kind.__name__}"


# From 3.12 on the interpreter's cached ints are immortal: their counts say
# nothing about who holds them.
SMALL_INTS_IMMORTAL = sys.version_info >= (3, 12)
mortal_small_ints = pytest.mark.skipif(SMALL_INTS_IMMORTAL, reason="small ints are immortal here")


def largest_cached_int():
    """The largest of the ints the interpreter makes once and hands out
    again: 256 up to 3.14, 1024 from 3.15 on. Two such ints made apart are
    one object, where other ints are two."""
    largest = 0
    while int(str(largest + 1)) is int(str(largest + 1)):
        largest += 1
    return largest


LARGEST_CACHED_INT = largest_cached_int()


# Under AddressSanitizer (make check), whose shadow memory does not fit a
# capped address space.
UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "")
needs_an_address_space_limit = pytest.mark.skipif(
    not sys.platform.startswith("linux") or UNDER_ASAN,
    reason="needs Linux, and AddressSanitizer's shadow memory does not fit a capped address space",
)


# The signals that ask a program to stop.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)


def default_disposition(signum):
    """What a Python program starts with for signum: KeyboardInterrupt for
    SIGINT, the system's default for the others."""
    return signal.default_int_handler if signum == signal.SIGINT else signal.SIG_DFL


@contextlib.contextmanager
def stop_signals_set(ignored=()):
    """The stop signals ignored in this process for those in ignored, and
    at their default for the others, until the block ends. A child started
    in the block inherits them from its first instruction, as a shell's
    children do. They are not set in a child's preexec_fn, because a child
    must run no Python code between fork and exec: a lock another thread
    held at the fork, such as AddressSanitizer's allocator lock, is never
    released in the child, and the child would wait for ever."""
    previous = {
        signum: signal.signal(
            signum, signal.SIG_IGN if signum in ignored else default_disposition(signum)
        )
        for signum in STOP_SIGNALS
    }
    try:
        yield
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)
