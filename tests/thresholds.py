"""The sizes at which convert changes the way it reads its input or writes its
result, with the values the module's code gives them. The tests that
straddle one name it, so that a change of a value in the code shows which
tests move with it.
"""

# The most items an exact list or tuple of floats may hold to take the short
# path (kShortInput), which reads every item before it allocates anything.
SHORT_INPUT = 8

# Depth values are turned into levels this many at a time (kBlock).
BLOCK = 32

# From this many depth values on (kTallyThreshold), references to the
# interpreter's cached ints 0..255 are tallied as slots are written and added
# at once, before any Python code of the call's own runs.
TALLY_THRESHOLD = 512

# From this many depth values on (kStreamThreshold), the result's slots are
# written past the processor's caches.
STREAM_THRESHOLD = 2**16

# In lists, tuples and what iterables yield, of at least this many items
# (kPrefetchThreshold), convert asks for the float object this many items
# ahead (kPrefetchDistance) while it reads floats, up to the first item that
# is not one.
PREFETCH_THRESHOLD = 2**19
PREFETCH_DISTANCE = 256

# A frame whose columns lie closer together in memory than its rows is read a
# band of whole rows at a time, through a copy of this many values
# (kBandValues), wherever a row holds at most half of them.
BAND_VALUES = 2**15

# Nested calls stop with RecursionError where less than this much of the
# thread's C stack is left (kStackReserve), or less than a quarter of it where
# that is smaller.
STACK_RESERVE = 2**16

# A long conversion runs the handlers of pending signals after every this
# many blocks of values (kBlocksBetweenSignals), and at no other point.
BLOCKS_BETWEEN_SIGNALS = 2048
