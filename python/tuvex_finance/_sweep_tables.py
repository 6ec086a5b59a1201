"""The tables a sweep returns: every value in tidy form, or chosen summary
values in a wide table, both in scenario order.

Both are built at once from one array of shape (scenarios, outputs,
periods) and the failures by scenario position, so their cost is numpy's,
not a Python loop per value.
"""

from __future__ import annotations

import functools
import importlib
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, Union

import numpy as np
import numpy.typing as npt
import pandas as pd

from tuvex_finance.periods import Series

Reduction = Union[str, Callable[[Series], float]]
"""How a summary turns an output's series into one number: "first",
"last", "sum", "mean", "min" or "max", or a function of the read-only
array of the output's values (``lambda cash: cash[11]`` for the twelfth
period, say)."""

ERROR_COLUMN = "error"



def _blocks_constructor() -> Callable[..., pd.DataFrame] | None:
    """pandas' constructor of a frame from its blocks (pandas 2.3 and
    later); older pandas builds the wide table column by column."""
    try:
        internals = importlib.import_module("pandas.api.internals")
    except ImportError:
        return None
    found: Callable[..., pd.DataFrame] | None = getattr(internals, "create_dataframe_from_blocks", None)
    return found


_frame_from_blocks = _blocks_constructor()

_REDUCTIONS: dict[str, Callable[[npt.NDArray[np.float64]], npt.NDArray[np.float64]]] = {
    "first": lambda values: values[:, 0],
    "last": lambda values: values[:, -1],
    "sum": lambda values: values.sum(axis=1),
    "mean": lambda values: values.mean(axis=1),
    "min": lambda values: values.min(axis=1),
    "max": lambda values: values.max(axis=1),
}

Failures = Mapping[int, Union[str, Mapping[str, str]]]

Reduced = Mapping[tuple[str, str], npt.NDArray[np.float64]]
"""Summary values already reduced, by (output, reduction name): one per
scenario, NaN where the output failed."""

CORE_REDUCTIONS = frozenset({"first", "last", "sum", "mean", "min", "max"})
"""The reductions the batch engine computes itself, with numpy's bits,
without writing the output's values out."""


@dataclass(frozen=True)
class SummaryColumn:
    """One column of the wide table: ``reduction`` over ``output``."""

    name: str
    output: str
    reduction: Reduction


def reduce_rows(reduction: str, rows: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """One of the named reductions of each row of a (scenarios, periods) array."""
    return _REDUCTIONS[reduction](rows)


def check_reduction(reduction: object, where: str) -> Reduction:
    if isinstance(reduction, str):
        if reduction not in _REDUCTIONS:
            raise ValueError(f"{where}: unknown summary {reduction!r}; "
                             f"use one of {', '.join(map(repr, _REDUCTIONS))} or a function")
        return reduction
    if callable(reduction):
        return reduction
    raise TypeError(f"{where}: a summary is a name such as 'last' or a function of the "
                    f"output's values, not {type(reduction).__name__}")


def tidy_frame(labels: pd.Index, outputs: Sequence[str], axis: pd.Index,
               values: npt.NDArray[np.float64], failures: Failures) -> pd.DataFrame:
    """One row per scenario, output and period: columns scenario, node (a
    categorical of the outputs' names), period, value and error (None
    where the value is there; an object column with every pandas, failures
    or not).

    An output that failed in a scenario has one row with no period, and a
    scenario that failed as a whole (a solve that did not converge) one row
    with no node; both carry the error text."""
    scenarios, width, periods = values.shape
    block = width * periods
    scenario = np.repeat(np.arange(scenarios), block)
    node = np.tile(np.repeat(np.arange(width), periods), scenarios)
    period = np.tile(np.arange(periods), scenarios * width)
    flat = values.reshape(-1)
    error = np.full(len(flat), None, dtype=object)
    keep: npt.NDArray[np.bool_] | None = None
    if failures:
        keep = np.ones(len(flat), dtype=bool)
        for position, failure in failures.items():
            start = position * block
            if isinstance(failure, str):
                keep[start + 1:start + block] = False
                node[start] = -1
                period[start] = -1
                error[start] = failure
                continue
            for column, name in enumerate(outputs):
                text = failure.get(name)
                if text is not None:
                    first = start + column * periods
                    keep[first + 1:first + periods] = False
                    period[first] = -1
                    error[first] = text
        scenario, node, period, flat, error = (
            scenario[keep], node[keep], period[keep], flat[keep], error[keep])
    return pd.DataFrame({
        "scenario": labels.take(scenario),
        # Code -1 is a missing node: the row of a scenario's own failure.
        "node": pd.Categorical.from_codes(node, categories=pd.Index(list(outputs), dtype=object)),
        "period": _period_column(axis, period),
        "value": flat,
        ERROR_COLUMN: pd.Series(error, dtype=object),
    })


def wide_frame(labels: pd.Index, outputs: Sequence[str], values: npt.NDArray[np.float64],
               failures: Failures, columns: Sequence[SummaryColumn],
               reduced: Reduced | None = None,
               summary_block: npt.NDArray[np.float64] | None = None) -> pd.DataFrame:
    """One row per scenario (indexed by its label) and one column per
    summary, then the error column: None, or the texts of what failed in
    that scenario. A summary of a failed output is NaN. ``summary_block``,
    when given, holds the arrays of ``reduced`` as its rows, in their
    order: when those are the columns, it becomes the table's numbers as
    it is (the table then owns it)."""
    if (summary_block is not None and reduced is not None
            and [(column.output, column.reduction) for column in columns] == list(reduced)):
        numbers = summary_block
    else:
        numbers = _summaries(outputs, values, failures, columns, reduced, len(labels))
    error = np.empty((1, len(labels)), dtype=object)  # None in every cell
    for position, failure in failures.items():
        error[0, position] = failure if isinstance(failure, str) else "; ".join(
            failure[name] for name in outputs if name in failure)
    names = [column.name for column in columns] + [ERROR_COLUMN]
    if _frame_from_blocks is not None:
        # The summaries as one block of numbers and the error texts as one
        # of objects, as pandas would lay them out, without its inference.
        return _frame_from_blocks([(numbers, np.arange(len(columns))), (error, np.array([len(columns)]))],
                                  index=labels, columns=_column_index(tuple(names)).view())
    table: dict[str, Any] = dict(zip(names, numbers))
    table[ERROR_COLUMN] = pd.Series(error[0], index=labels, dtype=object, copy=False)
    return pd.DataFrame(table, index=labels, copy=False)


def _summaries(outputs: Sequence[str], values: npt.NDArray[np.float64], failures: Failures,
               columns: Sequence[SummaryColumn], reduced: Reduced | None,
               scenarios: int) -> npt.NDArray[np.float64]:
    """The wide table's numbers, one row per column: reduced already, or
    reduced here from the values."""
    position_of = {name: column for column, name in enumerate(outputs)}
    numbers = np.empty((len(columns), scenarios))
    for place, column in enumerate(columns):
        series = values[:, position_of[column.output], :]
        if isinstance(column.reduction, str):
            done = None if reduced is None else reduced.get((column.output, column.reduction))
            numbers[place] = _REDUCTIONS[column.reduction](series) if done is None else done
            continue
        by_function = numbers[place]
        by_function[:] = np.nan
        for row in range(scenarios):
            failure = failures.get(row)
            if failure is not None and (isinstance(failure, str) or column.output in failure):
                continue
            view = series[row]
            view.flags.writeable = False
            by_function[row] = float(column.reduction(view))
    return numbers


@functools.lru_cache(maxsize=16)
def _column_index(names: tuple[str, ...]) -> pd.Index:
    """The wide table's column labels, made once for each set of names:
    pandas infers the type of new labels at some cost, more than the rest of
    the table's assembly, while a copy of an index (its own object, sharing
    the labels, which no index changes) costs little. Callers take a view
    of it (an index object of its own), so that renaming one table's
    columns leaves the others as they are."""
    return pd.Index(list(names))


def _period_column(axis: pd.Index, positions: npt.NDArray[np.intp]) -> pd.api.extensions.ExtensionArray | pd.Index:
    """The period labels at ``positions``, missing where a position is -1.
    A period count gives nullable integers, so the column keeps one dtype
    whether or not a scenario failed."""
    if isinstance(axis, pd.RangeIndex):
        missing = positions < 0
        labels = np.asarray(axis, dtype=np.int64)[np.where(missing, 0, positions)]
        return pd.arrays.IntegerArray(labels, missing)
    return axis.take(positions, allow_fill=True, fill_value=None)
