"""velmora-png started as supervisors, cron and container entry points may
start it: without standard input, output or error (`<&-`, `>&-`, `2>&-`), or
with a standard output that cannot take its line (`> /dev/full`). The work
is done, no file takes a standard descriptor's place, the status is the
documented one, and what cannot be said is lost rather than a traceback."""

import processes
import pytest
from png_runs import COMMAND

np = pytest.importorskip("numpy", reason="velmora-png needs NumPy")
pytest.importorskip("PIL.Image", reason="velmora-png needs Pillow")

import velmora_png  # noqa: E402

FRAMES = 6
FULL = "> /dev/full"
LOST = "velmora-png: error: cannot write the report to standard output: No space left on device"


@pytest.fixture
def inputs(tmp_path):
    """A frame, a stack of FRAMES frames and what the command writes of each."""
    np.save(tmp_path / "frame.npy", np.random.default_rng(0).uniform(0, 1, (8, 12)))
    np.save(tmp_path / "stack.npy", np.random.default_rng(1).uniform(0, 1, (FRAMES, 8, 12)))
    reference = tmp_path / "reference"
    reference.mkdir()
    velmora_png.write_png(tmp_path / "frame.npy", reference / "frame.png")
    velmora_png.write_pngs([tmp_path / "stack.npy"], reference)
    return {p.name: p.read_bytes() for p in reference.iterdir()}


def run(tmp_path, redirections, *arguments):
    """The command as a shell starts it with those redirections; its status,
    and what it said on the streams left open."""
    finished = processes.run(
        ["sh", "-c", f'exec "$0" "$@" {redirections}', COMMAND, *map(str, arguments)],
        capture_output=True,
        text=True,
        cwd=tmp_path,
    )
    return finished.returncode, finished.stdout, finished.stderr


def pictures(folder):
    return {p.name: p.read_bytes() for p in folder.iterdir()} if folder.exists() else {}


def summary(tmp_path, failed=0):
    return (
        f"wrote {FRAMES} of {FRAMES + failed} frames to {tmp_path / 'out'} "
        f"({failed} failed, 0 pixels clamped to 0..255)\n"
    )


BATCH = ("stack.npy", "--out-dir", "out", "-j", "4")


@pytest.mark.parametrize("redirections", ["2>&-", "<&-", "<&- 2>&-"])
def test_a_batch_without_standard_input_or_error(tmp_path, inputs, redirections):
    """Every picture, with its summary line: without stderr a batch of
    workers wrote nothing and ended with 1."""
    assert run(tmp_path, redirections, *BATCH) == (0, summary(tmp_path), "")
    assert pictures(tmp_path / "out") == {k: v for k, v in inputs.items() if k != "frame.png"}


@pytest.mark.parametrize(
    "arguments",
    [
        pytest.param(("frame.npy", "out/frame.png"), id="single"),
        pytest.param(BATCH, id="batch"),
    ],
)
@pytest.mark.parametrize("redirections", [">&-", "<&- >&- 2>&-"])
def test_pictures_without_standard_output(tmp_path, inputs, arguments, redirections):
    """The line that reports them is lost; nothing else takes descriptor 1
    or 2 and is written as standard output or error."""
    (tmp_path / "out").mkdir()
    assert run(tmp_path, redirections, *arguments) == (0, "", "")
    written = pictures(tmp_path / "out")
    assert written and all(inputs[name] == content for name, content in written.items())


@pytest.mark.parametrize(
    ("redirections", "arguments", "status"),
    [
        pytest.param("2>&-", ("missing.npy", "out.png"), 2, id="bad-request"),
        pytest.param(
            "2>&-", ("stack.npy", "missing.npy", "--out-dir", "out"), 1, id="failed-frame"
        ),
        pytest.param("<&- >&- 2>&-", ("missing.npy", "out.png"), 2, id="bad-request-no-streams"),
    ],
)
def test_failures_without_standard_error_keep_their_status(
    tmp_path, inputs, redirections, arguments, status
):
    """What cannot be said is not hidden behind another status."""
    code, output, _ = run(tmp_path, redirections, *arguments)
    assert code == status
    assert not (tmp_path / "out.png").exists()
    if status == 1:
        assert output == summary(tmp_path, failed=1)


@pytest.mark.parametrize(
    ("redirections", "arguments", "line"),
    [
        pytest.param(
            "<&-",
            ("-", "out.png"),
            "standard input is closed; send the frame through a pipe",
            id="frame-from-closed-standard-input",
        ),
        pytest.param(
            ">&-",
            ("frame.npy", "-"),
            "standard output is closed; send the PNG to a file or a pipe",
            id="picture-to-closed-standard-output",
        ),
        pytest.param(
            ">&-",
            ("frame.npy", "/dev/stdout"),
            "standard output is closed; send the PNG to a file or a pipe",
            id="picture-to-closed-standard-output-by-name",
        ),
        pytest.param(
            ">&-",
            ("frame.npy", "stdout-link.png"),
            "standard output is closed; send the PNG to a file or a pipe",
            id="picture-to-closed-standard-output-by-a-link",
        ),
    ],
)
def test_a_closed_standard_stream_named_as_a_file_is_refused(
    tmp_path, inputs, redirections, arguments, line
):
    """Read from or written to /dev/null, the frame would be lost with the
    status of success."""
    (tmp_path / "stdout-link.png").symlink_to("/dev/fd/1")
    assert run(tmp_path, redirections, *arguments) == (2, "", f"velmora-png: error: {line}\n")
    assert not (tmp_path / "out.png").exists()


@pytest.mark.parametrize(
    "arguments",
    [
        pytest.param(("frame.npy", "out/frame.png"), id="single"),
        pytest.param(BATCH, id="batch"),
    ],
)
def test_a_report_that_standard_output_cannot_take_fails_the_run(tmp_path, inputs, arguments):
    """As cp and gzip answer a failed write of standard output: status 1 and
    a line on stderr, though every picture was written."""
    (tmp_path / "out").mkdir()
    assert run(tmp_path, FULL, *arguments) == (1, "", f"{LOST}\n")
    written = pictures(tmp_path / "out")
    assert written and all(inputs[name] == content for name, content in written.items())


def test_a_line_that_standard_error_cannot_take_is_lost(tmp_path, inputs):
    """Its status still tells."""
    assert run(tmp_path, "2> /dev/full", "missing.npy", "out.png") == (2, "", "")
