"""convert under hostile callers: repeated failures, threads and exhausted memory."""

import _thread
import array
import functools
import itertools
import operator
import random
import signal
import subprocess
import sys
import textwrap
import threading

import pytest
import reference_model
from hostile import CASES, ERRORS, Real, memory_growth
from support import UNDER_ASAN, mortal_small_ints, needs_an_address_space_limit, needs_numpy, np
from thresholds import BAND_VALUES, BLOCK, BLOCKS_BETWEEN_SIGNALS, STACK_RESERVE

import velmora


@pytest.mark.parametrize("case", CASES)
def test_repeated_calls_leave_memory_flat(case):
    make_input = CASES[case]

    def call():
        try:
            velmora.convert(make_input(), 1, 100)
        except ERRORS:
            pass

    growth = memory_growth(call, 300)
    # One leaked int or reference a call would be about 10 kB by now.
    assert growth < 2048


def test_threads_each_get_their_own_result():
    generator = random.Random(8)
    values = []
    for thread in range(8):
        depths = [generator.uniform(-1.0, 1.05) for _ in range(3000 + 997 * thread)]
        # Python code inside the conversion lets the other threads run.
        depths[::50] = [Real(depth) for depth in depths[::50]]
        values.append(depths)
    kinds = [
        list,
        tuple,
        iter,
        lambda depths: array.array("d", [float(depth) for depth in depths]),
    ] * 2
    near_far = [(0.5 + thread, 100.0 - thread) for thread in range(8)]
    expected = [
        reference_model.convert([float(depth) for depth in depths], *planes)
        for depths, planes in zip(values, near_far)
    ]
    start = threading.Barrier(8)
    mismatches = []

    def work(thread):
        start.wait()
        for _ in range(20):
            depths = kinds[thread](values[thread])
            if velmora.convert(depths, *near_far[thread]) != expected[thread]:
                mismatches.append(thread)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=work, args=(thread,)) for thread in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert mismatches == []


THREADS_CHILD = textwrap.dedent(
    """
    import ctypes, threading
    import velmora

    class Mallinfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in (
            "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
            "fordblks", "keepcost")]

    libc = ctypes.CDLL(None)
    if not hasattr(libc, "mallinfo2"):
        raise SystemExit("skip: no mallinfo2 in this C library")
    libc.mallinfo2.restype = Mallinfo2

    def calls_in_threads(count):
        for _ in range(count):
            thread = threading.Thread(target=velmora.convert, args=([0.5] * 20, 1.0, 100.0))
            thread.start()
            thread.join()

    calls_in_threads(100)
    before = libc.mallinfo2().uordblks
    calls_in_threads(%d)
    print(libc.mallinfo2().uordblks - before)
    """
)


def test_threads_that_call_convert_leave_no_memory_behind():
    # Each thread's first call reads the bounds of its stack, once.
    threads = 2000
    finished = subprocess.run(
        [sys.executable, "-c", THREADS_CHILD % threads], capture_output=True, text=True, timeout=120
    )
    if finished.stderr.startswith("skip: "):
        pytest.skip(finished.stderr.strip()[6:])
    assert finished.returncode == 0, finished.stderr
    # The C library's allocations as a whole: a few blocks come and go.
    assert int(finished.stdout) < 8 * threads


NESTED_CHILD = textwrap.dedent(
    """
    import sys, threading
    import velmora

    limit, stack_size = %d, %d
    sys.setrecursionlimit(limit)
    if stack_size:
        threading.stack_size(stack_size)

    class Nested:
        def __float__(self):
            velmora.convert(depths, 1.0, 100.0)
            return 0.5

    depths = [Nested()] + [1.0] * 1000

    def nest():
        try:
            velmora.convert(depths, 1.0, 100.0)
        except RecursionError:
            print("RecursionError")

    thread = threading.Thread(target=nest)
    thread.start()
    thread.join()
    """
)


def smallest_stack():
    """The smallest stack that threading lets a thread have: 32 KiB, or the
    C library's least where that is more (128 KiB on 64-bit Arm)."""
    previous = threading.stack_size()
    for size in (2**power for power in range(15, 25)):
        try:
            threading.stack_size(size)
        except ValueError:
            continue
        threading.stack_size(previous)
        return size
    raise AssertionError("threading takes no stack size up to 16 MiB")


SMALLEST_STACK = smallest_stack()
DEPTHS = [-1.0, 0.0, 0.25, 0.5, 1.0]


# AddressSanitizer's redzones make the module's own frames several times
# larger than in a plain build; the interpreter's are not instrumented.
LARGER_STACK_UNDER_ASAN = ["prlimit", f"--stack={2**26}", "--"] if UNDER_ASAN else []


# Nesting stops with RecursionError at the recursion limit, as recursive
# programs do, or where the thread's C stack runs low, whatever the limit:
# before 3.12 the limit alone let the interpreter crash from about 12,000 on.
@pytest.mark.parametrize(
    ("limit", "stack_size"),
    [
        pytest.param(10_000, 0, id="recursion-limit"),
        pytest.param(10_000_000, 0, id="limit-beyond-the-stack"),
        pytest.param(10_000_000, 2**18, id="limit-beyond-a-small-thread-stack"),
    ],
)
def test_nested_calls_stop_before_the_stack_ends(limit, stack_size):
    finished = subprocess.run(
        [*LARGER_STACK_UNDER_ASAN, sys.executable, "-c", NESTED_CHILD % (limit, stack_size)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert finished.returncode == 0, finished.stderr
    assert finished.stdout.strip() == "RecursionError"


def test_calls_in_threads_of_the_smallest_stacks():
    # A quarter of such a stack is kept free for nested calls: the rest
    # holds the calls themselves.
    depths = [Real(depth) for depth in DEPTHS]
    results = []
    previous = threading.stack_size(SMALLEST_STACK)
    try:
        thread = threading.Thread(target=lambda: results.append(velmora.convert(depths, 1, 100)))
        thread.start()
        thread.join()
    finally:
        threading.stack_size(previous)
    assert results == [reference_model.convert(DEPTHS, 1, 100)]


DEPTH_CHILD = textwrap.dedent(
    """
    import sys, threading
    import velmora

    sys.setrecursionlimit(10_000_000)

    class Nested:
        def __float__(self):
            global depth
            depth += 1
            velmora.convert(depths, 1.0, 100.0)
            return 0.5

    depths = [Nested()] + [1.0] * 10

    def nest():
        try:
            velmora.convert(depths, 1.0, 100.0)
        except RecursionError:
            pass

    for stack_size in map(int, sys.argv[1:]):
        threading.stack_size(stack_size)
        depth = 0
        thread = threading.Thread(target=nest)
        thread.start()
        thread.join()
        print(depth)
    """
)


@pytest.mark.skipif(
    sys.version_info >= (3, 12), reason="the interpreter bounds nested C calls itself from 3.12 on"
)
def test_nesting_stops_where_the_stack_reserve_begins():
    """Nested calls go as deep as a thread's stack allows, less the reserve:
    a quarter of a small stack, STACK_RESERVE of a larger one. Two large
    stacks give what a level of nesting takes, and what a thread takes
    before its first call."""
    large = [8 * STACK_RESERVE, 16 * STACK_RESERVE]
    # The smallest stack, and stacks of between three and four and between
    # four and five times the reserve: a third, a quarter and a fifth of
    # them fall on different sides of it.
    checked = [SMALLEST_STACK, 3 * STACK_RESERVE + 2**14, 4 * STACK_RESERVE + 2**15]
    # Smallest first: a thread may be given a larger stack that a thread
    # before it left.
    sizes = sorted(large + checked)
    finished = subprocess.run(
        [sys.executable, "-c", DEPTH_CHILD, *map(str, sizes)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert finished.returncode == 0, finished.stderr
    depths = dict(zip(sizes, map(int, finished.stdout.split())))
    per_level = (large[1] - large[0]) / (depths[large[1]] - depths[large[0]])
    before_first = large[0] - STACK_RESERVE - depths[large[0]] * per_level
    for stack_size in checked:
        reserve = min(stack_size // 4, STACK_RESERVE)
        expected = (stack_size - reserve - before_first) / per_level
        assert abs(depths[stack_size] - expected) < 1.5, (stack_size, depths)


CAPPED_CHILD = textwrap.dedent(
    """
    import os, resource
    import numpy as np
    import velmora

    # The address space this process has now, and 2.5 GiB more.
    in_use = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    resource.setrlimit(resource.RLIMIT_AS, (in_use + 5 * 2**29, resource.RLIM_INFINITY))

    def must_run_out(depths):
        try:
            velmora.convert(depths, 1.0, 100.0)
        except MemoryError:
            return
        raise SystemExit("no MemoryError")

    # 19 GB of slots that cannot be had at all.
    must_run_out(np.broadcast_to(np.float64(0.5), (800_000_000,)))
    # Slots that fit, and int objects (level 25500) that run out part way.
    must_run_out(np.broadcast_to(np.float64(1.02), (80_000_000,)))
    # An 800 MB list whose 2.4 GB result does not fit beside it.
    must_run_out([0.5] * 100_000_000)

    assert velmora.convert([1.0, 1.02], 1.0, 100.0) == [255] * 3 + [25500] * 3
    assert len(velmora.convert(np.zeros(1_000_000), 1.0, 100.0)) == 3_000_000
    print("usable")
    """
)


@needs_numpy
@needs_an_address_space_limit
def test_memory_runs_out_with_memory_error():
    finished = subprocess.run(
        [sys.executable, "-c", CAPPED_CHILD], capture_output=True, text=True, timeout=300
    )
    assert finished.returncode == 0, finished.stderr
    assert finished.stdout.strip() == "usable"


# Long enough that the whole conversion takes hundreds of times the timer's
# delay; the timer is started by the first item, once the call is under way.
INTERRUPTED_VALUES = 20_000_000


class StartsTimer:
    def __float__(self):
        signal.setitimer(signal.ITIMER_REAL, 0.001)
        return 0.5


def interrupted_list():
    return [StartsTimer()] + [0.5] * INTERRUPTED_VALUES


def interrupted_tuple():
    return (StartsTimer(),) + (0.5,) * INTERRUPTED_VALUES


class StartsTimerWhenIterated:
    """An iterable whose iterator, of C code, yields its values; the timer is
    started as convert asks for the iterator, with interval between further
    signals if one is given."""

    def __init__(self, values, interval=0.0):
        self.values = values
        self.interval = interval

    def __iter__(self):
        signal.setitimer(signal.ITIMER_REAL, 0.001, self.interval)
        return self.values


def interrupted_iterator():
    return StartsTimerWhenIterated(itertools.repeat(0.5, INTERRUPTED_VALUES))


def interrupted_buffer():
    depths = array.array("d", [0.5]) * INTERRUPTED_VALUES
    signal.setitimer(signal.ITIMER_REAL, 0.001)
    return depths


def interrupted_array():
    signal.setitimer(signal.ITIMER_REAL, 0.001)
    return np.broadcast_to(np.float64(0.5), (INTERRUPTED_VALUES,))


def interrupt(signum, frame):
    raise KeyboardInterrupt


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs setitimer")
@pytest.mark.parametrize(
    "make_input",
    [
        pytest.param(interrupted_list, id="list"),
        pytest.param(interrupted_tuple, id="tuple"),
        pytest.param(interrupted_iterator, id="iterator"),
        pytest.param(interrupted_buffer, id="buffer"),
        pytest.param(interrupted_array, marks=needs_numpy, id="float64-array"),
    ],
)
def test_long_conversion_takes_signals(make_input):
    # The signal arrives while convert runs, and its handler raises. convert
    # hands its result to list.extend with no Python code between, where the
    # handler would otherwise run: a result in `results` is a call that ran
    # to its end before the interrupt took effect.
    results = []
    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        with pytest.raises(KeyboardInterrupt):
            depths = make_input()
            results.extend(map(velmora.convert, [depths], [1.0], [100.0]))
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert len(results) == 0


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs setitimer")
@mortal_small_ints
def test_handlers_run_while_an_iterator_is_read_and_see_true_counts(no_collections):
    # An iterator of C code is read to its end before any value is written,
    # and may be endless: handlers run while it is read. They run again while
    # the values are written, and see the references the slots written so far
    # hold: before a handler can run, blocks of values were written.
    level = 9  # of 0.5 between the planes at 1 and 100
    values = itertools.repeat(0.5, INTERRUPTED_VALUES)
    seen = []  # what each handler saw: the values left to read, the level's count

    def look(signum, frame):
        seen.append((operator.length_hint(values), sys.getrefcount(level)))
        if seen[-1][0] == 0:
            signal.setitimer(signal.ITIMER_REAL, 0)
            raise KeyboardInterrupt

    before = sys.getrefcount(level)
    previous = signal.signal(signal.SIGALRM, look)
    try:
        with pytest.raises(KeyboardInterrupt):
            velmora.convert(StartsTimerWhenIterated(values, 0.001), 1.0, 100.0)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert seen[0][0] > 0, seen
    left, count = seen[-1]
    assert left == 0
    assert count - before >= 3 * BLOCK, seen


# The values convert writes before it first runs the handlers of pending signals.
SIGNALS_AFTER = BLOCKS_BETWEEN_SIGNALS * BLOCK


def convert_with_a_signal_pending(handler, depths):
    """convert(depths) with SIGINT already pending as it starts, so that
    handler runs at its first look for signals and at no earlier point.
    interrupt_main marks SIGINT as arrived without running its handler, and
    both calls are made from C (map, methodcaller and partial), with no
    Python code between them to run the handler before convert does."""
    calls = [_thread.interrupt_main, functools.partial(velmora.convert, depths, 1.0, 100.0)]
    previous = signal.signal(signal.SIGINT, handler)
    try:
        return list(map(operator.methodcaller("__call__"), calls))[1]
    finally:
        signal.signal(signal.SIGINT, previous)


@pytest.mark.parametrize(
    "floats",
    [
        # The list is fetched afresh for the next block of floats.
        pytest.param(3 * SIGNALS_AFTER, id="floats-only"),
        # The handler runs in the block that ends at the first item that is
        # not a float, and the rest of the list is copied after it.
        pytest.param(SIGNALS_AFTER - 1, id="before-the-first-int"),
    ],
)
@pytest.mark.parametrize(
    "shrink",
    [
        pytest.param(list.clear, id="emptied"),
        # Its item array stays, shorter: nothing past its end may be read.
        pytest.param(lambda depths: depths.__delitem__(slice(1, None)), id="cut-to-one-item"),
        # The slot past the new end still holds the item removed, kept alive
        # by the test: read, it would give a whole result of the list as it
        # was.
        pytest.param(list.pop, id="one-removed"),
    ],
)
def test_a_handler_that_shrinks_the_list_ends_the_call(no_collections, floats, shrink):
    depths = [0.5] * floats + [1] * (2 * SIGNALS_AFTER)
    removed = []

    with pytest.raises(RuntimeError) as raised:
        convert_with_a_signal_pending(lambda signum, frame: removed.append(shrink(depths)), depths)
    assert type(raised.value) is RuntimeError  # not SystemError
    assert str(raised.value) == "convert() argument 1 changed size while it was read"


def test_a_handler_that_empties_the_list_after_its_last_value_changes_nothing(no_collections):
    # The handler runs after the last block, with every value read.
    depths = [0.5] * SIGNALS_AFTER

    def empty(signum, frame):
        depths.clear()

    levels = convert_with_a_signal_pending(empty, depths)
    assert levels == velmora.convert([0.5], 1.0, 100.0) * SIGNALS_AFTER


def test_handlers_run_after_a_whole_number_of_blocks(no_collections):
    # Where the handler of a pending signal runs shows in the result: it
    # refills the list with other values, which are read from there on.
    size = 3 * SIGNALS_AFTER
    depths = [0.5] * size

    def refill(signum, frame):
        depths[:] = [1.0] * size

    levels = convert_with_a_signal_pending(refill, depths)[::3]
    assert levels.index(levels[-1]) == SIGNALS_AFTER
    assert levels[-1] != levels[0]


@needs_numpy
@pytest.mark.parametrize("order", ["C", "F"], ids=["in-place", "in-bands"])
def test_handlers_run_after_a_whole_number_of_blocks_of_a_buffer(no_collections, order):
    # A C-order frame is read in place; one whose columns lie closer together
    # is copied a band of rows at a time, so a change shows from the band
    # after the handler's on. Rows of 512 values (4 KB) lie apart in the
    # band, each a run of whole blocks of its own.
    width = 512
    frame = np.full((256, width), 0.5, order=order)

    def refill(signum, _):
        frame[...] = 1.0

    levels = convert_with_a_signal_pending(refill, frame)[::3]
    changed = levels.index(levels[-1])
    assert levels[-1] != levels[0]
    if order == "C":
        assert changed == SIGNALS_AFTER
    else:
        assert changed % width == 0
        assert SIGNALS_AFTER <= changed < SIGNALS_AFTER + BAND_VALUES


def test_handlers_run_after_a_whole_number_of_items_of_an_iterator(no_collections):
    # An iterator of C code is read whole before a value is written; the
    # handler sees how many items are left to read.
    size = 3 * SIGNALS_AFTER
    values = itertools.repeat(0.5, size)
    left = []

    def look(signum, frame):
        left.append(operator.length_hint(values))

    assert len(convert_with_a_signal_pending(look, values)) == 3 * size
    assert left == [size - SIGNALS_AFTER]


NOMEMORY_CHILD = textwrap.dedent(
    """
    import array, gc, sys
    import velmora

    try:
        import _testcapi
    except ImportError:
        raise SystemExit("skip: no _testcapi")
    try:
        import numpy as np
    except ImportError:
        np = None

    class Real:
        def __float__(self):
            return 1.02

    # Levels 1611 to 25500, above every version's cached ints: fresh ints.
    LONG = [1.02 - k * 5e-6 for k in range(600)]
    INPUTS = {
        "short list": lambda: LONG[:8],
        "long list": lambda: list(LONG),
        "long list of cached levels": lambda: [0.5] * 600,
        "list with a real number": lambda: LONG[:40] + [Real()] + LONG[:40],
        "tuple": lambda: tuple(LONG),
        "iterator": lambda: iter(LONG[:100]),
        "float64 buffer": lambda: array.array("d", LONG),
        "float32 buffer": lambda: array.array("f", LONG),
    }
    if np is not None:
        INPUTS["frame read in bands"] = lambda: np.asfortranarray(np.reshape(LONG, (20, 30)))

    # The result, or None where the call ran out of memory, with the
    # allocations from the start-th to the one before the stop-th failing
    # (to the end where stop is 0).
    def call(make, start, stop):
        depths = make()
        # The interpreter's spare lists used up: making the result is then an
        # allocation of its own.
        held = [[] for _ in range(200)]
        _testcapi.set_nomemory(start, stop)
        try:
            return velmora.convert(depths, 1.0, 100.0)
        except MemoryError:
            return None
        finally:
            _testcapi.remove_mem_hooks()
            del held

    for name, make in INPUTS.items():
        expected = velmora.convert(make(), 1.0, 100.0)
        gc.collect()
        before = sys.getallocatedblocks()
        # Every allocation from the start-th on fails, for each start in
        # turn, until the call needs no more; then each of them alone, which
        # leaves the interpreter the memory to report any other error.
        last = next(start for start in range(100_000) if call(make, start, 0) is not None)
        for start in range(last + 1):
            assert call(make, start, start + 1) in (None, expected), (name, start)
        assert call(make, last, 0) == expected, name
        gc.collect()
        print(name, last, sys.getallocatedblocks() - before)
    """
)


def test_every_allocation_that_fails_raises_memory_error():
    """A call either returns the whole result or raises MemoryError, however
    far it got, and leaves no block behind."""
    finished = subprocess.run(
        [sys.executable, "-c", NOMEMORY_CHILD], capture_output=True, text=True, timeout=120
    )
    if finished.stderr.startswith("skip: "):
        pytest.skip(finished.stderr.strip()[6:])
    assert finished.returncode == 0, finished.stderr
    for line in finished.stdout.splitlines():
        name, failed, blocks = line.rsplit(" ", 2)
        assert int(failed) > 0, name  # the call's own allocations did fail
        # The interpreter's free lists keep a few blocks either way.
        assert int(blocks) < 16, line
