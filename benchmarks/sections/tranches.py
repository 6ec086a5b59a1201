"""The debt-tranche family: V tranches over T months, interest on the average
balance, and a cash sweep that couples every tranche to every other one.

For tranche i in month t (rates per month):

    opening[i,t]  = closing[i,t-1]            (opening[i,0] = start[i])
    average[i,t]  = (opening[i,t] + closing[i,t]) / 2
    interest[i,t] = rate[i] * average[i,t]
    available[t]  = cfads[t] - (interest[0,t] + ... + interest[V-1,t])
    closing[i,t]  = opening[i,t] + draw[i,t] - share[i] * available[t]

The cash available after interest is swept pro rata into the tranches, so
each closing balance depends on itself (interest on the average) and on every
other tranche's (the sweep): the circular references of a real debt model.
It is solved by the module (the closing balances as solver variables, one
must_equal per tranche), by scipy.optimize.root (hybr, the default) on the
same residual written with numpy, and by CasADi's Ipopt with exact
derivatives and with the limited-memory Hessian the module uses. Every answer
is checked against a fixed-point iteration month by month.

The inputs come from closed-form expressions (no random numbers), which
benchmarks/native/solver_bench.cpp repeats for its time split of the same
solve.

    python benchmarks/run.py --only tranches
"""

from __future__ import annotations

import math
import statistics
import subprocess
import json
import time
from dataclasses import dataclass
from pathlib import Path

from peers import casadi_ipopt as casadi_ipopt_peer
from peers import fixed_point
from report import exponent, growth_exponent, ratio, seconds, table

SIZES = [(v, t) for v in (1, 4, 10, 20) for t in (12, 60, 120, 300, 600)] + [(50, 600)]
QUICK_SIZES = [(1, 12), (4, 60), (10, 120)]
SCIPY_LIMIT = 2400  # unknowns; hybr keeps a dense n×n Jacobian and factorises it
AGREEMENT = 1e-8  # relative to the largest balance


@dataclass(frozen=True)
class Tranches:
    tranches: int
    periods: int
    start: list[float]
    rate: list[float]
    share: list[float]
    draw: list[list[float]]  # [tranche][month]
    cfads: list[float]


def generate(tranches: int, periods: int) -> Tranches:
    """Balances of 5 to 50 million, rates of 3 to 9 % a year, sweep shares
    1:2:3, cash flow of about 0.9 % of the debt a month."""
    start = [5.0 + 45.0 * ((i * 37 + 11) % 101) / 100.0 for i in range(tranches)]
    rate = [(0.03 + 0.06 * ((i * 53 + 7) % 97) / 96.0) / 12.0 for i in range(tranches)]
    weight = [1.0 + (i % 3) for i in range(tranches)]
    total_start = 0.0
    for s in start:
        total_start += s
    total_weight = 0.0
    for w in weight:
        total_weight += w
    cfads = [0.009 * total_start * (1.0 + 0.1 * ((t % 12) / 11.0)) for t in range(periods)]
    draw = [[0.001 * start[i] * ((i + t) % 5) / 4.0 for t in range(periods)] for i in range(tranches)]
    return Tranches(tranches, periods, start, rate, [w / total_weight for w in weight], draw, cfads)


def build(graph, model: Tranches) -> list[int]:
    """Adds the model to a _ComputationGraph; returns the closing balances
    (the solver variables) in tranche order."""
    two = graph.add_constant_node([2.0], "two", None, None)
    closing = [graph.add_solver_variable(f"closing_{i}") for i in range(model.tranches)]
    openings, total = [], None
    for i, balance in enumerate(closing):
        start = graph.add_constant_node([model.start[i]], f"start_{i}", "USD", "Stock")
        opening = graph.add_formula_previous_value(balance, start, 1, f"opening_{i}")
        both = graph.add_binary_formula("add", [opening, balance], f"both_{i}")
        average = graph.add_binary_formula("divide", [both, two], f"average_{i}")
        rate = graph.add_constant_node([model.rate[i]], f"rate_{i}", None, None)
        interest = graph.add_binary_formula("multiply", [rate, average], f"interest_{i}")
        total = interest if total is None else graph.add_binary_formula(
            "add", [total, interest], f"total_interest_{i}")
        openings.append(opening)
    cfads = graph.add_constant_node(model.cfads, "cfads", "USD", "Flow")
    available = graph.add_binary_formula("subtract", [cfads, total], "available")
    for i, balance in enumerate(closing):
        share = graph.add_constant_node([model.share[i]], f"share_{i}", None, None)
        sweep = graph.add_binary_formula("multiply", [share, available], f"sweep_{i}")
        draw = graph.add_constant_node(model.draw[i], f"draw_{i}", "USD", "Flow")
        funded = graph.add_binary_formula("add", [openings[i], draw], f"funded_{i}")
        schedule = graph.add_binary_formula("subtract", [funded, sweep], f"schedule_{i}")
        graph.must_equal(balance, schedule, f"balance_{i}")
    return closing


def _arrays(model: Tranches):
    import numpy as np

    return (np.array(model.start), np.array(model.rate), np.array(model.share),
            np.array(model.draw), np.array(model.cfads))


def residual_function(model: Tranches):
    """F(x), x the closing balances tranche after tranche (the module's own
    layout); zero at the solution."""
    import numpy as np

    start, rate, share, draw, cfads = _arrays(model)
    shape = (model.tranches, model.periods)

    def residual(x):
        closing = x.reshape(shape)
        opening = np.concatenate([start[:, None], closing[:, :-1]], axis=1)
        interest = rate[:, None] * ((opening + closing) / 2.0)
        available = cfads - interest.sum(axis=0)
        return (closing - (opening + draw - share[:, None] * available[None, :])).ravel()

    return residual


def fixed_point_solution(model: Tranches, tolerance: float = 1e-14):
    """The closing balances by fixed-point iteration, month by month: with the
    openings known, closing = opening + draw - share * (cfads - Σ rate *
    average(closing)) is a contraction (its slope is below max rate / 2)."""
    import numpy as np

    start, rate, share, draw, cfads = _arrays(model)

    def closing_from(t, opening, guess):
        available = cfads[t] - np.sum(rate * (opening + guess) / 2.0)
        return opening + draw[:, t] - share * available

    return fixed_point.period_by_period(start, model.periods, closing_from, tolerance)


# ---------------------------------------------------------------------------
# The solvers. Each returns (seconds of the solve alone, solution, setup
# seconds, iterations).

def ours(model: Tranches):
    from tuvex_finance import _core

    import numpy as np

    began = time.perf_counter()
    graph = _core._ComputationGraph()
    closing = build(graph, model)
    setup = time.perf_counter() - began
    began = time.perf_counter()
    solved = graph.solve()
    elapsed = time.perf_counter() - began
    solution = np.concatenate([solved.get_value(node) for node in closing])
    return elapsed, solution, setup, None


def scipy_hybr(model: Tranches):
    import numpy as np
    from scipy.optimize import root

    residual = residual_function(model)
    start = np.zeros(model.tranches * model.periods)
    began = time.perf_counter()
    result = root(residual, start, method="hybr")
    elapsed = time.perf_counter() - began
    if not result.success:
        raise RuntimeError(f"scipy hybr failed: {result.message}")
    return elapsed, result.x, 0.0, int(result.nfev)


def casadi_ipopt(model: Tranches, limited_memory: bool):
    """The module's problem with CasADi's exact sparse Jacobian, and its exact
    Hessian or the limited-memory one."""
    import casadi

    began = time.perf_counter()
    start, rate, share, draw, cfads = _arrays(model)
    x = casadi.SX.sym("closing", model.tranches * model.periods)
    closing = casadi.reshape(x, model.periods, model.tranches).T  # row i is tranche i
    rows = [[None] * model.periods for _ in range(model.tranches)]
    for t in range(model.periods):
        opening = casadi.DM(start) if t == 0 else closing[:, t - 1]
        interest = casadi.DM(rate) * ((opening + closing[:, t]) / 2.0)
        available = cfads[t] - casadi.sum1(interest)
        schedule = opening + casadi.DM(draw[:, t]) - casadi.DM(share) * available
        difference = closing[:, t] - schedule
        for i in range(model.tranches):
            rows[i][t] = difference[i]
    g = casadi.vertcat(*[rows[i][t] for i in range(model.tranches) for t in range(model.periods)])
    solver = casadi_ipopt_peer.compile_solver("tranches", x, g, limited_memory=limited_memory)
    setup = time.perf_counter() - began
    elapsed, solution, iterations = casadi_ipopt_peer.solve_from_zero(
        solver, model.tranches * model.periods)
    return elapsed, solution, setup, iterations


# ---------------------------------------------------------------------------

# One solve in a fresh interpreter, so that no memory freed by an earlier
# run hides the solve's own: prints the growth of the peak resident memory.
_MEMORY_CHILD = """
import sys
sys.path.insert(0, {here!r})
from sections import tranches
from tuvex_finance import _core

def kib(field):
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith(field + ":"))

graph = _core._ComputationGraph()
tranches.build(graph, tranches.generate({v}, {t}))
before = kib("VmRSS")
with open("/proc/self/clear_refs", "w") as clear:
    clear.write("5")
graph.solve()
print((kib("VmHWM") - before) * 1024)
"""


def solve_memory(model: Tranches) -> int:
    """Bytes by which a fresh process's peak resident memory grows during
    one solve (the graph built before)."""
    import sys

    code = _MEMORY_CHILD.format(here=str(Path(__file__).resolve().parents[1]), v=model.tranches,
                                t=model.periods)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          check=True, cwd="/")
    return int(done.stdout.split()[-1])


def native_split(binary: Path | None, sizes) -> dict:
    if binary is None:
        return {}
    arguments = [str(binary), "--tranches"] + [str(n) for size in sizes for n in size]
    done = subprocess.run(arguments, capture_output=True, text=True, check=True)
    records = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    return {(r["V"], r["T"]): r for r in records}


def repetitions(unknowns: int) -> int:
    return 7 if unknowns <= 1200 else 5 if unknowns <= 6000 else 3


def measure(sizes, native_binary: Path | None, casadi_note: str | None, log) -> dict:
    results = {"sizes": [], "casadi_note": casadi_note}
    split = native_split(native_binary, sizes)
    for tranches, periods in sizes:
        unknowns = tranches * periods
        log(f"tranches, V={tranches} T={periods} ...")
        model = generate(tranches, periods)
        reference = fixed_point_solution(model)
        solvers = {"ours": ours}
        if unknowns <= SCIPY_LIMIT:
            solvers["scipy"] = scipy_hybr
        if casadi_note is None:
            solvers["casadi"] = lambda m: casadi_ipopt(m, limited_memory=False)
            solvers["casadi_lbfgs"] = lambda m: casadi_ipopt(m, limited_memory=True)
        runs = {name: [] for name in solvers}
        entry = {"V": tranches, "T": periods, "unknowns": unknowns, "differences": {},
                 "iterations": {}, "setup": {}}
        # Interleaved: one run of every solver, then the next round.
        for _ in range(repetitions(unknowns)):
            for name, solver in solvers.items():
                elapsed, solution, setup, iterations = solver(model)
                runs[name].append(elapsed)
                entry["setup"].setdefault(name, []).append(setup)
                entry["iterations"][name] = iterations
                difference = float(abs(solution - reference).max() / abs(reference).max())
                entry["differences"][name] = max(entry["differences"].get(name, 0.0), difference)
        entry["median"] = {name: statistics.median(times) for name, times in runs.items()}
        entry["spread"] = {name: (min(times), max(times)) for name, times in runs.items()}
        entry["setup"] = {name: statistics.median(times) for name, times in entry["setup"].items()}
        entry["memory_bytes"] = solve_memory(model)
        entry["native"] = split.get((tranches, periods))
        results["sizes"].append(entry)
    return results


def _cell(entry: dict, name: str) -> str:
    if name not in entry["median"]:
        return "n/a"
    low, high = entry["spread"][name]
    return f"{seconds(entry['median'][name])} ({seconds(low)}–{seconds(high)})"


def section(results: dict) -> tuple[list[str], list[tuple[str, bool | None, str]], list[str]]:
    """The report's section, the target verdicts (target, met, figure) and
    the sanity checks that failed."""
    entries = results["sizes"]
    failures = [f"tranches ({e['V']}, {e['T']}): {name} is {d:.1e} from the fixed point"
                for e in entries for name, d in e["differences"].items() if d > AGREEMENT]
    rows = []
    for e in entries:
        casadi_sum = lambda n: (e["median"][n] + e["setup"][n]) if n in e["median"] else None
        rows.append([e["V"], e["T"], f"{e['unknowns']:,}", _cell(e, "ours"), _cell(e, "scipy"),
                     _cell(e, "casadi"), seconds(e["setup"].get("casadi")), seconds(casadi_sum("casadi")),
                     _cell(e, "casadi_lbfgs"), seconds(e["setup"].get("casadi_lbfgs")),
                     seconds(casadi_sum("casadi_lbfgs")),
                     ratio(e["median"]["ours"], min(e["median"].get("casadi", math.inf),
                                                    e["median"].get("casadi_lbfgs", math.inf))
                           if "casadi" in e["median"] else None),
                     ratio(e["median"].get("scipy"), e["median"]["ours"]),
                     " / ".join(f"{e['differences'][n]:.0e}" for n in e["differences"])])
    lines = [
        "## Debt tranches: solve against scipy and CasADi + Ipopt",
        "",
        "V tranches over T months, interest on the average balance, a cash sweep coupling every "
        "tranche (benchmarks/sections/tranches.py). Medians of interleaved runs (7 up to 1,200 unknowns, "
        "5 up to 6,000, else 3) with the fastest and slowest in brackets. Module: `solve()` "
        "alone, the graph built before. scipy: `root(method='hybr')` from zero on the numpy "
        f"residual, run up to {SCIPY_LIMIT:,} unknowns (its Jacobian is dense). CasADi: the solve "
        "alone, its set-up (symbolic model and `nlpsol`) in its own column and the sum beside "
        "it; exact Hessian, then Ipopt's limited-memory one as the module uses. Every answer is "
        "checked against a month-by-month fixed-point iteration (last column: largest "
        "difference relative to the largest balance, in the column order ours / scipy / CasADi "
        "/ CasADi L-BFGS).",
        "",
        table(["V", "T", "unknowns", "module", "scipy hybr", "CasADi exact", "CasADi set-up",
               "CasADi sum", "CasADi L-BFGS", "set-up", "sum", "module ÷ faster CasADi",
               "scipy ÷ module", "difference"], rows),
        "",
    ]

    # Growth exponents in V·T over the sizes with at least 100 unknowns.
    def fit(name, wanted=lambda e: True):
        chosen = [e for e in entries if e["unknowns"] >= 100 and name in e["median"] and wanted(e)]
        return growth_exponent([e["unknowns"] for e in chosen], [e["median"][name] for e in chosen])

    growth_rows = []
    for name, label in (("ours", "module"), ("scipy", "scipy hybr"), ("casadi", "CasADi exact"),
                        ("casadi_lbfgs", "CasADi L-BFGS")):
        per_v = [exponent(fit(name, lambda e, v=v: e["V"] == v)) for v in (4, 10, 20)]
        growth_rows.append([label, exponent(fit(name))] + per_v)
    lines += [
        "Growth exponents (slope of log time against log V·T, sizes with V·T ≥ 100): over all "
        "sizes, then along T for each V.",
        "",
        table(["solver", "all sizes", "V = 4", "V = 10", "V = 20"], growth_rows),
        "",
    ]

    split_rows = []
    for e in entries:
        native = e.get("native")
        if not native:
            continue
        solve = native["solve_seconds"]
        callbacks = native["eval_g_seconds"] + native["jacobian_seconds"]
        ipopt = max(0.0, solve - callbacks - native["layout_seconds"])
        split_rows.append([e["V"], e["T"], f"{native['entries']:,}", native["groups"],
                           native["iterations"], seconds(solve), seconds(ipopt),
                           f"{ipopt / solve:.0%}", seconds(native["eval_g_seconds"]),
                           native["eval_g_calls"], seconds(native["jacobian_seconds"]),
                           native["jacobian_calls"], seconds(native["layout_seconds"]),
                           f"{e['memory_bytes'] / 2**20:.1f} MiB",
                           f"{e['memory_bytes'] / native['entries']:.0f} B"])
    if split_rows:
        lines += [
            "Where a solve spends its time (solver_bench --tranches, the same model and inputs "
            "in C++, one run each): the declared Jacobian entries and the column groups that "
            "the finite differences perturb together; Ipopt's own time is the solve less the "
            "callbacks and the structure. Memory: growth of the peak resident memory of a fresh "
            "Python process during one `solve()` (Ipopt's factorisation included), and per "
            "declared entry.",
            "",
            table(["V", "T", "declared entries", "groups", "iterations", "solve", "in Ipopt",
                   "Ipopt share", "residuals (eval_g)", "calls", "Jacobian", "calls",
                   "structure", "peak memory", "per entry"], split_rows),
            "",
        ]

    # Targets.
    with_casadi = [e for e in entries if e["unknowns"] >= 600 and "casadi" in e["median"]]
    casadi_ratios = [e["median"]["ours"] / min(e["median"]["casadi"], e["median"]["casadi_lbfgs"])
                     for e in with_casadi]
    with_scipy = [e for e in entries if e["unknowns"] >= 100 and "scipy" in e["median"]]
    scipy_ratios = [e["median"]["scipy"] / e["median"]["ours"] for e in with_scipy]
    growth = fit("ours")
    largest = next((e for e in entries if (e["V"], e["T"]) == (50, 600)), None)
    per_entry = [e["memory_bytes"] / e["native"]["entries"] for e in entries
                 if e.get("native") and e["native"]["entries"] >= 100_000]
    verdicts = [
        ("within 2× of CasADi + Ipopt (faster variant, solve alone) at V·T ≥ 600",
         bool(casadi_ratios) and max(casadi_ratios) <= 2.0 if casadi_ratios else None,
         f"worst module ÷ CasADi {max(casadi_ratios):.2f}×" if casadi_ratios else "CasADi not run"),
        ("faster than scipy hybr at V·T ≥ 100", min(scipy_ratios) > 1.0 if scipy_ratios else None,
         f"smallest scipy ÷ module {min(scipy_ratios):.1f}×" if scipy_ratios else "scipy not run"),
        ("growth exponent in V·T at most 1.3", growth <= 1.3 if growth is not None else None,
         f"{exponent(growth)}"),
        ("(50, 600) in under 5 s", largest["median"]["ours"] < 5.0 if largest else None,
         seconds(largest["median"]["ours"]) if largest else "not run"),
        ("memory linear in the declared entries (bytes per entry within 2× from 10^5 entries on)",
         max(per_entry) <= 2 * min(per_entry) if len(per_entry) >= 2 else None,
         f"{min(per_entry):.0f}–{max(per_entry):.0f} B per entry" if per_entry else "n/a"),
    ]
    return lines, verdicts, failures
