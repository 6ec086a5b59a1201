"""compute() and _Ledger: incremental evaluation, errors as data, and the
rules for ids and arguments."""

import math

import numpy as np
import pytest

from tuvex_finance import _core


def test_fresh_ledger_has_no_entries():
    assert _core._Ledger().get_value(0) is None
    assert _core._Ledger().get_value(2**64 - 1) is None


def test_typical_request(price_volume_cost):
    g, ids = price_volume_cost
    ledger = _core._Ledger()
    assert g.compute([ids["revenue"]], ledger, None) is None
    assert ledger.get_value(ids["revenue"]) == [50.0, 60.0]
    assert ledger.get_value(ids["cost"]) is None
    g.update_constant_node(ids["price"], [11, 12])
    g.compute([ids["revenue"]], ledger, [ids["price"]])
    assert ledger.get_value(ids["revenue"]) == [55.0, 60.0]
    g.compute([ids["profit"]], ledger, None)
    assert ledger.get_value(ids["profit"]) == [35.0, 40.0]


def test_stale_values_stay_until_their_inputs_are_named(price_volume_cost):
    g, ids = price_volume_cost
    ledger = _core._Ledger()
    g.compute([ids["profit"]], ledger, None)
    g.update_constant_node(ids["cost"], [0])
    g.compute([ids["profit"]], ledger, None)
    assert ledger.get_value(ids["profit"]) == [30.0, 40.0]
    g.compute([ids["profit"]], ledger, [])
    assert ledger.get_value(ids["profit"]) == [30.0, 40.0]
    g.compute([ids["profit"]], ledger, [ids["cost"]])
    assert ledger.get_value(ids["profit"]) == [50.0, 60.0]
    assert ledger.get_value(ids["revenue"]) == [50.0, 60.0]


def test_errors_are_stored_per_node_and_raised_by_get_value(graph):
    a = graph.add_constant_node([4, 6], "Sales", None, None)
    b = graph.add_constant_node([2, 0], "Units", None, None)
    margin = graph.add_binary_formula("divide", [a, b], "Margin")
    ratio = graph.add_binary_formula("add", [margin, a], "Ratio")
    three = graph.add_binary_formula("add", [a, b, a], "Three")
    ledger = _core._Ledger()
    assert graph.compute([ratio, three, a], ledger, None) is None
    for node, text in [
        (margin, "Division by zero at node 'Margin' (NodeIndex(2))"),
        (ratio, "Upstream dependency 'Margin' (NodeIndex(2)) of node 'Ratio' failed"),
        (three, "Node 'Three' (NodeIndex(4)) expected 2 parents for operation \"Add\", but got 3"),
    ]:
        for _ in range(2):  # the entry stays in the ledger
            with pytest.raises(ValueError) as raised:
                ledger.get_value(node)
            assert str(raised.value) == text
    assert ledger.get_value(a) == [4.0, 6.0]


def test_special_values_cross_the_boundary(graph):
    node = graph.add_constant_node([math.nan, math.inf, -0.0, 1e308], "x", None, None)
    doubled = graph.add_binary_formula("add", [node, node], "2x")
    empty = graph.add_constant_node([], "empty", None, None)
    ledger = _core._Ledger()
    graph.compute([doubled, empty], ledger, None)
    values = ledger.get_value(doubled)
    assert math.isnan(values[0]) and values[1:] == [math.inf, -0.0, math.inf]
    assert math.copysign(1, values[2]) == -1
    assert ledger.get_value(empty) == []


def test_a_cycle_fails_the_call_but_keeps_the_invalidation(graph):
    a = graph.add_constant_node([1], "a", None, None)
    loop = graph.add_binary_formula("add", [a, 1], "loop")
    ledger = _core._Ledger()
    graph.compute([a], ledger, None)
    with pytest.raises(ValueError, match="^Graph contains a cycle$"):
        graph.compute([loop], ledger, [a])
    assert ledger.get_value(a) is None
    assert ledger.get_value(loop) is None


@pytest.mark.parametrize("targets, changed, message", [
    ([0, 7], None, "Node with id 7 not found"),
    ([0], [1, 2**40 + 9], "Node with id 1099511627785 not found"),
    ([2**32 + 7], None, "Node with id 4294967303 not found"),
])
def test_unknown_ids_are_refused_before_anything_happens(price_volume_cost, targets, changed, message):
    g, _ = price_volume_cost
    ledger = _core._Ledger()
    g.compute([4], ledger, None)
    with pytest.raises(ValueError) as raised:
        g.compute(targets, ledger, changed)
    assert str(raised.value) == message
    assert ledger.get_value(4) == [30.0, 40.0] and ledger.get_value(0) == [10.0, 12.0]


def test_ids_above_32_bits_are_narrowed(price_volume_cost):
    g, _ = price_volume_cost
    ledger = _core._Ledger()
    g.compute([2**32 + 4], ledger, None)
    assert ledger.get_value(4) == [30.0, 40.0]
    assert ledger.get_value(2**32 + 4) == [30.0, 40.0]


@pytest.mark.parametrize("args, error, message", [
    (("04", None, None), TypeError, "argument 'targets': Can't extract `str` to `Vec`"),
    (([0], "ledger", None), TypeError, "argument 'ledger': expected _Ledger, got str"),
    (([0], None, None), TypeError, "argument 'ledger': expected _Ledger, got NoneType"),
    (([0], "LEDGER", "1"), TypeError, "argument 'ledger': expected _Ledger, got str"),
    (([0], True, "1"), TypeError, "argument 'ledger': expected _Ledger, got bool"),
    (([0], "L", None), TypeError, "argument 'ledger': expected _Ledger, got str"),
    (([-1], "L", None), OverflowError, "can't convert negative int to unsigned"),
    (([0], "L", "1"), TypeError, "argument 'ledger': expected _Ledger, got str"),
])
def test_compute_argument_errors(price_volume_cost, args, error, message):
    g, _ = price_volume_cost
    with pytest.raises(error) as raised:
        g.compute(*args)
    assert str(raised.value) == message


def test_changed_inputs_are_converted_after_the_ledger(price_volume_cost):
    g, _ = price_volume_cost
    ledger = _core._Ledger()
    with pytest.raises(TypeError, match="^argument 'changed_inputs': Can't extract `str` to `Vec`$"):
        g.compute([4], ledger, "0")
    with pytest.raises(OverflowError):
        g.compute([4], ledger, [2**64])
    assert ledger.get_value(4) is None
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'changed_inputs'"):
        g.compute([4], ledger)


def test_get_value_argument_errors():
    ledger = _core._Ledger()
    with pytest.raises(TypeError, match="^argument 'node_id': 'str' object cannot be interpreted as an integer$"):
        ledger.get_value("0")
    with pytest.raises(OverflowError):
        ledger.get_value(-1)


def test_long_chain_computes_without_recursion(graph):
    count = 300_000
    previous = graph.add_constant_node([1.0], "start", None, None)
    one = previous
    for i in range(count):
        previous = graph.add_binary_formula("add", [previous, one], f"n{i}")
    ledger = _core._Ledger()
    graph.compute([previous], ledger, None)
    assert ledger.get_value(previous) == [count + 1.0]


def test_failed_chain_reports_each_immediate_parent(graph):
    zero = graph.add_constant_node([0.0], "zero", None, None)
    node = graph.add_binary_formula("divide", [zero, zero], "first")
    chain = [node]
    for i in range(200_000):
        chain.append(graph.add_binary_formula("add", [chain[-1], zero], f"n{i}"))
    ledger = _core._Ledger()
    graph.compute([chain[-1]], ledger, None)
    with pytest.raises(ValueError, match=r"^Division by zero at node 'first' \(NodeIndex\(1\)\)$"):
        ledger.get_value(node)
    for parent, child in [(chain[0], chain[1]), (chain[-2], chain[-1])]:
        with pytest.raises(ValueError) as raised:
            ledger.get_value(child)
        parent_name = "first" if parent == node else f"n{parent - 2}"
        assert str(raised.value) == (
            f"Upstream dependency '{parent_name}' (NodeIndex({parent})) of node "
            f"'n{child - 2}' failed")
    del ledger  # releasing a long shared chain must not recurse per link


def positions(*by_id):
    return np.array(by_id, np.int64)


def test_recompute_reached_computes_the_reached_targets_into_their_positions(price_volume_cost):
    g, ids = price_volume_cost
    ledger = _core._Ledger()
    g.compute(list(range(5)), ledger, None)
    g.update_constant_node(ids["price"], [11, 13])
    # Revenue is no target: it is recomputed only because Profit reads it;
    # Cost is a target the change does not reach, so its slot stays as it was.
    series = ["price", "cost", "profit"]
    assert g.recompute_reached([ids["price"]], ledger, positions(-1, -1, -1, 1, 2), series) is True
    assert series[:2] == ["price", "cost"]
    assert list(memoryview(series[2])) == [35.0, 45.0]
    assert ledger.get_value(ids["revenue"]) == [55.0, 65.0]
    # Ids past the end of the positions are no targets: what the change
    # reaches is only invalidated then.
    g.update_constant_node(ids["price"], [1, 2])
    assert g.recompute_reached([ids["price"]], ledger, positions(), series) is True
    assert ledger.get_value(ids["profit"]) is None
    assert ledger.get_value(ids["cost"]) == [20.0, 20.0]


def test_recompute_reached_puts_none_for_a_failed_target_and_refuses_bad_arguments(price_volume_cost):
    g, ids = price_volume_cost
    ledger = _core._Ledger()
    ratio = g.add_binary_formula("divide", [ids["revenue"], ids["cost"]], "Ratio")
    g.compute([ratio], ledger, None)
    g.update_constant_node(ids["cost"], [0, 0])
    series = [None, None]
    assert g.recompute_reached([ids["cost"]], ledger, positions(-1, -1, -1, -1, 0, 1), series) is False
    assert series[0] is not None and series[1] is None
    assert ledger.get_failure(ratio) is not None
    for arguments, error, text in [
        (([99], positions(), []), ValueError, "Node with id 99 not found"),
        (([0], [0, 1], []), TypeError, "bytes-like object"),
        (([0], np.zeros(6, np.int16), []), TypeError, "int64 or int32"),
        (([0], positions(0), ()), TypeError, "expected a list or a _SeriesTable"),
        (([ids["cost"]], positions(-1, -1, -1, -1, 5), [None]), IndexError, "past the series list"),
    ]:
        changed, by_id, slots = arguments
        with pytest.raises(error, match=text):
            g.recompute_reached(changed, ledger, by_id, slots)
    assert ledger.get_failure(ratio) is not None  # nothing changed


def test_a_series_table_holds_each_series_or_a_gap_and_a_recompute_replaces_the_reached_ones(
        price_volume_cost):
    g, ids = price_volume_cost
    ledger = _core._Ledger()
    ratio = g.add_binary_formula("divide", [ids["revenue"], ids["cost"]], "Ratio")
    g.compute([ratio], ledger, None)
    order = [ids["profit"], ids["revenue"], ratio, ids["price"]]
    table = ledger.get_series_table(order)
    # Profit has no entry (no target read it): a gap, as get_series_list has None.
    assert len(table) == 4 and table.missing() == [0]
    assert [None if item is None else list(memoryview(item)) for item in table] == [
        None if item is None else list(memoryview(item)) for item in ledger.get_series_list(order)]
    assert list(memoryview(table[-1])) == list(memoryview(table[3]))
    with pytest.raises(IndexError):
        table[4]
    with pytest.raises(TypeError):
        type(table)()
    kept = table.copy()
    ratio_before = list(memoryview(table[2]))
    g.update_constant_node(ids["cost"], [0, 0])
    by_id = np.full(6, -1, np.int64)
    by_id[ratio], by_id[ids["revenue"]] = 2, 1
    assert g.recompute_reached([ids["cost"]], ledger, by_id, table) is False
    # The failed ratio leaves a gap; revenue, which the change does not
    # reach, and the copy made before keep what they held.
    assert table.missing() == [0, 2]
    assert kept.missing() == [0] and list(memoryview(kept[2])) == ratio_before
    assert list(memoryview(table[1])) == list(memoryview(kept[1]))
