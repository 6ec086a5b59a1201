"""Discounting results: net present value and internal rate of return, over
evenly spaced periods (:func:`npv`, :func:`irr`) or over dates
(:func:`xnpv`, :func:`xirr`), whose dates come from the model's period axis.

Cash flows are a node of a model (computed, or solved, as needed), a
pandas Series, or a list or array of numbers, one per period. Every value
must be a finite number: a missing cash flow is an error naming its period,
never a silent NaN result.

The rate of return solves ``sum(v_i * (1 + r) ** -t_i) = 0`` for
``r > -1``. With ``s = log(1 + r)`` that is a sum of exponentials
``sum(v_i * exp(-s * t_i))``, whose real roots are at most as many as the
sign changes of the cash flows taken in time order (Descartes' rule of
signs, which holds for such sums). One sign change, the shape of an
investment or a loan, therefore has exactly one rate, found by a bracketing
root finder between bounds that provably enclose it. More sign changes can
have several rates or none: the functions find them all, return the one
nearest zero (as numpy-financial does, so the two agree) and warn with
:class:`MultipleRootsWarning`, which lists every rate.
"""

from __future__ import annotations

import datetime
import math
import warnings
from collections.abc import Callable, Sequence
from typing import Literal, TypeAlias, Union

import numpy as np
import numpy.typing as npt
import pandas as pd

from tuvex_finance.errors import MultipleRootsWarning, NoRootError
from tuvex_finance.node import Node
from tuvex_finance.periods import is_scalar
from tuvex_finance.roots import bracketed_root

CashFlows: TypeAlias = Union[Node, "pd.Series[float]", Sequence[float], npt.NDArray[np.floating]]
"""Cash flows, one per period: a model's node, a pandas Series (its
PeriodIndex or DatetimeIndex supplies the dates of :func:`xnpv` and
:func:`xirr`), or a list, tuple or array of numbers."""

DateLike: TypeAlias = Union[str, datetime.date, pd.Timestamp, np.datetime64]
Dates: TypeAlias = Union[pd.DatetimeIndex, pd.PeriodIndex, Sequence[DateLike]]
"""The dates of cash flows: a DatetimeIndex, a PeriodIndex, or a sequence of
dates (``datetime.date``, Timestamps, ISO texts such as "2026-06-30")."""

PeriodAnchor: TypeAlias = Literal["start", "end"]
"""Where in a period of a PeriodIndex its cash flow falls."""

DAYS_PER_YEAR = 365.0
"""Dated cash flows are discounted by actual days over 365, the convention
of spreadsheet XNPV and XIRR."""

_Array: TypeAlias = npt.NDArray[np.float64]
# Rates whose net present values differ by less than this relative to
# their largest term count as a root when no sign change isolates them (a
# rate where the NPV touches zero without crossing it).
_TOUCH_TOLERANCE = 1e-9
_GRID_POINTS = 4001


def npv(rate: float, values: CashFlows) -> float:
    """The net present value of ``values`` at ``rate`` per period:
    ``sum(values[t] / (1 + rate) ** t)``, the first value undiscounted (at
    time 0), as numpy-financial's ``npv`` computes it.

    A spreadsheet's NPV discounts the first value by one period too; that
    is ``tf.npv(rate, values) / (1 + rate)``.

    >>> tf.npv(0.1, [-100.0, 60.0, 60.0])
    4.13223140495867...
    >>> tf.npv(0.08 / 12, model["Equity cash flow"])   # a monthly model's node
    """
    checked_rate = _checked_rate(rate)
    flows, _ = _cash_flows(values)
    periods = np.arange(len(flows), dtype=np.float64)
    return float(np.sum(flows / (1.0 + checked_rate) ** periods))


def irr(values: CashFlows) -> float:
    """The internal rate of return per period: the rate at which the
    :func:`npv` of ``values`` is zero.

    Cash flows that never change sign have no such rate, nor have some that
    change sign more than once: both raise :class:`NoRootError`. When they
    have several rates, the one nearest zero is returned (as
    numpy-financial does) with a :class:`MultipleRootsWarning` listing all.

    >>> tf.irr([-100.0, 60.0, 60.0])
    0.1306623862918...
    >>> (1 + tf.irr(model["Equity cash flow"])) ** 12 - 1    # a monthly model's, per year
    """
    flows, _ = _cash_flows(values)
    return _rate_of_return(flows, np.arange(len(flows), dtype=np.float64), evenly_spaced=True)


def xnpv(rate: float, values: CashFlows, dates: Dates | None = None, *,
         when: PeriodAnchor = "end") -> float:
    """The net present value of dated cash flows at the yearly ``rate``:
    ``sum(values[i] / (1 + rate) ** ((dates[i] - dates[0]).days / 365))``,
    discounted to the first date.

    The dates are ``dates`` when given; otherwise those of the model's
    period axis for a node, or of the Series' index. A period of a
    PeriodIndex is dated at its last day (``when="end"``, where a model's
    flows for the period are usually taken to fall) or at its first
    (``when="start"``). A model whose periods are a count has no dates.

    >>> model = tf.Model(periods=pd.period_range("2026", periods=3, freq="Y"))
    >>> flows = model.input("Flows", [-100.0, 60.0, 60.0])
    >>> tf.xnpv(0.1, flows)        # 2026-12-31, then 365 and 731 days later
    4.11928480873856...
    >>> round(tf.xnpv(0.1, [-100.0, 110.0], ["2026-01-01", "2027-01-01"]), 12)
    0.0
    """
    checked_rate = _checked_rate(rate)
    flows, labels = _cash_flows(values)
    years = _year_fractions(dates, labels, len(flows), when)
    return float(np.sum(flows / (1.0 + checked_rate) ** years))


def xirr(values: CashFlows, dates: Dates | None = None, *, when: PeriodAnchor = "end") -> float:
    """The yearly internal rate of return of dated cash flows: the rate at
    which their :func:`xnpv` is zero. Dates and errors are as for
    :func:`xnpv` and :func:`irr`.

    >>> round(tf.xirr([-100.0, 121.0], ["2026-01-01", "2028-01-01"]), 12)   # 730 days
    0.1
    >>> tf.xirr(model["Equity cash flow"])        # dated by the model's PeriodIndex
    """
    flows, labels = _cash_flows(values)
    years = _year_fractions(dates, labels, len(flows), when)
    return _rate_of_return(flows, years, evenly_spaced=False)


# ----------------------------------------------------------------------
# Cash flows, rates and dates


def _cash_flows(values: CashFlows) -> tuple[_Array, pd.Index | None]:
    """The cash flows as a float array, with their period labels when they
    have any; refuses what is not one finite number per period."""
    labels: pd.Index | None
    if isinstance(values, Node):
        flows = np.array(values.model.value(values), dtype=np.float64)
        labels = values.model.index
        source = f"'{values.name}'"
    elif isinstance(values, pd.Series):
        if values.dtype.kind not in "iuf":
            raise TypeError(f"cash flows must be numbers, not a Series of {values.dtype}")
        flows = np.array(values.to_numpy(), dtype=np.float64)
        labels = values.index
        source = "the cash flows"
    elif isinstance(values, (list, tuple, np.ndarray)):
        if isinstance(values, np.ndarray) and values.dtype.kind not in "iuf":
            raise TypeError(f"cash flows must be numbers, not an array of {values.dtype}")
        if not isinstance(values, np.ndarray) and not all(is_scalar(item) for item in values):
            raise TypeError("cash flows must be numbers")
        flows = np.array(values, dtype=np.float64)
        labels = None
        source = "the cash flows"
    else:
        raise TypeError("cash flows must be a Node, a pandas Series, or a list, tuple or array of numbers, "
                        f"not {type(values).__name__}")
    if flows.ndim != 1:
        raise ValueError(f"cash flows must be one-dimensional, got shape {flows.shape}")
    if len(flows) == 0:
        raise ValueError("there are no cash flows")
    bad = np.flatnonzero(~np.isfinite(flows))
    if len(bad):
        where = labels[bad[0]] if labels is not None else bad[0]
        raise ValueError(f"{source} must be finite numbers, but the one in period {where} is {flows[bad[0]]}"
                         + (f" ({len(bad)} are not finite)" if len(bad) > 1 else ""))
    return flows, labels


def _checked_rate(rate: float) -> float:
    if not is_scalar(rate):
        raise TypeError(f"rate must be a number, not {type(rate).__name__}")
    checked = float(rate)
    if not math.isfinite(checked) or checked <= -1.0:
        raise ValueError(f"rate must be a finite number above -1 (-100 %), got {checked}")
    return checked


def _year_fractions(dates: Dates | None, labels: pd.Index | None, count: int,
                    when: PeriodAnchor) -> _Array:
    """Years from the first date to each date, actual days over 365."""
    if when not in ("start", "end"):
        raise ValueError(f"when must be 'start' or 'end', not {when!r}")
    if dates is None:
        if labels is None:
            raise TypeError("plain numbers carry no dates: pass dates=, or use npv/irr for evenly spaced periods")
        if not isinstance(labels, (pd.PeriodIndex, pd.DatetimeIndex)):
            raise ValueError("the periods are numbered, not dated: give the model (or the Series) a "
                             "PeriodIndex or DatetimeIndex, or pass dates=")
        dates = labels
    if isinstance(dates, pd.PeriodIndex):
        timestamps = dates.to_timestamp(how=when).normalize()
    elif isinstance(dates, pd.DatetimeIndex):
        timestamps = dates
    else:
        if isinstance(dates, (str, bytes)) or not isinstance(dates, (Sequence, np.ndarray, pd.Index)):
            raise TypeError(f"dates must be a DatetimeIndex, a PeriodIndex or a sequence of dates, "
                            f"not {type(dates).__name__}")
        try:
            timestamps = pd.DatetimeIndex([date.to_timestamp(how=when).normalize() if isinstance(date, pd.Period)
                                           else pd.Timestamp(date) for date in dates])
        except (ValueError, TypeError) as failure:
            raise ValueError(f"dates must be dates: {failure}") from None
    if len(timestamps) != count:
        raise ValueError(f"{len(timestamps)} dates for {count} cash flows")
    if timestamps.hasnans:
        raise ValueError("the dates have missing values (NaT)")
    elapsed = (timestamps - timestamps[0]) / pd.Timedelta(days=1)
    return np.asarray(elapsed, dtype=np.float64) / DAYS_PER_YEAR


# ----------------------------------------------------------------------
# The rate of return


def _rate_of_return(flows: _Array, times: _Array, *, evenly_spaced: bool) -> float:
    values, years = _in_time_order(flows, times)
    if len(values) == 0:
        raise NoRootError("the cash flows net to zero on every date, so their NPV is zero at every rate "
                          "and no rate of return is defined")
    for sign, word in ((-1.0, "negative"), (1.0, "positive")):
        if not (np.sign(values) == sign).any():
            raise NoRootError(f"the cash flows are never {word}, so no rate makes their NPV zero "
                              "(a rate of return needs an outflow and an inflow)")
    net_present_value = _scaled_npv(values, years)
    lower, upper = _root_bounds(values, years)
    changes = int(np.count_nonzero(np.diff(np.sign(values))))
    if changes == 1:
        roots = [bracketed_root(net_present_value, lower, upper)]
    elif evenly_spaced:
        roots = _polynomial_roots(values, years, net_present_value)
    else:
        roots = _scanned_roots(values, years, lower, upper, net_present_value)
    rates = sorted({float(np.expm1(root)) for root in roots})
    if not rates:
        raise NoRootError(f"no rate makes the NPV of these cash flows zero: their sign changes {changes} "
                          "times, and the NPV stays "
                          f"{'positive' if net_present_value(0.0) > 0 else 'negative'} at every rate above -100 %")
    nearest = min(rates, key=abs)
    if len(rates) > 1:
        listed = ", ".join(f"{rate:.10g}" for rate in rates)
        warnings.warn(MultipleRootsWarning(
            f"the cash flows change sign {changes} times and have {len(rates)} rates of return "
            f"({listed}); returning the one nearest zero, {nearest:.10g}", tuple(rates)), stacklevel=3)
    return nearest


def _in_time_order(flows: _Array, times: _Array) -> tuple[_Array, _Array]:
    """Non-zero cash flows by time, flows on the same date added together:
    the terms of the sum of exponentials."""
    order = np.argsort(times, kind="stable")
    years, first = np.unique(times[order], return_index=True)
    values = np.add.reduceat(flows[order], first)
    kept = values != 0.0
    return values[kept], years[kept]


def _scaled_npv(values: _Array, years: _Array) -> Callable[[float], float]:
    """The NPV as a function of ``s = log(1 + rate)``, divided by its largest
    term: the same sign and roots, and no overflow at extreme rates."""
    logs, signs = np.log(np.abs(values)), np.sign(values)

    def scaled(s: float) -> float:
        exponents = logs - s * years
        return float(np.dot(signs, np.exp(exponents - exponents.max())))
    return scaled


def _root_bounds(values: _Array, years: _Array) -> tuple[float, float]:
    """An interval of ``s`` outside which one term outweighs all others
    together: beyond the upper end the earliest flow, below the lower end
    the latest, so every root lies inside and the NPV has the sign of the
    earliest flow at the upper end and of the latest at the lower end."""
    magnitudes = np.abs(values)
    later = float(magnitudes[1:].sum())
    earlier = float(magnitudes[:-1].sum())
    upper = max(0.0, math.log(later / magnitudes[0]) / (years[1] - years[0])) + 1.0
    lower = min(0.0, -math.log(earlier / magnitudes[-1]) / (years[-1] - years[-2])) - 1.0
    return lower, upper


def _polynomial_roots(values: _Array, years: _Array, scaled: Callable[[float], float]) -> list[float]:
    """Every root for evenly spaced periods, where the NPV is a polynomial in
    ``x = 1 / (1 + rate)``: the polynomial's positive real roots, each
    refined by the bracketing root finder where the NPV crosses zero, and
    where it only touches zero (a double root, which the eigenvalues behind
    ``np.roots`` place only to about 1e-8) at the zero of its slope."""
    steps = np.rint(years - years[0]).astype(np.int64)
    coefficients = np.zeros(int(steps[-1]) + 1)
    coefficients[steps] = values
    candidates = np.roots(coefficients[::-1])
    real = candidates[(np.abs(candidates.imag) <= 1e-7 * np.abs(candidates)) & (candidates.real > 0)].real
    slope_terms = years != 0.0
    slope = _scaled_npv(-(values * years)[slope_terms], years[slope_terms])
    roots: list[float] = []
    for s in np.sort(-np.log(real)):
        width = 1e-6 * (1.0 + abs(s))
        if roots and s - roots[-1] <= width:
            continue  # the same root twice, as a double root's two eigenvalues
        if _changes_sign(scaled, s - width, s + width):
            roots.append(bracketed_root(scaled, s - width, s + width))
        elif _changes_sign(slope, s - width, s + width):
            touch = bracketed_root(slope, s - width, s + width)
            if abs(scaled(touch)) <= _TOUCH_TOLERANCE:
                roots.append(touch)
    return roots


def _changes_sign(function: Callable[[float], float], lower: float, upper: float) -> bool:
    below, above = function(lower), function(upper)
    return below == 0.0 or above == 0.0 or (below < 0) != (above < 0)


def _scanned_roots(values: _Array, years: _Array, lower: float, upper: float,
                   scaled: Callable[[float], float]) -> list[float]:
    """Every root where the NPV of dated flows crosses zero, found on a grid
    of ``s`` that is finest near zero (rates within a few tenths of a
    percent of each other stay apart) and refined by the bracketing root
    finder."""
    reach = max(-lower, upper)
    grid = np.sinh(np.linspace(-math.asinh(reach / 0.05), math.asinh(reach / 0.05), _GRID_POINTS)) * 0.05
    grid = grid[(grid >= lower) & (grid <= upper)]
    signs = np.sign([scaled(float(s)) for s in grid])
    roots = [float(s) for s, sign in zip(grid, signs) if sign == 0]
    for i in np.flatnonzero(signs[:-1] * signs[1:] < 0):
        roots.append(bracketed_root(scaled, float(grid[i]), float(grid[i + 1])))
    return sorted(roots)
