"""Workbooks written by Model.to_excel, recalculated by a real spreadsheet
engine (LibreOffice, headless): every cell of the calculation sheet must
come back as the model's own value.

All workbooks of this module are recalculated in one LibreOffice run. The
models are checked against an independent calculation first (numpy,
numpy-financial, a closed form), so that agreement with the model means
agreement with the right answer.
"""

from __future__ import annotations

import re
import zipfile
from pathlib import Path

import numpy as np
import numpy_financial as npf
import openpyxl
import pandas as pd
import pytest

import tuvex_finance as tf

from support import spreadsheet_engine

pytestmark = pytest.mark.skipif(spreadsheet_engine.soffice() is None, reason=spreadsheet_engine.UNAVAILABLE)

PRINCIPAL, LOAN_RATE, LOAN_MONTHS = 250_000.0, 0.054 / 12, 48
REVOLVER_RATE = 0.09 / 12
TOLERANCE = 1e-9
WRONG = -987_654.321


def annuity_loan() -> tf.Model:
    model = tf.Model(periods=pd.period_range("2026-01", periods=LOAN_MONTHS, freq="M"))
    rate = model.input("Rate", LOAN_RATE)
    payment = model.input("Payment", -npf.pmt(LOAN_RATE, LOAN_MONTHS, PRINCIPAL), unit="USD", temporal_type="Flow")
    balance = model.variable("Balance", unit="USD")
    interest = model.formula("Interest", balance.prev(default=PRINCIPAL) * rate, unit="USD", temporal_type="Flow")
    model.roll_forward(balance, opening=PRINCIPAL, inflows=[interest], outflows=[payment])
    model.formula("Repayment", payment - interest, unit="USD", temporal_type="Flow")
    return model


def funding_need() -> np.ndarray:
    return np.random.default_rng(25).normal(20_000.0, 30_000.0, 24)


def revolver_on_average_balance() -> tf.Model:
    """A revolver that funds each month's need and its own interest, charged
    on the average of the opening and closing balance: the balance appears
    on both sides of its own equation."""
    model = tf.Model(periods=24)
    need = model.input("Funding need", funding_need(), unit="USD", temporal_type="Flow")
    rate = model.input("Revolver rate", REVOLVER_RATE)
    revolver = model.variable("Revolver", unit="USD")
    interest = model.formula("Interest", (revolver.prev(default=0.0) + revolver) * 0.5 * rate, unit="USD")
    model.equal(revolver, revolver.prev(default=0.0) + need + interest, name="revolver balance")
    return model


REVOLVER_EDIT = {"Revolver rate": np.full(24, 0.015), "Funding need": np.arange(24) * 1_000.0 - 5_000.0}


def edited_main_model(example) -> tuple[tf.Model, dict[str, np.ndarray]]:
    model = example.build_model()
    # Numbers a user would type (openpyxl, the editor here, keeps 16 digits).
    growth = np.round(np.linspace(0.03, 0.0, len(example.MONTHS)), 6)
    return model, {"Revenue growth": growth, "Minimum cash": np.full(len(example.MONTHS), 80_000.0)}


@pytest.fixture(scope="module")
def models(example):
    return {"main": example.build_model(), "loan": annuity_loan(), "revolver": revolver_on_average_balance()}


@pytest.fixture(scope="module")
def workbooks(models, example, tmp_path_factory):
    """Every workbook of the module, written and then recalculated in one
    LibreOffice run: the models', one with deliberately wrong cached
    values, and the main model's with inputs edited in the workbook."""
    directory = tmp_path_factory.mktemp("workbooks")
    written = {}
    for name, model in models.items():
        written[name] = directory / f"{name}.xlsx"
        model.to_excel(written[name])
    written["wrong_cache"] = directory / "wrong_cache.xlsx"
    _with_cached_values(written["loan"], written["wrong_cache"], WRONG)
    edited_model, changes = edited_main_model(example)
    written["edited"] = directory / "edited.xlsx"
    edited_model.to_excel(written["edited"])
    _edit_inputs(written["edited"], changes)
    written["edited_revolver"] = directory / "edited_revolver.xlsx"
    revolver_on_average_balance().to_excel(written["edited_revolver"])
    _edit_inputs(written["edited_revolver"], REVOLVER_EDIT)
    recalculated = spreadsheet_engine.recalculate(list(written.values()), directory)
    return {name: (path, recalculated[path]) for name, path in written.items()}


def _with_cached_values(source: Path, target: Path, value: float) -> None:
    """A copy of ``source`` whose formula cells claim ``value`` as their
    computed value: a spreadsheet that did not recalculate would show it."""
    with zipfile.ZipFile(source) as original, zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as copy:
        for item in original.infolist():
            data = original.read(item.filename)
            if item.filename.startswith("xl/worksheets/"):
                data = re.sub(rb"(</f>)<v\s*/>", rb"\1<v>" + repr(value).encode() + rb"</v>", data)
            copy.writestr(item, data)


def _edit_inputs(path: Path, changes: dict[str, np.ndarray]) -> None:
    """Change input rows as a user would in a spreadsheet program."""
    workbook = openpyxl.load_workbook(path)
    sheet = workbook["Inputs"]
    for row in sheet.iter_rows(min_row=2):
        if row[0].value in changes:
            for cell, value in zip(row[4:], changes[row[0].value]):
                cell.value = float(value)
    workbook.save(path)


def assert_sheet_matches(model: tf.Model, recalculated: Path) -> None:
    """Every row of the calculation sheet against the model: to 1e-9 of the
    cell's value, or for a value near zero of its row's largest, and check
    rows (residuals, zero when a constraint holds) to 1e-9 of the model's
    largest amount."""
    rows = spreadsheet_engine.sheet_rows(recalculated, "Calculation")
    results = model.compute(model.names)  # the residuals' check rows too
    scale = max(float(np.max(np.abs(values))) for values in results.values())
    assert set(rows) == {name for name in model.names if name not in model.inputs}
    for name, cells in rows.items():
        assert all(isinstance(cell, (int, float)) and not isinstance(cell, bool) for cell in cells), (name, cells)
        sheet = np.array(cells, dtype=float)
        expected = results[name]
        if name.startswith("residual_for_"):
            np.testing.assert_allclose(sheet, expected, rtol=0, atol=TOLERANCE * scale, err_msg=name)
        else:
            row_scale = float(np.max(np.abs(expected))) or 1.0
            gap = np.abs(sheet - expected)
            assert np.all(gap <= TOLERANCE * np.maximum(np.abs(expected), row_scale * 1e-3)), (name, gap.max())


def test_the_engine_recalculates_rather_than_reading_cached_values(workbooks, models):
    written, recalculated = workbooks["wrong_cache"]
    claimed = spreadsheet_engine.sheet_rows(written, "Calculation")
    assert claimed["Interest"][0] == WRONG
    assert_sheet_matches(models["loan"], recalculated)


@pytest.mark.parametrize("name", ["main", "loan", "revolver"])
def test_written_formulas_carry_no_cached_values(workbooks, name):
    written, _ = workbooks[name]
    with zipfile.ZipFile(written) as archive:
        sheets = [archive.read(item) for item in archive.namelist() if item.startswith("xl/worksheets/")]
    formulas = sum(sheet.count(b"<f>") for sheet in sheets)
    assert formulas > 0
    assert not any(re.search(rb"</f><v>[^<]", sheet) for sheet in sheets)


def test_main_model_recalculates_to_its_solution(workbooks, models, example):
    assert_sheet_matches(models["main"], workbooks["main"][1])
    rows = spreadsheet_engine.sheet_rows(workbooks["main"][1], "Calculation")
    # The spreadsheet's own balance sheet ties, and cash sits at its minimum.
    assets = np.add.reduce([np.array(rows[name], dtype=float) for name in ("Cash", "Working capital", "PP&E")])
    gap = assets - np.array(rows["Revolver"], dtype=float) - np.array(rows["Equity"], dtype=float)
    assert np.max(np.abs(gap)) < 1e-6
    np.testing.assert_allclose(np.array(rows["Cash"], dtype=float), example.OPENING_CASH, rtol=1e-9)


def test_annuity_loan_recalculates_to_the_closed_form(workbooks, models):
    results = models["loan"].compute()
    months = np.arange(1, LOAN_MONTHS + 1)
    np.testing.assert_allclose(results["Interest"], -npf.ipmt(LOAN_RATE, months, LOAN_MONTHS, PRINCIPAL), rtol=1e-9)
    assert abs(results["Balance"][-1]) < 1e-6
    assert_sheet_matches(models["loan"], workbooks["loan"][1])


def test_revolver_on_its_average_balance_converges_by_iteration(workbooks, models):
    model = models["revolver"]
    need, half = funding_need(), REVOLVER_RATE / 2
    expected, previous = [], 0.0
    for month_need in need:
        previous = (previous * (1 + half) + month_need) / (1 - half)
        expected.append(previous)
    np.testing.assert_allclose(model.compute()["Revolver"], expected, rtol=1e-9)
    written, recalculated = workbooks["revolver"]
    workbook = openpyxl.load_workbook(written)
    assert workbook.calculation.iterate
    assert workbook["Notes"]["A1"].value == "Note"
    assert_sheet_matches(model, recalculated)


def test_inputs_edited_in_the_workbook_give_set_inputs_results(workbooks, example):
    written, recalculated = workbooks["edited"]
    read_back, changes = edited_main_model(example)
    read_back.read_excel_inputs(written)
    expected = example.build_model()
    expected.set_inputs(changes)
    for name, values in expected.compute().items():
        np.testing.assert_array_equal(read_back.compute()[name], values, err_msg=name)
    # The revolver's row holds the values solved for the inputs as written,
    # so in the edited workbook the check row of its rule shows the break.
    residual = np.array(spreadsheet_engine.sheet_rows(recalculated, "Calculation")["residual_for_revolver draws and repays"],
                        dtype=float)
    assert np.max(np.abs(residual)) > 1_000.0


def test_a_workbook_of_formulas_recalculates_edited_inputs_as_set_inputs_does(workbooks):
    written, recalculated = workbooks["edited_revolver"]
    read_back = revolver_on_average_balance()
    read_back.read_excel_inputs(written)
    expected = revolver_on_average_balance()
    expected.set_inputs(REVOLVER_EDIT)
    for name, values in expected.compute().items():
        np.testing.assert_array_equal(read_back.compute()[name], values, err_msg=name)
    assert_sheet_matches(expected, recalculated)


def test_inputs_resaved_by_the_spreadsheet_read_back_unchanged(workbooks, example):
    """LibreOffice saves numbers with 15 significant digits; inputs nobody
    edited keep the model's own doubles."""
    model = example.build_model()
    before = model.compute()
    model.read_excel_inputs(workbooks["main"][1])
    for name, values in model.compute().items():
        np.testing.assert_array_equal(values, before[name], err_msg=name)


def function_library_model() -> tf.Model:
    """Every operation beyond arithmetic and prev, on numbers a spreadsheet
    must take as its own functions: MAX, MIN, IF, comparisons, ABS, ^ and
    references to later columns."""
    periods = 12
    model = tf.Model(periods=pd.period_range("2027-01", periods=periods, freq="M"))
    rng = np.random.default_rng(22)
    profit = model.input("Profit", rng.normal(50.0, 120.0, periods), unit="USD", temporal_type="Flow")
    rate = model.input("Tax rate", 0.25)
    service = model.input("Debt service", rng.uniform(20.0, 40.0, periods), unit="USD", temporal_type="Flow")
    model.formula("Tax", tf.where(profit > 0, profit * rate, 0.0), unit="USD", temporal_type="Flow")
    model.formula("Loss", tf.minimum(profit, 0.0), unit="USD", temporal_type="Flow")
    model.formula("Capped profit", tf.clip(profit, -50.0, 100.0), unit="USD", temporal_type="Flow")
    model.formula("Size", abs(profit), unit="USD", temporal_type="Flow")
    model.formula("Reserve", service.next(default=0.0), unit="USD", temporal_type="Flow")
    model.formula("Two ahead", service.next(lag=2, default=service), unit="USD", temporal_type="Flow")
    model.formula("Growth factor", (1.0 + rate) ** 3)
    model.formula("Covenant met", tf.maximum(profit >= service, tf.ne(profit, service)) * (service <= 35.0))
    model.formula("Flat", tf.eq(service, service) + (profit < 0.0))
    return model


def test_function_library_operations_recalculate_as_spreadsheet_functions(tmp_path):
    model = function_library_model()
    results = model.compute()
    profit = np.asarray(results["Profit"])
    service = np.asarray(results["Debt service"])
    np.testing.assert_allclose(results["Tax"], np.where(profit > 0, profit * 0.25, 0.0), rtol=1e-15)
    np.testing.assert_array_equal(results["Reserve"], np.append(service[1:], 0.0))
    np.testing.assert_array_equal(results["Two ahead"], np.append(service[2:], service[-2:]))
    np.testing.assert_array_equal(results["Capped profit"], np.clip(profit, -50.0, 100.0))
    written = tmp_path / "functions.xlsx"
    model.to_excel(written)
    recalculated = spreadsheet_engine.recalculate([written], tmp_path)
    assert_sheet_matches(model, recalculated[written])
