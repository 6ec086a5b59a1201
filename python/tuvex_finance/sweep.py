"""Scenario sweeps: the same model under many sets of inputs, in the calling
process or on a ``concurrent.futures`` executor (a process pool, or a Dask
cluster through ``Client.get_executor()``).

In the calling process, the scenarios whose changes reach no constraint
run together on the core's batch engine, on native threads: it evaluates
only what the changed inputs reach, for chunks of scenarios at once, from
the model's own ledger; the others are solved one by one, each as a
what-if. On an executor the model travels as its saved JSON form, each
worker rebuilds it once and runs scenarios in batches, the same way (on one
thread each). A scenario's values are those of its own what-if and do not
depend on where, or after which other scenarios, it ran: the same
scenarios give the same bits on one worker or on many, with one thread or
many.

Use it through :meth:`tuvex_finance.Model.sweep`.
"""

from __future__ import annotations

import concurrent.futures
import hashlib
import math
import operator
import os
import queue
import sys
import time
import uuid
import zlib
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Union, cast

import numpy as np
import numpy.typing as npt
import pandas as pd

from tuvex_finance import _sweep_worker
from tuvex_finance._scenario_table import ScenarioColumn, ScenarioTable
from tuvex_finance._sweep_tables import (
    CORE_REDUCTIONS, ERROR_COLUMN, Failures, Reduction, SummaryColumn, check_reduction, tidy_frame, wide_frame)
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


class SweepTimeout(TimeoutError):
    """A sweep on an executor did not finish within its ``timeout``.

    The batches still queued were cancelled. ``partial`` is the table the
    sweep would have returned, with every scenario that had not finished
    marked as failed in its error column (its values NaN); the scenarios
    that finished keep their values. ``finished`` counts them."""

    def __init__(self, message: str, partial: pd.DataFrame, finished: int) -> None:
        super().__init__(message)
        self.partial = partial
        self.finished = finished


def sweep(model: Model, scenarios: Scenarios, outputs: Iterable[str | Node] | str | Node | None = None,
          *, summary: Summary | None = None, executor: concurrent.futures.Executor | None = None,
          batch_size: int | None = None, progress: bool | None = None, threads: int | None = None,
          timeout: float | None = None) -> pd.DataFrame:
    """The values of ``outputs`` under every scenario; see :meth:`Model.sweep`."""
    # The core's threads take a while to wake on some machines: woken
    # while the request is checked and the scenarios prepared, they find
    # the batch awake. A table tells its size at once; other scenarios
    # wake them once listed.
    woken = executor is None and isinstance(scenarios, pd.DataFrame) and _wake_threads(
        model, threads, len(scenarios))
    names, columns = _outputs_and_summary(model, outputs, summary)
    labels, changes = _scenario_list(model, scenarios)
    if batch_size is not None and (isinstance(batch_size, bool) or not isinstance(batch_size, int)
                                   or batch_size < 1):
        raise ValueError(f"batch_size must be a positive int, not {batch_size!r}")
    if executor is not None and not isinstance(executor, concurrent.futures.Executor):
        raise TypeError(f"executor must be a concurrent.futures.Executor (a ProcessPoolExecutor, "
                        f"or a Dask Client's get_executor()), not {type(executor).__name__}")
    thread_count = _thread_count(threads)
    plan = _Reductions.of(names, columns)
    if timeout is not None:
        if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not timeout > 0:
            raise ValueError(f"timeout is a positive number of seconds, not {timeout!r}")
        if executor is None:
            raise ValueError("timeout applies to a sweep on an executor; in this process "
                             "Ctrl-C stops a sweep")
    if not changes:
        return _table(labels, names, model, _sweep_worker.BatchOutcome(np.empty((0, len(names), model.periods))),
                      columns)
    with _progress_bar(progress, len(changes)) as advance:
        if executor is None:
            if not woken:
                _wake_threads(model, thread_count, len(changes))
            # Another thread's call on the model waits for the sweep, so
            # that neither sees the other's scenario.
            with model._graph.lock:
                outcome = _run_here(model, names, changes, advance, thread_count, plan)
        else:
            try:
                outcome = _run_on(executor, model, names, changes, batch_size, advance, plan,
                                  None if timeout is None else float(timeout))
            except _TimedOut as timed_out:
                table = _table(labels, names, model, timed_out.outcome, columns)
                raise SweepTimeout(
                    f"the sweep did not finish within {timeout} s: {timed_out.finished} of "
                    f"{len(changes)} scenarios finished; the batches still queued were "
                    f"cancelled (the table of what finished is the exception's .partial)",
                    table, timed_out.finished) from None
    return _table(labels, names, model, outcome, columns)


def _table(labels: pd.Index, names: list[str], model: Model, outcome: _sweep_worker.BatchOutcome,
           columns: list[SummaryColumn] | None) -> pd.DataFrame:
    if columns is None:
        return tidy_frame(labels, names, model.index, outcome.values, outcome.failures)
    return wide_frame(labels, names, outcome.values, outcome.failures, columns, outcome.reduced,
                      outcome.summary_block)


@dataclass(frozen=True)
class _Reductions:
    """What the batch engine reduces itself for a wide table: the (output,
    reduction) pairs it can give numpy's bits for, and the outputs that no
    other column needs, whose values are then never written out."""

    reductions: tuple[tuple[str, str], ...] = ()
    summarised_only: frozenset[str] = frozenset()

    @classmethod
    def of(cls, names: list[str], columns: list[SummaryColumn] | None) -> _Reductions:
        if columns is None:
            return cls()
        # In the columns' order, so that the core's summaries, written as
        # the rows of one block, are the wide table's numbers as they stand.
        done = dict.fromkeys((column.output, column.reduction) for column in columns
                             if isinstance(column.reduction, str) and column.reduction in CORE_REDUCTIONS)
        needed = {column.output for column in columns if (column.output, column.reduction) not in done}
        return cls(tuple(done), frozenset(name for name in names if name not in needed))


def _wake_threads(model: Model, threads: object, scenarios: int) -> bool:
    """Has the core wake the threads a batch of ``scenarios`` would run on
    (for a while: they park again if no batch comes); whether it did. A
    thread count that is refused later wakes none."""
    try:
        count = _thread_count(threads)
        if count > 1 and scenarios > 0:
            model._graph.core.ready_batch_threads(count, scenarios)
            return True
    except (ValueError, OverflowError):  # refused as it was, by the sweep's own checks
        pass
    return False


def _thread_count(threads: object) -> int:
    """Native threads for an in-process sweep: every processor this
    process may use by default."""
    if threads is None:
        try:
            return max(1, len(os.sched_getaffinity(0)))
        except AttributeError:  # platforms without affinity
            return os.cpu_count() or 1
    if isinstance(threads, bool) or not isinstance(threads, int) or threads < 1:
        raise ValueError(f"threads must be a positive int, not {threads!r}")
    return threads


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


def _scenario_list(model: Model, scenarios: Scenarios) -> tuple[pd.Index, ScenarioTable]:
    """The scenarios' labels and their checked changes. A number stays a
    number (the what-if repeats it over the periods); anything else becomes
    the series it stands for, so that a wrong length or type is refused
    here, naming the scenario, before any scenario runs."""
    # The model's nodes by name: whether a name is an input is one lookup,
    # without listing the model's inputs.
    inputs = model._graph.by_name
    if isinstance(scenarios, pd.DataFrame):
        given = scenarios.index
        if isinstance(given, pd.RangeIndex):
            # The common table's labels never repeat. A view is an index of
            # its own (naming it leaves the table's alone), and cheaper than
            # a copy or a new range.
            view = given.view()
            view.name = "scenario" if given.name is None else given.name
            return view, _table_changes(model, inputs, given, scenarios)
        labels = given.copy()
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
    axis = model.index
    changes = []
    for label, row in zip(labels, rows):
        if not isinstance(row, Mapping):
            raise TypeError(f"scenario {label!r}: expected a mapping of input names to values, "
                            f"not {type(row).__name__}")
        checked: dict[str, InputValue] = {}
        for name, value in row.items():
            _check_input(model, inputs, name, f"scenario {label!r}")
            checked[name] = _checked_value(axis, label, name, value)
        changes.append(checked)
    return labels, ScenarioTable.of_mappings(changes)


def _table_changes(model: Model, inputs: Mapping[str, Node], labels: pd.Index,
                   table: pd.DataFrame) -> ScenarioTable:
    """The table's columns as changes, leaving out empty cells (NaN or
    None): a tornado table sets one driver per row and leaves the others
    empty, so an empty cell keeps the model's own value. A column of
    numbers is checked once, as a column, and stays an array; so is a
    column with an array of one value per period in every cell, the paths
    of a simulation, which becomes one (scenarios, periods) array. Other
    columns are checked cell by cell, so that a refusal names the first
    scenario whose value is wrong."""
    if table.columns.has_duplicates:
        repeated = table.columns[table.columns.duplicated()].unique()
        raise ValueError(f"scenario table columns repeat: {list(repeated[:5])}")
    names = table.columns.tolist()
    for column in names:
        if not isinstance(column, str):
            raise TypeError(f"scenario table columns name inputs, so they are str, not {column!r}")
        _check_input(model, inputs, column, f"scenario table column {column!r}")
    # The common table, plain numbers only (pandas then gives them as one
    # array of a numeric type): every column in one copy.
    if names:
        together = table.to_numpy()
        if together.dtype.kind in "iuf" and together.dtype.itemsize <= 8:
            numbers = np.ascontiguousarray(together.T, dtype=np.float64)
            # A minimum is NaN exactly where a NaN is among the numbers.
            complete = [not empty for empty in np.isnan(numbers.min(axis=1, initial=np.inf)).tolist()]
            return ScenarioTable(len(table), [ScenarioColumn(column, numbers=numbers[position],
                                                             complete=complete[position])
                                              for position, column in enumerate(names)])
    # Otherwise column by column: plain numbers as a column, arrays of
    # plain numbers as a block; wider floats (which may not fit a float),
    # nullable columns (whose NA is an empty cell) and anything else cell
    # by cell.
    plain = [isinstance(dtype, np.dtype) and dtype.kind in "iuf" and dtype.itemsize <= 8
             for dtype in table.dtypes.tolist()]
    axis = model.index
    columns: list[ScenarioColumn] = []
    for column, is_plain in zip(names, plain):
        cells = table[column]
        if is_plain:
            columns.append(ScenarioColumn(column, numbers=cells.to_numpy(dtype=np.float64, copy=True)))
            continue
        values = cells.tolist()
        series = _series_block(values, len(axis))
        if series is not None:
            columns.append(ScenarioColumn(column, series=series))
            continue
        checked: list[Any] = []
        for label, cell in zip(labels, values):
            if cell is None or cell is pd.NA or (is_scalar(cell) and math.isnan(cell)):
                checked.append(None)
            else:
                checked.append(_checked_value(axis, label, column, cell))
        columns.append(ScenarioColumn(column, cells=checked))
    return ScenarioTable(len(table), columns)


def _series_block(cells: list[Any], periods: int) -> npt.NDArray[np.float64] | None:
    """A column whose every cell is a plain numpy array of one value per
    period, of a type whose numbers are all floats (the common table of
    simulated paths), as one read-only (scenarios, periods) array; None
    for any other column, which is then checked cell by cell. Such cells
    pass every check of a single series, so checking them together
    refuses nothing that would be refused alone."""
    if not cells or set(map(type, cells)) != {np.ndarray}:
        return None
    dtypes = set(map(_dtype_of, cells))
    if not all(dtype.kind in "iuf" and dtype.itemsize <= 8 for dtype in dtypes):
        return None
    try:
        if cells[0].ndim != 1 or set(map(len, cells)) != {periods}:
            return None
        block = _joined(cells, dtypes)
        if block is None:
            # Refuses any array of more dimensions than the first's one.
            block = np.concatenate(cells, dtype=np.float64)
    except (TypeError, ValueError):  # a zero-dimensional array has no length
        return None
    block = block.reshape(len(cells), periods)
    block.flags.writeable = False
    return block


def _joined(cells: list[npt.NDArray[Any]], dtypes: set[np.dtype[Any]]) -> npt.NDArray[np.float64] | None:
    """Cells of native float64 laid out each in one piece (rows of a
    simulation's paths), joined as bytes: a third of what concatenating
    them costs, most of which is per array. None for any other cells."""
    if dtypes != {_FLOAT64}:
        return None
    try:
        # (An array exports its buffer; numpy's stubs do not say so.)
        return np.frombuffer(b"".join(cells), dtype=np.float64)  # type: ignore[arg-type]
    except (TypeError, BufferError):  # a cell whose values are not side by side
        return None


_FLOAT64 = np.dtype(np.float64)


_dtype_of = operator.attrgetter("dtype")


def _check_input(model: Model, inputs: Mapping[str, Node], name: object, where: str) -> None:
    node = inputs.get(name) if isinstance(name, str) else None
    if node is not None and node._op == "input":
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


def _checked_value(axis: pd.Index, label: object, name: str, value: object) -> InputValue:
    try:
        if is_scalar(value):
            return scalar_value(name, value)
        return to_series(name, value, axis)
    except (TypeError, ValueError, OverflowError) as refused:
        raise type(refused)(f"scenario {label!r}: {refused}") from None


# ----------------------------------------------------------------------
# Running

def _run_here(model: Model, outputs: list[str], changes: ScenarioTable,
              advance: Callable[[int], None], threads: int, plan: _Reductions) -> _sweep_worker.BatchOutcome:
    """Every scenario on ``model`` itself: together on the batch engine
    where no constraint is reached, the others one after another. Ctrl-C
    stops the sweep at once, inside a scenario too (the batch engine and
    the solver both look for it), and the model keeps its own values."""
    touched = changes.names()
    try:
        return _sweep_worker.run_scenarios(model, outputs, changes, advance, threads=threads,
                                           reductions=plan.reductions, summarised_only=plan.summarised_only)
    except BaseException:
        # Stopped in the middle of a scenario: give every input the sweep
        # may have touched its own value back, through the way any change
        # of an input goes.
        model.set_inputs({name: model[name].values for name in touched})
        raise


class _TimedOut(Exception):
    """The executor's batches did not all finish in time: what did."""

    def __init__(self, outcome: _sweep_worker.BatchOutcome, finished: int) -> None:
        super().__init__()
        self.outcome = outcome
        self.finished = finished


def _run_on(executor: concurrent.futures.Executor, model: Model, outputs: list[str],
            changes: ScenarioTable, batch_size: int | None,
            advance: Callable[[int], None], plan: _Reductions,
            timeout: float | None = None) -> _sweep_worker.BatchOutcome:
    """The scenarios in batches on ``executor``; every batch carries the
    model's saved form and its hash, which the workers cache it by. Each
    worker runs its batch on the batch engine, on one thread (the executor
    supplies the parallelism).

    Ctrl-C, or a batch that fails as a whole (a worker that died), cancels
    every batch still queued and raises; so does ``timeout`` (seconds from
    the first submission), through _TimedOut, which carries the batches
    that finished."""
    deadline = None if timeout is None else time.monotonic() + timeout
    text = model.to_json().encode("utf-8")
    key = hashlib.sha256(text).hexdigest()
    packed = zlib.compress(text, 6)
    size = batch_size or _batch_size(executor, len(changes))
    starts = range(0, len(changes), size)
    dask = type(executor).__module__.split(".")[0] == "distributed"
    sweep_id = uuid.uuid4().hex
    swept = _sweep_worker.BatchOutcome(_sweep_worker.output_array(len(changes), len(outputs), model.periods))
    swept.values[...] = np.nan
    swept.reduced = {key: np.full(len(changes), np.nan) for key in plan.reductions}
    finished: queue.SimpleQueue[int] = queue.SimpleQueue()
    futures: list[concurrent.futures.Future[_sweep_worker.BatchOutcome]] = []
    done = [False] * len(starts)
    try:
        for batch, start in enumerate(starts):
            # On Dask the batches carry a key of their own, which names
            # them in the dashboard's progress and task stream.
            extra = {"key": f"tuvex-sweep-batch-{sweep_id}-{batch}"} if dask else {}
            future = executor.submit(_sweep_worker.run_batch, key, packed, outputs,
                                     changes[start:start + size], plan.reductions,
                                     plan.summarised_only, **extra)
            future.add_done_callback(_reporter(finished, batch))
            futures.append(future)
        for _ in starts:
            next_batch = _next_finished(finished, deadline)
            if next_batch is None:
                assert timeout is not None
                raise _TimedOut(_unfinished_marked(swept, starts, size, done, timeout),
                                sum(min(size, len(changes) - starts[b]) for b, d in enumerate(done) if d))
            batch = next_batch
            outcome = futures[batch].result()
            start = starts[batch]
            swept.values[start:start + len(outcome.values)] = outcome.values
            for reduced_key, reduced in outcome.reduced.items():
                swept.reduced[reduced_key][start:start + len(reduced)] = reduced
            swept.failures.update({start + position: failure
                                   for position, failure in outcome.failures.items()})
            done[batch] = True
            advance(len(outcome.values))
    except BaseException:
        for future in futures:
            future.cancel()
        raise
    return swept


def _unfinished_marked(swept: _sweep_worker.BatchOutcome, starts: range, size: int,
                       done: list[bool], timeout: float) -> _sweep_worker.BatchOutcome:
    text = f"not run: the sweep timed out after {timeout} s"
    scenarios = len(swept.values)
    for batch, start in enumerate(starts):
        if not done[batch]:
            swept.failures.update({position: text for position in range(start, min(start + size, scenarios))})
    return swept


def _reporter(finished: queue.SimpleQueue[int], batch: int) -> Callable[[object], None]:
    return lambda _: finished.put(batch)


def _next_finished(finished: queue.SimpleQueue[int], deadline: float | None) -> int | None:
    """The next batch that finished, or None once the deadline passed. A
    wait with a timeout, in a loop, so that Ctrl-C is seen promptly on
    every platform."""
    while True:
        wait = 0.25
        if deadline is not None:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            wait = min(wait, left)
        try:
            return finished.get(timeout=wait)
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

class _progress_bar:
    """A function that advances a tqdm bar on the standard error stream;
    by default there is a bar only when that stream is a terminal. (A
    class, not a generator: a sweep enters it every time, bar or not.)"""

    def __init__(self, enabled: bool | None, total: int) -> None:
        self.bar: Any = None
        if not (sys.stderr.isatty() if enabled is None else enabled):
            return
        try:
            from tqdm.auto import tqdm  # type: ignore[import-untyped, unused-ignore]
        except ImportError as missing:
            if enabled:
                raise ImportError(DISTRIBUTED_EXTRA_HINT) from missing
            return
        self.bar = tqdm(total=total, unit="scenario", desc="sweep", smoothing=0.05)

    def __enter__(self) -> Callable[[int], None]:
        return _no_progress if self.bar is None else cast(Callable[[int], None], self.bar.update)

    def __exit__(self, *_: object) -> None:
        if self.bar is not None:
            self.bar.close()


def _no_progress(_: int) -> None:
    pass


__all__ = ["Failures", "Scenarios", "Summary", "SweepTimeout", "sweep"]
