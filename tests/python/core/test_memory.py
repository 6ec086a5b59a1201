"""Repeating every method, error paths included, must not make memory grow:
every reference the binding takes is released on every path."""

import gc
import tracemalloc

import pytest

from tuvex_finance import _core


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


def expect(error, call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except error:
        return
    raise AssertionError(f"{call.__name__}{args} did not raise {error.__name__}")


def exercise_every_method():
    g = _core._ComputationGraph()
    a = g.add_constant_node([1.0, 2.0, 3.0], "a", "USD", "Flow")
    b = g.add_constant_node((0.0,), "b", None, None)
    q = g.add_binary_formula("divide", [a, b], "q")
    s = g.add_binary_formula("add", [a, q], "s")
    p = g.add_formula_previous_value(a, b, 1, "p")
    x = g.add_solver_variable("x")
    g.must_equal(x, a, "x equals a")
    g.set_node_name(s, "sum")
    g.set_node_metadata(a, "EUR", "Stock")
    g.update_constant_node(a, [4.0])
    ledger = _core._Ledger()
    g.compute([s, p], ledger, None)
    g.compute([s], ledger, [a])
    ledger.get_value(p), ledger.get_value(999)
    g.trace_node(s, ledger), g.trace_node(999, ledger)
    g.topological_order(), g.node_count()
    if hasattr(g, "solve"):
        g.solve()
    if hasattr(g, "validate"):
        expect(ValueError, g.validate)

    expect(TypeError, g.add_constant_node, "abc", "n", None, None)
    expect(TypeError, g.add_constant_node, [1, "x"], "n", None, None)
    expect(ValueError, g.add_constant_node, [1.0], "n", None, "stock")
    expect(TypeError, g.add_constant_node, [1.0], "n")
    expect(TypeError, g.add_constant_node, [1.0], "n", None, None, extra=1)
    expect(OverflowError, g.set_node_name, -1, "n")
    expect(ValueError, g.set_node_name, 99, "n")
    expect(ValueError, g.set_node_metadata, a, "m", "flow")
    expect(ValueError, g.update_constant_node, q, [1.0])
    expect(ValueError, g.add_binary_formula, "Add", [a, b], "n")
    expect(ValueError, g.add_binary_formula, "add", [a, 99], "n")
    expect(OverflowError, g.add_formula_previous_value, a, b, -1, "n")
    expect(ValueError, g.must_equal, a, 99, "n")
    expect(TypeError, g.compute, [s], None, None)
    expect(ValueError, g.compute, [99], ledger, None)
    expect(ValueError, ledger.get_value, q)
    expect(TypeError, ledger.get_value, "0")
    loop = g.add_binary_formula("add", [a, g.node_count()], "loop")
    expect(ValueError, g.compute, [loop], ledger, None)
    expect(ValueError, g.topological_order)


@pytest.mark.parametrize("repeats", [3000])
def test_memory_stays_flat(repeats):
    for _ in range(300):
        exercise_every_method()
    gc.collect()
    tracemalloc.start()
    before_python = tracemalloc.get_traced_memory()[0]
    before_resident = resident_bytes()
    for _ in range(repeats):
        exercise_every_method()
    gc.collect()
    python_growth = tracemalloc.get_traced_memory()[0] - before_python
    tracemalloc.stop()
    resident_growth = resident_bytes() - before_resident
    assert python_growth < 64 * 1024
    assert resident_growth < 4 * 1024 * 1024


def chain_of_sums(length, periods):
    """A constant and `length` formulas, each the previous plus the constant."""
    g = _core._ComputationGraph()
    previous = step = g.add_constant_node([1.0] * periods, "step", None, None)
    for i in range(length):
        previous = g.add_binary_formula("add", [previous, step], f"f{i}")
    return g, list(range(length + 1))


CACHE_CAP = 128 * 2**20  # the engine's cap on result blocks kept for reuse


def test_released_ledgers_leave_at_most_the_cache_cap_behind():
    # Six ledgers of about 23 MiB of results each: more than the cap.
    g, targets = chain_of_sums(25_000, 120)
    gc.collect()
    before = resident_bytes()
    ledgers = []
    for _ in range(6):
        ledgers.append(_core._Ledger())
        g.compute(targets, ledgers[-1], None)
    assert resident_bytes() - before > CACHE_CAP
    del ledgers
    gc.collect()
    assert resident_bytes() - before <= CACHE_CAP + 8 * 2**20


def test_repeated_computes_reuse_the_memory_of_released_ledgers():
    g, targets = chain_of_sums(10_000, 120)
    expected = [float(10_001)] * 120
    g.compute(targets, _core._Ledger(), None)
    gc.collect()
    before = resident_bytes()
    for _ in range(20):
        ledger = _core._Ledger()
        g.compute(targets, ledger, None)
        assert ledger.get_value(targets[-1]) == expected
        del ledger
    assert resident_bytes() - before < 4 * 2**20
