"""Scenario sweeps: the same model under many sets of inputs, in the calling
process or on a ``concurrent.futures`` executor (a process pool, or a Dask
cluster through ``Client.get_executor()``).

In the calling process every scenario is a what-if on the model's own
ledger: it recomputes only what its changed inputs reach, and solves only
when a change reaches a constraint. On an executor the model travels as its
saved JSON form, each worker rebuilds it once and runs scenarios in
batches, the same way. A scenario's values do not depend on where, or after
which other scenarios, it ran: the same scenarios give the same bits on one
worker or on many.

Use it through :meth:`tuvex_finance.Model.sweep`.

On Dask: the nanny starts workers with ``MALLOC_TRIM_THRESHOLD_=65536``
(``distributed.nanny.pre-spawn-environ``), which also fixes glibc's mmap
threshold, so that the block the core allocates for each computation's
results is mapped afresh for every scenario; leaving that variable out of
the workers' environment makes computed (not solved) scenarios about three
times faster there. A ``LocalCluster`` also leaves the variable in the
environment of the process that started it, for process pools started
after it to inherit.
"""

from __future__ import annotations

import concurrent.futures
import hashlib
import math
import os
import queue
import signal
import sys
import threading
import uuid
import zlib
from collections.abc import Callable, Iterable, Iterator, Mapping
from contextlib import contextmanager
from typing import TYPE_CHECKING, Any, Union

import numpy as np
import pandas as pd

from tuvex_finance import _sweep_worker
from tuvex_finance._sweep_tables import (
    ERROR_COLUMN, Failures, Reduction, SummaryColumn, check_reduction, tidy_frame, wide_frame)
from tuvex_finance.node import Node
from tuvex_finance.periods import InputValue, is_scalar, scalar_value, to_series

if TYPE_CHECKING:
    from tuvex_finance.model import Model

Scenarios = Union[pd.DataFrame, Iterable[Mapping[str, InputValue]]]
"""Scenarios as a DataFrame (one row per scenario, labelled by the index;
one column per input, holding numbers or whole series) or as mappings of
input names to values."""

Summary = Union[Reduction, Mapping[str, tuple[Union[str, Node], Reduction]]]
"""The wide table's columns: one reduction for every output (the columns
are then the outputs' names), or column names mapped to (output,
reduction) pairs."""

DISTRIBUTED_EXTRA_HINT = (
    "a progress bar needs tqdm, which tuvex_finance installs with its optional "
    "'distributed' extra: pip install 'tuvex_finance[distributed]' (from a checkout: "
    "pip install '.[distributed]'), or pip install tqdm")

# Batches per worker: enough for the faster workers to take over the
# slower ones' share at the end, few enough that per-task overhead stays small.
_BATCHES_PER_WORKER = 8
_LARGEST_BATCH = 1000


def sweep(model: Model, scenarios: Scenarios, outputs: Iterable[str | Node] | str | Node | None = None,
          *, summary: Summary | None = None, executor: concurrent.futures.Executor | None = None,
          batch_size: int | None = None, progress: bool | None = None) -> pd.DataFrame:
    """The values of ``outputs`` under every scenario; see :meth:`Model.sweep`."""
    names, columns = _outputs_and_summary(model, outputs, summary)
    labels, changes = _scenario_list(model, scenarios)
    if batch_size is not None and (isinstance(batch_size, bool) or not isinstance(batch_size, int)
                                   or batch_size < 1):
        raise ValueError(f"batch_size must be a positive int, not {batch_size!r}")
    if executor is not None and not isinstance(executor, concurrent.futures.Executor):
        raise TypeError(f"executor must be a concurrent.futures.Executor (a ProcessPoolExecutor, "
                        f"or a Dask Client's get_executor()), not {type(executor).__name__}")
    outcome = _sweep_worker.BatchOutcome(np.empty((0, len(names), model.periods)))
    if changes:
        with _progress_bar(progress, len(changes)) as advance:
            if executor is None:
                outcome = _run_here(model, names, changes, advance)
            else:
                outcome = _run_on(executor, model, names, changes, batch_size, advance)
    if columns is None:
        return tidy_frame(labels, names, model.index, outcome.values, outcome.failures)
    return wide_frame(labels, names, outcome.values, outcome.failures, columns)


# ----------------------------------------------------------------------
# Checking the request before anything runs

def _outputs_and_summary(model: Model, outputs: Iterable[str | Node] | str | Node | None,
                         summary: Summary | None) -> tuple[list[str], list[SummaryColumn] | None]:
    names = [] if outputs is None else [_output_name(model, output) for output in _listed(outputs)]
    if len(set(names)) != len(names):
        repeated = sorted({name for name in names if names.count(name) > 1})
        raise ValueError(f"outputs name the same node more than once: {repeated}")
    if summary is None:
        if not names:
            raise ValueError("a sweep needs its outputs: the names of the nodes to keep")
        return names, None
    if isinstance(summary, Mapping):
        columns = []
        for column, spec in summary.items():
            if not isinstance(column, str) or not column or column == ERROR_COLUMN:
                raise ValueError(f"summary column names are non-empty str other than "
                                 f"{ERROR_COLUMN!r}, not {column!r}")
            if not isinstance(spec, tuple) or len(spec) != 2:
                raise TypeError(f"summary {column!r}: expected an (output, summary) pair, not {spec!r}")
            output = _output_name(model, spec[0])
            columns.append(SummaryColumn(column, output, check_reduction(spec[1], f"summary {column!r}")))
            if output not in names:
                names.append(output)
        if not columns:
            raise ValueError("summary names no column")
        return names, columns
    if not names:
        raise ValueError("a summary for every output needs the outputs")
    reduction = check_reduction(summary, "summary")
    return names, [SummaryColumn(name, name, reduction) for name in names]


def _listed(outputs: Iterable[str | Node] | str | Node) -> list[str | Node]:
    if isinstance(outputs, (str, Node)):
        return [outputs]
    return list(outputs)


def _output_name(model: Model, output: object) -> str:
    """Outputs travel to workers by name, so each must be a named node."""
    if isinstance(output, Node):
        if output.model is not model:
            raise ValueError(f"'{output.name}' belongs to another model")
        if output.name not in model or model[output.name] is not output:
            raise ValueError(f"the output {output.name!r} has no name in the model; "
                             f"name it with Model.formula to sweep it")
        return output.name
    if not isinstance(output, str):
        raise TypeError(f"an output is named by a str or given as a Node, not {type(output).__name__}")
    model[output]  # KeyError, with close names, for a name the model lacks
    return output


def _scenario_list(model: Model, scenarios: Scenarios) -> tuple[pd.Index, list[dict[str, InputValue]]]:
    """The scenarios' labels and their checked changes. A number stays a
    number (the what-if repeats it over the periods); anything else becomes
    the series it stands for, so that a wrong length or type is refused
    here, naming the scenario, before any scenario runs."""
    inputs = frozenset(model.inputs)
    if isinstance(scenarios, pd.DataFrame):
        labels = scenarios.index.copy()
        if labels.has_duplicates:
            repeated = labels[labels.duplicated()].unique()
            raise ValueError(f"scenario labels repeat: {list(repeated[:5])}")
        if labels.name is None:
            labels.name = "scenario"
        return labels, _table_changes(model, inputs, labels, scenarios)
    if isinstance(scenarios, (str, bytes, Mapping)) or not isinstance(scenarios, Iterable):
        hint = "; for one scenario use Model.what_if or a list of one mapping" \
            if isinstance(scenarios, Mapping) else ""
        raise TypeError(f"scenarios are a DataFrame or an iterable of mappings, not "
                        f"{type(scenarios).__name__}{hint}")
    rows = list[Any](scenarios)
    labels = pd.RangeIndex(len(rows), name="scenario")
    changes = []
    for label, row in zip(labels, rows):
        if not isinstance(row, Mapping):
            raise TypeError(f"scenario {label!r}: expected a mapping of input names to values, "
                            f"not {type(row).__name__}")
        checked: dict[str, InputValue] = {}
        for name, value in row.items():
            _check_input(model, inputs, name, f"scenario {label!r}")
            checked[name] = _checked_value(model, label, name, value)
        changes.append(checked)
    return labels, changes


def _table_changes(model: Model, inputs: frozenset[str], labels: pd.Index,
                   table: pd.DataFrame) -> list[dict[str, InputValue]]:
    """The table's rows as changes, leaving out empty cells (NaN or None):
    a tornado table sets one driver per row and leaves the others empty,
    so an empty cell keeps the model's own value. A column of numbers is
    checked once, as a column."""
    if table.columns.has_duplicates:
        repeated = table.columns[table.columns.duplicated()].unique()
        raise ValueError(f"scenario table columns repeat: {list(repeated[:5])}")
    changes: list[dict[str, InputValue]] = [{} for _ in range(len(table))]
    for column in table.columns:
        if not isinstance(column, str):
            raise TypeError(f"scenario table columns name inputs, so they are str, not {column!r}")
        _check_input(model, inputs, column, f"scenario table column {column!r}")
        cells = table[column]
        # Plain numbers are read as a column; wider floats (which may not
        # fit a float) and nullable columns (whose NA is an empty cell) cell
        # by cell.
        if cells.dtype.kind in "iuf" and isinstance(cells.dtype, np.dtype) and cells.dtype.itemsize <= 8:
            for change, number in zip(changes, cells.tolist()):
                if number == number:  # NaN is an empty cell
                    change[column] = float(number)
            continue
        for label, change, cell in zip(labels, changes, cells.tolist()):
            if cell is None or cell is pd.NA or (is_scalar(cell) and math.isnan(cell)):
                continue
            change[column] = _checked_value(model, label, column, cell)
    return changes


def _check_input(model: Model, inputs: frozenset[str], name: object, where: str) -> None:
    if name in inputs:
        return
    if not isinstance(name, str):
        raise TypeError(f"{where}: inputs are named by str, not {name!r}")
    if name in model:
        raise ValueError(f"{where}: '{name}' is a {model[name].kind}, not an input: "
                         f"only inputs can be changed")
    try:
        model[name]
    except KeyError as unknown:
        raise KeyError(f"{where}: {unknown.args[0]}") from None


def _checked_value(model: Model, label: object, name: str, value: object) -> InputValue:
    try:
        if is_scalar(value):
            return scalar_value(name, value)
        return to_series(name, value, model.index)
    except (TypeError, ValueError, OverflowError) as refused:
        raise type(refused)(f"scenario {label!r}: {refused}") from None


# ----------------------------------------------------------------------
# Running

def _run_here(model: Model, outputs: list[str], changes: list[dict[str, InputValue]],
              advance: Callable[[int], None]) -> _sweep_worker.BatchOutcome:
    """Every scenario on ``model`` itself, one after another. Ctrl-C stops
    the sweep after the scenario that is running, so the model is never
    left between two scenarios' inputs; a second Ctrl-C stops at once."""
    touched = sorted({name for change in changes for name in change})
    stopped = False
    try:
        with _interrupt_between_scenarios() as interrupted:
            def after_each() -> None:
                nonlocal stopped
                advance(1)
                if interrupted():
                    stopped = True
                    raise KeyboardInterrupt("sweep stopped")
            return _sweep_worker.run_scenarios(model, outputs, changes, after_each)
    except BaseException:
        if not stopped:
            # Stopped in the middle of a scenario: give every input the
            # sweep may have touched its own value back, through the way
            # any change of an input goes.
            model.set_inputs({name: model[name].values for name in touched})
        raise


def _run_on(executor: concurrent.futures.Executor, model: Model, outputs: list[str],
            changes: list[dict[str, InputValue]], batch_size: int | None,
            advance: Callable[[int], None]) -> _sweep_worker.BatchOutcome:
    """The scenarios in batches on ``executor``; every batch carries the
    model's saved form and its hash, which the workers cache it by.

    Ctrl-C, or a batch that fails as a whole (a worker that died), cancels
    every batch still queued and raises."""
    text = model.to_json().encode("utf-8")
    key = hashlib.sha256(text).hexdigest()
    packed = zlib.compress(text, 6)
    size = batch_size or _batch_size(executor, len(changes))
    starts = range(0, len(changes), size)
    dask = type(executor).__module__.split(".")[0] == "distributed"
    sweep_id = uuid.uuid4().hex
    swept = _sweep_worker.BatchOutcome(np.full((len(changes), len(outputs), model.periods), np.nan))
    finished: queue.SimpleQueue[int] = queue.SimpleQueue()
    futures: list[concurrent.futures.Future[_sweep_worker.BatchOutcome]] = []
    try:
        for batch, start in enumerate(starts):
            # On Dask the batches carry a key of their own, which names
            # them in the dashboard's progress and task stream.
            extra = {"key": f"tuvex-sweep-batch-{sweep_id}-{batch}"} if dask else {}
            future = executor.submit(_sweep_worker.run_batch, key, packed, outputs,
                                     changes[start:start + size], **extra)
            future.add_done_callback(_reporter(finished, batch))
            futures.append(future)
        for _ in starts:
            batch = _next_finished(finished)
            outcome = futures[batch].result()
            start = starts[batch]
            swept.values[start:start + len(outcome.values)] = outcome.values
            swept.failures.update({start + position: failure
                                   for position, failure in outcome.failures.items()})
            advance(len(outcome.values))
    except BaseException:
        for future in futures:
            future.cancel()
        raise
    return swept


def _reporter(finished: queue.SimpleQueue[int], batch: int) -> Callable[[object], None]:
    return lambda _: finished.put(batch)


def _next_finished(finished: queue.SimpleQueue[int]) -> int:
    # A wait with a timeout, in a loop, so that Ctrl-C is seen promptly
    # on every platform.
    while True:
        try:
            return finished.get(timeout=0.25)
        except queue.Empty:
            continue


def _batch_size(executor: concurrent.futures.Executor, scenarios: int) -> int:
    workers = _worker_count(executor)
    return max(1, min(_LARGEST_BATCH, math.ceil(scenarios / (workers * _BATCHES_PER_WORKER))))


def _worker_count(executor: concurrent.futures.Executor) -> int:
    """How many tasks the executor runs at once, as far as it tells; only
    the batch size depends on it."""
    count = getattr(executor, "_max_workers", None)
    if isinstance(count, int) and count > 0:
        return count
    client = getattr(executor, "_client", None)
    nthreads = getattr(client, "nthreads", None)
    if callable(nthreads):
        try:
            threads = sum(nthreads().values())
        except Exception:  # a client that cannot answer: guess below
            threads = 0
        if threads > 0:
            return int(threads)
    return os.cpu_count() or 1


# ----------------------------------------------------------------------
# Progress and Ctrl-C

@contextmanager
def _progress_bar(enabled: bool | None, total: int) -> Iterator[Callable[[int], None]]:
    """A function that advances a tqdm bar on the standard error stream;
    by default there is a bar only when that stream is a terminal."""
    requested = enabled
    if enabled is None:
        enabled = sys.stderr.isatty()
    tqdm: Any = None
    if enabled:
        try:
            from tqdm.auto import tqdm  # type: ignore[import-untyped, no-redef, unused-ignore]
        except ImportError as missing:
            if requested:
                raise ImportError(DISTRIBUTED_EXTRA_HINT) from missing
    if tqdm is None:
        yield lambda _: None
        return
    bar = tqdm(total=total, unit="scenario", desc="sweep", smoothing=0.05)
    try:
        yield bar.update
    finally:
        bar.close()


@contextmanager
def _interrupt_between_scenarios() -> Iterator[Callable[[], bool]]:
    """While the sweep runs in the main thread under Python's own Ctrl-C
    handling, Ctrl-C only raises a flag, which the sweep reads between
    scenarios. A program that handles Ctrl-C itself keeps its handler."""
    pressed = [False]
    if (threading.current_thread() is not threading.main_thread()
            or signal.getsignal(signal.SIGINT) is not signal.default_int_handler):
        yield lambda: False
        return

    def on_interrupt(signum: int, frame: object) -> None:
        if pressed[0]:
            raise KeyboardInterrupt
        pressed[0] = True

    previous = signal.signal(signal.SIGINT, on_interrupt)
    try:
        yield lambda: pressed[0]
    finally:
        signal.signal(signal.SIGINT, previous)


__all__ = ["Failures", "Scenarios", "Summary", "sweep"]
