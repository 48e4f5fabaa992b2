"""A scene of known distances for the tests of velmora-png's display ranges,
shadings and descriptions: spheres before a wall, seen by a pinhole camera
at the origin looking down -z, one of them coming closer frame by frame.
Every distance is computed here, in plain NumPy from the geometry alone;
the levels expected of them in plain Python floats."""

import math

import pytest

np = pytest.importorskip("numpy", reason="velmora-png needs NumPy")

WIDTH, HEIGHT = 64, 48
VERTICAL_FIELD_DEGREES = 60.0
WALL = 15.0  # the wall's distance along the view axis, short of the far plane
FAR = 20.0
STATIC = ((-1.6, 0.2, -9.0), 1.2)  # (centre, radius): the sphere that stays
FRAMES = 4


def moving(k):
    """The sphere that comes 1.2 closer each frame."""
    return (1.4, -0.2, -(8.0 - 1.2 * k)), 1.0


def rays():
    """The x and y of each pixel centre's ray (x, y, -1), row 0 at the top."""
    tangent = math.tan(math.radians(VERTICAL_FIELD_DEGREES / 2))
    columns = ((np.arange(WIDTH) + 0.5) / WIDTH * 2 - 1) * tangent * WIDTH / HEIGHT
    rows = (1 - (np.arange(HEIGHT) + 0.5) / HEIGHT * 2) * tangent
    return np.meshgrid(columns, rows)


def sphere(centre, radius):
    """The view-axis distance of each pixel's hit of the sphere, inf for a miss."""
    x, y = rays()
    cx, cy, cz = centre
    # |t (x, y, -1) - c|**2 = r**2, with t the view-axis distance.
    a = x * x + y * y + 1
    b = x * cx + y * cy - cz
    gap = b * b - a * (cx * cx + cy * cy + cz * cz - radius**2)
    return np.where(gap >= 0, (b - np.sqrt(np.maximum(gap, 0))) / a, np.inf)


def distances(k=0):
    """Frame k's view-axis distances: the nearer of the spheres and the wall."""
    return np.minimum(np.minimum(sphere(*STATIC), sphere(*moving(k))), WALL)


def pixel_of(centre):
    """(row, column) of the pixel whose ray passes nearest a sphere's centre."""
    x, y = rays()
    cx, cy, cz = centre
    return int(np.argmin(abs(y[:, 0] - cy / -cz))), int(np.argmin(abs(x[0] - cx / -cz)))


WALL_PIXEL = (1, 1)  # the top-left corner sees the wall
STATIC_PIXEL = pixel_of(STATIC[0])


def level(z, ends, shading="linear", top=255, near_bright=False):
    """The level of distance z on the range ends, truncated, clamped."""
    nearest, farthest = ends
    if shading == "inverse":
        share = (1 / nearest - 1 / z) / (1 / nearest - 1 / farthest)
    elif shading == "log":
        share = (math.log(z) - math.log(nearest)) / (math.log(farthest) - math.log(nearest))
    else:
        share = (z - nearest) / (farthest - nearest)
    found = min(max(int(top * share), 0), top)
    return top - found if near_bright else found


def window_depth(z, near, far):
    """z as a depth buffer holds it, in float32."""
    return ((far + near) / (far - near) - 2 * far * near / ((far - near) * z) + 1) / 2
