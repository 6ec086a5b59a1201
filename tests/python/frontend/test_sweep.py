"""Sweeps in the calling process: results against fresh models built with
each scenario's inputs, failures in place, tables, and refused requests."""

from __future__ import annotations

import concurrent.futures
import sys

import numpy as np
import pandas as pd
import pytest

import tuvex_finance as tf
from support.sweep_models import (AXIS, OUTPUTS, PERIODS, PRICE, fresh_values, operating, operating_reference,
                          revolver, revolver_reference, sweep_values, what_if_values)


def by_scenario(frame: pd.DataFrame) -> dict[tuple[object, str], np.ndarray | str]:
    """A tidy sweep frame as {(scenario, node): values or error text}."""
    found: dict[tuple[object, str], np.ndarray | str] = {}
    for (label, node), rows in frame.groupby(["scenario", "node"], sort=False, observed=True):
        if rows["error"].notna().any():
            assert len(rows) == 1 and pd.isna(rows["period"].iloc[0])
            found[label, node] = rows["error"].iloc[0]
        else:
            found[label, node] = rows["value"].to_numpy()
    return found


def assert_matches_fresh(frame: pd.DataFrame, build, scenarios: dict[object, dict], outputs: list[str]) -> None:
    found = by_scenario(frame)
    failed_scenarios = frame.loc[frame["node"].isna()]
    for label, scenario in scenarios.items():
        expected = fresh_values(build, scenario, outputs)
        if label in set(failed_scenarios["scenario"]):
            text = failed_scenarios.loc[failed_scenarios["scenario"] == label, "error"].iloc[0]
            assert all(value == text for value in expected.values()), label
            continue
        for name in outputs:
            got, want = found[label, name], expected[name]
            if isinstance(want, str):
                assert got == want, (label, name)
            else:
                # The same bits as a fresh model's, NaN included.
                assert got.tobytes() == want.tobytes(), (label, name)


OPERATING_SCENARIOS = {
    "base": {},
    "busy": {"Volume": 180.0, "Cost share": 0.35},
    "price path": {"Price": np.linspace(8.0, 20.0, PERIODS)},
    "free": {"Price": 0.0},                     # margin divides by zero
    "series": {"Price": pd.Series(PRICE[::-1], index=AXIS[::-1]), "Fixed": [300.0] * PERIODS},
}


def test_tidy_sweep_equals_fresh_models_and_numpy():
    model = operating()
    frame = model.sweep(list(OPERATING_SCENARIOS.values()), OUTPUTS)
    assert list(frame.columns) == ["scenario", "node", "period", "value", "error"]
    frame["scenario"] = frame["scenario"].map(dict(enumerate(OPERATING_SCENARIOS)))
    assert_matches_fresh(frame, operating, OPERATING_SCENARIOS, OUTPUTS)
    found = by_scenario(frame)
    for label, scenario in OPERATING_SCENARIOS.items():
        # A Series is aligned by its labels, whatever their order.
        reference = operating_reference(**{k: v.reindex(AXIS).to_numpy() if isinstance(v, pd.Series) else v
                                           for k, v in scenario.items()})
        np.testing.assert_allclose(found[label, "Profit"], reference["Profit"], rtol=1e-13)
    assert "Division by zero" in found["free", "Margin"]
    assert found["free", "Margin"].startswith("Cannot compute 'Margin'")
    # Periods carry the model's labels, in order, for every scenario and node.
    good = frame.loc[frame["error"].isna()]
    assert (good.groupby(["scenario", "node"], observed=True)["period"]
            .apply(lambda p: list(p) == list(AXIS)).all())


def test_the_model_is_unchanged_by_a_sweep():
    model = operating()
    before = model.compute(OUTPUTS[:2]).to_frame()
    model.sweep([{"Volume": 1.0}, {"Price": 0.0}, {"Fixed": 7.0}], OUTPUTS)
    pd.testing.assert_frame_equal(model.compute(OUTPUTS[:2]).to_frame(), before)
    assert model["Volume"].values.tolist() == [100.0] * PERIODS


def test_dataframe_rows_are_scenarios_and_empty_cells_keep_the_model_value():
    model = operating()
    tornado = pd.DataFrame(
        {"Volume": [90.0, 110.0, np.nan, np.nan],
         "Price": [None, None, PRICE * 0.9, list(PRICE * 1.1)]},
        index=pd.Index(["volume -10%", "volume +10%", "price -10%", "price +10%"], name="case"))
    frame = model.sweep(tornado, "Profit")
    assert list(frame["scenario"].unique()) == list(tornado.index)
    scenarios = {"volume -10%": {"Volume": 90.0}, "volume +10%": {"Volume": 110.0},
                 "price -10%": {"Price": PRICE * 0.9}, "price +10%": {"Price": PRICE * 1.1}}
    assert_matches_fresh(frame, operating, scenarios, ["Profit"])


def test_wide_summaries_equal_numpy_reductions():
    model = operating()
    draws = pd.DataFrame({"Volume": [80.0, 100.0, 120.0], "Price": [0.0, np.nan, 12.0]})
    table = model.sweep(draws, summary={
        "total revenue": ("Revenue", "sum"), "mean profit": ("Profit", "mean"),
        "first profit": (model["Profit"], "first"), "last margin": ("Margin", "last"),
        "lowest": ("Profit", "min"), "highest": ("Profit", "max"),
        "june profit": ("Profit", lambda profit: profit[5])})
    assert list(table.columns) == ["total revenue", "mean profit", "first profit", "last margin",
                                   "lowest", "highest", "june profit", "error"]
    assert table.index.name == "scenario"
    for row, scenario in enumerate([{"Volume": 80.0, "Price": 0.0}, {"Volume": 100.0},
                                    {"Volume": 120.0, "Price": 12.0}]):
        reference = operating_reference(**scenario)
        profit = reference["Profit"]
        expected = [reference["Revenue"].sum(), profit.mean(), profit[0], reference["Margin"][-1],
                    profit.min(), profit.max(), profit[5]]
        got = table.iloc[row, :-1].to_numpy(dtype=float)
        if row == 0:  # the margin failed; every other summary is there
            assert np.isnan(got[3]) and "Division by zero" in table["error"].iloc[0]
            expected[3] = np.nan
        else:
            assert table["error"].iloc[row] is None
        np.testing.assert_allclose(got, expected, rtol=1e-12)


def test_one_reduction_for_every_output():
    model = operating()
    table = model.sweep([{"Volume": 50.0}, {"Volume": 60.0}], ["Revenue", "Profit"], summary="last")
    assert list(table.columns) == ["Revenue", "Profit", "error"]
    assert table["Revenue"].tolist() == [PRICE[-1] * 50.0, PRICE[-1] * 60.0]


def test_solved_sweep_equals_fresh_solves_and_the_closed_form():
    model = revolver()
    scenarios = {0: {"Rate": 0.02}, 1: {"Scale": 3.0},           # 1 reaches no constraint
                 2: {"Rate": 2.0},                                 # no balance satisfies it
                 3: {"Draw": 5.0, "Opening": 50.0, "Scale": 0.5}, 4: {}}
    frame = model.sweep(list(scenarios.values()), ["Debt", "Reported"])
    assert_matches_fresh(frame, revolver, scenarios, ["Debt", "Reported"])
    found = by_scenario(frame)
    for label, (rate, draw, opening, scale) in {0: (0.02, 10, 100, 1), 1: (0.01, 10, 100, 3),
                                                3: (0.01, 5, 50, 0.5)}.items():
        closed = revolver_reference(rate, draw, opening)
        np.testing.assert_allclose(found[label, "Debt"], closed, rtol=1e-7)
        np.testing.assert_allclose(found[label, "Reported"], closed * scale, rtol=1e-7)
    failed = frame.loc[frame["scenario"] == 2]
    assert len(failed) == 1 and pd.isna(failed["node"].iloc[0])
    assert failed["error"].iloc[0].startswith("The model could not be solved")


def test_a_failed_solve_keeps_its_place_in_the_wide_table():
    table = revolver().sweep([{"Rate": 0.0}, {"Rate": 2.0}, {"Rate": 0.03}],
                             summary={"closing": ("Debt", "last")})
    assert table.index.tolist() == [0, 1, 2]
    assert np.isnan(table.loc[1, "closing"]) and "Infeasible" in table.loc[1, "error"]
    np.testing.assert_allclose(table.loc[[0, 2], "closing"],
                               [revolver_reference(0.0, 10, 100)[-1], revolver_reference(0.03, 10, 100)[-1]],
                               rtol=1e-7)


def test_count_axis_periods_are_integers_even_beside_failures():
    frame = revolver().sweep([{"Rate": 2.0}, {}], "Debt")
    assert str(frame["period"].dtype) == "Int64"
    assert frame["period"].iloc[1:].tolist() == list(range(PERIODS))


def test_no_scenarios_give_empty_tables():
    model = operating()
    assert model.sweep([], OUTPUTS).empty
    assert list(model.sweep(pd.DataFrame({"Volume": []}), summary={"r": ("Revenue", "sum")}).columns) == ["r", "error"]


@pytest.mark.parametrize("scenarios, outputs, summary, error, text", [
    ([{"Volum": 1.0}], ["Profit"], None, KeyError, "scenario 0: the model has no node named 'Volum'; did you mean 'Volume'"),
    ([{"Revenue": 1.0}], ["Profit"], None, ValueError, "'Revenue' is a formula, not an input"),
    ([{}, {"Price": [1.0, 2.0]}], ["Profit"], None, ValueError, "scenario 1: 'Price': 2 values given but the model has 12"),
    ([{"Price": "cheap"}], ["Profit"], None, TypeError, "scenario 0: 'Price': a value must be a number"),
    (pd.DataFrame({"Volume": [1.0, 2.0]}, index=["a", "a"]), ["Profit"], None, ValueError, "scenario labels repeat"),
    (pd.DataFrame({0: [1.0]}), ["Profit"], None, TypeError, "columns name inputs"),
    (pd.DataFrame([[1.0, 2.0]], columns=["Volume", "Volume"]), ["Profit"], None, ValueError, "columns repeat"),
    ({"Volume": 1.0}, ["Profit"], None, TypeError, "for one scenario use Model.what_if"),
    (["Volume"], ["Profit"], None, TypeError, "scenario 0: expected a mapping"),
    ([{}], None, None, ValueError, "needs its outputs"),
    ([{}], ["Profit", "Profit"], None, ValueError, "more than once"),
    ([{}], ["Profti"], None, KeyError, "did you mean 'Profit'"),
    ([{}], ["Profit"], "median", ValueError, "unknown summary 'median'"),
    ([{}], ["Profit"], 3, TypeError, "a summary is a name"),
    ([{}], None, {"p": "Profit"}, TypeError, "expected an (output, summary) pair"),
    ([{}], None, {"error": ("Profit", "sum")}, ValueError, "other than 'error'"),
    ([{}], None, {}, ValueError, "names no column"),
])
def test_bad_requests_are_refused_before_any_scenario_runs(scenarios, outputs, summary, error, text):
    model = operating()
    before = model.compute(["Profit"])["Profit"]
    with pytest.raises(error) as refused:
        model.sweep(scenarios, outputs, summary=summary)
    assert text in str(refused.value)
    assert model.compute(["Profit"])["Profit"].tolist() == before.tolist()


def test_an_anonymous_or_foreign_output_is_refused():
    model = operating()
    with pytest.raises(ValueError, match="has no name in the model"):
        model.sweep([{}], [model["Revenue"] * 2])
    with pytest.raises(ValueError, match="belongs to another model"):
        model.sweep([{}], [operating()["Revenue"]])


@pytest.mark.parametrize("argument, value, error", [
    ("batch_size", 0, ValueError), ("batch_size", 2.5, ValueError),
    ("executor", object(), TypeError)])
def test_bad_run_options_are_refused(argument, value, error):
    with pytest.raises(error):
        operating().sweep([{}], ["Profit"], **{argument: value})


def test_progress_bar_on_request_and_off_by_default(capsys):
    model = operating()
    model.sweep([{"Volume": float(v)} for v in range(20)], ["Profit"])
    assert capsys.readouterr().err == ""
    model.sweep([{"Volume": float(v)} for v in range(20)], ["Profit"], progress=True)
    assert "20/20" in capsys.readouterr().err


def test_a_progress_bar_without_tqdm_names_the_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)
    with pytest.raises(ImportError, match=r"tuvex_finance\[distributed\]"):
        operating().sweep([{}], ["Profit"], progress=True)
    # Without a request, a missing tqdm only means no bar.
    assert len(operating().sweep([{}], ["Profit"])) == PERIODS


def _paths_with(bad: object) -> pd.DataFrame:
    """A column of price paths, one per scenario, with ``bad`` in scenario 'c'."""
    cells: list[object] = [PRICE * factor for factor in (0.9, 1.0, 1.1, 1.2)]
    cells[2] = bad
    return pd.DataFrame({"Price": cells}, index=["a", "b", "c", "d"])


huge = np.full(PERIODS, np.longdouble("1e4000")) if np.finfo(np.longdouble).max > 1e308 else None


@pytest.mark.parametrize("bad, error, text", [
    (PRICE[:-1], ValueError, "scenario 'c': 'Price': 11 values given but the model has 12 periods"),
    (np.ones(PERIODS, dtype=bool), TypeError, "scenario 'c': 'Price': values must be numbers, not booleans"),
    (np.ones((2, PERIODS // 2)), ValueError, "scenario 'c': 'Price': values must be one-dimensional, got shape (2, 6)"),
    (np.array(3.0), ValueError, "scenario 'c': 'Price': values must be one-dimensional, got shape ()"),
    (np.array(["cheap"] * PERIODS), TypeError, "scenario 'c': 'Price': values must be numbers, got an array of <U5"),
    (np.ma.masked_array(PRICE, mask=[False] * 11 + [True]), ValueError, "scenario 'c': 'Price': the masked array masks 1"),
    ("cheap", TypeError, "scenario 'c': 'Price': a value must be a number"),
    pytest.param(huge, OverflowError, "scenario 'c': 'Price': ", id="long-double-overflow",
                 marks=pytest.mark.skipif(huge is None, reason="long double is a double here")),
])
def test_a_bad_path_among_good_ones_is_refused_naming_its_scenario(bad, error, text):
    model = operating()
    before = model.compute(["Profit"])["Profit"]
    with pytest.raises(error) as refused:
        model.sweep(_paths_with(bad), summary={"p": ("Profit", "sum")})
    assert text in str(refused.value)
    assert model.compute(["Profit"])["Profit"].tolist() == before.tolist()


# Paths of float64 alone are read as bytes when each lies in one piece;
# otherwise (a column of a table, another byte order) number by number.
@pytest.mark.parametrize("layout", ["rows", "columns", "big-endian", "rows and a column"])
def test_paths_of_float64_in_any_layout_give_each_scenarios_what_if(layout):
    rng = np.random.default_rng(11)
    paths = rng.uniform(0.0, 20.0, (9, PERIODS))
    paths[3] = 0.0  # the margin divides by zero
    strided = np.asfortranarray(paths)  # its rows step over the other rows' values
    cells = {"rows": list(paths), "columns": list(strided), "big-endian": list(paths.astype(">f8")),
             "rows and a column": [*paths[:-1], strided[-1]]}[layout]
    table = pd.DataFrame({"Price": cells})
    found = operating().sweep(table, OUTPUTS, threads=2)
    assert sweep_values(found, len(cells), OUTPUTS) == what_if_values(
        operating(), [{"Price": row} for row in paths], OUTPUTS)


@pytest.mark.parametrize("build, outputs", [(operating, ["Profit", "Margin"]), (revolver, ["Debt", "Reported"])])
def test_a_column_of_paths_gives_each_scenarios_what_if(build, outputs):
    """Paths of mixed number types (and a zero price, which fails the
    margin), computed on the batch engine or solved, equal what-ifs bit
    for bit; the model keeps its own values."""
    model = build()
    name = "Price" if build is operating else "Draw"
    rng = np.random.default_rng(3)
    cells = [rng.uniform(0.0, 20.0, PERIODS) for _ in range(30)]
    cells[4] = np.arange(PERIODS, dtype=np.int32)
    cells[7] = np.zeros(PERIODS, dtype=np.float32)
    cells[9] = np.arange(PERIODS, dtype=np.uint64)
    table = pd.DataFrame({name: cells, "Scale" if build is revolver else "Volume": rng.uniform(1, 3, 30)})
    before = model.compute(outputs).to_frame()
    here = model.sweep(table, outputs, threads=2)
    found = sweep_values(here, len(cells), outputs)
    assert found == what_if_values(build(), table.to_dict("records"), outputs)
    pd.testing.assert_frame_equal(model.compute(outputs).to_frame(), before)
    # In batches on an executor's workers, the same bits.
    with concurrent.futures.ThreadPoolExecutor(2) as workers:
        pd.testing.assert_frame_equal(model.sweep(table, outputs, executor=workers, batch_size=7), here,
                                      check_exact=True)
