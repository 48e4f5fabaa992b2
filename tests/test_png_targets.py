"""velmora-png's outputs treated as cp treats its targets: standard output
in any form, links, devices and FIFOs, read-only files, owners, modes and
the umask, set-id bits, hard links, long names, syncing before the
rename."""

import ctypes
import errno
import os
import stat
import subprocess
import sys
import threading

import processes
import pytest
from png_frames import default_picture_of
from png_runs import COMMAND, leftovers, read_grey, run

np = pytest.importorskip("numpy", reason="velmora-png needs NumPy")
pytest.importorskip("PIL.Image", reason="velmora-png needs Pillow")

import velmora_png  # noqa: E402
from velmora_png import FrameError, cli, files  # noqa: E402

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


@pytest.fixture
def frame(tmp_path):
    path = tmp_path / "frame.npy"
    np.save(path, np.random.default_rng(0).uniform(0, 1, (8, 12)))
    return path


def expected_png(tmp_path, frame):
    reference = tmp_path / "reference" / "frame.png"
    reference.parent.mkdir(exist_ok=True)
    assert cli.main([str(frame), str(reference)]) == 0
    return reference.read_bytes()


def link(name, target):
    name.symlink_to(target)
    return name


@pytest.mark.parametrize(
    "output",
    [
        pytest.param(lambda tmp: "/dev/stdout", id="dev-stdout"),
        pytest.param(lambda tmp: "/dev/fd/1", id="dev-fd-1"),
        pytest.param(lambda tmp: "/proc/self/fd/1", id="proc-self-fd-1"),
        pytest.param(lambda tmp: link(tmp / "out.png", "/dev/stdout"), id="link-to-dev-stdout"),
    ],
)
@pytest.mark.parametrize("stdout_is", ["pipe", "appended-file", "truncated-file"])
def test_standard_output_in_any_form_is_written_into(tmp_path, frame, output, stdout_is):
    """A pipe is no file to put a temporary one beside, and a file that the
    shell opened (>> log, > log) is the caller's: replacing it would lose
    what was there and what follows."""
    picture = expected_png(tmp_path, frame)
    target = output(tmp_path)
    log = tmp_path / "log.txt"
    log.write_bytes(b"before\n")
    identity = log.stat().st_ino
    command = [COMMAND, frame, target]
    if stdout_is == "pipe":
        finished = processes.run(command, capture_output=True)
    else:
        with open(log, "ab" if stdout_is == "appended-file" else "wb") as stdout:
            finished = processes.run(command, stdout=stdout, stderr=subprocess.PIPE)
    assert finished.returncode == 0, finished.stderr
    assert finished.stderr.decode().startswith("wrote ")  # the picture has standard output
    if stdout_is == "pipe":
        assert finished.stdout == picture
    else:
        before = b"before\n" if stdout_is == "appended-file" else b""
        assert log.read_bytes() == before + picture
        assert log.stat().st_ino == identity
    assert leftovers(tmp_path) == []


def run_writing(tmp_path, frame, *options):
    """One frame written to out.png in tmp_path; the status and stderr."""
    finished = processes.run(
        [COMMAND, frame, tmp_path / "out.png", *options], capture_output=True, text=True
    )
    return finished.returncode, finished.stderr


def test_a_read_only_target_is_refused_unless_forced(tmp_path, frame):
    output = tmp_path / "out.png"
    output.write_bytes(b"old")
    output.chmod(0o444)
    status, error = run_writing(tmp_path, frame)
    assert status == 2
    assert error == f"velmora-png: error: the output {output} is read-only; --force replaces it\n"
    assert output.read_bytes() == b"old"
    assert run_writing(tmp_path, frame, "--force")[0] == 0
    assert output.read_bytes().startswith(PNG_SIGNATURE)
    assert stat.S_IMODE(output.stat().st_mode) == 0o444


def test_the_api_replaces_a_read_only_target_only_when_forced(tmp_path, frame):
    output = tmp_path / "out" / "frame.png"
    output.parent.mkdir()
    output.write_bytes(b"old")
    output.chmod(0o444)
    refusal = f"the output {output} is read-only; --force replaces it"
    with pytest.raises(FrameError) as raised:
        velmora_png.write_png(frame, output)
    assert str(raised.value) == refusal
    batch = velmora_png.write_pngs([frame], output.parent)
    assert [found.error for found in batch] == [f"{frame}: {refusal}"]
    assert output.read_bytes() == b"old"
    velmora_png.write_png(frame, output, force=True)
    assert output.read_bytes().startswith(PNG_SIGNATURE)
    replaced = output.stat().st_ino
    forced = velmora_png.write_pngs([frame], output.parent, force=True)
    assert [found.error for found in forced] == [None]
    assert output.stat().st_ino != replaced and stat.S_IMODE(output.stat().st_mode) == 0o444


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a file to another owner needs root")
@pytest.mark.parametrize(
    ("mode", "kept"),
    [
        pytest.param(0o640, 0o640, id="0640"),
        pytest.param(0o4755, 0o755, id="setuid-dropped"),
        pytest.param(0o2775, 0o775, id="setgid-dropped"),
    ],
)
def test_a_replaced_file_keeps_its_owner_group_and_mode(tmp_path, frame, mode, kept):
    output = tmp_path / "out.png"
    output.write_bytes(b"old")
    os.chown(output, 1234, 5678)
    output.chmod(mode)
    assert run_writing(tmp_path, frame)[0] == 0
    status = output.stat()
    assert (status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode)) == (1234, 5678, kept)
    assert output.read_bytes().startswith(PNG_SIGNATURE)


@pytest.mark.skipif(os.geteuid() != 0, reason="dropping a capability needs root")
def test_a_process_that_may_not_give_files_away_keeps_the_group(tmp_path, frame):
    """Without CAP_CHOWN the command cannot give the file back to its
    owner; it keeps the group, of which the process is a member, as cp does."""
    group = 5678
    output = tmp_path / "out.png"
    output.write_bytes(b"old")
    os.chown(output, 1234, group)
    output.chmod(0o664)
    without_chown = ["setpriv", f"--groups={group}", "--bounding-set=-chown", "--"]
    if processes.run([*without_chown, "true"], capture_output=True).returncode != 0:
        pytest.skip("this process may not drop a capability")

    finished = processes.run([*without_chown, COMMAND, frame, output], capture_output=True)
    assert finished.returncode == 0, finished.stderr
    status = output.stat()
    assert (status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode)) == (0, group, 0o664)
    assert output.read_bytes().startswith(PNG_SIGNATURE)


@pytest.mark.parametrize(
    "others, links", [(1, "another hard link"), (2, "2 other hard links")], ids=["one", "two"]
)
def test_a_target_with_other_hard_links_is_refused_unless_forced(tmp_path, frame, others, links):
    output = tmp_path / "out.png"
    output.write_bytes(b"old")
    names = [tmp_path / f"other-{number}.png" for number in range(others)]
    for name in names:
        os.link(output, name)
    status, error = run_writing(tmp_path, frame)
    assert status == 2
    assert error == (
        f"velmora-png: error: the output {output} has {links}, which would keep "
        "the old picture; --force replaces it\n"
    )
    assert output.read_bytes() == b"old" and all(name.read_bytes() == b"old" for name in names)
    assert run_writing(tmp_path, frame, "--force")[0] == 0
    assert output.read_bytes().startswith(PNG_SIGNATURE)
    assert all(name.read_bytes() == b"old" for name in names)


@pytest.mark.parametrize("length", [234, 250, 255])
def test_names_as_long_as_the_folder_takes(tmp_path, frame, length):
    output = tmp_path / ("x" * (length - 4) + ".png")
    output.write_bytes(b"old")
    assert cli.main([str(frame), str(output)]) == 0
    assert output.read_bytes().startswith(PNG_SIGNATURE)
    assert leftovers(tmp_path) == []


def test_the_data_is_synced_before_the_rename(tmp_path, frame, monkeypatch):
    calls = []
    real_fsync, real_replace = os.fsync, os.replace
    monkeypatch.setattr(files.os, "fsync", lambda fd: calls.append("fsync") or real_fsync(fd))
    monkeypatch.setattr(
        files.os, "replace", lambda *paths: calls.append("replace") or real_replace(*paths)
    )
    (tmp_path / "out.png").write_bytes(b"old")
    assert cli.main([str(frame), str(tmp_path / "out.png")]) == 0
    assert calls == ["fsync", "replace"]


@pytest.mark.parametrize("buffered", [True, False], ids=["block-buffered", "unbuffered"])
@pytest.mark.parametrize(
    "output", ["out.png", "-", "/dev/stdout"], ids=["summary-line", "picture", "picture-by-name"]
)
def test_a_standard_output_closed_early_is_quiet(tmp_path, frame, buffered, output):
    """velmora-png ... | head -c 0: the summary line, or the picture sent
    to standard output, finds the pipe closed, when it is written or,
    block-buffered, when it is flushed."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    environment = {name: value for name, value in os.environ.items() if name != "PYTHONUNBUFFERED"}
    if not buffered:
        environment["PYTHONUNBUFFERED"] = "1"
    target = tmp_path / output if output == "out.png" else output
    finished = processes.run(
        [COMMAND, frame, target], stdout=write_end, stderr=subprocess.PIPE, env=environment
    )
    os.close(write_end)
    assert (finished.returncode, finished.stderr) == (141, b"")
    if output == "out.png":
        assert (tmp_path / "out.png").read_bytes().startswith(PNG_SIGNATURE)
    else:
        assert [p.name for p in tmp_path.iterdir()] == ["frame.npy"]


def test_a_standard_output_closed_early_costs_a_caller_no_descriptor(tmp_path, frame, monkeypatch):
    """A caller of the command's main, whose standard output it quiets,
    keeps the descriptors it had."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    stdout = open(write_end, "w")
    monkeypatch.setattr(sys, "stdout", stdout)
    before = sorted(os.listdir("/proc/self/fd"))
    status = cli.main([str(frame), "-"])
    after = sorted(os.listdir("/proc/self/fd"))
    stdout.close()  # by now the null device: nothing fails
    assert (status, after) == (141, before)


def reader_gone_at_once(fifo):
    """A reader that opens the FIFO and closes it before reading a byte."""

    def open_and_close():
        os.close(os.open(fifo, os.O_RDONLY))

    threading.Thread(target=open_and_close, daemon=True).start()


@pytest.mark.parametrize(
    ("output", "full_standard_output", "message"),
    [
        pytest.param("-", True, "standard output: No space left on device", id="standard-output"),
        pytest.param(
            "/dev/stdout",
            True,
            "/dev/stdout: No space left on device",
            id="standard-output-by-name",
        ),
        pytest.param("fifo.png", False, "fifo.png: Broken pipe", id="fifo-reader-gone"),
    ],
)
def test_other_failures_to_write_a_stream_are_errors(
    tmp_path, output, full_standard_output, message
):
    """Only standard output's reader gone ends the run quietly: standard
    output on a full device, or a named FIFO whose reader has gone, fails it
    in one line. The picture is larger than a pipe holds, so that the FIFO's
    writer cannot finish before its reader has gone."""
    frame = tmp_path / "frame.npy"
    np.save(frame, np.random.default_rng(0).uniform(0, 1, (480, 640)))
    if output == "fifo.png":
        os.mkfifo(tmp_path / output)
        reader_gone_at_once(tmp_path / output)
    with open("/dev/full" if full_standard_output else os.devnull, "wb") as standard_output:
        finished = subprocess.run(
            [COMMAND, frame, output],
            stdout=standard_output,
            stderr=subprocess.PIPE,
            text=True,
            cwd=tmp_path,
            timeout=60,
        )
    assert (finished.returncode, finished.stderr) == (
        2,
        f"velmora-png: error: cannot write {message}\n",
    )


class Opens:
    """os.open, noting the files it creates by name and the unnamed ones."""

    def __init__(self):
        self.named, self.unnamed = [], 0
        self.real = os.open

    def __call__(self, path, flags, *mode, **options):
        if flags & os.O_TMPFILE == os.O_TMPFILE:
            self.unnamed += 1
        elif flags & os.O_CREAT:
            self.named.append(os.path.basename(path))
        return self.real(path, flags, *mode, **options)


def failing_with(error):
    def call(*arguments, **options):
        raise OSError(error, os.strerror(error))

    return call


def linked_through_proc(libc):
    """os.link of /proc/self/fd/N as a kernel that allows it does it (some
    refuse it across their own file systems)."""
    real = os.link

    def link(source, name, **options):
        if not str(source).startswith("/proc/self/fd/"):
            return real(source, name, **options)
        descriptor = int(str(source).rsplit("/", 1)[1])
        if libc.linkat(descriptor, b"", files.AT_FDCWD, os.fsencode(name), files.AT_EMPTY_PATH):
            raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))

    return link


@pytest.fixture
def unnamed_files(tmp_path, monkeypatch):
    """Where tmp_path's file system makes files without a name, as a new
    process finds it, without what earlier writes of this one found out."""
    monkeypatch.setattr(files, "NO_UNNAMED_FILES", set())
    descriptor = files.unnamed_file(str(tmp_path))
    if descriptor is None:
        pytest.skip("this file system makes no files without a name")
    os.close(descriptor)


@pytest.mark.parametrize(
    ("libc", "link_error", "named"),
    [
        pytest.param(True, errno.EPERM, 0, id="by-its-descriptor"),
        pytest.param(False, None, 0, id="through-proc"),
        pytest.param(False, errno.EPERM, 1, id="neither-allowed-named-at-once"),
    ],
)
def test_a_picture_has_no_name_until_it_is_whole(
    tmp_path, frame, monkeypatch, unnamed_files, libc, link_error, named
):
    """Where the file system makes files without a name, the picture gets
    one when it is whole: linkat names it by its descriptor, else a link
    through /proc does; where neither is allowed it is written under a
    temporary name at once, and the folder's file system is not asked again."""
    opens = Opens()
    monkeypatch.setattr(files.os, "open", opens)
    if link_error is not None:
        monkeypatch.setattr(files.os, "link", failing_with(link_error))
    else:
        monkeypatch.setattr(files.os, "link", linked_through_proc(files.LIBC))
    if not libc:
        monkeypatch.setattr(files, "LIBC", None)
    for picture in ("one.png", "two.png"):
        assert cli.main([str(frame), str(tmp_path / picture)]) == 0
        assert (tmp_path / picture).read_bytes().startswith(PNG_SIGNATURE)
    assert (opens.unnamed, len(opens.named)) == ((1, 2) if named else (2, 0))
    assert all(name.startswith(files.TEMPORARY_PREFIX) for name in opens.named)
    assert leftovers(tmp_path) == []


def test_a_new_picture_is_named_at_once(tmp_path, frame, monkeypatch, unnamed_files):
    """A picture that replaces nothing gets its own name when it is whole,
    never a temporary one that a SIGKILL could leave behind."""
    names = []
    real_link = files.link_unnamed
    monkeypatch.setattr(
        files,
        "link_unnamed",
        lambda descriptor, name: names.append(name) or real_link(descriptor, name),
    )
    assert cli.main([str(frame), str(tmp_path / "new.png")]) == 0
    assert names == [os.path.realpath(tmp_path / "new.png")]


def test_a_name_taken_while_the_picture_is_made_is_replaced(
    tmp_path, frame, monkeypatch, unnamed_files
):
    """A file that another process gives the picture's name after the
    command looked for one is replaced, as a rename replaces it."""
    target = tmp_path / "new.png"
    real_link = files.link_unnamed

    def taken_first(descriptor, name):
        if name == os.path.realpath(target) and not target.exists():
            target.write_bytes(b"another's")
        return real_link(descriptor, name)

    monkeypatch.setattr(files, "link_unnamed", taken_first)
    assert cli.main([str(frame), str(target)]) == 0
    assert target.read_bytes().startswith(PNG_SIGNATURE)
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize(
    "name",
    [
        pytest.param("fsync", id="sync"),
        pytest.param("replace", id="rename"),
        pytest.param("link", id="naming-through-proc"),
    ],
)
@pytest.mark.parametrize("unnamed", [True, False], ids=["unnamed-first", "named-at-once"])
def test_a_write_that_fails_keeps_the_old_file_and_leaves_nothing(
    tmp_path, frame, monkeypatch, capsys, name, unnamed
):
    output = tmp_path / "out.png"
    output.write_bytes(b"old")
    monkeypatch.setattr(files, "NO_UNNAMED_FILES", set())
    monkeypatch.setattr(files, "LIBC", None)  # named through /proc, where os.link can fail
    if not unnamed:
        monkeypatch.setattr(files, "unnamed_file", lambda folder: None)
    monkeypatch.setattr(files.os, name, failing_with(errno.EIO))
    before = sorted(os.listdir("/proc/self/fd"))
    status = cli.main([str(frame), str(output)])
    failed = name != "link" or unnamed  # a named file is not linked
    assert (status, capsys.readouterr().err) == (
        (2, f"velmora-png: error: cannot write {output}: Input/output error\n")
        if failed
        else (0, "")
    )
    assert (
        output.read_bytes() == b"old" if failed else output.read_bytes().startswith(PNG_SIGNATURE)
    )
    assert leftovers(tmp_path) == []
    assert sorted(os.listdir("/proc/self/fd")) == before


@pytest.mark.parametrize(
    "output",
    [
        pytest.param(lambda tmp: tmp / "new.png", id="new-file"),
        pytest.param(lambda tmp: tmp / "frame.npy.png", id="replaced-file"),
        pytest.param(lambda tmp: "/dev/null", id="character-device"),
    ],
)
def test_a_write_leaves_no_descriptor_open(tmp_path, frame, capsys, output):
    (tmp_path / "frame.npy.png").write_bytes(b"old")
    before = sorted(os.listdir("/proc/self/fd"))
    assert cli.main([str(frame), str(output(tmp_path))]) == 0
    assert sorted(os.listdir("/proc/self/fd")) == before


def test_the_temporary_file_is_beside_the_output_whatever_the_folder(tmp_path, frame):
    """Run from /proc, where no file can be made: the picture is written
    in the output's own folder."""
    finished = processes.run(
        [COMMAND, frame, tmp_path / "out.png"], capture_output=True, cwd="/proc"
    )
    assert finished.returncode == 0, finished.stderr
    assert (tmp_path / "out.png").read_bytes().startswith(PNG_SIGNATURE)


def test_what_the_api_caller_printed_comes_before_a_picture_on_standard_output(tmp_path, frame):
    program = (
        "import sys, velmora_png\n"
        "print('before')\n"
        "velmora_png.write_png(sys.argv[1], '/dev/stdout')\n"
        "print('after')\n"
    )
    buffered = {name: value for name, value in os.environ.items() if name != "PYTHONUNBUFFERED"}
    finished = processes.run(
        [sys.executable, "-c", program, frame], capture_output=True, env=buffered
    )
    assert finished.returncode == 0, finished.stderr
    assert finished.stdout == b"before\n" + expected_png(tmp_path, frame) + b"after\n"


def depth_camera_png(path):
    from PIL import Image

    Image.fromarray(np.full((6, 8), 1000, np.uint16)).save(path)


SAME_FILE_ROUTES = [
    pytest.param(
        "{c} - d.png --scale mm < d.png",
        "the output d.png is the input read from",
        id="stdin-is-the-output",
    ),
    pytest.param(
        "{c} /dev/stdin d.png --scale mm < d.png",
        "is the input /dev/stdin",
        id="dev-stdin-is-the-output",
    ),
    pytest.param(
        "{c} d.npy - >> d.npy",
        "the output, standard output, is the input d.npy",
        id="stdout-appends-to-the-input",
    ),
    pytest.param(
        "{c} - - --scale mm < d.png 1<> d.png",
        "the output, standard output, is the input read from",
        id="stdin-and-stdout-are-one-file",
    ),
    pytest.param(
        "ln d.png h.png && {c} d.png h.png --scale mm",
        "the output h.png is the input d.png",
        id="hard-link-of-the-input",
    ),
    pytest.param(
        "ln -s d.npy o.png && {c} other.npy o.png",
        "the output o.png is a link to",
        id="link-to-a-data-file",
    ),
    pytest.param(
        "ln -s x.npy o.png && {c} other.npy o.png",
        "is a link to",
        id="dangling-link-to-a-data-name",
    ),
    pytest.param(
        "ln -s ../d.npy out/other.png && {c} other.npy --out-dir out",
        "the output out/other.png is a link to",
        id="batch-link-to-a-data-file-outside",
    ),
    pytest.param(
        "ln -s ../x.npy out/other.png && {c} other.npy --out-dir out",
        "is a link to",
        id="batch-dangling-link-to-a-data-name",
    ),
    pytest.param(
        "ln -s ../other.npy out/other.png && {c} other.npy --out-dir out",
        "the output out/other.png is the input",
        id="batch-link-to-the-input",
    ),
    pytest.param(
        "ln other.npy out/other.png && {c} other.npy --out-dir out",
        "the output out/other.png is the input",
        id="batch-hard-link-of-the-input",
    ),
]


@pytest.mark.parametrize(("command", "message"), SAME_FILE_ROUTES)
def test_no_route_to_an_input_replaces_it(tmp_path, command, message):
    """Whatever name, link or redirected stream leads the output to a file
    that is an input, or to a file that is not a picture, it is refused
    before anything is written, and every file is as it was."""
    np.save(tmp_path / "d.npy", np.full((6, 8), 0.5))
    np.save(tmp_path / "other.npy", np.full((6, 8), 0.25))
    depth_camera_png(tmp_path / "d.png")
    (tmp_path / "out").mkdir()
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()}
    finished = processes.run(
        command.format(c=COMMAND), shell=True, cwd=tmp_path, capture_output=True, text=True
    )
    lines = finished.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("velmora-png: error: "), finished.stderr
    assert message in lines[0], lines
    assert finished.returncode == 2
    for name, content in before.items():
        assert (tmp_path / name).read_bytes() == content, name
    assert [p.name for p in (tmp_path / "out").iterdir() if not p.is_symlink()] == (
        ["other.png"] if command.startswith("ln other") else []
    )


def test_outputs_that_are_not_regular_files(tmp_path, frame):
    path = frame
    # A symbolic link to a device is written through and stays a link.
    (tmp_path / "null.png").symlink_to("/dev/null")
    assert run(path, tmp_path / "null.png") == 0
    assert (tmp_path / "null.png").is_symlink() and stat.S_ISCHR(os.stat("/dev/null").st_mode)
    # So is a link to a regular file, which is replaced with the picture.
    (tmp_path / "old.png").write_bytes(b"old")
    (tmp_path / "link.png").symlink_to("old.png")
    assert run(path, tmp_path / "link.png") == 0
    assert (tmp_path / "link.png").is_symlink()
    assert (read_grey(tmp_path / "old.png") == default_picture_of(path)).all()
    # A FIFO is written into, not replaced.
    fifo = tmp_path / "pipe.png"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()))
    reader.start()
    assert run(path, fifo) == 0
    reader.join()
    assert stat.S_ISFIFO(fifo.lstat().st_mode) and received[0].startswith(b"\x89PNG")
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "frame.npy",
        "link.png",
        "null.png",
        "old.png",
        "pipe.png",
    ]


@pytest.mark.parametrize(
    ("umask", "existing_mode", "expected_mode"),
    [
        pytest.param(0o022, None, 0o644, id="new-umask-022"),
        pytest.param(0o077, None, 0o600, id="new-umask-077"),
        pytest.param(0o002, None, 0o664, id="new-umask-002"),
        pytest.param(0o022, 0o640, 0o640, id="replaced-keeps-0640"),
        pytest.param(0o077, 0o664, 0o664, id="replaced-keeps-0664"),
    ],
)
def test_output_modes(tmp_path, frame, umask, existing_mode, expected_mode):
    path = frame
    output = tmp_path / "out.png"
    if existing_mode is not None:
        output.write_bytes(b"old")
        output.chmod(existing_mode)
    previous = os.umask(umask)
    try:
        assert run(path, output) == 0
    finally:
        os.umask(previous)
    assert stat.S_IMODE(output.stat().st_mode) == expected_mode
