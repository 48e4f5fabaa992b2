"""Runs every conversion path under valgrind's memcheck and fails on any
invalid access, or on a leak allocated by the velmora module.

    python tools/memcheck.py

The interpreter itself leaves memory unfreed at exit on purpose, so leaks
count only where the module's code is on the allocation's stack.
"""

import array
import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

LEAKS = {"Leak_DefinitelyLost", "Leak_IndirectlyLost"}


class Real:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class Meddler:
    def __init__(self, depths):
        self.depths = depths

    def __float__(self):
        self.depths.clear()
        return 0.5


def exercise():
    import velmora

    floats = [i / 50 - 1 for i in range(101)]
    long = [1.0 + i / 1e5 for i in range(70_000)]  # cached and fresh ints, streamed
    meddled = [0.25, 1.0, 0.0]
    meddled.insert(1, Meddler(meddled))
    two_d = memoryview(array.array("d", floats[:100])).cast("B").cast("d", [10, 10])
    inputs = [
        floats, long, tuple(floats), iter(floats), [Real(v) for v in floats], meddled,
        array.array("d", floats), array.array("f", floats), memoryview(array.array("d", floats))[::3], two_d,
        [], floats + ["x"], [0.5, 10**400], "0.5", array.array("i", [1, 2]), None,
    ]
    for depths in inputs:
        for _ in range(2):
            try:
                velmora.convert(depths, 1.0, 100.0)
            except (TypeError, OverflowError):
                pass
    print("exercised", len(inputs), "inputs")


def module_frames(error):
    return [
        frame for frame in error.iter("frame")
        if "velmora" in (frame.findtext("obj") or "") + (frame.findtext("file") or "")
    ]


def main():
    with tempfile.TemporaryDirectory() as folder:
        report = os.path.join(folder, "memcheck.xml")
        finished = subprocess.run(
            [
                "valgrind", "--tool=memcheck", "--leak-check=full", "--show-leak-kinds=definite,indirect",
                "--num-callers=50", "--xml=yes", f"--xml-file={report}",
                sys.executable, os.path.abspath(__file__), "--exercise",
            ],
            env={**os.environ, "PYTHONMALLOC": "malloc"},
        )
        if finished.returncode != 0:
            print("memcheck: the exercised interpreter failed", file=sys.stderr)
            return 1
        errors = ElementTree.parse(report).getroot().findall("error")

    faults = []
    interpreter_leaks = 0
    for error in errors:
        kind = error.findtext("kind")
        if kind in LEAKS and not module_frames(error):
            interpreter_leaks += 1
            continue
        faults.append(f"{kind}: {error.findtext('what') or error.findtext('xwhat/text')}")
        faults.extend(
            f"    at {frame.findtext('fn')} ({frame.findtext('file') or frame.findtext('obj')}:{frame.findtext('line') or '?'})"
            for frame in error.iter("frame")
        )
    print(f"memcheck: {len(errors) - interpreter_leaks} reports against the module, "
          f"{interpreter_leaks} leak records of the interpreter's own left aside")
    for line in faults:
        print(line)
    return 1 if faults else 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--exercise"]:
        exercise()
    else:
        sys.exit(main())
