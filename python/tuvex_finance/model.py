"""The model: named nodes over a period axis, and the one object that keeps
the core's graph, its ledger of results and the inputs changed since the
last computation consistent with each other.

Every change of an input is recorded; the next computation hands exactly
those inputs to the core, which recomputes what depends on them and reuses
the rest of the ledger. A model with solver variables is solved instead,
but only when a change reaches a constraint: a change that no constraint
depends on is computed incrementally on the solved ledger.
"""

from __future__ import annotations

import difflib
import typing
from collections.abc import Iterable, Mapping, Sequence
from pathlib import Path
from typing import Any, cast

import numpy as np
import pandas as pd

from tuvex_finance import _core
from tuvex_finance.determination import (STRUCTURAL_HAND_BACKS, determining_constraints, failure_text,
                                         require_determined)
from tuvex_finance.errors import SolveError, ValidationError
from tuvex_finance.node import Node, Operand, Operation, TemporalType
from tuvex_finance.periods import InputValue, PeriodsLike, Series, is_scalar, make_axis, to_series
from tuvex_finance.results import NodeFailure, Results
from tuvex_finance.validation import STOCK_DIFFERENCE, parse_issues

if typing.TYPE_CHECKING:  # tuvex_finance.sweep imports this module
    import concurrent.futures

    from tuvex_finance.sweep import Scenarios, Summary

RESIDUAL_PREFIX = "residual_for_"
"""The core names a constraint's residual node with this prefix."""

MAX_LAG = 2**32 - 1

_SYMBOLS = {"add": "+", "subtract": "-", "multiply": "*", "divide": "/"}
# Nodes that keep their own name; formula() makes a named copy of them.
_NAMED_KINDS = frozenset({"constant", "variable", "constraint", "input"})
_TEMPORAL_TYPES = ("Stock", "Flow")
# An anonymous formula's name shows its operands; past this length an
# operand that is itself anonymous shows as "(...)", so that names of
# nested expressions stay short.
_OPERAND_NAME_LIMIT = 40


class Model:
    """A financial model: inputs, formulas, solver variables and constraints
    over one period axis.

    ``periods`` is a count, or a pandas ``PeriodIndex``/``DatetimeIndex``
    whose labels index every result.

    >>> import pandas as pd
    >>> from tuvex_finance import Model
    >>> model = Model(periods=pd.period_range("2025-01", periods=3, freq="M"))
    >>> price = model.input("Price", [10.0, 11.0, 12.0], unit="USD/item", temporal_type="Flow")
    >>> volume = model.input("Volume", 5, unit="item", temporal_type="Flow")
    >>> revenue = model.formula("Revenue", price * volume, unit="USD", temporal_type="Flow")
    >>> model.compute()["Revenue"]
    array([50., 55., 60.])
    """

    def __init__(self, periods: PeriodsLike) -> None:
        self._axis = make_axis(periods)
        self._graph = _core._ComputationGraph()
        self._nodes: list[Node] = []
        self._by_name: dict[str, Node] = {}
        # Numbers written into formulas share one constant node per value.
        self._scalar_constants: dict[str, Node] = {}
        self._variables: list[int] = []
        self._residuals: list[int] = []
        self._residual_ancestors: set[int] | None = None
        # The ledger holds results for the graph as it was, except for the
        # nodes downstream of the inputs in _pending, which the next
        # computation hands to the core as changed.
        self._ledger: _core._Ledger | None = None
        self._pending: set[int] = set()
        # Inputs whose values in the graph are a what-if's, not the model's.
        self._scenario_inputs: dict[int, Node] = {}
        # Formulas built by operators get their names when a name is first
        # shown (see _name_anonymous); most are named by formula() first.
        self._unnamed: list[Node] = []

    # ------------------------------------------------------------------
    # The axis and lookup

    @property
    def index(self) -> pd.Index:
        """The period axis: a ``RangeIndex`` named "period" for a count, or
        the ``PeriodIndex``/``DatetimeIndex`` the model was made with (a
        copy: renaming it changes nothing in the model)."""
        return self._axis.copy()

    @property
    def periods(self) -> int:
        """The number of periods."""
        return len(self._axis)

    def __len__(self) -> int:
        """The number of nodes, anonymous ones included."""
        return len(self._nodes)

    def __getitem__(self, name: str) -> Node:
        """The node named ``name``; ``KeyError`` (suggesting close names)
        when there is none.

        >>> model["Revenue"]
        <Node 'Revenue' formula USD Flow>
        """
        node = self._by_name.get(name)
        if node is None:
            raise KeyError(self._unknown_name(name))
        return node

    def __contains__(self, name: object) -> bool:
        return isinstance(name, str) and name in self._by_name

    @property
    def names(self) -> list[str]:
        """The names of the named nodes (inputs, named formulas, solver
        variables, constraints' residuals), in creation order."""
        return [node._name for node in self._named_nodes()]

    @property
    def inputs(self) -> list[str]:
        """The names of the inputs, in creation order."""
        return [node._name for node in self._named_nodes() if node._op == "input"]

    @property
    def variables(self) -> list[str]:
        """The names of the solver variables, in creation order."""
        return [self._nodes[node_id]._name for node_id in self._variables]

    def __repr__(self) -> str:
        first, last = self._axis[0], self._axis[-1]
        span = f"{first}" if len(self._axis) == 1 else f"{first} .. {last}"
        solver = f", {len(self._variables)} solver variables" if self._variables else ""
        return (f"<Model {len(self._axis)} periods ({span}), {len(self._nodes)} nodes, "
                f"{len(self._by_name)} named{solver}>")

    # ------------------------------------------------------------------
    # Building

    def input(self, name: str, value: InputValue, *, unit: str | None = None,
              temporal_type: TemporalType | None = None) -> Node:
        """Add an input: a named series that :meth:`set_input` and
        :meth:`what_if` can change.

        ``value`` is a number (the same in every period), a list, tuple or
        numpy array with one value per period, or a pandas Series aligned
        to the period axis by its labels.

        >>> growth = model.input("Growth", 0.02, unit="1")
        """
        self._check_new_name(name)
        _check_metadata(unit, temporal_type)
        series = to_series(name, value, self._axis)
        node = self._add_constant("input", name, series, unit, temporal_type)
        self._register(node)
        return node

    def formula(self, name: str, expression: Node, *, unit: str | None = None,
                temporal_type: TemporalType | None = None) -> Node:
        """Name a formula built with operators, and declare its unit and
        stock/flow type for :meth:`validate`.

        >>> profit = model.formula("Profit", revenue - costs, unit="USD", temporal_type="Flow")

        An expression that already has a name (an input, a variable or a
        named formula) gets a second, named node that copies its values.
        """
        # The checks are inlined: naming formulas is most of building a model.
        if type(name) is not str or not name or name in self._by_name or name.startswith(RESIDUAL_PREFIX):
            self._check_new_name(name)
        if unit is not None or temporal_type is not None:
            _check_metadata(unit, temporal_type)
        node = expression if type(expression) is Node and expression._model is self else \
            self._own(expression, "expression")
        if node._named or node._op in _NAMED_KINDS:
            node = self._add_previous(node, 0, node, name)
        else:
            self._graph.set_node_name(node._id, name)
            node._name = name
        if unit is not None or temporal_type is not None:
            self._declare(node, unit, temporal_type)
        node._named = True
        self._by_name[name] = node
        return node

    def variable(self, name: str, *, unit: str | None = None,
                 temporal_type: TemporalType | None = None) -> Node:
        """Add a solver variable: a series the solver finds so that every
        constraint (:meth:`equal`, :meth:`roll_forward`) holds.

        >>> revolver = model.variable("Revolver", unit="USD")
        """
        self._check_new_name(name)
        _check_metadata(unit, temporal_type)
        node = self._add_variable(name)
        self._declare(node, unit, temporal_type)
        self._register(node)
        return node

    def equal(self, lhs: Operand, rhs: Operand, *, name: str | None = None) -> Node:
        """Constrain ``lhs`` to equal ``rhs`` in every period, and return the
        constraint's residual (``lhs - rhs``, named "residual_for_" + name).

        The constraint's name appears in the audit trace of the solver
        variables it determines; by default it is "lhs = rhs".

        >>> model.equal(cash, minimum_cash, name="minimum cash")
        <Node 'residual_for_minimum cash' constraint>
        """
        if name is not None:
            self._check_constraint_name(name)
        else:
            self._name_anonymous()
        checked_lhs, checked_rhs = self._checked_operand(lhs), self._checked_operand(rhs)
        left, right = self._operand_node(checked_lhs), self._operand_node(checked_rhs)
        if name is None:
            name = f"{_operand_text(left)} = {_operand_text(right)}"
            self._check_constraint_name(name)
        node = self._add_constraint(left, right, name)
        self._register(node)
        return node

    def roll_forward(self, balance: str | Node, *, opening: Operand,
                     inflows: Iterable[Operand] = (), outflows: Iterable[Operand] = (),
                     unit: str | None = None, temporal_type: TemporalType | None = "Stock") -> Node:
        """A balance that rolls forward: in every period it is last period's
        balance (``opening`` in the first) plus the inflows minus the
        outflows. Returns the balance, a solver variable.

        ``balance`` is a new variable's name (``unit`` and ``temporal_type``
        describe it, "Stock" by default) or an existing solver variable,
        which keeps its own (a ``unit`` is then refused); flows may depend
        on the balance itself (interest on it, say), which is why it is
        solved rather than computed.

        >>> cash = model.roll_forward("Cash", opening=5_000.0, inflows=[receipts],
        ...                           outflows=[payments], unit="USD")
        """
        if isinstance(balance, str):
            self._check_new_name(balance)
            _check_metadata(unit, temporal_type)
            constraint = f"{balance} roll-forward"
            self._check_constraint_name(constraint)
        else:
            existing = self._own(balance, "balance")
            if unit is not None:
                raise TypeError(f"'{existing._name}' already has its unit; unit describes a new balance only")
            if existing._op != "variable":
                raise TypeError(f"roll_forward needs a solver variable as its balance, and "
                                f"'{existing._name}' is {_article(existing.kind)}")
            constraint = f"{existing._name} roll-forward"
            if RESIDUAL_PREFIX + constraint in self._by_name:
                raise ValueError(f"'{existing._name}' already rolls forward")
        # Every operand is checked before the first node is added.
        checked_in = [self._checked_operand(flow) for flow in inflows]
        checked_out = [self._checked_operand(flow) for flow in outflows]
        checked_opening = self._checked_operand(opening)
        if isinstance(balance, str):
            variable = self.variable(balance, unit=unit, temporal_type=temporal_type)
        else:
            variable = existing
        inflow_terms = [self._operand_node(flow) for flow in checked_in]
        outflow_terms = [self._operand_node(flow) for flow in checked_out]
        rolled = self._add_previous(variable, 1, self._operand_node(checked_opening),
                                    f"{variable._name} opening")
        if inflow_terms:
            rolled = self._binary("add", rolled, self.sum(inflow_terms))
        if outflow_terms:
            rolled = self._binary("subtract", rolled, self.sum(outflow_terms))
        # The core labels a variable "solved via temporal recursion" when its
        # constraint's right side is a previous value of the variable itself.
        # A lag of the whole horizon takes every period from the default
        # input, so this node equals the rolled-forward balance exactly and
        # the constraint reads balance = roll-forward.
        recursion = self._add_previous(variable, self.periods, rolled, f"{variable._name} rolled forward")
        self._register(self._add_constraint(variable, recursion, constraint))
        return variable

    def sum(self, terms: Iterable[Operand]) -> Node:
        """The sum of many nodes and numbers, built as a balanced tree of
        additions (its depth grows with the logarithm of the count, so long
        sums stay shallow in traces); a constant 0 when ``terms`` is empty.

        >>> operating_costs = model.sum([wages, rent, marketing])
        """
        checked = [self._checked_operand(term) for term in terms]
        level = [self._operand_node(term) for term in checked]
        if not level:
            return self._scalar(0.0)
        while len(level) > 1:
            paired = [self._binary("add", level[i], level[i + 1]) for i in range(0, len(level) - 1, 2)]
            if len(level) % 2:
                paired.append(level[-1])
            level = paired
        return level[0]

    # ------------------------------------------------------------------
    # Changing inputs

    def set_input(self, name: str, value: InputValue) -> None:
        """Replace an input's values; the next computation recomputes what
        depends on it.

        >>> model.set_input("Growth", 0.03)
        """
        self.set_inputs({name: value})

    def set_inputs(self, changes: Mapping[str, InputValue]) -> None:
        """Replace several inputs at once. Every value is checked first:
        when one is refused, none is changed."""
        checked = self._checked_changes(changes)
        for node, series in checked:
            self._graph.update_constant_node(node._id, series.tolist())
            self._scenario_inputs.pop(node._id, None)
            node._values = series
            self._pending.add(node._id)

    # ------------------------------------------------------------------
    # Results

    def compute(self, outputs: Iterable[str | Node] | None = None) -> Results:
        """Compute (or, when the model has solver variables, solve) and
        return the values of ``outputs``, every named node by default.

        Only the nodes asked for and what they depend on are computed, and
        only where inputs changed since the last computation.

        >>> results = model.compute(["Revenue", "Cash"])
        >>> results.to_frame()
        """
        self._name_anonymous()
        nodes = self._outputs(outputs)
        ledger = self._base_ledger()
        self._graph.compute([node._id for node in nodes], ledger, sorted(self._pending) or None)
        self._pending.clear()
        return self._results(nodes, ledger)

    def value(self, name: str | Node) -> Series:
        """One node's values as a read-only array.

        >>> model.value("Revenue")
        array([50., 55., 60.])
        """
        node = self._resolve(name)
        return self.compute([node])[node._name]

    def what_if(self, changes: Mapping[str, InputValue],
                outputs: Iterable[str | Node] | None = None) -> Results:
        """The results of ``outputs`` with some inputs changed, leaving the
        model itself as it was: its inputs keep their values and later
        results are those of the unchanged model.

        Only what the changed inputs reach is recomputed; the model is
        solved again only when a change reaches a constraint.

        >>> model.what_if({"Growth": 0.05, "Price": 12.0}, ["Cash"])["Cash"]
        """
        self._name_anonymous()
        checked = self._checked_changes(changes)
        nodes = self._outputs(outputs)
        changed = {node._id for node, _ in checked}
        if self._variables and self._reaches_constraints(changed):
            # A solve builds a ledger of its own, so the model's stays as it is.
            self._restore_inputs(keep=changed)
            self._apply(checked)
            return self._results(nodes, self._solve())
        ledger = self._base_ledger(keep=changed)
        self._pending |= changed
        self._apply(checked)
        self._graph.compute([node._id for node in nodes], ledger, sorted(self._pending))
        # The ledger now holds the scenario's values downstream of the
        # changes; the next computation replaces them.
        self._pending = changed
        return self._results(nodes, ledger)

    def sweep(self, scenarios: Scenarios, outputs: Iterable[str | Node] | str | Node | None = None, *,
              summary: Summary | None = None, executor: concurrent.futures.Executor | None = None,
              batch_size: int | None = None, progress: bool | None = None) -> pd.DataFrame:
        """Run many what-ifs: the values of ``outputs`` under every
        scenario, in scenario order, leaving the model as it was.

        ``scenarios`` is a DataFrame (one row per scenario, labelled by its
        index; one column per input, holding numbers or whole series; an
        empty cell keeps the model's value) or an iterable of mappings of
        input names to values (labelled 0, 1, ...). Every value is checked
        before any scenario runs.

        The result is tidy, one row per scenario, output and period
        (columns scenario, node, period, value, error); with ``summary``
        it is a wide table indexed by scenario, one column per summary
        value: ``summary="last"`` (or "first", "sum", "mean", "min", "max",
        or a function of an output's values) for every output, or
        ``{"column": (output, reduction), ...}``. A scenario that fails (a
        division by zero, a solve that does not converge) keeps its place:
        its error text is in the error column, and the sweep goes on.

        Without ``executor`` the scenarios run here, each recomputing what
        its changes reach and solving only when they reach a constraint.
        With a ``concurrent.futures.Executor`` (a ``ProcessPoolExecutor``,
        or ``distributed.Client(...).get_executor()``), they run in batches
        of ``batch_size`` (chosen from the worker count by default) on
        workers that rebuild the model once from its saved JSON form; the
        values are the same bits either way. ``progress`` shows a tqdm bar
        (by default only when standard error is a terminal). Ctrl-C stops
        the sweep and cancels the batches still queued.

        >>> draws = pd.DataFrame({"Growth": rng.normal(0.02, 0.01, 1000)})
        >>> model.sweep(draws, summary={"Ending cash": ("Cash", "last")})
        """
        from tuvex_finance import sweep
        return sweep.sweep(self, scenarios, outputs, summary=summary, executor=executor,
                           batch_size=batch_size, progress=progress)

    def validate(self) -> None:
        """Check units and stock/flow types over the whole model; return
        normally, or raise :class:`ValidationError` listing every issue.

        >>> model.validate()
        """
        self._name_anonymous()
        try:
            self._graph.validate()
        except ValueError as failure:
            message = str(failure)
            issues = parse_issues(message)
            # A constraint between two stocks (a balance equal to its
            # roll-forward) states that their difference is zero; the core's
            # rule against adding two stocks does not apply to that
            # difference, and nothing is computed from a residual.
            residuals = {self._nodes[residual]._name for residual in self._residuals}
            kept = tuple(issue for issue in issues
                         if not (issue.node in residuals and issue.message == STOCK_DIFFERENCE))
            if not kept:
                return
            if len(kept) != len(issues):
                message = (f"Validation failed with {len(kept)} error(s):\n- "
                           + "\n- ".join(str(issue) for issue in kept))
            raise ValidationError(message, kept) from None

    def explain(self, name: str | Node) -> str:
        """The audit trace of a node: how its value was obtained, as a text
        report (the formula tree with values; for solver variables the
        constraints that determined them and the solver's convergence).

        >>> print(model.explain("Revolver"))
        """
        self._name_anonymous()
        node = self._resolve(name)
        ledger = self._base_ledger()
        self._graph.compute([node._id], ledger, sorted(self._pending) or None)
        self._pending.clear()
        trace = self._graph.trace_node(node._id, ledger)
        if node._id in self._variables:
            # Hook: the constraint the matching says determines the variable
            # (determination.py).
            determined = determining_constraints(self._graph, node._id, self._node_name,
                                                 self._constraint_name, self._variables_read_by,
                                                 self._axis)
            if determined:
                trace = trace.rstrip("\n") + "\n" + determined + "\n"
        return trace

    # ------------------------------------------------------------------
    # Saving and loading

    def to_dict(self) -> dict[str, Any]:
        """The model as plain data (the versioned JSON form, see
        :mod:`tuvex_finance.model_file`)."""
        from tuvex_finance import model_file
        return model_file.dump(self)

    def to_json(self, *, indent: int | None = None) -> str:
        """The model as JSON text."""
        from tuvex_finance import model_file
        return model_file.dumps(self, indent=indent)

    def save(self, path: str | Path) -> None:
        """Write the model to ``path`` as JSON.

        >>> model.save("model.json")
        >>> same = Model.load("model.json")
        """
        Path(path).write_text(self.to_json(), encoding="utf-8")

    @classmethod
    def from_dict(cls, data: Mapping[str, Any]) -> Model:
        """Rebuild a model from :meth:`to_dict`'s data; a malformed or
        unsupported form raises :class:`ModelFileError`."""
        from tuvex_finance import model_file
        return model_file.load(data)

    @classmethod
    def from_json(cls, text: str | bytes) -> Model:
        """Rebuild a model from :meth:`to_json`'s text."""
        from tuvex_finance import model_file
        return model_file.loads(text)

    @classmethod
    def load(cls, path: str | Path) -> Model:
        """Read a model that :meth:`save` wrote."""
        return cls.from_json(Path(path).read_bytes())

    def copy(self) -> Model:
        """An independent model with the same nodes and input values."""
        return Model.from_dict(self.to_dict())

    def __reduce__(self) -> tuple[Any, tuple[dict[str, Any]]]:
        """A model pickles as its saved form (the compiled core's objects
        cannot be pickled), and unpickles as a model rebuilt from it."""
        return (Model.from_dict, (self.to_dict(),))

    # ------------------------------------------------------------------
    # The ledger

    def _base_ledger(self, keep: set[int] | frozenset[int] = frozenset()) -> _core._Ledger:
        """The ledger of the model as it stands, solved first when the
        model has solver variables and a change reached a constraint.

        The graph gets the model's own input values back first, except for
        the inputs in ``keep``, which the caller is about to overwrite."""
        if self._variables and (self._ledger is None or self._reaches_constraints(self._pending)):
            self._restore_inputs()
            self._ledger = None
            self._pending.clear()
            self._ledger = self._solve()
        else:
            self._restore_inputs(keep)
            if self._ledger is None:
                self._ledger = _core._Ledger()
                self._pending.clear()
        return self._ledger

    def _solve(self) -> _core._Ledger:
        # Hook: a system whose constraints do not determine its variables
        # is named, not "solved" (determination.py). The solve says when
        # its structure is not square, so a square model pays nothing more.
        ledger, profile = self._graph.solve_profile()
        if ledger is None and not isinstance(profile["failure"], (ValueError, RuntimeError)):
            raise profile["failure"]  # MemoryError and the like stay what they are
        if ledger is None or profile["gave_up"] in STRUCTURAL_HAND_BACKS:
            require_determined(self._graph, self._node_name, self._constraint_name, self._axis)
        if ledger is None:
            raise SolveError(failure_text(profile, self._node_name, self._constraint_name, self._axis))
        return ledger

    def _node_name(self, node_id: int) -> str:
        return self._nodes[node_id]._name

    def _variables_read_by(self, residual_id: int) -> list[int]:
        ancestors = self._ancestors([residual_id])
        return [variable for variable in self._variables if variable in ancestors]

    def _constraint_name(self, residual_id: int) -> str:
        return self._nodes[residual_id]._name.removeprefix(RESIDUAL_PREFIX)

    def _reaches_constraints(self, changed: Iterable[int]) -> bool:
        if not self._residuals:
            return False
        if self._residual_ancestors is None:
            self._residual_ancestors = self._ancestors(self._residuals)
        return any(node_id in self._residual_ancestors for node_id in changed)

    def _ancestors(self, start: Iterable[int]) -> set[int]:
        seen = set(start)
        stack = list(seen)
        nodes = self._nodes
        while stack:
            for parent in nodes[stack.pop()]._parents:
                if parent not in seen:
                    seen.add(parent)
                    stack.append(parent)
        return seen

    def _apply(self, checked: Sequence[tuple[Node, Series]]) -> None:
        """Put a scenario's values into the graph; the model's own values
        stay on the nodes, and go back into the graph when the model next
        computes (consecutive what-ifs of one input skip that step)."""
        for node, series in checked:
            self._graph.update_constant_node(node._id, series.tolist())
            self._scenario_inputs[node._id] = node

    def _restore_inputs(self, keep: set[int] | frozenset[int] = frozenset()) -> None:
        if not self._scenario_inputs:
            return
        for node_id in [node_id for node_id in self._scenario_inputs if node_id not in keep]:
            node = self._scenario_inputs.pop(node_id)
            assert node._values is not None
            self._graph.update_constant_node(node_id, node._values.tolist())

    def _results(self, nodes: Sequence[Node], ledger: _core._Ledger) -> Results:
        values: dict[str, Series] = {}
        failures: dict[str, NodeFailure] = {}
        get_value = ledger.get_value
        fromiter, float64 = np.fromiter, np.float64
        for node in nodes:
            try:
                series = get_value(node._id)
            except ValueError as failure:
                failures[node._name] = self._failure(node, str(failure), ledger)
                continue
            array = fromiter(series or (), float64)
            array.setflags(write=False)
            values[node._name] = array
        return Results(self._axis, nodes, values, failures)

    def _failure(self, node: Node, message: str, ledger: _core._Ledger) -> NodeFailure:
        """The node's failure and the first one upstream of it: the core
        names only the failed parent, so follow failed parents to the root."""
        root, root_message = node, message
        for _ in range(len(self._nodes)):
            failed_parent = None
            for parent in root._parents:
                try:
                    ledger.get_value(parent)
                except ValueError as parent_failure:
                    failed_parent = (self._nodes[parent], str(parent_failure))
                    break
            if failed_parent is None:
                break
            root, root_message = failed_parent
        return NodeFailure(message, root._name, root_message)

    # ------------------------------------------------------------------
    # Nodes: the one place that calls the core's building methods

    def _add_constant(self, op: Operation, name: str, series: Series, unit: str | None = None,
                      temporal_type: TemporalType | None = None) -> Node:
        node_id = self._graph.add_constant_node(series.tolist(), name, unit, temporal_type)
        node = self._append(Node(self, node_id, op, name, (), 0, series))
        node._unit = unit
        node._temporal_type = temporal_type
        return node

    def _add_binary(self, op: Operation, left: Node, right: Node, name: str) -> Node:
        node_id = self._graph.add_binary_formula(op, [left._id, right._id], name)
        node = Node(self, node_id, op, name, (left._id, right._id), 0, None)
        self._nodes.append(node)
        return node

    def _add_previous(self, main: Node, lag: int, default: Node, name: str) -> Node:
        node_id = self._graph.add_formula_previous_value(main._id, default._id, lag, name)
        return self._append(Node(self, node_id, "prev", name, (main._id, default._id), lag, None))

    def _add_variable(self, name: str) -> Node:
        node_id = self._graph.add_solver_variable(name)
        self._variables.append(node_id)
        # A new unknown changes every solved value.
        self._ledger = None
        return self._append(Node(self, node_id, "variable", name, (), 0, None))

    def _add_constraint(self, left: Node, right: Node, name: str) -> Node:
        self._graph.must_equal(left._id, right._id, name)
        self._residuals.append(len(self._nodes))
        self._residual_ancestors = None
        if self._variables:
            self._ledger = None
        return self._append(Node(self, len(self._nodes), "constraint", RESIDUAL_PREFIX + name,
                                 (left._id, right._id), 0, None))

    def _append(self, node: Node) -> Node:
        self._nodes.append(node)
        return node

    def _declare(self, node: Node, unit: str | None, temporal_type: TemporalType | None) -> None:
        if unit is not None or temporal_type is not None:
            self._graph.set_node_metadata(node._id, unit, temporal_type)
        if unit is not None:
            node._unit = unit
        if temporal_type is not None:
            node._temporal_type = temporal_type

    def _register(self, node: Node) -> None:
        node._named = True
        self._by_name[node._name] = node

    def _binary(self, op: Operation, left: Operand, right: Operand) -> Node:
        checked_right = self._checked_operand(right)
        a = self._operand_node(self._checked_operand(left))
        return self._binary_of_nodes(op, a, self._operand_node(checked_right))

    def _binary_of_nodes(self, op: Operation, left: Node, right: Node) -> Node:
        """An anonymous formula of two nodes of this model, named later by
        _name_anonymous unless formula() names it first."""
        node_id = self._graph.add_binary_formula(op, [left._id, right._id], "")
        node = Node(self, node_id, op, "", (left._id, right._id), 0, None)
        self._nodes.append(node)
        self._unnamed.append(node)
        return node

    def _previous(self, main: Node, lag: int, default: Operand) -> Node:
        if isinstance(lag, bool) or not isinstance(lag, (int, np.integer)):
            raise TypeError(f"lag must be an int, not {type(lag).__name__}")
        if not 0 <= lag <= MAX_LAG:
            raise ValueError(f"lag must be between 0 and {MAX_LAG}, got {lag}")
        default_node = self._operand(default)
        node = self._add_previous(main, int(lag), default_node, "")
        self._unnamed.append(node)
        return node

    def _name_anonymous(self) -> None:
        """Name the formulas that operators built and nobody named since the
        last call, after their operands ("Price * Volume", "Cash.prev(1)"),
        before anything shows a name: results, messages, traces, saving."""
        if not self._unnamed:
            return
        nodes = self._nodes
        for node in self._unnamed:
            if node._name:
                continue
            first = nodes[node._parents[0]]
            if node._op == "prev":
                name = f"{_operand_text(first)}.prev({node._lag})"
            else:
                name = f"{_operand_text(first)} {_SYMBOLS[node._op]} {_operand_text(nodes[node._parents[1]])}"
            self._graph.set_node_name(node._id, name)
            node._name = name
        self._unnamed.clear()

    def _operand(self, value: Operand) -> Node:
        """A node of this model for ``value``: the node itself, or a constant
        made from a number, a sequence, an array or a Series."""
        return self._operand_node(self._checked_operand(value))

    def _checked_operand(self, value: Operand) -> Node | float | Series:
        """``value`` checked and converted, without adding a node yet, so
        that a call with several operands adds nothing when one is bad."""
        if type(value) is Node and value._model is self:
            return value
        if isinstance(value, Node):
            return self._own(value, "operand")
        if is_scalar(value):
            return float(cast(float, value))
        return to_series("[...]", value, self._axis)

    def _operand_node(self, checked: Node | float | Series) -> Node:
        if type(checked) is Node:
            return checked
        if isinstance(checked, float):
            return self._scalar(checked)
        assert isinstance(checked, np.ndarray)
        return self._add_constant("constant", "[...]", checked)

    def _check_constraint_name(self, name: object) -> None:
        if not isinstance(name, str) or not name:
            raise TypeError(f"a constraint's name must be a non-empty str, not {name!r}")
        if RESIDUAL_PREFIX + name in self._by_name:
            raise ValueError(f"a constraint named {name!r} already exists")

    def _scalar(self, number: float) -> Node:
        key = number.hex()
        node = self._scalar_constants.get(key)
        if node is None:
            node = self._add_constant("constant", _number_text(number), np.full(self.periods, number))
            assert node._values is not None
            node._values.setflags(write=False)
            self._scalar_constants[key] = node
        return node

    def _named_nodes(self) -> list[Node]:
        """Named nodes in creation order (a formula may be named long after
        it was built)."""
        return sorted(self._by_name.values(), key=lambda node: node._id)

    def _adopt_constant(self, node: Node) -> None:
        """Let later formulas share a loaded constant that holds one number."""
        values = node._values
        assert values is not None
        number = float(values[0])
        if node._name == _number_text(number) and values.tobytes() == np.full(len(values), number).tobytes():
            self._scalar_constants.setdefault(number.hex(), node)

    def _own(self, node: object, role: str) -> Node:
        if not isinstance(node, Node):
            raise TypeError(f"the {role} must be a Node of this model, not {type(node).__name__}")
        if node._model is not self:
            raise ValueError(f"'{node.name}' belongs to another model")
        return node

    def _resolve(self, name: str | Node) -> Node:
        if isinstance(name, Node):
            return self._own(name, "node")
        if not isinstance(name, str):
            raise TypeError(f"a node is named by a str or given as a Node, not {type(name).__name__}")
        return self[name]

    def _outputs(self, outputs: Iterable[str | Node] | None) -> list[Node]:
        if outputs is None:
            return self._named_nodes()
        if isinstance(outputs, (str, Node)):
            outputs = [outputs]
        by_name = self._by_name
        nodes = [by_name[output] if type(output) is str and output in by_name else self._resolve(output)
                 for output in outputs]
        if len({node._name for node in nodes}) != len(nodes):
            names = [node._name for node in nodes]
            repeated = sorted({name for name in names if names.count(name) > 1})
            raise ValueError(f"outputs must have distinct names, and these repeat: {repeated}")
        return nodes

    def _checked_changes(self, changes: Mapping[str, InputValue]) -> list[tuple[Node, Series]]:
        if not isinstance(changes, Mapping):
            raise TypeError(f"changes must be a mapping of input names to values, not {type(changes).__name__}")
        checked = []
        for name, value in changes.items():
            node = self._resolve(name)
            if node._op != "input":
                raise ValueError(f"'{node._name}' is {_article(node.kind)}, not an input: only inputs can be changed")
            checked.append((node, to_series(node._name, value, self._axis)))
        return checked

    def _check_new_name(self, name: object) -> None:
        if (type(name) is str and name and name not in self._by_name
                and not name.startswith(RESIDUAL_PREFIX)):
            return
        if not isinstance(name, str):
            raise TypeError(f"a node's name must be a str, not {type(name).__name__}")
        if not name:
            raise ValueError("a node's name must not be empty")
        if name.startswith(RESIDUAL_PREFIX):
            raise ValueError(f"names starting with {RESIDUAL_PREFIX!r} are kept for constraints: {name!r}")
        if name in self._by_name:
            raise ValueError(f"the model already has a node named {name!r} ({self._by_name[name].kind})")

    def _unknown_name(self, name: str) -> str:
        close = difflib.get_close_matches(name, self._by_name, n=3)
        hint = f"; did you mean {', '.join(map(repr, close))}?" if close else ""
        return f"the model has no node named {name!r}{hint}"


def _check_metadata(unit: object, temporal_type: object) -> None:
    if unit is not None and not isinstance(unit, str):
        raise TypeError(f"unit must be a str or None, not {type(unit).__name__}")
    if temporal_type is not None and temporal_type not in _TEMPORAL_TYPES:
        raise ValueError(f"temporal_type must be 'Stock', 'Flow' or None, not {temporal_type!r}")


def _operand_text(node: Node) -> str:
    if node._named or node._op == "constant":
        return node._name
    return f"({node._name})" if len(node._name) <= _OPERAND_NAME_LIMIT else "(...)"


def _number_text(number: float) -> str:
    return f"{number:g}" if float(f"{number:g}") == number else repr(number)


def _article(kind: str) -> str:
    return f"an {kind}" if kind[0] in "aeiou" else f"a {kind}"
