"""What a notebook user meets: tables in HTML, cells run twice, deleting,
compute() of the named nodes, traces at a chosen period."""

import numpy as np
import pandas as pd
import pytest

import tuvex_finance as tf

MONTHS = pd.period_range("2025-01", periods=3, freq="M")


@pytest.fixture
def sales():
    model = tf.Model(periods=MONTHS)
    price = model.input("Price", [10.0, 11.0, 12.0], unit="USD/item", temporal_type="Flow")
    volume = model.input("Volume", 5, unit="item", temporal_type="Flow")
    model.formula("Revenue", price * volume, unit="USD", temporal_type="Flow")
    return model


def test_results_and_model_show_as_html_tables(sales):
    page = sales.compute()._repr_html_()
    assert "<table" in page and "Revenue" in page and "USD/item" in page and "2025-03" in page
    model_page = sales._repr_html_()
    assert "Inputs</b> (2)" in model_page and "Formulas</b> (1)" in model_page
    assert "Price * Volume" in model_page


def test_failed_nodes_are_listed_below_the_table():
    model = tf.Model(periods=2)
    model.formula("Ratio", model.input("A", 1.0) / model.input("B", 0.0))
    page = model.compute()._repr_html_()
    assert "Failed:" in page and "Division by zero at node &#x27;Ratio&#x27;" in page


def test_running_an_input_cell_again_redefines_the_input_and_what_reads_it(sales):
    sales.compute()
    price = sales.input("Price", 20.0, unit="USD/item", replace=True)
    assert price is sales["Price"]
    assert sales.compute()["Revenue"].tolist() == [100.0, 100.0, 100.0]
    assert tf.Model.from_json(sales.to_json()).compute()["Revenue"].tolist() == [100.0] * 3


def test_a_formula_nothing_reads_is_replaced_and_the_saved_form_follows(sales):
    sales.compute()
    sales.formula("Revenue", sales["Price"] * sales["Volume"] * 2.0, unit="USD", replace=True)
    assert sales.compute()["Revenue"].tolist() == [100.0, 110.0, 120.0]
    loaded = tf.Model.from_json(sales.to_json())
    assert loaded.names == sales.names
    assert loaded.compute()["Revenue"].tolist() == [100.0, 110.0, 120.0]


def test_redefining_a_node_others_read_is_refused_and_changes_nothing(sales):
    sales.formula("Margin", sales["Revenue"] * 0.1)
    with pytest.raises(ValueError, match=r"cannot redefine 'Revenue': 'Margin' read\(s\) it"):
        sales.formula("Revenue", sales["Price"] * 3.0, replace=True)
    with pytest.raises(ValueError, match="already has a node named 'Revenue'.*replace=True"):
        sales.formula("Revenue", sales["Price"] * 3.0)
    assert sales.compute()["Margin"].tolist() == [5.0, 5.5, 6.0]


def test_deleting_a_node_nothing_reads(sales):
    revenue = sales["Revenue"]
    margin = sales.formula("Margin", revenue * 0.1)
    with pytest.raises(ValueError, match=r"cannot delete 'Revenue': 'Margin' read\(s\) it"):
        sales.delete("Revenue")
    sales.delete(margin)
    sales.delete("Revenue")
    assert "Revenue" not in sales and sales.names == ["Price", "Volume"]
    assert list(sales.compute()) == ["Price", "Volume"]
    with pytest.raises(ValueError, match="'Revenue' was deleted from the model"):
        revenue * 2.0
    loaded = tf.Model.from_json(sales.to_json())
    assert loaded.names == ["Price", "Volume"] and len(loaded) == len(sales)


def test_compute_without_outputs_leaves_residuals_out_but_they_stay_reachable():
    model = tf.Model(periods=3)
    target = model.input("Target", 5.0)
    x = model.variable("X")
    model.equal(x, target, name="hit")
    assert list(model.compute()) == ["Target", "X"]
    np.testing.assert_allclose(model.compute(["residual_for_hit"])["residual_for_hit"], 0.0, atol=1e-8)


def test_explain_at_a_chosen_period_writes_anonymous_parts_as_formulas(sales):
    price, volume = sales["Price"], sales["Volume"]
    rate = sales.formula("Interest rate", price * 0.01)
    sales.formula("X", rate * ((price * volume) * 0.5) + (volume - price))
    sales.formula("Y", volume - (price - 1.0))
    assert sales.explain("X", period="2025-02").splitlines()[:2] == [
        "X at period 2025-02:",
        "X = Interest rate * (Price * Volume * 0.5) + (Volume - Price) = -2.975"]
    assert sales.explain("Y", period=-1).splitlines()[1] == "Y = Volume - (Price - 1) = -6"
    lines = sales.explain("X", period=2).splitlines()
    assert "    Volume = 5 item (input)" in lines and "        Price = 12 USD/item (input)" in lines


def test_an_alias_is_traced_as_the_node_it_names(sales):
    sales.formula("Sales", sales["Revenue"])
    assert sales.explain("Sales").splitlines()[1:3] == [
        "Sales = 50 USD (the same as Revenue)", "    Revenue = Price * Volume = 50 USD"]


@pytest.mark.parametrize("period, error", [("2026-01", KeyError), (3, IndexError), (1.5, KeyError)])
def test_a_period_the_model_lacks_is_refused(sales, period, error):
    with pytest.raises(error):
        sales.explain("Revenue", period=period)


def test_a_long_trace_is_cut_and_says_where():
    model = tf.Model(periods=2)
    node = model.input("Start", 1.0)
    for step in range(100):
        node = model.formula(f"Step {step}", node + 1.0)
    lines = model.explain("Step 99").splitlines()
    assert len(lines) == tf.explanation.DEFAULT_MAX_LINES + 1
    assert lines[-1].startswith("... 62 more line(s) not shown (max_lines=40;")
    assert len(model.explain("Step 99", max_lines=None).splitlines()) == 102


def test_explain_writes_the_functions_and_comparisons_of_a_formula():
    model = tf.Model(periods=3)
    cash, debt = model.input("Cash", [1.0, -2.0, 3.0]), model.input("Debt", 2.0)
    model.formula("S", tf.where(cash > 0, tf.maximum(cash - debt, 0.0), abs(cash) ** 2.0) + cash.next(1))
    assert model.explain("S", period=1).splitlines()[1] == (
        "S = where(Cash > 0, max(Cash - Debt, 0), abs(Cash) ** 2) + Cash.next(1) = 7")
