"""The tools a user would pick instead of solve() for the loan model of
loans.py: scipy.optimize.root on the numpy residual (its default method and a
finite-difference Jacobian) and CasADi's Ipopt with exact derivatives.

Each peer returns a PeerSolve; construction of the peer's problem (CasADi's
symbolic graph and its compiled functions) is timed apart from the solve, as
building the module's graph is.
"""

from __future__ import annotations

import time
from dataclasses import dataclass

from peers import casadi_ipopt as casadi_ipopt_peer
from models import loans


@dataclass
class PeerSolve:
    seconds: float
    iterations: int | None  # what the peer counts: function calls or Ipopt iterations
    iteration_kind: str
    solution: object  # numpy array, the closing balances flattened loan after loan
    setup_seconds: float = 0.0
    note: str = ""


def scipy_root(book: loans.LoanBook) -> PeerSolve:
    import numpy as np
    from scipy.optimize import root

    residual = loans.residual_function(book)
    start = np.zeros(book.loans * book.periods)
    began = time.perf_counter()
    result = root(residual, start)
    seconds = time.perf_counter() - began
    if not result.success:
        raise RuntimeError(f"scipy.optimize.root failed: {result.message}")
    return PeerSolve(seconds, int(result.nfev), "residual calls", result.x)


def casadi_ipopt(book: loans.LoanBook) -> PeerSolve:
    """Same problem as the module poses to Ipopt (objective 0, residuals = 0,
    start at 0, tol 1e-9), but with CasADi's exact sparse Jacobian and exact
    Hessian of the constraints."""
    import casadi

    began = time.perf_counter()
    start, base, spread, draw, repay, ebitda = loans.arrays(book)
    x = casadi.SX.sym("closing", book.loans * book.periods)
    closing = casadi.reshape(x, book.periods, book.loans).T  # row i is loan i
    residuals = []
    for t in range(book.periods):
        opening = start if t == 0 else closing[:, t - 1]
        average = (opening + closing[:, t]) / 2.0
        leverage = casadi.sum1(average) / ebitda[t]
        rate = base + spread * leverage
        schedule = opening + draw[:, t] - repay[:, t] + rate * average
        residuals.append(closing[:, t] - schedule)
    # Constraint order of the module: residual r (loan), then period.
    g = casadi.vertcat(*[residuals[t][i] for i in range(book.loans) for t in range(book.periods)])
    solver = casadi_ipopt_peer.compile_solver("loans", x, g)
    setup = time.perf_counter() - began
    seconds, solution, iterations = casadi_ipopt_peer.solve_from_zero(solver, book.loans * book.periods)
    return PeerSolve(seconds, iterations, "Ipopt iterations", solution, setup_seconds=setup)
