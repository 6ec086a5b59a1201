"""Spreadsheet formulas for a model's nodes: one table from the front end's
operation names to how a spreadsheet writes them, and the writer that
inlines a named node's anonymous parts into one cell's formula.

A named node's cell reads the cells of the named nodes it uses; anonymous
formulas between them are written out in place, with parentheses wherever
the spreadsheet would otherwise group differently. Spreadsheets evaluate
operators of equal precedence left to right, as the core evaluates a left
operand before a right one, so a right operand of equal precedence keeps
its parentheses: ``a + (b + c)`` is not ``a + b + c`` in floating point.
"""

from __future__ import annotations

from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from typing import Literal

import numpy as np
import numpy.typing as npt

ATOM = 9
"""The precedence of a reference, a number or a function call: nothing
needs parentheses around it."""

CELL_FORMULA_LIMIT = 8_192
"""The longest formula a spreadsheet cell holds (characters after "=")."""


@dataclass(frozen=True)
class SpreadsheetOperation:
    """How a spreadsheet writes one operation of the model.

    ``infix`` operations join two operands with ``symbol`` at
    ``precedence``; ``function`` operations fill ``template`` with their
    operands (arguments between commas need no parentheses); ``shift``
    operations read their first input ``lag`` columns to the left
    (``direction`` -1, a previous value) or to the right (+1, a next
    value), and their second input where that column falls outside the
    periods."""

    style: Literal["infix", "function", "shift"]
    symbol: str = ""
    precedence: int = ATOM
    template: str = ""
    direction: int = 0
    evaluate: Callable[..., Values] | None = None
    """The same operation on whole series, as the spreadsheet computes it
    cell by cell: used to check that an iterative calculation converges."""


Values = npt.NDArray[np.float64]


def _infix(symbol: str, precedence: int, evaluate: Callable[..., Values]) -> SpreadsheetOperation:
    return SpreadsheetOperation("infix", symbol=symbol, precedence=precedence, evaluate=evaluate)


def _function(template: str, evaluate: Callable[..., Values]) -> SpreadsheetOperation:
    return SpreadsheetOperation("function", template=template, evaluate=evaluate)


def _comparison(symbol: str, compare: Callable[[Values, Values], npt.NDArray[np.bool_]]) -> SpreadsheetOperation:
    # A bare comparison yields TRUE/FALSE, which MAX, MIN and SUM skip when
    # they read it from a cell; the model's comparisons are 1.0 and 0.0.
    return _function(f"IF({{0}}{symbol}{{1}},1,0)", lambda a, b: compare(a, b).astype(np.float64))


def _select(condition: Values, if_true: Values, if_false: Values) -> Values:
    return np.asarray(np.where(condition != 0, if_true, if_false), dtype=np.float64)


SPREADSHEET_OPERATIONS: Mapping[str, SpreadsheetOperation] = {
    "add": _infix("+", 1, np.add),
    "subtract": _infix("-", 1, np.subtract),
    "multiply": _infix("*", 2, np.multiply),
    "divide": _infix("/", 2, np.divide),
    "power": _infix("^", 3, np.power),
    "maximum": _function("MAX({0},{1})", np.maximum),
    "minimum": _function("MIN({0},{1})", np.minimum),
    "abs": _function("ABS({0})", np.abs),
    # The model selects its second input where the condition is non-zero,
    # as IF does.
    "select": _function("IF({0}<>0,{1},{2})", lambda condition, a, b: _select(condition, a, b)),
    "greater": _comparison(">", np.greater),
    "greater_equal": _comparison(">=", np.greater_equal),
    "less": _comparison("<", np.less),
    "less_equal": _comparison("<=", np.less_equal),
    "equal": _comparison("=", np.equal),
    "not_equal": _comparison("<>", np.not_equal),
    "prev": SpreadsheetOperation("shift", direction=-1),
    "next": SpreadsheetOperation("shift", direction=1),
    # A constraint's residual: its left side minus its right side.
    "constraint": _infix("-", 1, np.subtract),
}
"""Every operation the writer knows, keyed by the front end's operation
name. An operation missing here is refused before anything is written."""


class FormulaTooLongError(ValueError):
    """A named node's inlined formula exceeds what a cell holds."""


@dataclass(frozen=True)
class ExpressionNode:
    """What the writer needs of one node: its operation, its inputs and,
    for a shift, its lag; ``values`` for a constant written as numbers."""

    op: str
    parents: tuple[int, ...]
    lag: int
    values: npt.NDArray[np.float64] | None


Reference = Callable[[int, int], str | None]
"""The text of the cell holding node ``id`` in period column ``column``,
or None for a node that is not a row of its own (anonymous: inlined)."""


def number_text(value: float) -> str:
    """A number as formula text that reads back as the same double:
    Python's shortest round-trip form, integers without a fraction, and
    negative numbers in parentheses (a spreadsheet's unary minus binds
    tighter than ``^``)."""
    if value.is_integer() and abs(value) < 1e15:
        text = str(int(value))
    else:
        text = repr(value).upper().replace("E+", "E")
    return f"({text})" if text.startswith("-") else text


def cell_formula(nodes: Sequence[ExpressionNode], root: int, column: int, periods: int,
                 reference: Reference) -> str:
    """The formula (with its "=") of node ``root`` in period ``column``.

    The root's own operation is written out; every other node is a
    reference when ``reference`` gives one, a number when it is a constant
    and is inlined otherwise. Walks the expression with an explicit stack,
    so a deep chain of anonymous formulas cannot exhaust Python's."""
    # Each task is (node, column, is_root); results are (text, precedence).
    results: list[tuple[str, int]] = []
    stack: list[tuple[int, int, bool, bool]] = [(root, column, True, False)]
    while stack:
        node_id, at, is_root, expanded = stack.pop()
        node = nodes[node_id]
        if not is_root and not expanded:
            cell = reference(node_id, at)
            if cell is not None:
                results.append((cell, ATOM))
                continue
            if node.values is not None:
                results.append((number_text(float(node.values[at])), ATOM))
                continue
        operation = _operation(node.op)
        if operation.style == "shift":
            source = at + operation.direction * node.lag
            if 0 <= source < periods:
                # A shift by zero reads the same column: the reference of a
                # named copy of another node.
                stack.append((node.parents[0], source, False, False))
            else:
                stack.append((node.parents[1], at, False, False))
            continue
        if not expanded:
            stack.append((node_id, at, is_root, True))
            for parent in reversed(node.parents):
                stack.append((parent, at, False, False))
            continue
        count = len(node.parents)
        operands = results[-count:]
        del results[-count:]
        results.append(_join(operation, operands))
    text = results[-1][0]
    if len(text) > CELL_FORMULA_LIMIT:
        raise FormulaTooLongError(len(text))
    return "=" + text


def _join(operation: SpreadsheetOperation, operands: list[tuple[str, int]]) -> tuple[str, int]:
    if operation.style == "function":
        return operation.template.format(*(text for text, _ in operands)), ATOM
    (left, left_precedence), (right, right_precedence) = operands
    if left_precedence < operation.precedence:
        left = f"({left})"
    if right_precedence <= operation.precedence:
        right = f"({right})"
    return f"{left}{operation.symbol}{right}", operation.precedence


def operation_of(op: str) -> SpreadsheetOperation:
    """The table's entry for ``op``; ValueError for an operation it lacks."""
    return _operation(op)


def _operation(op: str) -> SpreadsheetOperation:
    operation = SPREADSHEET_OPERATIONS.get(op)
    if operation is None:
        raise ValueError(f"the operation {op!r} has no spreadsheet formula")
    return operation


def references(nodes: Sequence[ExpressionNode], root: int, periods: int,
               is_row: Callable[[int], bool]) -> set[tuple[int, int]]:
    """The rows that node ``root``'s formula reads in some period, with
    the column offset of each read (0: the same period, -1: the one
    before), found without writing any text."""
    found: set[tuple[int, int]] = set()
    seen: set[tuple[int, int]] = set()
    stack = [(root, 0)]
    while stack:
        node_id, offset = stack.pop()
        if (node_id, offset) in seen:
            continue
        seen.add((node_id, offset))
        if node_id != root and is_row(node_id):
            found.add((node_id, offset))
            continue
        node = nodes[node_id]
        if node.values is not None:
            continue
        operation = _operation(node.op)
        if operation.style == "shift":
            if node.lag < periods:
                stack.append((node.parents[0], offset + operation.direction * node.lag))
            if node.lag > 0:
                stack.append((node.parents[1], offset))
            continue
        stack.extend((parent, offset) for parent in node.parents)
    return found
