"""The built-in scene: a few spheres on a ground plane, in device depth."""

import io
import math

import numpy as np

from .limits import check_memory

SCENE_SIZE = (640, 480)
# Drawing the scene holds eight float64 arrays of its size at most (its rays
# and distances), with as much again to spare.
BYTES_PER_PIXEL = 2 * 8 * 8


def scene(width: int, height: int, near: float, far: float) -> "np.ndarray":
    """Normalised device depth (-1 near .. 1 far) of the built-in scene, row 0
    at the top: spheres standing on a ground plane, through a 60-degree
    perspective camera at the origin looking down -z."""
    check_memory(width, height, bytes_per_value=BYTES_PER_PIXEL)
    tangent = math.tan(math.radians(30))
    columns = ((np.arange(width) + 0.5) / width * 2 - 1) * tangent * width / height
    rows = (1 - (np.arange(height) + 0.5) / height * 2) * tangent
    x, y = np.meshgrid(columns, rows)
    rays = np.stack([x, y, -np.ones_like(x)], axis=-1)  # view-axis length 1

    ground = -1.5
    with np.errstate(divide="ignore", invalid="ignore"):
        distance = np.where(y < 0, ground / y, np.inf)  # along the view axis
    a = np.einsum("...i,...i", rays, rays)
    for position, radius in [
        ((-2.2, -0.5, -8.0), 1.0),
        ((0.6, 0.0, -11.0), 1.5),
        ((3.0, -0.8, -6.5), 0.7),
    ]:
        centre = np.array(position)
        b = rays @ centre
        gap = b * b - a * (centre @ centre - radius * radius)
        with np.errstate(invalid="ignore"):
            hit = (b - np.sqrt(gap)) / a
        distance = np.minimum(distance, np.where(gap >= 0, hit, np.inf))

    visible = (distance >= near) & (distance <= far)
    with np.errstate(divide="ignore", invalid="ignore"):
        ndc = (far + near) / (far - near) - 2 * far * near / ((far - near) * distance)
    return np.where(visible, ndc, 1.0)  # the cleared depth buffer is the far plane


def window_depth_npy(device_depth: "np.ndarray") -> bytes:
    """The scene as a depth buffer holds it, window depth w = (d + 1) / 2,
    in a .npy file's bytes: a frame velmora-png reads back by default."""
    saved = io.BytesIO()
    np.save(saved, (device_depth + 1) / 2)
    return saved.getvalue()
