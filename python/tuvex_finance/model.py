"""The model: the public face of a financial model over a period axis.

What the model is lives in :mod:`tuvex_finance.graph` (the nodes, their
names, the core's graph) and what it computed in
:mod:`tuvex_finance.computation` (the ledger and the inputs changed since);
this class checks what users pass and hands it on. Every call holds the
model's lock, so calls from several threads run one after the other and
each gets the results it would get alone.
"""

from __future__ import annotations

import typing
from collections.abc import Iterable, Mapping
from pathlib import Path
from typing import Any

import pandas as pd

from tuvex_finance import explanation, validation
from tuvex_finance.computation import Computation
from tuvex_finance.determination import determining_constraints
from tuvex_finance.errors import ValidationError
from tuvex_finance.explanation import DEFAULT_MAX_LINES
from tuvex_finance.graph import (
    NAMED_KINDS,
    RESIDUAL_PREFIX,
    Graph,
    article,
    check_metadata,
    operand_text,
)
from tuvex_finance.interrupts import deferred_interrupts
from tuvex_finance.node import MAX_LAG, Node, Operand, TemporalType
from tuvex_finance.periods import InputValue, PeriodsLike, Series, to_series
from tuvex_finance.results import Results

if typing.TYPE_CHECKING:  # tuvex_finance.sweep imports this module
    import concurrent.futures

    from tuvex_finance.goal_seek import PeriodKey
    from tuvex_finance.sweep import Scenarios, Summary

__all__ = ["MAX_LAG", "RESIDUAL_PREFIX", "Model"]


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
        self._graph = Graph(periods, self)
        self._computation = Computation(self._graph)

    @classmethod
    def _of(cls, graph: Graph) -> Model:
        """The model of a graph built elsewhere (a loaded saved form)."""
        model = cls.__new__(cls)
        graph.owner = model
        model._graph = graph
        model._computation = Computation(graph)
        return model

    # ------------------------------------------------------------------
    # The axis and lookup

    @property
    def index(self) -> pd.Index:
        """The period axis: a ``RangeIndex`` named "period" for a count, or
        the ``PeriodIndex``/``DatetimeIndex`` the model was made with (a
        copy: renaming it changes nothing in the model)."""
        return self._graph.axis.copy()

    @property
    def periods(self) -> int:
        """The number of periods."""
        return self._graph.periods

    def __len__(self) -> int:
        """The number of nodes, anonymous ones included."""
        return len(self._graph.nodes) - len(self._graph.deleted)

    def __getitem__(self, name: str) -> Node:
        """The node named ``name``; ``KeyError`` (suggesting close names)
        when there is none.

        >>> model["Revenue"]
        <Node 'Revenue' formula USD Flow>
        """
        return self._graph.node(name)

    def __contains__(self, name: object) -> bool:
        return isinstance(name, str) and name in self._graph.by_name

    @property
    def names(self) -> list[str]:
        """The names of the named nodes (inputs, named formulas, solver
        variables, constraints' residuals), in creation order."""
        return [node._name for node in self._graph.named_nodes()]

    @property
    def inputs(self) -> list[str]:
        """The names of the inputs, in creation order."""
        return [node._name for node in self._graph.named_nodes() if node._op == "input"]

    @property
    def variables(self) -> list[str]:
        """The names of the solver variables, in creation order."""
        nodes = self._graph.nodes
        return [nodes[node_id]._name for node_id in self._graph.variables]

    @property
    def solves(self) -> int:
        """How many times the model solved its solver variables so far
        (failed solves included): a computation that reuses solved values
        leaves it as it was, so it tells whether a call solved.

        >>> before = model.solves
        >>> model.what_if({"Growth": 0.05}, ["Cash"])
        >>> model.solves - before   # 1 when the change reached a constraint
        """
        return self._computation.solves

    def __repr__(self) -> str:
        graph = self._graph
        axis = graph.axis
        first, last = axis[0], axis[-1]
        span = f"{first}" if len(axis) == 1 else f"{first} .. {last}"
        solver = f", {len(graph.variables)} solver variables" if graph.variables else ""
        return (f"<Model {len(axis)} periods ({span}), {len(graph.nodes)} nodes, "
                f"{len(graph.by_name)} named{solver}>")

    def _repr_html_(self) -> str:
        """The model in a notebook: its period axis and its named nodes by
        kind, with units, stock/flow types and formulas."""
        from tuvex_finance import display
        with self._graph.lock:
            return display.model_html(self._graph)

    # ------------------------------------------------------------------
    # Building

    def input(self, name: str, value: InputValue, *, unit: str | None = None,
              temporal_type: TemporalType | None = None, replace: bool = False) -> Node:
        """Add an input: a named series that :meth:`set_input` and
        :meth:`what_if` can change.

        ``value`` is a number (the same in every period), a list, tuple or
        numpy array with one value per period, or a pandas Series aligned
        to the period axis by its labels.

        With ``replace=True`` an existing node of that name is redefined
        (so re-running a notebook cell works): an input keeps its place and
        what reads it, and takes the new values (and the unit and
        stock/flow type given; None keeps its own); any other node is
        replaced when nothing reads it, and refused otherwise.

        >>> growth = model.input("Growth", 0.02, unit="1")
        """
        graph = self._graph
        with graph.lock:
            existing = graph.by_name.get(name) if replace and type(name) is str else None
            if existing is None:
                graph.check_new_name(name)
            check_metadata(unit, temporal_type)
            series = to_series(name, value, graph.axis)
            if existing is not None:
                if existing._op == "input":
                    self._computation.set_inputs([(existing, series)])
                    graph.declare(existing, unit, temporal_type)
                    return existing
            if existing is None:
                node = graph.constant("input", name, series, unit, temporal_type)
                graph.register(node)
                return node
            with deferred_interrupts():
                graph.remove(existing, "redefine")
                node = graph.constant("input", name, series, unit, temporal_type)
                graph.register(node)
            return node

    def formula(self, name: str, expression: Node, *, unit: str | None = None,
                temporal_type: TemporalType | None = None, replace: bool = False) -> Node:
        """Name a formula built with operators, and declare its unit and
        stock/flow type for :meth:`validate`.

        >>> profit = model.formula("Profit", revenue - costs, unit="USD", temporal_type="Flow")

        An expression that already has a name (an input, a variable or a
        named formula) gets a second, named node that copies its values.

        With ``replace=True`` an existing node of that name that nothing
        reads is replaced (so re-running a notebook cell works); one that
        other nodes read is refused, naming them, since they would keep
        computing from the old definition.
        """
        graph = self._graph
        if unit is None and temporal_type is None and not replace and graph.name_new(expression, name):
            # The common case first, checked and done in one call: naming
            # the formula this model's operators built last (so one of its
            # own, new and anonymous) is most of building a model.
            return expression
        with graph.lock:
            existing = graph.by_name.get(name) if replace and type(name) is str else None
            if existing is None and (type(name) is not str or not name or not name.isascii()
                                     or name in graph.by_name or name.startswith(RESIDUAL_PREFIX)):
                graph.check_new_name(name)
            if unit is not None or temporal_type is not None:
                check_metadata(unit, temporal_type)
            node = expression if type(expression) is Node and expression._graph is graph \
                and not graph.deleted else graph.own(expression, "expression")
            if existing is node:
                graph.declare(node, unit, temporal_type)
                return node
            if existing is None:
                if node._named or node._op in NAMED_KINDS:
                    node = self._name(node, name)
                else:
                    graph.name(node, name)
            else:
                with deferred_interrupts():
                    graph.remove(existing, "redefine")
                    node = self._name(node, name)
            if unit is not None or temporal_type is not None:
                graph.declare(node, unit, temporal_type)
            return node

    def _name(self, node: Node, name: str) -> Node:
        """Name ``node``, or, when it has a name of its own, an alias of it
        (a lag of 0 copies its values)."""
        graph = self._graph
        if node._named or node._op in NAMED_KINDS:
            alias = graph.previous(node, 0, node, name)
            graph.register(alias)
            return alias
        graph.name(node, name)
        return node

    def delete(self, name: str | Node) -> None:
        """Take an input or a named formula out of the model; refused while
        another node reads it (the message names them).

        >>> model.delete("Scratch")
        """
        graph = self._graph
        with graph.lock:
            graph.remove(graph.resolve(name), "delete")

    def variable(self, name: str, *, unit: str | None = None,
                 temporal_type: TemporalType | None = None) -> Node:
        """Add a solver variable: a series the solver finds so that every
        constraint (:meth:`equal`, :meth:`roll_forward`) holds.

        >>> revolver = model.variable("Revolver", unit="USD")
        """
        graph = self._graph
        with graph.lock:
            graph.check_new_name(name)
            check_metadata(unit, temporal_type)
            node = graph.variable(name)
            graph.declare(node, unit, temporal_type)
            graph.register(node)
            return node

    def equal(self, lhs: Operand, rhs: Operand, *, name: str | None = None) -> Node:
        """Constrain ``lhs`` to equal ``rhs`` in every period, and return the
        constraint's residual (``lhs - rhs``, named "residual_for_" + name).

        The constraint's name appears in the audit trace of the solver
        variables it determines; by default it is "lhs = rhs".

        >>> model.equal(cash, minimum_cash, name="minimum cash")
        <Node 'residual_for_minimum cash' constraint>
        """
        graph = self._graph
        with graph.lock:
            if name is not None:
                graph.check_constraint_name(name)
            else:
                graph.name_anonymous()
            checked_lhs, checked_rhs = graph.checked_operand(lhs), graph.checked_operand(rhs)
            left, right = graph.operand_node(checked_lhs), graph.operand_node(checked_rhs)
            if name is None:
                name = f"{operand_text(left)} = {operand_text(right)}"
                graph.check_constraint_name(name)
            node = graph.constraint(left, right, name)
            graph.register(node)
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
        graph = self._graph
        with graph.lock:
            if isinstance(balance, str):
                graph.check_new_name(balance)
                check_metadata(unit, temporal_type)
                constraint = f"{balance} roll-forward"
                graph.check_constraint_name(constraint)
            else:
                existing = graph.own(balance, "balance")
                if unit is not None:
                    raise TypeError(f"'{existing._name}' already has its unit; unit describes a new balance only")
                if existing._op != "variable":
                    raise TypeError(f"roll_forward needs a solver variable as its balance, and "
                                    f"'{existing._name}' is {article(existing.kind)}")
                constraint = f"{existing._name} roll-forward"
                if RESIDUAL_PREFIX + constraint in graph.by_name:
                    raise ValueError(f"'{existing._name}' already rolls forward")
            # Every operand is checked before the first node is added.
            checked_in = [graph.checked_operand(flow) for flow in inflows]
            checked_out = [graph.checked_operand(flow) for flow in outflows]
            checked_opening = graph.checked_operand(opening)
            if isinstance(balance, str):
                variable = self.variable(balance, unit=unit, temporal_type=temporal_type)
            else:
                variable = existing
            inflow_terms = [graph.operand_node(flow) for flow in checked_in]
            outflow_terms = [graph.operand_node(flow) for flow in checked_out]
            rolled = graph.previous(variable, 1, graph.operand_node(checked_opening),
                                    f"{variable._name} opening")
            if inflow_terms:
                rolled = graph.binary("add", rolled, self.sum(inflow_terms), "")
            if outflow_terms:
                rolled = graph.binary("subtract", rolled, self.sum(outflow_terms), "")
            # The core labels a variable "solved via temporal recursion" when its
            # constraint's right side is a previous value of the variable itself.
            # A lag of the whole horizon takes every period from the default
            # input, so this node equals the rolled-forward balance exactly and
            # the constraint reads balance = roll-forward.
            recursion = graph.previous(variable, self.periods, rolled, f"{variable._name} rolled forward")
            graph.register(graph.constraint(variable, recursion, constraint))
            return variable

    def sum(self, terms: Iterable[Operand]) -> Node:
        """The sum of many nodes and numbers, built as a balanced tree of
        additions (its depth grows with the logarithm of the count, so long
        sums stay shallow in traces); a constant 0 when ``terms`` is empty.

        >>> operating_costs = model.sum([wages, rent, marketing])
        """
        graph = self._graph
        with graph.lock:
            checked = [graph.checked_operand(term) for term in terms]
            level = [graph.operand_node(term) for term in checked]
            if not level:
                return graph.scalar(0.0)
            while len(level) > 1:
                paired = [graph.binary("add", level[i], level[i + 1], "") for i in range(0, len(level) - 1, 2)]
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
        with self._graph.lock:
            self._computation.set_inputs(self._graph.checked_inputs(changes))

    # ------------------------------------------------------------------
    # Results

    def compute(self, outputs: Iterable[str | Node] | None = None) -> Results:
        """Compute (or, when the model has solver variables, solve) and
        return the values of ``outputs``: by default every named node but
        the constraints' residuals (ask for those by name).

        Only the nodes asked for and what they depend on are computed, and
        only where inputs changed since the last computation.

        >>> results = model.compute(["Revenue", "Cash"])
        >>> results.to_frame()
        """
        graph = self._graph
        with graph.lock:
            graph.name_anonymous()
            if outputs is None:
                return self._computation.compute_named()
            return self._computation.compute(graph.outputs(outputs))

    def value(self, name: str | Node) -> Series:
        """One node's values as a read-only array.

        >>> model.value("Revenue")
        array([50., 55., 60.])
        """
        graph = self._graph
        with graph.lock:
            node = graph.resolve(name)
            if node._op in ("input", "constant"):
                return self._computation.model_values(node)
            return self.compute([node])[node.name]

    def what_if(self, changes: Mapping[str, InputValue],
                outputs: Iterable[str | Node] | None = None) -> Results:
        """The results of ``outputs`` with some inputs changed, leaving the
        model itself as it was: its inputs keep their values and later
        results are those of the unchanged model.

        Only what the changed inputs reach is recomputed; the model is
        solved again only when a change reaches a constraint.

        >>> model.what_if({"Growth": 0.05, "Price": 12.0}, ["Cash"])["Cash"]
        """
        graph = self._graph
        with graph.lock:
            graph.name_anonymous()
            checked = graph.checked_inputs(changes)
            nodes = graph.outputs(outputs)
            return self._computation.what_if(checked, nodes)

    def sweep(self, scenarios: Scenarios, outputs: Iterable[str | Node] | str | Node | None = None, *,
              summary: Summary | None = None, executor: concurrent.futures.Executor | None = None,
              batch_size: int | None = None, progress: bool | None = None,
              threads: int | None = None, timeout: float | None = None) -> pd.DataFrame:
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

        Without ``executor`` the scenarios run here: those whose changes
        reach no constraint together, on the core's batch engine over
        ``threads`` native threads (every processor by default), which
        computes only what the changes reach; the others one by one, each
        solved. With a ``concurrent.futures.Executor`` (a
        ``ProcessPoolExecutor``, or ``distributed.Client(...).get_executor()``),
        they run in batches of ``batch_size`` (chosen from the worker count
        by default) on workers that rebuild the model once from its saved
        JSON form and run each batch the same way, on one thread. Values
        are those of one what-if per scenario, the same bits either way.
        ``progress`` shows a tqdm bar (by default only when standard error
        is a terminal). Ctrl-C stops the sweep at once and cancels the
        batches still queued; the model keeps its own inputs. ``timeout``
        (seconds, executors only) bounds the wait for the executor: past
        it the queued batches are cancelled and
        :class:`tuvex_finance.sweep.SweepTimeout` is raised, carrying the
        table of the scenarios that finished (the others marked as not
        run) as ``.partial``.

        >>> draws = pd.DataFrame({"Growth": rng.normal(0.02, 0.01, 1000)})
        >>> model.sweep(draws, summary={"Ending cash": ("Cash", "last")})
        """
        from tuvex_finance import sweep
        return sweep.sweep(self, scenarios, outputs, summary=summary, executor=executor,
                           batch_size=batch_size, progress=progress, threads=threads,
                           timeout=timeout)

    def goal_seek(self, target: str | Node, value: float, *, by: str | Node, period: PeriodKey = -1,
                  bracket: tuple[float, float] | None = None) -> float:
        """The value of the input ``by`` at which node ``target`` equals
        ``value`` in ``period`` (a position, the last by default, or a label
        of the period axis), leaving the model as it was: every trial is a
        :meth:`what_if`. Apply the answer with :meth:`set_input`.

        ``by`` must hold one number in every period (goal seek varies one
        number). The root lies within ``bracket=(lower, upper)`` when given,
        and :class:`NoRootError` says so when the target is on the same side
        of ``value`` at both ends; without it, a bracket is searched for
        outwards from the input's current value on both sides, with steps
        doubling from a tenth of that value and secant guesses, and a
        crossing near that value is found. The root finder is Brent's method (scipy's ``brentq``), to
        the precision of a float where the target is smooth.

        >>> size = model.goal_seek("Debt", 0.0, by="Debt amount", period="2035")   # repaid at maturity
        >>> model.set_input("Debt amount", size)
        >>> model.goal_seek("Profit", 0.0, by="Price", bracket=(0.0, 100.0))       # breakeven price
        """
        from tuvex_finance.goal_seek import goal_seek
        return goal_seek(self, target, value, by=by, period=period, bracket=bracket)

    def validate(self) -> None:
        """Check units and stock/flow types over the whole model; return
        normally, or raise :class:`ValidationError` listing every issue.
        What the check infers shows afterwards as the unit and stock/flow
        type of formulas declared without them.

        >>> model.validate()
        """
        graph = self._graph
        with graph.lock:
            graph.name_anonymous()
            issues = validation.check(graph)
            if issues:
                raise ValidationError(validation.report(issues), issues)

    def explain(self, name: str | Node, period: object = None, *,
                max_lines: int | None = DEFAULT_MAX_LINES) -> str:
        """The audit trace of a node at one period: its formula with the
        values it reads, then each named node it reads, indented, down to
        the inputs. Anonymous parts show as their formulas, an alias as the
        node it names. ``period`` is a label of the model's index or a
        position (the first period by default); at most ``max_lines``
        lines are shown (None: all), and a cut trace says so.

        A solver variable's trace is the core's: the constraints that
        determined it and the solver's convergence.

        >>> print(model.explain("Profit", period="2025-03"))
        >>> print(model.explain("Revolver"))
        """
        if max_lines is not None and (isinstance(max_lines, bool) or not isinstance(max_lines, int)
                                      or max_lines < 1):
            raise ValueError(f"max_lines must be a positive int or None, not {max_lines!r}")
        graph = self._graph
        with graph.lock:
            graph.name_anonymous()
            node = graph.resolve(name)
            if node._op == "variable":
                # The core's trace, and the constraint that the structure of
                # the system says determines the variable.
                trace = self._computation.trace(node)[0]
                determined = determining_constraints(
                    graph.core, node._id, graph.node_name, graph.constraint_name,
                    graph.variables_read_by, graph.axis)
                return trace.rstrip("\n") + "\n" + determined + "\n" if determined else trace
            position, label = explanation.period_position(graph.axis, period)
            ledger = self._computation.ledger([node])
            return explanation.explain(graph, node, ledger, position, label, max_lines)

    # ------------------------------------------------------------------
    # Saving and loading

    def to_dict(self) -> dict[str, Any]:
        """The model as plain data (the versioned JSON form, see
        :mod:`tuvex_finance.model_file`)."""
        from tuvex_finance import model_file
        with self._graph.lock:
            # The saved form holds the model's own input values.
            self._computation.restore_inputs()
            return model_file.dump(self._graph)

    def to_json(self, *, indent: int | None = None) -> str:
        """The model as JSON text."""
        from tuvex_finance import model_file
        with self._graph.lock:
            self._computation.restore_inputs()
            return model_file.dumps(self._graph, indent=indent)

    def save(self, path: str | Path) -> None:
        """Write the model to ``path`` as JSON.

        >>> model.save("model.json")
        >>> same = Model.load("model.json")
        """
        Path(path).write_text(self.to_json(), encoding="utf-8")

    def to_excel(self, path: str | Path, *, outputs: Iterable[str | Node] | None = None) -> None:
        """Write the model to the workbook ``path`` with live formulas: an
        Inputs sheet, a Calculation sheet whose cells are formulas over the
        cells they read, and a Notes sheet saying how each constraint was
        written. With ``outputs``, the Calculation sheet holds those nodes
        and the rows they read. Needs the optional ``excel`` extra
        (openpyxl); see :mod:`tuvex_finance.excel`.

        >>> model.to_excel("model.xlsx")
        """
        from tuvex_finance import excel
        excel.write_workbook(self, path, outputs)

    def read_excel_inputs(self, path: str | Path) -> None:
        """Set the inputs from the Inputs sheet of a workbook that
        :meth:`to_excel` wrote and someone edited, as :meth:`set_inputs`
        does: every row is checked first, and an unknown name or a row of
        the wrong length changes nothing.

        >>> model.read_excel_inputs("model.xlsx")
        """
        from tuvex_finance import excel
        excel.read_inputs(self, path)

    @classmethod
    def from_dict(cls, data: Mapping[str, Any]) -> Model:
        """Rebuild a model from :meth:`to_dict`'s data; a malformed or
        unsupported form raises :class:`ModelFileError`."""
        from tuvex_finance import model_file
        return cls._of(model_file.load(data))

    @classmethod
    def from_json(cls, text: str | bytes) -> Model:
        """Rebuild a model from :meth:`to_json`'s text."""
        from tuvex_finance import model_file
        return cls._of(model_file.loads(text))

    @classmethod
    def load(cls, path: str | Path, *, max_bytes: int | None = None) -> Model:
        """Read a model that :meth:`save` wrote. A file larger than
        ``max_bytes`` (by default 512 MiB) is refused with
        :class:`ModelFileError` without being read to its end."""
        from tuvex_finance import model_file
        graph = model_file.read(path) if max_bytes is None else model_file.read(path, max_bytes=max_bytes)
        return cls._of(graph)

    def copy(self) -> Model:
        """An independent model with the same nodes and input values."""
        return Model.from_dict(self.to_dict())

    def __reduce__(self) -> tuple[Any, tuple[dict[str, Any]]]:
        """A model pickles as its saved form (the compiled core's objects
        cannot be pickled), and unpickles as a model rebuilt from it."""
        return (Model.from_dict, (self.to_dict(),))
