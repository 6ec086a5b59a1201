"""Sweeps on the batch engine against numpy across scenarios.

The model is the main job's monthly three-statement model over five years,
written without a circular reference: revenue compounds at a growth rate
(a running product, written as six doublings with `prev`), costs, tax,
dividends and working capital follow it, capital expenditure is
depreciated straight line over 36 months, and cash, PP&E and equity roll
forward as running sums of their flows (again six doublings). No solver
variable: every balance is computed. Each scenario draws four inputs
(growth, cost of sales ratio, tax rate, payout); the summary table holds
ending cash, minimum cash, total net income and ending equity.

The numpy peer is what a skilled user writes across scenarios: (scenarios ×
periods) arrays from the same inputs to the same summary table, with
`cumprod` and `cumsum` along the periods and the scenario-independent parts
(depreciation, PP&E) computed once. Its answers are checked against the
sweep's to 1e-9 of each column's largest value (the running sums group
their additions differently).

The circular revolver (interest on the average balance of a revolver that
keeps cash at a minimum) has every scenario reach a constraint, so each
one is solved on its own; its numpy peer is a fixed point across
scenarios, period by period.

Measurements: medians of interleaved repetitions with their spread;
threads 1, 2, 4, 8 of one process; peak memory above the set-up, per
scenario, each side in a fresh process. Beside each whole `Model.sweep`
call, the time spent inside the batch engine's call (the core alone, the
interpreter lock released) and, run by run, the rest (the front end's
checks, the scenario table and the wide table: serial work, which bounds
the whole sweep's scaling), and how busy the machine was meanwhile: the
processors other processes kept busy during the timed runs, from
/proc/stat less this process's own time, since the machine is shared.
"""

from __future__ import annotations

import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd

from report import seconds, table

PERIODS = 60
USEFUL_LIFE = 36
OPENING_REVENUE = 100_000.0
OPENING_CASH = 50_000.0
OPENING_PPE = 300_000.0
RECEIVABLES_PER_REVENUE = 1.5
INVENTORY_PER_COST = 1.0
PAYABLES_PER_COST = 0.8
OPENING_WORKING_CAPITAL = OPENING_REVENUE * (RECEIVABLES_PER_REVENUE + 0.56 * (INVENTORY_PER_COST - PAYABLES_PER_COST))
OPENING_EQUITY = OPENING_CASH + OPENING_WORKING_CAPITAL + OPENING_PPE
DOUBLINGS = (1, 2, 4, 8, 16, 32)
THREADS = (1, 2, 4, 8)
AGREEMENT = 1e-9
TARGET_ONE_THREAD = 2.0
TARGET_EIGHT_THREADS = 8.0
TARGET_MEMORY = 2.0
TARGET_SCALING = 0.7
SUMMARY = {"Ending cash": ("Cash", "last"), "Minimum cash": ("Cash", "min"),
           "Net income": ("Net income", "sum"), "Ending equity": ("Equity", "last")}


def _month() -> np.ndarray:
    return np.arange(PERIODS)


def _operating_costs() -> np.ndarray:
    return 34_000.0 * 1.002 ** _month()


def _capex() -> np.ndarray:
    plan = np.full(PERIODS, 10_000.0)
    plan[3] += 250_000.0
    plan[30] += 150_000.0
    return plan


def _legacy_depreciation() -> np.ndarray:
    return np.where(_month() < 48, 4_000.0, 0.0)


def build():
    import tuvex_finance as tf

    model = tf.Model(periods=PERIODS)
    growth = model.input("Revenue growth", 0.01)
    cost_ratio = model.input("Cost of sales ratio", 0.56)
    operating_costs = model.input("Operating costs", _operating_costs())
    capex = model.input("Capex", _capex())
    legacy = model.input("Legacy depreciation", _legacy_depreciation())
    tax_rate = model.input("Tax rate", 0.25)
    payout = model.input("Dividend payout", 0.8)

    def running_product(factor):
        for lag in DOUBLINGS:
            factor = factor * factor.prev(lag, default=1.0)
        return factor

    def running_sum(flow):
        for lag in DOUBLINGS:
            flow = flow + flow.prev(lag, default=0.0)
        return flow

    revenue = model.formula("Revenue", running_product(growth + 1.0) * OPENING_REVENUE)
    cost_of_sales = model.formula("Cost of sales", revenue * cost_ratio)
    ebitda = model.formula("EBITDA", revenue - cost_of_sales - operating_costs)
    new_depreciation = tf.sum(capex.prev(lag) for lag in range(1, USEFUL_LIFE + 1)) / USEFUL_LIFE
    depreciation = model.formula("Depreciation", legacy + new_depreciation)
    profit_before_tax = model.formula("Profit before tax", ebitda - depreciation)
    tax = model.formula("Tax", profit_before_tax * tax_rate)
    net_income = model.formula("Net income", profit_before_tax - tax)
    dividends = model.formula("Dividends", net_income * payout)
    receivables = revenue * RECEIVABLES_PER_REVENUE
    inventory = cost_of_sales * INVENTORY_PER_COST
    payables = cost_of_sales * PAYABLES_PER_COST
    working_capital = model.formula("Working capital", receivables + inventory - payables)
    increase = model.formula("Working capital increase",
                             working_capital - working_capital.prev(default=OPENING_WORKING_CAPITAL))
    cash_flow = net_income + depreciation - capex - increase - dividends
    model.formula("Cash", running_sum(cash_flow) + OPENING_CASH)
    model.formula("PP&E", running_sum(capex - depreciation) + OPENING_PPE)
    model.formula("Equity", running_sum(net_income - dividends) + OPENING_EQUITY)
    return model


def scenarios(count: int, seed: int = 24) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    return pd.DataFrame({
        "Revenue growth": rng.normal(0.01, 0.005, count),
        "Cost of sales ratio": rng.uniform(0.5, 0.62, count),
        "Tax rate": rng.uniform(0.2, 0.3, count),
        "Dividend payout": rng.uniform(0.5, 0.9, count),
    })


def numpy_peer(draws: pd.DataFrame) -> pd.DataFrame:
    """The same summary table from the same inputs, across scenarios."""
    growth = draws["Revenue growth"].to_numpy()[:, None]
    cost_ratio = draws["Cost of sales ratio"].to_numpy()[:, None]
    tax_rate = draws["Tax rate"].to_numpy()[:, None]
    payout = draws["Dividend payout"].to_numpy()[:, None]
    capex = _capex()
    shifted = np.zeros((USEFUL_LIFE, PERIODS))
    for lag in range(1, USEFUL_LIFE + 1):
        shifted[lag - 1, lag:] = capex[:-lag]
    depreciation = _legacy_depreciation() + shifted.sum(axis=0) / USEFUL_LIFE
    revenue = OPENING_REVENUE * np.cumprod(np.broadcast_to(1.0 + growth, (len(draws), PERIODS)), axis=1)
    cost_of_sales = revenue * cost_ratio
    ebitda = revenue - cost_of_sales - _operating_costs()
    profit_before_tax = ebitda - depreciation
    net_income = profit_before_tax - profit_before_tax * tax_rate
    dividends = net_income * payout
    working_capital = revenue * RECEIVABLES_PER_REVENUE + cost_of_sales * (INVENTORY_PER_COST - PAYABLES_PER_COST)
    increase = np.diff(working_capital, axis=1, prepend=OPENING_WORKING_CAPITAL)
    cash = OPENING_CASH + np.cumsum(net_income + depreciation - capex - increase - dividends, axis=1)
    equity = OPENING_EQUITY + np.cumsum(net_income - dividends, axis=1)
    return pd.DataFrame({"Ending cash": cash[:, -1], "Minimum cash": cash.min(axis=1),
                         "Net income": net_income.sum(axis=1), "Ending equity": equity[:, -1]},
                        index=draws.index)


def ours(model, draws: pd.DataFrame, threads: int) -> pd.DataFrame:
    return model.sweep(draws, summary=SUMMARY, threads=threads)


def _agrees(found: pd.DataFrame, expected: pd.DataFrame) -> bool:
    # Relative to each column's scale: a total near zero is the difference
    # of flows a million times larger, rounded where they were summed.
    values = found[list(expected.columns)].to_numpy()
    wanted = expected.to_numpy()
    scale = np.maximum(1.0, np.abs(wanted).max(axis=0))
    return bool(np.all(np.abs(values - wanted) <= AGREEMENT * scale))


def _median_spread(times: list[float]) -> dict:
    return {"median": statistics.median(times), "low": min(times), "high": max(times)}


class _CoreTimer:
    """Times the model's calls of the batch engine (the core alone) while
    in use, by wrapping the model's own computation object."""

    def __init__(self, model) -> None:
        self.computation = model._computation
        self.calls: list[float] = []

    def __enter__(self) -> "_CoreTimer":
        original = self.computation.compute_batch

        def timed(*args, **kwargs):
            started = time.perf_counter()
            try:
                return original(*args, **kwargs)
            finally:
                self.calls.append(time.perf_counter() - started)

        self.computation.compute_batch = timed
        return self

    def __exit__(self, *_: object) -> None:
        del self.computation.compute_batch

    def take(self) -> float:
        spent = sum(self.calls)
        self.calls.clear()
        return spent


def _machine_ticks() -> tuple[int, int]:
    """(busy, all) clock ticks of every processor since boot."""
    fields = [int(v) for v in Path("/proc/stat").read_text().splitlines()[0].split()[1:]]
    idle = fields[3] + fields[4]  # idle and iowait
    return sum(fields) - idle, sum(fields)


def measure_three_statement(count: int, repetitions: int) -> dict:
    model = build()
    model.compute()
    draws = scenarios(count)
    expected = numpy_peer(draws)
    found = ours(model, draws, 1)
    agrees = _agrees(found, expected) and found["error"].isna().all()
    times: dict[str, list[float]] = {"numpy": []}
    times.update({f"threads {n}": [] for n in THREADS})
    times.update({f"core {n}": [] for n in THREADS})
    busy_before, all_before = _machine_ticks()
    own_before = os.times()
    with _CoreTimer(model) as core:
        for _ in range(repetitions):  # interleaved
            started = time.perf_counter()
            numpy_peer(draws)
            times["numpy"].append(time.perf_counter() - started)
            for n in THREADS:
                core.take()
                started = time.perf_counter()
                ours(model, draws, n)
                times[f"threads {n}"].append(time.perf_counter() - started)
                times[f"core {n}"].append(core.take())
    busy_after, all_after = _machine_ticks()
    own_after = os.times()
    processors = os.cpu_count() or 1
    ticks = os.sysconf("SC_CLK_TCK")
    elapsed = (all_after - all_before) / ticks / processors
    own = (own_after.user + own_after.system) - (own_before.user + own_before.system)
    others = max(0.0, (busy_after - busy_before) / ticks - own) / max(elapsed, 1e-9)
    # Scaling within each round, whose runs are close in time and so share
    # the machine's load: its spread shows how much of a miss is the load's.
    scaling = {kind: _median_spread([one / eight / 8 for one, eight in
                                     zip(times[f"{kind} 1"], times[f"{kind} 8"])])
               for kind in ("threads", "core")}
    # The front end's share of each call: the whole sweep less the batch
    # engine's call, run by run (serial work, which no thread count shortens).
    outside = {n: _median_spread([whole - core for whole, core in
                                  zip(times[f"threads {n}"], times[f"core {n}"])]) for n in THREADS}
    return {"count": count, "agrees": agrees, "repetitions": repetitions,
            "times": {k: _median_spread(v) for k, v in times.items()}, "scaling_by_round": scaling,
            "outside_core": outside,
            "others_busy": others, "processors": processors, "load": os.getloadavg()}


# ----------------------------------------------------------------------
# Peak memory, each side in a fresh process

def _peak_child(side: str, count: int) -> dict:
    code = (f"import sys; sys.path.insert(0, {str(Path(__file__).resolve().parents[1])!r}); "
            f"from sections import batch_sweeps; print(batch_sweeps._peak_here({side!r}, {count}))")
    output = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return json.loads(output.stdout.strip().splitlines()[-1])


def _status_kib(field: str) -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def _peak_here(side: str, count: int) -> str:
    model = build()
    model.compute()
    draws = scenarios(count)
    # Warm both paths on a few scenarios, so that imports and first-use
    # allocations count as set-up.
    numpy_peer(draws.iloc[:16])
    ours(model, draws.iloc[:16], 1)
    Path("/proc/self/clear_refs").write_text("5")  # resets the peak to the current size
    before = _status_kib("VmRSS")
    if side == "numpy":
        numpy_peer(draws)
    else:
        ours(model, draws, 1)
    peak = _status_kib("VmHWM")
    return json.dumps({"bytes": (peak - before) * 1024})


# ----------------------------------------------------------------------
# The circular revolver

def build_revolver():
    import tuvex_finance as tf

    model = tf.Model(periods=PERIODS)
    rate = model.input("Rate", 0.005)
    draw = model.input("Draw", 1_000.0)
    opening = model.input("Opening", 10_000.0)
    debt = model.variable("Debt")
    interest = model.formula("Interest", rate * (debt + debt.prev(1, default=opening)) * 0.5)
    model.roll_forward(debt, opening=opening, inflows=[draw, interest])
    return model


def revolver_scenarios(count: int, seed: int = 25) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    return pd.DataFrame({"Rate": rng.uniform(0.002, 0.008, count), "Draw": rng.uniform(500.0, 1500.0, count)})


def revolver_peer(draws: pd.DataFrame, opening: float = 10_000.0, tolerance: float = 1e-10) -> np.ndarray:
    """Ending debt per scenario: period by period, a fixed point across
    scenarios of B = B_prev + draw + rate * (B + B_prev) / 2."""
    rate = draws["Rate"].to_numpy()
    draw = draws["Draw"].to_numpy()
    previous = np.full(len(draws), opening)
    for _ in range(PERIODS):
        balance = previous + draw
        while True:
            updated = previous + draw + rate * (balance + previous) * 0.5
            if np.max(np.abs(updated - balance) / np.maximum(1.0, np.abs(updated))) <= tolerance:
                balance = updated
                break
            balance = updated
        previous = balance
    return previous


def measure_revolver(count: int, repetitions: int) -> dict:
    model = build_revolver()
    model.compute()
    draws = revolver_scenarios(count)
    expected = revolver_peer(draws)
    found = model.sweep(draws, summary={"Ending debt": ("Debt", "last")}, threads=1)
    agrees = bool(np.allclose(found["Ending debt"].to_numpy(), expected, rtol=1e-6))
    times: dict[str, list[float]] = {"numpy": [], "ours": []}
    for _ in range(repetitions):
        started = time.perf_counter()
        revolver_peer(draws)
        times["numpy"].append(time.perf_counter() - started)
        started = time.perf_counter()
        model.sweep(draws, summary={"Ending debt": ("Debt", "last")}, threads=1)
        times["ours"].append(time.perf_counter() - started)
    return {"count": count, "agrees": agrees, "times": {k: _median_spread(v) for k, v in times.items()}}


def run(count: int = 10_000, revolver_counts: tuple[int, ...] = (1_000, 10_000), repetitions: int = 7,
        revolver_repetitions: tuple[int, ...] = (3, 1)) -> dict:
    three = measure_three_statement(count, repetitions)
    memory = {side: _peak_child(side, count) for side in ("numpy", "ours")}
    revolvers = [measure_revolver(n, r) for n, r in zip(revolver_counts, revolver_repetitions)]
    return {"three_statement": three, "memory": memory, "revolvers": revolvers,
            "cpus": len(os.sched_getaffinity(0)),
            "mismatches": int(not three["agrees"]) + sum(int(not r["agrees"]) for r in revolvers)}


def _spread(entry: dict) -> str:
    return f"{seconds(entry['median'])} ({seconds(entry['low'])}–{seconds(entry['high'])})"


def _ratio_spread(entry: dict) -> str:
    return f"{entry['median']:.2f} ({entry['low']:.2f}–{entry['high']:.2f})"


def _verdict(met: bool) -> str:
    return "met" if met else "missed"


def markdown(result: dict) -> list[str]:
    three = result["three_statement"]
    times = three["times"]
    numpy_time = times["numpy"]["median"]
    one = times["threads 1"]["median"]
    rows = [["numpy across scenarios", _spread(times["numpy"]), "1.00×", ""]]
    for n in THREADS:
        entry = times[f"threads {n}"]
        speed = numpy_time / entry["median"]
        scaling = one / entry["median"] / n
        rows.append([f"Model.sweep, {n} thread{'s' if n > 1 else ''}", _spread(entry), f"{speed:.2f}×",
                     f"{scaling:.2f}"])
    core_one = times["core 1"]["median"]
    for n in THREADS:
        entry = times[f"core {n}"]
        rows.append([f"of which the batch engine's call (core alone), {n} thread{'s' if n > 1 else ''}",
                     _spread(entry), "", f"{core_one / entry['median'] / n:.2f}"])
    for n, entry in three.get("outside_core", {}).items():
        rows.append([f"of which outside that call (front end and table), {n} thread{'s' if int(n) > 1 else ''}",
                     _spread(entry), "", ""])
    memory = result["memory"]
    per_ours = memory["ours"]["bytes"] / three["count"]
    per_numpy = memory["numpy"]["bytes"] / three["count"]
    speed_one = numpy_time / one
    speed_eight = numpy_time / times["threads 8"]["median"]
    scaling_eight = one / times["threads 8"]["median"] / 8
    core_scaling_eight = core_one / times["core 8"]["median"] / 8
    revolver_rows = []
    for revolver in result["revolvers"]:
        rev_times = revolver["times"]
        rev_ratio = rev_times["numpy"]["median"] / rev_times["ours"]["median"]
        revolver_rows.append([
            f"circular revolver, {revolver['count']:,} scenarios, level with numpy (one thread)",
            f"{_spread(rev_times['ours'])} vs {_spread(rev_times['numpy'])} ({rev_ratio:.4f}×)",
            _verdict(rev_ratio >= 1.0)])
    lines = [
        "## Sweeps on the batch engine against numpy across scenarios",
        "",
        f"{three['count']:,} scenarios of the three-statement model (no circular reference, "
        f"balances computed), four inputs drawn per scenario, summary table of four columns; "
        f"values agree with numpy to {AGREEMENT:g}: {three['agrees']}. "
        f"Medians of {three['repetitions']} interleaved runs (range); "
        f"{result['cpus']} processors available to this process; other processes kept "
        f"{three['others_busy']:.1f} of the machine's {three['processors']} processors busy on "
        f"average during the timed runs (load average "
        f"{' / '.join(f'{value:.1f}' for value in three['load'])} at their end).",
        "",
        table(["", "time", "speed vs numpy", "scaling (speed-up / threads)"], rows),
        "",
        table(["target", "figure", "verdict"], [
            [f"≥ {TARGET_ONE_THREAD:g}× numpy on one thread", f"{speed_one:.2f}×",
             _verdict(speed_one >= TARGET_ONE_THREAD)],
            [f"≥ {TARGET_EIGHT_THREADS:g}× numpy on eight threads", f"{speed_eight:.2f}×",
             _verdict(speed_eight >= TARGET_EIGHT_THREADS)],
            [f"scaling 1→8 threads ≥ {TARGET_SCALING:g}× threads", f"{scaling_eight:.2f}",
             _verdict(scaling_eight >= TARGET_SCALING)],
            [f"(the core alone: scaling 1→8 threads ≥ {TARGET_SCALING:g}× threads)",
             f"{core_scaling_eight:.2f}", _verdict(core_scaling_eight >= TARGET_SCALING)],
            ["(scaling 1→8 within each round: whole sweep; core alone)",
             f"{_ratio_spread(three['scaling_by_round']['threads'])}; "
             f"{_ratio_spread(three['scaling_by_round']['core'])}", ""],
            [f"peak memory per scenario ≤ {TARGET_MEMORY:g}× numpy's",
             f"{per_ours / 1024:.1f} KiB vs {per_numpy / 1024:.1f} KiB "
             f"({per_ours / max(per_numpy, 1):.2f}×)", _verdict(per_ours <= TARGET_MEMORY * per_numpy)],
            *revolver_rows,
        ]),
        "",
        "The revolver's scenarios all reach its constraint, so they are solved together, "
        "block by block in lockstep across scenarios (the batch_solves section has the "
        "thread counts); its values agree with the numpy fixed "
        f"point to 1e-6: {all(r['agrees'] for r in result['revolvers'])}.",
    ]
    return lines


if __name__ == "__main__":
    print("\n".join(markdown(run())))
