"""The roll-forward book: V independent accounts over T months, each a
balance that rolls forward with premiums, claims and interest on the
opening balance, and a unit reserve:

    opening[i,t] = balance[i,t-1]                (opening[i,0] = start[i])
    balance[i,t] = opening[i,t] * (1 + rate[i]) + premium[i,t] - claims[i,t]

No same-period circularity: every balance is a forward recursion, which a
spreadsheet computes period by period. The module states each balance as a
solver variable with one must_equal (the only way the graph can hold the
recursion); the peer is a numpy loop over the months vectorised across the
accounts. Both answers are checked against each other.
"""

from __future__ import annotations

import statistics
import time
from dataclasses import dataclass

from report import ratio, seconds, table

SIZES = [(1, 277), (10, 277), (100, 277), (1000, 277)]
QUICK_SIZES = [(1, 277), (10, 277)]
AGREEMENT = 1e-9  # relative to the largest balance


@dataclass(frozen=True)
class Book:
    accounts: int
    periods: int
    start: list[float]
    rate: list[float]
    premium: list[list[float]]
    claims: list[list[float]]


def generate(accounts: int, periods: int) -> Book:
    """Reserves of 1,000 to 100,000, interest of 1 to 5 % a year, premiums
    and claims with a seasonal pattern (closed forms, no random numbers)."""
    start = [1000.0 + 99000.0 * ((i * 37 + 11) % 101) / 100.0 for i in range(accounts)]
    rate = [(0.01 + 0.04 * ((i * 53 + 7) % 97) / 96.0) / 12.0 for i in range(accounts)]
    premium = [[0.02 * start[i] * (1.0 + 0.2 * ((t + i) % 12) / 11.0) for t in range(periods)]
               for i in range(accounts)]
    claims = [[0.018 * start[i] * (1.0 + 0.3 * ((t * 7 + i) % 12) / 11.0) for t in range(periods)]
              for i in range(accounts)]
    return Book(accounts, periods, start, rate, premium, claims)


def build(graph, book: Book) -> list[int]:
    """Adds the book to a _ComputationGraph; returns the balances (the solver
    variables) in account order."""
    one = graph.add_constant_node([1.0], "one", None, None)
    balances = []
    for i in range(book.accounts):
        balance = graph.add_solver_variable(f"balance_{i}")
        start = graph.add_constant_node([book.start[i]], f"start_{i}", "USD", "Stock")
        opening = graph.add_formula_previous_value(balance, start, 1, f"opening_{i}")
        rate = graph.add_constant_node([book.rate[i]], f"rate_{i}", None, None)
        growth = graph.add_binary_formula("add", [one, rate], f"growth_{i}")
        grown = graph.add_binary_formula("multiply", [opening, growth], f"grown_{i}")
        premium = graph.add_constant_node(book.premium[i], f"premium_{i}", "USD", "Flow")
        claims = graph.add_constant_node(book.claims[i], f"claims_{i}", "USD", "Flow")
        inflow = graph.add_binary_formula("add", [grown, premium], f"inflow_{i}")
        rolled = graph.add_binary_formula("subtract", [inflow, claims], f"rolled_{i}")
        graph.must_equal(balance, rolled, f"roll_forward_{i}")
        balances.append(balance)
    return balances


def numpy_loop(book: Book):
    """(seconds, balances V×T): the loop over months, vectorised across the
    accounts; the arrays are built before timing."""
    import numpy as np

    start, rate = np.array(book.start), np.array(book.rate)
    premium, claims = np.array(book.premium), np.array(book.claims)
    growth = 1.0 + rate
    began = time.perf_counter()
    balance = np.empty((book.accounts, book.periods))
    opening = start
    for t in range(book.periods):
        opening = opening * growth + premium[:, t] - claims[:, t]
        balance[:, t] = opening
    return time.perf_counter() - began, balance


def ours(book: Book, whole_problem: bool = False):
    """(seconds of the solve alone, balances V×T, time split)."""
    import numpy as np

    from tuvex_finance import _core

    graph = _core._ComputationGraph()
    balances = build(graph, book)
    began = time.perf_counter()
    if whole_problem:
        solved, profile = graph.solve_whole_problem(), {}
    else:
        solved, profile = graph.solve_profile()
    elapsed = time.perf_counter() - began
    return elapsed, np.array([solved.get_value(node) for node in balances]), profile


def repetitions(accounts: int) -> int:
    return 7 if accounts <= 100 else 5


# Today's whole-problem solve at V = 1,000 takes minutes; it is measured once
# up to this many accounts and its figure at V = 1,000 extrapolated only in
# words, never in a verdict.
WHOLE_PROBLEM_LIMIT = 100


def measure(sizes, log) -> dict:
    results = {"sizes": []}
    for accounts, periods in sizes:
        log(f"roll-forward book, V={accounts} T={periods} ...")
        book = generate(accounts, periods)
        runs = {"ours": [], "numpy": []}
        profiles = []
        worst = 0.0
        for _ in range(repetitions(accounts)):
            elapsed, balances, profile = ours(book)
            runs["ours"].append(elapsed)
            profiles.append(profile)
            loop, reference = numpy_loop(book)
            runs["numpy"].append(loop)
            worst = max(worst, float(abs(balances - reference).max() / abs(reference).max()))
        entry = {"V": accounts, "T": periods, "difference": worst,
                 "median": {n: statistics.median(t) for n, t in runs.items()},
                 "spread": {n: (min(t), max(t)) for n, t in runs.items()},
                 "profile": profiles[len(profiles) // 2]}
        if accounts <= WHOLE_PROBLEM_LIMIT:
            elapsed, balances, _ = ours(book, whole_problem=True)
            entry["whole_problem"] = elapsed
            worst = max(worst, float(abs(balances - reference).max() / abs(reference).max()))
        results["sizes"].append(entry)
    return results


def _cell(entry: dict, name: str) -> str:
    low, high = entry["spread"][name]
    return f"{seconds(entry['median'][name])} ({seconds(low)}–{seconds(high)})"


def section(results: dict):
    entries = results["sizes"]
    failures = [f"roll-forward ({e['V']}, {e['T']}): {e['difference']:.1e} from the numpy loop"
                for e in entries if e["difference"] > AGREEMENT]
    rows = []
    for e in entries:
        p = e["profile"]
        rows.append([e["V"], e["T"], _cell(e, "ours"), _cell(e, "numpy"),
                     ratio(e["median"]["ours"], e["median"]["numpy"]),
                     seconds(e.get("whole_problem")),
                     ratio(e.get("whole_problem"), e["median"]["ours"]),
                     p.get("block_count", ""), seconds(p.get("decomposition")),
                     seconds(p.get("magnitudes")), seconds(p.get("blocks")),
                     seconds(p.get("settling")), f"{e['difference']:.0e}"])
    lines = [
        "## Roll-forward book: solve against a numpy loop",
        "",
        "V independent accounts over T months, balance = opening × (1 + rate) + premium − "
        "claims (benchmarks/sections/rollforward.py). Module: `solve()` alone, the graph built before; "
        "peer: a numpy loop over the months vectorised across the accounts, arrays built "
        "before timing. Medians of interleaved runs (7, or 5 at V = 1,000), fastest and "
        "slowest in brackets. \"whole problem\": the same graph through the whole-horizon "
        f"Ipopt solve (`solve_whole_problem`, once, up to V = {WHOLE_PROBLEM_LIMIT}). The "
        "time split is the block path's own (decomposition, row magnitudes at zero, Newton "
        "on the blocks, each period's settling evaluation, which the block path no longer "
        "needs and reports as 0). Every solve here is the first of its graph: nothing is "
        "cached between solves.",
        "",
        table(["V", "T", "module", "numpy loop", "module ÷ numpy", "whole problem",
               "whole ÷ blocks", "blocks", "decomposition", "magnitudes", "Newton", "settling",
               "difference"], rows),
        "",
    ]
    verdicts = []
    for e in entries:
        if e["V"] >= 100:
            factor = e["median"]["ours"] / e["median"]["numpy"]
            verdicts.append((f"roll-forward V={e['V']}: within 5× of the numpy loop",
                             factor <= 5.0, f"{factor:.1f}×"))
    return lines, verdicts, failures
