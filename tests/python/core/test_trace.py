"""trace_node: the audit trace report, byte for byte, through the module."""

import math
import random
import struct

import pytest

from tuvex_finance import _core

RULE = "-" * 50


def report(*lines):
    return "".join(line + "\n" for line in lines)


def computed(graph, targets):
    ledger = _core._Ledger()
    graph.compute(targets, ledger, None)
    return ledger


PROFIT_REPORT = report(
    "AUDIT TRACE for node 'Profit':",
    RULE,
    "[L1] Profit[30.000, ...] = Revenue[50.000, ...] - Cost[20.000, ...]",
    "|--[L2] Revenue[50.000, ...] = Price[10.000, ...] * Volume[5.000]",
    "|  |--[L3] Price[10.000, ...] -> Var([10.000, ...])",
    "|  `--[L3] Volume[5.000] -> Var([5.000])",
    "`--[L2] Cost[20.000, ...] -> Var([20.000, ...])",
)


def test_profit_report(price_volume_cost):
    graph, ids = price_volume_cost
    ledger = computed(graph, [ids["profit"]])
    assert graph.trace_node(ids["profit"], ledger) == PROFIT_REPORT


def test_repeated_calls_give_identical_reports(price_volume_cost):
    graph, ids = price_volume_cost
    ledger = computed(graph, [ids["profit"]])
    first = graph.trace_node(ids["profit"], ledger)
    graph.trace_node(ids["revenue"], ledger)
    assert graph.trace_node(node_id=ids["profit"], ledger=ledger) == first == PROFIT_REPORT


def test_fresh_ledger_marks_every_value_but_keeps_stored_series(price_volume_cost):
    graph, ids = price_volume_cost
    assert graph.trace_node(ids["profit"], _core._Ledger()) == report(
        "AUDIT TRACE for node 'Profit':",
        RULE,
        "[L1] Profit[Error/Not Computed] = Revenue[Error/Not Computed] - Cost[Error/Not Computed]",
        "|--[L2] Revenue[Error/Not Computed] = Price[Error/Not Computed] * Volume[Error/Not Computed]",
        "|  |--[L3] Price[Error/Not Computed] -> Var([10.000, ...])",
        "|  `--[L3] Volume[Error/Not Computed] -> Var([5.000])",
        "`--[L2] Cost[Error/Not Computed] -> Var([20.000, ...])",
    )


def test_failed_nodes_show_as_not_computed(price_volume_cost):
    graph, ids = price_volume_cost
    zero = graph.add_constant_node([0], "Zero", None, None)
    margin = graph.add_binary_formula("divide", [ids["cost"], zero], "Margin")
    share = graph.add_binary_formula("add", [margin, zero], "Share")
    ledger = computed(graph, [share])
    assert graph.trace_node(share, ledger) == report(
        "AUDIT TRACE for node 'Share':",
        RULE,
        "[L1] Share[Error/Not Computed] = Margin[Error/Not Computed] + Zero[0.000]",
        "|--[L2] Margin[Error/Not Computed] = Cost[20.000, ...] / Zero[0.000]",
        "|  |--[L3] Cost[20.000, ...] -> Var([20.000, ...])",
        "|  `--[L3] Zero[0.000] -> Var([0.000])",
        "`---> (Ref to L3)",
    )


@pytest.mark.parametrize(
    "node_id, shown",
    [(5, "NodeIndex(5)"), (2**32 - 1, "NodeIndex(4294967295)"), (2**32 + 7, "NodeIndex(7)")],
)
def test_missing_node_gives_error_report(price_volume_cost, node_id, shown):
    graph, _ = price_volume_cost
    assert graph.trace_node(node_id, _core._Ledger()) == (
        f"Error: Could not find target node with ID {shown}.\n"
    )


def test_id_is_narrowed_to_its_low_32_bits(price_volume_cost):
    graph, ids = price_volume_cost
    ledger = computed(graph, [ids["profit"]])
    assert graph.trace_node(2**32 + ids["profit"], ledger) == PROFIT_REPORT


@pytest.mark.parametrize(
    "node_id, ledger, error",
    [("4", "ledger", TypeError), (-1, "ledger", OverflowError), (2**64, "ledger", OverflowError),
     (4, None, TypeError), (4, [], TypeError)],
)
def test_argument_errors(price_volume_cost, node_id, ledger, error):
    graph, _ = price_volume_cost
    with pytest.raises(error):
        graph.trace_node(node_id, _core._Ledger() if ledger == "ledger" else ledger)


def expected_fixed3(value):
    if math.isnan(value):
        return "NaN"  # Python writes nan (whatever the sign bit)
    return f"{value:.3f}"  # inf and -inf are already the report's texts


def sample_doubles(count, seed=20240611):
    rng = random.Random(seed)
    specials = [0.0, -0.0, 2.5, -2.5, 0.0005, -0.0005, 0.0015, 1.0005, 2.0005, 1e300, -1e300,
                5e-324, -5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
                -1.7976931348623157e308, 2**53 + 1.0, 1e16 + 2, math.inf, -math.inf, math.nan,
                -math.nan]
    # Every bit pattern: exponents from subnormal to huge, NaN payloads too.
    bits = [struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
            for _ in range(count)]
    # Values of a few decimals, where ties of the third decimal are frequent.
    decimals = [round(rng.uniform(-1e4, 1e4), rng.choice([3, 4, 5])) for _ in range(count)]
    moderate = [rng.uniform(-1, 1) * 10.0 ** rng.randint(-8, 20) for _ in range(count)]
    return specials + bits + decimals + moderate


def test_value_texts_match_python_formatting():
    values = sample_doubles(1500)
    graph = _core._ComputationGraph()
    ids = [graph.add_constant_node([v], "c", None, None) for v in values]
    ledger = computed(graph, ids)
    mismatches = []
    for node_id, value in zip(ids, values):
        text = expected_fixed3(value)
        wanted = report("AUDIT TRACE for node 'c':", RULE, f"[L1] c[{text}] -> Var([{text}])")
        got = graph.trace_node(node_id, ledger)
        if got != wanted:
            mismatches.append((value.hex(), got.splitlines()[-1]))
    assert mismatches == []
