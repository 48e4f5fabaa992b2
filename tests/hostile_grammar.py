"""A grammar of hostile programs around a call of convert, and the engine
that runs them.

A case is an input (a container kind and its items), the planes near and
far (drawn from the same real numbers as the items), and the things that
happen while convert reads it: items whose conversion changes the input,
reaches for every list that holds it, collects garbage, calls convert again
or lets another thread run, and garbage-collector callbacks and finalizers
that do the same from inside the call's own allocations. `cases` draws the
description of a case, `Case` makes it, `run_case` calls convert on it and
`reference_outcome` says what convert may return for each state its input
passed through. tests/test_hostile_fuzz.py holds the properties.
"""

import array
import builtins
import ctypes
import gc
import sys
import threading
import time
import weakref

import reference_model
from hostile import DepthList
from hypothesis import strategies as st
from layouts import PASSED_THROUGH, REPLACED
from support import np
from thresholds import TALLY_THRESHOLD

import velmora

NEAR, FAR = 1.0, 100.0
# High enough that nested calls reach the C stack's end long before the
# limit, unless each call keeps its stack use small; the interpreter's own
# float() recursion survives it.
RAISED_RECURSION_LIMIT = 10_000
ACTION_BUDGET = 200  # actions a case runs at most


class Planted(Exception):
    """What an item raises on purpose."""


class Refused(Exception):
    """The reference outcome of reading an item that convert must refuse."""


class FloatSubclass(float):
    def __float__(self):
        return -float.__float__(self)  # convert reads the stored value


class IntSubclass(int):
    pass


# What the __float__ of a hostile real number does, as fault 1 of the planes'
# conversion was found: returns an int, returns something that is no number,
# raises, or calls convert again and then returns its value.
HOSTILE_CONVERSIONS = ["int", "object", "raise", "nest"]


def hostile_conversion(number, value):
    if number.how == "int":
        return int(value)
    if number.how == "object":
        return object()
    if number.how == "raise":
        raise Planted()
    number.case.run((("nest", 1),), None)
    return value


class HostileFloat(float):
    """Read by its stored value, as any float is: its __float__ never runs."""

    def __float__(self):
        return hostile_conversion(self, float.__float__(self))


class HostileInt(int):
    """Read through its __float__, as float() reads it."""

    def __float__(self):
        return hostile_conversion(self, float(int(self)))


def hostile_number(case, kind, value, how):
    number = HostileFloat(value) if kind == "hostile float" else HostileInt(value)
    number.case, number.how = weakref.proxy(case), how
    return number


class RaisingExporter:
    """An object whose buffer, from Python code, cannot be had."""

    def __init__(self, error):
        self.error = error

    def __buffer__(self, flags):
        raise self.error


class Actor:
    """An item whose conversion runs a case's actions and then returns its
    value or raises."""

    def __init__(self, case, value, actions, raises):
        # A proxy, so that a case and its items free one another without
        # waiting for a collection, and whatever outlives the case leaked.
        self.case = weakref.proxy(case)
        self.value, self.actions, self.raises = value, actions, raises

    def act(self):
        self.case.run(self.actions, self)
        if self.raises:
            raise Planted()
        return self.value


class FloatActor(Actor):
    def __float__(self):
        return float(self.act())


class IndexActor(Actor):
    def __index__(self):
        return int(self.act())


class Garbage:
    """Cyclic garbage whose finalizer counts collections down to its trap."""

    def __init__(self, trap):
        self.trap, self.cycle = trap, self

    def __del__(self):
        self.trap.tick()


class Trap:
    """Runs actions at the countdown-th collection, from a gc callback or a
    finalizer: wherever the collection happens, inside convert included."""

    def __init__(self, case, how, countdown, actions):
        self.case = weakref.proxy(case)
        self.how, self.countdown, self.actions = how, countdown, actions
        self.armed = False

    def arm(self):
        self.armed = True
        if self.how == "callback":
            gc.callbacks.append(self.on_collection)
        else:
            Garbage(self)

    def on_collection(self, phase, info):
        if phase == "start":
            self.tick()

    def tick(self):
        if not self.armed:
            return
        self.countdown -= 1
        if self.countdown > 0:
            if self.how == "finalizer":
                Garbage(self)
            return
        self.armed = False
        # Nothing may escape a callback or a finalizer: it would be reported
        # as unraisable rather than reach convert's caller.
        try:
            self.case.run(self.actions, None)
        except BaseException:  # noqa: B036
            pass


class Case:
    """One hostile program: its input, what was done to it, and its states."""

    def __init__(self, spec):
        self.kind = spec["kind"]
        self.nesting = 0
        padding = [("float", 1.0)] * spec["padding"]
        self.items = tuple(make_item(self, item) for item in spec["items"] + padding)
        error = spec.get("exporter_error")
        self.exporter_error = getattr(builtins, error)() if error is not None else None
        self.depths, self.target = make_input(self.kind, self.items, self.exporter_error)
        self.planes = tuple(
            make_item(self, plane)
            for plane in spec.get("planes", (("float", NEAR), ("float", FAR)))
        )
        self.raised = None
        self.states = [self.state()]
        self.traps = [Trap(self, *trap) for trap in spec["traps"]]
        self.threshold = spec["threshold"]
        self.drain = spec["drain"]
        self.refill = (
            tuple(fresh_float(value) for value in spec["refill"])
            if spec["refill"] is not None
            else None
        )
        self.deep = spec["deep"]
        self.budget = RAISED_RECURSION_LIMIT if self.deep else ACTION_BUDGET

    def state(self):
        if self.target is None:
            return self.items
        # tuple(list) reads the list's items after allocating the tuple: a
        # collection inside that allocation whose callback changes the list
        # makes the interpreter itself read freed memory. So the collector
        # is off while a state is taken.
        enabled = gc.isenabled()
        gc.disable()
        try:
            return tuple(self.target)
        finally:
            if enabled:
                gc.enable()

    def changed(self):
        self.states.append(self.state())

    def run(self, actions, actor):
        for action, *arguments in actions:
            # Items that nest calls and arm traps every time they are read
            # would otherwise multiply their work without end.
            if self.budget == 0:
                return
            self.budget -= 1
            # A tuple: `f(self, actor, *arguments)` would have the
            # interpreter gather the actor into a list of its own first (see
            # reach).
            call = (self, actor) + tuple(arguments)
            ACTIONS[action](*call)

    def markers(self):
        """The ids of the items no other code shares: actors and fresh floats."""
        return {id(item) for item in self.items if isinstance(item, (Actor, float))}


def fresh_float(value):
    # A float object of the case's own, not one hypothesis or the compiler
    # shares with others.
    return float(repr(float(value)))


def make_item(case, spec):
    kind, value = spec[0], spec[1]
    if kind == "float":
        return fresh_float(value)
    if kind == "float subclass":
        return FloatSubclass(value)
    if kind == "int":
        return int(value)
    if kind == "bool":
        return bool(value)
    if kind == "int subclass":
        return IntSubclass(value)
    if kind == "numpy":
        return getattr(np, spec[2])(value)
    if kind == "complex":
        return complex(value, 1.0)
    if kind == "junk":
        return None if value else "0.5"
    if kind.startswith("hostile"):
        return hostile_number(case, kind, value, spec[2])
    actor = FloatActor if kind == "float actor" else IndexActor
    return actor(case, value, spec[2], spec[3])


def buffer_values(items):
    return [float(reference_depth(item)) for item in items]


def make_input(kind, items, exporter_error):
    """The input and the mutable object that actions change, if any."""
    if kind == "raising exporter":
        return RaisingExporter(exporter_error), None
    if kind == "list":
        depths = list(items)
        return depths, depths
    if kind == "list subclass":
        depths = DepthList(items)
        return depths, depths
    if kind == "tuple":
        return tuple(items), None
    if kind == "generator":
        return (item for item in items), None
    if kind == "set":
        return set(items), None
    values = buffer_values(items)
    if kind.startswith("array "):
        depths = array.array(kind[-1], values)
        return depths, depths
    if kind == "memoryview":
        view = memoryview(array.array("d", values))
        if len(values) % 2 == 0 and values:
            view = view.cast("B").cast("d", [2, len(values) // 2])
        return view, None
    if kind.startswith("ctypes"):
        element = ctypes.c_float if kind.endswith("float") else ctypes.c_double
        if kind.startswith("ctypes 2-D") and len(values) % 2 == 0 and values:
            grid = ((element * (len(values) // 2)) * 2)()
            for index, value in enumerate(values):
                grid[index // (len(values) // 2)][index % (len(values) // 2)] = value
            return grid, None
        if kind.startswith("ctypes from_buffer"):
            depths = (element * len(values)).from_buffer(
                bytearray(ctypes.sizeof(element) * len(values))
            )
            depths[:] = values
            return depths, None
        return (element * len(values))(*values), None
    raise AssertionError(kind)


def reference_depth(item):
    """The depth convert reads from an item, or Refused or an item's error."""
    if isinstance(item, Actor):
        if item.raises:
            raise Planted()
        return float(item.value)
    if isinstance(item, float):
        return float.__float__(item)
    if isinstance(item, HostileInt):
        if item.how == "raise":
            raise Planted()
        if item.how != "nest":
            raise Refused()
        return float(int(item))
    if (
        item is None
        or isinstance(item, (str, complex))
        or (np is not None and isinstance(item, np.complexfloating))
    ):
        raise Refused()
    return float(item)


def reference_outcome(case, state, planes=None):
    """The levels convert must return for a state of the input, or the type
    of the exception it must raise, with the case's planes or the planes
    given. The planes are converted first, as float() converts them but that
    a float is read by its stored value."""
    kind = case.kind
    try:
        near, far = (reference_depth(plane) for plane in planes or case.planes)
    except Refused:
        return TypeError
    except (Planted, OverflowError) as error:
        return type(error)
    if kind == "raising exporter":
        if sys.version_info < (3, 12):
            return TypeError  # no __buffer__ before 3.12: neither a buffer nor iterable
        if type(case.exporter_error).__name__ in PASSED_THROUGH:
            return type(case.exporter_error)
        return TypeError
    if kind == "set":
        return TypeError
    try:
        values = [reference_depth(item) for item in state]
    except Refused:
        return TypeError
    except (Planted, OverflowError) as error:
        return type(error)
    if kind == "array f" or kind.endswith("float"):
        values = array.array("f", values).tolist()  # beyond float32's range: infinities
    return [level for level in reference_model.convert(values, near, far)[::3]]


def run_case(case):
    """Calls convert on the case's input, with its traps armed and its
    thread running, and returns the result or the exception's type."""
    threshold = gc.get_threshold()
    collector_enabled = gc.isenabled()
    limit = sys.getrecursionlimit()
    switch = sys.getswitchinterval()
    stop = threading.Event()
    refiller = held = None
    if case.refill is not None and case.target is not None and isinstance(case.target, list):
        case.states += [(), case.refill]

        def refill():
            while not stop.is_set():
                del case.target[:]
                case.target[:] = case.refill
                Garbage(Trap(case, "finalizer", 1, ()))

        refiller = threading.Thread(target=refill)
        sys.setswitchinterval(1e-6)
        refiller.start()
    try:
        if case.deep:
            gc.collect()  # no finalizer of earlier cases' garbage is left to run
            gc.disable()
            sys.setrecursionlimit(RAISED_RECURSION_LIMIT)
        if case.threshold is not None:
            gc.set_threshold(case.threshold)
        for trap in case.traps:
            trap.arm()
        if case.drain:
            # A program that holds many lists has used up the interpreter's
            # spare ones, and then every new list is an allocation where a
            # collection can start: the next one is convert's own.
            enabled = gc.isenabled()
            gc.disable()
            held = [[] for _ in range(200)]
            if enabled:
                gc.enable()
        try:
            return velmora.convert(case.depths, *case.planes)
        except (TypeError, OverflowError, RuntimeError, RecursionError, Planted) as error:
            case.raised = error.with_traceback(None)  # whose frames would hold the case
            return type(error)
        except BaseException as error:
            if case.exporter_error is None or not isinstance(error, type(case.exporter_error)):
                raise
            case.raised = error.with_traceback(None)
            return type(error)
    finally:
        # With the collector off, so that no trap arms another meanwhile.
        gc.disable()
        for trap in case.traps:
            trap.armed = False
        gc.callbacks[:] = [
            callback
            for callback in gc.callbacks
            if getattr(callback, "__self__", None) not in case.traps
        ]
        del held
        gc.set_threshold(*threshold)
        if collector_enabled:
            gc.enable()
        sys.setrecursionlimit(limit)
        stop.set()
        if refiller is not None:
            refiller.join()
        sys.setswitchinterval(switch)


# The actions: each changes the case's input or the interpreter's state.


def mutate(change):
    def action(case, actor, *arguments):
        if case.target is None:
            return
        try:
            change(case.target, *arguments)
        except BufferError:
            return  # an array held by convert's export cannot resize
        case.changed()

    return action


def replacement(target, junk):
    if isinstance(target, list):
        return [None if junk else fresh_float(0.25)] * len(target)
    return array.array(target.typecode, [0.25] * len(target))


def reach(case, actor):
    """Empties every list the collector knows of that holds one of the case's
    items and could be the input or a copy convert made of part of it: the
    input itself, and any other list that holds nothing but what the input
    held in one of its states.

    Not every list that holds an item is fair game. The interpreter makes
    lists for itself while Python code runs, such as the star-arguments of a
    call, and its C code may read one after an allocation in which a
    collection runs a trap's reach: on 3.11, PyList_AsTuple allocates the
    tuple and then copies the items of the list it was given, emptied and
    freed by then. That crash is the interpreter's, whatever convert does;
    what a fault of convert's own needs reached are the input and the copies
    of it that convert might make, which hold only the input's items. The
    interpreter's lists hold other objects besides (the case, an action's
    arguments), and the harness keeps items out of them where it can.
    """
    markers = case.markers()
    held = {id(item) for state in case.states for item in state}
    objects = gc.get_objects()
    for candidate in objects:
        if candidate is objects or not issubclass(type(candidate), list):
            continue
        if not any(id(item) in markers for item in candidate):
            continue
        if candidate is case.target:
            candidate.clear()
            case.changed()
        elif all(id(item) in held for item in candidate):
            candidate.clear()
    del objects


def convert_again(case):
    if case.kind == "generator":
        case.states.append(())  # the inner call drains it
    velmora.convert(case.depths, NEAR, FAR)


def nest(case, actor, depth):
    if case.nesting >= depth:
        return
    case.nesting += 1
    try:
        convert_again(case)
    finally:
        case.nesting -= 1


def trap(case, actor, how, countdown, actions):
    armed = Trap(case, how, countdown, actions)
    case.traps.append(armed)
    armed.arm()


ACTIONS = {
    "clear": mutate(lambda target: target.__delitem__(slice(None))),
    "extend": mutate(lambda target, count: target.extend([0.75] * count)),
    "shrink": mutate(lambda target: target.__delitem__(slice(len(target) // 2, None))),
    "replace": mutate(
        lambda target, junk: target.__setitem__(slice(None), replacement(target, junk))
    ),
    "reverse": mutate(lambda target: target.reverse()),
    "sort": mutate(lambda target: target.sort(key=id) if isinstance(target, list) else None),
    "reach": reach,
    "collect": lambda case, actor: gc.collect(),
    "nest": nest,
    "deep": lambda case, actor: convert_again(case),
    "yield": lambda case, actor: time.sleep(1e-5),
    "trap": trap,
}

# The grammar.

depth_values = st.one_of(
    st.floats(-1.0, 1.0),
    st.sampled_from([1.0, -1.0, 1.02, 1.5, 2.0, float("nan"), float("inf"), 0.999]),
    st.floats(allow_nan=True, allow_infinity=True),
)

TARGETLESS = ["collect", "yield"]


def action_lists(changes_input):
    """Sequences of actions; without changes_input, none that change the
    input (while another thread refills it, its states would be unknown)."""
    single = (
        ["clear", "shrink", "reverse", "sort", "reach"] + TARGETLESS
        if changes_input
        else TARGETLESS
    )
    mutations = st.one_of(
        st.tuples(st.sampled_from(single)),
        st.tuples(st.just("nest"), st.integers(1, 3)),
        *(
            [
                st.tuples(st.just("extend"), st.integers(1, 600)),
                st.tuples(st.just("replace"), st.booleans()),
            ]
            if changes_input
            else []
        ),
    )
    traps = st.tuples(
        st.just("trap"),
        st.sampled_from(["callback", "finalizer"]),
        st.integers(1, 4),
        st.lists(mutations, min_size=1, max_size=3).map(tuple),
    )
    return st.lists(st.one_of(mutations, traps), max_size=4).map(tuple)


plain_items = st.one_of(
    st.tuples(st.just("float"), depth_values),
    st.tuples(st.just("float subclass"), depth_values),
    st.tuples(
        st.sampled_from(["int", "int subclass"]), st.one_of(st.integers(-3, 3), st.just(10**400))
    ),
    st.tuples(st.just("bool"), st.booleans()),
    st.tuples(st.sampled_from(["complex", "junk"]), st.booleans()),
    *(
        [
            st.tuples(
                st.just("numpy"),
                st.floats(-1, 1, width=16),
                st.sampled_from(
                    ["float32", "float64", "float16", "int64", "bool_", "longdouble", "complex64"]
                ),
            )
        ]
        if np is not None
        else []
    ),
)


hostile_items = st.tuples(
    st.sampled_from(["hostile float", "hostile int"]),
    st.integers(-1, 2),
    st.sampled_from(HOSTILE_CONVERSIONS),
)

# near and far: mostly the usual planes, otherwise real numbers of every kind
# that items are.
plane_items = st.one_of(
    st.tuples(st.just("float"), st.sampled_from([-1.0, 0.0, 0.5, 1.0, 100.0])),
    st.tuples(st.sampled_from(["int", "int subclass", "bool"]), st.integers(0, 100)),
    st.tuples(st.just("float subclass"), st.sampled_from([0.5, 1.0, 100.0])),
    hostile_items,
)
DEFAULT_PLANES = (("float", NEAR), ("float", FAR))


def actor_items(changes_input):
    return st.tuples(
        st.sampled_from(["float actor", "index actor"]),
        st.integers(-2, 2),
        action_lists(changes_input),
        st.sampled_from([False, False, False, True]),  # raises
    )


SEQUENCE_KINDS = ["list", "list subclass", "tuple", "generator", "set"]
# How many floats follow a sequence's items: mostly none, sometimes enough for
# the paths that pay off only on long inputs, past the threshold from which
# references are tallied by less than a block and by nearly three.
PADDINGS = (0, 0, 0, TALLY_THRESHOLD + 8, TALLY_THRESHOLD + 88)
BUFFER_KINDS = [
    "array d",
    "array f",
    "memoryview",
    "ctypes double",
    "ctypes float",
    "ctypes 2-D double",
    "ctypes 2-D float",
    "ctypes from_buffer float",
]
# An object whose __buffer__ raises (from 3.12 on; before, it is no buffer).
EXPORTER_KINDS = ["raising exporter"]


@st.composite
def cases(draw, deep=True, threads=True):
    kind = draw(st.sampled_from(SEQUENCE_KINDS + BUFFER_KINDS + EXPORTER_KINDS))
    refill = None
    if threads and kind in ("list", "list subclass"):
        refill = draw(st.one_of(st.none(), st.lists(depth_values, max_size=4)))
    changes_input = refill is None
    exporter_error = None
    if kind in EXPORTER_KINDS:
        items = []
        exporter_error = draw(st.sampled_from(PASSED_THROUGH + REPLACED))
    elif kind in BUFFER_KINDS:
        items = draw(st.lists(st.tuples(st.just("float"), depth_values), max_size=12))
    else:
        items = draw(
            st.lists(st.one_of(plain_items, hostile_items, actor_items(changes_input)), max_size=8)
        )
        if kind == "set":
            items = [item for item in items if item[0] == "float"]
    traps = draw(
        st.lists(
            st.tuples(
                st.sampled_from(["callback", "finalizer"]),
                st.integers(1, 4),
                action_lists(changes_input).filter(bool),
            ),
            max_size=2,
        )
    )
    # Recursion to the limit, alone: a collection's callbacks and finalizers
    # cannot run at the limit without raising, so there are none.
    if deep and kind in SEQUENCE_KINDS and draw(st.integers(0, 19)) == 0:
        plain = draw(st.lists(plain_items, max_size=4))
        return {
            "kind": kind,
            "items": [("float actor", 0, (("deep",),), False)] + plain,
            "padding": 0,
            "traps": [],
            "threshold": None,
            "drain": False,
            "refill": None,
            "deep": True,
        }
    return {
        "kind": kind,
        "items": items,
        "padding": draw(st.sampled_from(PADDINGS)) if kind in SEQUENCE_KINDS else 0,
        "traps": traps,
        "threshold": draw(st.sampled_from([None, 1, 3, 20])),
        "drain": draw(st.booleans()),
        "refill": refill,
        "deep": False,
        "planes": DEFAULT_PLANES
        if draw(st.integers(0, 3))
        else draw(st.tuples(plane_items, plane_items)),
        "exporter_error": exporter_error,
    }
