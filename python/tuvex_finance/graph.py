"""The Python copy of the core's graph, and the only caller of the core's
building methods.

It keeps one record per node (a :class:`Node`), the names users look nodes
up by, the names of anonymous formulas, the constants that numbers in
formulas share, the solver variables and the constraints' residuals (and
what reaches them), and it checks names before anything is added. Input
values are not copied here: the core holds them, and :meth:`Graph.values`
reads them back as arrays without a copy.
"""

from __future__ import annotations

import difflib
import operator
import threading
from collections.abc import Iterable, Mapping, Sequence
from typing import Protocol, cast

import numpy as np
import tuvex_finance._core as _core
from tuvex_finance.node import MAX_LAG, Node, Operand, Operation, TemporalType
from tuvex_finance.operations import OPERATIONS, expression_text
from tuvex_finance.periods import PeriodsLike, Series, is_scalar, make_axis, scalar_value, to_series

_ID = operator.attrgetter("_id")
_NAME = operator.attrgetter("_name")

RESIDUAL_PREFIX = "residual_for_"
"""The core names a constraint's residual node with this prefix."""

_NO_PARENT = 2**32 - 1
"""Marks a missing input in the tables of inputs (the core never gives a
node this id)."""

SYMBOLS: dict[str, str] = {"add": "+", "subtract": "-", "multiply": "*", "divide": "/"}
"""The operator each binary operation is written with in names and traces."""

# Nodes that keep their own name; formula() makes a named copy of them.
NAMED_KINDS = frozenset({"constant", "variable", "constraint", "input"})
TEMPORAL_TYPES = ("Stock", "Flow")
# An anonymous formula's name shows its operands; past this length an
# operand that is itself anonymous shows as "(...)", so that names of
# nested expressions stay short.
_OPERAND_NAME_LIMIT = 40


class _BinaryBuilder(Protocol):
    """The formula ``op(left, right)`` of two nodes of the graph, anonymous
    when ``name`` is empty (named later by name_anonymous unless formula()
    names it first)."""

    def __call__(self, op: Operation, left: Node, right: Node, name: str, /) -> Node: ...


class _PreviousBuilder(Protocol):
    """``main``'s value ``lag`` periods earlier, ``default``'s in the first
    ``lag`` periods; anonymous when ``name`` is empty."""

    def __call__(self, main: Node, lag: int, default: Node, name: str, /) -> Node: ...


class _Naming(Protocol):
    """Give an anonymous formula its name and make it a named node (the
    caller holds the lock)."""

    def __call__(self, node: Node, name: str, /) -> None: ...


class _PlainNaming(Protocol):
    """With the lock held, name the formula the model's operators built last
    and return True when that is the plain case (it is still anonymous, and
    the name a new, non-empty ASCII str that is no residual's); else return
    False, having changed nothing."""

    def __call__(self, node: object, name: object, /) -> bool: ...


class _Registering(Protocol):
    """Record a node that has its own name as a named node."""

    def __call__(self, node: Node, /) -> None: ...


class NamedView:
    """The named nodes but residuals, prepared once for computing them all:
    their names, ids (32 bits, as handles and the core keep them: a large
    model holds half the bytes it would at 64), and positions by name (made
    when first asked for: building a dict of many names costs more than
    computing them)."""

    __slots__ = ("nodes", "names", "ids", "position_of_id", "_positions")

    def __init__(self, nodes: Sequence[Node], names: tuple[str, ...], ids: np.ndarray,
                 position_of_id: np.ndarray) -> None:
        self.nodes = nodes
        self.names = names
        self.ids = ids
        # Position in `nodes` by node id (-1: not one of them), for the ids
        # that existed when the view was made: what the core's recompute of
        # what changed inputs reach reads.
        self.position_of_id = position_of_id
        self._positions: dict[str, int] | None = None

    def positions(self) -> dict[str, int]:
        if self._positions is None:
            self._positions = dict(zip(self.names, range(len(self.names))))
        return self._positions


class Graph:
    """One model's nodes over one period axis, kept in step with the core's
    graph. ``owner`` is the object a node's ``model`` property returns."""

    def __init__(self, periods: PeriodsLike, owner: object = None) -> None:
        self.axis = make_axis(periods)
        self.core = _core._ComputationGraph()
        self.owner = owner
        # Every call that changes or reads the model as a whole holds this;
        # building holds it too, so that node ids and records stay in step.
        self.lock = threading.RLock()
        # The records that change with every node built or named, with the
        # steps that change them once per node: a formula of two nodes
        # (binary, previous) and naming one (name, register). Compiled, as
        # they are most of building a large model; the containers are the
        # ones below.
        records = self._records = _core._NodeRecords(self, self.core, Node, self.lock, RESIDUAL_PREFIX)
        self.binary = cast(_BinaryBuilder, records.binary)
        self.previous = cast(_PreviousBuilder, records.previous)
        self.name = cast(_Naming, records.name)
        self.name_new = cast(_PlainNaming, records.name_new)
        self.register = cast(_Registering, records.register)
        # Every node's handle, by id.
        self.nodes = cast("list[Node]", records.nodes)
        # By node id: the first and second input (or _NO_PARENT); a third
        # input (a choice's) by id; the unit and stock/flow type a node was
        # declared with. A lag is read from the core, which holds it anyway.
        self._first = records.first
        self._second = records.second
        self._third: dict[int, int] = {}
        self.declared_units: dict[int, str] = {}
        self.declared_types: dict[int, TemporalType] = {}
        self.by_name = cast("dict[str, Node]", records.by_name)
        self._scalar_constants: dict[str, Node] = {}
        self.variables: list[int] = []
        self.residuals: list[int] = []
        self._residual_ancestors: set[int] | None = None
        # Formulas built by operators get their names when a name is first
        # shown (see name_anonymous); most are named by formula() first,
        # right after they were built, so as the last of this list.
        self.unnamed = cast("list[Node]", records.unnamed)
        # Grows whenever an unknown or a constraint is added: every solved
        # ledger made before is then out of date.
        self.solve_epoch = 0
        # What the last validation inferred: (unit, temporal type) by id.
        self.inferred: dict[int, tuple[str | None, TemporalType | None]] = {}
        # The records also keep the named nodes but residuals in
        # registration order, with their ids, while that is also creation
        # order (in_order), so that the view of every named node needs no
        # sort; the view made last (named_view) holds those two as they
        # were, no copy of its own (view_shared), and the next node named
        # then starts copies of them.
        # Nodes deleted from the model: the core keeps them, unreachable
        # (nothing depends on them), and the saved form leaves them out.
        self.deleted = records.deleted

    @property
    def periods(self) -> int:
        return len(self.axis)

    # ------------------------------------------------------------------
    # Lookup

    def named_nodes(self, *, residuals: bool = True) -> list[Node]:
        """Named nodes in creation order (a formula may be named long after
        it was built)."""
        nodes = sorted(self.by_name.values(), key=lambda node: node._id)
        if residuals:
            return nodes
        return [node for node in nodes if node._op != "constraint"]

    def node(self, name: str) -> Node:
        node = self.by_name.get(name)
        if node is None:
            raise KeyError(self.unknown_name(name))
        return node

    def own(self, node: object, role: str) -> Node:
        if not isinstance(node, Node):
            raise TypeError(f"the {role} must be a Node of this model, not {type(node).__name__}")
        if node._graph is not self:
            raise ValueError(f"'{node.name}' belongs to another model")
        if node._id in self.deleted:
            raise ValueError(f"'{node._name}' was deleted from the model")
        return node

    def live_nodes(self) -> list[Node]:
        """Every node but the deleted ones, in creation order."""
        deleted = self.deleted
        return [node for node in self.nodes if node._id not in deleted] if deleted else self.nodes

    def resolve(self, name: str | Node) -> Node:
        if isinstance(name, Node):
            return self.own(name, "node")
        if not isinstance(name, str):
            raise TypeError(f"a node is named by a str or given as a Node, not {type(name).__name__}")
        return self.node(name)

    def values(self, node: Node) -> Series:
        """The values the core holds for a constant or input, read-only and
        shared with the core (no copy)."""
        return array_of(self.core.constant_series(node._id))

    def unit(self, node: Node) -> str | None:
        """The declared unit, else the one the last validation inferred."""
        if node._unit is not None:
            return node._unit
        inferred = self.inferred.get(node._id)
        if inferred:
            return inferred[0]
        if is_alias(node):
            # What validation would infer: the unit of the node it names.
            return self.unit(self.nodes[node._parents[0]])
        return None

    def temporal_type(self, node: Node) -> TemporalType | None:
        if node._temporal_type is not None:
            return node._temporal_type
        inferred = self.inferred.get(node._id)
        return inferred[1] if inferred else None

    def reaches_constraints(self, changed: Iterable[int]) -> bool:
        if not self.residuals:
            return False
        if self._residual_ancestors is None:
            self._residual_ancestors = self.ancestors(self.residuals)
        return any(node_id in self._residual_ancestors for node_id in changed)

    def node_name(self, node_id: int) -> str:
        return self.nodes[node_id]._name

    def constraint_name(self, residual_id: int) -> str:
        """A constraint's name, from its residual node's."""
        return self.nodes[residual_id]._name.removeprefix(RESIDUAL_PREFIX)

    def variables_read_by(self, residual_id: int) -> list[int]:
        """The solver variables upstream of a residual."""
        ancestors = self.ancestors([residual_id])
        return [variable for variable in self.variables if variable in ancestors]

    def parents_of(self, node_id: int) -> tuple[int, ...]:
        """The ids of a node's inputs, in order."""
        first = self._first[node_id]
        if first == _NO_PARENT:
            return ()
        second = self._second[node_id]
        if second == _NO_PARENT:
            return (first,)
        third = self._third.get(node_id)
        return (first, second) if third is None else (first, second, third)

    def ancestors(self, start: Iterable[int]) -> set[int]:
        seen = set(start)
        stack = list(seen)
        parents_of = self.parents_of
        while stack:
            for parent in parents_of(stack.pop()):
                if parent not in seen:
                    seen.add(parent)
                    stack.append(parent)
        return seen

    def dependents(self, node: Node) -> list[Node]:
        """The nodes that have ``node`` as an input, in creation order."""
        first = np.frombuffer(self._first, np.uint32)
        second = np.frombuffer(self._second, np.uint32)
        readers = set(np.flatnonzero((first == node._id) | (second == node._id)).tolist())
        readers.update(other for other, third in self._third.items() if third == node._id)
        deleted = self.deleted
        return [self.nodes[other] for other in sorted(readers) if other not in deleted]

    def remove(self, node: Node, action: str) -> None:
        """Take a named input or formula out of the model; refused while
        another node reads it (``action`` says what was asked, for the
        message)."""
        if node._op in ("variable", "constraint"):
            raise ValueError(f"cannot {action} '{node._name}': solver variables and constraints stay "
                             "for the model's life")
        readers = self.dependents(node)
        if readers:
            self.name_anonymous()
            shown = ", ".join(repr(reader._name) for reader in readers[:5])
            more = f" and {len(readers) - 5} more" if len(readers) > 5 else ""
            raise ValueError(f"cannot {action} '{node._name}': {shown}{more} read(s) it; "
                             "delete or redefine those first")
        with self.lock:
            self.deleted.add(node._id)
            del self.by_name[node._name]
            self._records.named_view = None
            self._records.in_order = False
            self.inferred.clear()

    # ------------------------------------------------------------------
    # Names

    def check_new_name(self, name: object) -> None:
        if (type(name) is str and name and name.isascii() and name not in self.by_name
                and not name.startswith(RESIDUAL_PREFIX)):
            return
        if not isinstance(name, str):
            raise TypeError(f"a node's name must be a str, not {type(name).__name__}")
        if not name:
            raise ValueError("a node's name must not be empty")
        check_text("a node's name", name)
        if name.startswith(RESIDUAL_PREFIX):
            raise ValueError(f"names starting with {RESIDUAL_PREFIX!r} are kept for constraints: {name!r}")
        if name in self.by_name:
            raise ValueError(f"the model already has a node named {name!r} ({self.by_name[name].kind}); "
                             "pass replace=True to redefine it")

    def check_constraint_name(self, name: object) -> None:
        if not isinstance(name, str) or not name:
            raise TypeError(f"a constraint's name must be a non-empty str, not {name!r}")
        check_text("a constraint's name", name)
        if RESIDUAL_PREFIX + name in self.by_name:
            raise ValueError(f"a constraint named {name!r} already exists")

    def unknown_name(self, name: str) -> str:
        close = difflib.get_close_matches(name, self.by_name, n=3)
        hint = f"; did you mean {', '.join(map(repr, close))}?" if close else ""
        return f"the model has no node named {name!r}{hint}"

    def name_anonymous(self) -> None:
        """Name the formulas that operators built and nobody named since the
        last call, after their operands ("Price * Volume", "Cash.prev(1)"),
        before anything shows a name: results, messages, traces, saving."""
        if not self.unnamed:
            return
        with self.lock:
            nodes = self.nodes
            for node in self.unnamed:
                if node._name:
                    continue
                first = nodes[node._parents[0]]
                spec = OPERATIONS.get(node._op)
                if spec is not None:
                    name = expression_text(spec, [operand_text(nodes[parent]) for parent in node._parents],
                                           node._lag)
                elif node._op == "prev":
                    name = f"{operand_text(first)}.prev({node._lag})"
                else:
                    name = f"{operand_text(first)} {SYMBOLS[node._op]} {operand_text(nodes[node._parents[1]])}"
                self.core.set_node_name(node._id, name)
                node._name = name
            self.unnamed.clear()

    def named_view(self) -> NamedView:
        """The named nodes other than residuals, with their names, ids and
        positions made once and shared by every computation of them all."""
        records = self._records
        view = cast("NamedView | None", records.named_view)
        if view is None:
            nodes: Sequence[Node]
            if records.in_order:
                # Shared with the view rather than copied: a model of many
                # nodes would hold each of them twice.
                nodes = cast("list[Node]", records.view_nodes)
                node_ids = np.frombuffer(records.view_ids, np.uint32)
                records.view_shared = True
            else:
                named = list(self.by_name.values())
                ids = np.fromiter(map(_ID, named), np.int64, len(named))
                # Creation order is id order; a formula may be named long
                # after it was built, so the registration order may differ.
                order = np.argsort(ids, kind="stable")
                nodes = tuple(named[position] for position in order.tolist()
                              if named[position]._op != "constraint")
                node_ids = np.fromiter(map(_ID, nodes), np.uint32, len(nodes))
            node_ids.setflags(write=False)
            names = tuple(map(_NAME, nodes))
            # int32 while positions fit, which halves what a large model
            # holds for them.
            position_type = np.int32 if len(nodes) < 2**31 else np.int64
            position_of_id = np.full(len(self.nodes), -1, position_type)
            position_of_id[node_ids.astype(np.int64)] = np.arange(len(nodes))
            view = NamedView(nodes, names, node_ids, position_of_id)
            records.named_view = view
        return view

    # ------------------------------------------------------------------
    # Building: the one place that calls the core's building methods

    def constant(self, op: Operation, name: str, series: Series, unit: str | None = None,
                 temporal_type: TemporalType | None = None) -> Node:
        with self.lock:
            node_id = self.core.add_constant_node(series, name, _core_unit(unit), temporal_type)
            node = Node(self._records, node_id, op, name)
            self._add(node)
            if unit is not None:
                self.declared_units[node_id] = unit
            if temporal_type is not None:
                self.declared_types[node_id] = temporal_type
            return node

    def add_operation(self, op: str, parents: Sequence[Node], name: str = "", lag: int = 0) -> Node:
        """A formula of one of the operations of tuvex_finance.operations;
        anonymous without ``name``."""
        if self.deleted:
            for parent in parents:
                self.own(parent, "operand")
        spec = OPERATIONS[op]
        with self.lock:
            core, ids = self.core, [parent._id for parent in parents]
            if spec.builder == "binary":
                node_id = core.add_binary_formula(op, ids, name)
            elif spec.builder == "unary":
                node_id = core.add_unary_formula(op, ids[0], name)
            elif spec.builder == "select":
                node_id = core.add_formula_select(ids[0], ids[1], ids[2], name)
            else:
                node_id = core.add_formula_next_value(ids[0], ids[1], lag, name)
            node = Node(self._records, node_id, cast(Operation, op), name)
            self._add(node, *ids)
            if not name:
                self.unnamed.append(node)
            return node

    def variable(self, name: str) -> Node:
        with self.lock:
            node_id = self.core.add_solver_variable(name)
            node = Node(self._records, node_id, "variable", name)
            self._add(node)
            self.variables.append(node_id)
            self.solve_epoch += 1
            return node

    def constraint(self, left: Node, right: Node, name: str) -> Node:
        with self.lock:
            self.core.must_equal(left._id, right._id, name)
            # must_equal adds the residual as the next node and returns nothing.
            node_id = len(self.nodes)
            node = Node(self._records, node_id, "constraint", RESIDUAL_PREFIX + name)
            self._add(node, left._id, right._id)
            self.residuals.append(node_id)
            self._residual_ancestors = None
            self.solve_epoch += 1
            return node

    def _add(self, node: Node, first: int = _NO_PARENT, second: int = _NO_PARENT,
             third: int | None = None) -> None:
        """Record a node the core just added (its id is the next position)."""
        self.nodes.append(node)
        self._first.append(first)
        self._second.append(second)
        if third is not None:
            self._third[node._id] = third

    def declare(self, node: Node, unit: str | None, temporal_type: TemporalType | None) -> None:
        if unit is None and temporal_type is None:
            return
        with self.lock:
            self.core.set_node_metadata(node._id, _core_unit(unit), temporal_type)
            if unit is not None:
                self.declared_units[node._id] = unit
            if temporal_type is not None:
                self.declared_types[node._id] = temporal_type
            # Declaring changes what every dependent infers.
            self.inferred.clear()

    def set_values(self, node: Node, series: Series) -> None:
        """Replace a constant's values in the core."""
        self.core.update_constant_node(node._id, series)

    # ------------------------------------------------------------------
    # Operands

    def binary_of(self, op: Operation, left: Operand, right: Operand) -> Node:
        checked_right = self.checked_operand(right)
        a = self.operand_node(self.checked_operand(left))
        return self.binary(op, a, self.operand_node(checked_right), "")

    def previous_of(self, main: Node, lag: int, default: Operand) -> Node:
        check_lag(lag)
        return self.previous(main, int(lag), self.operand(default), "")

    def next_of(self, main: Node, lag: int, default: Operand) -> Node:
        check_lag(lag)
        return self.operation("next", (main, default), int(lag))

    def operation(self, op: str, operands: Sequence[Operand], lag: int = 0) -> Node:
        """An anonymous formula of a table operation; every operand is
        checked before the first node is added."""
        checked = [self.checked_operand(operand) for operand in operands]
        return self.add_operation(op, [self.operand_node(value) for value in checked], "", lag)

    def operand(self, value: Operand) -> Node:
        """A node of this model for ``value``: the node itself, or a constant
        made from a number, a sequence, an array or a Series."""
        return self.operand_node(self.checked_operand(value))

    def checked_operand(self, value: Operand) -> Node | float | Series:
        """``value`` checked and converted, without adding a node yet, so
        that a call with several operands adds nothing when one is bad."""
        if type(value) is Node and value._graph is self and value._id not in self.deleted:
            return value
        if isinstance(value, Node):
            return self.own(value, "operand")
        if is_scalar(value):
            return scalar_value("[...]", value)
        return to_series("[...]", value, self.axis)

    def operand_node(self, checked: Node | float | Series) -> Node:
        if type(checked) is Node:
            return checked
        if isinstance(checked, float):
            return self.scalar(checked)
        assert isinstance(checked, np.ndarray)
        return self.constant("constant", "[...]", checked)

    def scalar(self, number: float) -> Node:
        """The constant node of one number, shared by every formula that
        writes it."""
        key = number.hex()
        node = self._scalar_constants.get(key)
        if node is None:
            node = self.constant("constant", number_text(number), np.full(self.periods, number))
            self._scalar_constants[key] = node
        return node

    def adopt_constant(self, node: Node) -> None:
        """Let later formulas share a loaded constant that holds one number."""
        values = self.values(node)
        number = float(values[0])
        if node._name == number_text(number) and values.tobytes() == np.full(len(values), number).tobytes():
            self._scalar_constants.setdefault(number.hex(), node)

    def outputs(self, outputs: Iterable[str | Node] | str | Node | None) -> list[Node]:
        """The nodes asked for, checked: every named node but the residuals
        by default."""
        if outputs is None:
            return self.named_nodes(residuals=False)
        if isinstance(outputs, (str, Node)):
            outputs = [outputs]
        by_name = self.by_name
        nodes = [by_name[output] if type(output) is str and output in by_name else self.resolve(output)
                 for output in outputs]
        if len({node._name for node in nodes}) != len(nodes):
            names = [node._name for node in nodes]
            repeated = sorted({name for name in names if names.count(name) > 1})
            raise ValueError(f"outputs must have distinct names, and these repeat: {repeated}")
        return nodes

    def checked_inputs(self, changes: object) -> list[tuple[Node, Series]]:
        """Input changes checked and converted, before anything changes."""
        if not isinstance(changes, Mapping):
            raise TypeError(f"changes must be a mapping of input names to values, not {type(changes).__name__}")
        checked = []
        for name, value in changes.items():
            node = self.resolve(name)
            if node._op != "input":
                raise ValueError(f"'{node._name}' is {article(node.kind)}, not an input: only inputs can be changed")
            checked.append((node, to_series(node._name, value, self.axis)))
        return checked


def is_alias(node: Node) -> bool:
    """Whether ``node`` is a formula naming another node (a lag of 0 with
    that node as its own default), as formula(name, named_node) makes."""
    return node._op == "prev" and node._lag == 0 and node._parents[0] == node._parents[1]


def array_of(series: _core._Series) -> Series:
    """The core's series as a read-only numpy array over the same memory."""
    # numpy's stubs take no buffer-protocol object; a memoryview is one.
    return np.frombuffer(cast(memoryview, series), np.float64)


def _core_unit(unit: str | None) -> str | None:
    # "1" is how ratios are written; the core infers the empty text for a
    # dimensionless result, so both reach it as the empty text.
    return "" if unit == "1" else unit


def check_lag(lag: object) -> None:
    if isinstance(lag, bool) or not isinstance(lag, (int, np.integer)):
        raise TypeError(f"lag must be an int, not {type(lag).__name__}")
    if not 0 <= lag <= MAX_LAG:
        raise ValueError(f"lag must be between 0 and {MAX_LAG}, got {lag}")


def check_metadata(unit: object, temporal_type: object) -> None:
    if unit is not None and not isinstance(unit, str):
        raise TypeError(f"unit must be a str or None, not {type(unit).__name__}")
    if unit is not None:
        check_text("a unit", unit)
    if temporal_type is not None and temporal_type not in TEMPORAL_TYPES:
        raise ValueError(f"temporal_type must be 'Stock', 'Flow' or None, not {temporal_type!r}")


def check_text(role: str, text: str) -> None:
    """Refuse a name or unit holding a lone surrogate (``"\\ud800"``): no
    encoding can write it, so the core could not hold it nor a file save it."""
    if text.isascii():
        return
    try:
        text.encode("utf-8")
    except UnicodeEncodeError as unencodable:
        raise ValueError(f"{role} must be text, and {text!r} holds the lone surrogate "
                         f"{text[unencodable.start]!r} at character {unencodable.start}") from None


def same_unit(first: str | None, second: str | None) -> bool:
    """Whether two declared units agree; "1" and "" both mean dimensionless."""
    return _core_unit(first) == _core_unit(second)


def operand_text(node: Node) -> str:
    if node._named or node._op == "constant":
        return node._name
    return f"({node._name})" if len(node._name) <= _OPERAND_NAME_LIMIT else "(...)"


def number_text(number: float) -> str:
    return f"{number:g}" if float(f"{number:g}") == number else repr(number)


def article(kind: str) -> str:
    return f"an {kind}" if kind[0] in "aeiou" else f"a {kind}"
