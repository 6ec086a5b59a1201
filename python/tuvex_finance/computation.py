"""What was computed: the ledger of results, the inputs changed since it was
made, the inputs a what-if put into the core, and results read from it.

Every change of an input is recorded; the next computation hands exactly
those inputs to the core, which recomputes what depends on them and reuses
the rest of the ledger. A model with solver variables is solved instead,
but only when a change reaches a constraint: a change that no constraint
depends on is computed incrementally on the solved ledger.

The records only ever claim more staleness than there is: an input is
marked changed before its value changes in the core, and the mark is
dropped only after the computation that used it returned. A computation
stopped half-way (an exception, Ctrl-C) therefore leaves marks that make
the next one redo its work, never a ledger taken for fresh.
"""

from __future__ import annotations

import weakref
from collections.abc import Callable, Mapping, Sequence
from typing import cast

import numpy as np
import numpy.typing as npt

import tuvex_finance._core as _core
from tuvex_finance.determination import STRUCTURAL_HAND_BACKS, failure_text, require_determined
from tuvex_finance.errors import SolveError
from tuvex_finance.graph import Graph, NamedView
from tuvex_finance.interrupts import deferred_interrupts
from tuvex_finance.node import Node
from tuvex_finance.periods import Series
from tuvex_finance.results import NodeFailure, Results


class Computation:
    """The ledger state of one :class:`Graph`."""

    def __init__(self, graph: Graph) -> None:
        self.graph = graph
        # The ledger holds results for the graph as it was, except for the
        # nodes downstream of the inputs in `changed`.
        self._ledger: _core._Ledger | None = None
        self._ledger_epoch = -1
        self._changed: set[int] = set()
        # Inputs whose values in the core are a what-if's: the model's own
        # values (shared with what the core held before, no copy), and
        # whether the ledger was computed from the what-if's values.
        self._scenario: dict[int, tuple[Series, bool]] = {}
        # The last computation of every named node, while the ledger holds
        # those values outside the inputs changed since: a view, the
        # ledger, the buffers read from it, and the results that read the
        # same list (while they live, a recompute works on a copy; once
        # they are gone it replaces the buffers it reached in place, so
        # that it costs what the change reaches, not the model's size).
        self._named: tuple[NamedView, _core._Ledger, _core._SeriesTable,
                           weakref.ReferenceType[Results]] | None = None
        # How many solves were handed to the core, failed ones included.
        self.solves = 0

    # ------------------------------------------------------------------
    # Changing inputs

    def set_inputs(self, checked: Sequence[tuple[Node, Series]]) -> None:
        graph = self.graph
        with deferred_interrupts():
            for node, _ in checked:
                self._changed.add(node._id)
            for node, series in checked:
                graph.set_values(node, series)
                self._scenario.pop(node._id, None)

    def model_values(self, node: Node) -> Series:
        """An input's or constant's own values, whatever a what-if left in
        the core."""
        own = self._scenario.get(node._id)
        return own[0] if own is not None else self.graph.values(node)

    def restore_inputs(self, keep: set[int] | frozenset[int] = frozenset()) -> None:
        """Put the model's own values back into the core, except for the
        inputs in ``keep``, which the caller is about to overwrite.

        No deferred section (setting one up costs about as much as a small
        what-if's computation): each step is one call that an interrupt
        cannot split, in an order where a stop between any two leaves the
        input's record in place, so the next call redoes it, and at worst
        an input marked changed that is not."""
        if not self._scenario:
            return
        core = self.graph.core
        for node_id in [node_id for node_id in self._scenario if node_id not in keep]:
            values, seen = self._scenario[node_id]
            if seen:
                self._changed.add(node_id)
            core.update_constant_node(node_id, values)
            del self._scenario[node_id]

    def _apply(self, checked: Sequence[tuple[Node, Series]], *, seen: bool) -> None:
        """Put a scenario's values into the core; the model's own values
        are kept aside, and go back into the core when the model next
        computes (consecutive what-ifs of one input skip that step).
        ``seen``: the model's ledger is about to be computed from them.

        Safe against a stop at any point without a deferred section: an
        input's own values are recorded, and it is marked changed, before
        its values in the core change (as in restore_inputs)."""
        graph = self.graph
        for node, series in checked:
            kept = self._scenario.get(node._id)
            if kept is None:
                self._scenario[node._id] = (graph.values(node), seen)
            elif seen and not kept[1]:
                self._scenario[node._id] = (kept[0], True)
            if seen:
                self._changed.add(node._id)
            graph.set_values(node, series)

    # ------------------------------------------------------------------
    # Computing

    def compute(self, nodes: Sequence[Node]) -> Results:
        ledger = self.base_ledger()
        self._compute(nodes, ledger)
        self._mark_fresh()
        return self.results(nodes, ledger)

    def compute_named(self) -> Results:
        """Every named node but the residuals: ids, names and positions
        come made from the graph, and values stay the core's buffers."""
        graph = self.graph
        view = graph.named_view()
        ledger = self.base_ledger()
        named = self._named
        if named is not None and named[0] is view and named[1] is ledger:
            # Only what the changed inputs reach is computed and read again.
            buffers = named[2]
            if self._changed:
                # A stop half-way leaves the next computation reading every
                # buffer again.
                self._named = None
                if named[3]() is not None:
                    buffers = buffers.copy()  # the results holding the list keep their values
                complete = graph.core.recompute_reached(
                    np.fromiter(self._changed, np.uint64, len(self._changed)), ledger, view.position_of_id,
                    buffers)
                self._mark_fresh()
                if not complete:
                    return self._results(view.nodes, view.names, view.positions, view.ids, ledger)
            elif named[3]() is not None:
                return cast(Results, named[3]())
            return self._hold(view, ledger, buffers,
                              Results(graph.axis, view.nodes, view.names, view.positions, buffers, {}))
        self._compute(view.ids, ledger)
        self._mark_fresh()
        results = self._results(view.nodes, view.names, view.positions, view.ids, ledger)
        return results

    def _mark_fresh(self) -> None:
        """The ledger now holds every change: the marks go. One call into
        the set, which an interrupt cannot split, so no deferred section
        (setting up one costs tens of microseconds, a recompute's tenth)."""
        self._changed.clear()

    def _hold(self, view: NamedView, ledger: _core._Ledger, buffers: _core._SeriesTable,
              results: Results) -> Results:
        self._named = (view, ledger, buffers, weakref.ref(results))
        return results

    def what_if(self, checked: Sequence[tuple[Node, Series]], nodes: Sequence[Node]) -> Results:
        graph = self.graph
        changed = {node._id for node, _ in checked}
        if graph.variables and graph.reaches_constraints(changed):
            # A solve builds a ledger of its own, so the model's stays as it is.
            self.restore_inputs(keep=changed)
            with deferred_interrupts():
                self._apply(checked, seen=False)
            return self.results(nodes, self._solve())
        ledger = self.base_ledger(keep=changed)
        self._apply(checked, seen=True)
        self._compute(nodes, ledger)
        # The ledger now holds the scenario's values downstream of the
        # changes; the next computation replaces them. One store, which an
        # interrupt cannot split; a stop before it leaves more marked.
        self._changed = changed
        return self.results(nodes, ledger)

    def compute_batch(self, targets: Sequence[int],
                      inputs: Sequence[tuple[int, npt.NDArray[np.float64]]],
                      outputs: Sequence[npt.NDArray[np.float64] | None],
                      summaries: Sequence[tuple[int, str, int, npt.NDArray[np.float64]]],
                      threads: int) -> tuple[list[tuple[int, int, str, int, str]], list[int]]:
        """Many scenarios of ``inputs`` at once on the core's batch engine,
        over the model's own ledger, which the core first brings up to date
        with the inputs changed since (as compute does); the model's inputs
        and ledger are otherwise left as they are. Returns the core's
        failures and the scenarios it leaves to a what-if each."""
        ledger = self.base_ledger()
        outcome = self.graph.core.compute_batch(targets, inputs, outputs, summaries, ledger,
                                                self._changed_ids(), threads)
        self._mark_fresh()
        return outcome

    def trace(self, node: Node) -> tuple[str, _core._Ledger]:
        ledger = self.base_ledger()
        self._compute([node], ledger)
        self._mark_fresh()
        return self.graph.core.trace_node(node._id, ledger), ledger

    def ledger(self, nodes: Sequence[Node]) -> _core._Ledger:
        """The model's ledger with ``nodes`` computed."""
        ledger = self.base_ledger()
        self._compute(nodes, ledger)
        self._mark_fresh()
        return ledger

    def _compute(self, nodes: Sequence[Node] | np.ndarray, ledger: _core._Ledger) -> None:
        targets = nodes if isinstance(nodes, np.ndarray) else np.fromiter(
            (node._id for node in nodes), np.uint64, len(nodes))
        self.graph.core.compute(targets, ledger, self._changed_ids())

    def _changed_ids(self) -> npt.NDArray[np.uint64] | None:
        """The inputs changed since the ledger was computed, for the core to
        invalidate; the named nodes' cached results go with them (part of
        what the changes reach may be left uncomputed)."""
        if not self._changed:
            return None
        self._named = None
        return np.fromiter(sorted(self._changed), np.uint64)

    def base_ledger(self, keep: set[int] | frozenset[int] = frozenset()) -> _core._Ledger:
        """The ledger of the model as it stands, solved first when the
        model has solver variables and a change reached a constraint (or
        an unknown or constraint was added since the last solve)."""
        graph = self.graph
        if graph.variables and (self._ledger is None or self._ledger_epoch != graph.solve_epoch
                                or graph.reaches_constraints(self._changed)):
            self.restore_inputs()
            solved = self._solve()
            with deferred_interrupts():
                self._ledger, self._ledger_epoch = solved, graph.solve_epoch
                self._changed.clear()
        else:
            self.restore_inputs(keep)
            if self._ledger is None:
                with deferred_interrupts():
                    self._ledger = _core._Ledger()
                    self._ledger_epoch = graph.solve_epoch
                    self._changed.clear()
        return self._ledger

    def forget(self) -> None:
        """Drop every result: the graph changed in a way the core's
        incremental computation cannot follow (a node was redefined)."""
        with deferred_interrupts():
            self._ledger = None

    def _solve(self) -> _core._Ledger:
        # A system whose constraints do not determine its variables is
        # named, not "solved". The solve says when its structure is not
        # square, so a square model pays nothing more.
        graph = self.graph
        self.solves += 1
        ledger, profile = graph.core.solve_profile()
        failure = profile["failure"]
        if ledger is None and not isinstance(failure, (ValueError, RuntimeError)):
            raise failure  # KeyboardInterrupt, MemoryError and the like stay what they are
        if ledger is None or profile["gave_up"] in STRUCTURAL_HAND_BACKS:
            require_determined(graph.core, graph.node_name, graph.constraint_name, graph.axis)
        if ledger is None:
            raise SolveError(failure_text(profile, graph.node_name, graph.constraint_name, graph.axis))
        return ledger

    # ------------------------------------------------------------------
    # Results

    def results(self, nodes: Sequence[Node], ledger: _core._Ledger) -> Results:
        names = tuple(node._name for node in nodes)
        ids = np.fromiter((node._id for node in nodes), np.uint64, len(nodes))
        positions = dict(zip(names, range(len(names))))
        return self._results(nodes, names, lambda: positions, ids, ledger)

    def _results(self, nodes: Sequence[Node], names: tuple[str, ...],
                 positions: Callable[[], Mapping[str, int]], ids: np.ndarray,
                 ledger: _core._Ledger) -> Results:
        buffers = ledger.get_series_table(ids)
        failures: dict[str, NodeFailure] = {}
        missing = buffers.missing()
        if missing:
            roots: dict[int, tuple[int, str]] = {}
            for position in missing:
                node = nodes[position]
                failure = ledger.get_failure(node._id)
                if failure is not None:
                    failures[node._name] = self._failure(node, failure[0], ledger, roots)
        results = Results(self.graph.axis, nodes, names, positions, buffers, failures)
        if not missing and nodes is self.graph.named_view().nodes:
            self._hold(self.graph.named_view(), ledger, buffers, results)
        return results

    def _failure(self, node: Node, message: str, ledger: _core._Ledger,
                 roots: dict[int, tuple[int, str]]) -> NodeFailure:
        """The node's failure and the first one upstream of it, read from
        the core's chain of errors; roots found once serve every node whose
        chain passes through them."""
        chain: list[int] = []
        current = node._id
        while current not in roots:
            failure = ledger.get_failure(current)
            if failure is None:
                break
            text, source = failure
            chain.append(current)
            if source is None:
                roots[current] = (current, text)
                break
            current = source
        root = roots.get(current, (chain[-1] if chain else node._id, message))
        for link in chain:
            roots[link] = root
        nodes = self.graph.nodes
        return NodeFailure(message, nodes[root[0]]._name, root[1])
