"""Ctrl-C inside a solve, and Ipopt on one large block.

Interrupt latency: a child process builds the model, starts the solve and
is sent SIGINT after a delay; it prints when KeyboardInterrupt arrived and
when a call that changes the model (add_constant_node) returned after it,
which waits for an interrupted worker still inside a factorisation. The
delays are spread over the solve so that signals land in the analysis,
the factorisations and the callbacks alike.

Large blocks: the tranche family with V tranches coupled through total
interest makes each period one block of V unknowns; above 128 the block
path hands each period to Ipopt alone. Against the whole-horizon Ipopt solve
of the same equations (the fallback), interleaved; both checked against the
fixed-point reference.

    python benchmarks/run.py --only solve_interrupt
"""

from __future__ import annotations

import statistics
import time

from sections import tranches
from sections.interrupted_solve import interrupted_solve
from report import seconds, table

# name, module, V, T, method, delays after the solve started
CASES = [
    ("tranches (50, 1200), whole problem", "tranches", 50, 1200, "solve_whole_problem",
     [0.3, 0.7, 1.2, 1.8, 2.5, 3.2, 4.0, 5.0, 6.0, 7.0]),
    ("tranches (50, 1200), blocks", "tranches", 50, 1200, "solve", [0.02, 0.05, 0.08, 0.1, 0.12]),
    ("tranches (300, 60), block Ipopt", "tranches", 300, 60, "solve", [0.3, 1.0, 2.0, 3.0, 4.0]),
    ("roll-forward V=1000", "rollforward", 1000, 277, "solve", [0.02, 0.04, 0.06, 0.08, 0.1]),
]
QUICK_CASES = [("tranches (10, 120), whole problem", "tranches", 10, 120, "solve_whole_problem",
                [0.05])]

LARGE_BLOCKS = [(150, 24), (200, 60)]
QUICK_LARGE_BLOCKS = [(140, 6)]


def latency(case, log) -> dict:
    name, module, v, t, method, delays = case
    log(f"solve_interrupt: {name} ...")
    latencies, usable, finished = [], [], 0
    for delay in delays:
        after = interrupted_solve(module, v, t, method, delay, change_after=True)
        if "interrupted" in after:
            latencies.append(after["interrupted"])
            usable.append(after["changed"])
        else:
            finished += 1
    return {"name": name, "latencies": latencies, "usable": usable, "finished": finished,
            "delays": delays}


def large_block(size, log) -> dict:
    import numpy as np
    from tuvex_finance import _core

    v, t = size
    log(f"solve_interrupt: large blocks V={v} T={t} ...")
    model = tranches.generate(v, t)
    reference = tranches.fixed_point_solution(model)
    times = {"blocks": [], "whole": []}
    difference, profile = {}, {}
    for _ in range(3):
        for name, method in (("blocks", "solve_profile"), ("whole", "solve_whole_problem")):
            graph = _core._ComputationGraph()
            closing = tranches.build(graph, model)
            began = time.perf_counter()
            solved = getattr(graph, method)()
            times[name].append(time.perf_counter() - began)
            if method == "solve_profile":
                solved, found = solved
                profile.update(found)
            solution = np.concatenate([solved.get_value(node) for node in closing])
            difference[name] = float(abs(solution - reference).max() / abs(reference).max())
    return {"size": size, "times": times, "difference": difference, "profile": profile}


def run(quick: bool, log) -> dict:
    return {"interrupts": [latency(case, log) for case in (QUICK_CASES if quick else CASES)],
            "large_blocks": [large_block(size, log)
                             for size in (QUICK_LARGE_BLOCKS if quick else LARGE_BLOCKS)]}


def _cell(values: list[float]) -> str:
    if not values:
        return "n/a"
    return f"{seconds(statistics.median(values))} ({seconds(min(values))}–{seconds(max(values))})"


def markdown(result: dict) -> list[str]:
    rows = []
    for entry in result["interrupts"]:
        late = sum(1 for x in entry["latencies"] if x > 0.5)
        rows.append([entry["name"], f"{min(entry['delays'])}–{max(entry['delays'])} s",
                     _cell(entry["latencies"]), _cell(entry["usable"]),
                     f"{len(entry['latencies'])} ({late} over 0.5 s)", str(entry["finished"])])
    lines = ["## Ctrl-C inside a solve", "",
             "SIGINT after each delay, one child process per signal. Latency: signal to "
             "KeyboardInterrupt. Writable: signal until a call that changes the model returned "
             "(it waits for a worker still inside a factorisation). Median (lowest–highest).", "",
             table(["solve", "delays", "latency", "writable again", "interrupted", "finished first"],
                   rows), ""]
    rows = []
    for entry in result["large_blocks"]:
        v, t = entry["size"]
        blocks, whole = entry["times"]["blocks"], entry["times"]["whole"]
        profile = entry["profile"]
        rows.append([f"({v}, {t})", _cell(blocks), _cell(whole),
                     f"{statistics.median(whole) / statistics.median(blocks):.1f}×",
                     f"{profile.get('largest_block')} × {profile.get('block_count')}",
                     repr(profile.get("gave_up")),
                     f"{entry['difference']['blocks']:.1e} / {entry['difference']['whole']:.1e}"])
    lines += ["## Ipopt on one large block", "",
              "Tranches coupled within each period (one block of V unknowns per period, above the "
              "dense Newton's 128): the block path (Ipopt per period block) against the "
              "whole-horizon Ipopt solve, 3 interleaved runs, median (lowest–highest); both "
              "against the fixed-point reference (largest difference relative to the largest "
              "balance).", "",
              table(["(V, T)", "blocks", "whole problem", "speed-up", "largest block × blocks",
                     "gave up", "difference blocks / whole"], rows), ""]
    return lines
