"""A graph keeps what its solves derive from its structure: solves after
what-ifs (new values, new lengths) and after new nodes and constraints give
the answers of a freshly built graph, and solves from several threads at
once on one graph agree with a single solve."""

import threading

import pytest

from support.paths import load_example
from tuvex_finance import _core


def debt_model(repayment: list[float], rate: list[float]) -> tuple[_core._ComputationGraph, dict[str, int]]:
    """A debt with circular interest: closing = opening + rate·(opening + closing)/2 − repayment."""
    graph = _core._ComputationGraph()
    closing = graph.add_solver_variable("closing")
    opening = graph.add_formula_previous_value(
        closing, graph.add_constant_node([1000.0], "initial", None, None), 1, "opening")
    rate_id = graph.add_constant_node(rate, "rate", None, None)
    half = graph.add_constant_node([0.5], "half", None, None)
    average = graph.add_binary_formula(
        "multiply", [graph.add_binary_formula("add", [opening, closing], "sum"), half], "average")
    interest = graph.add_binary_formula("multiply", [rate_id, average], "interest")
    repayment_id = graph.add_constant_node(repayment, "repayment", None, None)
    rolled = graph.add_binary_formula(
        "subtract", [graph.add_binary_formula("add", [opening, interest], "accrued"), repayment_id],
        "rolled")
    graph.must_equal(closing, rolled, "debt_roll")
    return graph, {"closing": closing, "interest": interest, "rate": rate_id,
                   "repayment": repayment_id}


def closed_form(repayment: list[float], rate: list[float]) -> list[float]:
    closings, opening = [], 1000.0
    for t, paid in enumerate(repayment):
        r = rate[min(t, len(rate) - 1)]
        opening = (opening * (1 + r / 2) - paid) / (1 - r / 2)
        closings.append(opening)
    return closings


WHAT_IFS = [
    pytest.param([90.0, 80.0, 70.0, 60.0], [0.05], id="new-values"),
    pytest.param([90.0, 80.0, 70.0, 60.0, 50.0, 40.0], [0.05], id="longer"),
    pytest.param([90.0, 80.0], [0.05], id="shorter"),
    pytest.param([100.0, 150.0, 200.0, 250.0], [0.05, 0.06, 0.07], id="rate-as-a-series"),
]


@pytest.mark.parametrize("repayment, rate", WHAT_IFS)
def test_a_what_if_solves_as_a_freshly_built_graph(repayment, rate):
    graph, ids = debt_model([100.0, 150.0, 200.0, 250.0], [0.05])
    graph.solve()
    graph.update_constant_node(ids["repayment"], repayment)
    graph.update_constant_node(ids["rate"], rate)
    solved = graph.solve()
    fresh, fresh_ids = debt_model(repayment, rate)
    want = fresh.solve()
    for name in ("closing", "interest"):
        assert solved.get_value(ids[name]) == want.get_value(fresh_ids[name])
    assert solved.get_value(ids["closing"]) == pytest.approx(closed_form(repayment, rate), rel=1e-9)


def test_a_solve_after_a_new_constraint_solves_the_new_system():
    graph, ids = debt_model([100.0, 150.0, 200.0], [0.05])
    graph.solve()
    reserve = graph.add_solver_variable("reserve")
    target = graph.add_binary_formula(
        "multiply", [ids["interest"], graph.add_constant_node([2.0], "two", None, None)], "target")
    graph.must_equal(reserve, target, "reserve")
    solved = graph.solve()
    interest = solved.get_value(ids["interest"])
    assert solved.get_value(reserve) == pytest.approx([2.0 * v for v in interest], rel=1e-12)
    assert solved.get_value(ids["closing"]) == pytest.approx(
        closed_form([100.0, 150.0, 200.0], [0.05]), rel=1e-9)


def test_simultaneous_solves_of_one_graph_agree_with_a_single_solve():
    example = load_example()
    core = example.build_model()._graph.core
    want = example.build_model()._graph.core
    expected = want.solve()
    nodes = range(core.node_count())
    reference = [expected.get_value(node) for node in nodes]
    failures: list[str] = []

    def solve_many() -> None:
        for _ in range(30):
            solved = core.solve()
            got = [solved.get_value(node) for node in nodes]
            if got != reference:
                failures.append("a solve differed")
                return

    threads = [threading.Thread(target=solve_many) for _ in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
