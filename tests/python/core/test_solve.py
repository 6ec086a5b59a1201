"""must_equal() and solve(): constraints, the solver's results, its errors
and what it writes to the standard streams."""

import math
import re
import subprocess
import sys

import pytest

from tuvex_finance import _core

DEBUG_HEAD = (
    "\n[TUVEX DEBUG] --- ERROR in IPOPT Callback ---\n"
    "[TUVEX DEBUG] The following error prevented the constraints from being evaluated:\n"
)
DEBUG_TAIL = "[TUVEX DEBUG] ----------------------------------\n\n"
NO_CONSTRAINTS = "Solver variables exist but no constraints were defined."


def values(ledger, node):
    return ledger.get_value(node)


@pytest.fixture
def x_equals_c(graph):
    """Solver variable x constrained equal to c = [10, 20, 30]."""
    x = graph.add_solver_variable("x")
    c = graph.add_constant_node([10, 20, 30], "c", None, None)
    graph.must_equal(x, c, "match")
    return graph, x, c, graph.node_count() - 1


def test_must_equal_adds_one_residual_node_lhs_minus_rhs(graph):
    a = graph.add_constant_node([5, 7], "a", None, None)
    b = graph.add_constant_node([2], "b", None, None)
    before = graph.node_count()
    assert graph.must_equal(a, b, "cash") is None
    assert graph.node_count() == before + 1
    residual = before
    ledger = _core._Ledger()
    graph.compute([residual], ledger, None)
    assert ledger.get_value(residual) == [3.0, 5.0]
    assert graph.trace_node(residual, ledger).startswith("AUDIT TRACE for node 'residual_for_cash':\n")


def test_must_equal_with_an_unknown_node_changes_nothing(graph):
    x = graph.add_solver_variable("x")
    with pytest.raises(ValueError):
        graph.must_equal(x, 99, "dangling")
    assert graph.node_count() == 1
    with pytest.raises(RuntimeError, match=NO_CONSTRAINTS):
        graph.solve()


@pytest.mark.parametrize("own_side", ["lhs", "rhs", "both"])
def test_must_equal_naming_the_residuals_own_id_makes_a_cycle(graph, own_side):
    """As with the formula builders: the new node's own id is accepted and
    gives it an edge to itself, which the sort, validation and computation
    report; one id further is refused."""
    x = graph.add_solver_variable("x")
    own = graph.node_count()
    with pytest.raises(ValueError, match=f"^Node with id {own + 1} not found$"):
        graph.must_equal(x, own + 1, "beyond")
    lhs = own if own_side in ("lhs", "both") else x
    rhs = own if own_side in ("rhs", "both") else x
    assert graph.must_equal(lhs, rhs, "loop") is None
    assert graph.node_count() == own + 1
    with pytest.raises(ValueError) as raised:
        graph.topological_order()
    assert str(raised.value) == f"Graph contains a cycle: a node (id: {own}) depends on itself."
    with pytest.raises(ValueError) as raised:
        graph.validate()
    assert str(raised.value) == (
        "Validation failed with 1 error(s):\n"
        f"- Node 'id:{own}': Structural Error: Graph contains a cycle. Node {own} depends on itself.")
    with pytest.raises(ValueError, match="^Graph contains a cycle$"):
        graph.compute([own], _core._Ledger(), None)


@pytest.mark.parametrize("previous_on_rhs, marker", [
    (True, "[SOLVED VIA TEMPORAL RECURSION]"),
    (False, "[SOLVED VIA SIMULTANEOUS EQUATION]"),
])
def test_temporal_recursion_is_marked_only_for_x_equals_previous_of_x(graph, previous_on_rhs, marker):
    x = graph.add_solver_variable("x")
    start = graph.add_constant_node([1], "start", None, None)
    p = graph.add_formula_previous_value(x, start, 1, "p")
    if previous_on_rhs:
        graph.must_equal(x, p, "roll")
    else:
        graph.must_equal(p, x, "roll")
    assert marker in graph.trace_node(x, _core._Ledger()).splitlines()[2]


def test_without_solver_variables_every_node_is_computed_and_constraints_ignored(price_volume_cost):
    g, ids = price_volume_cost
    g.must_equal(ids["profit"], ids["cost"], "unsolvable")
    zero = g.add_constant_node([0], "zero", None, None)
    broken = g.add_binary_formula("divide", [ids["price"], zero], "broken")
    ledger = g.solve()
    assert isinstance(ledger, _core._Ledger)
    assert ledger.get_value(ids["profit"]) == [30.0, 40.0]
    assert ledger.get_value(g.node_count() - 3) == [10.0, 20.0]  # the residual, lhs - rhs
    with pytest.raises(ValueError, match="Division by zero at node 'broken'"):
        ledger.get_value(broken)
    assert "IPOPT Convergence" not in g.trace_node(ids["profit"], ledger)


def test_solver_variables_without_constraints_raise_runtime_error(graph):
    graph.add_solver_variable("x")
    with pytest.raises(RuntimeError) as raised:
        graph.solve()
    assert str(raised.value) == NO_CONSTRAINTS


def test_x_equals_c_over_three_periods(x_equals_c):
    graph, x, c, residual = x_equals_c
    ledger = graph.solve()
    assert ledger.get_value(x) == pytest.approx([10, 20, 30], abs=1e-6)
    assert ledger.get_value(residual) == pytest.approx([0, 0, 0], abs=1e-6)
    assert ledger.get_value(c) == [10.0, 20.0, 30.0]
    trace = graph.trace_node(x, ledger)
    assert "Determined by solving constraints:" in trace
    assert "match" in trace
    assert "--- IPOPT Convergence ---" in trace


def test_each_solve_starts_afresh_and_leaves_the_graph_alone(x_equals_c):
    graph, x, _, _ = x_equals_c
    count = graph.node_count()
    first, second = graph.solve(), graph.solve()
    assert first is not second
    assert first.get_value(x) == second.get_value(x)
    assert graph.node_count() == count


@pytest.mark.parametrize("upstream, unrelated, periods", [
    ([7], [1, 2, 3, 4, 5, 6], 1),
    ([1, 2, 3, 4], [1, 2], 4),
    (None, [1, 2, 3], 1),  # no constant upstream at all
])
def test_periods_follow_the_longest_constant_upstream_of_the_residuals(graph, upstream, unrelated, periods):
    x = graph.add_solver_variable("x")
    graph.add_constant_node(unrelated, "unrelated", None, None)
    if upstream is None:
        y = graph.add_solver_variable("y")
        graph.must_equal(x, y, "same")
    else:
        graph.must_equal(x, graph.add_constant_node(upstream, "upstream", None, None), "match")
    assert len(graph.solve().get_value(x)) == periods


def test_an_infeasible_system_raises_the_final_status(graph):
    x = graph.add_solver_variable("x")
    graph.must_equal(x, graph.add_constant_node([1], "one", None, None), "one")
    graph.must_equal(x, graph.add_constant_node([2], "two", None, None), "two")
    with pytest.raises(ValueError) as raised:
        graph.solve()
    assert str(raised.value) == (
        "Solver failed to converge: IPOPT failed with status code: Not_Enough_Degrees_Of_Freedom")


def test_a_cycle_outside_the_solver_variables_raises_value_error(graph):
    x = graph.add_solver_variable("x")
    loop = graph.add_binary_formula("add", [graph.node_count()] * 2, "loop")
    graph.must_equal(x, loop, "loop")
    with pytest.raises(ValueError, match="^Graph contains a cycle$"):
        graph.solve()


def test_a_cycle_below_a_solver_variable_fails_in_the_callbacks(graph, capfd):
    x = graph.add_solver_variable("x")
    loop = graph.add_binary_formula("add", [x, graph.node_count()], "loop")
    graph.must_equal(loop, x, "loop")
    with pytest.raises(ValueError, match="^Solver failed to converge: "):
        graph.solve()
    err = capfd.readouterr().err
    assert "[TUVEX DEBUG] Details: Computation engine failed: Graph contains a cycle\n" in err


def test_circular_interest_on_average_debt_matches_the_closed_form(graph):
    """Closing = Opening + rate * (Opening + Closing) / 2 - Repayment, with
    Opening the previous Closing: the interest depends on the balance it
    changes."""
    opening_debt, rate = 1000.0, 0.06
    repayment = [100.0, 150.0, 200.0, 250.0]
    closing = graph.add_solver_variable("Closing")
    initial = graph.add_constant_node([opening_debt], "Initial", "USD", "Stock")
    opening = graph.add_formula_previous_value(closing, initial, 1, "Opening")
    total = graph.add_binary_formula("add", [opening, closing], "Total")
    half = graph.add_constant_node([0.5], "Half", None, None)
    average = graph.add_binary_formula("multiply", [total, half], "Average")
    rate_node = graph.add_constant_node([rate], "Rate", None, None)
    interest = graph.add_binary_formula("multiply", [rate_node, average], "Interest")
    accrued = graph.add_binary_formula("add", [opening, interest], "Accrued")
    paid = graph.add_constant_node(repayment, "Repayment", "USD", "Flow")
    rolled = graph.add_binary_formula("subtract", [accrued, paid], "Rolled")
    graph.must_equal(closing, rolled, "debt_roll")

    ledger = graph.solve()
    expected_closing, expected_interest = [], []
    o = opening_debt
    for p in repayment:
        c = (o * (1 + rate / 2) - p) / (1 - rate / 2)
        expected_closing.append(c)
        expected_interest.append(rate * (o + c) / 2)
        o = c
    assert ledger.get_value(closing) == pytest.approx(expected_closing, abs=1e-6)
    assert ledger.get_value(interest) == pytest.approx(expected_interest, abs=1e-6)
    for node in range(graph.node_count()):
        assert ledger.get_value(node) is not None


def test_a_successful_solve_writes_nothing(x_equals_c, capfd):
    graph, *_ = x_equals_c
    graph.solve()
    graph.solve()
    assert capfd.readouterr() == ("", "")


FIRST_SOLVE = """
from tuvex_finance import _core
g = _core._ComputationGraph()
x = g.add_solver_variable("x")
g.must_equal(x, g.add_constant_node([1, 2], "c", None, None), "match")
assert g.solve().get_value(x) is not None
"""


@pytest.mark.parametrize("options_file", [None, "print_level 5\n"])
def test_the_first_solve_of_a_process_writes_nothing(tmp_path, options_file):
    """Ipopt's banner comes with the first solve of a process, and an options
    file in the working directory would be read by default."""
    if options_file is not None:
        (tmp_path / "ipopt.opt").write_text(options_file)
    done = subprocess.run([sys.executable, "-c", FIRST_SOLVE], cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")


def test_a_failing_residual_writes_the_diagnostic_to_stderr_only(graph, capfd):
    x = graph.add_solver_variable("x")
    gap = graph.add_binary_formula("subtract", [x, x], "gap")
    ratio = graph.add_binary_formula("divide", [x, gap], "ratio")
    graph.must_equal(ratio, x, "ratio")
    residual = graph.node_count() - 1
    with pytest.raises(ValueError) as raised:
        graph.solve()
    assert str(raised.value).startswith("Solver failed to converge: IPOPT failed with status code: ")
    out, err = capfd.readouterr()
    assert out == ""
    block = (DEBUG_HEAD + f"[TUVEX DEBUG] Details: Upstream error for residual {residual}: "
             f"Upstream dependency 'ratio' (NodeIndex({ratio})) of node 'residual_for_ratio' failed\n"
             + DEBUG_TAIL)
    assert block in err  # from eval_g
    assert (DEBUG_HEAD + f"[TUVEX DEBUG] Details: Failed to compute residual for node {residual}\n"
            + DEBUG_TAIL) in err  # from eval_jac_g
    # Nothing but whole diagnostic blocks.
    one_block = re.escape(DEBUG_HEAD) + r"\[TUVEX DEBUG\] Details: [^\n]*\n" + re.escape(DEBUG_TAIL)
    assert re.fullmatch(f"(?:{one_block})+", err)


def test_a_nan_constant_keeps_the_solver_from_converging(graph):
    x = graph.add_solver_variable("x")
    graph.must_equal(x, graph.add_constant_node([math.nan, 1.0], "bad", None, None), "nan")
    with pytest.raises(ValueError, match="^Solver failed to converge: IPOPT failed with status code: "):
        graph.solve()
