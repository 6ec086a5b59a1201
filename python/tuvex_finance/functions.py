"""Functions over nodes, period by period: the larger or smaller of two
operands, a choice, a clip between bounds, and comparisons by value.

Each takes nodes, numbers, sequences, arrays or Series; at least one operand
must be a :class:`~tuvex_finance.Node`, which names the model (as for
``tf.sum``). The result is a new anonymous formula.
"""

from __future__ import annotations

from tuvex_finance.graph import Graph
from tuvex_finance.node import Node, Operand


def maximum(a: Operand, b: Operand) -> Node:
    """The larger of ``a`` and ``b`` in every period (NaN if either is NaN).

    >>> cash_sweep = tf.maximum(cash_before_sweep - minimum_cash, 0.0)
    """
    return _graph_of("maximum", a, b).operation("maximum", (a, b))


def minimum(a: Operand, b: Operand) -> Node:
    """The smaller of ``a`` and ``b`` in every period (NaN if either is NaN).

    >>> repayment = tf.minimum(available_cash, debt.prev())
    """
    return _graph_of("minimum", a, b).operation("minimum", (a, b))


def where(condition: Operand, if_true: Operand, if_false: Operand) -> Node:
    """``if_true`` in the periods where ``condition`` is neither 0 nor NaN,
    ``if_false`` elsewhere. A branch that fails to compute fails the result
    only in a period that chooses it.

    >>> tax = tf.where(profit > 0, profit * rate, 0.0)
    """
    return _graph_of("where", condition, if_true, if_false).operation(
        "select", (condition, if_true, if_false))


def clip(x: Operand, lower: Operand | None, upper: Operand | None) -> Node:
    """``x`` held between ``lower`` and ``upper`` in every period (either
    bound may be None), as ``minimum(maximum(x, lower), upper)``.

    >>> draw = tf.clip(shortfall, 0.0, facility_limit)
    """
    if lower is None and upper is None:
        raise ValueError("tuvex_finance.clip needs a lower or an upper bound (or both)")
    graph = _graph_of("clip", x, *(bound for bound in (lower, upper) if bound is not None))
    clipped = x
    if lower is not None:
        clipped = graph.operation("maximum", (clipped, lower))
    if upper is not None:
        clipped = graph.operation("minimum", (clipped, upper))
    assert isinstance(clipped, Node)
    return clipped


def eq(a: Operand, b: Operand) -> Node:
    """1.0 where ``a`` equals ``b``, 0.0 elsewhere (and where either is NaN);
    ``a == b`` on nodes stays identity.

    >>> last_period = tf.eq(period_number, 59)
    """
    return _graph_of("eq", a, b).operation("equal", (a, b))


def ne(a: Operand, b: Operand) -> Node:
    """1.0 where ``a`` differs from ``b`` (or either is NaN), 0.0 elsewhere."""
    return _graph_of("ne", a, b).operation("not_equal", (a, b))


def _graph_of(function: str, *operands: Operand) -> Graph:
    for operand in operands:
        if isinstance(operand, Node):
            return operand._graph
    raise TypeError(f"tuvex_finance.{function} needs at least one Node among its operands")
