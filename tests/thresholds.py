"""The sizes at which convert changes the way it reads its input or writes its
result, read from the module's code, where each is a constant. The tests
that straddle one name it, so that a change of a value in the code moves
them with it, and a constant renamed or written in another form stops the
suite at its import.
"""

import re
from pathlib import Path

MODULE = Path(__file__).resolve().parent.parent / "module"
CODE = "\n".join(path.read_text() for path in sorted(MODULE.glob("*.[ch]pp")))
# A constant as the module defines it: a whole number, or 1 shifted left,
# written in a type of its own such as Py_ssize_t(1) << 15.
DEFINITION = r"constexpr [\w:]+ {name} = (?:(\d+)|[\w:]+\(1\) << (\d+));"


def constant(name):
    """The value module/ gives the constant name, defined there once."""
    found = re.findall(DEFINITION.format(name=name), CODE)
    if len(found) != 1:
        raise LookupError(f"module/ defines {name} as a number {len(found)} times, not once")
    number, shift = found[0]
    return int(number) if number else 1 << int(shift)


# The most items an exact list or tuple of floats may hold to take the short
# path (kShortInput), which reads every item before it allocates anything.
SHORT_INPUT = constant("kShortInput")

# Depth values are turned into levels this many at a time (kBlock).
BLOCK = constant("kBlock")

# From this many depth values on (kTallyThreshold), references to the
# interpreter's cached ints 0..255 are tallied as slots are written and added
# at once, before any Python code of the call's own runs.
TALLY_THRESHOLD = constant("kTallyThreshold")

# From this many depth values on (kStreamThreshold), the result's slots are
# written past the processor's caches.
STREAM_THRESHOLD = constant("kStreamThreshold")

# In lists, tuples and what iterables yield, of at least this many items
# (kPrefetchThreshold), convert asks for the float object this many items
# ahead (kPrefetchDistance) while it reads floats, up to the first item that
# is not one.
PREFETCH_THRESHOLD = constant("kPrefetchThreshold")
PREFETCH_DISTANCE = constant("kPrefetchDistance")

# A frame whose columns lie closer together in memory than its rows is read a
# band of whole rows at a time, through a copy of this many values
# (kBandValues), wherever a row holds at most half of them.
BAND_VALUES = constant("kBandValues")
# A band holds at least this many rows (kBandRows), and more values than
# BAND_VALUES where its rows are long.
BAND_ROWS = constant("kBandRows")

# Nested calls stop with RecursionError where less than this much of the
# thread's C stack is left (kStackReserve), or less than a quarter of it where
# that is smaller.
STACK_RESERVE = constant("kStackReserve")

# A long conversion runs the handlers of pending signals after every this
# many blocks of values (kBlocksBetweenSignals), and at no other point.
BLOCKS_BETWEEN_SIGNALS = constant("kBlocksBetweenSignals")
