"""Blocks the dense Newton does not take: many unknowns coupled within a
period go to Ipopt on that block alone, rows reading later periods (next
values) are solved block by block in the decomposition's order, and a block
that fails hands the whole problem back with the whole-problem solve's own
outcome. Answers are checked against the whole-horizon solve and an
independent iteration in numpy."""

import numpy as np
import pytest

from tuvex_finance import _core


def coupled_tranches(graph, tranches, periods, cash=1.0):
    """Balances of `tranches` loans: each pays interest on its average
    balance; the cash left after all interest is swept by equal shares. So
    every balance of a period reads every other (through total interest).
    Returns the balances and the model's inputs for the reference."""
    start = np.array([5.0 + 45.0 * ((i * 37 + 11) % 101) / 100.0 for i in range(tranches)])
    rate = np.array([(0.03 + 0.06 * ((i * 53 + 7) % 97) / 96.0) / 12.0 for i in range(tranches)])
    flow = cash * 0.009 * start.sum() * (1.0 + 0.1 * (np.arange(periods) % 12) / 11.0)
    two = graph.add_constant_node([2.0], "two", None, None)
    closing = [graph.add_solver_variable(f"closing_{i}") for i in range(tranches)]
    openings, total = [], None
    for i, balance in enumerate(closing):
        opening = graph.add_formula_previous_value(
            balance, graph.add_constant_node([start[i]], f"start_{i}", None, None), 1, f"opening_{i}")
        average = graph.add_binary_formula(
            "divide", [graph.add_binary_formula("add", [opening, balance], "both"), two], "average")
        interest = graph.add_binary_formula(
            "multiply", [graph.add_constant_node([rate[i]], f"rate_{i}", None, None), average], "interest")
        total = interest if total is None else graph.add_binary_formula("add", [total, interest], "total")
        openings.append(opening)
    available = graph.add_binary_formula(
        "subtract", [graph.add_constant_node(list(flow), "cash", None, None), total], "available")
    share = graph.add_constant_node([1.0 / tranches], "share", None, None)
    for i, balance in enumerate(closing):
        sweep = graph.add_binary_formula("multiply", [share, available], f"sweep_{i}")
        graph.must_equal(balance, graph.add_binary_formula("subtract", [openings[i], sweep], "schedule"),
                         f"balance_{i}")
    return closing, start, rate, flow


def tranches_reference(start, rate, flow):
    """Each period solved in closed form: with a = total(rate · (open + close) / 2)
    and close = open - (flow - a) / V, the closing balances are linear in a."""
    v = len(start)
    opening, rows = start.copy(), []
    for f in flow:
        # close_i = opening_i - (f - a) / v, a = sum(rate_i (opening_i + close_i)) / 2
        # a = sum(rate (2 opening - (f - a)/v)) / 2  =>  a (1 - sum(rate)/(2v)) = sum(rate opening) - f sum(rate)/(2v)
        s = rate.sum() / (2 * v)
        a = ((rate * opening).sum() - f * s) / (1 - s)
        close = opening - (f - a) / v
        rows.append(close)
        opening = close
    return np.array(rows).T


def test_a_period_coupling_more_unknowns_than_newton_takes_is_solved_by_block_ipopt():
    graph = _core._ComputationGraph()
    closing, start, rate, flow = coupled_tranches(graph, 140, 12)
    solved, profile = graph.solve_profile()
    assert profile["gave_up"] == "", profile
    assert profile["largest_block"] == 140 and profile["block_count"] == 12
    blocks = np.array([solved.get_value(c) for c in closing])
    whole = graph.solve_whole_problem()
    whole_values = np.array([whole.get_value(c) for c in closing])
    scale = np.abs(whole_values).max()
    assert np.abs(blocks - whole_values).max() <= 1e-7 * scale
    assert np.abs(blocks - tranches_reference(start, rate, flow)).max() <= 1e-7 * scale


def forward_model(graph, periods):
    """A value discounted from the next period (v = cash + next(v) / 1.01,
    0 after the horizon), a balance rolling forward on it, and a pair that
    reads across periods both ways (x = next(y) / 2 + 1, y = prev(x) / 2 + 2),
    which couples periods t and t + 1 into one block."""
    cash = np.linspace(1.0, 3.0, periods)
    zero = graph.add_constant_node([0.0], "zero", None, None)
    v = graph.add_solver_variable("value")
    nxt = graph.add_formula_next_value(v, zero, 1, "next_value")
    rhs = graph.add_binary_formula(
        "add", [graph.add_constant_node(list(cash), "cash", None, None),
                graph.add_binary_formula("divide", [nxt, graph.add_constant_node([1.01], "r", None, None)],
                                         "discounted")], "value_rhs")
    graph.must_equal(v, rhs, "value")
    b = graph.add_solver_variable("balance")
    prev_b = graph.add_formula_previous_value(b, zero, 1, "opening")
    tenth = graph.add_constant_node([0.1], "tenth", None, None)
    graph.must_equal(b, graph.add_binary_formula(
        "add", [prev_b, graph.add_binary_formula("multiply", [v, tenth], "inflow")], "roll"), "balance")
    x, y = graph.add_solver_variable("x"), graph.add_solver_variable("y")
    half = graph.add_constant_node([0.5], "half", None, None)
    one, two = graph.add_constant_node([1.0], "one", None, None), graph.add_constant_node([2.0], "two", None, None)
    next_y = graph.add_formula_next_value(y, zero, 1, "next_y")
    prev_x = graph.add_formula_previous_value(x, zero, 1, "prev_x")
    graph.must_equal(x, graph.add_binary_formula(
        "add", [graph.add_binary_formula("multiply", [next_y, half], "hx"), one], "x_rhs"), "x")
    graph.must_equal(y, graph.add_binary_formula(
        "add", [graph.add_binary_formula("multiply", [prev_x, half], "hy"), two], "y_rhs"), "y")
    return (v, b, x, y), cash


def forward_reference(cash):
    t = len(cash)
    v = np.zeros(t)
    after = 0.0
    for k in range(t - 1, -1, -1):
        v[k] = cash[k] + after / 1.01
        after = v[k]
    b = np.cumsum(0.1 * v)
    # x_t = y_{t+1}/2 + 1 and y_{t+1} = x_t/2 + 2 give x_t = 8/3 for t < T-1; x_{T-1} = 1
    x = np.full(t, 8.0 / 3.0)
    x[-1] = 1.0
    y = np.empty(t)
    y[0] = 2.0
    y[1:] = x[:-1] / 2 + 2
    return v, b, x, y


@pytest.mark.parametrize("periods", [1, 2, 60])
def test_rows_reading_later_periods_are_solved_block_by_block(periods):
    graph = _core._ComputationGraph()
    nodes, cash = forward_model(graph, periods)
    solved, profile = graph.solve_profile()
    assert profile["gave_up"] == "", profile
    whole = graph.solve_whole_problem()
    for node, expected in zip(nodes, forward_reference(cash)):
        got = np.array(solved.get_value(node))
        assert np.abs(got - expected).max() <= 1e-9 * max(1.0, np.abs(expected).max()), node
        assert np.abs(got - np.array(whole.get_value(node))).max() <= 1e-7 * max(1.0, np.abs(expected).max())


def infeasible_coupled(graph, count):
    """x_i² + 1 + 0 · sum(x) = 0: one block of `count` unknowns without a solution."""
    xs = [graph.add_solver_variable(f"x_{i}") for i in range(count)]
    total = xs[0]
    for x in xs[1:]:
        total = graph.add_binary_formula("add", [total, x], "total")
    nothing = graph.add_binary_formula("multiply", [total, graph.add_constant_node([0.0], "zero", None, None)],
                                       "nothing")
    one = graph.add_constant_node([1.0, 1.0], "one", None, None)
    for x in xs:
        square = graph.add_binary_formula("multiply", [x, x], "square")
        graph.must_equal(graph.add_binary_formula("add", [square, nothing], "lhs"),
                         graph.add_binary_formula("subtract", [nothing, one], "minus_one"), "impossible")


def infeasible_forward(graph):
    """v² + 1 + 0 · next(v) = 0 over three periods: rows reading a later period, without a solution."""
    v = graph.add_solver_variable("v")
    zero = graph.add_constant_node([0.0], "zero", None, None)
    ahead = graph.add_binary_formula("multiply", [graph.add_formula_next_value(v, zero, 1, "next"), zero],
                                     "nothing")
    square = graph.add_binary_formula("add", [graph.add_binary_formula("multiply", [v, v], "square"), ahead],
                                      "lhs")
    graph.must_equal(square, graph.add_constant_node([-1.0, -1.0, -1.0], "minus_one", None, None), "impossible")


@pytest.mark.parametrize("build", [lambda g: infeasible_coupled(g, 130), infeasible_forward],
                         ids=["infeasible block of 130", "infeasible with a next value"])
def test_a_failing_large_block_hands_back_with_the_whole_problem_outcome(build, capfd):
    graph = _core._ComputationGraph()
    build(graph)
    with pytest.raises(Exception) as whole:
        graph.solve_whole_problem()
    whole_streams = capfd.readouterr()
    with pytest.raises(Exception) as blocks:
        graph.solve()
    block_streams = capfd.readouterr()
    assert type(blocks.value) is type(whole.value)
    assert str(blocks.value) == str(whole.value)
    assert block_streams == whole_streams
    _, profile = graph.solve_profile()
    capfd.readouterr()
    assert profile["gave_up"] == "a block did not converge"


def test_the_profile_of_a_forward_solve_counts_its_blocks():
    graph = _core._ComputationGraph()
    forward_model(graph, 10)
    _, profile = graph.solve_profile()
    # value and balance: one block per period each; x and y: a pair per
    # period boundary, and y's first and x's last period alone.
    assert profile["block_count"] == 10 + 10 + 9 + 2
    assert profile["largest_block"] == 2 and profile["evaluations"] > 0
