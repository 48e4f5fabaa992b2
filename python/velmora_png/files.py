"""Writing pictures without losing anything that was there before."""

import contextlib
import ctypes
import errno
import os
import secrets
import stat
import sys
from typing import Dict, Iterable, Optional, Set, Tuple, Union

from .errors import FrameError

# A path as the API takes it.
Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
# The files of the inputs, by (device, inode), and the name each was given as.
Identities = Dict[Tuple[int, int], str]
# What the permission bits of a new file start from; the umask takes its
# share, as for any program's new file.
NEW_FILE_MODE = 0o666
WRITE_BITS = stat.S_IWUSR | stat.S_IWGRP | stat.S_IWOTH
# The names of the files of pictures, by their format: PNG unless a run
# writes another.
PICTURE_SUFFIXES: Dict[str, Tuple[str, ...]] = {
    "png": (".png",),
    "tiff": (".tif", ".tiff"),
    "exr": (".exr",),
}
PNG_SUFFIXES = PICTURE_SUFFIXES["png"]
# A file under this name, in an output's folder, is a picture being written.
TEMPORARY_PREFIX = ".velmora-png-"
# Why a file made with O_TMPFILE may not be linked into its folder: the file
# system of an overlay, or no /proc; such folders get named files at once.
UNLINKABLE = {errno.EXDEV, errno.ENOENT, errno.EPERM, errno.EOPNOTSUPP, errno.EINVAL}
NO_UNNAMED_FILES: Set[int] = set()
AT_FDCWD = -100
AT_EMPTY_PATH = 0x1000
try:
    LIBC: Optional[ctypes.CDLL] = ctypes.CDLL(None, use_errno=True)
except OSError:  # no C library to call: the link goes through /proc
    LIBC = None


def check_output_name(output: str, suffixes: Tuple[str, ...] = PNG_SUFFIXES) -> None:
    """A file is written only under a name of its format (.png), so that a
    forgotten output does not replace an input; a stream (/dev/stdout, a
    FIFO, a device) has no such name."""
    if not written_into(output) and not output.lower().endswith(suffixes):
        raise FrameError(
            f"the output {output} does not end in {' or '.join(suffixes)}; "
            f"velmora-png writes only {written_format(suffixes)} files"
        )


def check_link_target(output: str, suffixes: Tuple[str, ...] = PNG_SUFFIXES) -> None:
    """check_output_name of what a link leads to, which is the file written:
    the link's own name does not keep an input from being replaced."""
    target = os.path.realpath(output)
    if not written_into(output) and not target.lower().endswith(suffixes):
        raise FrameError(
            f"the output {output} is a link to {target}, which does not end in "
            f"{' or '.join(suffixes)}; velmora-png writes only {written_format(suffixes)} files"
        )


def written_format(suffixes: Tuple[str, ...]) -> str:
    return suffixes[0].lstrip(".").upper()


def suffixes_of(output: str) -> Tuple[str, ...]:
    """The names of the format the output's own name is of, which the
    request has checked; a link must lead to one of them too."""
    for suffixes in PICTURE_SUFFIXES.values():
        if output.lower().endswith(suffixes):
            return suffixes
    return PNG_SUFFIXES


def written_into(output: str) -> bool:
    """Whether the output is a stream, written into rather than replaced."""
    try:
        status = os.stat(output)
    except OSError:
        return False
    return not stat.S_ISREG(status.st_mode) or is_standard_output(status)


def file_identity(path: str) -> Optional[Tuple[int, int]]:
    try:
        found = os.stat(path)
    except OSError:
        return None
    return found.st_dev, found.st_ino


def identities(paths: Iterable[str]) -> Identities:
    """The files the paths name, whatever the names, for check_not_an_input."""
    found: Identities = {}
    for path in paths:
        identity = file_identity(path)
        if identity is not None:
            found.setdefault(identity, path)
    return found


def stream_identity(stream: object, name: str) -> Identities:
    """The file behind a stream, such as standard input redirected from a
    file, under the name given; none for a stream of no file."""
    try:
        found = os.fstat(stream.fileno())  # type: ignore[attr-defined]
    except (AttributeError, ValueError, OSError):  # io.UnsupportedOperation is both
        return {}
    return {(found.st_dev, found.st_ino): name}


def check_not_an_input(output: str, inputs: Identities) -> None:
    identity = file_identity(output)
    if identity in inputs:
        raise FrameError(f"the output {output} is the input {inputs[identity]}")


def check_stream_not_an_input(stream: object, name: str, inputs: Identities) -> None:
    """Refuses an output stream that writes into an input's file (standard
    output appended to the input, say)."""
    for identity in stream_identity(stream, name):
        if identity in inputs:
            raise FrameError(f"the output, {name}, is the input {inputs[identity]}")


def write_file(
    output: str,
    data: bytes,
    inputs: Optional[Identities] = None,
    force: bool = False,
    suffixes: Optional[Tuple[str, ...]] = None,
) -> None:
    """Puts data under the output's name, as cp treats its targets; a link
    must lead to a name of one of suffixes, by default those of the
    picture's format that the output's own name ends in.

    What the name leads to (through any symbolic links, /dev/stdout too) is
    looked at now, at the moment of writing: an input of the run (inputs, by
    identities) is refused. The process's own standard output, and any
    FIFO or character device, is written into. A regular file is replaced
    whole (see replace_file), unless it is read-only or has other hard links,
    which only force replaces. Anything else is refused."""
    try:
        existing: Optional[os.stat_result] = os.stat(output)
    except FileNotFoundError:
        existing = None
    except OSError as error:
        raise FrameError(f"cannot write {output}: {error.strerror}") from None
    try:
        if inputs and existing and (existing.st_dev, existing.st_ino) in inputs:
            raise FrameError(
                f"the output {output} is the input {inputs[existing.st_dev, existing.st_ino]}"
            )
        check_link_target(output, suffixes or suffixes_of(output))
        if existing is None:
            replace_file(os.path.realpath(output), data, None)
            return
        if is_standard_output(existing):
            sys.stdout.flush()
            write_all(sys.stdout.fileno(), data)
        elif stat.S_ISFIFO(existing.st_mode) or stat.S_ISCHR(existing.st_mode):
            descriptor = os.open(output, os.O_WRONLY | os.O_NOCTTY | os.O_CLOEXEC)
            try:
                write_all(descriptor, data)
            finally:
                os.close(descriptor)
        elif stat.S_ISREG(existing.st_mode):
            if not force:
                check_replaceable(output, existing)
            replace_file(os.path.realpath(output), data, existing)
        elif stat.S_ISDIR(existing.st_mode):
            raise FrameError(f"the output {output} is a folder")
        else:
            raise FrameError(
                f"the output {output} is neither a regular file, a FIFO nor a "
                "character device; velmora-png writes nothing else"
            )
    except OSError as error:
        if isinstance(error, BrokenPipeError) and existing and is_standard_output(existing):
            raise  # its reader has gone, as print finds it: no fault of the frame
        raise FrameError(f"cannot write {output}: {error.strerror}") from None


def standard_output_named(output: str) -> bool:
    """Whether the name leads to this process's standard output."""
    try:
        return is_standard_output(os.stat(output))
    except OSError:
        return False


def is_standard_output(status: os.stat_result) -> bool:
    try:
        ours = os.fstat(sys.stdout.fileno())
    except (AttributeError, ValueError, OSError):  # no standard output, or not a file
        return False
    return (ours.st_dev, ours.st_ino) == (status.st_dev, status.st_ino)


def check_replaceable(output: str, existing: os.stat_result) -> None:
    """Refuses to replace what cp would not overwrite, or what replacing
    would part from its other names."""
    if os.geteuid() == 0:
        writable = bool(existing.st_mode & WRITE_BITS)  # root may write anything
    else:
        writable = os.access(output, os.W_OK, effective_ids=os.access in os.supports_effective_ids)
    if not writable:
        raise FrameError(f"the output {output} is read-only; --force replaces it")
    if existing.st_nlink > 1:
        others = existing.st_nlink - 1
        links = "another hard link" if others == 1 else f"{others} other hard links"
        raise FrameError(
            f"the output {output} has {links}, which would keep the old picture; "
            "--force replaces it"
        )


def replace_file(target: str, data: bytes, existing: Optional[os.stat_result]) -> None:
    """Writes data beside the target and renames it over the target, so that a
    failed or interrupted run leaves the old file or none.

    The data is synced before the rename. A replaced file keeps its owner and
    group where this process may give them, and its mode without the set-id
    bits; a new one gets the mode the umask gives. Where the file system
    allows it the new file has no name until it is whole (O_TMPFILE), so that
    not even SIGKILL leaves a part of it behind: a new picture is then named
    the target at once, and one that replaces a file is named under its
    temporary name only to be renamed, which SIGKILL in between leaves whole
    under that name. The temporary name is short, whatever the target's."""
    folder = os.path.dirname(target) or "."
    temporary = os.path.join(folder, f"{TEMPORARY_PREFIX}{secrets.token_hex(8)}")
    named = False
    try:
        descriptor = unnamed_file(folder)
        if descriptor is not None:
            try:
                fill(descriptor, data, existing)
                if existing is None and link_new(descriptor, target):
                    return
                named = True
                if not link_unnamed(descriptor, temporary):
                    named = False
                    NO_UNNAMED_FILES.add(os.stat(folder).st_dev)
            finally:
                os.close(descriptor)
        if not named:
            named = True  # before the name exists: an interrupt may come as it is made
            descriptor = os.open(
                temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, NEW_FILE_MODE
            )
            try:
                fill(descriptor, data, existing)
            finally:
                os.close(descriptor)
        os.replace(temporary, target)
    except BaseException:
        # Also on an interrupt, which may arrive anywhere in the block. The
        # name is random, so that a file under it is this call's own.
        if named:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(temporary)
        raise


def link_new(descriptor: int, target: str) -> bool:
    """Names the file made by unnamed_file target, where nothing has that
    name. False where another file has taken the name meanwhile, which is
    then replaced as any other, or where the file cannot be named."""
    try:
        return link_unnamed(descriptor, target)
    except FileExistsError:
        return False


def link_unnamed(descriptor: int, name: str) -> bool:
    """Gives the file made by unnamed_file a name: by its descriptor where
    the process may (linkat's AT_EMPTY_PATH), else through /proc. False
    where neither is allowed."""
    encoded = os.fsencode(name)
    if LIBC is not None and LIBC.linkat(descriptor, b"", AT_FDCWD, encoded, AT_EMPTY_PATH) == 0:
        return True
    try:
        os.link(f"/proc/self/fd/{descriptor}", name)
    except OSError as error:
        if error.errno not in UNLINKABLE:
            raise
        return False
    return True


def unnamed_file(folder: str) -> Optional[int]:
    """A new file without a name in folder, where its file system makes them
    and lets them be linked."""
    if not hasattr(os, "O_TMPFILE"):
        return None
    try:
        if os.stat(folder).st_dev in NO_UNNAMED_FILES:
            return None
        return os.open(folder, os.O_TMPFILE | os.O_WRONLY | os.O_CLOEXEC, NEW_FILE_MODE)
    except OSError:
        return None  # the named file that follows says what is wrong, if anything


def fill(descriptor: int, data: bytes, existing: Optional[os.stat_result]) -> None:
    if existing is not None:
        keep_owner_and_mode(descriptor, existing)
    write_all(descriptor, data)
    os.fsync(descriptor)


def keep_owner_and_mode(descriptor: int, existing: os.stat_result) -> None:
    for owner in (existing.st_uid, -1):
        try:
            os.fchown(descriptor, owner, existing.st_gid)
            break
        except PermissionError:
            continue
    # After the owner: changing it clears the set-id bits, which go anyway.
    os.fchmod(descriptor, stat.S_IMODE(existing.st_mode) & ~(stat.S_ISUID | stat.S_ISGID))


def write_all(descriptor: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(descriptor, view) :]
