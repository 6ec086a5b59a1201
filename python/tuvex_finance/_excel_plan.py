"""What each row of a model's calculation sheet holds, and how each
constraint reaches the spreadsheet.

A solver variable becomes a formula when one of its constraints states it
as ``variable = expression``: a roll-forward (balance = last balance +
inflows - outflows, which reads the previous column and is not circular),
or another constraint whose expression may read the variable's own cell
(interest on an average balance), which the spreadsheet's iterative
calculation resolves. A variable that no constraint states that way keeps
the solver's values (a "solved" row), and the constraints left over are
written as check rows of their residuals.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Literal

from tuvex_finance._excel_formulas import ExpressionNode, references

RowKind = Literal["formula", "roll-forward", "circular", "solved", "check"]
ConstraintCase = Literal["roll-forward", "formula", "iterative", "check"]

CASE_TEXT: dict[ConstraintCase, str] = {
    "roll-forward": "written as its roll-forward formula (opening, then previous + inflows - outflows)",
    "formula": "written as the formula of its variable",
    "iterative": "written as the formula of its variable, a circular reference resolved by "
                 "iterative calculation",
    "check": "solved by the model; its variable holds the solved values and its residual is a check row",
}


@dataclass(frozen=True)
class GraphView:
    """The model's structure as the workbook needs it: every node (by id),
    which of them are named rows, and the constraints' sides."""

    nodes: Sequence[ExpressionNode]
    names: Sequence[str]
    kinds: Sequence[str]
    named: Sequence[int]
    """The named nodes in creation order: inputs, formulas, variables and
    constraints' residuals."""
    periods: int


@dataclass
class Row:
    node: int
    kind: RowKind
    source: int
    """The node whose formula the row writes: the node itself, or for a
    variable the expression that defines it."""


@dataclass
class Constraint:
    residual: int
    case: ConstraintCase
    variable: int | None


@dataclass
class Plan:
    rows: list[Row]
    constraints: list[Constraint]
    circular: set[int] = field(default_factory=set)
    diverging: set[int] = field(default_factory=set)
    """Variables whose circular formula would not iterate to the model's
    answer, written as solved values instead."""

    def definitions(self) -> dict[int, int]:
        return {row.node: row.source for row in self.rows if row.kind == "circular"}

    def without_iteration(self) -> Plan:
        """The plan with every circular variable as solved values and its
        constraint as a check row."""
        rows = [Row(row.node, "solved", row.node) if row.kind == "circular" else row for row in self.rows]
        constraints = [Constraint(constraint.residual, "check", None) if constraint.case == "iterative"
                       else constraint for constraint in self.constraints]
        return Plan(rows, constraints, set(), set(self.circular))


def make_plan(view: GraphView, outputs: Sequence[int] | None) -> Plan:
    """The calculation sheet's rows (every named node except the inputs, in
    creation order, which is a topological order of the model's formulas)
    and the case each constraint took. With ``outputs``, only those rows
    and the rows they read."""
    nodes = view.nodes
    definitions: dict[int, int] = {}
    constraints: dict[int, Constraint] = {}
    residuals = [node for node in view.named if view.kinds[node] == "constraint"]
    # Roll-forwards first: their balance is best written as the roll-forward.
    ordered = sorted(residuals, key=lambda residual: not _is_roll_forward(view, residual))
    for residual in ordered:
        left, right = nodes[residual].parents
        for variable, expression in ((left, right), (right, left)):
            if view.kinds[variable] == "variable" and variable not in definitions:
                definitions[variable] = expression
                case: ConstraintCase = "roll-forward" if _is_roll_forward(view, residual) else "formula"
                constraints[residual] = Constraint(residual, case, variable)
                break
        else:
            constraints[residual] = Constraint(residual, "check", None)

    is_row = set(view.named).__contains__
    rows: dict[int, Row] = {}
    for node in view.named:
        kind = view.kinds[node]
        if kind == "input":
            continue
        if kind == "variable":
            if node in definitions:
                case = constraints[_defining(constraints, node)].case
                rows[node] = Row(node, "roll-forward" if case == "roll-forward" else "formula",
                                 definitions[node])
            else:
                rows[node] = Row(node, "solved", node)
        elif kind == "constraint":
            rows[node] = Row(node, "check", node)
        else:
            rows[node] = Row(node, "formula", node)

    reads = {node: _reads(view, row, is_row) for node, row in rows.items()}
    circular = _circular(rows, reads)
    for node in circular:
        rows[node].kind = "circular"
        constraints[_defining(constraints, node)].case = "iterative"

    chosen = list(rows) if outputs is None else _closure(rows, reads, outputs)
    kept = set(chosen)
    # A check is written when everything it reads is.
    chosen += [node for node, row in rows.items() if row.kind == "check" and node not in kept
               and all(read in kept or view.kinds[read] == "input" for read, _ in reads[node])]
    kept = set(chosen)
    return Plan([rows[node] for node in sorted(kept)],
                [constraint for residual, constraint in constraints.items() if residual in kept],
                circular & kept)


def _is_roll_forward(view: GraphView, residual: int) -> bool:
    """A roll-forward's constraint reads balance = balance.prev(lag of the
    whole horizon, default: the rolled-forward balance)."""
    left, right = view.nodes[residual].parents
    recursion = view.nodes[right]
    return (view.kinds[left] == "variable" and recursion.op == "prev"
            and recursion.parents[0] == left and recursion.lag >= view.periods)


def _defining(constraints: dict[int, Constraint], variable: int) -> int:
    return next(residual for residual, constraint in constraints.items() if constraint.variable == variable)


def _reads(view: GraphView, row: Row, is_row: object) -> set[tuple[int, int]]:
    if row.kind == "solved":
        return set()
    if row.source != row.node and row.source in view.named:
        return {(row.source, 0)}
    assert callable(is_row)
    return references(view.nodes, row.source, view.periods, is_row)


def _circular(rows: dict[int, Row], reads: dict[int, set[tuple[int, int]]]) -> set[int]:
    """The variables whose cell reads itself within one period, through
    other rows: only a variable's row reads rows made after it, so every
    such cycle passes through a variable defined by a formula. A next value
    reads columns to the right, so with one anywhere every read counts."""
    any_ahead = any(offset > 0 for found in reads.values() for _, offset in found)
    same_period = {node: [read for read, offset in found if offset == 0 or any_ahead]
                   for node, found in reads.items()}
    circular = set()
    for node, row in rows.items():
        if row.kind not in ("formula", "roll-forward") or row.source == node:
            continue
        seen: set[int] = set()
        stack = list(same_period[node])
        while stack:
            current = stack.pop()
            if current == node:
                circular.add(node)
                break
            if current in seen or current not in same_period:
                continue
            seen.add(current)
            stack.extend(same_period[current])
    return circular


def _closure(rows: dict[int, Row], reads: dict[int, set[tuple[int, int]]], outputs: Sequence[int]) -> list[int]:
    kept: set[int] = set()
    stack = [node for node in outputs if node in rows]
    while stack:
        node = stack.pop()
        if node in kept:
            continue
        kept.add(node)
        stack.extend(read for read, _ in reads[node] if read in rows)
    return sorted(kept)
