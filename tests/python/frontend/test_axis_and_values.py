"""The period axis runs forward in time, and odd values are refused the same
way, naming the node, through every entry point: input, set_input,
what_if, sweep and the saved form."""

import json

import numpy as np
import pandas as pd
import pytest

import tuvex_finance as tf

MONTHS = pd.period_range("2026-01", periods=4, freq="M")


def saved_axis(axis):
    """A saved form over ``axis``, as a model with that axis would write it."""
    labels = [str(p) for p in axis] if isinstance(axis, pd.PeriodIndex) else [s.isoformat() for s in axis]
    kind = "period" if isinstance(axis, pd.PeriodIndex) else "datetime"
    periods = {"kind": kind, "freq": axis.freqstr if kind == "period" else None, "labels": labels, "name": None}
    if kind == "datetime":
        periods["tz"] = None
    return json.dumps({"format": "tuvex_finance.model", "version": 1, "periods": periods, "nodes": []})


AXES = {
    "period-backwards": (pd.PeriodIndex(["2025-03", "2025-01", "2025-02"], freq="M"),
                         "must increase, but 2025-01 (position 1) follows 2025-03"),
    "period-gap": (pd.PeriodIndex(["2025-01", "2025-02", "2025-06"], freq="M"),
                   "has a gap: 2025-06 (position 2) follows 2025-02"),
    "quarter-gap": (pd.PeriodIndex(["2025Q1", "2025Q3"], freq="Q"), "has a gap: 2025Q3 (position 1)"),
    "two-month-gap": (pd.PeriodIndex(["2025-01", "2025-03", "2025-07"], freq="2M"),
                      "has a gap: 2025-07 (position 2)"),
    "dates-backwards": (pd.DatetimeIndex(["2025-01-31", "2025-03-31", "2025-02-28"]),
                        "must increase, but 2025-02-28 00:00:00 (position 2) follows 2025-03-31"),
}


@pytest.mark.parametrize("axis, problem", AXES.values(), ids=AXES.keys())
def test_an_axis_that_does_not_run_forward_is_refused_naming_the_first_offending_label(tmp_path, axis, problem):
    with pytest.raises(ValueError, match=problem.replace("(", r"\(").replace(")", r"\)")):
        tf.Model(periods=axis)
    path = tmp_path / "model.json"
    path.write_text(saved_axis(axis))
    with pytest.raises(tf.ModelFileError) as raised:
        tf.Model.load(path)
    assert raised.value.where == "periods" and problem in raised.value.problem


@pytest.mark.parametrize("axis", [
    pd.period_range("2025-01", periods=3, freq="2M"),
    pd.period_range("2025Q4", periods=3, freq="Q"),
    pd.period_range("2025-01-03", periods=4, freq="D"),
    pd.date_range("2025-03-29", periods=3, freq="D", tz="Europe/Paris"),
], ids=["two-months", "quarters", "days", "zoned-days"])
def test_a_regular_axis_loads_and_round_trips(axis):
    model = tf.Model(periods=axis)
    model.input("x", 1.0)
    assert tf.Model.from_json(model.to_json()).index.equals(axis)


def test_an_irregular_datetime_axis_stays_allowed_and_prev_steps_one_label_back():
    # Dates of cash flows: prev is the previous flow, whatever the days between.
    dates = pd.DatetimeIndex(["2025-01-15", "2025-02-01", "2025-06-30"])
    model = tf.Model(periods=dates)
    flow = model.input("flow", [1.0, 2.0, 3.0])
    model.formula("previous", flow.prev(default=0.0))
    assert model.value("previous").tolist() == [0.0, 1.0, 2.0]
    assert tf.Model.from_json(model.to_json()).value("previous").tolist() == [0.0, 1.0, 2.0]
    assert "one label back" in tf.periods.make_axis.__doc__


def test_the_period_count_is_bounded_by_what_a_lag_can_reach():
    with pytest.raises(ValueError, match="at most 4294967295 periods, got 4294967296"):
        tf.Model(periods=2**32)


masked = np.ma.array([1.0, 99.0, 3.0, 4.0], mask=[False, True, False, False])
VALUES = {
    "masked": (masked, ValueError, "the masked array masks 1 value(s), the first at position 1"),
    "bool": (True, TypeError, "a value must be a number, not a boolean"),
    "numpy-bool": (np.bool_(False), TypeError, "a value must be a number, not a boolean"),
    "bool-list": ([True, False, True, True], TypeError, "every value must be a number"),
    "bool-array": (np.array([True, False, True, True]), TypeError, "values must be numbers, not booleans"),
    "bool-series": (pd.Series([True, False, True, True], index=MONTHS), TypeError,
                    "the Series must hold numbers, not booleans"),
    "nullable-bool-series": (pd.Series([True, False, None, True], index=MONTHS, dtype="boolean"), TypeError,
                             "not booleans"),
    "na-series": (pd.Series([1.0, None, 3.0, 4.0], index=MONTHS, dtype="Float64"), ValueError,
                  "the Series has no number (NA) for the labels ['2026-02']"),
    "huge-int": (10**400, OverflowError, "a whole number of 1329 bits is beyond the range of a float"),
    "huge-int-list": ([1, 2, 10**400, 4], OverflowError, "a whole number of 1329 bits is beyond"),
    "long-double": (np.longdouble("1e4000"), OverflowError, "1e+4000"),
    "long-double-list": ([1.0, np.longdouble("1e4000"), 3.0, 4.0], OverflowError, "(position 1) is beyond"),
    "long-double-array": (np.array([1, 2, 3, "1e4000"], dtype=np.longdouble), OverflowError,
                          "(position 3) is beyond the range of a float"),
    "long-double-series": (pd.Series(np.array([1, "1e4000", 3, 4], dtype=np.longdouble), index=MONTHS),
                           OverflowError, "(position 1) is beyond the range of a float"),
}


def entry_points():
    """Each way a value reaches a model, as (name, call)."""
    return {
        "input": lambda model, value: model.input("Cost", value),
        "set_input": lambda model, value: model.set_input("Price", value),
        "what_if": lambda model, value: model.what_if({"Price": value}, ["Price"]),
        "sweep": lambda model, value: model.sweep([{"Price": value}], ["Price"]),
        "operand": lambda model, value: model.formula("Cost", model["Price"] * value),
    }


@pytest.mark.parametrize("entry", entry_points().keys())
@pytest.mark.parametrize("value, error, problem", VALUES.values(), ids=VALUES.keys())
def test_an_odd_value_is_refused_naming_the_node_and_nothing_changes(entry, value, error, problem):
    model = tf.Model(periods=MONTHS)
    model.input("Price", 10.0)
    before = (repr(model), model.to_dict())
    with pytest.raises(error) as raised:
        entry_points()[entry](model, value)
    node = {"input": "'Cost'", "operand": "'[...]'"}.get(entry, "'Price'")
    assert problem in str(raised.value)
    assert node in str(raised.value)
    if entry == "sweep":
        assert "scenario 0" in str(raised.value)
    assert (repr(model), model.to_dict()) == before
    assert model.value("Price").tolist() == [10.0] * 4


def test_a_masked_array_that_masks_nothing_is_its_data():
    model = tf.Model(periods=MONTHS)
    model.input("x", np.ma.array([1.0, 2.0, 3.0, 4.0], mask=False))
    assert model.value("x").tolist() == [1.0, 2.0, 3.0, 4.0]


@pytest.mark.parametrize("column, error, problem", [
    (pd.Series([True, False]), TypeError, "not a boolean"),
    (pd.Series(np.array([1, "1e4000"], dtype=np.longdouble)), OverflowError, "beyond the range of a float"),
], ids=["bool-column", "long-double-column"])
def test_a_scenario_table_refuses_the_same_values(column, error, problem):
    model = tf.Model(periods=MONTHS)
    model.input("Price", 10.0)
    with pytest.raises(error, match=problem):
        model.sweep(pd.DataFrame({"Price": column}), ["Price"], summary="last")


def test_an_na_cell_of_a_nullable_scenario_column_keeps_the_models_value():
    model = tf.Model(periods=MONTHS)
    model.input("Price", 10.0)
    table = pd.DataFrame({"Price": pd.array([2.0, None], dtype="Float64")})
    assert model.sweep(table, ["Price"], summary="last")["Price"].tolist() == [2.0, 10.0]


def test_a_saved_file_refuses_booleans_and_out_of_range_numbers_in_values():
    model = tf.Model(periods=MONTHS)
    model.input("Price", 10.0)
    form = model.to_dict()
    for value, problem in [(True, "expected numbers, found True"), (10**400, "beyond the range of a float")]:
        form["nodes"][0]["values"] = [1.0, value, 1.0, 1.0]
        with pytest.raises(tf.ModelFileError, match=problem) as raised:
            tf.Model.from_dict(form)
        assert raised.value.where == "nodes[0].values"
