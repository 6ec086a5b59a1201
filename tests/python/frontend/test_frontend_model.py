"""The front end's model: building with names and operators, computing,
solving, and what-ifs, each checked against an independent calculation."""

import numpy as np
import pandas as pd
import pytest

import tuvex_finance as tf


@pytest.fixture
def price_volume_cost_model():
    """Revenue = Price * Volume, Profit = Revenue - Cost, over three months."""
    model = tf.Model(periods=pd.period_range("2025-01", periods=3, freq="M"))
    price = model.input("Price", [10.0, 11.0, 12.0], unit="USD/item", temporal_type="Flow")
    volume = model.input("Volume", 5, unit="item", temporal_type="Flow")
    cost = model.input("Cost", 20.0, unit="USD", temporal_type="Flow")
    revenue = model.formula("Revenue", price * volume, unit="USD", temporal_type="Flow")
    model.formula("Profit", revenue - cost, unit="USD", temporal_type="Flow")
    return model


def test_operators_build_named_formulas_with_the_axis_on_every_result(price_volume_cost_model):
    results = price_volume_cost_model.compute()
    np.testing.assert_array_equal(results["Revenue"], [50.0, 55.0, 60.0])
    np.testing.assert_array_equal(results["Profit"], [30.0, 35.0, 40.0])
    frame = results.to_frame(["Revenue", "Profit"])
    assert frame.index.equals(price_volume_cost_model.index)
    assert frame.attrs["units"] == {"Revenue": "USD", "Profit": "USD"}
    assert repr(price_volume_cost_model["Revenue"]) == "<Node 'Revenue' formula USD Flow>"
    price_volume_cost_model.validate()


def test_results_are_read_only_values_that_later_changes_do_not_touch(price_volume_cost_model):
    before = price_volume_cost_model.compute(["Profit"])
    with pytest.raises(ValueError):
        before["Profit"][0] = 1.0
    price_volume_cost_model.set_input("Cost", 25.0)
    np.testing.assert_array_equal(before["Profit"], [30.0, 35.0, 40.0])
    np.testing.assert_array_equal(price_volume_cost_model.value("Profit"), [25.0, 30.0, 35.0])


@pytest.mark.parametrize("expression, expected", [
    (lambda a, b: a + b, lambda a, b: a + b),
    (lambda a, b: a - 2.5, lambda a, b: a - 2.5),
    (lambda a, b: 2.5 - a, lambda a, b: 2.5 - a),
    (lambda a, b: a * b * 3, lambda a, b: a * b * 3),
    (lambda a, b: 1 / b, lambda a, b: 1 / b),
    (lambda a, b: -a + b / a, lambda a, b: -a + b / a),
    (lambda a, b: a + np.array([1.0, 2.0, 3.0, 4.0]), lambda a, b: a + np.array([1.0, 2.0, 3.0, 4.0])),
    (lambda a, b: np.array([1.0, 2.0, 3.0, 4.0]) * a, lambda a, b: np.array([1.0, 2.0, 3.0, 4.0]) * a),
    (lambda a, b: a.prev(), lambda a, b: np.r_[0.0, a[:-1]]),
    (lambda a, b: a.prev(2, default=b), lambda a, b: np.r_[b[:2], a[:-2]]),
    (lambda a, b: a.prev(0), lambda a, b: a),
    (lambda a, b: a.prev(9, default=-1.0), lambda a, b: np.full(4, -1.0)),
])
def test_operators_against_numpy(expression, expected):
    a_values, b_values = np.array([1.5, -2.0, 4.0, 8.0]), np.array([3.0, 5.0, -7.0, 0.5])
    model = tf.Model(periods=4)
    a = model.input("a", a_values)
    b = model.input("b", b_values)
    model.formula("out", expression(a, b))
    np.testing.assert_allclose(model.value("out"), expected(a_values, b_values), rtol=1e-15)


@pytest.mark.parametrize("make", [np.array, lambda values: pd.Series(values, index=range(3))])
def test_an_array_or_series_on_the_left_becomes_one_constant(make):
    model = tf.Model(periods=3)
    a = model.input("a", [1.0, 2.0, 3.0])
    before = len(model)
    total = model.formula("total", make([10.0, 20.0, 30.0]) + a)
    assert len(model) == before + 2
    np.testing.assert_array_equal(total.values, [11.0, 22.0, 33.0])


def test_a_sum_is_a_balanced_tree_and_equals_numpy():
    model = tf.Model(periods=5)
    rng = np.random.default_rng(3)
    values = rng.normal(size=(100, 5))
    terms = [model.input(f"t{i}", values[i]) for i in range(100)]
    total = model.formula("total", tf.sum(terms))
    np.testing.assert_allclose(model.value(total), values.sum(axis=0), rtol=1e-12)


    def depth(node):
        return 1 + max(map(depth, node.inputs)) if node.operation == "add" else 0

    # 100 terms: 7 levels of additions, not 99.
    assert depth(total) == 7


def test_scalar_inputs_fill_every_period_so_a_solve_has_the_whole_horizon():
    model = tf.Model(periods=12)
    target = model.input("Target", 5.0)
    x = model.variable("x")
    model.equal(x, target, name="x = target")
    np.testing.assert_allclose(model.value("x"), np.full(12, 5.0), atol=1e-9)


def test_a_loan_with_interest_on_its_average_balance_matches_the_closed_form():
    periods, rate, repayment, initial = 24, 0.01, 500.0, 10_000.0
    model = tf.Model(periods=periods)
    rate_node = model.input("Rate", rate)
    repay = model.input("Repayment", repayment, unit="USD")
    debt = model.variable("Debt", unit="USD")
    interest = model.formula("Interest", (debt.prev(default=initial) + debt) * 0.5 * rate_node, unit="USD")
    model.roll_forward(debt, opening=initial, inflows=[interest], outflows=[repay])
    solved = model.compute(["Debt", "Interest"])

    expected, opening = [], initial
    for _ in range(periods):
        opening = (opening * (1 + rate / 2) - repayment) / (1 - rate / 2)
        expected.append(opening)
    np.testing.assert_allclose(solved["Debt"], expected, rtol=1e-9)
    assert "[SOLVED VIA TEMPORAL RECURSION]" in model.explain("Debt")
    assert "Debt roll-forward" in model.explain("Debt")


def test_what_if_returns_the_scenario_and_leaves_the_model_as_it_was(price_volume_cost_model):
    base = price_volume_cost_model.compute(["Profit"])["Profit"]
    scenario = price_volume_cost_model.what_if({"Volume": 6, "Cost": [1.0, 2.0, 3.0]}, ["Profit"])
    np.testing.assert_array_equal(scenario["Profit"], [59.0, 64.0, 69.0])
    np.testing.assert_array_equal(price_volume_cost_model.compute(["Profit"])["Profit"], base)
    np.testing.assert_array_equal(price_volume_cost_model["Volume"].values, [5.0, 5.0, 5.0])


def test_changed_inputs_are_never_stale():
    model = tf.Model(periods=2)
    a = model.input("a", 1.0)
    model.formula("double", a * 2)
    assert model.value("double").tolist() == [2.0, 2.0]
    model.set_input("a", [3.0, 4.0])
    assert model.value("double").tolist() == [6.0, 8.0]


def test_json_round_trip_rebuilds_the_same_results(price_volume_cost_model):
    copy = tf.Model.from_json(price_volume_cost_model.to_json())
    assert copy.names == price_volume_cost_model.names
    assert copy.index.equals(price_volume_cost_model.index)
    pd.testing.assert_frame_equal(copy.compute().to_frame(), price_volume_cost_model.compute().to_frame())
    assert copy["Revenue"].unit == "USD" and copy["Revenue"].temporal_type == "Flow"


def test_a_dropped_model_is_collected_with_its_nodes_and_a_held_node_keeps_its_model():
    import gc
    import weakref

    def build() -> tuple[tf.Model, tf.Node]:
        model = tf.Model(periods=3)
        price = model.input("Price", [1.0, 2.0, 3.0])
        return model, model.formula("Revenue", price * 2.0)

    model, revenue = build()
    graph = weakref.ref(model._graph)
    del model
    gc.collect()
    # The node alone keeps its model, which still computes it.
    assert revenue.model.compute(["Revenue"])["Revenue"].tolist() == [2.0, 4.0, 6.0]
    assert revenue.inputs[0].name == "Price"
    del revenue
    gc.collect()
    # The handles refer to their graph and the graph to them: the collector
    # must see that cycle through the handles' compiled base.
    assert graph() is None
