"""The independent reference answer of the solve benchmarks: closing balances
found period by period by fixed-point iteration, openings known."""

from __future__ import annotations

from typing import Callable


def period_by_period(start, periods: int, closing_from: Callable, tolerance: float):
    """closing_from(t, opening, guess) gives the next guess of period t's
    closing balances; iterates to `tolerance` relative to the largest balance
    and returns every period's closing balances, one row per balance,
    flattened row after row (the module's variable order)."""
    import numpy as np

    closing = np.empty((len(start), periods))
    opening = np.array(start, dtype=float)
    for t in range(periods):
        guess = opening.copy()
        for _ in range(200):
            updated = closing_from(t, opening, guess)
            converged = np.max(np.abs(updated - guess)) <= tolerance * np.max(np.abs(updated))
            guess = updated
            if converged:
                break
        else:
            raise RuntimeError(f"fixed-point iteration did not converge in period {t}")
        closing[:, t] = guess
        opening = guess
    return closing.ravel()
