"""CasADi's Ipopt on a square system of residuals, posed as the module poses
it to Ipopt: objective 0, every residual bounded to 0, start at 0, tol 1e-9.

The peers of models/loans.py and tranches.py build their symbolic residuals their
own way; compiling the solver and running it from zero is the same for both.
"""

from __future__ import annotations

import time

IPOPT_OPTIONS = {"print_time": False, "ipopt.print_level": 0, "ipopt.sb": "yes", "ipopt.tol": 1e-9}


def unavailable() -> str | None:
    """None when CasADi with its Ipopt plugin can be used, else why not."""
    try:
        import casadi
    except ImportError as missing:
        return f"casadi is not installed ({missing})"
    if not casadi.has_nlpsol("ipopt"):
        return "casadi is installed without its Ipopt plugin"
    return None


def compile_solver(name: str, x, g, *, limited_memory: bool = False):
    """CasADi's exact sparse Jacobian of g, with the exact Hessian of the
    constraints or Ipopt's limited-memory one (the module's choice)."""
    import casadi

    options = dict(IPOPT_OPTIONS)
    if limited_memory:
        options["ipopt.hessian_approximation"] = "limited-memory"
    return casadi.nlpsol(name, "ipopt", {"x": x, "f": 0, "g": g}, options)


def solve_from_zero(solver, unknowns: int):
    """(seconds of the solve alone, solution, Ipopt iterations); a failed
    solve raises, so no unchecked answer is ever timed."""
    import numpy as np

    began = time.perf_counter()
    result = solver(x0=np.zeros(unknowns), lbg=0, ubg=0)
    seconds = time.perf_counter() - began
    stats = solver.stats()
    if not stats.get("success", False):
        raise RuntimeError(f"CasADi Ipopt failed: {stats.get('return_status')}")
    return seconds, np.array(result["x"]).ravel(), int(stats["iter_count"])
