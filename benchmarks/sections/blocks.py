"""The solve by blocks: roll-forward book, debt tranches against CasADi +
Ipopt, the main job's three-statement model against one compute, the
whole-problem Ipopt path forced, Ctrl-C latency and the time split of each
family.

    python benchmarks/run.py --only blocks
"""

from __future__ import annotations

import importlib.util
import statistics
import time
from pathlib import Path

from peers import casadi_ipopt as casadi_ipopt_peer
from sections import rollforward
from sections import tranches
from sections.interrupted_solve import interrupted_solve
from report import ratio, seconds, table

BENCHMARKS = Path(__file__).resolve().parents[1]
ROOT = BENCHMARKS.parent

TRANCHE_SIZES = [(1, 600), (4, 300), (10, 120), (10, 600), (20, 300), (50, 600), (50, 1200)]
QUICK_TRANCHE_SIZES = [(10, 120)]
# The whole-problem path before the block path existed (the landed report:
# benchmarks/results/report.md, and the issue's own measurement at (50, 1200)).
TODAY_WHOLE_PROBLEM = {(50, 600): 2.61, (50, 1200): 8.0}


def _repeat(count: int, runs: dict) -> dict:
    """Interleaved runs of every named callable, each returning seconds."""
    times = {name: [] for name in runs}
    for _ in range(count):
        for name, run in runs.items():
            times[name].append(run())
    return times


def _cell(times: list[float]) -> str:
    return f"{seconds(statistics.median(times))} ({seconds(min(times))}–{seconds(max(times))})"


# ---------------------------------------------------------------------------
# Debt tranches

def tranche_entry(size, casadi_note, log) -> dict:
    import numpy as np

    v, t = size
    log(f"blocks: tranches V={v} T={t} ...")
    model = tranches.generate(v, t)
    reference = tranches.fixed_point_solution(model)
    difference = {}
    profile = {}

    def ours():
        from tuvex_finance import _core

        graph = _core._ComputationGraph()
        closing = tranches.build(graph, model)
        began = time.perf_counter()
        solved, found = graph.solve_profile()
        elapsed = time.perf_counter() - began
        profile.update(found)
        solution = np.concatenate([solved.get_value(node) for node in closing])
        difference["ours"] = float(abs(solution - reference).max() / abs(reference).max())
        return elapsed

    setups = {}

    def casadi(limited):
        def run():
            elapsed, solution, setup, _ = tranches.casadi_ipopt(model, limited_memory=limited)
            setups.setdefault(limited, []).append(setup)
            name = "casadi_lbfgs" if limited else "casadi"
            difference[name] = float(abs(solution - reference).max() / abs(reference).max())
            return elapsed
        return run

    runs = {"ours": ours}
    if casadi_note is None:
        runs["casadi"] = casadi(False)
        runs["casadi_lbfgs"] = casadi(True)
    times = _repeat(5 if v * t <= 12_000 else 3, runs)
    return {"V": v, "T": t, "times": times, "difference": difference, "profile": profile,
            "setup": {("lbfgs" if k else "exact"): statistics.median(s) for k, s in setups.items()}}


def forced_whole_problem(size, log) -> dict:
    """The Ipopt path itself, on the same model: once (it takes seconds)."""
    import numpy as np
    from tuvex_finance import _core

    v, t = size
    log(f"blocks: whole-problem Ipopt forced, V={v} T={t} ...")
    model = tranches.generate(v, t)
    graph = _core._ComputationGraph()
    closing = tranches.build(graph, model)
    began = time.perf_counter()
    solved = graph.solve_whole_problem()
    elapsed = time.perf_counter() - began
    reference = tranches.fixed_point_solution(model)
    solution = np.concatenate([solved.get_value(node) for node in closing])
    return {"V": v, "T": t, "seconds": elapsed,
            "difference": float(abs(solution - reference).max() / abs(reference).max())}


# ---------------------------------------------------------------------------
# The main job's three-statement model

def three_statement(log) -> dict:
    from tuvex_finance import _core

    log("blocks: three-statement model ...")
    spec = importlib.util.spec_from_file_location("main_model", ROOT / "examples" / "main_model.py")
    example = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(example)
    model = example.build_model()
    graph = model._graph.core
    everything = list(range(graph.node_count()))
    profile = {}

    def solve():
        began = time.perf_counter()
        graph.solve()
        return time.perf_counter() - began

    def compute():
        ledger = _core._Ledger()
        began = time.perf_counter()
        graph.compute(everything, ledger, None)
        return time.perf_counter() - began

    def front_end():
        began = time.perf_counter()
        example.build_model().compute()
        return time.perf_counter() - began

    # The first solve of a graph derives its structure (decomposition,
    # schedule, plan of evaluation); later solves of an unchanged structure,
    # what-ifs included, reuse it. Each repetition here solves a graph built
    # for it, never solved before.
    fresh_graphs = []

    def first_solve():
        fresh = fresh_graphs.pop()
        began = time.perf_counter()
        fresh.solve()
        return time.perf_counter() - began

    # Warm: the first solve starts the worker thread that later solves reuse.
    for _ in range(3):
        solve(), compute()
    profile.update(graph.solve_profile()[1])
    fresh_graphs.extend(example.build_model()._graph.core for _ in range(31))
    times = _repeat(31, {"solve": solve, "compute": compute, "front_end": front_end,
                         "first_solve": first_solve})
    return {"times": times, "profile": profile, "nodes": graph.node_count(),
            "trivial": trivial_solve()}


def trivial_solve() -> dict:
    """The fixed cost of a solve: one variable fixed by one constraint over
    one period, solved and computed alike (each repetition the median of
    100 calls)."""
    from tuvex_finance import _core

    graph = _core._ComputationGraph()
    z = graph.add_solver_variable("z")
    one = graph.add_constant_node([1.5], "one", None, None)
    graph.must_equal(z, one, "fixed")
    assert graph.solve().get_value(z) == [1.5]

    def batch(call):
        def run():
            spent = []
            for _ in range(100):
                began = time.perf_counter()
                call()
                spent.append(time.perf_counter() - began)
            return statistics.median(spent)
        return run

    return _repeat(15, {"solve": batch(graph.solve),
                        "compute": batch(lambda: graph.compute([one], _core._Ledger(), None))})


# ---------------------------------------------------------------------------
# Ctrl-C latency: a child builds the model, starts the solve, and is sent
# SIGINT after `delay` seconds (sections/interrupted_solve.py).

# The block path settles these in a few tens of milliseconds, so the signal
# is sent early into the solve.
INTERRUPT_CASES = [
    ("roll-forward V=1000", "rollforward", 1000, 277, "solve", 0.005),
    ("tranches (50, 1200)", "tranches", 50, 1200, "solve", 0.005),
    ("tranches (50, 1200), whole problem", "tranches", 50, 1200, "solve_whole_problem", 2.0),
]


def interrupt_latency(case, log) -> dict:
    name, module, v, t, method, delay = case
    log(f"blocks: interrupt latency, {name} ...")
    latencies, finished = [], 0
    for _ in range(5):
        after = interrupted_solve(module, v, t, method, delay, timeout=120)
        if "interrupted" in after:
            latencies.append(after["interrupted"])
        else:
            finished += 1
    return {"name": name, "latencies": latencies, "finished": finished, "delay": delay}


# ---------------------------------------------------------------------------

def measure(quick: bool, casadi_note: str | None, log) -> dict:
    return {
        "rollforward": rollforward.measure(rollforward.QUICK_SIZES if quick else rollforward.SIZES, log),
        "tranches": [tranche_entry(size, casadi_note, log)
                     for size in (QUICK_TRANCHE_SIZES if quick else TRANCHE_SIZES)],
        "casadi_note": casadi_note,
        "three_statement": three_statement(log),
        "forced": [] if quick else [forced_whole_problem((50, 1200), log)],
        "interrupts": [] if quick else [interrupt_latency(case, log) for case in INTERRUPT_CASES],
    }


def _split(profile: dict) -> str:
    if not profile:
        return "n/a"
    if profile.get("gave_up"):
        return (f"handed back ({profile['gave_up']}); Ipopt residuals "
                f"{seconds(profile['ipopt_residuals'])}, Jacobian {seconds(profile['ipopt_jacobian'])}")
    return (f"decomposition {seconds(profile['decomposition'])}, magnitudes "
            f"{seconds(profile['magnitudes'])}, Newton {seconds(profile['blocks'])}, settling "
            f"{seconds(profile['settling'])}; {profile['block_count']:,} blocks (largest "
            f"{profile['largest_block']}), {profile['evaluations']:,} evaluations, "
            f"{profile['factorisations']} factorisations")


def section(results: dict):
    lines, verdicts, failures = rollforward.section(results["rollforward"])
    lines = lines[:]
    # The roll-forward against today's whole-problem solve at V = 1,000.
    for e in results["rollforward"]["sizes"]:
        if e["V"] == 1000:
            today = 1318 * e["median"]["numpy"]  # the landed code: 1,318× the numpy loop
            verdicts.append(("roll-forward V=1000: ≥ 100× faster than the whole-problem solve",
                             today / e["median"]["ours"] >= 100,
                             f"{today / e['median']['ours']:.0f}× (today estimated at 1,318× the "
                             "numpy loop of this run)"))

    rows = []
    for e in results["tranches"]:
        times = e["times"]
        ours = statistics.median(times["ours"])
        best = min((statistics.median(times[n]) for n in ("casadi", "casadi_lbfgs") if n in times),
                   default=None)
        for name, d in e["difference"].items():
            if d > tranches.AGREEMENT:
                failures.append(f"blocks tranches ({e['V']}, {e['T']}): {name} is {d:.1e} from the fixed point")
        rows.append([e["V"], e["T"], f"{e['V'] * e['T']:,}", _cell(times["ours"]),
                     _cell(times["casadi"]) if "casadi" in times else "n/a",
                     _cell(times["casadi_lbfgs"]) if "casadi_lbfgs" in times else "n/a",
                     seconds(e["setup"].get("exact")), ratio(best, ours),
                     " / ".join(f"{d:.0e}" for d in e["difference"].values()), _split(e["profile"])])
        if best is not None and e["V"] * e["T"] >= 600:
            verdicts.append((f"tranches ({e['V']}, {e['T']}): ≥ 5× faster than CasADi + Ipopt",
                             best / ours >= 5, f"{best / ours:.1f}×"))
        if (e["V"], e["T"]) == (50, 1200):
            verdicts.append(("tranches (50, 1200) under 0.3 s", ours < 0.3, seconds(ours)))
    lines += [
        "## Debt tranches by blocks against CasADi + Ipopt",
        "",
        "The family of benchmarks/sections/tranches.py. Module: `solve()` alone (block path), the graph "
        "built before; CasADi: the solve alone (exact Hessian, then limited-memory), set-up in its "
        f"own column. Medians of interleaved runs (5, or 3 beyond 12,000 unknowns). "
        f"{results['casadi_note'] or ''} Differences from the fixed-point reference, relative to "
        "the largest balance (ours / CasADi / CasADi L-BFGS).",
        "",
        table(["V", "T", "unknowns", "module", "CasADi exact", "CasADi L-BFGS", "CasADi set-up",
               "faster CasADi ÷ module", "difference", "time split"], rows),
        "",
    ]

    s = results["three_statement"]
    solve, compute = statistics.median(s["times"]["solve"]), statistics.median(s["times"]["compute"])
    verdicts.append(("three-statement: solve ≤ 5× one full compute", solve <= 5 * compute,
                     f"{solve / compute:.1f}×"))
    lines += [
        "## The main job's three-statement model: solve against one compute",
        "",
        f"examples/main_model.py ({s['nodes']:,} nodes). `solve()` of its graph (solved before: "
        "the structure the first solve derived is reused) against "
        "`compute()` of every node into a fresh ledger; \"front end\" is building the model and "
        "`Model.compute()` (determination check included). Medians of 31 interleaved runs "
        "after 3 warm-up calls (range in brackets); the solve is the whole `solve()` call: hand-over "
        "to the worker thread, set-up (base compute of the part no variable reaches, decomposition, "
        "period ledger, magnitudes), the blocks' Newton steps and the result ledger. The time split "
        "is one `solve_profile()` call. \"first solve\" solves a graph built for the repetition and "
        "never solved before (the decomposition, schedule and plan of evaluation derived). "
        "\"1×1 solve\" is the fixed cost of any solve: one variable "
        "over one period, each repetition the median of 100 calls, against its compute.",
        "",
        table(["solve", "one compute", "solve ÷ compute", "first solve", "first solve ÷ compute",
               "front end build + compute", "time split"],
              [[_cell(s["times"]["solve"]), _cell(s["times"]["compute"]), ratio(solve, compute),
                _cell(s["times"]["first_solve"]),
                ratio(statistics.median(s["times"]["first_solve"]), compute),
                _cell(s["times"]["front_end"]), _split(s["profile"])]]),
        "",
        table(["1×1 solve", "its compute"],
              [[_cell(s["trivial"]["solve"]), _cell(s["trivial"]["compute"])]]),
        "",
    ]

    if results["forced"]:
        rows = []
        for f in results["forced"]:
            today = TODAY_WHOLE_PROBLEM.get((f["V"], f["T"]))
            rows.append([f["V"], f["T"], seconds(f["seconds"]), seconds(today), f"{f['difference']:.0e}"])
            if f["difference"] > tranches.AGREEMENT:
                failures.append(f"forced whole problem ({f['V']}, {f['T']}) is {f['difference']:.1e} off")
            if today:
                verdicts.append((f"whole-problem Ipopt path at ({f['V']}, {f['T']}) no slower than today",
                                 f["seconds"] <= today * 1.1, f"{seconds(f['seconds'])} against {seconds(today)}"))
        lines += ["## The whole-problem Ipopt path, forced", "",
                  "`solve_whole_problem()`: the path every failure of the blocks falls back to, once. "
                  "\"today\": the issue's measurement of the landed solve (8–14 s; the lower figure).",
                  "", table(["V", "T", "seconds", "today", "difference"], rows), ""]

    if results["interrupts"]:
        rows = []
        for i in results["interrupts"]:
            lat = i["latencies"]
            rows.append([i["name"], seconds(i["delay"]),
                         _cell(lat) if lat else "n/a", len(lat), i["finished"]])
        lines += ["## Ctrl-C latency", "",
                  "A child process builds the model, starts the solve and gets SIGINT after the delay; "
                  "latency from the signal to KeyboardInterrupt (median, fastest–slowest of 5). "
                  "\"finished\": runs whose solve ended before the signal landed.", "",
                  table(["family", "delay", "latency", "interrupted", "finished"], rows), ""]
    return lines, verdicts, failures
