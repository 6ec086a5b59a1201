"""Running scenarios on one model: the loop that a sweep runs in the
calling process and in every worker of an executor.

A worker receives the model as its saved JSON form (never as pickled core
objects, which cannot be pickled), rebuilds it once and keeps it, keyed by
the hash of that text, for the next batches of the same sweep. Each thread
keeps its own models: a model and its ledger serve one caller at a time,
and executors such as Dask's run several tasks at once in one process.
"""

from __future__ import annotations

import threading
import zlib
from collections import OrderedDict
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Generic, TypeVar, Union

import numpy as np
import numpy.typing as npt

from tuvex_finance._scenario_table import Changes, ScenarioTable
from tuvex_finance._sweep_tables import reduce_rows
from tuvex_finance.errors import ComputationError

if TYPE_CHECKING:
    from tuvex_finance.model import Model

# A worker keeps the models of the last few sweeps it served; a process
# serving sweeps of many models would otherwise grow without bound.
_MODELS_KEPT = 2

# Scenarios per call of the batch engine: large enough that the call's own
# cost vanishes, small enough that progress and Ctrl-C show between calls.
_SLICE = 16384
# Solved scenarios per call: the core holds the nodes it solves for one
# chunk of scenarios per thread, so a call costs its output block, as a
# batch engine call does; fewer calls share the solve's set-up and keep
# every thread busy to the end of the sweep.
_SOLVED_SLICE = _SLICE


@dataclass
class BatchOutcome:
    """What a run of scenarios gives back: the outputs' values and the
    failures, both by the scenario's position within the batch.

    ``values`` has the shape (scenarios, outputs, periods); entries of a
    failed output or scenario are NaN. ``failures`` maps a position to the
    scenario's own error text (a solve that failed), or to the error text
    of each output that could not be computed.
    """

    values: npt.NDArray[np.float64]
    failures: dict[int, str | dict[str, str]] = field(default_factory=dict)
    # Summary values by (output, reduction), for the reductions asked of
    # the batch engine; an output only summarised has no values written.
    reduced: dict[tuple[str, str], npt.NDArray[np.float64]] = field(default_factory=dict)
    # The arrays of ``reduced`` as the rows of one (reductions, scenarios)
    # block, in their order, when they are.
    summary_block: npt.NDArray[np.float64] | None = None


def output_array(scenarios: int, outputs: int, periods: int) -> npt.NDArray[np.float64]:
    """Room for the values, shaped (scenarios, outputs, periods) but laid
    out output by output, so that each output's (scenarios, periods) table
    is contiguous: the batch engine writes it row by row and the summaries
    reduce it along its rows."""
    return np.empty((outputs, scenarios, periods)).transpose(1, 0, 2)


def _scratch_rows(scenarios: int, outputs: int, periods: int) -> npt.NDArray[np.float64]:
    """Room shaped as output_array's for outputs that are only summarised:
    every scenario's row is the same one row, which the scenarios the core
    leaves to their own what-if write and reduce one at a time. The room
    for every scenario's values would cost a mapping of memory as large as
    they are, for nothing."""
    row = np.empty((outputs, periods))
    shared: npt.NDArray[np.float64] = np.ndarray((outputs, scenarios, periods), np.float64, row, 0,
                                                 (row.strides[0], 0, row.strides[1]))
    return shared.transpose(1, 0, 2)


def run_scenarios(model: Model, outputs: Sequence[str], scenarios: Sequence[Changes],
                  advance: Callable[[int], None] | None = None, *, threads: int = 1,
                  reductions: Sequence[tuple[str, str]] = (),
                  summarised_only: frozenset[str] = frozenset()) -> BatchOutcome:
    """Every scenario as a what-if on ``model``, which stays as it was.

    Scenarios whose changes reach no constraint run together on the core's
    batch engine (``threads`` native threads, in slices so that progress
    shows); the others are solved one by one. Either way each scenario's
    values are those of its own what-if, bit for bit. ``advance``, when
    given, is told how many scenarios finished after each slice or solve.

    ``reductions`` (output, "first" | "last" | "sum" | "mean") go into the
    outcome's ``reduced``; the values of the outputs in ``summarised_only``
    are not written (left undefined) for scenarios the batch engine runs."""
    table = scenarios if isinstance(scenarios, ScenarioTable) else ScenarioTable.of_mappings(scenarios)
    if outputs and summarised_only.issuperset(outputs):
        outcome = BatchOutcome(_scratch_rows(len(table), len(outputs), model.periods))
    else:
        outcome = BatchOutcome(output_array(len(table), len(outputs), model.periods))
    # One row per reduction, in the order asked, left as it is: the core
    # writes every value of the scenarios it runs, and each scenario it
    # leaves is reduced from its own what-if (and a wide table whose
    # columns are these reductions can take the block as it is).
    outcome.summary_block = np.empty((len(reductions), len(table)))
    outcome.reduced = dict(zip(reductions, outcome.summary_block))
    # Every scenario batched, or every one solved (the common cases), is a
    # range, not an array.
    batched: Positions = range(len(table))
    solved: Positions = range(0)
    graph = model._graph
    if graph.variables:
        reaching = {name for name in table.names() if graph.reaches_constraints([model[name]._id])}
        if table.all_reaching(reaching):
            batched, solved = range(0), range(len(table))
        else:
            solving = table.reaching(reaching)
            if solving.any():
                batched, solved = np.flatnonzero(~solving), np.flatnonzero(solving)
    if len(batched) and not _run_batched(model, outputs, table, batched, outcome, advance, threads,
                                         summarised_only):
        solved = range(len(table))
    if len(solved):
        _run_solved(model, outputs, table, solved, outcome, advance, threads, summarised_only)
    return outcome


Positions = Union[npt.NDArray[np.intp], range]
"""Scenarios by their position in the outcome, ascending."""

Part = TypeVar("Part", npt.NDArray[np.intp], range, Positions)


@dataclass(frozen=True)
class OutcomeSlice(Generic[Part]):
    """The scenarios at ``part`` (positions in the outcome), for one call of
    the core: their rows of the table, and the room the core writes their
    values and summaries into. Consecutive scenarios (the common case) are
    written in place, into the outcome itself; others into room of their
    own, which the caller copies back for the scenarios it kept."""

    part: Part
    rows: ScenarioTable
    block: npt.NDArray[np.float64]
    reduced: dict[tuple[str, str], npt.NDArray[np.float64]]
    contiguous: bool


def outcome_slices(table: ScenarioTable, positions: Part, outcome: BatchOutcome,
                   size: int, periods: int, *, nan_summaries: bool) -> Iterator[OutcomeSlice[Part]]:
    """``positions`` in slices of at most ``size`` scenarios. The separate
    room of a scattered slice holds NaN summaries when ``nan_summaries``
    (for a core that writes no summary of a scenario it leaves)."""
    outputs = outcome.values.shape[1]
    for start in range(0, len(positions), size):
        part = positions[start:start + size]
        first, last = int(part[0]), int(part[-1])
        if last - first == len(part) - 1:
            if first == 0 and last == len(table) - 1:  # every scenario: no view needed
                yield OutcomeSlice(part, table, outcome.values, outcome.reduced, True)
                continue
            yield OutcomeSlice(part, table[first:last + 1], outcome.values[first:last + 1],
                               {key: values[first:last + 1] for key, values in outcome.reduced.items()},
                               True)
            continue
        assert not isinstance(part, range)  # a range is consecutive
        yield OutcomeSlice(part, table.take(part), output_array(len(part), outputs, periods),
                           {key: np.full(len(part), np.nan) if nan_summaries else np.empty(len(part))
                            for key in outcome.reduced}, False)


# ----------------------------------------------------------------------
# Scenarios that reach a constraint: solved side by side in the core, each
# as its own solve would, bit for bit; those the core leaves (a block that
# does not converge, a node that fails, a model whose solve it cannot
# batch) go through their own what-ifs, so that their values, status and
# message are exactly a what-if's.

def _run_solved(model: Model, outputs: Sequence[str], table: ScenarioTable,
                positions: Positions, outcome: BatchOutcome,
                advance: Callable[[int], None] | None, threads: int,
                summarised_only: frozenset[str] = frozenset()) -> None:
    """The scenarios at ``positions``, solved; the core reduces the
    outcome's summaries itself, and writes no values of the outputs in
    ``summarised_only`` for the scenarios it solves."""
    column_of = {name: column for column, name in enumerate(outputs)}

    def alone(position: int) -> None:
        outcome.values[position] = np.nan
        _run_one(model, outputs, table[position], position, outcome)
        for (name, reduction), reduced in outcome.reduced.items():
            row = outcome.values[position:position + 1, column_of[name], :]
            reduced[position] = reduce_rows(reduction, row)[0]

    graph = model._graph
    try:
        # Puts the model's own inputs back (a what-if leaves its own in the
        # graph): the core solves each scenario from those.
        model._computation.base_ledger()
    except ValueError:
        for position in (positions.tolist() if isinstance(positions, np.ndarray) else positions):
            alone(position)
            if advance is not None:
                advance(1)
        return
    targets = [model[name]._id for name in outputs]
    for piece in outcome_slices(table, positions, outcome, _SOLVED_SLICE, model.periods, nan_summaries=True):
        part, rows, block, reduced, contiguous = (
            piece.part, piece.rows, piece.block, piece.reduced, piece.contiguous)
        summaries = [(column_of[name], reduction, model.periods, values)
                     for (name, reduction), values in reduced.items()]
        declined, singles = graph.core.solve_batch(
            targets, rows.input_arrays(model),
            [None if name in summarised_only else block[:, column, :]
             for column, name in enumerate(outputs)],
            summaries, threads)
        # The scenarios the core left, by row of the slice: none, in the
        # common case, which then builds no mask.
        left: npt.NDArray[np.bool_] | None = None
        if declined:
            left = np.ones(len(part), dtype=bool)
        else:
            if singles:
                left = np.zeros(len(part), dtype=bool)
                left[singles] = True
            left = _settle_solved_extrema(model, targets, outputs, rows, block, reduced,
                                          summarised_only, left, threads)
        if not contiguous:
            assert not isinstance(part, range)  # a range is consecutive
            done = slice(None) if left is None else ~left
            outcome.values[part[done]] = block[done]
            for key, values in reduced.items():
                outcome.reduced[key][part[done]] = values[done]
        if left is not None:
            for row in np.flatnonzero(left).tolist():
                alone(int(part[row]))
        if advance is not None:
            advance(len(part))


def _settle_solved_extrema(model: Model, targets: list[int], outputs: Sequence[str],
                           rows: ScenarioTable, block: npt.NDArray[np.float64],
                           reduced: dict[tuple[str, str], npt.NDArray[np.float64]],
                           summarised_only: frozenset[str], left: npt.NDArray[np.bool_] | None,
                           threads: int) -> npt.NDArray[np.bool_] | None:
    """The minima and maxima the core left NaN for scenarios it solved (a
    NaN among the values, or zeros of both signs, whose result numpy's own
    loop decides): taken by numpy from the output's values, which a second,
    small batch of solves writes out where they were not. A scenario that
    batch leaves is marked in ``left`` (the scenarios the core left, None
    for none), which is returned, made if need be, for their own what-ifs."""
    extrema = [(key, values) for key, values in reduced.items() if key[1] in ("min", "max") and len(values)]
    if left is None:
        # Every value is the core's: the common case, every extremum
        # settled, costs one pass over each (its minimum is NaN exactly
        # where a NaN is among its values). Those of scenarios left are not
        # written yet, so they are only ever masked.
        extrema = [(key, values) for key, values in extrema if np.isnan(values.min())]
        if not extrema:
            return None
        left = np.zeros(len(rows), dtype=bool)
    unsettled = {key: np.flatnonzero(np.isnan(values) & ~left) for key, values in extrema}
    unsettled = {key: found for key, found in unsettled.items() if len(found)}
    if not unsettled:
        return left
    again: npt.NDArray[np.float64] | None = None
    row_of: dict[int, int] = {}
    if any(name in summarised_only for name, _ in unsettled):
        needed = sorted({int(scenario) for found in unsettled.values() for scenario in found})
        row_of = {scenario: row for row, scenario in enumerate(needed)}
        again = output_array(len(needed), len(outputs), model.periods)
        declined, singles = model._graph.core.solve_batch(
            targets, rows.take(needed).input_arrays(model),
            [again[:, column, :] for column in range(len(outputs))], [], threads)
        for row in (range(len(needed)) if declined else singles):
            left[needed[row]] = True
    unsettled = {key: found[~left[found]] for key, found in unsettled.items()}
    _reduce_from_values(unsettled, outputs, summarised_only, block, again, row_of, reduced)
    return left


def _run_one(model: Model, outputs: Sequence[str], changes: Changes, position: int,
             outcome: BatchOutcome) -> None:
    try:
        results = model.what_if(changes, outputs)
    except ValueError as failure:
        # A solve that failed or did not converge; what_if leaves the
        # model as it was.
        outcome.failures[position] = str(failure)
        return
    row = outcome.values[position]
    failed: dict[str, str] = {}
    for column, name in enumerate(outputs):
        try:
            row[column] = results[name]
        except ComputationError as failure:
            failed[name] = str(failure)
    if failed:
        outcome.failures[position] = failed


def _run_batched(model: Model, outputs: Sequence[str], table: ScenarioTable,
                 positions: Positions, outcome: BatchOutcome,
                 advance: Callable[[int], None] | None, threads: int,
                 summarised_only: frozenset[str]) -> bool:
    """The scenarios at ``positions`` on the batch engine, their values
    (NaN where an output failed) written into ``outcome``; False, with
    nothing done, when the model itself cannot be brought up to date (its
    solve fails), so that each scenario reports that as its what-if would."""
    graph, computation = model._graph, model._computation
    graph.name_anonymous()
    try:
        computation.base_ledger()
    except ValueError:
        return False
    targets = [model[name]._id for name in outputs]
    column_of = {name: column for column, name in enumerate(outputs)}
    for piece in outcome_slices(table, positions, outcome, _SLICE, model.periods, nan_summaries=False):
        part, rows, block, reduced = piece.part, piece.rows, piece.block, piece.reduced
        summaries = [(column_of[name], reduction, model.periods, values)
                     for (name, reduction), values in reduced.items()]
        failures, singles = computation.compute_batch(
            targets, rows.input_arrays(model),
            [None if name in summarised_only else block[:, column, :] for column, name in enumerate(outputs)],
            summaries, threads)
        _settle_extrema(model, targets, outputs, rows, block, reduced, summarised_only, failures, singles,
                        model.periods, threads)
        if not isinstance(part, range) and not piece.contiguous:
            outcome.values[part] = block
            for key, values in reduced.items():
                outcome.reduced[key][part] = values
        for scenario, column, message, root_id, root_message in failures:
            failed = outcome.failures.setdefault(int(part[scenario]), {})
            assert isinstance(failed, dict)
            name = outputs[column]
            root = graph.nodes[root_id]._name
            failed[name] = str(ComputationError(name, message, root, root_message))
        # The few scenarios the batch engine leaves to a single compute go
        # through their own what-ifs, like the solved ones.
        for scenario in singles:
            position = int(part[scenario])
            outcome.values[position] = np.nan
            _run_one(model, outputs, table[position], position, outcome)
            for (name, reduction), values in outcome.reduced.items():
                row = outcome.values[position:position + 1, column_of[name], :]
                values[position] = reduce_rows(reduction, row)[0]
        # (A what-if leaves its inputs in the graph until the next
        # computation; the next slice's batch puts the model's own back.)
        if advance is not None:
            advance(len(part))
    return True


def _settle_extrema(model: Model, targets: list[int], outputs: Sequence[str],
                    rows: ScenarioTable, block: npt.NDArray[np.float64],
                    reduced: dict[tuple[str, str], npt.NDArray[np.float64]],
                    summarised_only: frozenset[str], failures: list[tuple[int, int, str, int, str]],
                    singles: list[int], periods: int, threads: int) -> None:
    """The minima and maxima the batch engine left NaN although their output
    did not fail (a NaN among the values, or zeros of both signs, whose
    result numpy's own loop decides): taken by numpy from the output's
    values, which a second, small batch writes out where they were not.
    ``failures`` and ``singles`` are the batch's own (see compute_batch)."""
    # The common case, every extremum settled, costs one pass over each
    # (its minimum is NaN exactly where a NaN is among its values).
    nan_at = [(key, np.flatnonzero(np.isnan(values))) for key, values in reduced.items()
              if key[1] in ("min", "max") and len(values) and np.isnan(values.min())]
    if not nan_at:
        return
    column_of = {name: column for column, name in enumerate(outputs)}
    failed = {(scenario, column) for scenario, column, *_ in failures}
    single = set(singles)
    unsettled: dict[tuple[str, str], npt.NDArray[np.intp]] = {}
    for (name, reduction), found in nan_at:
        column = column_of[name]
        left = [scenario for scenario in found.tolist()
                if scenario not in single and (scenario, column) not in failed]
        if left:
            unsettled[(name, reduction)] = np.array(left, dtype=np.intp)
    if not unsettled:
        return
    needed = sorted({int(scenario) for found in unsettled.values() for scenario in found})
    again: npt.NDArray[np.float64] | None = None
    if any(name in summarised_only for name, _ in unsettled):
        again = output_array(len(needed), len(outputs), periods)
        model._computation.compute_batch(targets, rows.take(needed).input_arrays(model),
                                         [again[:, column, :] for column in range(len(outputs))], [],
                                         threads)
    row_of = {scenario: row for row, scenario in enumerate(needed)}
    _reduce_from_values(unsettled, outputs, summarised_only, block, again, row_of, reduced)


def _reduce_from_values(unsettled: dict[tuple[str, str], npt.NDArray[np.intp]],
                        outputs: Sequence[str], summarised_only: frozenset[str],
                        block: npt.NDArray[np.float64], again: npt.NDArray[np.float64] | None,
                        row_of: dict[int, int],
                        reduced: dict[tuple[str, str], npt.NDArray[np.float64]]) -> None:
    """numpy's reduction of each unsettled summary over its scenarios' values:
    from the sweep's own block, or, for an output only summarised, from
    ``again``, whose rows ``row_of`` gives by scenario."""
    column_of = {name: column for column, name in enumerate(outputs)}
    for (name, reduction), found in unsettled.items():
        column = column_of[name]
        if name in summarised_only:
            assert again is not None
            rows_found = again[[row_of[int(scenario)] for scenario in found], column, :]
        else:
            rows_found = block[found, column, :]
        reduced[(name, reduction)][found] = reduce_rows(reduction, rows_found)


def run_batch(model_key: str, packed_model: bytes, outputs: Sequence[str],
              scenarios: Sequence[Changes], reductions: Sequence[tuple[str, str]] = (),
              summarised_only: frozenset[str] = frozenset()) -> BatchOutcome:
    """The task an executor runs: the scenarios of one batch on the model
    whose saved form ``packed_model`` is (zlib-compressed JSON text, whose
    SHA-256 is ``model_key``)."""
    return run_scenarios(_model_for(model_key, packed_model), outputs, scenarios,
                         reductions=reductions, summarised_only=summarised_only)


_local = threading.local()


def _model_for(model_key: str, packed_model: bytes) -> Model:
    from tuvex_finance.model import Model

    models: OrderedDict[str, Model] | None = getattr(_local, "models", None)
    if models is None:
        models = _local.models = OrderedDict()
    model = models.get(model_key)
    if model is None:
        model = Model.from_json(zlib.decompress(packed_model))
        models[model_key] = model
        while len(models) > _MODELS_KEPT:
            models.popitem(last=False)
    else:
        models.move_to_end(model_key)
    return model
