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
                  after_each: Callable[[], None] | None = None) -> BatchOutcome:
    """Every scenario as a what-if on ``model``, which stays as it was.

    ``after_each``, when given, is called after each scenario: a caller in
    the same process shows progress with it, and stops the run between two
    scenarios by raising."""
    outcome = BatchOutcome(np.full((len(scenarios), len(outputs), model.periods), np.nan))
    for position, changes in enumerate(scenarios):
        try:
            results = model.what_if(changes, outputs)
        except ValueError as failure:
            # A solve that failed or did not converge; what_if leaves the
            # model as it was.
            outcome.failures[position] = str(failure)
        else:
            row = outcome.values[position]
            failed: dict[str, str] = {}
            for column, name in enumerate(outputs):
                try:
                    row[column] = results[name]
                except ComputationError as failure:
                    failed[name] = str(failure)
            if failed:
                outcome.failures[position] = failed
        if after_each is not None:
            after_each()
    return outcome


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
