"""velmora-png's built-in scene (--scene): convert's picture of it, and at
every pixel the spheres and the ground its geometry puts there."""

import math

import pytest
from png_frames import grey_of
from png_runs import read_grey, run

np = pytest.importorskip("numpy", reason="velmora-png needs NumPy")

import velmora_png  # noqa: E402

NEAR, FAR = 1.0, 20.0


def test_built_in_scene_is_converts_picture(tmp_path, capsys):
    output = tmp_path / "scene.png"
    assert run("--scene", output, "--near", NEAR, "--far", FAR, "--size", "64x48") == 0
    picture = read_grey(output)
    assert (picture == grey_of(velmora_png.scene(64, 48, NEAR, FAR))).all()
    assert len(np.unique(picture)) > 10  # spheres and ground, not a blank frame
    assert str(output) in capsys.readouterr().out


# The spheres of the built-in scene: centre and radius.
SCENE_SPHERES = [((-2.2, -0.5, -8.0), 1.0), ((0.6, 0.0, -11.0), 1.5), ((3.0, -0.8, -6.5), 0.7)]


def test_built_in_scene_matches_its_geometry(tmp_path):
    """The scene through a 60-degree camera at the origin looking down -z:
    sky at the top, the ground plane 1.5 below the eye at the bottom, and
    three spheres standing on it, the small one at (3, -0.8, -6.5) right of
    the centre."""
    width, height = 64, 48
    output = tmp_path / "scene.png"
    assert run("--scene", output, "--size", f"{width}x{height}", "--near", NEAR, "--far", FAR) == 0
    picture = read_grey(output).astype(int)
    tangent = math.tan(math.radians(30))

    def level(distance):  # along the view axis
        return 255 * distance / FAR

    # Nothing in the top row: the cleared depth buffer is the far plane.
    assert (picture[0] == 255).all()
    # The bottom row's rays meet the ground.
    slope = (1 - 1 / height) * tangent
    assert abs(picture[-1, width // 2] - level(1.5 / slope)) <= 1

    def pixel(x, y, z):
        """Where a point projects: its row and column."""
        column = int((x / -z / (tangent * width / height) + 1) / 2 * width)
        return int((1 - y / -z / tangent) / 2 * height), column

    # Each sphere's nearest point, on the ray through its centre.
    small = SCENE_SPHERES[2][0]
    for centre, radius in SCENE_SPHERES:
        distance = math.dist((0, 0, 0), centre)
        nearest = (distance - radius) * -centre[2] / distance
        assert abs(picture[pixel(*centre)] - level(nearest)) <= 2, centre
    # Mirrored left to right, the ray through the small sphere's pixel meets
    # the ground much further away.
    row, column = pixel(*small)
    slope = ((row + 0.5) / height * 2 - 1) * tangent
    assert abs(picture[row, width - 1 - column] - level(1.5 / slope)) <= 1
    # The depth of the pixel through each centre, where the ray through the
    # pixel's own centre meets the sphere.
    depth = velmora_png.scene(width, height, NEAR, FAR)
    for centre, radius in SCENE_SPHERES:
        row, column = pixel(*centre)
        ray = (
            ((column + 0.5) / width * 2 - 1) * tangent * width / height,
            (1 - (row + 0.5) / height * 2) * tangent,
            -1.0,
        )
        # |t ray - centre| = radius, nearest t: t is the distance along the view axis.
        a = sum(part * part for part in ray)
        b = sum(part * other for part, other in zip(ray, centre))
        t = (b - math.sqrt(b * b - a * (sum(part * part for part in centre) - radius**2))) / a
        ndc = (FAR + NEAR) / (FAR - NEAR) - 2 * FAR * NEAR / ((FAR - NEAR) * t)
        assert depth[row, column] == pytest.approx(ndc, rel=1e-12), centre


@pytest.mark.parametrize(
    ("size", "shape"),
    [
        pytest.param([], (480, 640), id="default-size"),
        # The middle row's rays run level with the eye, above the ground.
        pytest.param(["--size", "641x481"], (481, 641), id="odd-size"),
    ],
)
def test_built_in_scene_is_its_spheres_and_ground_at_every_pixel(tmp_path, size, shape):
    """The scene, each pixel against the geometry alone: a pixel whose ray
    lies inside a sphere's cone of sight shows that sphere, at a distance
    within the sphere's depth; any other shows the ground 1.5 below the
    eye, or the far plane where its ray meets no ground short of it. Rays
    through the pixels' centres, as a renderer samples them."""
    output = tmp_path / "scene.png"
    assert run("--scene", output, *size, "--near", NEAR, "--far", FAR) == 0
    picture = read_grey(output).astype(int)
    assert picture.shape == shape
    height, width = picture.shape
    tangent = math.tan(math.radians(30))
    across = ((np.arange(width) + 0.5) / width * 2 - 1) * tangent * width / height
    up = (1 - (np.arange(height) + 0.5) / height * 2) * tangent
    rays = np.stack(np.broadcast_arrays(across[None, :], up[:, None], -1.0), axis=-1)

    def level(distance):  # along the view axis, as convert draws it
        return np.minimum(255, np.trunc(255 * np.asarray(distance) / FAR))

    with np.errstate(divide="ignore"):
        ground = np.broadcast_to(np.where(up < 0, 1.5 / -up, np.inf)[:, None], picture.shape)
    low = high = level(ground)
    checked = np.ones(picture.shape, dtype=bool)
    for centre, radius in SCENE_SPHERES:
        distance = math.dist((0, 0, 0), centre)
        cosine = rays @ centre / (np.linalg.norm(rays, axis=-1) * distance)
        off_axis = np.arccos(np.clip(cosine, -1, 1)) - math.asin(radius / distance)
        checked &= abs(off_axis) > 1e-9  # a ray that grazes the sphere may go either way
        seen = off_axis < 0
        assert seen.sum() > 1000, centre
        depth = -centre[2]
        low = np.where(seen, level(depth - radius), low)
        high = np.where(seen, level(depth + radius), high)
    assert checked.mean() > 0.999
    wrong = checked & ((picture < low - 1) | (picture > high + 1))
    assert not wrong.any(), np.argwhere(wrong)[:10]


def test_built_in_scene_draws_what_lies_on_the_near_plane():
    """The ground under the bottom row lies exactly on a near plane put at
    its distance: drawn at depth -1, not cleared to the far plane."""
    width, height = 64, 48
    slope = (1 - (height - 0.5) / height * 2) * math.tan(math.radians(30))  # the bottom row's
    depth = velmora_png.scene(width, height, -1.5 / slope, FAR)
    assert depth[-1] == pytest.approx(np.full(width, -1.0), abs=1e-12)


@pytest.mark.parametrize(("near", "far"), [(NEAR, FAR), (0.5, 50.0)], ids=["default", "wider"])
def test_saved_scene_depth_is_window_depth_that_draws_the_same_picture(tmp_path, capsys, near, far):
    """--save-depth: the scene as a depth buffer holds it, whose picture with
    the same planes is the scene's, and whose ground at the bottom row lies
    where the geometry puts it."""
    width, height = 64, 48
    scene_png, depth, again = tmp_path / "scene.png", tmp_path / "scene.npy", tmp_path / "again.png"
    planes = ["--near", near, "--far", far]
    assert (
        run("--scene", scene_png, "--size", f"{width}x{height}", *planes, "--save-depth", depth)
        == 0
    )
    assert capsys.readouterr().out.splitlines()[1] == (
        f"wrote {depth} (the scene's window depth, {width}x{height}: "
        f"velmora-png {depth} OUTPUT.png --near {near:g} --far {far:g})"
    )
    window = np.load(depth)
    assert window.shape == (height, width) and window.dtype == np.float64
    assert window.min() >= 0 and window.max() == 1  # the sky is the cleared buffer
    assert run(depth, again, *planes) == 0
    assert (read_grey(again) == read_grey(scene_png)).all()
    # The bottom row's rays meet the ground 1.5 below the eye.
    slope = (1 - 1 / height) * math.tan(math.radians(30))
    w = window[-1, width // 2]
    distance = 2 * near * far / ((far + near) - (far - near) * (2 * w - 1))
    assert distance == pytest.approx(1.5 / slope, rel=1e-9)
