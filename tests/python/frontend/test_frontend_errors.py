"""Conversions of input values, and every way a model refuses bad input:
the error names what is wrong, and nothing changes."""

import numpy as np
import pandas as pd
import pytest

import tuvex_finance as tf

MONTHS = pd.period_range("2026-01", periods=4, freq="M")


def monthly_model():
    model = tf.Model(periods=MONTHS)
    model.input("Price", 10.0, unit="USD", temporal_type="Flow")
    return model


@pytest.mark.parametrize("value, expected", [
    (3, [3.0, 3.0, 3.0, 3.0]),
    (2.5, [2.5, 2.5, 2.5, 2.5]),
    (np.float32(0.5), [0.5, 0.5, 0.5, 0.5]),
    (np.int64(7), [7.0, 7.0, 7.0, 7.0]),
    ([1, 2, 3, 4], [1.0, 2.0, 3.0, 4.0]),
    ((1.5, 2.5, 3.5, 4.5), [1.5, 2.5, 3.5, 4.5]),
    (np.arange(4), [0.0, 1.0, 2.0, 3.0]),
    (np.array([1.0, np.nan, np.inf, -0.0]), [1.0, np.nan, np.inf, -0.0]),
    (pd.Series([1.0, 2.0, 3.0, 4.0], index=MONTHS), [1.0, 2.0, 3.0, 4.0]),
    # A Series is aligned by its labels, not by position.
    (pd.Series([4.0, 3.0, 2.0, 1.0], index=MONTHS[::-1]), [1.0, 2.0, 3.0, 4.0]),
    (pd.Series([1, 2, 3, 4], index=MONTHS), [1.0, 2.0, 3.0, 4.0]),
], ids=["int", "float", "float32", "int64", "list", "tuple", "array", "non-finite", "series",
        "series-reordered", "int-series"])
def test_input_values_become_one_float_per_period(value, expected):
    model = tf.Model(periods=MONTHS)
    node = model.input("x", value)
    np.testing.assert_array_equal(node.values, expected)
    assert node.values.dtype == np.float64
    np.testing.assert_array_equal(model.value("x"), expected)


def test_an_input_keeps_its_own_copy():
    source = np.array([1.0, 2.0, 3.0, 4.0])
    model = tf.Model(periods=MONTHS)
    model.input("x", source)
    source[0] = 99.0
    assert model.value("x")[0] == 1.0


@pytest.mark.parametrize("value, error, text", [
    ([1.0, 2.0, 3.0], ValueError, "'Cost': 3 values given but the model has 4 periods"),
    (list(range(5)), ValueError, "'Cost': 5 values given but the model has 4 periods"),
    (np.ones((2, 2)), ValueError, "'Cost': values must be one-dimensional"),
    (pd.Series([1.0, 2.0, 3.0]), ValueError, "'Cost': the Series has 3 values but the model has 4 periods"),
    (pd.Series([1.0, 2.0, 3.0, 4.0]), ValueError, "'Cost': the Series has no value for the periods"),
    (pd.Series([1.0] * 4, index=pd.period_range("2025-01", periods=4, freq="M")), ValueError,
     "no value for the periods ['2026-01', '2026-02', '2026-03', '2026-04']"),
    (pd.Series([1.0] * 4, index=pd.period_range("2026Q1", periods=4, freq="Q")), ValueError,
     "no value for the periods ['2026-01', '2026-02', '2026-03', '2026-04']"),
    (pd.Series([1.0] * 4, index=[MONTHS[0]] * 4), ValueError, "'Cost': the Series repeats labels"),
    (pd.Series(["a", "b", "c", "d"], index=MONTHS), TypeError, "'Cost': the Series must hold numbers"),
    ("12", TypeError, "'Cost': a value must be a number"),
    (True, TypeError, "'Cost': a value must be a number"),
    (None, TypeError, "'Cost': a value must be a number"),
    ({"2026-01": 1.0}, TypeError, "'Cost': a value must be a number"),
    (pd.DataFrame({"a": [1.0] * 4}), TypeError, "'Cost': a value must be a number"),
    ([1.0, "2", 3.0, 4.0], TypeError, "'Cost': every value must be a number"),
    ([1.0, True, 3.0, 4.0], TypeError, "'Cost': every value must be a number"),
    (np.array(["1", "2", "3", "4"]), TypeError, "'Cost': values must be numbers"),
    (np.array([1, None, 2, 3], dtype=object), TypeError, "'Cost': values must be numbers"),
], ids=["short", "long", "2-d", "short-series", "series-by-position", "series-other-months",
        "series-quarters", "series-repeated-labels", "series-of-text", "str", "bool", "none", "dict", "frame",
        "text-element", "bool-element", "text-array", "object-array"])
def test_input_values_that_do_not_fit_the_axis_are_refused_before_anything_changes(value, error, text):
    model = monthly_model()
    count = len(model)
    with pytest.raises(error) as raised:
        model.input("Cost", value)
    assert text in str(raised.value)
    assert len(model) == count and "Cost" not in model
    with pytest.raises(error) as raised:
        model.set_input("Price", value)
    assert text.replace("'Cost'", "'Price'") in str(raised.value)
    assert model.value("Price").tolist() == [10.0] * 4


@pytest.mark.parametrize("periods, error, text", [
    (0, ValueError, "at least one period"),
    (-3, ValueError, "at least one period"),
    (True, TypeError, "not a bool"),
    ("12", TypeError, "not str"),
    (12.0, TypeError, "not float"),
    (pd.Index([1, 2, 3]), TypeError, "PeriodIndex/DatetimeIndex"),
    (pd.period_range("2026-01", periods=0, freq="M"), ValueError, "empty index"),
    (pd.PeriodIndex(["2026-01", "2026-01"], freq="M"), ValueError, "repeats labels"),
    (pd.DatetimeIndex(["2026-01-01", pd.NaT]), ValueError, "missing labels"),
])
def test_a_period_axis_must_label_at_least_one_period_once(periods, error, text):
    with pytest.raises(error, match=text):
        tf.Model(periods=periods)


@pytest.mark.parametrize("name, error, text", [
    ("Price", ValueError, "already has a node named 'Price'"),
    ("", ValueError, "must not be empty"),
    (3, TypeError, "must be a str"),
    ("residual_for_x", ValueError, "kept for constraints"),
    ("Cash\ud800", ValueError, "holds the lone surrogate '\\\\ud800' at character 4"),
])
def test_node_names_are_unique_non_empty_strings(name, error, text):
    model = monthly_model()
    for add in (lambda: model.input(name, 1.0),
                lambda: model.formula(name, model["Price"] * 2),
                lambda: model.variable(name)):
        with pytest.raises(error, match=text):
            add()
    assert model.names == ["Price"]


@pytest.mark.parametrize("unit, temporal_type, error, text", [
    (None, "stock", ValueError, "temporal_type must be 'Stock', 'Flow' or None, not 'stock'"),
    (None, "", ValueError, "temporal_type must be"),
    (5, None, TypeError, "unit must be a str or None"),
    ("USD\udc00", None, ValueError, "a unit must be text, and 'USD\\\\udc00' holds the lone surrogate"),
])
def test_metadata_is_checked_on_every_kind_of_node(unit, temporal_type, error, text):
    model = monthly_model()
    price = model["Price"]
    for add in (lambda: model.input("x", 1.0, unit=unit, temporal_type=temporal_type),
                lambda: model.formula("x", price * 2, unit=unit, temporal_type=temporal_type),
                lambda: model.variable("x", unit=unit, temporal_type=temporal_type),
                lambda: model.roll_forward("x", opening=0.0, unit=unit, temporal_type=temporal_type)):
        with pytest.raises(error, match=text):
            add()
    assert model.names == ["Price"]


def test_a_lone_surrogate_is_refused_where_a_change_would_otherwise_be_half_made():
    model = monthly_model()
    model.formula("Double", model["Price"] * 2)
    tripled = model["Price"] * 3
    before = model.to_json()
    for call in (lambda: model.input("Price", 2.0, unit="\ud800", replace=True),
                 lambda: model.formula("Double", tripled, unit="\ud800", replace=True),
                 lambda: model.formula("Triple", tripled, unit="\ud800"),
                 lambda: model.equal(model["Price"], 1.0, name="cap \udfff"),
                 lambda: model.roll_forward("Cash \ud83d", opening=0.0)):
        with pytest.raises(ValueError, match="lone surrogate"):
            call()
    assert model.to_json() == before
    assert model.value("Price").tolist() == [10.0] * 4
    # Text outside ASCII is welcome.
    assert model.formula("Umsatz €", tripled, unit="€").unit == "€"


def test_lookup_by_an_unknown_name_suggests_close_names():
    model = monthly_model()
    with pytest.raises(KeyError, match="no node named 'Prize'; did you mean 'Price'"):
        model["Prize"]
    with pytest.raises(KeyError, match="no node named 'Prize'"):
        model.compute(["Prize"])


@pytest.mark.parametrize("build, error, text", [
    (lambda m, p, o: p + "1", TypeError, "a value must be a number"),
    (lambda m, p, o: p * None, TypeError, "a value must be a number"),
    (lambda m, p, o: p + [1.0, 2.0], ValueError, "2 values given but the model has 4 periods"),
    (lambda m, p, o: p + o, ValueError, "'Other' belongs to another model"),
    (lambda m, p, o: p.prev(-1), ValueError, "lag must be between 0 and 4294967295"),
    (lambda m, p, o: p.prev(2**32), ValueError, "lag must be between 0 and 4294967295"),
    (lambda m, p, o: p.prev(1.5), TypeError, "lag must be an int"),
    (lambda m, p, o: p.prev(True), TypeError, "lag must be an int"),
    (lambda m, p, o: p.prev(1, default=o), ValueError, "belongs to another model"),
    (lambda m, p, o: m.formula("x", 5.0), TypeError, "expression must be a Node"),
    (lambda m, p, o: m.formula("x", o), ValueError, "belongs to another model"),
    (lambda m, p, o: m.equal(p, o), ValueError, "belongs to another model"),
    (lambda m, p, o: m.equal(p, 1.0, name=""), TypeError, "non-empty str"),
    (lambda m, p, o: m.roll_forward(p, opening=0.0), TypeError, "needs a solver variable"),
    (lambda m, p, o: m.roll_forward("B", opening=0.0, inflows=["x"]), TypeError, "a value must be a number"),
    (lambda m, p, o: tf.sum([1.0, 2.0]), TypeError, "at least one Node"),
], ids=["node+str", "node*None", "short-array", "other-model", "negative-lag", "huge-lag", "float-lag",
        "bool-lag", "other-model-default", "formula-of-number", "formula-other-model",
        "equal-other-model", "empty-constraint-name", "roll-forward-an-input", "text-flow",
        "sum-without-node"])
def test_expressions_refuse_what_cannot_be_a_node(build, error, text):
    model = monthly_model()
    other = tf.Model(periods=MONTHS).input("Other", 1.0)
    count = len(model)
    with pytest.raises(error, match=text):
        build(model, model["Price"], other)
    assert len(model) == count
    assert model.names == ["Price"]


def test_an_existing_balance_keeps_its_unit():
    model = monthly_model()
    balance = model.variable("Balance", unit="USD")
    with pytest.raises(TypeError, match="unit describes a new balance only"):
        model.roll_forward(balance, opening=0.0, unit="EUR")
    assert len(model) == 2 and balance.unit == "USD"


def test_constraint_names_are_unique():
    model = monthly_model()
    x = model.variable("x")
    model.equal(x, model["Price"], name="x is the price")
    with pytest.raises(ValueError, match="a constraint named 'x is the price' already exists"):
        model.equal(x, 3.0, name="x is the price")
    model.roll_forward("B", opening=0.0, inflows=[x])
    with pytest.raises(ValueError, match="'B' already rolls forward"):
        model.roll_forward(model["B"], opening=0.0)


@pytest.mark.parametrize("changes, error, text", [
    ({"Price": 1.0, "Volume": [1.0]}, ValueError, "'Volume': 1 values given"),
    ({"Price": 1.0, "Revenue": 2.0}, ValueError, "'Revenue' is a formula, not an input"),
    ({"Price": 1.0, "Nope": 2.0}, KeyError, "no node named 'Nope'"),
    ([("Price", 1.0)], TypeError, "changes must be a mapping"),
])
def test_a_set_of_changes_is_applied_whole_or_not_at_all(changes, error, text):
    model = monthly_model()
    volume = model.input("Volume", 2.0)
    model.formula("Revenue", model["Price"] * volume)
    before = model.compute()["Revenue"]
    for apply in (model.set_inputs, lambda c: model.what_if(c, ["Revenue"])):
        with pytest.raises(error, match=text):
            apply(changes)
        assert model["Price"].values.tolist() == [10.0] * 4
        np.testing.assert_array_equal(model.compute(["Revenue"])["Revenue"], before)


def test_outputs_name_each_node_once():
    model = monthly_model()
    with pytest.raises(ValueError, match="outputs must have distinct names"):
        model.compute(["Price", model["Price"]])
    with pytest.raises(TypeError, match="named by a str or given as a Node"):
        model.compute([3])


def test_a_division_by_zero_fails_the_nodes_it_reaches_and_names_the_first_failure():
    model = tf.Model(periods=3)
    units = model.input("Units", [1.0, 0.0, 2.0])
    cost = model.input("Cost", 6.0)
    unit_cost = model.formula("Unit cost", cost / units)
    model.formula("Price", unit_cost * 1.5)
    model.formula("Fine", cost * 2)
    results = model.compute()
    np.testing.assert_array_equal(results["Fine"], [12.0, 12.0, 12.0])
    assert set(results.errors) == {"Unit cost", "Price"}
    with pytest.raises(tf.ComputationError) as raised:
        results["Price"]
    error = raised.value
    assert isinstance(error, ValueError)
    assert error.node == "Price" and error.root_node == "Unit cost"
    assert error.core_message == "Upstream dependency 'Unit cost' (NodeIndex(2)) of node 'Price' failed"
    assert error.root_message == "Division by zero at node 'Unit cost' (NodeIndex(2))"
    assert str(error) == ("Cannot compute 'Price': Upstream dependency 'Unit cost' (NodeIndex(2)) of node "
                          "'Price' failed (first failure: Division by zero at node 'Unit cost' (NodeIndex(2)))")
    with pytest.raises(tf.ComputationError, match="Cannot compute 'Unit cost': Division by zero"):
        results.to_frame()
    # Fixing the input clears the failure.
    model.set_input("Units", [1.0, 3.0, 2.0])
    np.testing.assert_array_equal(model.value("Price"), [9.0, 3.0, 4.5])


@pytest.mark.parametrize("build, text", [
    (lambda m: m.variable("x"), "Solver variables exist but no constraints were defined."),
    (lambda m: (m.equal(m.variable("x"), 1.0, name="one"), m.equal(m["x"], 2.0, name="two")),
     "constraints 'one', 'two' are more constraints than the unknowns they determine in periods 0 .. 2"),
])
def test_a_solve_that_fails_raises_solve_error_with_the_solvers_text(build, text):
    model = tf.Model(periods=3)
    model.input("a", 1.0)
    build(model)
    with pytest.raises(tf.SolveError) as raised:
        model.compute(["a"])
    assert isinstance(raised.value, ValueError)
    assert text in raised.value.core_message
    # Nothing stale is served afterwards either.
    with pytest.raises(tf.SolveError):
        model.compute(["a"])
