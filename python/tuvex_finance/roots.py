"""The bracketing root finder behind goal seek and the internal rate of
return: scipy's Brent method (inverse quadratic interpolation safeguarded
by bisection), which keeps the root inside the bracket at every step and
ends within its iteration limit even on a function with a kink or noise.
"""

from __future__ import annotations

from collections.abc import Callable

MAX_ITERATIONS = 200
"""Brent's method halves the bracket at least every few steps, so 200
steps reach the precision of a float from any finite bracket."""


RELATIVE_TOLERANCE = 4 * 2.220446049250313e-16
"""Four machine epsilons, the finest tolerance Brent's method accepts."""


def bracketed_root(function: Callable[[float], float], lower: float, upper: float, *,
                   absolute_tolerance: float = 1e-300) -> float:
    """A root of ``function`` in ``[lower, upper]``, where the function's
    values at the two ends have opposite signs (or one of them is zero).

    The result is within ``absolute_tolerance`` plus four machine epsilons
    relative of a point where the function changes sign.
    """
    # Imported here, not with the package: scipy's optimisation package adds
    # about 20,000 objects for the garbage collector to walk in every full
    # collection of a process that never seeks a goal or a rate.
    from scipy.optimize import brentq

    root = brentq(function, lower, upper, xtol=absolute_tolerance, rtol=RELATIVE_TOLERANCE,
                  maxiter=MAX_ITERATIONS, full_output=False, disp=False)
    return float(root)
