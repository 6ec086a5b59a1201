"""Whether a workbook's iterative calculation reaches the model's answer.

A spreadsheet resolves a circular reference by recomputing its cells from
empty (zero) until no cell changes by more than the workbook's maximum
change; that converges only when the formulas contract (interest on an
average balance does, at half the rate per period). Before a constraint is
written as a circular formula, the same iteration runs here on whole
series, and a constraint whose iteration does not reach the model's own
solution is written as solved values with a check row instead.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence

import numpy as np

from tuvex_finance._excel_formulas import ExpressionNode, Values, operation_of


def reaches_solution(nodes: Sequence[ExpressionNode], kinds: Sequence[str], definitions: Mapping[int, int],
                     circular: set[int], solved: Mapping[int, Values], periods: int, delta: float,
                     iterations: int, tolerance: float) -> bool:
    """Iterate ``variable = definition`` for the ``circular`` variables from
    zero, the other variables holding their ``solved`` values, and tell
    whether it settles (a change of at most ``delta``) within
    ``iterations`` on the solved values, to ``tolerance`` relative."""
    order = _needed(nodes, kinds, [definitions[variable] for variable in circular])
    guess = {variable: np.zeros(periods) for variable in circular}
    # Every cell from the previous round's values: the pessimistic reading
    # of a spreadsheet's iteration. LibreOffice does not converge on a
    # cycle of two cells that would settle if each were recomputed from
    # the other's newest value (a revolver corrected by its cash gap).
    with np.errstate(all="ignore"):
        for _ in range(iterations):
            values = _evaluate(nodes, kinds, order, guess, solved, periods)
            new = {variable: values[definitions[variable]] for variable in circular}
            change = max(float(np.max(np.abs(new[variable] - guess[variable]))) for variable in circular)
            guess = new
            if not np.isfinite(change):
                return False
            if change <= delta:
                break
        else:
            return False
    for variable in circular:
        expected = np.asarray(solved[variable], dtype=float)
        scale = float(np.max(np.abs(expected))) or 1.0
        if not np.all(np.abs(guess[variable] - expected) <= tolerance * np.maximum(np.abs(expected), 1e-3 * scale)):
            return False
    return True


def _needed(nodes: Sequence[ExpressionNode], kinds: Sequence[str], starts: list[int]) -> list[int]:
    """The nodes the definitions are computed from, in creation order (a
    formula is always created after its inputs); variables are leaves."""
    seen = set(starts)
    stack = list(starts)
    while stack:
        node = nodes[stack.pop()]
        if node.values is not None:
            continue
        for parent in node.parents:
            if parent not in seen:
                seen.add(parent)
                if kinds[parent] != "variable":
                    stack.append(parent)
    return sorted(seen)


def _evaluate(nodes: Sequence[ExpressionNode], kinds: Sequence[str], order: list[int], guess: Mapping[int, Values],
              solved: Mapping[int, Values], periods: int) -> dict[int, Values]:
    values: dict[int, Values] = {}
    for node_id in order:
        node = nodes[node_id]
        if node.values is not None:
            values[node_id] = np.asarray(node.values, dtype=float)
        elif kinds[node_id] == "variable":
            values[node_id] = guess[node_id] if node_id in guess else np.asarray(solved[node_id], dtype=float)
        else:
            operation = operation_of(node.op)
            operands = [values[parent] for parent in node.parents]
            if operation.style == "shift":
                values[node_id] = _shift(operands[0], operands[1], node.lag * operation.direction, periods)
            else:
                assert operation.evaluate is not None
                values[node_id] = np.asarray(operation.evaluate(*operands), dtype=float)
    return values


def _shift(main: Values, default: Values, offset: int, periods: int) -> Values:
    """``main`` read ``offset`` columns away, ``default`` where that falls
    outside the periods."""
    if abs(offset) >= periods:
        return default.copy()
    if offset < 0:
        return np.concatenate([default[:-offset], main[:periods + offset]])
    if offset > 0:
        return np.concatenate([main[offset:], default[periods - offset:]])
    return main.copy()
