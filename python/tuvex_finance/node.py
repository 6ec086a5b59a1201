"""A handle on one node of a model, with the operators that build formulas.

``revenue - costs`` adds a formula to the model that both nodes belong to
and returns its handle; a number, a list, an array or a Series on either
side becomes a constant first. The model owns everything a node is (its
name, operation, inputs, unit and stock/flow type, kept by its graph); a
handle only points at it, so it stays valid for the model's whole life.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Literal, TypeAlias, Union, cast

if TYPE_CHECKING:
    from tuvex_finance.graph import Graph
    from tuvex_finance.model import Model
    from tuvex_finance.periods import InputValue, Series

TemporalType: TypeAlias = Literal["Stock", "Flow"]
"""The stock/flow type of a node: a balance at a point in time, or an
amount over a period."""

Operation: TypeAlias = Literal[
    "input", "constant", "add", "subtract", "multiply", "divide", "prev", "variable", "constraint"]
"""How a node gets its value: an input (a named constant the user may
change), a constant (a number or array written into a formula), one of the
four arithmetic operations, a previous value, a solver variable, or the
residual of a constraint (left side minus right side)."""

NodeKind: TypeAlias = Literal["input", "constant", "formula", "variable", "constraint"]

Operand: TypeAlias = Union["Node", "InputValue"]
"""What an operator or a model method takes as a node: a node, or a value
that becomes a constant."""

_KINDS: dict[str, NodeKind] = {
    "input": "input", "constant": "constant", "variable": "variable", "constraint": "constraint",
    "add": "formula", "subtract": "formula", "multiply": "formula", "divide": "formula",
    "prev": "formula",
}


class Node:
    """A node of a :class:`~tuvex_finance.Model`: an input, a formula, a
    solver variable or a constraint's residual.

    Build formulas with ``+ - * /`` between nodes and numbers, and with
    :meth:`prev`; name them with :meth:`Model.formula`.

    >>> model = Model(periods=3)
    >>> price = model.input("Price", [10, 11, 12], unit="USD/item", temporal_type="Flow")
    >>> volume = model.input("Volume", 5, unit="item", temporal_type="Flow")
    >>> model.formula("Revenue", price * volume, unit="USD", temporal_type="Flow")
    <Node 'Revenue' formula USD Flow>
    """

    __slots__ = ("_graph", "_id", "_op", "_name", "_parents", "_unit", "_temporal_type",
                 "_lag", "_named")

    def __init__(self, graph: Graph, node_id: int, op: Operation, name: str,
                 parents: tuple[int, ...], lag: int) -> None:
        self._graph = graph
        self._id = node_id
        self._op: Operation = op
        self._name = name
        self._parents = parents
        self._unit: str | None = None
        self._temporal_type: TemporalType | None = None
        self._lag = lag
        # Named nodes are the ones a user can look up (the graph registers
        # them); formulas built by operators stay anonymous until
        # Model.formula names them.
        self._named = False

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
        return _KINDS[self._op]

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
        """For a ``prev`` formula, its lag in periods; 0 otherwise."""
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

        >>> opening_cash = cash.prev(default=1_000.0)
        """
        return self._graph.previous_of(self, lag, default)

    def __add__(self, other: Operand) -> Node:
        graph = self._graph
        if type(other) is Node and other._graph is graph:
            return graph.binary("add", self, other)
        return graph.binary_of("add", self, other)

    def __radd__(self, other: Operand) -> Node:
        return self._graph.binary_of("add", other, self)

    def __sub__(self, other: Operand) -> Node:
        graph = self._graph
        if type(other) is Node and other._graph is graph:
            return graph.binary("subtract", self, other)
        return graph.binary_of("subtract", self, other)

    def __rsub__(self, other: Operand) -> Node:
        return self._graph.binary_of("subtract", other, self)

    def __mul__(self, other: Operand) -> Node:
        graph = self._graph
        if type(other) is Node and other._graph is graph:
            return graph.binary("multiply", self, other)
        return graph.binary_of("multiply", self, other)

    def __rmul__(self, other: Operand) -> Node:
        return self._graph.binary_of("multiply", other, self)

    def __truediv__(self, other: Operand) -> Node:
        graph = self._graph
        if type(other) is Node and other._graph is graph:
            return graph.binary("divide", self, other)
        return graph.binary_of("divide", self, other)

    def __rtruediv__(self, other: Operand) -> Node:
        return self._graph.binary_of("divide", other, self)

    def __neg__(self) -> Node:
        return self._graph.binary_of("subtract", 0.0, self)

    def __pos__(self) -> Node:
        return self

    # numpy and pandas would otherwise turn ``array + node`` into an array
    # of one formula per element; these make them call Node.__radd__ (and
    # the like) instead, which takes the whole array as one constant.
    __array_ufunc__ = None
    __pandas_priority__ = 5000

    def __repr__(self) -> str:
        parts = [f"<Node {self.name!r} {self.kind}"]
        unit, temporal_type = self.unit, self.temporal_type
        if unit is not None:
            parts.append(unit if unit else "(dimensionless)")
        if temporal_type is not None:
            parts.append(temporal_type)
        return " ".join(parts) + ">"

