"""Solving does not depend on the unit the amounts are written in: amounts in
the billions or in millionths solve as amounts of order one do, to a
tolerance relative to their size."""

import pytest

from tuvex_finance import _core

RELATIVE = 1e-9
UNITS = [1.0, 1e3, 1e6, 1e9]


@pytest.mark.parametrize("c", [1e-6, 1e-3, 1.0, 1e3, 1e6, 2e8, 1e9, 1e12, 1e15])
def test_a_variable_equal_to_a_constant_solves_at_any_magnitude(graph, c):
    target = [c, -2.5 * c, 3.0 * c]
    x = graph.add_solver_variable("x")
    graph.must_equal(x, graph.add_constant_node(target, "c", None, None), "match")
    assert graph.solve().get_value(x) == pytest.approx(target, rel=RELATIVE)


def amortising_loan(unit, months=150):
    """balance = previous balance * (1 + rate) - payment, from a principal of
    150 million; amounts in multiples of `unit`."""
    g = _core._ComputationGraph()
    rate = g.add_constant_node([0.06 / 12], "rate", None, None)
    one = g.add_constant_node([1.0], "one", None, None)
    principal = g.add_constant_node([150e6 / unit], "principal", "USD", "Stock")
    payment = g.add_constant_node([1.2e6 / unit + 1e3 / unit * (t % 12) for t in range(months)],
                                  "payment", "USD", "Flow")
    balance = g.add_solver_variable("balance")
    opening = g.add_formula_previous_value(balance, principal, 1, "opening")
    growth = g.add_binary_formula("add", [one, rate], "growth")
    grown = g.add_binary_formula("multiply", [opening, growth], "grown")
    g.must_equal(balance, g.add_binary_formula("subtract", [grown, payment], "schedule"), "roll")
    return g, balance


def amortising_loan_by_iteration(months=150):
    balance, out = 150e6, []
    for t in range(months):
        balance = balance * (1 + 0.06 / 12) - (1.2e6 + 1e3 * (t % 12))
        out.append(balance)
    return out


def circular_interest(unit, months=24):
    """closing = opening + rate * (opening + closing) / 2 - repayment: the
    interest depends on the balance it changes."""
    g = _core._ComputationGraph()
    rate = g.add_constant_node([0.08 / 12], "rate", None, None)
    two = g.add_constant_node([2.0], "two", None, None)
    start = g.add_constant_node([2.4e9 / unit], "start", "USD", "Stock")
    repayment = g.add_constant_node([50e6 / unit] * months, "repayment", "USD", "Flow")
    closing = g.add_solver_variable("closing")
    opening = g.add_formula_previous_value(closing, start, 1, "opening")
    both = g.add_binary_formula("add", [opening, closing], "both")
    average = g.add_binary_formula("divide", [both, two], "average")
    interest = g.add_binary_formula("multiply", [rate, average], "interest")
    funded = g.add_binary_formula("add", [opening, interest], "funded")
    g.must_equal(closing, g.add_binary_formula("subtract", [funded, repayment], "schedule"),
                 "balance")
    return g, closing


def circular_interest_closed_form(months=24):
    r, opening, out = 0.08 / 12, 2.4e9, []
    for _ in range(months):
        opening = (opening * (1 + r / 2) - 50e6) / (1 - r / 2)
        out.append(opening)
    return out


# Ipopt's tolerance holds for the residuals, relative to their amounts; over
# 150 months each period's residual is carried into every later balance,
# which leaves the balances a few times less exact than the residuals.
@pytest.mark.parametrize("build, reference, relative", [
    (amortising_loan, amortising_loan_by_iteration, 1e-8),
    (circular_interest, circular_interest_closed_form, RELATIVE),
], ids=["amortising_loan", "circular_interest"])
def test_models_give_the_same_answer_in_every_unit_of_account(build, reference, relative):
    expected = reference()
    # Relative to the model's amounts: a balance crossing zero has no
    # relative accuracy of its own.
    tolerance = relative * max(abs(v) for v in expected)
    answers = {}
    for unit in UNITS:
        g, variable = build(unit)
        answers[unit] = [v * unit for v in g.solve().get_value(variable)]
        assert answers[unit] == pytest.approx(expected, rel=relative, abs=tolerance)
        # The residuals themselves, relative to the amounts they compare.
        residuals = g.solve().get_value(g.node_count() - 1)
        assert max(abs(v) for v in residuals) * unit <= RELATIVE * max(abs(v) for v in expected)
    for unit in UNITS[1:]:
        assert answers[unit] == pytest.approx(answers[1.0], rel=relative, abs=tolerance)
