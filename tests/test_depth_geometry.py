"""Every kind of depth against geometry: frames of a scene of known distances
(a sphere above a ground plane, seen by a pinhole camera), stored as the
engines and cameras store them, must give at named pixels the level
trunc(255 * z / far) of the distance z computed here from the scene alone,
in plain NumPy and Python floats, without velmora or velmora_png.

Tolerances. A frame holds float32 values (or whole millimetres), not the
exact depth of the geometry, so the level is checked against the levels of
the two distances z - dz and z + dz, where dz bounds the distance error of
the stored value:
- window w, device d = 2w - 1: rounding w to float32 moves it by at most
  2**-25, d by at most 2**-25 (both below 1); z = 2nf / ((f + n) - (f - n) d)
  has dz/dd = z**2 (f - n) / (2nf), so dz <= z**2 (f - n) / (n f) * 2**-25.
- infinite w = 1 - n / z: dw <= 2**-25 and dz/dw = z**2 / n.
- reversed r = n (f - z) / (z (f - n)), rounded to float32 from its own
  value: dr <= 2**-25 and dz/dr = z**2 (f - n) / (n f), as for window depth.
- reversed infinite r = n / z: dr <= 2**-25 and dz/dr = z**2 / n.
- linear float32 z: dz <= z * 2**-24.
- ray float32 distance d = z * |(x, y, -1)|: dd <= d * 2**-24, and the
  decoded z = d / |(x, y, -1)| is off by dz <= z * 2**-24.
- 16-bit millimetres: the stored value is z rounded to 1 mm, dz <= 0.0005.
Each bound is doubled, and a relative 1e-12 added for the double arithmetic
of the decoding (convert's truncation of a quotient just below a whole
number). At every named pixel the two levels differ by at most one, which
the test asserts too, so that no tolerance hides a wrong level."""

import math

import pytest

np = pytest.importorskip("numpy", reason="velmora-png needs NumPy")
Image = pytest.importorskip("PIL.Image", reason="velmora-png needs Pillow")

import velmora_png  # noqa: E402

WIDTH, HEIGHT = 96, 72
VERTICAL_FIELD_DEGREES = 60.0
NEAR, FAR = 0.5, 20.0
SPHERE_CENTRE, SPHERE_RADIUS = (0.8, 0.3, -6.0), 1.5
GROUND_HEIGHT = -1.2
FLOAT32_HALF_STEP = 2.0**-25  # of a value below 1, rounded to float32
MILLIMETRE = 0.001


def rays():
    """The x and y of each pixel centre's ray (x, y, -1), row 0 at the top."""
    tangent = math.tan(math.radians(VERTICAL_FIELD_DEGREES / 2))
    columns = ((np.arange(WIDTH) + 0.5) / WIDTH * 2 - 1) * tangent * WIDTH / HEIGHT
    rows = (1 - (np.arange(HEIGHT) + 0.5) / HEIGHT * 2) * tangent
    return np.meshgrid(columns, rows)


def view_distances():
    """The distance along the view axis (eye-space -z) of what each pixel
    sees: the nearer of the sphere and the ground, infinity for the sky."""
    x, y = rays()
    with np.errstate(divide="ignore"):
        ground = np.where(y < 0, GROUND_HEIGHT / np.where(y < 0, y, -1.0), np.inf)
    cx, cy, cz = SPHERE_CENTRE
    # |t (x, y, -1) - c|**2 = r**2, with t the view-axis distance.
    a = x * x + y * y + 1
    b = x * cx + y * cy - cz
    gap = b * b - a * (cx * cx + cy * cy + cz * cz - SPHERE_RADIUS**2)
    sphere = np.where(gap >= 0, (b - np.sqrt(np.maximum(gap, 0))) / a, np.inf)
    return np.minimum(ground, sphere)


Z = view_distances()


def pixel_seeing(what):
    """(row, column) of named pixels, found from the geometry."""
    x, y = rays()
    if what == "sphere-centre":
        cx, cy, cz = SPHERE_CENTRE
        return int(np.argmin(abs(y[:, 0] - cy / -cz))), int(np.argmin(abs(x[0] - cx / -cz)))
    if what == "sphere-rim":  # its nearest-to-the-edge pixel on the centre's row
        row = pixel_seeing("sphere-centre")[0]
        on_sphere = np.flatnonzero(Z[row] < 6.0)
        return row, int(on_sphere[-1])
    if what == "ground-near":
        return HEIGHT - 1, WIDTH // 6
    if what == "ground-at-10":
        column = WIDTH // 6
        return int(np.argmin(abs(Z[:, column] - 10.0))), column
    if what == "ground-beyond-far":
        column = WIDTH // 6
        beyond = np.flatnonzero(np.isfinite(Z[:, column]) & (Z[:, column] > FAR * 1.5))
        return int(beyond[-1]), column
    if what == "sky":
        return 0, 0
    raise ValueError(what)


NAMED_PIXELS = [
    "sphere-centre",
    "sphere-rim",
    "ground-near",
    "ground-at-10",
    "ground-beyond-far",
    "sky",
]


def test_the_named_pixels_see_what_they_are_named_after():
    sphere_centre_distance = -SPHERE_CENTRE[2] - SPHERE_RADIUS
    z = {name: Z[pixel_seeing(name)] for name in NAMED_PIXELS}
    assert abs(z["sphere-centre"] - sphere_centre_distance) < 0.05
    assert z["sphere-centre"] < z["sphere-rim"] < -SPHERE_CENTRE[2]
    assert NEAR < z["ground-near"] < 3
    assert abs(z["ground-at-10"] - 10) < 1
    assert FAR < z["ground-beyond-far"] < math.inf
    assert z["sky"] == math.inf


def stored(kind):
    """The frame an engine or camera would hand over for the scene, and how
    far its stored values may put a distance off (see the module's text):
    window and device depth with the far plane's cleared value 1 where
    nothing lies between the planes (reversed depth with its 0), infinite
    depth with 1 only where nothing was hit (reversed infinite depth with
    its 0), distances with infinity there, millimetres with 0."""
    n, f = NEAR, FAR
    with np.errstate(divide="ignore", invalid="ignore"):
        device = (f + n) / (f - n) - 2 * f * n / ((f - n) * Z)
    between = (Z >= n) & (Z <= f)
    if kind in ("window", "device"):
        depth = np.where(between, device, 1.0)
        if kind == "window":
            depth = (depth + 1) / 2
        return depth.astype(np.float32), Z**2 * (f - n) / (n * f) * FLOAT32_HALF_STEP
    if kind == "infinite":
        with np.errstate(divide="ignore"):
            depth = np.where(np.isfinite(Z), 1 - n / Z, 1.0)
        return depth.astype(np.float32), Z**2 / n * FLOAT32_HALF_STEP
    if kind == "reversed":
        with np.errstate(invalid="ignore"):
            depth = np.where(between, n * (f - Z) / (Z * (f - n)), 0.0)
        return depth.astype(np.float32), Z**2 * (f - n) / (n * f) * FLOAT32_HALF_STEP
    if kind == "reversed-infinite":
        return (n / Z).astype(np.float32), Z**2 / n * FLOAT32_HALF_STEP
    if kind == "linear":
        return Z.astype(np.float32), Z * 2.0**-24
    if kind == "ray":
        x, y = rays()
        return (Z * np.sqrt(x * x + y * y + 1)).astype(np.float32), Z * 2.0**-24
    if kind == "millimetres":
        readable = np.isfinite(Z) & (Z < 65.535)
        depth = np.where(readable, np.round(np.where(readable, Z, 0) / MILLIMETRE), 0)
        return depth.astype(np.uint16), np.full(Z.shape, MILLIMETRE / 2)
    raise ValueError(kind)


def level(z):
    return min(max(int(255 * z / FAR), 0), 255)


def drawn(tmp_path, kind, frame):
    """The picture velmora-png makes of the frame, as an engine hands it
    over: window depth bottom-up as glReadPixels reads it (and --flip), the
    millimetres as a 16-bit grey PNG file."""
    output = tmp_path / f"{kind}.png"
    if kind == "millimetres":
        Image.fromarray(frame).save(tmp_path / "camera.png")
        result = velmora_png.write_png(tmp_path / "camera.png", output, far=FAR, scale="mm")
    elif kind == "window":
        result = velmora_png.write_png(frame[::-1], output, near=NEAR, far=FAR, flip=True)
    elif kind == "linear":
        result = velmora_png.write_png(frame, output, far=FAR, depth=kind)
    elif kind == "ray":
        result = velmora_png.write_png(
            frame, output, far=FAR, depth=kind, fov=VERTICAL_FIELD_DEGREES
        )
    else:
        result = velmora_png.write_png(frame, output, near=NEAR, far=FAR, depth=kind)
    with Image.open(output) as image:
        assert image.mode == "L"
        return np.asarray(image), result


# What each kind draws where the geometry gives no level of its own: beyond
# the far plane window, device and reversed depth hold the cleared value of
# the far plane, 255; the others the distance, clamped to 255 and counted;
# the sky is the far plane of those three and no depth of the others.
KINDS = [
    "window",
    "device",
    "infinite",
    "reversed",
    "reversed-infinite",
    "linear",
    "ray",
    "millimetres",
]
BEYOND_FAR = dict.fromkeys(KINDS, 255)
FAR_PLANE_CLEARED = ("window", "device", "reversed")
SKY = {kind: 255 if kind in FAR_PLANE_CLEARED else 0 for kind in KINDS}


@pytest.mark.parametrize("kind", KINDS)
def test_each_kind_gives_the_levels_of_the_geometry(tmp_path, kind):
    frame, error = stored(kind)
    found, result = drawn(tmp_path, kind, frame)
    assert found.shape == (HEIGHT, WIDTH)
    for name in NAMED_PIXELS:
        pixel = pixel_seeing(name)
        z = float(Z[pixel])
        if name == "sky":
            assert found[pixel] == SKY[kind], name
            continue
        if name == "ground-beyond-far":
            assert found[pixel] == BEYOND_FAR[kind], name
            continue
        dz = 2 * float(error[pixel]) + 1e-12 * z
        lowest, highest = level(z - dz), level(z + dz)
        assert highest - lowest <= 1, (name, z, dz)
        assert lowest <= found[pixel] <= highest, (name, z, level(z), found[pixel])
    sky = np.isinf(Z)
    if kind in FAR_PLANE_CLEARED:
        assert result.no_data == 0
    else:  # the sky, and the millimetres' unreadable far ground
        assert result.no_data == np.count_nonzero(frame == 0 if kind == "millimetres" else sky)
        assert (found[sky] == 0).all()


def test_millimetres_give_the_levels_of_their_distances_exactly(tmp_path):
    frame, _ = stored("millimetres")
    found, result = drawn(tmp_path, "millimetres", frame)
    readings = frame != 0
    expected = [level(int(units) / 1000) for units in frame[readings]]
    assert found[readings].tolist() == expected
    assert result.clamped == sum(
        int(255 * (int(units) / 1000) / FAR) > 255 for units in frame.ravel()
    )


def test_infinite_depth_read_as_window_depth_is_far_too_dark(tmp_path):
    """The mistake the infinite kind exists for: the same frame taken for
    window depth of the planes passes every check and comes out darker."""
    frame, _ = stored("infinite")
    right, _ = drawn(tmp_path, "infinite", frame)
    velmora_png.write_png(frame, tmp_path / "wrong.png", near=NEAR, far=FAR)
    with Image.open(tmp_path / "wrong.png") as image:
        wrong = np.asarray(image)
    pixel = pixel_seeing("ground-at-10")
    assert int(right[pixel]) - int(wrong[pixel]) > 30  # 127 against 86


def test_reversed_depth_keeps_float32_precision_far_away(tmp_path):
    """Planes far from a near plane of 0.1, at 900 to 900.3 of a far plane
    at 1000: their reversed depths, about 1.1e-5, are held to 7 digits by
    float32, and their 16-bit levels (a step is 1.5 cm) are those of their
    distances. Their window depths 1 - r rounded to float32 lie a step
    apart of 6e-8, 49 cm there, which puts the levels dozens off."""
    near, far = 0.1, 1000.0
    planes = np.array([900.0, 900.1, 900.2, 900.3])
    reversed_depth = (near * (far - planes) / (planes * (far - near))).astype(np.float32)
    frame = np.repeat(reversed_depth, 4)[np.newaxis].repeat(3, axis=0)
    output = tmp_path / "reversed.png"
    velmora_png.write_png(frame, output, near=near, far=far, depth="reversed", bits=16)
    with Image.open(output) as image:
        found = np.asarray(image)[0, ::4].astype(int).tolist()
    assert found == [int(65535 * z / far) for z in planes]  # 58981, 58988, 58994, 59001
    window = (1 - reversed_depth).astype(np.float32)
    window_frame = np.repeat(window, 4)[np.newaxis].repeat(3, axis=0)
    velmora_png.write_png(window_frame, output, near=near, far=far, bits=16)
    with Image.open(output) as image:
        lossy = np.asarray(image)[0, ::4].astype(int)
    assert max(abs(lossy - np.array(found))) > 10


def test_ray_distances_of_a_wall_give_its_planar_depth(tmp_path):
    """A wall square to the view axis at 7 seen by a camera of its own
    intrinsics (unequal focal lengths, the centre off the picture's middle):
    its distances along the rays grow toward the corners, its planar depth
    is 7 everywhere, level trunc(255 * 7 / 20) = 89."""
    fx, fy, cx, cy = 40.0, 55.0, 30.0, 20.0
    u, v = np.meshgrid(np.arange(WIDTH), np.arange(HEIGHT))
    along_rays = 7.0 * np.sqrt(1 + ((u - cx) / fx) ** 2 + ((v - cy) / fy) ** 2)
    assert along_rays.max() > 7.0 * 1.5  # a wall drawn as planar depth would bend
    output = tmp_path / "wall.png"
    velmora_png.write_png(
        along_rays.astype(np.float32), output, depth="ray", intrinsics=(fx, fy, cx, cy), far=FAR
    )
    with Image.open(output) as image:
        assert np.unique(np.asarray(image)).tolist() == [89]


def millimetres_written(tmp_path, kind, frame, **settings):
    """The 16-bit picture in millimetres velmora-png writes of the frame."""
    output = tmp_path / f"{kind}-mm.png"
    given = dict(output_units="mm", out_of_range="clamp", **settings)
    if kind == "millimetres":
        Image.fromarray(frame).save(tmp_path / "camera.png")
        result = velmora_png.write_png(tmp_path / "camera.png", output, scale="mm", **given)
    elif kind in ("linear", "ray"):
        camera = dict(fov=VERTICAL_FIELD_DEGREES) if kind == "ray" else {}
        result = velmora_png.write_png(frame, output, depth=kind, **camera, **given)
    else:
        result = velmora_png.write_png(frame, output, near=NEAR, far=FAR, depth=kind, **given)
    with Image.open(output) as image:
        return np.asarray(image).astype(np.int64), result


@pytest.mark.parametrize("kind", KINDS)
def test_each_kind_in_millimetres_gives_the_distances_of_the_geometry(tmp_path, kind):
    """The reading at each named pixel is its distance rounded to a
    millimetre, within the error of the stored value; the sky, and the far
    plane of the buffers that store it (nothing drawn there: the cleared
    buffer), no reading (0); what lies beyond 65.535 m the last reading,
    counted."""
    frame, error = stored(kind)
    found, result = millimetres_written(tmp_path, kind, frame)
    for name in NAMED_PIXELS:
        pixel = pixel_seeing(name)
        z = float(Z[pixel])
        if name == "sky" or (name == "ground-beyond-far" and kind in FAR_PLANE_CLEARED):
            assert found[pixel] == 0, name  # nothing drawn: no reading
            continue
        if z * 1000 > 65535:
            assert found[pixel] == 65535, name
            continue
        dz = 2 * float(error[pixel]) + 1e-12 * z
        lowest, highest = round((z - dz) * 1000), round((z + dz) * 1000)
        assert lowest <= found[pixel] <= highest, (name, z, found[pixel])
    assert result.clamped == int(np.count_nonzero(found == 65535))
    assert result.no_data == int(np.count_nonzero(found == 0))


def test_a_millimetre_picture_written_and_read_back_gives_the_same_distances(tmp_path):
    """The scene's distances in float32 metres, written in millimetres and
    that picture read back (--scale mm) and written in millimetres again:
    the same readings, each the distance to the millimetre, and a float32
    TIFF of them holds every reading exactly, in millimetres."""
    frame, _ = stored("linear")
    first, _ = millimetres_written(tmp_path, "linear", frame)
    readable = np.isfinite(Z) & (Z < 65.5)
    assert (first[readable] == np.rint(frame[readable].astype(np.float64) * 1000)).all()
    again, _ = millimetres_written(tmp_path, "millimetres", first.astype(np.uint16))
    assert np.array_equal(again, first)
    velmora_png.write_png(
        tmp_path / "camera.png",
        tmp_path / "mm.tif",
        scale="mm",
        output_format="tiff",
        output_units="mm",
    )
    with Image.open(tmp_path / "mm.tif") as image:
        held = np.asarray(image)
    assert np.array_equal(held[first != 0], first[first != 0].astype(np.float32))
    assert np.isnan(held[first == 0]).all()
