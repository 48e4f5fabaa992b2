"""Runs every conversion path under valgrind's memcheck and fails on any
invalid access, or on a leak allocated by the velmora module.

    python tools/memcheck.py

The interpreter itself leaves memory unfreed at exit on purpose, so leaks
count only where the module's code is on the allocation's stack.
"""

import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

LEAKS = {"Leak_DefinitelyLost", "Leak_IndirectlyLost"}


def frame_place(frame):
    """file:line of a stack frame of valgrind's XML, or its object file."""
    where = frame.findtext("file") or frame.findtext("obj")
    return f"{where}:{frame.findtext('line') or '?'}"


def exercise():
    # The leak test's table of input kinds and failures, run twice each.
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests"))
    from hostile import CASES, ERRORS

    import velmora

    for make_input in CASES.values():
        for _ in range(2):
            try:
                velmora.convert(make_input(), 1.0, 100.0)
            except ERRORS:
                pass
    print("exercised", len(CASES), "inputs")


def module_frames(error):
    return [
        frame
        for frame in error.iter("frame")
        if "velmora" in (frame.findtext("obj") or "") + (frame.findtext("file") or "")
    ]


def main():
    with tempfile.TemporaryDirectory() as folder:
        report = os.path.join(folder, "memcheck.xml")
        finished = subprocess.run(
            [
                "valgrind",
                "--tool=memcheck",
                "--leak-check=full",
                "--show-leak-kinds=definite,indirect",
                "--num-callers=50",
                "--xml=yes",
                f"--xml-file={report}",
                sys.executable,
                os.path.abspath(__file__),
                "--exercise",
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
            f"    at {frame.findtext('fn')} ({frame_place(frame)})" for frame in error.iter("frame")
        )
    print(
        f"memcheck: {len(errors) - interpreter_leaks} reports against the module, "
        f"{interpreter_leaks} leak records of the interpreter's own left aside"
    )
    for line in faults:
        print(line)
    return 1 if faults else 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--exercise"]:
        exercise()
    else:
        sys.exit(main())
