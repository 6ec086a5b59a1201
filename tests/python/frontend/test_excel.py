"""Model.to_excel's layout, formulas and numbers, and read_excel_inputs'
checks, read with openpyxl (the recalculation by a spreadsheet engine is
tested in test_excel_recalculated.py)."""

from __future__ import annotations

import numpy as np
import openpyxl
import pandas as pd
import pytest

import tuvex_finance as tf
from tuvex_finance._excel_formulas import ExpressionNode, cell_formula


@pytest.fixture
def price_volume(tmp_path):
    model = tf.Model(periods=pd.period_range("2026-01", periods=3, freq="M"))
    # 0.1 + 0.2 needs 17 significant digits to read back as itself.
    price = model.input("Price", [10.0, 0.1 + 0.2, 1 / 3], unit="USD/item", temporal_type="Flow")
    volume = model.input("Volume", 5, unit="item", temporal_type="Flow")
    cost = model.input("Cost", 3.0, unit="USD", temporal_type="Flow")
    revenue = model.formula("Revenue", price * volume, unit="USD", temporal_type="Flow")
    model.formula("Profit", revenue - cost, unit="USD", temporal_type="Flow")
    path = tmp_path / "model.xlsx"
    model.to_excel(path)
    return model, path


def test_layout_names_labels_units_and_frozen_panes(price_volume):
    model, path = price_volume
    workbook = openpyxl.load_workbook(path)
    assert workbook.sheetnames == ["Inputs", "Calculation", "Notes"]
    for title in ("Inputs", "Calculation"):
        sheet = workbook[title]
        assert [cell.value for cell in sheet[1]] == ["Name", "Unit", "Type", "Row", "2026-01", "2026-02", "2026-03"]
        assert sheet.freeze_panes == "E2"
    inputs = workbook["Inputs"]
    assert [row[0].value for row in inputs.iter_rows(min_row=2)] == model.inputs
    assert [inputs["B2"].value, inputs["C2"].value] == ["USD/item", "Flow"]
    calculation = workbook["Calculation"]
    assert [row[0].value for row in calculation.iter_rows(min_row=2)] == ["Revenue", "Profit"]
    assert calculation["E3"].number_format == "#,##0.00"
    assert workbook.defined_names["Price"].attr_text == "Inputs!$E$2:$G$2"


def test_numbers_read_back_bit_for_bit(price_volume):
    model, path = price_volume
    sheet = openpyxl.load_workbook(path)["Inputs"]
    read = [cell.value for cell in sheet[2][4:]]
    assert np.array(read).tobytes() == model.value("Price").tobytes()


def test_formulas_reference_the_cells_they_read(price_volume):
    _, path = price_volume
    sheet = openpyxl.load_workbook(path)["Calculation"]
    assert [sheet["E2"].value, sheet["F2"].value] == ["=Inputs!E2*Inputs!E3", "=Inputs!F2*Inputs!F3"]
    assert sheet["G3"].value == "=G2-Inputs!G4"


def _prev_model():
    model = tf.Model(periods=4)
    a = model.input("A", [1.0, 2.0, 3.0, 4.0])
    b = model.input("B", 2.0)
    c = model.input("C", -3.5)
    return model, a, b, c


@pytest.mark.parametrize("build, first, last", [
    (lambda a, b, c: a - (b - c), "=Inputs!E2-(Inputs!E3-Inputs!E4)", "=Inputs!H2-(Inputs!H3-Inputs!H4)"),
    (lambda a, b, c: (a + b) * c, "=(Inputs!E2+Inputs!E3)*Inputs!E4", "=(Inputs!H2+Inputs!H3)*Inputs!H4"),
    (lambda a, b, c: a + (b + c), "=Inputs!E2+(Inputs!E3+Inputs!E4)", "=Inputs!H2+(Inputs!H3+Inputs!H4)"),
    (lambda a, b, c: a / (b * c), "=Inputs!E2/(Inputs!E3*Inputs!E4)", "=Inputs!H2/(Inputs!H3*Inputs!H4)"),
    (lambda a, b, c: a * b / c, "=Inputs!E2*Inputs!E3/Inputs!E4", "=Inputs!H2*Inputs!H3/Inputs!H4"),
    (lambda a, b, c: a * -2.5 + 1e-20, "=Inputs!E2*(-2.5)+1E-20", "=Inputs!H2*(-2.5)+1E-20"),
    # A previous value: the default before the first period, then the
    # column `lag` to the left, with anonymous parts shifted whole.
    (lambda a, b, c: (a + b).prev(2, default=c * 2), "=Inputs!E4*2", "=Inputs!F2+Inputs!F3"),
    (lambda a, b, c: a - a.prev(), "=Inputs!E2-0", "=Inputs!H2-Inputs!G2"),
])
def test_anonymous_parts_are_inlined_with_their_parentheses(tmp_path, build, first, last):
    model, a, b, c = _prev_model()
    model.formula("X", build(a, b, c))
    model.to_excel(tmp_path / "x.xlsx")
    sheet = openpyxl.load_workbook(tmp_path / "x.xlsx")["Calculation"]
    assert [sheet["E2"].value, sheet["H2"].value] == [first, last]


@pytest.mark.parametrize("op, parents, lag, expected", [
    ("maximum", (0, 1), 0, "=MAX(A1,B1)"),
    ("minimum", (0, 1), 0, "=MIN(A1,B1)"),
    ("greater", (0, 1), 0, "=IF(A1>B1,1,0)"),
    ("not_equal", (0, 1), 0, "=IF(A1<>B1,1,0)"),
    ("abs", (0,), 0, "=ABS(A1)"),
    ("power", (0, 1), 0, "=A1^B1"),
    ("select", (0, 1, 2), 0, "=IF(A1<>0,B1,C1)"),
    ("next", (0, 1), 1, "=A2"),
])
def test_operations_have_spreadsheet_functions(op, parents, lag, expected):
    """The writer's table by the front end's operation names, on records
    (the operations beyond + - * / and prev come with the function
    library); A/B/C are rows 0-2, and a period is a row number here."""
    nodes = [ExpressionNode("input", (), 0, None)] * 3 + [ExpressionNode(op, parents, lag, None)]

    def reference(node: int, column: int) -> str | None:
        return f"{'ABC'[node]}{column + 1}" if node < 3 else None

    assert cell_formula(nodes, 3, 0, 4, reference) == expected


def test_next_value_past_the_last_period_takes_the_default():
    nodes = [ExpressionNode("input", (), 0, None), ExpressionNode("constant", (), 0, np.array([7.0, 7.0])),
             ExpressionNode("next", (0, 1), 1, None)]
    assert cell_formula(nodes, 2, 1, 2, lambda node, column: f"A{column + 1}" if node == 0 else None) == "=7"


def test_notes_say_how_each_constraint_was_written(tmp_path):
    model = tf.Model(periods=3)
    need = model.input("Need", [10.0, 20.0, 5.0])
    balance = model.roll_forward("Balance", opening=100.0, inflows=[need])
    target = model.variable("Target")
    model.equal(target * 2.0, balance, name="double")
    model.to_excel(tmp_path / "n.xlsx")
    workbook = openpyxl.load_workbook(tmp_path / "n.xlsx")
    notes = {row[0].value: row[1].value for row in workbook["Notes"].iter_rows(min_row=2)}
    assert "roll-forward" in notes["Constraint residual_for_Balance roll-forward"]
    assert notes["Constraint residual_for_double"].startswith("solved by the model")
    assert notes["Validation"].startswith("valid")
    rows = {row[0].value: row[3].value for row in workbook["Calculation"].iter_rows(min_row=2)}
    assert rows["Target"] == "solved (values)" and rows["residual_for_double"] == "check (residual)"
    solved = next(row for row in workbook["Calculation"].iter_rows(min_row=2) if row[0].value == "Target")
    np.testing.assert_array_equal([cell.value for cell in solved[4:]], model.value("Target"))


def test_outputs_keep_the_rows_they_read(tmp_path):
    model = tf.Model(periods=2)
    a = model.input("A", 1.0)
    b = model.formula("B", a * 2.0)
    model.formula("C", b + 1.0)
    model.formula("Unrelated", a - 1.0)
    model.to_excel(tmp_path / "o.xlsx", outputs=["C"])
    sheet = openpyxl.load_workbook(tmp_path / "o.xlsx")["Calculation"]
    assert [row[0].value for row in sheet.iter_rows(min_row=2)] == ["B", "C"]


def test_a_name_that_looks_like_a_formula_stays_text(tmp_path):
    model = tf.Model(periods=1)
    model.input("=HYPERLINK(\"x\")", 1.0)
    model.to_excel(tmp_path / "t.xlsx")
    cell = openpyxl.load_workbook(tmp_path / "t.xlsx")["Inputs"]["A2"]
    assert cell.data_type == "s" and cell.value == "=HYPERLINK(\"x\")"


def test_a_value_a_spreadsheet_cannot_hold_is_refused_before_writing(tmp_path):
    model = tf.Model(periods=2)
    model.input("Gap", [1.0, float("nan")])
    path = tmp_path / "nan.xlsx"
    with pytest.raises(ValueError, match=r"'Gap' is nan in period 1"):
        model.to_excel(path)
    assert list(tmp_path.iterdir()) == []


@pytest.fixture
def edited(price_volume):
    """The workbook's inputs with a function that sets one cell and saves."""
    model, path = price_volume
    def edit(row: int, column: int, value: object, *, name: str | None = None) -> None:
        workbook = openpyxl.load_workbook(path)
        sheet = workbook["Inputs"]
        sheet.cell(row=row, column=column).value = value
        if name is not None:
            sheet.cell(row=row, column=1).value = name
        workbook.save(path)
    return model, path, edit


def test_read_inputs_sets_an_edited_value(edited):
    model, path, edit = edited
    edit(3, 6, 7.0)
    model.read_excel_inputs(path)
    np.testing.assert_array_equal(model.value("Volume"), [5.0, 7.0, 5.0])
    np.testing.assert_array_equal(model.value("Revenue"), model.value("Price") * [5.0, 7.0, 5.0])
    # Price, re-saved with 16 digits by the editing library, kept its own doubles.
    assert model.value("Price")[1] == 0.1 + 0.2


@pytest.mark.parametrize("row, column, value, name, error, message", [
    (3, 6, 7.0, "Volumes", KeyError, "no node named 'Volumes'; did you mean 'Volume'"),
    (3, 8, 7.0, None, ValueError, "Volume"),
    (3, 6, None, None, ValueError, "'Volume' in period 2026-02 is empty"),
    (3, 6, "many", None, ValueError, "'Volume' in period 2026-02 is 'many', not a number"),
    (3, 6, 7.0, "Revenue", ValueError, "not an input"),
    (1, 5, "2025-12", None, ValueError, "headed '2025-12' where the model has '2026-01'"),
])
def test_read_inputs_refuses_bad_sheets_and_changes_nothing(edited, row, column, value, name, error, message):
    model, path, edit = edited
    edit(2, 5, 99.0)  # a good change that must not be applied either
    edit(row, column, value, name=name)
    before = {name: model.value(name).copy() for name in model.inputs}
    with pytest.raises(error, match=message):
        model.read_excel_inputs(path)
    for input_name, values in before.items():
        np.testing.assert_array_equal(model.value(input_name), values)


@pytest.mark.parametrize("slope, iterative", [(0.5, True), (2.0, False)])
def test_a_circular_formula_is_written_only_when_iteration_reaches_the_solution(tmp_path, slope, iterative):
    """x = slope * x + 1 iterates from zero to the model's x only for a
    slope below one; otherwise x keeps the solved values and a check row."""
    model = tf.Model(periods=3)
    one = model.input("One", 1.0)
    x = model.variable("X")
    model.equal(x, x * slope + one, name="fixed point")
    np.testing.assert_allclose(model.value("X"), 1.0 / (1.0 - slope))
    model.to_excel(tmp_path / "c.xlsx")
    workbook = openpyxl.load_workbook(tmp_path / "c.xlsx")
    rows = {row[0].value: row for row in workbook["Calculation"].iter_rows(min_row=2)}
    notes = {row[0].value: row[1].value for row in workbook["Notes"].iter_rows(min_row=2)}
    assert bool(workbook.calculation.iterate) is iterative
    if iterative:
        assert rows["X"][3].value == "circular (iterative)" and rows["X"][4].value == "=E2*0.5+Inputs!E2"
        assert "iterative calculation" in notes["Constraint residual_for_fixed point"]
    else:
        assert rows["X"][3].value == "solved (values)"
        assert "would not iterate" in notes["Iterative calculation"]
        assert notes["Constraint residual_for_fixed point"].startswith("solved by the model")


def test_a_file_that_is_not_a_workbook_is_refused(tmp_path):
    model = tf.Model(periods=1)
    model.input("A", 1.0)
    (tmp_path / "bad.xlsx").write_bytes(b"not a zip")
    with pytest.raises(ValueError, match="is not a workbook"):
        model.read_excel_inputs(tmp_path / "bad.xlsx")


def test_defined_names_are_valid_and_distinct(tmp_path):
    model = tf.Model(periods=1)
    for name in ("Tax rate", "Tax_rate", "TAX2025", "2x", "PP&E", "R"):
        model.input(name, 1.0)
    model.to_excel(tmp_path / "d.xlsx")
    names = {name: value.attr_text for name, value in openpyxl.load_workbook(tmp_path / "d.xlsx").defined_names.items()}
    assert names == {"Tax_rate": "Inputs!$E$2:$E$2", "Tax_rate_2": "Inputs!$E$3:$E$3",
                     "_TAX2025": "Inputs!$E$4:$E$4", "_2x": "Inputs!$E$5:$E$5", "PP_E": "Inputs!$E$6:$E$6",
                     "_R": "Inputs!$E$7:$E$7"}


def test_a_long_chain_of_unnamed_parts_is_refused_with_advice(tmp_path):
    model = tf.Model(periods=1)
    a = model.input("A", 1.0)
    total = a
    for _ in range(1_500):
        total = total + a
    model.formula("Total", total)
    with pytest.raises(ValueError, match="name some of its parts with model.formula"):
        model.to_excel(tmp_path / "long.xlsx")
    assert list(tmp_path.iterdir()) == []


def test_numbered_periods_read_back_when_their_headers_became_numbers(tmp_path):
    model = tf.Model(periods=3)
    model.input("A", [1.0, 2.0, 3.0])
    path = tmp_path / "n.xlsx"
    model.to_excel(path)
    workbook = openpyxl.load_workbook(path)
    sheet = workbook["Inputs"]
    for column, label in zip((5, 6, 7), (0.0, 1, 2)):
        sheet.cell(row=1, column=column).value = label
    sheet["F2"] = 20.0
    workbook.save(path)
    model.read_excel_inputs(path)
    np.testing.assert_array_equal(model.value("A"), [1.0, 20.0, 3.0])
