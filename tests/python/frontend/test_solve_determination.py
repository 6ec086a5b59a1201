"""A model whose constraints do not determine its solver variables is
named, in the model's words, instead of being "solved"; explain names the
constraint that determines a variable."""

import pandas as pd
import pytest

import tuvex_finance as tf

def monthly(months: int = 60) -> tf.Model:
    return tf.Model(periods=pd.period_range("2026-01", periods=months, freq="M"))


def test_a_forgotten_constraint_is_named_with_its_periods():
    model = monthly()
    v, w = model.variable("v"), model.variable("w")
    model.equal(v + w, 1.0, name="sum")
    with pytest.raises(tf.SolveError) as raised:
        model.compute()
    message = raised.value.core_message
    assert "'v' is not determined by any constraint in periods 2026-01 .. 2030-12" in message
    assert "'w' is not determined by any constraint in periods 2026-01 .. 2030-12" in message


def test_a_balance_without_its_roll_forward_is_named():
    model = monthly(12)
    revolver = model.variable("Revolver")
    model.variable("Cash")
    model.equal(revolver, 5.0, name="revolver")
    with pytest.raises(tf.SolveError, match="'Cash' is not determined by any constraint in "
                                            "periods 2026-01 .. 2026-12"):
        model.compute()


def test_a_variable_without_any_use_is_named_too():
    model = tf.Model(periods=3)
    x = model.variable("x")
    model.variable("unused")
    model.equal(x, 2.0, name="two")
    with pytest.raises(tf.SolveError, match=r"'unused' is not determined by any constraint in periods 0 \.\. 2"):
        model.compute()


def test_surplus_constraints_are_named_together():
    model = tf.Model(periods=3)
    x = model.variable("x")
    model.equal(x, 1.0, name="one")
    model.equal(x, 2.0, name="two")
    with pytest.raises(tf.SolveError, match="constraints 'one', 'two' are more constraints"):
        model.compute()


def test_a_square_system_still_solves():
    model = tf.Model(periods=3)
    x, y = model.variable("x"), model.variable("y")
    model.equal(x + y, 3.0, name="sum")
    model.equal(x - y, 1.0, name="difference")
    results = model.compute()
    assert list(results["x"]) == pytest.approx([2.0] * 3)
    assert list(results["y"]) == pytest.approx([1.0] * 3)


def test_the_core_solve_keeps_its_own_behaviour():
    """The core's own solve() is not the front end's: it still returns the
    optimiser's answer for an undetermined system."""
    from tuvex_finance import _core

    g = _core._ComputationGraph()
    v, w = g.add_solver_variable("v"), g.add_solver_variable("w")
    g.must_equal(g.add_binary_formula("add", [v, w], "s"), g.add_constant_node([1.0], "one", None, None), "sum")
    solved = g.solve()
    assert solved.get_value(v)[0] + solved.get_value(w)[0] == pytest.approx(1.0)
    undetermined, surplus, determined = g.solve_structure()
    assert sorted(node for node, _, _ in undetermined) == [v, w]
    assert surplus == []


def test_explain_names_the_constraint_that_determines_the_revolver(example):
    model = example.build_model()
    trace = model.explain("Revolver")
    # The revolver's clip and the cash roll-forward fix the revolver and
    # cash together, period by period: both constraints are named.
    assert "Determined by: 'revolver draws and repays' in periods 2026-01 .. 2030-12" in trace
    assert "Determined by: 'Cash roll-forward' in periods 2026-01 .. 2030-12" in trace
    assert "'Cash' (determined by 'Cash roll-forward', 'revolver draws and repays')" in trace


def test_a_numerical_failure_names_the_block_where_it_stopped():
    model = tf.Model(periods=pd.period_range("2026-01", periods=4, freq="M"))
    x = model.variable("x")
    model.equal(x * x, -1.0, name="no real root")
    with pytest.raises(tf.SolveError) as raised:
        model.compute()
    message = raised.value.core_message
    assert message.startswith("Solver failed to converge: IPOPT failed with status code: ")
    assert "the block of 'x' with constraint 'no real root' from period 2026-01 did not converge" in message
