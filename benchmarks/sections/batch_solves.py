"""Sweeps whose scenarios solve, batched across scenarios, against numpy.

Two models, each swept with `Model.sweep(draws, summary=...)` from the
scenario table to the summary table, on 1 and 8 threads of one process:

- the circular revolver of benchmarks/sections/batch_sweeps.py (a debt
  balance rolled forward with interest on its average balance, 60 months;
  scenarios draw the rate and the monthly draw), at 1,000 and 10,000
  scenarios; its numpy peer is that section's fixed point across
  scenarios, period by period, to a relative step of 1e-10;
- the three-statement model of batch_sweeps.py with its cash, PP&E and
  equity written as `roll_forward` balances (solver variables, no
  circular reference), at 10,000 scenarios; its numpy peer is that
  section's vectorised model (cumprod and cumsum along the periods).

Every scenario reaches a constraint, so each is a solve: the core solves
them side by side. Answers are checked against the peers (1e-6 relative
for the revolver's fixed point, 1e-9 of each column's scale for the
three-statement model). Medians of interleaved repetitions with their
range.
"""

from __future__ import annotations

import os
import statistics
import time

import numpy as np
import pandas as pd

from report import seconds, table
from sections import batch_sweeps

THREADS = (1, 8)
REVOLVER_COUNTS = (1_000, 10_000)
ROLLED_COUNT = 10_000
AGREEMENT = 1e-9
REVOLVER_SUMMARY = {"Ending debt": ("Debt", "last")}


def build_rolled():
    """The three-statement model with its balances rolled forward by the
    solver instead of written as running sums."""
    import tuvex_finance as tf

    model = tf.Model(periods=batch_sweeps.PERIODS)
    growth = model.input("Revenue growth", 0.01)
    cost_ratio = model.input("Cost of sales ratio", 0.56)
    operating_costs = model.input("Operating costs", batch_sweeps._operating_costs())
    capex = model.input("Capex", batch_sweeps._capex())
    legacy = model.input("Legacy depreciation", batch_sweeps._legacy_depreciation())
    tax_rate = model.input("Tax rate", 0.25)
    payout = model.input("Dividend payout", 0.8)

    factor = growth + 1.0
    for lag in batch_sweeps.DOUBLINGS:
        factor = factor * factor.prev(lag, default=1.0)
    revenue = model.formula("Revenue", factor * batch_sweeps.OPENING_REVENUE)
    cost_of_sales = model.formula("Cost of sales", revenue * cost_ratio)
    ebitda = model.formula("EBITDA", revenue - cost_of_sales - operating_costs)
    new_depreciation = tf.sum(capex.prev(lag) for lag in range(1, batch_sweeps.USEFUL_LIFE + 1)) / \
        batch_sweeps.USEFUL_LIFE
    depreciation = model.formula("Depreciation", legacy + new_depreciation)
    profit_before_tax = model.formula("Profit before tax", ebitda - depreciation)
    tax = model.formula("Tax", profit_before_tax * tax_rate)
    net_income = model.formula("Net income", profit_before_tax - tax)
    dividends = model.formula("Dividends", net_income * payout)
    working_capital = model.formula(
        "Working capital", revenue * batch_sweeps.RECEIVABLES_PER_REVENUE
        + cost_of_sales * batch_sweeps.INVENTORY_PER_COST - cost_of_sales * batch_sweeps.PAYABLES_PER_COST)
    increase = model.formula("Working capital increase", working_capital - working_capital.prev(
        default=batch_sweeps.OPENING_WORKING_CAPITAL))
    model.roll_forward("Cash", opening=batch_sweeps.OPENING_CASH, inflows=[net_income, depreciation],
                       outflows=[capex, increase, dividends])
    model.roll_forward("PP&E", opening=batch_sweeps.OPENING_PPE, inflows=[capex], outflows=[depreciation])
    model.roll_forward("Equity", opening=batch_sweeps.OPENING_EQUITY, inflows=[net_income],
                       outflows=[dividends])
    return model


def _spread(times: list[float]) -> dict:
    return {"median": statistics.median(times), "low": min(times), "high": max(times)}


def _agrees(found: pd.DataFrame, expected: pd.DataFrame) -> bool:
    values = found[list(expected.columns)].to_numpy()
    wanted = expected.to_numpy()
    scale = np.maximum(1.0, np.abs(wanted).max(axis=0))
    return bool(np.all(np.abs(values - wanted) <= AGREEMENT * scale))


def _measure(count: int, repetitions: int, peer, ours) -> dict:
    times: dict[str, list[float]] = {"numpy": []}
    times.update({f"threads {n}": [] for n in THREADS})
    for _ in range(repetitions):  # interleaved
        started = time.perf_counter()
        peer()
        times["numpy"].append(time.perf_counter() - started)
        for n in THREADS:
            started = time.perf_counter()
            ours(n)
            times[f"threads {n}"].append(time.perf_counter() - started)
    return {"count": count, "repetitions": repetitions, "times": {k: _spread(v) for k, v in times.items()}}


def measure_revolver(count: int, repetitions: int) -> dict:
    model = batch_sweeps.build_revolver()
    model.compute()
    draws = batch_sweeps.revolver_scenarios(count)
    expected = batch_sweeps.revolver_peer(draws)
    found = model.sweep(draws, summary=REVOLVER_SUMMARY, threads=1)
    agrees = bool(found["error"].isna().all()) and bool(
        np.allclose(found["Ending debt"].to_numpy(), expected, rtol=1e-6))
    result = _measure(count, repetitions, lambda: batch_sweeps.revolver_peer(draws),
                      lambda n: model.sweep(draws, summary=REVOLVER_SUMMARY, threads=n))
    result["agrees"] = agrees
    return result


def measure_rolled(count: int, repetitions: int) -> dict:
    model = build_rolled()
    model.compute()
    draws = batch_sweeps.scenarios(count)
    expected = batch_sweeps.numpy_peer(draws)
    found = model.sweep(draws, summary=batch_sweeps.SUMMARY, threads=1)
    agrees = _agrees(found, expected) and bool(found["error"].isna().all())
    result = _measure(count, repetitions, lambda: batch_sweeps.numpy_peer(draws),
                      lambda n: model.sweep(draws, summary=batch_sweeps.SUMMARY, threads=n))
    result["agrees"] = agrees
    return result


def run(revolver_counts: tuple[int, ...] = REVOLVER_COUNTS, rolled_count: int = ROLLED_COUNT,
        repetitions: int = 7) -> dict:
    revolvers = [measure_revolver(n, repetitions) for n in revolver_counts]
    rolled = measure_rolled(rolled_count, repetitions)
    return {"revolvers": revolvers, "rolled": rolled, "cpus": len(os.sched_getaffinity(0)),
            "mismatches": sum(int(not r["agrees"]) for r in revolvers) + int(not rolled["agrees"])}


def _cell(entry: dict) -> str:
    return f"{seconds(entry['median'])} ({seconds(entry['low'])}–{seconds(entry['high'])})"


def _rows(name: str, result: dict) -> list[list[str]]:
    times = result["times"]
    numpy_time = times["numpy"]["median"]
    rows = [[f"{name}, {result['count']:,} scenarios", "numpy across scenarios", _cell(times["numpy"]),
             "1.00×", ""]]
    one = times["threads 1"]["median"]
    for n in THREADS:
        entry = times[f"threads {n}"]
        rows.append(["", f"Model.sweep, {n} thread{'s' if n > 1 else ''}", _cell(entry),
                     f"{numpy_time / entry['median']:.2f}×", f"{one / entry['median'] / n:.2f}"])
    return rows


def markdown(result: dict) -> list[str]:
    rows: list[list[str]] = []
    for revolver in result["revolvers"]:
        rows += _rows("circular revolver", revolver)
    rows += _rows("three-statement model, roll_forward balances", result["rolled"])
    targets = []
    for revolver in result["revolvers"]:
        times = revolver["times"]
        ratio = times["numpy"]["median"] / times["threads 1"]["median"]
        targets.append([f"circular revolver, {revolver['count']:,} scenarios: at least level with numpy "
                        "on one thread", f"{ratio:.2f}×", "met" if ratio >= 1.0 else "missed"])
    times = result["rolled"]["times"]
    one = times["numpy"]["median"] / times["threads 1"]["median"]
    eight = times["numpy"]["median"] / times["threads 8"]["median"]
    targets.append(["roll_forward model, 10,000 scenarios: ≥ 2× numpy on one thread", f"{one:.2f}×",
                    "met" if one >= 2.0 else "missed"])
    targets.append(["roll_forward model, 10,000 scenarios: ≥ 8× numpy on eight threads", f"{eight:.2f}×",
                    "met" if eight >= 8.0 else "missed"])
    agree = all(r["agrees"] for r in result["revolvers"]) and result["rolled"]["agrees"]
    return [
        "## Sweeps that solve, batched across scenarios, against numpy",
        "",
        "Every scenario reaches a constraint and is solved; the core solves the scenarios side by "
        "side, each exactly as its own solve. From the scenario table to the summary table; "
        f"answers agree with the numpy peers: {agree}. Medians of "
        f"{result['rolled']['repetitions']} interleaved runs (range); {result['cpus']} processors "
        "available to this process.",
        "",
        table(["model", "", "time", "speed vs numpy", "scaling (speed-up / threads)"], rows),
        "",
        table(["target", "figure", "verdict"], targets),
    ]


if __name__ == "__main__":
    print("\n".join(markdown(run())))
