"""A handle on one node of a model, with the operators that build formulas.

``revenue - costs`` adds a formula to the model that both nodes belong to
and returns its handle; a number, a list, an array or a Series on either
side becomes a constant first. The model owns everything a node is (its
name, operation, inputs, unit and stock/flow type, kept by its graph); a
handle only points at it, so it stays valid for the model's whole life.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Literal, NoReturn, TypeAlias, Union, cast

import tuvex_finance._core as _core
from tuvex_finance.operations import UFUNC_OPERATIONS

if TYPE_CHECKING:
    from tuvex_finance.graph import Graph
    from tuvex_finance.model import Model
    from tuvex_finance.periods import InputValue, Series

TemporalType: TypeAlias = Literal["Stock", "Flow"]
"""The stock/flow type of a node: a balance at a point in time, or an
amount over a period."""

Operation: TypeAlias = Literal[
    "input", "constant", "add", "subtract", "multiply", "divide", "prev", "variable", "constraint",
    "maximum", "minimum", "greater", "greater_equal", "less", "less_equal", "equal", "not_equal",
    "power", "abs", "select", "next"]
"""How a node gets its value: an input (a named constant the user may
change), a constant (a number or array written into a formula), one of the
four arithmetic operations, a previous value, a solver variable, the
residual of a constraint (left side minus right side), or one of the
operations of :mod:`tuvex_finance.operations` (maximum, comparisons, a
choice, abs, a power, a next value)."""

MAX_LAG = 2**32 - 1
"""The largest lag of ``prev`` and ``next``: the core keeps lags in 32 bits."""

NodeKind: TypeAlias = Literal["input", "constant", "formula", "variable", "constraint"]

Operand: TypeAlias = Union["Node", "InputValue"]
"""What an operator or a model method takes as a node: a node, or a value
that becomes a constant."""

_KINDS: dict[str, NodeKind] = {
    "input": "input", "constant": "constant", "variable": "variable", "constraint": "constraint",
    "add": "formula", "subtract": "formula", "multiply": "formula", "divide": "formula",
    "prev": "formula",
}


class Node(_core._NodeHandle):
    """A node of a :class:`~tuvex_finance.Model`: an input, a formula, a
    solver variable or a constraint's residual.

    Build formulas with ``+ - * / **`` between nodes and numbers, ``abs``,
    the comparisons ``< <= > >=`` (1.0 where they hold, 0.0 elsewhere),
    :meth:`prev` and :meth:`next`, and with tf.maximum, tf.minimum,
    tf.where, tf.clip, tf.eq and tf.ne (or numpy's own functions on
    nodes); name them with :meth:`Model.formula`. ``==`` compares nodes
    by identity, and a node has no truth value.

    >>> model = Model(periods=3)
    >>> price = model.input("Price", [10, 11, 12], unit="USD/item", temporal_type="Flow")
    >>> volume = model.input("Volume", 5, unit="item", temporal_type="Flow")
    >>> model.formula("Revenue", price * volume, unit="USD", temporal_type="Flow")
    <Node 'Revenue' formula USD Flow>
    """

    # A handle holds only what identifies its node; the graph keeps the rest
    # in tables by node id (inputs, declared units and types), so that
    # a model of many nodes holds no tuple per node. The compiled base keeps
    # the graph's records (_graph is their owner, the graph), the id (a
    # plain number, no int object per node), the operation, the name and
    # whether the graph registered the node as a named one (formulas built
    # by operators stay anonymous until Model.formula names them), and gives
    # the garbage collector only the records to visit:
    # Node(graph's records, node_id, op, name).
    __slots__ = ()

    if TYPE_CHECKING:
        @property
        def _graph(self) -> Graph: ...

        @property
        def _op(self) -> Operation: ...

    @property
    def _parents(self) -> tuple[int, ...]:
        """The ids of the node's inputs, in order."""
        return self._graph.parents_of(self._id)

    @property
    def _lag(self) -> int:
        return self._graph.core.node_lag(self._id)

    @property
    def _unit(self) -> str | None:
        """The declared unit, or None."""
        return self._graph.declared_units.get(self._id)

    @property
    def _temporal_type(self) -> TemporalType | None:
        """The declared stock/flow type, or None."""
        return self._graph.declared_types.get(self._id)

    @property
    def model(self) -> Model:
        """The model this node belongs to."""
        return cast("Model", self._graph.owner)

    @property
    def name(self) -> str:
        """The node's name, as shown in results, messages and traces."""
        if not self._name:
            self._graph.name_anonymous()
        return self._name

    @property
    def kind(self) -> NodeKind:
        """"input", "constant", "formula", "variable" or "constraint"."""
        return _KINDS.get(self._op, "formula")

    @property
    def operation(self) -> Operation:
        """How the node gets its value ("add", "prev", "input", ...)."""
        return self._op

    @property
    def inputs(self) -> tuple[Node, ...]:
        """The nodes this one is computed from, in order (for ``prev``: the
        main input, then the default)."""
        nodes = self._graph.nodes
        return tuple(nodes[parent] for parent in self._parents)

    @property
    def unit(self) -> str | None:
        """The declared unit; for a formula declared without one, the unit
        the last :meth:`Model.validate` inferred; else None."""
        return self._graph.unit(self)

    @property
    def temporal_type(self) -> TemporalType | None:
        """The declared stock/flow type, else the inferred one (after
        :meth:`Model.validate`), or None."""
        return self._graph.temporal_type(self)

    @property
    def lag(self) -> int:
        """For a ``prev`` or ``next`` formula, its lag in periods; 0 otherwise."""
        return self._lag

    @property
    def values(self) -> Series:
        """The node's current values as a read-only array (computing or
        solving the model as needed); for an input, the values it holds.

        >>> model["Revenue"].values
        array([50., 55., 60.])
        """
        return self.model.value(self)

    def prev(self, lag: int = 1, default: Operand = 0.0) -> Node:
        """The value ``lag`` periods earlier; the first ``lag`` periods take
        ``default`` (a node, or a number or array that becomes a constant).
        On an irregular ``DatetimeIndex`` a period is one label: ``prev``
        steps ``lag`` labels back, whatever the time between them.

        >>> opening_cash = cash.prev(default=1_000.0)
        """
        if type(lag) is int and 0 <= lag <= MAX_LAG and type(default) is Node:
            # A lag and a node as the default need no conversion; the graph
            # checks that the default is one of its own.
            return self._graph.previous(self, lag, default, "")
        return self._graph.previous_of(self, lag, default)

    def next(self, lag: int = 1, default: Operand = 0.0) -> Node:
        """The value ``lag`` periods later; the last ``lag`` periods take
        ``default`` (a node, or a number or array that becomes a constant).

        >>> reserve_target = debt_service.next()
        """
        return self._graph.next_of(self, lag, default)

    # Comparisons give 1.0 where they hold and 0.0 elsewhere (0.0 on NaN).
    # ``==`` and ``!=`` stay identity, so that nodes work as dict keys and in
    # sets: tf.eq and tf.ne compare values.
    def __lt__(self, other: Operand) -> Node:
        return self._graph.operation("less", (self, other))

    def __le__(self, other: Operand) -> Node:
        return self._graph.operation("less_equal", (self, other))

    def __gt__(self, other: Operand) -> Node:
        return self._graph.operation("greater", (self, other))

    def __ge__(self, other: Operand) -> Node:
        return self._graph.operation("greater_equal", (self, other))

    def __pow__(self, other: Operand) -> Node:
        return self._graph.operation("power", (self, other))

    def __rpow__(self, other: Operand) -> Node:
        return self._graph.operation("power", (other, self))

    def __abs__(self) -> Node:
        return self._graph.operation("abs", (self,))

    def __bool__(self) -> NoReturn:
        raise TypeError("the truth value of a Node is ambiguous: it has a value in every period. "
                        "Use tf.where(condition, if_true, if_false) to choose period by period, "
                        "or `is` to compare nodes")

    def __array_ufunc__(self, ufunc: Any, method: str, *inputs: Any, **kwargs: Any) -> Any:
        """numpy's functions on nodes: ``np.maximum(cash, 0)``, ``np.abs``,
        ``np.power`` and the arithmetic ufuncs build formulas (an array
        operand becomes one constant). Anything else, such as an ``out=``
        argument, is numpy's TypeError."""
        name = getattr(ufunc, "__name__", "")
        if name in ("equal", "not_equal") and method == "__call__" and not kwargs:
            # What ``array == node`` calls: identity, as between nodes.
            identical = len(inputs) == 2 and inputs[0] is inputs[1]
            return identical if name == "equal" else not identical
        op = UFUNC_OPERATIONS.get(name) if method == "__call__" else None
        if op is None or kwargs:
            return NotImplemented
        graph = self._graph
        if op == "negative":
            return graph.binary_of("subtract", 0.0, inputs[0])
        if op in ("add", "subtract", "multiply", "divide"):
            return graph.binary_of(cast(Operation, op), inputs[0], inputs[1])
        return graph.operation(op, inputs)

    def __array_function__(self, func: Any, types: Any, args: Any, kwargs: Any) -> Any:
        """``np.where`` and ``np.clip`` on nodes, as tf.where and tf.clip."""
        from tuvex_finance import functions  # it imports this module

        implementation = {"where": functions.where, "clip": functions.clip}.get(
            getattr(func, "__name__", ""))
        if implementation is None:
            return NotImplemented
        return implementation(*args, **kwargs)

    # ``+ - * /`` are the compiled base's: between two nodes of one model
    # the formula is built in one call, and anything else goes to the
    # graph's binary_of, which converts and checks the other operand.
    if TYPE_CHECKING:
        def __add__(self, other: Operand) -> Node: ...

        def __radd__(self, other: Operand) -> Node: ...

        def __sub__(self, other: Operand) -> Node: ...

        def __rsub__(self, other: Operand) -> Node: ...

        def __mul__(self, other: Operand) -> Node: ...

        def __rmul__(self, other: Operand) -> Node: ...

        def __truediv__(self, other: Operand) -> Node: ...

        def __rtruediv__(self, other: Operand) -> Node: ...

    def __neg__(self) -> Node:
        return self._graph.binary_of("subtract", 0.0, self)

    def __pos__(self) -> Node:
        return self

    # pandas would otherwise turn ``series + node`` into a series of one
    # formula per element; this makes it call Node.__radd__ (and the like)
    # instead, which takes the whole series as one constant.
    __pandas_priority__ = 5000

    def __repr__(self) -> str:
        parts = [f"<Node {self.name!r} {self.kind}"]
        unit, temporal_type = self.unit, self.temporal_type
        if unit is not None:
            parts.append(unit if unit else "(dimensionless)")
        if temporal_type is not None:
            parts.append(temporal_type)
        return " ".join(parts) + ">"

