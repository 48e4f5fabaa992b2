"""convert under callers built from a grammar of hostile programs
(tests/hostile_grammar.py).

The property: no crash; the result is the reference model's over one of the
states the input passed through, or an exception of a documented kind; and
nothing the case made outlives it.
"""

import gc
import os
import subprocess
import sys
import textwrap
import weakref
from contextlib import contextmanager

import reference_model
from hostile import DepthList, memory_growth
from hostile_grammar import (
    BUFFER_KINDS,
    EXPORTER_KINDS,
    FAR,
    NEAR,
    PASSED_THROUGH,
    SEQUENCE_KINDS,
    Actor,
    Case,
    FloatSubclass,
    HostileFloat,
    HostileInt,
    Planted,
    Refused,
    cases,
    reference_depth,
    reference_outcome,
    run_case,
)
from hypothesis import given, settings


def plane_errors(case):
    """The errors of the planes that cannot be converted: where both fail,
    either one's reaches the caller, as the binding library converts its
    arguments in an order that C++ leaves open."""
    errors = set()
    for plane in case.planes:
        try:
            reference_depth(plane)
        except Refused:
            errors.add(TypeError)
        except (Planted, OverflowError) as error:
            errors.add(type(error))
    return errors


def check_outcome(case, outcome):
    expected = [reference_outcome(case, state) for state in case.states]
    if isinstance(outcome, list):
        assert reference_model.levels_of(outcome) in expected, (case.kind, case.states)
        return
    if case.exporter_error is not None and sys.version_info >= (3, 12) and not plane_errors(case):
        # The exporter's own error, unchanged, or as the cause of convert's;
        # a plane that fails stops the call before the exporter is asked.
        if type(case.exporter_error).__name__ in PASSED_THROUGH:
            assert case.raised is case.exporter_error
        else:
            assert case.raised is case.exporter_error or (
                type(case.raised) is TypeError and case.raised.__cause__ is case.exporter_error
            ), repr(case.raised)
    documented = {result for result in expected if isinstance(result, type)}
    # Errors an item's own actions raise reach the caller as the item's.
    if any_actions(case):
        documented |= {TypeError, RuntimeError, RecursionError, Planted}
        # A nested call reads the input with the usual planes, and whatever it
        # raises is the error of the item or plane that made it.
        usual = [reference_outcome(case, state, (NEAR, FAR)) for state in case.states]
        documented |= {result for result in usual if isinstance(result, type)}
    if len({len(state) for state in case.states}) > 1:
        documented.add(RuntimeError)  # the input changed size while it was read
    documented |= plane_errors(case)
    assert outcome in documented, (outcome, case.kind, case.states)


def any_actions(case):
    """Whether an item or a plane runs actions, nested calls among them."""
    return any(
        (isinstance(item, Actor) and item.actions)
        or (isinstance(item, (HostileFloat, HostileInt)) and item.how == "nest")
        for item in case.items + case.planes
    )


def test_grammar_reaches_every_input_kind():
    kinds = set(SEQUENCE_KINDS + BUFFER_KINDS + EXPORTER_KINDS)
    for kind in kinds:
        case = Case(
            {
                "kind": kind,
                "items": [("float", 0.5)] * 4,
                "padding": 0,
                "traps": [],
                "threshold": None,
                "drain": False,
                "refill": None,
                "deep": False,
                # Only an exporter has an error of its own to raise.
                "exporter_error": "ValueError" if kind in EXPORTER_KINDS else None,
            }
        )
        check_outcome(case, run_case(case))


def still_alive(case):
    """Weak references to what a case made that convert must not keep."""
    kept = [
        item
        for item in case.items + case.planes
        if isinstance(item, (Actor, FloatSubclass, HostileFloat))  # ints take no weak references
    ]
    kept += [case.depths] if isinstance(case.depths, DepthList) else []
    return [weakref.ref(item) for item in kept]


@contextmanager
def heap_set_aside():
    """Moves what the process holds out of the collector's sight while a case
    runs: its collections and its walks of gc.get_objects() then cost what
    the case made, not what the whole suite has gathered, so that a draw of
    many such actions ends in bounded time."""
    gc.freeze()
    try:
        yield
    finally:
        gc.unfreeze()


@given(cases())
def test_hostile_programs(spec):
    with heap_set_aside():
        case = Case(spec)
        references = still_alive(case)
        outcome = run_case(case)
        check_outcome(case, outcome)
        del case, outcome
        # The case's own cycles go first (an exporter's stored error holds,
        # once raised, the frames that hold the case); what convert kept
        # holds a count that no collection can free.
        gc.collect()
        assert [reference() for reference in references if reference() is not None] == []


@settings(max_examples=200)
@given(cases(deep=False, threads=False))
def test_hostile_programs_leave_memory_flat(spec):
    def call():
        case = Case(spec)
        run_case(case)

    # A leaked item or result a call would be several kB by now; collections
    # inside the calls leave some noise.
    with heap_set_aside():
        assert memory_growth(call, 40) < 6144


# The smallest program the fuzzer once crashed on: a generator of one item
# whose __float__ calls convert again, a collection at every allocation, and
# a finalizer that reaches for every list holding the item. The interpreter
# made such a list of its own for an action's call and read it after the
# finalizer had emptied it; a crash would end the run, so it runs in a child.
REACHING_CHILD = textwrap.dedent(
    """
    import gc
    from hostile_grammar import Case, run_case

    spec = {
        "kind": "generator",
        "items": [("float actor", 0, (("nest", 1),), False)],
        "padding": 0,
        "traps": [("finalizer", 2, (("reach",),))],
        "threshold": 1,
        "drain": False,
        "refill": None,
        "deep": False,
    }
    for _ in range(3):
        run_case(Case(spec))
    gc.collect()
    run_case(Case(spec))
    print("survived")
    """
)


def test_reaching_finalizer_leaves_the_interpreter_own_lists_alone():
    tests = os.path.dirname(os.path.abspath(__file__))
    finished = subprocess.run(
        [sys.executable, "-c", REACHING_CHILD],
        capture_output=True,
        text=True,
        timeout=120,
        env={
            **os.environ,
            "PYTHONPATH": os.pathsep.join(filter(None, [tests, os.environ.get("PYTHONPATH")])),
        },
    )
    assert finished.returncode == 0, finished.stderr
    assert finished.stdout.strip() == "survived"
