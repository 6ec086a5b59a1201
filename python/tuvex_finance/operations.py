"""The front end's table of the core's operations beyond the four arithmetic
ones and ``prev``: how each is built in the core, how an anonymous formula
of it is named, and from which version of the saved form on it may appear.

The node handles, the model's building path and the saved form read this
table, so that an operation is declared once on this side too (the core
has its own table of evaluation and rules).
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Literal, TypeAlias

NewOperation: TypeAlias = Literal[
    "maximum", "minimum", "greater", "greater_equal", "less", "less_equal", "equal", "not_equal",
    "power", "abs", "select", "next"]
"""The operations this table declares."""

Builder: TypeAlias = Literal["binary", "unary", "select", "next"]
"""Which of the core's building methods makes the node: add_binary_formula,
add_unary_formula, add_formula_select or add_formula_next_value."""

Form: TypeAlias = Literal["infix", "call", "method"]
"""How an anonymous formula's name shows its operands: "A > B",
"max(A, B)" or "A.next(1)"."""


@dataclass(frozen=True, slots=True)
class OperationSpec:
    """One row of the table."""

    name: NewOperation
    """The node's ``operation``, the saved form's ``op`` and (for the binary
    and unary builders) the core's operation name."""
    arity: int
    builder: Builder
    form: Form
    symbol: str
    version: int
    """The first version of the saved form that may hold the operation."""


def _row(name: NewOperation, arity: int, builder: Builder, form: Form, symbol: str) -> OperationSpec:
    return OperationSpec(name, arity, builder, form, symbol, 2)


OPERATIONS: dict[str, OperationSpec] = {row.name: row for row in (
    _row("maximum", 2, "binary", "call", "max"),
    _row("minimum", 2, "binary", "call", "min"),
    _row("greater", 2, "binary", "infix", ">"),
    _row("greater_equal", 2, "binary", "infix", ">="),
    _row("less", 2, "binary", "infix", "<"),
    _row("less_equal", 2, "binary", "infix", "<="),
    _row("equal", 2, "binary", "call", "eq"),
    _row("not_equal", 2, "binary", "call", "ne"),
    _row("power", 2, "binary", "infix", "**"),
    _row("abs", 1, "unary", "call", "abs"),
    _row("select", 3, "select", "call", "where"),
    _row("next", 2, "next", "method", "next"),
)}
"""The operations by name."""


def expression_text(spec: OperationSpec, operands: list[str], lag: int) -> str:
    """The name of an anonymous formula of ``spec`` over operands named
    ``operands``: "Cash > Minimum", "max(Cash, 0)", "Debt service.next(1)"."""
    if spec.form == "infix":
        return f"{operands[0]} {spec.symbol} {operands[1]}"
    if spec.form == "method":
        return f"{operands[0]}.{spec.symbol}({lag})"
    return f"{spec.symbol}({', '.join(operands)})"


UFUNC_OPERATIONS: dict[str, str] = {
    "add": "add", "subtract": "subtract", "multiply": "multiply", "divide": "divide",
    "true_divide": "divide", "negative": "negative", "maximum": "maximum", "minimum": "minimum",
    "greater": "greater", "greater_equal": "greater_equal", "less": "less",
    "less_equal": "less_equal", "power": "power", "float_power": "power", "absolute": "abs",
    "fabs": "abs",
}
"""numpy's ufuncs that build nodes, by ``ufunc.__name__``. ``np.equal`` and
``np.not_equal`` are left out: numpy calls them for ``array == node``, which
must stay identity (False), as it is for nodes."""
