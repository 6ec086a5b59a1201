"""Turns the results of run.py into the markdown report and the plot."""

from __future__ import annotations

from pathlib import Path

from report import exponent, growth_exponent, rate, ratio, seconds, table
from sections import compute_peers, tranches

PERIODS = 120


def _native(entry: dict, key: str, field: str = "seconds"):
    return entry.get("native", {}).get(key, {}).get(field)


def _compute_section(layered: list[dict]) -> list[str]:
    rows = []
    for entry in layered:
        n = entry["nodes"]
        native_cold = _native(entry, "full_compute")
        native_warm = _native(entry, "full_compute", "seconds_warm_heap")
        floor = _native(entry, "full_compute", "floor_seconds")
        rows.append([f"{n:,}", seconds(entry["compute_cold"]), seconds(entry["compute_warm"]),
                     rate(n, entry["compute_warm"]), seconds(entry["numpy"]), rate(n, entry["numpy"]),
                     seconds(entry.get("numpy_levels")),
                     seconds(native_cold), seconds(native_warm), seconds(floor), rate(n, floor),
                     ratio(entry["numpy"], entry["compute_cold"]),
                     ratio(entry["numpy"], entry["compute_warm"]),
                     ratio(entry.get("numpy_levels"), entry["compute_warm"]),
                     ratio(entry["compute_warm"], floor), ratio(native_warm, floor)])
    sizes = [e["nodes"] for e in layered]
    fits = [exponent(growth_exponent(sizes, [e[k] for e in layered]))
            for k in ("compute_cold", "compute_warm", "numpy")]
    native_fits = [exponent(growth_exponent(sizes, [_native(e, "full_compute", f) for e in layered]))
                   for f in ("seconds", "seconds_warm_heap", "floor_seconds")]
    rows.append(["growth exponent", fits[0], fits[1], "", fits[2], "", "", native_fits[0], native_fits[1],
                 native_fits[2], "", "", "", "", "", ""])
    return [
        "## Full compute (layered model, 120 periods, every node a target)",
        "",
        table(["nodes", "module, cold heap", "module, warm heap", "module nodes/s", "numpy node by node",
               "numpy nodes/s", "numpy by level", "native engine, cold", "native engine, warm", "C++ floor",
               "floor nodes/s", "numpy ÷ module (cold)", "numpy ÷ module (warm)", "by level ÷ module (warm)",
               "module (warm) ÷ floor", "native engine (warm) ÷ floor"], rows),
        "",
        "Cold heap: glibc's default trimming hands freed memory back, so each compute faults its "
        "series in again (what a first compute in a process pays). Warm heap: trimming off, as in "
        "a long session. The module's times are from Python (`compute(all ids, _Ledger(), None)`, "
        "converting the target list included); the native engine's from engine_bench over the same "
        "model in C++; the floor is a plain loop over one preallocated array. The numpy peers read "
        "the structure from arrays built before timing (see the section on honest peers). Times "
        "here are the best of a few runs; the interleaved medians are in that section. Every value "
        "of the module equals both numpy peers' bit for bit on a sample of nodes (every 97th and the whole "
        "last layer), and engine_bench checks all of its values against the floor.",
        "",
    ]


def _recompute_section(layered: list[dict]) -> list[str]:
    rows = []
    for entry in layered:
        for change in entry["recompute"]:
            native = entry.get("native", {}).get(f"recompute_{change['share']}", {})
            rows.append([f"{entry['nodes']:,}", f"{change['share']:.1%}",
                         f"{change['reached']:,} ({change['reached'] / entry['nodes']:.2%})",
                         seconds(change["all_targets"]),
                         f"{change['all_targets'] / entry['compute_cold']:.2%} / "
                         f"{change['all_targets'] / entry['compute_warm']:.2%}",
                         seconds(change["cone_targets"]),
                         f"{change['cone_targets'] / entry['compute_warm']:.2%}",
                         seconds(native.get("seconds")),
                         seconds(native.get("seconds_reached_targets_only")),
                         seconds(native.get("floor_seconds"))])
    noop = [[f"{e['nodes']:,}", seconds(e["noop_compute"]),
             f"{e['noop_compute'] / e['compute_warm']:.2%}"] for e in layered]
    fits = []
    for entry in layered:
        reached = [c["reached"] for c in entry["recompute"]]
        fits.append([f"{entry['nodes']:,}",
                     exponent(growth_exponent(reached, [c["all_targets"] for c in entry["recompute"]])),
                     exponent(growth_exponent(reached, [c["cone_targets"] for c in entry["recompute"]]))])
    return [
        "## Incremental recompute after changing one constant",
        "",
        table(["nodes", "aimed at", "reached", "module, all targets", "of full compute (cold / warm)",
               "module, cone targets", "of full compute (warm)", "native, all targets",
               "native, cone targets", "C++ floor, cone"], rows),
        "",
        "All targets: `compute(all ids, ledger, [changed])`, every node asked for again, as the "
        "issue states it. Cone targets: only the changed cone asked for (how the solver calls the "
        "engine). The fixed part of the first is a compute that finds every entry present:",
        "",
        table(["nodes", "compute with nothing to do (all targets)", "of full compute (warm)"], noop),
        "",
        table(["nodes", "exponent of recompute vs reached nodes, all targets", "same, cone targets"],
              fits),
        "",
    ]


def _memory_section(layered: list[dict], chains: list[dict]) -> list[str]:
    rows = []
    for entry in layered:
        memory = entry.get("native", {}).get("ledger_memory", {})
        rows.append([f"{entry['nodes']:,}", f"{entry['peak_bytes'] / 2**20:.0f} MiB",
                     f"{entry['heap_beyond_doubles']:.0f}", f"{entry['resident_beyond_doubles']:.0f}",
                     f"{memory.get('allocated_bytes_per_node_beyond_doubles', 'n/a')}",
                     f"{memory.get('heap_bytes_per_node_beyond_doubles', 'n/a')}",
                     seconds(entry["release"])])
    chain_rows = [[f"{c['nodes']:,}", seconds(c["seconds"]), f"{c['heap_bytes'] / 2**20:.1f} MiB",
                   f"{c['bytes_per_node']:.0f}", f"{c['peak_bytes'] / 2**20:.1f} MiB",
                   seconds(c["release"])] for c in chains]
    sizes = [c["nodes"] for c in chains]
    chain_rows.append(["growth exponent", exponent(growth_exponent(sizes, [c["seconds"] for c in chains])),
                       exponent(growth_exponent(sizes, [c["heap_bytes"] for c in chains])), "", "",
                       exponent(growth_exponent(sizes, [c["release"] for c in chains]))])
    native_chain = next((e["native"]["failed_chain"] for e in layered
                         if "failed_chain" in e.get("native", {})), None)
    lines = [
        "## Memory of a full compute",
        "",
        table(["nodes", "peak resident growth", "bytes/node beyond the doubles: heap in use",
               "same: resident set", "same, native: allocated", "same, native: heap in use",
               "releasing the ledger"], rows),
        "",
        "Beyond the doubles: growth while the ledger is filled, less 8 bytes × 120 periods for "
        "every formula (constants share the graph's stored series). Heap in use is glibc's count "
        "of bytes handed out (malloc's own headers included); the resident set is what the kernel "
        "sees (it also holds freed pages the heap keeps). Result blocks of 1 MiB and more are "
        "mapped by the engine's block cache outside the heap, so from Python only the resident "
        "set counts them (the heap column then reads below zero); the native columns add the "
        "cache's mapped bytes.",
        "",
        "## Failed chain: a division by zero followed by a chain of failing nodes",
        "",
        table(["nodes", "compute", "heap in use after", "bytes/node", "peak resident growth",
               "releasing the ledger"], chain_rows),
        "",
    ]
    if native_chain:
        lines += [f"Native (engine_bench, {native_chain['nodes']:,} nodes): "
                  f"{seconds(native_chain['seconds'])}, "
                  f"{native_chain['allocated_bytes_per_node']} bytes allocated per node.", ""]
    return lines


def _validate_trace_section(layered: list[dict]) -> list[str]:
    sizes = [e["nodes"] for e in layered]
    rows = [[f"{e['nodes']:,}", seconds(e["validate"]), rate(e["nodes"], e["validate"])] for e in layered]
    rows.append(["growth exponent", exponent(growth_exponent(sizes, [e["validate"] for e in layered])), ""])
    traces = [e["trace"] for e in layered if "trace" in e]
    trace_rows = [[f"{t['cone']:,}", f"{t['lines']:,}", f"{t['characters'] / 2**20:.1f} MiB",
                   seconds(t["seconds"]), rate(t["cone"], t["seconds"])] for t in traces]
    trace_seconds = [t["seconds"] for t in traces]
    trace_rows.append([
        "growth exponent", "", "",
        f"{exponent(growth_exponent([t['cone'] for t in traces], trace_seconds))} against the cone, "
        f"{exponent(growth_exponent([t['characters'] for t in traces], trace_seconds))} against the "
        "report's length", ""])
    return [
        "## Validate (units and temporal types declared on every constant)",
        "",
        table(["nodes", "validate()", "nodes/s"], rows),
        "",
        "## Trace of a node's upstream cone",
        "",
        table(["cone (nodes)", "report lines", "report size", "trace_node()", "nodes/s"], trace_rows),
        "",
        "Each line carries the tree's indentation, three characters a level, so the report grows "
        "with the cone times its depth.",
        "",
    ]


def _solve_section(solves: list[dict], native_solver: list[dict] | None) -> list[str]:
    casadi = any("casadi" in s for s in solves)
    rows = []
    for s in solves:
        row = [f"({s['V']}, {s['T']})", f"{s['unknowns']:,}", seconds(s["ours"]),
               f"{s['ours_iterations']} ({s['ours_records']} records)",
               seconds(s["scipy"]), f"{s['scipy_iterations']} calls", ratio(s["ours"], s["scipy"])]
        if casadi:
            row += [seconds(s.get("casadi")), f"{s.get('casadi_iterations')}",
                    seconds(s.get("casadi_setup")), ratio(s["ours"], s.get("casadi"))]
        row.append(f"{max(s['max_difference'].values()):.1e}")
        rows.append(row)
    unknowns = [s["unknowns"] for s in solves]
    fit = ["growth exponent", "", exponent(growth_exponent(unknowns, [s["ours"] for s in solves])), "",
           exponent(growth_exponent(unknowns, [s["scipy"] for s in solves])), "", ""]
    if casadi:
        fit += [exponent(growth_exponent(unknowns, [s.get("casadi") for s in solves])), "", "", ""]
    fit.append("")
    rows.append(fit)
    if len(solves) >= 3:
        last_two = solves[-2:]
        local = ["growth exponent, last two sizes", "",
                 exponent(growth_exponent([s["unknowns"] for s in last_two], [s["ours"] for s in last_two])), "",
                 exponent(growth_exponent([s["unknowns"] for s in last_two], [s["scipy"] for s in last_two])),
                 "", ""]
        if casadi:
            local += [exponent(growth_exponent([s["unknowns"] for s in last_two],
                                               [s.get("casadi") for s in last_two])), "", "", ""]
        local.append("")
        rows.append(local)
    headers = ["(V, T)", "unknowns V·T", "solve()", "our Ipopt iterations", "scipy root (hybr, FD)",
               "scipy work", "ours ÷ scipy"]
    if casadi:
        headers += ["CasADi Ipopt (exact)", "CasADi iterations", "CasADi setup", "ours ÷ CasADi"]
    headers.append("largest distance to the fixed point")
    lines = [
        "## Solve (V loans × T periods, interest on the average balance, leverage-priced margin)",
        "",
        table(headers, rows),
        "",
        "Every solver reaches the fixed-point solution within 1e-6 (the last column, all solvers). "
        "Our iterations are read from the convergence table in `trace_node` of a solved "
        "variable: the last iteration number, and the number of history records (iteration 0, "
        "the starting point, is a record too). scipy's default method (MINPACK's hybrd) counts residual calls, its "
        "finite-difference Jacobian included. CasADi's setup (symbolic graph and derivative "
        "functions) is timed apart from its solve, as building our graph is.",
        "",
    ]
    if native_solver:
        native_rows = []
        for r in native_solver:
            if "solve_seconds" not in r:
                native_rows.append([f"({r['V']}, {r['T']})", r.get("error", "failed")] + [""] * 7)
                continue
            callbacks = r["jacobian_seconds"] + r["eval_g_seconds"]
            native_rows.append([
                f"({r['V']}, {r['T']})", seconds(r["solve_seconds"]), str(r["iterations"]),
                f"{seconds(callbacks)} ({callbacks / r['solve_seconds']:.1%})",
                f"{seconds(r['jacobian_seconds'])} ({r['jacobian_calls']} calls)",
                f"{seconds(r['solve_seconds'] - callbacks)} ({1 - callbacks / r['solve_seconds']:.1%})",
                seconds(r["fast_jacobian_seconds"]), seconds(r["reference_jacobian_seconds"]),
                f"{r['jacobian_ratio']:.0f}×, {'identical' if r['jacobian_identical'] else 'DIFFERENT'}"])
        lines += [
            "### Where the solve's time goes (native solver_bench, its own generated model)",
            "",
            table(["(V, T)", "solve", "Ipopt iterations", "in our callbacks", "of which Jacobian",
                   "inside Ipopt", "one Jacobian, column by column", "one Jacobian, entry by entry",
                   "speed-up, values"], native_rows),
            "",
            "solver_bench solves its own linear rolling-balance model of the same sizes, not the "
            "loan model above, and measures time in eval_g and eval_jac_g inside the solver; the rest "
            "of the solve is Ipopt's own work on the dense Jacobian (its linear solver factorises an "
            "(n + m)-square KKT matrix holding the n·m declared entries).",
            "",
        ]
    return lines


def markdown(results: dict) -> str:
    machine = results["machine"]
    lines = [
        "# tuvex_finance performance report",
        "",
        f"Measured on {machine['date']}: {machine['cores']} cores ({machine['cpu']}), "
        f"{machine['memory_gib']:.0f} GiB, Python {machine['python']}, numpy {machine['numpy']}, "
        f"scipy {machine['scipy']}, casadi {machine['casadi']}. One process run of "
        f"benchmarks/run.py, {results['total_seconds']:.0f} s in all. Times are the best of "
        "several runs (one run for the 1,000,000-node numpy peer and the solves above 1,000 "
        "unknowns).",
        "",
    ]
    for note in results["notes"]:
        lines += [f"- {note}"]
    if results["notes"]:
        lines.append("")
    lines += _compute_section(results["layered"])
    if "compute_peers" in results:
        lines += compute_peers.section(results["compute_peers"])
    lines += _recompute_section(results["layered"])
    lines += _memory_section(results["layered"], results["failed_chain"])
    lines += _validate_trace_section(results["layered"])
    lines += _solve_section(results["solve"], results.get("solver_native"))
    tranche_verdicts = []
    if "tranches" in results:
        tranche_lines, tranche_verdicts, results["tranche_failures"] = tranches.section(results["tranches"])
        lines += tranche_lines
    lines += _targets_section(results)
    lines += tranche_targets(tranche_verdicts)
    return "\n".join(lines)


def tranche_targets(verdicts: list) -> list[str]:
    """The debt-tranche targets, (target, met, figure) each."""
    if not verdicts:
        return []
    rows = [[target, figure, "n/a" if met is None else _verdict(met)] for target, met, figure in verdicts]
    return ["## Targets: debt tranches", "", table(["target", "this run", "verdict"], rows), ""]


def _find(entries: list[dict], **wanted) -> dict | None:
    return next((e for e in entries if all(e.get(k) == v for k, v in wanted.items())), None)


def _verdict(met: bool | None) -> str:
    return "n/a" if met is None else ("met" if met else "missed")


def _targets_section(results: dict) -> list[str]:
    """The issues' targets against this run's figures."""
    rows = []
    if "compute_peers" in results:
        rows += compute_peers.target_rows(results["compute_peers"])
    recompute_fits = [growth_exponent([c["reached"] for c in e["recompute"]],
                                      [c["cone_targets"] for c in e["recompute"]]) for e in results["layered"]]
    recompute_fits = [f for f in recompute_fits if f is not None]
    if recompute_fits:
        rows.append(["recompute proportional to the changed part",
                     "exponent against reached nodes, cone targets: "
                     + ", ".join(f"{f:.2f}" for f in recompute_fits),
                     _verdict(all(0.8 <= f <= 1.25 for f in recompute_fits))])
    chain = _find(results["failed_chain"], nodes=200_003)
    if chain:
        rows.append(["failed chain of 200,000: well under a second, memory linear",
                     f"{seconds(chain['seconds'])}, {chain['bytes_per_node']:.0f} bytes/node",
                     _verdict(chain["seconds"] < 0.5)])
    for size in ((4, 24), (10, 60)):
        solve = _find(results["solve"], V=size[0], T=size[1])
        if solve:
            rows.append([f"solve faster than scipy.optimize.root at {size}",
                         f"{solve['ours'] / solve['scipy']:.1f}× slower" if solve["ours"] > solve["scipy"]
                         else f"{solve['scipy'] / solve['ours']:.1f}× faster", _verdict(solve["ours"] < solve["scipy"])])
    for solve in results["solve"]:
        if solve.get("casadi"):
            rows.append([f"solve within 2× of CasADi's exact Ipopt at ({solve['V']}, {solve['T']})",
                         f"{solve['ours'] / solve['casadi']:.1f}×", _verdict(solve["ours"] / solve["casadi"] <= 2)])
    native = _find(results.get("solver_native") or [], V=10, T=60)
    if native and "solve_seconds" in native:
        share = (native["jacobian_seconds"] + native["eval_g_seconds"]) / native["solve_seconds"]
        rows.append(["our callbacks < 10 % of the solve at (10, 60) (solver_bench's model)",
                     f"{share:.1%}", _verdict(share < 0.1)])
        rows.append(["Jacobian ≥ 100× the entry-by-entry reference at (10, 60), identical values",
                     f"{native['jacobian_ratio']:.0f}×, "
                     f"{'identical' if native['jacobian_identical'] else 'values differ'}",
                     _verdict(native["jacobian_ratio"] >= 100 and native["jacobian_identical"])])
    return ["## Targets", "", table(["target", "this run", "verdict"], rows), ""]


def write_plot(path: Path, results: dict) -> None:
    from report import plot

    layered = results["layered"]
    sizes = [e["nodes"] for e in layered]
    compute = {
        "module (cold heap)": (sizes, [e["compute_cold"] for e in layered]),
        "module (warm heap)": (sizes, [e["compute_warm"] for e in layered]),
        "numpy node by node": (sizes, [e["numpy"] for e in layered]),
        "numpy by level": (sizes, [e.get("numpy_levels") for e in layered]),
        "native engine (warm)": (sizes, [_native(e, "full_compute", "seconds_warm_heap") for e in layered]),
        "C++ floor": (sizes, [_native(e, "full_compute", "floor_seconds") for e in layered]),
        "validate()": (sizes, [e["validate"] for e in layered]),
    }
    solves = results["solve"]
    unknowns = [s["unknowns"] for s in solves]
    solve = {
        "solve()": (unknowns, [s["ours"] for s in solves]),
        "scipy root (hybr, FD Jacobian)": (unknowns, [s["scipy"] for s in solves]),
    }
    if any("casadi" in s for s in solves):
        solve["CasADi Ipopt (exact derivatives)"] = (unknowns, [s.get("casadi") for s in solves])
    native_solver = results.get("solver_native") or []
    if native_solver:
        callbacks = {(r["V"] * r["T"]): r["jacobian_seconds"] + r["eval_g_seconds"]
                     for r in native_solver if "solve_seconds" in r}
        solve["our callbacks (solver_bench)"] = (sorted(callbacks), [callbacks[k] for k in sorted(callbacks)])
    plot(path, compute, solve)
