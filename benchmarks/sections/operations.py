"""The operations beyond arithmetic: what each costs to compute, against Add,
and an LBO Monte Carlo against the numpy loop a skilled user would write.

Per operation: a graph of N formula nodes over T periods, every node the
operation over the same few constants (random values, so that comparisons
and choices go both ways), computed in full into a fresh ledger with every
formula a target; the cost per node-period against Add's in the same round.
Rounds are interleaved (every operation once per round, in a rotated
order), and the report gives the median ratio over the rounds with the
lowest and highest round as its spread, after one untimed round. The
target: pointwise operations within 1.5x of Add (Power calls the C
library's pow per period, which no pointwise loop of additions matches). The values of every operation are checked against
numpy's on one node.

The Monte Carlo: the LBO of the tests (mandatory amortisation capped at
the balance, a cash sweep capped at Term B, tax on positive profit with
losses carried forward; four solved balances over eight years), 2,000
scenarios of EBITDA paths, as one `Model.sweep` with a summary of Term B
and cash at exit. The peer: the year loop in numpy, vectorised across the
scenarios (np.maximum/np.minimum over arrays of 2,000). Both read the same
draws, made before timing; the sweep's answers must agree with the peer's
to 1e-6.
"""

from __future__ import annotations

import statistics
import time

import numpy as np
import pandas as pd

from report import seconds, table

NODES = 20_000
PERIODS = 120
ROUNDS = 7
POINTWISE_TARGET = 1.5
SCENARIOS = 2_000
YEARS = 8
EBITDA = np.array([140.0, 150.0, 10.0, 20.0, 160.0, 180.0, 190.0, 200.0])

# name -> (how the core builds it, numpy's value from the constants x, y, c)
OPERATIONS = {
    "add": ("binary", lambda x, y, c: x + y),
    "multiply": ("binary", lambda x, y, c: x * y),
    "divide": ("binary", lambda x, y, c: x / y),
    "maximum": ("binary", lambda x, y, c: np.maximum(x, y)),
    "minimum": ("binary", lambda x, y, c: np.minimum(x, y)),
    "greater": ("binary", lambda x, y, c: (x > y).astype(float)),
    "less_equal": ("binary", lambda x, y, c: (x <= y).astype(float)),
    "equal": ("binary", lambda x, y, c: (x == y).astype(float)),
    "select": ("select", lambda x, y, c: np.where(c != 0, x, y)),
    "abs": ("unary", lambda x, y, c: np.abs(x)),
    "power": ("binary", lambda x, y, c: np.abs(x) ** y),
    "prev": ("prev", lambda x, y, c: np.concatenate([y[:1], x[:-1]])),
    "next": ("next", lambda x, y, c: np.concatenate([x[1:], y[-1:]])),
}
POINTWISE = {"add", "multiply", "divide", "maximum", "minimum", "greater", "less_equal", "equal",
             "select", "abs", "power"}


def _graph(core, op: str, constants: dict[str, np.ndarray]):
    graph = core._ComputationGraph()
    x = graph.add_constant_node(constants["abs x" if op == "power" else "x"], "x", None, None)
    y = graph.add_constant_node(constants["y"], "y", None, None)
    c = graph.add_constant_node(constants["c"], "c", None, None)
    builder = OPERATIONS[op][0]
    ids = []
    for _ in range(NODES):
        if builder == "binary":
            ids.append(graph.add_binary_formula(op, [x, y], ""))
        elif builder == "unary":
            ids.append(graph.add_unary_formula(op, x, ""))
        elif builder == "select":
            ids.append(graph.add_formula_select(c, x, y, ""))
        elif builder == "prev":
            ids.append(graph.add_formula_previous_value(x, y, 1, ""))
        else:
            ids.append(graph.add_formula_next_value(x, y, 1, ""))
    return graph, ids


def per_operation(core) -> dict:
    random = np.random.default_rng(22)
    x = random.uniform(-2.0, 2.0, PERIODS)
    y = random.uniform(0.5, 2.0, PERIODS) * np.where(random.random(PERIODS) < 0.5, -1.0, 1.0)
    y[::7] = x[::7]  # some equal pairs
    constants = {"x": x, "abs x": np.abs(x), "y": y, "c": (random.random(PERIODS) < 0.5).astype(float)}
    graphs = {op: _graph(core, op, constants) for op in OPERATIONS}
    mismatches = []
    for op, (graph, ids) in graphs.items():
        ledger = core._Ledger()
        graph.compute(ids[:1], ledger, None)
        source = {**constants, "x": constants["abs x"]} if op == "power" else constants
        expected = OPERATIONS[op][1](source["x"], source["y"], source["c"])
        actual = np.array(ledger.get_value(ids[0]))
        # numpy's power is its own, within an ulp of the C library's the core calls.
        same = (np.allclose(actual, expected, rtol=4e-16, atol=0.0) if op == "power"
                else np.array_equal(actual, expected))
        if not same:
            mismatches.append(op)
    times: dict[str, list[float]] = {op: [] for op in OPERATIONS}
    order = list(OPERATIONS)
    for op in order:  # one untimed round, so that no operation pays for first faults
        graphs[op][0].compute(graphs[op][1], core._Ledger(), None)
    for round_number in range(ROUNDS):
        rotated = order[round_number % len(order):] + order[:round_number % len(order)]
        for op in rotated:
            graph, ids = graphs[op]
            ledger = core._Ledger()
            began = time.perf_counter()
            graph.compute(ids, ledger, None)
            times[op].append(time.perf_counter() - began)
            del ledger
    ratios = {op: [t / a for t, a in zip(times[op], times["add"])] for op in OPERATIONS}
    return {"times": times, "ratios": ratios, "mismatches": mismatches}


def build_lbo(tf):
    model = tf.Model(periods=pd.period_range("2026", periods=YEARS, freq="Y"))
    ebitda = model.input("EBITDA", EBITDA, unit="USD")
    capex = model.input("Capex", 25.0, unit="USD")
    depreciation = model.input("Depreciation", 30.0, unit="USD")
    tax_rate = model.input("Tax rate", 0.25)
    scheduled = model.input("Amortisation", 50.0, unit="USD")
    sweep_share = model.input("Sweep share", 0.75)
    minimum_cash = model.input("Minimum cash", 10.0, unit="USD")
    term_a, term_b = model.variable("Term A", unit="USD"), model.variable("Term B", unit="USD")
    losses, cash = model.variable("Losses carried", unit="USD"), model.variable("Cash", unit="USD")
    opening_a, opening_b = term_a.prev(default=300.0), term_b.prev(default=200.0)
    interest = model.formula("Interest", opening_a * 0.06 + opening_b * 0.09, unit="USD")
    profit = model.formula("Profit before tax", ebitda - depreciation - interest, unit="USD")
    opening_losses = losses.prev(default=0.0)
    taxable = model.formula("Taxable profit", tf.maximum(profit - opening_losses, 0.0), unit="USD")
    model.equal(losses, tf.maximum(opening_losses - profit, 0.0), name="losses carried forward")
    tax = model.formula("Tax", taxable * tax_rate, unit="USD")
    amortisation = model.formula("Mandatory amortisation", tf.minimum(scheduled, opening_a), unit="USD")
    available = model.formula("Cash available", cash.prev(default=20.0) + ebitda - capex - tax - interest
                              - amortisation, unit="USD")
    sweep = model.formula("Cash sweep", tf.minimum(tf.maximum(available - minimum_cash, 0.0) * sweep_share,
                                                   opening_b), unit="USD")
    model.equal(cash, available - sweep, name="cash")
    model.roll_forward(term_a, opening=300.0, outflows=[amortisation])
    model.roll_forward(term_b, opening=200.0, outflows=[sweep])
    return model


def numpy_lbo(ebitda: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The year loop, vectorised over the scenarios (rows of `ebitda`)."""
    count = ebitda.shape[0]
    a, b = np.full(count, 300.0), np.full(count, 200.0)
    losses, cash = np.zeros(count), np.full(count, 20.0)
    for t in range(YEARS):
        interest = a * 0.06 + b * 0.09
        profit = ebitda[:, t] - 30.0 - interest
        taxable = np.maximum(profit - losses, 0.0)
        losses = np.maximum(losses - profit, 0.0)
        amort = np.minimum(50.0, a)
        available = cash + ebitda[:, t] - 25.0 - taxable * 0.25 - interest - amort
        sweep = np.minimum(np.maximum(available - 10.0, 0.0) * 0.75, b)
        a, b, cash = a - amort, b - sweep, available - sweep
    return b, cash


def monte_carlo(repetitions: int = 3, scenarios: int = SCENARIOS) -> dict:
    import tuvex_finance as tf

    random = np.random.default_rng(2026)
    shocks = np.exp(np.cumsum(random.normal(0.0, 0.15, (scenarios, YEARS)), axis=1))
    paths = EBITDA * shocks
    draws = pd.DataFrame({"EBITDA": list(paths)})
    model = build_lbo(tf)
    model.compute(["Term B"])  # solved once beforehand: set-up, not timed
    summary = {"Term B at exit": ("Term B", "last"), "Cash at exit": ("Cash", "last")}
    sweep_times, peer_times = [], []
    table_result = None
    for _ in range(repetitions):
        began = time.perf_counter()
        table_result = model.sweep(draws, summary=summary, progress=False)
        sweep_times.append(time.perf_counter() - began)
        began = time.perf_counter()
        peer_b, peer_cash = numpy_lbo(paths)
        peer_times.append(time.perf_counter() - began)
    assert table_result is not None
    gap = max(float(np.max(np.abs(table_result["Term B at exit"].to_numpy() - peer_b))),
              float(np.max(np.abs(table_result["Cash at exit"].to_numpy() - peer_cash))))
    return {"scenarios": scenarios, "sweep": sweep_times, "peer": peer_times, "gap": gap,
            "errors": int(table_result["error"].notna().sum()) if "error" in table_result else 0}


def run(core, quick: bool = False) -> dict:
    global NODES  # noqa: PLW0603 - a smaller model for --quick
    if quick:
        NODES = 2_000
    return {"per_operation": per_operation(core),
            "monte_carlo": monte_carlo(repetitions=1 if quick else 3, scenarios=200 if quick else SCENARIOS)}


def _spread(values: list[float], text=seconds) -> str:
    return f"{text(statistics.median(values))} ({text(min(values))} - {text(max(values))})"


def markdown(result: dict) -> list[str]:
    per = result["per_operation"]
    node_periods = NODES * PERIODS
    rows = []
    for op, ratios in per["ratios"].items():
        median_time = statistics.median(per["times"][op])
        ratio = statistics.median(ratios)
        pointwise = op in POINTWISE and op != "add"
        verdict = ("met" if ratio <= POINTWISE_TARGET else "missed") if pointwise else ""
        rows.append([op, f"{median_time / node_periods * 1e9:.2f} ns",
                     f"{ratio:.2f}× ({min(ratios):.2f} - {max(ratios):.2f})",
                     f"≤ {POINTWISE_TARGET}×" if pointwise else "", verdict])
    lines = [f"## Operations: compute cost per node-period ({NODES:,} nodes × {PERIODS} periods, "
             f"{ROUNDS} interleaved rounds)", "",
             table(["operation", "per node-period", "against Add (median, spread)", "target", "verdict"], rows),
             ""]
    if per["mismatches"]:
        lines.append(f"VALUES DIFFER FROM NUMPY: {', '.join(per['mismatches'])}")
    mc = result["monte_carlo"]
    ratio = statistics.median(mc["sweep"]) / statistics.median(mc["peer"])
    lines += [f"## LBO Monte Carlo ({mc['scenarios']:,} scenarios, 8 years, 4 solved balances)", "",
              table(["run", "time (median, spread)", "per scenario", "against the numpy loop"], [
                  ["Model.sweep, one process", _spread(mc["sweep"]),
                   seconds(statistics.median(mc["sweep"]) / mc["scenarios"]), f"{ratio:.0f}× slower"],
                  ["numpy year loop over all scenarios", _spread(mc["peer"]),
                   f"{statistics.median(mc['peer']) / mc['scenarios'] * 1e9:.0f} ns", "peer"],
              ]), "",
              f"Largest difference from the peer: {mc['gap']:.1e}; scenarios failed: {mc['errors']}.", ""]
    return lines
