"""The generated circular model that the solve benchmark runs: V loans over T
periods whose interest depends on their own closing balances.

For loan i in period t (all rates per period):

    opening[i,t]  = closing[i,t-1]            (opening[i,0] = start[i])
    average[i,t]  = (opening[i,t] + closing[i,t]) / 2
    leverage[t]   = (average[0,t] + ... + average[V-1,t]) / ebitda[t]
    rate[i,t]     = base[i] + spread[i] * leverage[t]
    interest[i,t] = rate[i,t] * average[i,t]
    closing[i,t]  = opening[i,t] + draw[i,t] - repay[i,t] + interest[i,t]

Interest is capitalised into the balance, and it is charged on the average of
the opening and the closing balance, so the closing balance depends on itself
(the circular reference of every debt schedule); the margin over the base rate
grows with the group's leverage, which couples every loan to every other one.
The system is nonlinear (rate times average) and is solved here three ways:
by the module's solve(), with the solver variables the closing balances and
one must_equal per loan; by scipy.optimize.root on the same residual written
with numpy; by CasADi's Ipopt with exact derivatives.

The reference answer comes from a fixed-point iteration period by period: with
the openings known, closing = opening + draw - repay + interest(closing) is a
contraction (its slope is about rate/2 plus the leverage term, far below 1).

Only the standard library is needed to build the model; numpy is imported by
the functions that use it.
"""

from __future__ import annotations

import random
from dataclasses import dataclass

from peers import fixed_point


@dataclass(frozen=True)
class LoanBook:
    """Inputs of the model; every list of lists is indexed [loan][period]."""

    loans: int
    periods: int
    start: list[float]
    base: list[float]
    spread: list[float]
    draw: list[list[float]]
    repay: list[list[float]]
    ebitda: list[float]


def generate(loans: int, periods: int, seed: int = 7) -> LoanBook:
    """A reproducible book: amounts in millions (5 to 50 a loan, so that the
    solver's absolute finite-difference step of 1e-8 stays far above the
    rounding of the balances), base rates of 3 to 9 % a year charged monthly,
    a margin of up to 2 % a year at leverage 1."""
    rng = random.Random(seed * 1_000_003 + loans * 1009 + periods)
    start = [rng.uniform(5.0, 50.0) for _ in range(loans)]
    base = [rng.uniform(0.03, 0.09) / 12 for _ in range(loans)]
    spread = [rng.uniform(0.0, 0.02) / 12 for _ in range(loans)]
    draw = [[rng.uniform(0.0, 0.04) * s for _ in range(periods)] for s in start]
    repay = [[rng.uniform(0.0, 0.05) * s for _ in range(periods)] for s in start]
    first_ebitda = sum(start) / 3.0
    ebitda = [first_ebitda * (1.0 + 0.01 * t) for t in range(periods)]
    return LoanBook(loans, periods, start, base, spread, draw, repay, ebitda)


@dataclass(frozen=True)
class BuiltLoans:
    closing: list[int]  # the solver variables, one per loan
    node_count: int


def build(graph, book: LoanBook) -> BuiltLoans:
    """Adds the model to a _ComputationGraph; the closing balances are the
    solver variables, in loan order (ascending ids)."""
    closing = [graph.add_solver_variable(f"closing_{i}") for i in range(book.loans)]
    two = graph.add_constant_node([2.0], "two", None, None)
    ebitda = graph.add_constant_node(book.ebitda, "ebitda", "USD", "Flow")
    averages, openings = [], []
    for i, balance in enumerate(closing):
        start = graph.add_constant_node([book.start[i]], f"start_{i}", "USD", "Stock")
        opening = graph.add_formula_previous_value(balance, start, 1, f"opening_{i}")
        both = graph.add_binary_formula("add", [opening, balance], f"balance_sum_{i}")
        averages.append(graph.add_binary_formula("divide", [both, two], f"average_{i}"))
        openings.append(opening)
    total = averages[0]
    for i in range(1, book.loans):
        total = graph.add_binary_formula("add", [total, averages[i]], f"total_average_{i}")
    leverage = graph.add_binary_formula("divide", [total, ebitda], "leverage")
    for i, balance in enumerate(closing):
        base = graph.add_constant_node([book.base[i]], f"base_rate_{i}", None, None)
        spread = graph.add_constant_node([book.spread[i]], f"spread_{i}", None, None)
        margin = graph.add_binary_formula("multiply", [spread, leverage], f"margin_{i}")
        rate = graph.add_binary_formula("add", [base, margin], f"rate_{i}")
        interest = graph.add_binary_formula("multiply", [rate, averages[i]], f"interest_{i}")
        draw = graph.add_constant_node(book.draw[i], f"draw_{i}", "USD", "Flow")
        repay = graph.add_constant_node(book.repay[i], f"repay_{i}", "USD", "Flow")
        funded = graph.add_binary_formula("add", [openings[i], draw], f"funded_{i}")
        repaid = graph.add_binary_formula("subtract", [funded, repay], f"repaid_{i}")
        schedule = graph.add_binary_formula("add", [repaid, interest], f"closing_schedule_{i}")
        graph.must_equal(balance, schedule, f"balance_{i}")
    return BuiltLoans(closing, graph.node_count())


def arrays(book: LoanBook):
    """The inputs as numpy arrays: start, base, spread (V,), draw, repay (V, T),
    ebitda (T,)."""
    import numpy as np

    return (np.array(book.start), np.array(book.base), np.array(book.spread),
            np.array(book.draw), np.array(book.repay), np.array(book.ebitda))


def residual_function(book: LoanBook):
    """F(x) with x the closing balances flattened loan after loan (the
    module's own variable layout); F is zero at the solution."""
    import numpy as np

    start, base, spread, draw, repay, ebitda = arrays(book)
    shape = (book.loans, book.periods)

    def residual(x):
        closing = x.reshape(shape)
        opening = np.concatenate([start[:, None], closing[:, :-1]], axis=1)
        average = (opening + closing) / 2.0
        leverage = average.sum(axis=0) / ebitda
        rate = base[:, None] + spread[:, None] * leverage[None, :]
        schedule = opening + draw - repay + rate * average
        return (closing - schedule).ravel()

    return residual


def fixed_point_solution(book: LoanBook, tolerance: float = 1e-13):
    """The closing balances by fixed-point iteration, period by period."""
    start, base, spread, draw, repay, ebitda = arrays(book)

    def closing_from(t, opening, guess):
        average = (opening + guess) / 2.0
        rate = base + spread * (average.sum() / ebitda[t])
        return opening + draw[:, t] - repay[:, t] + rate * average

    return fixed_point.period_by_period(start, book.periods, closing_from, tolerance)
