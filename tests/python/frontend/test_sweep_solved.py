"""Sweeps whose scenarios reach a constraint: solved side by side in the
core, every scenario against its own what-if, bit for bit (values, error
texts, solve failures), on generated models with roll-forwards, circular
interest, kinks through max/min/clip and scenarios that fail; the main
example's model with its revolver; and an independent fixed point."""

from __future__ import annotations

from typing import Any

import numpy as np
import pandas as pd
import pytest

import tuvex_finance as tf
from support.paths import load_example
from support.sweep_models import revolver, revolver_reference, sweep_values, what_if_values
from tuvex_finance._scenario_table import ScenarioTable

main_model = load_example()


def generated(seed: int) -> tf.Model:
    """A random model of the kinds of balance a financial model holds: a
    plain roll-forward, a loan whose interest is on its average balance
    (circular), a cash balance and a revolver that keeps it at a minimum
    between zero and a limit (coupled within the period, with kinks), a
    reserve topped up to a floor with max(), and a ratio that divides by
    an input (a scenario with 0 there fails)."""
    rng = np.random.default_rng(seed)
    periods = int(rng.integers(2, 16))
    model = tf.Model(periods=periods)
    sales = model.input("Sales", rng.uniform(50.0, 150.0, periods))
    costs = model.input("Costs", rng.uniform(40.0, 160.0, periods))
    rate = model.input("Rate", float(rng.uniform(0.001, 0.05)))
    floor = model.input("Floor", float(rng.uniform(0.0, 60.0)))
    limit = model.input("Limit", float(rng.uniform(50.0, 400.0)))
    divisor = model.input("Divisor", float(rng.uniform(1.0, 3.0)))
    lag = int(rng.integers(1, 3))

    stock = model.roll_forward("Stock", opening=float(rng.uniform(0.0, 100.0)),
                               inflows=[sales * 0.1], outflows=[costs.prev(lag, default=0.0) * 0.05])
    loan = model.variable("Loan")
    interest = model.formula("Loan interest", rate * (loan + loan.prev(1, default=100.0)) * 0.5)
    model.roll_forward(loan, opening=100.0, inflows=[interest], outflows=[sales * 0.02])

    revolver_balance = model.variable("Revolver")
    draw = model.formula("Draw", revolver_balance - revolver_balance.prev(default=0.0))
    revolver_interest = rate * (revolver_balance + revolver_balance.prev(default=0.0)) * 0.5
    cash = model.roll_forward("Cash", opening=50.0,
                              inflows=[sales, draw], outflows=[costs, revolver_interest, interest])
    needed = revolver_balance.prev(default=0.0) + floor - (cash - draw)
    model.equal(revolver_balance, tf.clip(needed, 0.0, limit), name="revolver keeps the floor")

    reserve = model.variable("Reserve")
    top_up = tf.maximum(floor - reserve.prev(default=0.0), 0.0)
    model.equal(reserve, tf.minimum(reserve.prev(default=0.0) + top_up + stock * 0.01, limit),
                name="reserve")
    model.formula("Coverage", (cash + reserve) / divisor)
    model.formula("Net", cash - loan - revolver_balance + stock)
    return model


OUTPUTS = ["Loan", "Revolver", "Cash", "Reserve", "Coverage", "Net", "Stock"]


def generated_scenarios(seed: int, count: int) -> list[dict[str, Any]]:
    rng = np.random.default_rng(seed + 1000)
    rows: list[dict[str, Any]] = []
    for k in range(count):
        row: dict[str, Any] = {"Rate": float(rng.uniform(0.0, 0.08)), "Floor": float(rng.uniform(0.0, 90.0))}
        if k % 3 == 0:
            row["Limit"] = float(rng.uniform(0.0, 300.0))
        if k % 7 == 3:
            row["Divisor"] = 0.0  # the coverage divides by zero
        if k % 5 == 1:
            row["Costs"] = float(rng.uniform(20.0, 250.0))
        rows.append(row)
    return rows


def core_outcome(model: tf.Model, rows: list[dict[str, Any]], outputs: list[str]) -> tuple[str, list[int]]:
    """What the core's batch of solves says of these scenarios: why it
    declined, and which it left to their own solve."""
    model._computation.base_ledger()
    table = ScenarioTable.of_mappings(rows)
    arrays = [np.empty((len(rows), model.periods)) for _ in outputs]
    return model._graph.core.solve_batch([model[name]._id for name in outputs], table.input_arrays(model),
                                         arrays, [], 1)


@pytest.mark.parametrize("seed", range(8))
def test_generated_models_equal_their_what_ifs(seed):
    rows = generated_scenarios(seed, 24)
    frame = generated(seed).sweep(rows, OUTPUTS, threads=2)
    assert sweep_values(frame, len(rows), OUTPUTS) == what_if_values(generated(seed), rows, OUTPUTS)
    # The scenarios were solved side by side: only those whose own solve
    # the batch cannot follow were left to a what-if.
    declined, singles = core_outcome(generated(seed), rows, OUTPUTS)
    assert declined == ""
    assert len(singles) < len(rows) // 2


def test_one_thread_and_several_give_the_same_bits():
    rows = generated_scenarios(3, 600)
    one = generated(3).sweep(rows, OUTPUTS, threads=1)
    several = generated(3).sweep(rows, OUTPUTS, threads=4)
    assert sweep_values(one, len(rows), OUTPUTS) == sweep_values(several, len(rows), OUTPUTS)


def test_a_scenario_whose_solve_fails_reports_its_what_ifs_failure():
    # An infinite draw makes the solve fail; a NaN rate makes every value NaN.
    rows: list[dict[str, Any]] = [{"Rate": 0.02}, {"Draw": float("inf")}, {"Rate": float("nan")},
                                  {"Rate": 0.03, "Draw": -5.0}, {"Opening": 1e300, "Rate": 1e10}]
    outputs = ["Debt", "Interest", "Reported"]
    frame = revolver().sweep(rows, outputs)
    expected = what_if_values(revolver(), rows, outputs)
    assert sweep_values(frame, len(rows), outputs) == expected
    assert "scenario" in expected[1]


def test_the_revolver_equals_its_closed_form():
    rates = np.linspace(0.0, 0.04, 41)
    draws = np.linspace(-5.0, 30.0, 41)
    frame = revolver().sweep(pd.DataFrame({"Rate": rates, "Draw": draws}), ["Debt"])
    debt = frame.pivot(index="scenario", columns="period", values="value").to_numpy()
    expected = np.array([revolver_reference(rate, draw, 100.0) for rate, draw in zip(rates, draws)])
    np.testing.assert_allclose(debt, expected, rtol=1e-9, atol=1e-9)


MAIN_OUTPUTS = ["Revolver", "Cash", "Equity", "Net income", "Interest", "PP&E", "Revenue"]


def main_scenarios(count: int) -> pd.DataFrame:
    rng = np.random.default_rng(21)
    return pd.DataFrame({
        "Revenue growth": rng.normal(0.01, 0.015, count),
        "Cost of sales ratio": rng.uniform(0.45, 0.75, count),
        "Revolver rate": rng.uniform(0.0, 0.02, count),
        "Minimum cash": rng.uniform(0.0, 150_000.0, count),
        "Revolver limit": rng.choice([50_000.0, 200_000.0, 600_000.0], count),
    })


def test_the_main_model_sweep_equals_its_what_ifs():
    table = main_scenarios(60)
    rows = [{name: float(value) for name, value in row.items()} for _, row in table.iterrows()]
    frame = main_model.build_model().sweep(table, MAIN_OUTPUTS, threads=2)
    found = sweep_values(frame, len(rows), MAIN_OUTPUTS)
    assert found == what_if_values(main_model.build_model(), rows, MAIN_OUTPUTS)
    declined, singles = core_outcome(main_model.build_model(), rows, MAIN_OUTPUTS)
    assert declined == "" and len(singles) < len(rows) // 2


def test_the_main_model_sweep_keeps_its_books_balanced():
    # Independent of the solver: assets equal liabilities and equity, and
    # the revolver sits where the cash rule puts it, in every scenario.
    table = main_scenarios(200)
    names = ["Cash", "Working capital", "PP&E", "Revolver", "Equity", "Cash before revolver",
             "Minimum cash", "Revolver limit"]
    frame = main_model.build_model().sweep(table, names, threads=3)
    assert frame["error"].isna().all()
    values = {name: frame[frame.node == name].pivot(index="scenario", columns="period", values="value")
              .to_numpy() for name in names}
    gap = values["Cash"] + values["Working capital"] + values["PP&E"] - values["Revolver"] - values["Equity"]
    # To the solve's tolerance, relative to the amounts on the balance sheet.
    scale = np.max(np.abs(values["Equity"]))
    assert np.max(np.abs(gap)) < 1e-9 * scale
    previous = np.concatenate([np.zeros((len(table), 1)), values["Revolver"][:, :-1]], axis=1)
    wanted = np.clip(previous + values["Minimum cash"] - values["Cash before revolver"], 0.0,
                     values["Revolver limit"])
    np.testing.assert_allclose(values["Revolver"], wanted, rtol=1e-9, atol=1e-9 * scale)


def test_a_summary_of_solved_scenarios_equals_numpy_on_what_ifs():
    table = main_scenarios(25)
    summary = {"ending cash": ("Cash", "last"), "total interest": ("Interest", "sum"),
               "mean revolver": ("Revolver", "mean")}
    found = main_model.build_model().sweep(table, summary=summary)
    model = main_model.build_model()
    for row, (_, changes) in enumerate(table.iterrows()):
        results = model.what_if({name: float(value) for name, value in changes.items()},
                                ["Cash", "Interest", "Revolver"])
        assert found["ending cash"].iloc[row] == results["Cash"][-1]
        assert found["total interest"].iloc[row] == results["Interest"].sum()
        assert found["mean revolver"].iloc[row] == results["Revolver"].mean()


REDUCTIONS = ["first", "last", "sum", "mean", "min", "max"]


def expected_summaries(model: tf.Model, rows: list[dict[str, Any]],
                       summary: dict[str, tuple[str, str]]) -> dict[str, list[float]]:
    """Each summary by numpy from the scenario's own what-if: NaN where
    the what-if's solve or the output failed."""
    found: dict[str, list[float]] = {label: [] for label in summary}
    for changes in rows:
        try:
            results = model.what_if(changes, sorted({name for name, _ in summary.values()}))
        except ValueError:
            results = None
        for label, (name, reduction) in summary.items():
            try:
                values = np.asarray(results[name]) if results is not None else None
            except tf.ComputationError:
                values = None
            found[label].append(float("nan") if values is None
                                else float(getattr(values, reduction)() if reduction in ("sum", "mean", "min", "max")
                                           else values[0 if reduction == "first" else -1]))
    return found


def bits(values: Any) -> list[int]:
    return np.asarray(values, dtype=np.float64).view(np.int64).tolist()


@pytest.mark.parametrize("seed", range(4))
def test_summaries_of_solved_scenarios_equal_numpy_on_their_what_ifs(seed):
    # Scenarios that fail (a division by zero) or leave the batch are
    # summarised from their own what-ifs, the others in the core.
    rows = generated_scenarios(seed, 40)
    summary = {f"{name} {reduction}": (name, reduction)
               for name in ("Cash", "Revolver", "Coverage", "Reserve") for reduction in REDUCTIONS}
    frame = generated(seed).sweep(rows, summary=summary, threads=2)
    expected = expected_summaries(generated(seed), rows, summary)
    for label in summary:
        assert bits(frame[label]) == bits(expected[label]), label


def signed_zeros() -> tf.Model:
    # A solved balance times an input of zeros of either sign: its minimum
    # and maximum are zeros whose sign numpy's loop decides, or NaN.
    model = generated(1)
    zeros = model.input("Zeros", np.zeros(model.periods))
    model.formula("Zeroed", model["Loan"] * zeros)
    return model


@pytest.mark.parametrize("shown", [False, True])
def test_extrema_of_signed_zeros_and_nan_in_solved_scenarios_are_numpys(shown):
    model = signed_zeros()
    periods = model.periods
    patterns = [np.zeros(periods), -np.zeros(periods), np.where(np.arange(periods) % 2, -0.0, 0.0),
                np.where(np.arange(periods) % 2, 0.0, -0.0), np.where(np.arange(periods) == 1, np.nan, 0.0)]
    rows: list[dict[str, Any]] = [{"Rate": 0.01 + 0.001 * k, "Zeros": pattern}
                                  for k, pattern in enumerate(patterns * 3)]
    summary = {f"Zeroed {reduction}": ("Zeroed", reduction) for reduction in ("min", "max", "sum")}
    if shown:  # the output's values are written out too, and the extrema taken from them
        summary["Zeroed last"] = ("Zeroed", lambda values: values[-1])
    frame = model.sweep(rows, summary=summary)
    expected = expected_summaries(signed_zeros(), rows,
                                  {label: key for label, key in summary.items() if isinstance(key[1], str)})
    for label, values in expected.items():
        assert bits(frame[label]) == bits(values), label


@pytest.mark.parametrize("summaries, error, text", [
    ([(0, "median", 3, np.zeros(4))], ValueError, "unknown reduction 'median'"),
    ([(5, "sum", 3, np.zeros(4))], ValueError, "target position in range"),
    ([(0, "sum", 0, np.zeros(4))], ValueError, "at least one period"),
    ([(0, "sum", 3, np.zeros((4, 1)))], TypeError, "one-dimensional"),
    ([(0, "sum", 3, np.zeros(5))], ValueError, "one row per scenario"),
    ([(0, 1, 3, np.zeros(4))], TypeError, "reduction is a str"),
    ([(0, "sum", 3)], TypeError, "tuples"),
])
def test_both_batch_methods_refuse_the_same_bad_summaries(summaries, error, text):
    model = revolver()
    model.compute()
    core, rate = model._graph.core, model["Rate"]._id
    inputs = [(rate, np.full((4, model.periods), 0.01))]
    outputs = [np.zeros((4, model.periods))]
    targets = [model["Debt"]._id]
    with pytest.raises(error, match=text):
        core.solve_batch(targets, inputs, outputs, summaries, 1)
    with pytest.raises(error, match=text):
        model._computation.compute_batch(targets, inputs, outputs, summaries, 1)


# A table whose column reaching the constraint is given in every scenario
# (numbers or a series per scenario) has every scenario solved, as one run
# of positions; with empty cells there, the others run on the batch engine.
# An infinite draw fails its solve; an empty cell keeps the model's value.
PERIOD_DRAWS = [np.linspace(5.0, 15.0, 12), np.full(12, np.inf), np.arange(12.0)]


@pytest.mark.parametrize("table, expected", [
    (pd.DataFrame({"Rate": [0.01, np.nan, 0.03], "Scale": [2.0, 0.5, np.nan]}),
     [{"Rate": 0.01, "Scale": 2.0}, {"Scale": 0.5}, {"Rate": 0.03}]),
    (pd.DataFrame({"Rate": [0.01, 0.02, float("nan")], "Draw": [3.0, float("inf"), 1.0]}),
     [{"Rate": 0.01, "Draw": 3.0}, {"Rate": 0.02, "Draw": float("inf")}, {"Draw": 1.0}]),
    (pd.DataFrame({"Draw": PERIOD_DRAWS, "Scale": [1.5, np.nan, -1.0]}),
     [{"Draw": PERIOD_DRAWS[0], "Scale": 1.5}, {"Draw": PERIOD_DRAWS[1]},
      {"Draw": PERIOD_DRAWS[2], "Scale": -1.0}]),
])
def test_a_table_of_solved_scenarios_equals_their_what_ifs(table, expected):
    outputs = ["Debt", "Reported"]
    count = 4 * len(expected)
    table = pd.concat([table] * 4, ignore_index=True)
    expected = expected * 4
    frame = revolver(periods=12).sweep(table, outputs, threads=2)
    assert sweep_values(frame, count, outputs) == what_if_values(revolver(periods=12), expected, outputs)
    summary = {f"{name} {reduction}": (name, reduction) for name in outputs for reduction in REDUCTIONS}
    found = revolver(periods=12).sweep(table, summary=summary, threads=2)
    wanted = expected_summaries(revolver(periods=12), expected, summary)
    for label in summary:
        assert bits(found[label]) == bits(wanted[label]), label
