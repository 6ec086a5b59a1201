"""The period axis of a model, and the one rule that turns a user's value
into a series on it.

A model's axis is a pandas index: a ``RangeIndex`` named "period" for a plain
period count, or the user's ``PeriodIndex`` or ``DatetimeIndex``. The axis
means time: its labels increase, and a ``PeriodIndex`` has no gaps, since
``prev`` steps one position back and must mean one period back. A
``DatetimeIndex`` may be irregular (the dates of cash flows); ``prev`` then
steps one label back, whatever the time between the labels.

Every input becomes exactly one float per period: a scalar is repeated, a
sequence or array must have one value per period, and a pandas Series is
aligned by its labels. Nothing is ever padded or cut. Booleans are not
numbers (a flag meant as 1/0 is converted with ``.astype(float)``), a masked
value or a pandas ``NA`` is not a number either, and a number beyond the
range of a float (``10**400``, ``np.longdouble("1e4000")``) raises
``OverflowError`` rather than becoming infinity; every refusal names the node.
"""

from __future__ import annotations

import math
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
"""A model's period axis: a count, or labelled periods, in increasing order.
A ``PeriodIndex`` must be gapless; a ``DatetimeIndex`` may be irregular, and
``prev`` then steps one label back."""

MAX_PERIODS = 2**32 - 1
"""The most periods a model holds: lags, and the roll-forward that looks back
over the whole horizon, count periods in 32 bits."""

_BOOLEAN_HINT = "; write 1.0 and 0.0, or convert a flag with .astype(float)"


def make_axis(periods: PeriodsLike) -> pd.Index:
    """The model's axis for ``periods``, refusing what cannot label a series
    or does not run forward in time: repeated or missing labels, labels out
    of order, and gaps in a ``PeriodIndex`` (the error names the first
    offending label). An irregular ``DatetimeIndex`` is kept as it is;
    ``prev`` then steps one label back."""
    if isinstance(periods, bool):
        raise TypeError("periods must be a count or a pandas PeriodIndex/DatetimeIndex, not a bool")
    if isinstance(periods, (int, np.integer)):
        if periods < 1:
            raise ValueError(f"a model needs at least one period, got {periods}")
        if periods > MAX_PERIODS:
            raise ValueError(f"a model holds at most {MAX_PERIODS} periods, got {periods}")
        return pd.RangeIndex(int(periods), name="period")
    if isinstance(periods, (pd.PeriodIndex, pd.DatetimeIndex)):
        if len(periods) == 0:
            raise ValueError("a model needs at least one period, got an empty index")
        if periods.has_duplicates:
            duplicated = periods[periods.duplicated()].unique()
            raise ValueError(f"the period axis repeats labels: {list(map(str, duplicated[:5]))}")
        if periods.hasnans:
            raise ValueError("the period axis has missing labels (NaT)")
        if len(periods) > MAX_PERIODS:
            raise ValueError(f"a model holds at most {MAX_PERIODS} periods, got {len(periods)}")
        _check_runs_forward(periods)
        return periods.copy()
    raise TypeError(
        "periods must be a count or a pandas PeriodIndex/DatetimeIndex, "
        f"not {type(periods).__name__}")


def _check_runs_forward(axis: pd.PeriodIndex | pd.DatetimeIndex) -> None:
    # Ordinals for periods (in units of the frequency's base, so a step of
    # one period is freq.n), instants in UTC for dates.
    steps = np.diff(axis.asi8)
    backward = np.flatnonzero(steps <= 0)
    if len(backward):
        at = int(backward[0]) + 1
        raise ValueError(f"the period axis must increase, but {axis[at]} (position {at}) follows "
                         f"{axis[at - 1]}: prev steps one position back, which must be back in time")
    if isinstance(axis, pd.PeriodIndex):
        assert axis.freq is not None  # a PeriodIndex always has one
        gaps = np.flatnonzero(steps != axis.freq.n)
        if len(gaps):
            at = int(gaps[0]) + 1
            raise ValueError(f"the period axis has a gap: {axis[at]} (position {at}) follows "
                             f"{axis[at - 1]}, so prev would step over the periods between them; "
                             "give every period (dates of irregular cash flows go in a DatetimeIndex)")


def is_scalar(value: object) -> bool:
    """A number that an operator or an input repeats over every period."""
    return isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(value, (bool, np.bool_))


def to_series(node: str, value: object, axis: pd.Index) -> Series:
    """``value`` as a read-only float series on ``axis``, for the node named
    ``node``; a value of any other length or labelling is an error naming
    the node and both lengths."""
    periods = len(axis)
    if is_scalar(value):
        array = np.full(periods, scalar_value(node, value))
    elif isinstance(value, (bool, np.bool_)):
        raise TypeError(f"'{node}': a value must be a number, not a boolean{_BOOLEAN_HINT}")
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


def scalar_value(node: str, value: object) -> float:
    """The number ``value`` (a scalar, see :func:`is_scalar`) as a float; one
    beyond the range of a float raises ``OverflowError`` naming the node."""
    try:
        number = float(value)  # type: ignore[arg-type]
    except OverflowError:
        raise OverflowError(f"'{node}': {_number_text(value)} is beyond the range of a float") from None
    if math.isinf(number) and np.isfinite(value):  # type: ignore[call-overload]
        raise OverflowError(f"'{node}': {_number_text(value)} is beyond the range of a float")
    return number


def _number_text(value: object) -> str:
    if isinstance(value, int) and value.bit_length() > 200:
        return f"a whole number of {value.bit_length()} bits"
    return repr(value)


def _numeric_array(node: str, value: object) -> Series:
    if isinstance(value, np.ma.MaskedArray):
        masked = np.flatnonzero(np.ma.getmaskarray(value))
        if len(masked):
            raise ValueError(f"'{node}': the masked array masks {len(masked)} value(s), the first at position "
                             f"{masked[0]}; a model needs a number in every period, so fill them first "
                             "(values.filled(0.0), or values.filled(np.nan) for values not known)")
        value = np.ma.getdata(value)
    if isinstance(value, np.ndarray) and value.dtype.kind == "b":
        raise TypeError(f"'{node}': values must be numbers, not booleans{_BOOLEAN_HINT}")
    if isinstance(value, np.ndarray) and value.dtype.kind not in "iuf":
        raise TypeError(f"'{node}': values must be numbers, got an array of {value.dtype}")
    if isinstance(value, (list, tuple)) and any(
            isinstance(item, (bool, np.bool_)) or not is_scalar(item) for item in value):
        raise TypeError(f"'{node}': every value must be a number")
    try:
        array = _floats(value)
    except OverflowError:
        # A whole number too large for a float; say which.
        assert isinstance(value, (list, tuple))
        for item in value:
            scalar_value(node, item)
        raise
    return _no_overflow(node, array, value)


def _floats(values: object) -> Series:
    # Overflow from a wider type is reported by _no_overflow, naming the node.
    with np.errstate(over="ignore"):
        return np.asarray(values, dtype=np.float64)


def _no_overflow(node: str, array: Series, source: object) -> Series:
    """``array``, converted from ``source``, unless a finite value of a wider
    type (a long double) became infinite on the way."""
    if np.isfinite(array).all():
        return array
    for position in np.flatnonzero(np.isinf(array)):
        original = source[position]  # type: ignore[index]
        if np.isfinite(original):
            raise OverflowError(f"'{node}': {original!r} (position {position}) is beyond the range of a float")
    return array


def _aligned(node: str, value: pd.Series[float], axis: pd.Index) -> Series:
    if value.dtype.kind == "b":
        raise TypeError(f"'{node}': the Series must hold numbers, not booleans{_BOOLEAN_HINT}")
    if value.dtype.kind not in "iuf":
        raise TypeError(f"'{node}': the Series must hold numbers, not {value.dtype}")
    if not isinstance(value.dtype, np.dtype) and value.hasnans:
        missing = value.index[value.isna().to_numpy()]
        raise ValueError(f"'{node}': the Series has no number (NA) for the labels {list(map(str, missing[:5]))}"
                         + (" ..." if len(missing) > 5 else "") + "; a model needs a number in every period")
    if value.index.equals(axis):
        return _no_overflow(node, _floats(value.to_numpy()).copy(), value.to_numpy())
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
    aligned = value.reindex(axis).to_numpy()
    return _no_overflow(node, _floats(aligned).copy(), aligned)
