"""Models out to spreadsheets with live formulas, and edited inputs back in.

:meth:`Model.to_excel` writes a workbook of three sheets:

- **Inputs**: one row per input, its values in one column per period;
  every input's row is also a defined name (``Revenue_growth``).
- **Calculation**: one row per named formula, solver variable and
  constraint, in creation order, each cell a formula over the cells it
  reads (see :mod:`tuvex_finance._excel_plan` for what each constraint
  becomes).
- **Notes**: the model, its periods, how each constraint was written, the
  validation result and the iteration settings.

Every sheet of rows has the same columns: Name (the node's name exactly),
Unit, Type (stock or flow), Row (what the row is), then one column per
period headed by ``str`` of its label. Numbers are written so that they
read back as the same doubles, and formulas carry no cached values, so a
spreadsheet computes every cell itself when it opens the file.

Writing and reading need openpyxl, the optional ``excel`` extra. It was
chosen over a write-only library because reading the inputs back needs a
reader too: one dependency does both, and it is the engine pandas uses
for ``to_excel`` already.
"""

from __future__ import annotations

import math
import os
import re
import tempfile
import zipfile
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np

from tuvex_finance._excel_formulas import ExpressionNode, FormulaTooLongError, cell_formula, number_text
from tuvex_finance._excel_iteration import reaches_solution
from tuvex_finance._excel_plan import CASE_TEXT, GraphView, Plan, Row, make_plan
from tuvex_finance.errors import ValidationError
from tuvex_finance.periods import Series

if TYPE_CHECKING:
    from tuvex_finance.model import Model
    from tuvex_finance.node import Node

EXCEL_EXTRA_HINT = ("writing and reading workbooks needs openpyxl, which tuvex_finance installs as its "
                    "optional 'excel' extra: pip install 'tuvex_finance[excel]' (or pip install openpyxl)")

INPUTS_SHEET = "Inputs"
CALCULATION_SHEET = "Calculation"
NOTES_SHEET = "Notes"
LABEL_HEADERS = ("Name", "Unit", "Type", "Row")
FIRST_PERIOD_COLUMN = len(LABEL_HEADERS) + 1
"""The column (1-based) of the first period on every sheet of rows."""

MAX_COLUMNS, MAX_ROWS = 16_384, 1_048_576
"""The largest sheet a spreadsheet opens."""

ITERATION_COUNT = 1_000
"""The most iterations a spreadsheet allows (LibreOffice's limit; Excel's
is higher): a contraction as weak as interest on an average balance
converges in a handful."""

AGREEMENT = 1e-10
"""How close an iterative calculation must come to the model's values
(relative) to be written as one."""

_ROW_LABELS: dict[str, str] = {
    "formula": "formula", "roll-forward": "balance (roll-forward)", "circular": "circular (iterative)",
    "solved": "solved (values)", "check": "check (residual)",
}
# A spreadsheet refuses these characters in a cell's text.
_ILLEGAL_TEXT = re.compile(r"[\x00-\x08\x0b\x0c\x0e-\x1f]")
_CELL_LIKE_NAME = re.compile(r"^([A-Za-z]{1,3}[0-9]+|[RrCc]|[Rr][0-9]*[Cc][0-9]*)$")


# ----------------------------------------------------------------------
# The one place that reads the model's structure


@dataclass(frozen=True)
class _ModelStructure:
    view: GraphView
    units: Sequence[str | None]
    temporal_types: Sequence[str | None]
    handles: dict[int, Node]
    """The named nodes' handles by id, to compute them with."""
    outputs: list[int] | None


def _model_structure(model: Model, outputs: Iterable[str | Node] | None) -> _ModelStructure:
    """The model's nodes as records, and the ids of ``outputs`` (checked as
    every method that takes outputs checks them): the only function here
    that reads the model's internals."""
    graph, computation = model._graph, model._computation
    with graph.lock:
        chosen = None if outputs is None else [node._id for node in graph.outputs(outputs)]
        graph.name_anonymous()
        nodes = list(graph.nodes)
        named = [node._id for node in graph.named_nodes()]
        records = [ExpressionNode(node._op, node._parents, node._lag,
                                  computation.model_values(node) if node._op in ("constant", "input") else None)
                   for node in nodes]
    view = GraphView(records, [node._name for node in nodes], [node.kind for node in nodes], named,
                     model.periods)
    return _ModelStructure(view, [node._unit for node in nodes], [node._temporal_type for node in nodes],
                           {node_id: nodes[node_id] for node_id in named}, chosen)


# ----------------------------------------------------------------------
# Writing


def write_workbook(model: Model, path: str | Path, outputs: Iterable[str | Node] | None = None) -> None:
    """Write ``model`` to the workbook ``path`` (see :meth:`Model.to_excel`).
    Everything is checked and computed before the file is touched, and the
    file is replaced in one step: a failure leaves no partial workbook."""
    openpyxl = _openpyxl()
    structure = _model_structure(model, outputs)
    view = structure.view
    plan = make_plan(view, structure.outputs)
    labels = [str(label) for label in model.index]
    inputs = [node for node in view.named if view.kinds[node] == "input"]
    _check_size(labels, inputs, plan.rows)
    _check_texts(structure, labels, inputs, plan.rows)
    results = model.compute([structure.handles[row.node] for row in plan.rows]) if plan.rows else {}
    values = {row.node: results[view.names[row.node]] for row in plan.rows if view.names[row.node] in results}
    for node in inputs:
        _check_finite(view.names[node], view.nodes[node].values, labels)
    for row in plan.rows:
        if row.kind == "solved":
            _check_finite(view.names[row.node], values.get(row.node), labels)
    if plan.circular and not reaches_solution(
            view.nodes, view.kinds, plan.definitions(), plan.circular, values, view.periods,
            _iteration_delta(plan, values), ITERATION_COUNT, AGREEMENT):
        plan = plan.without_iteration()
    validation = _validation_text(model)

    layout = _Layout(openpyxl, inputs, plan.rows, len(labels))
    # The formulas first: a refusal (a formula too long for a cell) comes
    # before anything is written.
    formulas = {row.node: _row_formulas(view, row, view.periods, layout.reference) for row in plan.rows
                if row.kind != "solved"}
    workbook = openpyxl.Workbook(write_only=True)
    inputs_sheet = _sheet(workbook, INPUTS_SHEET, view, inputs, labels)
    for node in inputs:
        series = view.nodes[node].values
        assert series is not None
        inputs_sheet.append(_labels(inputs_sheet, view, structure, node, "input")
                            + _numbers(inputs_sheet, series, structure.units[node]))
    taken: set[str] = set()
    for node in inputs:
        name = _defined_name(view.names[node], taken)
        workbook.defined_names[name] = openpyxl.workbook.defined_name.DefinedName(
            name, attr_text=layout.input_range(node))
    calculation = _sheet(workbook, CALCULATION_SHEET, view, [row.node for row in plan.rows], labels)
    for row in plan.rows:
        cells = _labels(calculation, view, structure, row.node, _ROW_LABELS[row.kind])
        if row.kind == "solved":
            cells += _numbers(calculation, values[row.node], structure.units[row.node])
        else:
            cells += _formula_cells(calculation, formulas[row.node], structure.units[row.node])
        calculation.append(cells)

    delta = _iteration_delta(plan, values)
    properties = openpyxl.workbook.properties.CalcProperties
    workbook.calculation = properties(iterate=True, iterateCount=ITERATION_COUNT, iterateDelta=delta,
                                      fullCalcOnLoad=True) if plan.circular else properties(fullCalcOnLoad=True)
    _notes(workbook, model, view, plan, labels, validation, delta)
    _save_atomically(workbook, Path(path))


class _Layout:
    """Where each node's row is: inputs on the Inputs sheet, everything
    else on the Calculation sheet, in their order, under one header row."""

    def __init__(self, openpyxl: Any, inputs: Sequence[int], rows: Sequence[Row], periods: int) -> None:
        self._inputs = {node: index + 2 for index, node in enumerate(inputs)}
        self._calculation = {row.node: index + 2 for index, row in enumerate(rows)}
        self._letters = [openpyxl.utils.get_column_letter(FIRST_PERIOD_COLUMN + column)
                         for column in range(periods)]

    def reference(self, node: int, column: int) -> str | None:
        """The cell of ``node`` in period ``column``, or None for a node
        without a row (an unnamed part, written out where it is used)."""
        row = self._calculation.get(node)
        if row is not None:
            return f"{self._letters[column]}{row}"
        row = self._inputs.get(node)
        if row is not None:
            return f"{INPUTS_SHEET}!{self._letters[column]}{row}"
        return None

    def input_range(self, node: int) -> str:
        row = self._inputs[node]
        return f"{INPUTS_SHEET}!${self._letters[0]}${row}:${self._letters[-1]}${row}"


def _check_size(labels: Sequence[str], inputs: Sequence[int], rows: Sequence[Row]) -> None:
    if len(labels) + len(LABEL_HEADERS) > MAX_COLUMNS:
        raise ValueError(f"a sheet holds {MAX_COLUMNS - len(LABEL_HEADERS):,} periods at most, "
                         f"and the model has {len(labels):,}")
    if max(len(inputs), len(rows)) + 1 > MAX_ROWS:
        raise ValueError(f"a sheet holds {MAX_ROWS - 1:,} rows at most, and the model needs "
                         f"{max(len(inputs), len(rows)):,}")


def _row_formulas(view: GraphView, row: Row, periods: int, reference: Any) -> list[str]:
    source = row.source
    if source != row.node and (reference(source, 0) is not None or view.nodes[source].values is not None):
        # A variable stated equal to a named node or a constant.
        constant = view.nodes[source].values
        if constant is not None and reference(source, 0) is None:
            return ["=" + number_text(float(value)) for value in constant]
        return ["=" + reference(source, column) for column in range(periods)]
    try:
        return [cell_formula(view.nodes, source, column, periods, reference) for column in range(periods)]
    except FormulaTooLongError as too_long:
        raise ValueError(
            f"the formula of '{view.names[row.node]}' is {too_long.args[0]:,} characters long once its "
            f"unnamed parts are written out, more than a spreadsheet cell holds; name some of its parts "
            f"with model.formula so that they get rows of their own") from None


def _sheet(workbook: Any, title: str, view: GraphView, nodes: Sequence[int], labels: Sequence[str]) -> Any:
    sheet = workbook.create_sheet(title)
    widest = max((len(view.names[node]) for node in nodes), default=4)
    sheet.column_dimensions["A"].width = min(max(widest, 4) + 2, 60)
    sheet.column_dimensions["D"].width = 22
    sheet.freeze_panes = _coordinate(2, FIRST_PERIOD_COLUMN)
    sheet.append([_text(sheet, header) for header in (*LABEL_HEADERS, *labels)])
    return sheet


def _coordinate(row: int, column: int) -> str:
    from openpyxl.utils import get_column_letter
    return f"{get_column_letter(column)}{row}"


def _text(sheet: Any, text: str) -> Any:
    """A cell that holds ``text`` as text, even when it starts with "=" (a
    node named "=A1" must not become a formula)."""
    from openpyxl.cell import WriteOnlyCell
    cell = WriteOnlyCell(sheet)
    cell.value = text
    cell.data_type = "s"
    return cell


def _labels(sheet: Any, view: GraphView, structure: _ModelStructure, node: int, kind: str) -> list[Any]:
    unit, temporal_type = structure.units[node], structure.temporal_types[node]
    return [_text(sheet, view.names[node]), None if unit is None else _text(sheet, unit),
            None if temporal_type is None else _text(sheet, temporal_type), _text(sheet, kind)]


def _numbers(sheet: Any, values: Series, unit: str | None) -> list[Any]:
    from openpyxl.cell import WriteOnlyCell
    number_format = _number_format(unit)
    cells = []
    for value in values:
        cell = WriteOnlyCell(sheet, float(value))
        exact = repr(float(value))
        if float("%.16g" % value) != value:
            # The writer keeps 16 significant digits, which loses the last
            # bit of some doubles; the shortest exact form has at most 17.
            cell._value = exact
        cell.number_format = number_format
        cells.append(cell)
    return cells


def _formula_cells(sheet: Any, formulas: Sequence[str], unit: str | None) -> list[Any]:
    from openpyxl.cell import WriteOnlyCell
    number_format = _number_format(unit)
    cells = []
    for formula in formulas:
        cell = WriteOnlyCell(sheet, formula)
        cell.number_format = number_format
        cells.append(cell)
    return cells


def _number_format(unit: str | None) -> str:
    """Amounts of a currency with thousands separators and cents, other
    units with two decimals, rates and plain numbers as they are."""
    if unit is None or unit in ("", "1"):
        return "General"
    if re.fullmatch(r"[A-Z]{3}", unit):
        return "#,##0.00"
    if re.match(r"[A-Z]{3}/", unit):
        return "#,##0.0000"
    return "#,##0.00"


def _defined_name(name: str, taken: set[str]) -> str:
    """A defined name for an input: its name with every character that a
    defined name cannot hold replaced by "_", made distinct from cell
    references and from the names already given."""
    candidate = re.sub(r"[^A-Za-z0-9_.]", "_", name)[:250] or "_"
    if not re.match(r"[A-Za-z_]", candidate) or _CELL_LIKE_NAME.match(candidate) \
            or candidate.upper() in ("TRUE", "FALSE"):
        candidate = "_" + candidate
    unique, count = candidate, 1
    # Defined names are case-insensitive.
    while unique.upper() in taken:
        count += 1
        unique = f"{candidate}_{count}"
    taken.add(unique.upper())
    return unique


def _iteration_delta(plan: Plan, values: dict[int, Any]) -> float:
    """The largest change between iterations that still counts as
    converged: small against the smallest non-zero circular value (so
    that each is right to far better than 1e-9 relative), yet above the
    rounding noise of the largest."""
    magnitudes = np.abs(np.concatenate([np.asarray(values[node], dtype=float) for node in plan.circular
                                        if node in values] or [np.zeros(1)]))
    nonzero = magnitudes[magnitudes > 0]
    if not len(nonzero):
        return 1e-12
    return float(max(1e-12 * nonzero.min(), 1e-14 * nonzero.max()))


def _notes(workbook: Any, model: Model, view: GraphView, plan: Plan, labels: Sequence[str],
           validation: str, delta: float) -> None:
    from tuvex_finance import _core
    sheet = workbook.create_sheet(NOTES_SHEET)
    sheet.column_dimensions["A"].width = 28
    sheet.column_dimensions["B"].width = 100
    span = labels[0] if len(labels) == 1 else f"{labels[0]} .. {labels[-1]}"
    lines: list[tuple[str, str]] = [
        ("Model", repr(model)),
        ("Periods", f"{len(labels)} ({span})"),
        ("Written by", f"tuvex_finance {_core.rust_core_version()}"),
        ("Validation", validation),
        ("Sheets", f"{INPUTS_SHEET}: one row per input (also a defined name); {CALCULATION_SHEET}: one "
                   "row per named formula, solver variable and constraint, each cell a formula"),
        ("Recalculation", "the workbook holds no computed values: the spreadsheet computes every formula "
                          "when it opens the file"),
    ]
    if plan.circular:
        names = ", ".join(view.names[node] for node in sorted(plan.circular))
        lines.append(("Iterative calculation", f"on ({ITERATION_COUNT} iterations at most, maximum change "
                                               f"{delta:.3g}) for the circular references of {names}"))
    elif plan.diverging:
        names = ", ".join(view.names[node] for node in sorted(plan.diverging))
        lines.append(("Iterative calculation", f"off: the circular formulas of {names} would not iterate "
                                               "to the model's solution, so they hold solved values"))
    else:
        lines.append(("Iterative calculation", "off: no formula reads its own cell"))
    for constraint in plan.constraints:
        how = CASE_TEXT[constraint.case]
        if constraint.variable is not None:
            how = f"{how}: {view.names[constraint.variable]}"
        lines.append((f"Constraint {view.names[constraint.residual]}", how))
    for row in plan.rows:
        if row.kind == "solved":
            lines.append((f"Variable {view.names[row.node]}",
                          "no constraint states it as a formula: its row holds the solver's values"))
    sheet.append([_text(sheet, "Note"), _text(sheet, "Value")])
    for key, value in lines:
        sheet.append([_text(sheet, key), _text(sheet, _ILLEGAL_TEXT.sub("?", value))])


def _validation_text(model: Model) -> str:
    try:
        model.validate()
    except ValidationError as failure:
        return "; ".join(f"{issue.kind} issue at {issue.node!r}: {issue.message}" for issue in failure.issues)
    return "valid: units and stock/flow types agree"


def _check_texts(structure: _ModelStructure, labels: Sequence[str], inputs: Sequence[int],
                 rows: Sequence[Row]) -> None:
    for label in labels:
        if _ILLEGAL_TEXT.search(label):
            raise ValueError(f"the period label {label!r} holds a control character, which a workbook cannot")
    names = structure.view.names
    for node in [*inputs, *(row.node for row in rows)]:
        if _ILLEGAL_TEXT.search(names[node]):
            raise ValueError(f"the name {names[node]!r} holds a control character, which a workbook cannot")
        unit = structure.units[node]
        if unit is not None and _ILLEGAL_TEXT.search(unit):
            raise ValueError(f"the unit {unit!r} of {names[node]!r} holds a control character, "
                             "which a workbook cannot")


def _check_finite(name: str, values: Series | None, labels: Sequence[str]) -> None:
    if values is None:
        return
    for label, value in zip(labels, values):
        if not math.isfinite(value):
            raise ValueError(f"'{name}' is {value} in period {label}, which a spreadsheet cannot hold")


def _save_atomically(workbook: Any, path: Path) -> None:
    handle, temporary = tempfile.mkstemp(prefix=f".{path.name}.", suffix=".tmp", dir=path.parent or ".")
    os.close(handle)
    try:
        workbook.save(temporary)
        os.replace(temporary, path)
    except BaseException:
        Path(temporary).unlink(missing_ok=True)
        raise


def _openpyxl() -> Any:
    try:
        import openpyxl
        import openpyxl.utils
        import openpyxl.utils.exceptions
        import openpyxl.workbook.defined_name
        import openpyxl.workbook.properties
    except ImportError as missing:
        raise ImportError(EXCEL_EXTRA_HINT) from missing
    return openpyxl


# ----------------------------------------------------------------------
# Reading


def read_inputs(model: Model, path: str | Path) -> None:
    """Set the model's inputs from the Inputs sheet of the workbook ``path``
    (see :meth:`Model.read_excel_inputs`): all of them or none."""
    openpyxl = _openpyxl()
    try:
        workbook = openpyxl.load_workbook(Path(path), read_only=True, data_only=True)
    except (zipfile.BadZipFile, openpyxl.utils.exceptions.InvalidFileException, KeyError) as failure:
        raise ValueError(f"{str(path)!r} is not a workbook that can be read: {failure}") from None
    try:
        if INPUTS_SHEET not in workbook.sheetnames:
            raise ValueError(f"{str(path)!r} has no sheet named {INPUTS_SHEET!r}")
        rows = [tuple(row) for row in workbook[INPUTS_SHEET].iter_rows(values_only=True)]
    finally:
        workbook.close()
    changes = _changes(rows, [str(label) for label in model.index])
    view = _model_structure(model, None).view
    current = {view.names[node]: view.nodes[node].values for node in view.named if view.kinds[node] == "input"}
    model.set_inputs({name: _unshortened(values, current.get(name)) for name, values in changes.items()})


def _unshortened(values: list[float], current: Series | None) -> list[float]:
    """The values read, except that a value the spreadsheet program only
    shortened when it saved the file keeps the model's own double, so that
    an input nobody edited stays exactly as it was. Spreadsheet programs
    keep 15 significant digits (some libraries 16), rounding the last one
    their own way: a value within one unit of the 15th digit of the
    model's counts as the model's, since no spreadsheet can show the
    difference."""
    if current is None or len(current) != len(values):
        return values
    kept = []
    for value, old in zip(values, current):
        old = float(old)
        shortened = (value != old and old != 0.0 and math.isfinite(old)
                     and abs(value - old) <= 10.0 ** (math.floor(math.log10(abs(old))) - 14))
        kept.append(old if shortened else value)
    return kept


def _changes(rows: Sequence[tuple[Any, ...]], labels: Sequence[str]) -> dict[str, list[float]]:
    if not rows:
        raise ValueError(f"the {INPUTS_SHEET} sheet is empty")
    header = [_header_text(cell) for cell in rows[0][FIRST_PERIOD_COLUMN - 1:]]
    while header and not header[-1]:
        header.pop()
    if header != list(labels):
        mismatch = next((index for index, (found, wanted) in enumerate(zip(header, labels)) if found != wanted),
                        min(len(header), len(labels)))
        found = header[mismatch] if mismatch < len(header) else "nothing"
        wanted = labels[mismatch] if mismatch < len(labels) else "nothing"
        raise ValueError(f"the {INPUTS_SHEET} sheet's period columns are not the model's: column "
                         f"{mismatch + 1} of the periods is headed {found!r} where the model has {wanted!r}")
    changes: dict[str, list[float]] = {}
    for number, row in enumerate(rows[1:], start=2):
        cells = list(row[FIRST_PERIOD_COLUMN - 1:])
        name = row[0] if row else None
        if name is None and all(cell is None for cell in row):
            continue
        if not isinstance(name, str):
            raise ValueError(f"row {number} of the {INPUTS_SHEET} sheet has no input name in its first column")
        if name in changes:
            raise ValueError(f"the {INPUTS_SHEET} sheet has two rows for {name!r}")
        while cells and cells[-1] is None:
            cells.pop()
        changes[name] = [_number(name, cell, labels, index) for index, cell in enumerate(cells)]
    return changes


def _header_text(cell: Any) -> str:
    """A period header as text; a spreadsheet program may have turned the
    label "3" of a numbered period into the number 3."""
    if cell is None:
        return ""
    if isinstance(cell, float) and cell.is_integer():
        return str(int(cell))
    return str(cell)


def _number(name: str, cell: Any, labels: Sequence[str], index: int) -> float:
    period = labels[index] if index < len(labels) else f"column {FIRST_PERIOD_COLUMN + index}"
    if isinstance(cell, bool) or not isinstance(cell, (int, float)):
        shown = "empty (or a formula the spreadsheet has not computed)" if cell is None else repr(cell)
        raise ValueError(f"'{name}' in period {period} is {shown}, not a number")
    return float(cell)
