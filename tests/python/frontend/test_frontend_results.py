"""Results as frames and plots, validation with structured issues, audit
traces, and the documentation every public name carries."""

import inspect
import sys

import numpy as np
import pandas as pd
import pytest

import tuvex_finance as tf

MONTHS = pd.period_range("2026-01", periods=3, freq="M")


@pytest.fixture
def sales():
    model = tf.Model(periods=MONTHS)
    price = model.input("Price", [10.0, 11.0, 12.0], unit="USD/item", temporal_type="Flow")
    volume = model.input("Volume", 5, unit="item", temporal_type="Flow")
    model.formula("Revenue", price * volume, unit="USD", temporal_type="Flow")
    return model


def test_a_frame_has_the_period_axis_and_the_units(sales):
    results = sales.compute()
    assert list(results) == ["Price", "Volume", "Revenue"]
    frame = results.to_frame()
    assert frame.index.equals(MONTHS) and list(frame.columns) == ["Price", "Volume", "Revenue"]
    assert frame.attrs["units"] == {"Price": "USD/item", "Volume": "item", "Revenue": "USD"}
    assert frame.attrs["temporal_types"]["Revenue"] == "Flow"
    with_units = results.to_frame(["Revenue"], units=True)
    assert list(with_units.columns) == [("Revenue", "USD")]
    series = results.series("Revenue")
    assert series.index.equals(MONTHS) and series.name == "Revenue"
    assert series.tolist() == [50.0, 55.0, 60.0]
    assert repr(results) == "<Results 3 nodes x 3 periods>"


def test_renaming_a_results_axis_leaves_the_model_alone(sales):
    frame = sales.compute().to_frame()
    frame.index.name = "month"
    sales.index.name = "month"
    sales.compute().series("Price").index.name = "month"
    assert sales.index.name is None
    assert sales.compute().to_frame().index.name is None


@pytest.mark.parametrize("periods, index_type", [
    (3, pd.RangeIndex),
    (pd.period_range("2026Q1", periods=3, freq="Q"), pd.PeriodIndex),
    (pd.date_range("2026-01-31", periods=3, freq="ME"), pd.DatetimeIndex),
])
def test_every_result_carries_the_axis_the_model_was_made_with(periods, index_type):
    model = tf.Model(periods=periods)
    model.input("x", [1.0, 2.0, 3.0])
    frame = model.compute().to_frame()
    assert isinstance(frame.index, index_type) and len(frame) == 3
    if not isinstance(periods, int):
        assert frame.index.equals(periods)


def test_reprs_say_what_a_node_and_a_model_are(sales):
    assert repr(sales["Price"]) == "<Node 'Price' input USD/item Flow>"
    assert repr(sales.variable("x")) == "<Node 'x' variable>"
    assert repr(sales["Price"] * 2) == "<Node 'Price * 2' formula>"
    assert repr(sales.input("Share", 0.5, unit="")) == "<Node 'Share' input (dimensionless)>"
    assert repr(sales) == "<Model 3 periods (2026-01 .. 2026-03), 7 nodes, 5 named, 1 solver variables>"


def test_anonymous_names_stay_short_for_nested_expressions():
    model = tf.Model(periods=2)
    x = model.input("x", 1.0)
    nested = x
    for _ in range(30):
        nested = nested + nested
    assert len(nested.name) < 100
    assert model.formula("big", nested).values.tolist() == [2.0**30] * 2


def test_a_valid_model_validates_and_a_unit_mistake_is_listed_with_its_node(sales):
    sales.validate()
    revenue = sales["Revenue"]
    sales.formula("Revenue in EUR", revenue * 0.9, unit="EUR")
    sales.formula("Nonsense", revenue + sales["Volume"], unit="USD")
    with pytest.raises(tf.ValidationError) as raised:
        sales.validate()
    error = raised.value
    assert isinstance(error, ValueError)
    issues = {(issue.node, issue.kind, issue.message) for issue in error.issues}
    assert len(error.issues) == 3
    assert issues == {
        ("Revenue in EUR", "Unit", "Verification Error: Declared unit 'EUR' does not match inferred unit 'USD'."),
        ("Nonsense", "Unit", "Unit Mismatch: Addition/subtraction requires all units to be identical."),
        ("Nonsense", "Unit", "Verification Error: Declared unit 'USD' does not match inferred unit 'None'."),
    }
    # The message is the core's own, unchanged.
    assert str(error) == "Validation failed with 3 error(s):\n- " + "\n- ".join(map(str, error.issues))


def test_stock_and_flow_issues_are_temporal(sales):
    stock = sales.input("Inventory", 10.0, temporal_type="Stock")
    sales.formula("Turnover", sales["Revenue"] * stock, temporal_type="Flow")
    with pytest.raises(tf.ValidationError) as raised:
        sales.validate()
    assert [(issue.node, issue.kind) for issue in raised.value.issues] == [
        ("Turnover", "Temporal"), ("Turnover", "Temporal")]


def test_a_roll_forward_of_a_stock_validates_but_a_wrong_unit_in_it_does_not():
    model = tf.Model(periods=4)
    receipts = model.input("Receipts", 100.0, unit="USD", temporal_type="Flow")
    model.roll_forward("Cash", opening=50.0, inflows=[receipts], unit="USD")
    model.validate()
    fees = model.input("Fees", 1.0, unit="EUR", temporal_type="Flow")
    model.roll_forward("Savings", opening=0.0, outflows=[fees], unit="USD")
    with pytest.raises(tf.ValidationError) as raised:
        model.validate()
    assert {issue.kind for issue in raised.value.issues} == {"Unit"}
    assert str(raised.value).startswith(f"Validation failed with {len(raised.value.issues)} error(s):")


def test_explain_traces_current_values(sales):
    assert sales.explain("Revenue").splitlines()[1] == "Revenue = Price * Volume = 50 USD"
    sales.set_input("Price", 20.0)
    assert sales.explain(sales["Revenue"]).splitlines()[1] == "Revenue = Price * Volume = 100 USD"


def test_a_plot_draws_the_chosen_nodes_against_the_periods(sales, tmp_path):
    import matplotlib
    matplotlib.use("Agg")
    path = tmp_path / "out" / "revenue.png"
    ax = sales.compute().plot(["Revenue", "Price"], title="Sales", path=path)
    assert [line.get_label() for line in ax.get_lines()] == ["Revenue (USD)", "Price (USD/item)"]
    assert ax.get_title() == "Sales"
    assert path.read_bytes()[:4] == b"\x89PNG"


def test_plotting_without_matplotlib_names_the_extra(sales, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    monkeypatch.setitem(sys.modules, "matplotlib.pyplot", None)
    with pytest.raises(ImportError, match=r"optional 'plot' extra: pip install 'tuvex_finance\[plot\]'"):
        sales.compute().plot()


PUBLIC = [tf.Model, tf.Node, tf.Results, tf.ValidationError, tf.ValidationIssue, tf.ComputationError,
          tf.SolveError, tf.ModelFileError, tf.sum]


@pytest.mark.parametrize("item", PUBLIC, ids=lambda item: item.__name__)
def test_every_public_name_has_a_docstring(item):
    assert inspect.getdoc(item)
    if inspect.isclass(item) and item.__module__.startswith("tuvex_finance"):
        for name, member in vars(item).items():
            if not name.startswith("_") and (inspect.isfunction(member) or isinstance(member, property)):
                assert inspect.getdoc(member), f"{item.__name__}.{name}"


def test_what_if_values_are_read_only_arrays(sales):
    values = sales.what_if({"Volume": 6}, ["Revenue"])["Revenue"]
    assert isinstance(values, np.ndarray) and not values.flags.writeable


def _stock_ratio(model):
    stock = model.input("stock", 1.0, temporal_type="Stock")
    model.formula("margin", stock / model.input("flow", 2.0, temporal_type="Flow"))


def _declared_unit_mismatch(model):
    model.formula("it's", model.input("a", 1.0) * 2.0, unit="USD")


def _name_that_looks_like_an_issue(model):
    # A name holding the text of a second issue stays one issue on its node.
    a, b = model.input("a", 1.0, unit="USD"), model.input("b", 1.0, unit="EUR")
    model.formula("total\n- Node 'ghost': Unit Mismatch: invented", a + b)


@pytest.mark.parametrize("build, expected", [
    (_stock_ratio, [("margin", "Temporal",
                     "Temporal Error: Multiplication or division involving 'Stock' types is not supported.")]),
    (_declared_unit_mismatch, [("it's", "Unit",
                                "Verification Error: Declared unit 'USD' does not match inferred unit 'None'.")]),
    (_name_that_looks_like_an_issue, [("total\n- Node 'ghost': Unit Mismatch: invented", "Unit",
                                       "Unit Mismatch: Addition/subtraction requires all units to be identical.")]),
], ids=["temporal", "declared-unit", "name-like-an-issue"])
def test_validation_issues_come_from_the_core_as_records(build, expected):
    model = tf.Model(periods=2)
    build(model)
    with pytest.raises(tf.ValidationError) as raised:
        model.validate()
    assert [(i.node, i.kind, i.message) for i in raised.value.issues] == expected
    assert str(raised.value) == (f"Validation failed with {len(expected)} error(s):\n- "
                                 + "\n- ".join(f"Node '{node}': {message}" for node, _, message in expected))


def test_a_name_with_a_line_break_is_one_issue():
    model = tf.Model(periods=2)
    a = model.input("a", 1.0, unit="USD")
    b = model.input("b", 1.0, unit="EUR")
    model.formula("sum\n- of two", a + b)
    with pytest.raises(tf.ValidationError) as raised:
        model.validate()
    assert [(issue.node, issue.kind) for issue in raised.value.issues] == [("sum\n- of two", "Unit")]


@pytest.mark.parametrize("held", [0, 1, 3])
def test_results_of_every_node_keep_their_values_through_later_recomputes(sales, held):
    """A recompute of every node replaces only what a change reached, and
    does so in place once no earlier results read the same values; results
    still held keep the values they were made with."""
    kept = []
    for volume in range(1, 6):
        sales.set_input("Volume", volume)
        results = sales.compute()
        kept.append((volume, results))
        kept = kept[-held:] if held else []
        for kept_volume, earlier in kept:
            assert earlier["Revenue"].tolist() == [10.0 * kept_volume, 11.0 * kept_volume, 12.0 * kept_volume]
            assert earlier["Volume"].tolist() == [kept_volume] * 3
        assert sales.compute()["Revenue"].tolist() == [10.0 * volume, 11.0 * volume, 12.0 * volume]
        # Results that were made but never read stay right as well.
        unread = sales.compute()
        sales.set_input("Price", [1.0, 2.0, 3.0])
        sales.compute()
        assert unread["Price"].tolist() == [10.0, 11.0, 12.0]
        sales.set_input("Price", [10.0, 11.0, 12.0])
