"""Sweeps of models written with max, min, where, abs, powers, comparisons
and next values: every scenario equals its own what-if, bit for bit, errors
included (a power that overflows in some scenarios, a where() whose failing
branch only some scenarios choose), and the values agree with numpy."""

from __future__ import annotations

import numpy as np
import pytest

import tuvex_finance as tf
from support.sweep_models import AXIS, PERIODS, PRICE, sweep_values, what_if_values

OUTPUTS = ["Per unit", "Chosen", "Either", "Compounded", "Capped", "Swing", "Ahead", "Busy",
           "Chosen last month"]


def operations() -> tf.Model:
    model = tf.Model(periods=AXIS)
    price = model.input("Price", PRICE)
    units = model.input("Units", 100.0)
    flag = model.input("Flag", 1.0)
    growth = model.input("Growth", 1.05)
    exponent = model.input("Exponent", 12.0)
    discount = model.input("Discount", 0.1)
    revenue = model.formula("Revenue", price * units)
    per_unit = model.formula("Per unit", revenue / units)
    chosen = model.formula("Chosen", tf.where(flag, per_unit, price))
    model.formula("Either", tf.where(revenue > 1200.0, per_unit, revenue / discount))
    model.formula("Compounded", revenue * growth ** exponent)
    model.formula("Capped", tf.clip(revenue - 1000.0, 0.0, 5000.0))
    model.formula("Swing", abs(price - price.next(1, default=price)))
    model.formula("Ahead", revenue.next(3, default=0.0))
    model.formula("Busy", tf.ne(revenue >= 1100.0, tf.minimum(units, 0.0) < -1.0))
    model.formula("Chosen last month", chosen.prev(1, default=0.0))
    return model

SUMMARY = {"last": ("Chosen", "last"), "sum": ("Compounded", "sum"), "ahead": ("Ahead", "mean")}

MONTH_FIVE = (np.arange(PERIODS) == 5).astype(float)
SCENARIOS = [
    {},
    {"Units": 0.0},                                   # Per unit fails, and so does Chosen
    {"Units": 0.0, "Flag": 0.0},                      # ... which never chooses it: the price
    {"Units": 0.0, "Flag": MONTH_FIVE},               # chosen in month five only
    {"Units": np.where(MONTH_FIVE == 1, 0.0, 90.0), "Flag": 1.0 - MONTH_FIVE},  # fails all the same
    {"Growth": 1e10, "Exponent": 40.0},               # the power overflows
    {"Growth": -8.0, "Exponent": 0.5},                # no real power
    {"Growth": 0.0, "Exponent": -1.0},                # zero to a negative power
    {"Growth": float("inf"), "Exponent": 2.0},        # infinite, but from an infinite operand
    {"Growth": float("nan")},
    {"Units": 0.0, "Discount": 0.0},                  # both branches of Either fail
    {"Price": np.linspace(5.0, 16.0, PERIODS), "Units": 100.0},
    {"Flag": float("nan"), "Units": 0.0},             # a NaN condition chooses the second branch
    {"Units": -0.0, "Flag": -0.0},
]


@pytest.mark.parametrize("threads", [1, 3])
def test_each_scenario_equals_its_what_if(threads):
    rows = SCENARIOS * 3
    frame = operations().sweep(rows, OUTPUTS, threads=threads)
    assert sweep_values(frame, len(rows), OUTPUTS) == what_if_values(operations(), rows, OUTPUTS)


def test_failures_name_the_chosen_branch_and_the_power():
    frame = operations().sweep(SCENARIOS, ["Chosen", "Compounded", "Capped"])
    failed = {(int(row.scenario), str(row.node)): str(row.error)
              for row in frame[frame["error"].notna()].itertuples()}
    # Units of zero fail Per unit wherever they are; Chosen fails where a
    # period chooses it (not in 2, 12 and 13).
    assert {key for key in failed if key[1] == "Chosen"} == {
        (1, "Chosen"), (3, "Chosen"), (4, "Chosen"), (10, "Chosen")}
    assert {key for key in failed if key[1] != "Chosen"} == {
        (5, "Compounded"), (6, "Compounded"), (7, "Compounded")}
    assert "failed in period 5" in failed[(3, "Chosen")]
    assert "failed in period 0" in failed[(4, "Chosen")]
    # The texts are the what-if's.
    for (scenario, name), text in failed.items():
        with pytest.raises(tf.ComputationError) as failure:
            operations().what_if(SCENARIOS[scenario], [name])[name]
        assert text == str(failure.value)


def test_values_agree_with_numpy():
    price = np.linspace(5.0, 16.0, PERIODS)
    units = np.array([100.0, 0.0, 40.0, 13.0])
    flags = np.array([1.0, 0.0, 0.0, 1.0])
    rows = [{"Price": price, "Units": u, "Flag": f} for u, f in zip(units, flags)]
    frame = operations().sweep(rows, ["Chosen", "Capped", "Swing", "Ahead", "Busy"])
    values = {name: np.stack([frame[(frame["scenario"] == s) & (frame["node"] == name)]["value"]
                              .to_numpy() for s in range(len(rows))])
              for name in ["Chosen", "Capped", "Swing", "Ahead", "Busy"]}
    revenue = price[None, :] * units[:, None]
    with np.errstate(divide="ignore", invalid="ignore"):
        per_unit = revenue / units[:, None]
    np.testing.assert_array_equal(values["Chosen"], np.where(flags[:, None] != 0, per_unit, price))
    np.testing.assert_array_equal(values["Capped"], np.clip(revenue - 1000.0, 0.0, 5000.0))
    swing = np.abs(price - np.append(price[1:], price[-1]))
    np.testing.assert_array_equal(values["Swing"], np.broadcast_to(swing, revenue.shape))
    ahead = np.concatenate([revenue[:, 3:], np.zeros((len(rows), 3))], axis=1)
    np.testing.assert_array_equal(values["Ahead"], ahead)
    np.testing.assert_array_equal(values["Busy"], (revenue >= 1100.0).astype(float))


def test_only_scenarios_whose_where_has_two_failed_branches_leave_the_batch(monkeypatch):
    from tuvex_finance import _sweep_worker

    singly: list[int] = []
    run_one = _sweep_worker._run_one

    def recording(model, outputs, changes, position, outcome):  # type: ignore[no-untyped-def]
        singly.append(position)
        run_one(model, outputs, changes, position, outcome)

    monkeypatch.setattr(_sweep_worker, "_run_one", recording)
    # Slices of five: the batches after a what-if start from the model's own inputs.
    monkeypatch.setattr(_sweep_worker, "_SLICE", 5)
    rows = SCENARIOS * 2
    frame = operations().sweep(rows, OUTPUTS, summary=SUMMARY)
    assert singly == [10, 10 + len(SCENARIOS)]
    reductions = {"last": lambda v: v[-1], "sum": np.sum, "mean": np.mean}
    for label, row in enumerate(rows):
        results = operations().what_if(row, [name for name, _ in SUMMARY.values()])
        for column, (name, reduction) in SUMMARY.items():
            try:
                expected = reductions[reduction](results[name])
            except tf.ComputationError:
                expected = np.nan
            assert np.array_equal(frame.loc[label, column], expected, equal_nan=True), (label, column)
    frame = operations().sweep(rows, OUTPUTS)
    assert sweep_values(frame, len(rows), OUTPUTS) == what_if_values(operations(), rows, OUTPUTS)
