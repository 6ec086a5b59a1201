"""The core's operations beyond arithmetic, through the binding: the new
building methods, their refusals, values, validation and trace."""

import math

import pytest

from tuvex_finance import _core

NAN = math.nan


def values(graph, node):
    ledger = _core._Ledger()
    graph.compute([node], ledger, None)
    return ledger.get_value(node)


def same(actual, expected):
    return [repr(x) for x in actual] == [repr(x) for x in expected]


@pytest.fixture
def pair():
    graph = _core._ComputationGraph()
    a = graph.add_constant_node([1.0, -2.0, NAN, 4.0], "a", None, None)
    b = graph.add_constant_node([0.5, 3.0, 1.0, 4.0], "b", None, None)
    return graph, a, b


@pytest.mark.parametrize("op, expected", [
    ("maximum", [1.0, 3.0, NAN, 4.0]),
    ("minimum", [0.5, -2.0, NAN, 4.0]),
    ("greater", [1.0, 0.0, 0.0, 0.0]),
    ("greater_equal", [1.0, 0.0, 0.0, 1.0]),
    ("less", [0.0, 1.0, 0.0, 0.0]),
    ("less_equal", [0.0, 1.0, 0.0, 1.0]),
    ("equal", [0.0, 0.0, 0.0, 1.0]),
    ("not_equal", [1.0, 1.0, 1.0, 0.0]),
    ("power", [1.0, -8.0, NAN, 256.0]),
])
def test_binary_operations_by_name(pair, op, expected):
    graph, a, b = pair
    node = graph.add_binary_formula(op, [a, b], op)
    assert same(values(graph, node), expected)


def test_abs_select_and_next(pair):
    graph, a, b = pair
    magnitude = graph.add_unary_formula("abs", a, "abs")
    assert values(graph, magnitude)[:2] == [1.0, 2.0]
    # The NaN condition of period 2 takes the second branch, |NaN|.
    chosen = graph.add_formula_select(a, b, magnitude, "pick")
    assert same(values(graph, chosen), [0.5, 3.0, NAN, 4.0])
    ahead = graph.add_formula_next_value(b, a, 1, "next")
    assert values(graph, ahead) == [3.0, 1.0, 4.0, 4.0]


@pytest.mark.parametrize("call, error, message", [
    (lambda g, a: g.add_binary_formula("abs", [a, a], "x"), ValueError, "Unsupported operation: abs"),
    (lambda g, a: g.add_binary_formula("select", [a, a], "x"), ValueError, "Unsupported operation: select"),
    (lambda g, a: g.add_binary_formula("prev", [a, a], "x"), ValueError, "Unsupported operation: prev"),
    (lambda g, a: g.add_unary_formula("maximum", a, "x"), ValueError, "Unsupported operation: maximum"),
    (lambda g, a: g.add_unary_formula("abs", 7, "x"), ValueError, "Parent node with id 7 not found"),
    (lambda g, a: g.add_formula_select(a, a, 9, "x"), ValueError, "Parent node with id 9 not found"),
    (lambda g, a: g.add_formula_next_value(a, 8, 1, "x"), ValueError, "Parent node with id 8 not found"),
    (lambda g, a: g.add_formula_next_value(a, a, -1, "x"), OverflowError, None),
    (lambda g, a: g.add_formula_select(a, a, a, 3), TypeError, "argument 'name': expected str, got int"),
])
def test_builders_refuse_bad_arguments_and_add_nothing(call, error, message):
    graph = _core._ComputationGraph()
    a = graph.add_constant_node([1.0], "a", None, None)
    with pytest.raises(error) as raised:
        call(graph, a)
    if message is not None:
        assert message in str(raised.value)
    assert graph.node_count() == 1


def test_failures_name_the_node():
    graph = _core._ComputationGraph()
    zero = graph.add_constant_node([0.0, 1.0], "zero", None, None)
    one = graph.add_constant_node([1.0, 1.0], "one", None, None)
    power = graph.add_binary_formula("power", [zero, graph.add_constant_node([-1.0], "m", None, None)], "inv")
    with pytest.raises(ValueError, match=r"Power without a finite result at node 'inv' \(NodeIndex\(3\)\)"):
        values(graph, power)
    quotient = graph.add_binary_formula("divide", [one, zero], "q")
    # The failed quotient is chosen only where the condition is zero.
    safe = graph.add_formula_select(zero, one, quotient, "safe")
    with pytest.raises(ValueError, match=r"Selected branch 'q' \(NodeIndex\(4\)\) of node 'safe' failed in period 0"):
        values(graph, safe)
    guarded = graph.add_formula_select(one, one, quotient, "guarded")
    assert values(graph, guarded) == [1.0, 1.0]


def test_validation_and_trace_of_new_operations():
    graph = _core._ComputationGraph()
    cash = graph.add_constant_node([5.0, -1.0], "Cash", "USD", "Stock")
    floor = graph.add_constant_node([0.0, 0.0], "Floor", "USD", "Stock")
    kept = graph.add_binary_formula("maximum", [cash, floor], "Kept")
    graph.set_node_metadata(kept, "USD", "Stock")
    graph.validate()
    items = graph.add_constant_node([1.0, 1.0], "Items", "item", None)
    graph.add_binary_formula("greater", [cash, items], "Bad")
    with pytest.raises(ValueError, match="Comparison requires all units to be identical"):
        graph.validate()
    ledger = _core._Ledger()
    graph.compute([kept], ledger, None)
    trace = graph.trace_node(kept, ledger)
    assert "Kept[5.000, ...] = max(Cash[5.000, ...], Floor[0.000, ...])" in trace


def test_node_lag_reads_a_previous_or_next_values_lag_and_zero_elsewhere(pair):
    graph, a, b = pair
    previous = graph.add_formula_previous_value(a, b, 3, "p")
    following = graph.add_formula_next_value(a, b, 2**32 - 1, "n")
    total = graph.add_binary_formula("add", [a, b], "t")
    assert [graph.node_lag(node) for node in (previous, following, total, a)] == [3, 2**32 - 1, 0, 0]
    with pytest.raises(ValueError, match="not found"):
        graph.node_lag(99)
