"""The script a user would write instead of velmora-png, which bench_png.py
times beside it: each .npy frame of window depth linearised in float64,
clipped, to 8-bit grey, saved by Pillow at velmora-png's compression level,
in one process or on a pool of -j processes.

    python grey_script.py -j N --near N --far F OUT_DIR FRAME.npy...
"""

import argparse
import functools
import multiprocessing
import os
import sys

import numpy as np
from PIL import Image

from velmora_png.picturing import PNG_COMPRESS_LEVEL


def grey_png(path, folder, near, far):
    window = np.load(path)
    ndc = 2 * window.astype(np.float64) - 1
    z = 2 * near * far / (far + near - ndc * (far - near))
    grey = np.clip(255 * z / far, 0, 255).astype(np.uint8)
    name = os.path.splitext(os.path.basename(path))[0] + ".png"
    Image.fromarray(grey).save(os.path.join(folder, name), compress_level=PNG_COMPRESS_LEVEL)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-j", type=int, default=1)
    parser.add_argument("--near", type=float, required=True)
    parser.add_argument("--far", type=float, required=True)
    parser.add_argument("folder")
    parser.add_argument("paths", nargs="+")
    options = parser.parse_args()
    os.makedirs(options.folder, exist_ok=True)
    frame = functools.partial(grey_png, folder=options.folder, near=options.near, far=options.far)
    if options.j == 1:
        for path in options.paths:
            frame(path)
    else:
        with multiprocessing.Pool(options.j) as pool:
            pool.map(frame, options.paths)
    return 0


if __name__ == "__main__":
    sys.exit(main())
