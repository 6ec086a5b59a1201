"""Solves that cannot succeed: residuals that fail to evaluate at Ipopt's
trial points, NaN reaching a residual, and infeasible systems. Each ends with
the solver's convergence error and leaves the graph and every ledger as they
were; nothing is written to standard output, and standard error carries only
whole diagnostic blocks."""

import math
import re
import subprocess
import sys

import pytest

from tuvex_finance import _core

CONVERGENCE = "Solver failed to converge: IPOPT failed with status code: "
DEBUG_BLOCK = (
    re.escape("\n[TUVEX DEBUG] --- ERROR in IPOPT Callback ---\n"
              "[TUVEX DEBUG] The following error prevented the constraints from being evaluated:\n")
    + r"\[TUVEX DEBUG\] Details: [^\n]*\n"
    + re.escape("[TUVEX DEBUG] ----------------------------------\n\n")
)


def divisor_always_zero(g):
    """ratio = x / (x - x): no trial point can be evaluated."""
    x = g.add_solver_variable("x")
    gap = g.add_binary_formula("subtract", [x, x], "gap")
    ratio = g.add_binary_formula("divide", [x, gap], "ratio")
    g.must_equal(ratio, g.add_constant_node([1, 2], "target", None, None), "ratio")


def divisor_zero_at_the_solution(g):
    """x = 1 is forced by a linear constraint, where y = 1 / (x - 1) fails:
    the start point evaluates, the step to the solution does not."""
    x = g.add_solver_variable("x")
    y = g.add_solver_variable("y")
    one = g.add_constant_node([1.0], "one", None, None)
    g.must_equal(x, one, "x is one")
    shifted = g.add_binary_formula("subtract", [x, one], "shifted")
    g.must_equal(y, g.add_binary_formula("divide", [one, shifted], "inverse"), "y inverse")


def nan_constant(g):
    x = g.add_solver_variable("x")
    g.must_equal(x, g.add_constant_node([1.0, math.nan], "bad", None, None), "nan")


def nan_at_trial_points(g):
    """x * inf is NaN at the start point x = 0 and infinite elsewhere."""
    x = g.add_solver_variable("x")
    inf = g.add_constant_node([math.inf], "inf", None, None)
    scaled = g.add_binary_formula("multiply", [x, inf], "scaled")
    g.must_equal(scaled, g.add_constant_node([1.0], "one", None, None), "scaled")


def square_equals_minus_one(g):
    x = g.add_solver_variable("x")
    square = g.add_binary_formula("multiply", [x, x], "square")
    g.must_equal(square, g.add_constant_node([-1.0], "minus one", None, None), "square")


def inconsistent_sums(g):
    """x + y = 1 and x + y = 2: as many equations as unknowns, no solution."""
    x, y = g.add_solver_variable("x"), g.add_solver_variable("y")
    total = g.add_binary_formula("add", [x, y], "total")
    g.must_equal(total, g.add_constant_node([1.0], "one", None, None), "one")
    g.must_equal(total, g.add_constant_node([2.0], "two", None, None), "two")


# Each fault with the final status Ipopt reports for it.
FAULTS = [
    (divisor_always_zero, "Invalid_Number_Detected"),
    (divisor_zero_at_the_solution, "Maximum_Iterations_Exceeded"),
    (nan_constant, "Invalid_Number_Detected"),
    (nan_at_trial_points, "Invalid_Number_Detected"),
    (square_equals_minus_one, "Infeasible_Problem_Detected"),
    (inconsistent_sums, "Infeasible_Problem_Detected"),
]


def observe(graph, ledgers):
    """Everything Python can see of a graph and its ledgers."""
    try:
        order = graph.topological_order()
    except ValueError as error:
        order = str(error)
    try:
        validation = graph.validate()
    except ValueError as error:
        validation = str(error)
    count = graph.node_count()
    seen = [count, order, validation]
    for ledger in ledgers:
        for node in range(count + 1):
            try:
                seen.append(repr(ledger.get_value(node)))
            except ValueError as error:
                seen.append(str(error))
            seen.append(graph.trace_node(node, ledger))
    return seen


@pytest.mark.parametrize("build, status", FAULTS, ids=[build.__name__ for build, _ in FAULTS])
def test_a_failing_solve_raises_its_status_and_changes_nothing(graph, capfd, build, status):
    # A solvable part first, and the ledger of its solve.
    pinned = graph.add_solver_variable("pinned")
    graph.must_equal(pinned, graph.add_constant_node([3.0], "three", None, None), "pin")
    solved = graph.solve()
    assert solved.get_value(pinned) == pytest.approx([3.0], abs=1e-6)

    build(graph)
    computed = _core._Ledger()
    graph.compute(list(range(graph.node_count())), computed, None)
    before = observe(graph, [solved, computed, _core._Ledger()])
    capfd.readouterr()

    with pytest.raises(ValueError) as raised:
        graph.solve()
    first = str(raised.value)
    assert first == CONVERGENCE + status

    out, err = capfd.readouterr()
    assert out == ""
    assert re.fullmatch(f"(?:{DEBUG_BLOCK})*", err), err[:2000]
    assert observe(graph, [solved, computed, _core._Ledger()]) == before

    # The same failure again: nothing survived from the first solve.
    with pytest.raises(ValueError) as again:
        graph.solve()
    assert str(again.value) == first
    capfd.readouterr()


# In a child process, so that a solve that never ends fails the test at the
# time-out instead of holding the whole run.
HUGE_RESIDUAL = """
from tuvex_finance import _core
g = _core._ComputationGraph()
x = g.add_solver_variable("x")
lhs = {lhs}
g.must_equal(lhs, g.add_constant_node([{value!r}], "c", None, None), "huge")
try:
    g.solve()
except ValueError as error:
    print(error)
"""


@pytest.mark.parametrize("value", [1e156, -1e200, sys.float_info.max])
@pytest.mark.parametrize("lhs", ["x", "g.add_constant_node([0.0], 'zero', None, None)"],
                         ids=["variable", "constant"])
def test_a_residual_too_large_for_ipopts_arithmetic_ends_the_solve(tmp_path, value, lhs):
    """A finite residual whose square is beyond the double range kept Ipopt
    in one iteration for ever; the evaluation now fails at once."""
    done = subprocess.run([sys.executable, "-c", HUGE_RESIDUAL.format(lhs=lhs, value=value)],
                          cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.stdout == CONVERGENCE + "Invalid_Number_Detected\n"
    assert re.fullmatch(f"(?:{DEBUG_BLOCK})+", done.stderr), done.stderr
    assert "beyond the solver's range of 1e150" in done.stderr
