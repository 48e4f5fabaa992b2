"""Writing pictures without losing anything that was there before."""

import contextlib
import os
import secrets
import stat
from typing import Dict, Iterable, Optional, Tuple

from .errors import FrameError

# What the permission bits of a new file start from; the umask takes its
# share, as for any program's new file.
NEW_FILE_MODE = 0o666


def check_output_name(output: str) -> None:
    if not output.lower().endswith(".png"):
        raise FrameError(
            f"the output {output} does not end in .png; velmora-png writes only PNG files"
        )


def file_identity(path: str) -> Optional[Tuple[int, int]]:
    try:
        found = os.stat(path)
    except OSError:
        return None
    return found.st_dev, found.st_ino


def identities(paths: Iterable[str]) -> Dict[Tuple[int, int], str]:
    """The files the paths name, whatever the names, for check_not_an_input."""
    found: Dict[Tuple[int, int], str] = {}
    for path in paths:
        identity = file_identity(path)
        if identity is not None:
            found.setdefault(identity, path)
    return found


def check_not_an_input(output: str, inputs: Dict[Tuple[int, int], str]) -> None:
    identity = file_identity(output)
    if identity in inputs:
        raise FrameError(f"the output {output} is the input {inputs[identity]}")


def write_file(output: str, data: bytes) -> None:
    """Puts data under the output's name.

    A regular file, or a new name, is written under a temporary name beside it
    and renamed over it, so that a failed or interrupted run leaves the old
    file or none; a file that is replaced keeps its permissions, a new one gets
    those the umask gives. A symbolic link is written through: the file it
    names is replaced and the link kept. A FIFO or a character device
    (/dev/stdout) is written into directly. Anything else is refused."""
    target = os.path.realpath(output)
    try:
        existing: Optional[os.stat_result] = os.stat(target)
    except FileNotFoundError:
        existing = None
    except OSError as error:
        raise FrameError(f"cannot write {output}: {error.strerror}") from None
    try:
        if existing is None or stat.S_ISREG(existing.st_mode):
            replace_file(target, data, None if existing is None else stat.S_IMODE(existing.st_mode))
        elif stat.S_ISFIFO(existing.st_mode) or stat.S_ISCHR(existing.st_mode):
            with open(target, "wb") as stream:
                stream.write(data)
        elif stat.S_ISDIR(existing.st_mode):
            raise FrameError(f"the output {output} is a folder")
        else:
            raise FrameError(
                f"the output {output} is neither a regular file, a FIFO nor a "
                "character device; velmora-png writes nothing else"
            )
    except OSError as error:
        raise FrameError(f"cannot write {output}: {error.strerror}") from None


def replace_file(target: str, data: bytes, mode: Optional[int]) -> None:
    folder, name = os.path.split(target)
    temporary = os.path.join(folder, f".{name}.{secrets.token_hex(8)}.tmp")
    try:
        descriptor = os.open(
            temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, NEW_FILE_MODE
        )
        with open(descriptor, "wb") as stream:
            if mode is not None:
                os.fchmod(descriptor, mode)
            stream.write(data)
        os.replace(temporary, target)
    except BaseException:
        # Also on an interrupt, which may arrive anywhere in the block. The
        # name is random, so that a file under it is this call's own.
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        raise
