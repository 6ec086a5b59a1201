"""The period axis of a model, and the one rule that turns a user's value
into a series on it.

A model's axis is a pandas index: a ``RangeIndex`` named "period" for a plain
period count, or the user's ``PeriodIndex`` or ``DatetimeIndex``. Every
input becomes exactly one float per period: a scalar is repeated, a
sequence or array must have one value per period, and a pandas Series is
aligned by its labels. Nothing is ever padded or cut.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import TypeAlias, Union

import numpy as np
import numpy.typing as npt
import pandas as pd

Series: TypeAlias = npt.NDArray[np.float64]
"""A node's values: one float per period."""

Scalar: TypeAlias = Union[float, int, np.floating, np.integer]
InputValue: TypeAlias = Union[Scalar, Sequence[float], npt.NDArray[np.generic], "pd.Series[float]"]
"""What an input accepts: a scalar, a list or tuple, a numpy array or a
pandas Series."""

PeriodsLike: TypeAlias = Union[int, pd.PeriodIndex, pd.DatetimeIndex]
"""A model's period axis: a count, or labelled periods."""


def make_axis(periods: PeriodsLike) -> pd.Index:
    """The model's axis for ``periods``, refusing what cannot label a series."""
    if isinstance(periods, bool):
        raise TypeError("periods must be a count or a pandas PeriodIndex/DatetimeIndex, not a bool")
    if isinstance(periods, (int, np.integer)):
        if periods < 1:
            raise ValueError(f"a model needs at least one period, got {periods}")
        return pd.RangeIndex(int(periods), name="period")
    if isinstance(periods, (pd.PeriodIndex, pd.DatetimeIndex)):
        if len(periods) == 0:
            raise ValueError("a model needs at least one period, got an empty index")
        if periods.has_duplicates:
            duplicated = periods[periods.duplicated()].unique()
            raise ValueError(f"the period axis repeats labels: {list(map(str, duplicated[:5]))}")
        if periods.hasnans:
            raise ValueError("the period axis has missing labels (NaT)")
        return periods.copy()
    raise TypeError(
        "periods must be a count or a pandas PeriodIndex/DatetimeIndex, "
        f"not {type(periods).__name__}")


def is_scalar(value: object) -> bool:
    """A number that an operator or an input repeats over every period."""
    return isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(value, (bool, np.bool_))


def to_series(node: str, value: object, axis: pd.Index) -> Series:
    """``value`` as a read-only float series on ``axis``, for the node named
    ``node``; a value of any other length or labelling is an error naming
    the node and both lengths."""
    periods = len(axis)
    if is_scalar(value):
        array = np.full(periods, float(value))  # type: ignore[arg-type]
    elif isinstance(value, pd.Series):
        array = _aligned(node, value, axis)
    elif isinstance(value, (np.ndarray, list, tuple)):
        array = _numeric_array(node, value)
        if array.ndim != 1:
            raise ValueError(f"'{node}': values must be one-dimensional, got shape {array.shape}")
        if len(array) != periods:
            raise ValueError(
                f"'{node}': {len(array)} values given but the model has {periods} periods")
        array = array.copy()
    else:
        raise TypeError(
            f"'{node}': a value must be a number, a list, a tuple, a numpy array or a "
            f"pandas Series, not {type(value).__name__}")
    array.setflags(write=False)
    return array


def _numeric_array(node: str, value: object) -> Series:
    if isinstance(value, np.ndarray) and value.dtype.kind not in "biuf":
        raise TypeError(f"'{node}': values must be numbers, got an array of {value.dtype}")
    if isinstance(value, (list, tuple)) and any(
            isinstance(item, (bool, np.bool_)) or not is_scalar(item) for item in value):
        raise TypeError(f"'{node}': every value must be a number")
    return np.asarray(value, dtype=np.float64)


def _aligned(node: str, value: pd.Series[float], axis: pd.Index) -> Series:
    if value.dtype.kind not in "biuf":
        raise TypeError(f"'{node}': the Series must hold numbers, not {value.dtype}")
    if value.index.equals(axis):
        return np.array(value.to_numpy(), dtype=np.float64)
    if len(value) != len(axis):
        raise ValueError(
            f"'{node}': the Series has {len(value)} values but the model has {len(axis)} periods")
    if value.index.has_duplicates:
        raise ValueError(f"'{node}': the Series repeats labels, so it cannot be aligned to the periods")
    missing = axis.difference(value.index)
    if len(missing):
        raise ValueError(
            f"'{node}': the Series has no value for the periods {list(map(str, missing[:5]))}"
            + (" ..." if len(missing) > 5 else ""))
    return np.array(value.reindex(axis).to_numpy(), dtype=np.float64)
