"""Run by the wheel tests with the interpreter of a fresh virtual environment
holding the installed wheel, possibly with system libraries hidden.

Tries to load each library named on the command line (it should fail where
they are hidden), then imports tuvex_finance, solves a loan whose interest
depends on the closing balance it changes, and prints one JSON object: the
load attempts, the solved series, the package's location and every shared
object the process has mapped.

    python -I solve_probe.py [library name or path...]
"""

import ctypes
import json
import sys

OPENING_DEBT, RATE = 1000.0, 0.06
REPAYMENT = [100.0, 150.0, 200.0, 250.0]


def try_to_load(library):
    try:
        ctypes.CDLL(library)
    except OSError as error:
        return str(error)
    return None


def solve_loan():
    from tuvex_finance import _core

    graph = _core._ComputationGraph()
    closing = graph.add_solver_variable("Closing")
    initial = graph.add_constant_node([OPENING_DEBT], "Initial", "USD", "Stock")
    opening = graph.add_formula_previous_value(closing, initial, 1, "Opening")
    total = graph.add_binary_formula("add", [opening, closing], "Total")
    half = graph.add_constant_node([0.5], "Half", None, None)
    average = graph.add_binary_formula("multiply", [total, half], "Average")
    rate = graph.add_constant_node([RATE], "Rate", None, None)
    interest = graph.add_binary_formula("multiply", [rate, average], "Interest")
    accrued = graph.add_binary_formula("add", [opening, interest], "Accrued")
    paid = graph.add_constant_node(REPAYMENT, "Repayment", "USD", "Flow")
    rolled = graph.add_binary_formula("subtract", [accrued, paid], "Rolled")
    graph.must_equal(closing, rolled, "debt_roll")
    ledger = graph.solve()
    return {
        "closing": ledger.get_value(closing),
        "interest": ledger.get_value(interest),
        "core_version": _core.rust_core_version(),
        "core_file": _core.__file__,
    }


def mapped_shared_objects():
    with open("/proc/self/maps") as maps:
        paths = {line.split(None, 5)[5].strip() for line in maps if len(line.split(None, 5)) == 6}
    return sorted(p for p in paths if p.startswith("/") and ".so" in p)


def main():
    # Loaded before the package is imported, so that a library the package
    # had already pulled in cannot make a hidden one look available.
    load_errors = {library: try_to_load(library) for library in sys.argv[1:]}
    result = {"load_errors": load_errors, **solve_loan(), "mapped": mapped_shared_objects()}
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
