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
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING

import numpy as np
import numpy.typing as npt

from tuvex_finance.errors import ComputationError

if TYPE_CHECKING:
    from tuvex_finance.model import Model
    from tuvex_finance.periods import InputValue

Changes = Mapping[str, "InputValue"]
"""One scenario: input names and their values (checked by the caller)."""

# A worker keeps the models of the last few sweeps it served; a process
# serving sweeps of many models would otherwise grow without bound.
_MODELS_KEPT = 2

# Scenarios per call of the batch engine: large enough that the call's own
# cost vanishes, small enough that progress and Ctrl-C show between calls.
_SLICE = 16384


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


def run_scenarios(model: Model, outputs: Sequence[str], scenarios: Sequence[Changes],
                  advance: Callable[[int], None] | None = None, *, threads: int = 1) -> BatchOutcome:
    """Every scenario as a what-if on ``model``, which stays as it was.

    Scenarios whose changes reach no constraint run together on the core's
    batch engine (``threads`` native threads, in slices so that progress
    shows); the others are solved one by one. Either way each scenario's
    values are those of its own what-if, bit for bit. ``advance``, when
    given, is told how many scenarios finished after each slice or solve."""
    outcome = BatchOutcome(np.full((len(scenarios), len(outputs), model.periods), np.nan))
    solved: list[int] = []
    batched: list[int] = []
    if model._variables:
        ids = {name: model[name]._id for change in scenarios for name in change}
        for position, changes in enumerate(scenarios):
            reaches = model._reaches_constraints(ids[name] for name in changes)
            (solved if reaches else batched).append(position)
    else:
        batched = list(range(len(scenarios)))
    if batched and not _run_batched(model, outputs, scenarios, batched, outcome, advance, threads):
        solved = sorted(solved + batched)
    for position in solved:
        _run_one(model, outputs, scenarios[position], position, outcome)
        if advance is not None:
            advance(1)
    return outcome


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


def _run_batched(model: Model, outputs: Sequence[str], scenarios: Sequence[Changes],
                 positions: list[int], outcome: BatchOutcome,
                 advance: Callable[[int], None] | None, threads: int) -> bool:
    """The scenarios at ``positions`` on the batch engine; False, with
    nothing done, when the model itself cannot be brought up to date (its
    solve fails), so that each scenario reports that as its what-if would."""
    model._name_anonymous()
    try:
        ledger = model._base_ledger()
    except ValueError:
        return False
    nodes = [model[name] for name in outputs]
    targets = [node._id for node in nodes]
    for start in range(0, len(positions), _SLICE):
        part = positions[start:start + _SLICE]
        rows = [scenarios[position] for position in part]
        inputs = _input_arrays(model, rows)
        contiguous = part[-1] - part[0] == len(part) - 1
        block = (outcome.values[part[0]:part[-1] + 1] if contiguous
                 else np.full((len(part), len(outputs), model.periods), np.nan))
        failures = model._graph.compute_batch(
            targets, inputs, [block[:, column, :] for column in range(len(outputs))], ledger,
            sorted(model._pending) or None, threads)
        # The core brought the ledger up to date with the model's inputs.
        model._pending.clear()
        if not contiguous:
            outcome.values[part] = block
        for scenario, column, message, root_id, root_message in failures:
            failed = outcome.failures.setdefault(part[scenario], {})
            assert isinstance(failed, dict)
            name = outputs[column]
            root = model._nodes[root_id]._name
            failed[name] = str(ComputationError(name, message, root, root_message))
        if advance is not None:
            advance(len(part))
    return True


def _input_arrays(model: Model, rows: Sequence[Changes]) -> list[tuple[int, npt.NDArray[np.float64]]]:
    """Each changed input's values in every scenario, as a (scenarios,
    periods) array: a scenario that leaves the input alone has the model's
    own values, which is what its what-if computes with. Numbers stay one
    per scenario, repeated over the periods by a view."""
    names = sorted({name for change in rows for name in change})
    count, periods = len(rows), model.periods
    arrays = []
    for name in names:
        node = model[name]
        own = node._values
        assert own is not None
        cells = [change.get(name) for change in rows]
        if all(type(cell) is float for cell in cells):
            numbers = np.array(cells, dtype=np.float64)
            arrays.append((node._id, np.broadcast_to(numbers[:, None], (count, periods))))
            continue
        column = np.empty((count, periods))
        column[:] = own
        for row, cell in enumerate(cells):
            if cell is not None:
                column[row] = cell
        arrays.append((node._id, column))
    return arrays


def run_batch(model_key: str, packed_model: bytes, outputs: Sequence[str],
              scenarios: Sequence[Changes]) -> BatchOutcome:
    """The task an executor runs: the scenarios of one batch on the model
    whose saved form ``packed_model`` is (zlib-compressed JSON text, whose
    SHA-256 is ``model_key``)."""
    return run_scenarios(_model_for(model_key, packed_model), outputs, scenarios)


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
