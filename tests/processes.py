"""The processes the tests start and the terminals they read, each with a
deadline: a fault that hangs the command fails its test with a line that
names what did not end, rather than holding the whole run to CI's limit."""

import os
import select
import struct
import subprocess
import time

import pytest

# Generous: the suite also runs under the sanitizers and valgrind (make
# check) and on two loaded cores, where an interpreter's start alone takes
# seconds. A test that waits on purpose gives its own, shorter time.
SECONDS = 120.0


def fail(what, seconds=SECONDS, said=""):
    pytest.fail(f"{what} within {seconds:g} s{said}", pytrace=False)


def named(command):
    """The command as a line, whether given as a list or a shell's line."""
    return command if isinstance(command, str) else " ".join(map(str, command))


def run(command, seconds=SECONDS, **options):
    """subprocess.run with a deadline, past which the process is killed and
    the test fails, showing what the process had written by then."""
    try:
        return subprocess.run(command, timeout=seconds, **options)
    except subprocess.TimeoutExpired as expired:
        late = expired
    said = "".join(
        f"\n{name}: {text.decode(errors='replace') if isinstance(text, bytes) else text}"
        for name, text in (("stdout", late.stdout), ("stderr", late.stderr))
        if text
    )
    fail(f"{named(command)} did not end", seconds, said)


def wait(process, seconds=SECONDS):
    """process.wait with a deadline, past which the process is killed and
    the test fails."""
    try:
        return process.wait(seconds)
    except subprocess.TimeoutExpired:
        process.kill()
    process.wait()
    fail(f"{named(process.args)} did not end", seconds)


def readable(stream, seconds=SECONDS):
    """Whether the stream has something to read (or its end) within the time."""
    return bool(select.select([stream], [], [], seconds)[0])


def open_terminal():
    """The (parent, child) ends of a pseudo-terminal of 24 rows of 80
    columns, as a terminal's window has: a new one has 0 of each, on which
    tqdm from 4.70 on draws no bar."""
    import fcntl
    import pty
    import termios

    parent, child = pty.openpty()
    fcntl.ioctl(child, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    return parent, child


def read_terminal(descriptor, seconds=SECONDS):
    """What a pseudo-terminal's other end was sent, once every process that
    held that end has closed it; the test fails if one still holds it when
    the time is up."""
    deadline = time.monotonic() + seconds
    chunks = []
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not readable(descriptor, left):
            fail("the terminal was not closed", seconds)
        try:
            chunk = os.read(descriptor, 65536)
        except OSError:  # EIO: closed, and all of it read
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks).decode()
