"""The audit trace of a node at one period, read from the graph's records and
the ledger's values.

Each named node shows once, as its formula with values; the anonymous
formulas inside it (what operators built and nobody named) are written out
in place with the brackets their grouping needs, inputs read as inputs, and
an alias (a formula named after an existing node) as the node it names.
Below each named node come the named nodes its formula reads, indented. A
trace is cut at a number of lines a person can read; the cut says where and
how to see the rest.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np

from tuvex_finance.graph import SYMBOLS, Graph, array_of, is_alias
from tuvex_finance.node import Node
from tuvex_finance.operations import OPERATIONS, expression_text

if TYPE_CHECKING:
    import tuvex_finance._core as _core

DEFAULT_MAX_LINES = 40
"""How many lines explain shows unless told otherwise."""

# Longest formula shown on one line; past it the rest of the formula is cut.
_FORMULA_LIMIT = 240
_PRECEDENCE = {"add": 1, "subtract": 1, "multiply": 2, "divide": 2}
_COMPARISON = 0
_POWER = 3
_ATOM = 4


def explain(graph: Graph, node: Node, ledger: _core._Ledger, period: int, label: object,
            max_lines: int | None) -> str:
    """The trace of ``node`` at position ``period`` (shown as ``label``)."""
    tracer = _Tracer(graph, ledger, period)
    lines = [f"{node._name} at period {label}:"]
    tracer.walk(node, 0, lines)
    if max_lines is not None and len(lines) > max_lines:
        hidden = len(lines) - max_lines
        lines = lines[:max_lines]
        lines.append(f"... {hidden} more line(s) not shown (max_lines={max_lines}; "
                     "pass max_lines=None for the whole trace)")
    return "\n".join(lines)


def period_position(axis: object, period: object) -> tuple[int, object]:
    """The position of ``period`` (a label of the axis, or a position) and
    the label it shows as."""
    import pandas as pd

    assert isinstance(axis, pd.Index)
    if period is None:
        return 0, axis[0]
    if not isinstance(axis, pd.RangeIndex):
        try:
            located = axis.get_loc(period)
        except (KeyError, TypeError, ValueError):
            located = None
        if isinstance(located, (int, np.integer)):
            return int(located), axis[int(located)]
    if isinstance(period, (int, np.integer)) and not isinstance(period, bool):
        position = int(period)
        if -len(axis) <= position < len(axis):
            position %= len(axis)
            return position, axis[position]
        raise IndexError(f"period {period} is outside the model's {len(axis)} periods")
    raise KeyError(f"the model has no period {period!r}; give a label of its index or a position")


class _Tracer:
    def __init__(self, graph: Graph, ledger: _core._Ledger, period: int) -> None:
        self._graph = graph
        self._ledger = ledger
        self._period = period
        self._shown: set[int] = set()

    def value(self, node: Node) -> str:
        try:
            series = self._ledger.get_series(node._id)
        except ValueError as failure:
            return f"<failed: {failure}>"
        if series is None:
            return "<not computed>"
        values = array_of(series)
        if not len(values):
            return "0"
        return _number(float(values[min(self._period, len(values) - 1)]))

    def walk(self, node: Node, depth: int, lines: list[str]) -> None:
        indent = "    " * depth
        unit = self._graph.unit(node)
        value = self.value(node) + (f" {unit}" if unit else "")
        if node._id in self._shown:
            lines.append(f"{indent}{node._name} = {value} (shown above)")
            return
        self._shown.add(node._id)
        if node._op == "input":
            lines.append(f"{indent}{node._name} = {value} (input)")
            return
        if node._op == "variable":
            lines.append(f"{indent}{node._name} = {value} (solver variable)")
            return
        if node._op == "constant":
            lines.append(f"{indent}{node._name} = {value} (constant)")
            return
        nodes = self._graph.nodes
        if is_alias(node):
            target = nodes[node._parents[0]]
            lines.append(f"{indent}{node._name} = {value} (the same as {target._name})")
            self.walk(target, depth + 1, lines)
            return
        reads: list[Node] = []
        formula = self.formula(node, reads, top=True)[0]
        if len(formula) > _FORMULA_LIMIT:
            formula = formula[:_FORMULA_LIMIT] + " ... (formula cut)"
        lines.append(f"{indent}{node._name} = {formula} = {value}")
        seen: set[int] = set()
        for read in reads:
            if read._id not in seen:
                seen.add(read._id)
                self.walk(read, depth + 1, lines)

    def formula(self, node: Node, reads: list[Node], top: bool = False) -> tuple[str, int]:
        """``node`` written as a formula of named nodes and numbers, with the
        precedence of its outermost operation; the named nodes it reads
        are added to ``reads``."""
        nodes = self._graph.nodes
        if not top:
            if node._op == "constant":
                if node._name == "[...]":
                    return f"[{self.value(node)}]", _ATOM
                return node._name, _ATOM
            if node._named or node._op in ("input", "variable", "constraint"):
                reads.append(node)
                return node._name, _ATOM
        if node._op in ("prev", "next"):
            main, main_precedence = self.formula(nodes[node._parents[0]], reads)
            default_node = nodes[node._parents[1]]
            text = f"{_grouped(main, main_precedence, _ATOM)}.{node._op}({node._lag}"
            if not (default_node._op == "constant" and default_node._name == "0"):
                text += f", default={self.formula(default_node, reads)[0]}"
            return text + ")", _ATOM
        spec = OPERATIONS.get(node._op)
        if spec is not None:
            operands = [self.formula(nodes[parent], reads) for parent in node._parents]
            if spec.form != "infix":
                return expression_text(spec, [text for text, _ in operands], node._lag), _ATOM
            (left, left_precedence), (right, right_precedence) = operands
            if spec.symbol == "**":
                # Powers group from the right: a ** b ** c is a ** (b ** c).
                return f"{_grouped(left, left_precedence, _POWER + 1)} ** {_grouped(right, right_precedence, _POWER)}", _POWER
            return (f"{_grouped(left, left_precedence, _COMPARISON + 1)} {spec.symbol} "
                    f"{_grouped(right, right_precedence, _COMPARISON + 1)}"), _COMPARISON
        # A constraint's residual is its left side minus its right side.
        op = "subtract" if node._op == "constraint" else node._op
        precedence = _PRECEDENCE[op]
        left, left_precedence = self.formula(nodes[node._parents[0]], reads)
        right, right_precedence = self.formula(nodes[node._parents[1]], reads)
        # Written left to right: (a + b) + c needs no brackets, a + (b + c)
        # and a - (b - c) keep theirs, so the text shows the grouping built.
        return (f"{_grouped(left, left_precedence, precedence)} {SYMBOLS[op]} "
                f"{_grouped(right, right_precedence, precedence + 1)}"), precedence


def _grouped(text: str, precedence: int, needed: int) -> str:
    return f"({text})" if precedence < needed else text


def _number(value: float) -> str:
    if value != value or value in (float("inf"), float("-inf")):
        return str(value)
    if value != 0 and (abs(value) >= 1e15 or abs(value) < 1e-4):
        return f"{value:.6g}"
    text = f"{value:,.6f}".rstrip("0").rstrip(".")
    return "0" if text == "-0" else text
