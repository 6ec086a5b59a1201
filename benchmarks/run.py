"""The performance report: every measurement and its peer in one process run.

    python benchmarks/run.py [--native-dir DIR] [--out DIR] [--quick] [--only SECTION]

Run it through scripts/run-benchmarks.sh, which installs the benchmark extra
(numpy, scipy, matplotlib, casadi) and builds the native programs first. Run
it as a script, with the installed package: the checkout's
python/tuvex_finance/ folder has no compiled core.

Prints a markdown table of times and ratios, writes it to
benchmarks/results/report.md with a plot of cost against size
(benchmarks/results/cost_vs_size.png), and exits non-zero when a sanity
check failed (values that differ from the peer, solutions that disagree).
"""

from __future__ import annotations

import argparse
import datetime
import gc
import math
import os
import platform
import sys
import time
from pathlib import Path

import native
from memory import heap_in_use, peak_resident_bytes, reset_peak, resident_bytes, warm_heap
import summary
from models import layered, loans
from peers import casadi_ipopt, solve_peers
from sections import blocks, compute_peers, tranches

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent

try:
    from tuvex_finance import _core
except ImportError as missing:
    sys.exit(f"tuvex_finance._core is not importable ({missing}); run scripts/run-benchmarks.sh")

if Path(_core.__file__).resolve().is_relative_to(ROOT / "python" / "tuvex_finance"):
    sys.exit("the checkout's python/tuvex_finance/ shadows the installed module; run this file as a script")

FULL_COMPUTE_SIZES = (10_000, 100_000, 1_000_000)
RECOMPUTE_SHARES = (0.001, 0.01, 0.1)
TRACE_CONES = {10_000: 1_000, 100_000: 10_000, 1_000_000: 100_000}
FAILED_CHAIN_LENGTHS = (50_000, 100_000, 200_000)
SOLVE_SIZES = ((1, 12), (4, 24), (10, 60), (20, 120))
AGREEMENT = 1e-6

failures: list[str] = []


def check(condition: bool, message: str) -> None:
    if not condition:
        failures.append(message)
        print(f"CHECK FAILED: {message}", file=sys.stderr)


def best_of(repetitions: int, work, before=None) -> float:
    """Best wall time of `work()`; `before()` runs untimed before each."""
    best = math.inf
    for _ in range(repetitions):
        state = before() if before else None
        began = time.perf_counter()
        work(state) if before else work()
        best = min(best, time.perf_counter() - began)
    return best


# ---------------------------------------------------------------------------

def native_binary(directory: Path, name: str) -> Path | None:
    path = directory / name
    return path if path.is_file() and os.access(path, os.X_OK) else None


def sample_nodes(model: layered.LayeredModel) -> list[int]:
    last_layer = range((model.layers - 1) * model.width, model.nodes)
    return sorted(set(range(0, model.nodes, 97)) | set(last_layer))


def bench_layered(nodes: int, engine_bench: Path | None) -> dict:
    model = layered.LayeredModel.for_nodes(nodes)
    result: dict = {"nodes": model.nodes}
    formulas = sum(1 for n in range(model.nodes) if not model.is_constant(n))

    graph = _core._ComputationGraph()
    began = time.perf_counter()
    layered.build(graph, model)
    result["build"] = time.perf_counter() - began
    targets = list(range(model.nodes))

    # Full compute with the default heap; the first run also gives memory.
    gc.collect()
    warm_heap(False)
    before, heap_before = resident_bytes(), heap_in_use()
    reset_peak()
    ledger = _core._Ledger()
    began = time.perf_counter()
    graph.compute(targets, ledger, None)
    first = time.perf_counter() - began
    doubles = formulas * layered.PERIODS * 8
    result["peak_bytes"] = peak_resident_bytes() - before
    result["resident_beyond_doubles"] = (resident_bytes() - before - doubles) / model.nodes
    result["heap_beyond_doubles"] = (heap_in_use() - heap_before - doubles) / model.nodes
    began = time.perf_counter()
    del ledger
    result["release"] = time.perf_counter() - began

    def fresh_compute():
        ledger = _core._Ledger()
        graph.compute(targets, ledger, None)

    result["compute_cold"] = min(first, best_of(2, fresh_compute))
    warm_heap(True)
    result["compute_warm"] = best_of(3, fresh_compute)

    ledger = _core._Ledger()
    graph.compute(targets, ledger, None)
    result["noop_compute"] = best_of(3, lambda: graph.compute(targets, ledger, None))

    # Recompute after changing one constant, every node as a target, and the
    # same with only the changed cone as targets.
    children = model.children()
    result["recompute"] = []
    for share in RECOMPUTE_SHARES:
        changed, _ = layered.constant_reaching(model, children, share)
        cone = sorted(layered.cone(changed, children))
        repetition = iter(range(1_000_000))

        def change():
            graph.update_constant_node(changed, layered.constant_series(changed, 0.5 * (next(repetition) + 1)))

        every = best_of(5, lambda _: graph.compute(targets, ledger, [changed]), change)
        cone_only = best_of(5, lambda _: graph.compute(cone, ledger, [changed]), change)
        check_recompute(graph, ledger, cone, nodes)
        graph.update_constant_node(changed, layered.constant_series(changed))
        graph.compute(targets, ledger, [changed])
        result["recompute"].append({"share": share, "changed": changed, "reached": len(cone),
                                    "all_targets": every, "cone_targets": cone_only})
    del children
    warm_heap(False)

    result["validate"] = best_of(3, graph.validate)

    # A trace over a cone of the size this model is asked for.
    goal = TRACE_CONES.get(nodes)
    if goal:
        node, size = layered.node_with_upstream(model, goal)
        text = graph.trace_node(node, ledger)
        result["trace"] = {"goal": goal, "cone": size, "lines": text.count("\n"), "characters": len(text),
                           "seconds": best_of(3, lambda: graph.trace_node(node, ledger))}

    # The peers, over structure built before timing; then the same values
    # bit for bit.
    structure = layered.peer_structure(model)
    peer_runs = 1 if model.nodes >= 1_000_000 else 2
    values = None
    # The by-level peer writes into one array made (and its pages touched)
    # before timing, as a user repeating the job would: a fresh array per
    # run would time the kernel's page faults, not the peer.
    import numpy

    levels = numpy.ones((model.nodes, layered.PERIODS))

    def peer():
        nonlocal values
        values = None
        values = layered.numpy_node_by_node(structure)

    def level_peer():
        layered.numpy_by_level(structure, out=levels)

    result["numpy"] = best_of(peer_runs, peer)
    result["numpy_levels"] = best_of(peer_runs, level_peer)
    mismatched = [n for n in sample_nodes(model)
                  if not ledger.get_value(n) == values[n].tolist() == levels[n].tolist()]
    check(not mismatched, f"{model.nodes} nodes: module and numpy differ at {mismatched[:5]}")
    del structure, levels
    del values, ledger, graph
    gc.collect()

    if engine_bench:
        result["native"] = {r["bench"] + (f"_{r['target_fraction']}" if "target_fraction" in r else ""): r
                            for r in native.run_engine_bench(engine_bench, nodes)}
        full = result["native"].get("full_compute", {})
        check(full.get("matches_floor", True), f"{nodes} nodes: native engine differs from the floor")
    return result


def check_recompute(graph, ledger, cone: list[int], nodes: int) -> None:
    """The incremental ledger against a fresh compute, on a sample of the cone."""
    sample = cone[:: max(1, len(cone) // 50)]
    fresh = _core._Ledger()
    graph.compute(sample, fresh, None)
    differing = [n for n in sample if fresh.get_value(n) != ledger.get_value(n)]
    check(not differing, f"{nodes} nodes: recompute differs from a fresh compute at {differing[:5]}")


# ---------------------------------------------------------------------------

def bench_failed_chain(length: int) -> dict:
    graph = _core._ComputationGraph()
    one = graph.add_constant_node([1.0], "one", None, None)
    zero = graph.add_constant_node([0.0], "zero", None, None)
    root = graph.add_binary_formula("divide", [one, zero], "root")
    last, previous_name = root, "root"
    for i in range(length):
        previous_name = f"n{i - 1}" if i else "root"
        last = graph.add_binary_formula("add", [last, one], f"n{i}")
    gc.collect()
    before, heap_before = resident_bytes(), heap_in_use()
    reset_peak()
    ledger = _core._Ledger()
    began = time.perf_counter()
    graph.compute([last], ledger, None)
    first = time.perf_counter() - began
    result = {"nodes": graph.node_count(), "peak_bytes": peak_resident_bytes() - before,
              "heap_bytes": heap_in_use() - heap_before,
              "bytes_per_node": (heap_in_use() - heap_before) / graph.node_count()}
    try:
        ledger.get_value(last)
        check(False, "the end of the failed chain holds a value")
    except ValueError as error:
        check(previous_name in str(error), f"the end of the chain does not name its parent: {error}")
    began = time.perf_counter()
    del ledger
    result["release"] = time.perf_counter() - began

    def fresh():
        graph.compute([last], _core._Ledger(), None)

    result["seconds"] = min(first, best_of(2, fresh))
    return result


# ---------------------------------------------------------------------------

def convergence_rows(report_text: str) -> list[int]:
    """The iteration numbers of the convergence table in a trace report."""
    lines = report_text.splitlines()
    for position, line in enumerate(lines):
        if "--- IPOPT Convergence ---" in line:
            rows = []
            for row in lines[position + 2:]:
                fields = row.replace("|", " ").split()
                if len(fields) != 4 or not fields[0].isdigit():
                    break
                rows.append(int(fields[0]))
            return rows
    return []


def bench_solve(loans_count: int, periods: int, casadi_note: str | None) -> dict:
    import numpy as np

    book = loans.generate(loans_count, periods)
    reference = loans.fixed_point_solution(book)
    unknowns = loans_count * periods
    repetitions = 3 if unknowns <= 1000 else 1
    result: dict = {"V": loans_count, "T": periods, "unknowns": unknowns}

    graph = _core._ComputationGraph()
    built = loans.build(graph, book)
    result["graph_nodes"] = built.node_count
    solved = None

    def ours():
        nonlocal solved
        solved = graph.solve()

    result["ours"] = best_of(repetitions, ours)
    ours_solution = np.concatenate([solved.get_value(node) for node in built.closing])
    history = convergence_rows(graph.trace_node(built.closing[0], solved))
    check(bool(history), f"solve ({loans_count}, {periods}): the trace shows no convergence table")
    result["ours_records"] = len(history)
    result["ours_iterations"] = history[-1] if history else None
    solutions = {"ours": ours_solution}

    peers = [("scipy", solve_peers.scipy_root)]
    if casadi_note is None:
        peers.append(("casadi", solve_peers.casadi_ipopt))
    for name, peer in peers:
        runs = [peer(book) for _ in range(repetitions)]
        fastest = min(runs, key=lambda run: run.seconds)
        result[name] = fastest.seconds
        result[f"{name}_iterations"] = fastest.iterations
        result[f"{name}_setup"] = fastest.setup_seconds
        solutions[name] = fastest.solution

    result["max_difference"] = {}
    for name, solution in solutions.items():
        difference = float(np.max(np.abs(solution - reference)))
        result["max_difference"][name] = difference
        check(difference <= AGREEMENT,
              f"solve ({loans_count}, {periods}): {name} is {difference:.2e} from the fixed point")
    return result


# ---------------------------------------------------------------------------

def machine_info() -> dict:
    import numpy
    import scipy

    model_name = ""
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            model_name = next((line.split(":", 1)[1].strip() for line in cpuinfo
                               if line.startswith("model name")), "")
    except OSError:
        pass
    try:
        import casadi
        casadi_version = casadi.__version__
    except ImportError:
        casadi_version = "not installed"
    return {"date": datetime.date.today().isoformat(), "cores": os.cpu_count(), "cpu": model_name,
            "python": platform.python_version(), "numpy": numpy.__version__,
            "scipy": scipy.__version__, "casadi": casadi_version,
            "memory_gib": os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30}


def measure_tranches(args, solver_bench: Path | None, casadi_note: str | None) -> dict:
    sizes = tranches.QUICK_SIZES if args.quick else tranches.SIZES
    log = lambda text: print(text, file=sys.stderr, flush=True)
    return tranches.measure(sizes, solver_bench, casadi_note, log)


def run_tranches_alone(args) -> int:
    measured = measure_tranches(args, native_binary(args.native_dir, "solver_bench"),
                                casadi_ipopt.unavailable())
    lines, verdicts, failed = tranches.section(measured)
    print("\n".join(lines + summary.tranche_targets(verdicts)))
    for message in failed:
        check(False, message)
    return 1 if failures else 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--native-dir", type=Path, default=ROOT / "build" / "benchmarks",
                        help="where engine_bench and solver_bench were built")
    parser.add_argument("--out", type=Path, default=HERE / "results")
    parser.add_argument("--quick", action="store_true",
                        help="small sizes only, to check that everything runs (no report written)")
    parser.add_argument("--only", choices=sorted(SECTIONS_ALONE),
                        help="run one section alone and print it (no report written)")
    args = parser.parse_args()
    if args.only:
        return SECTIONS_ALONE[args.only](args)

    sizes = (10_000, 100_000) if args.quick else FULL_COMPUTE_SIZES
    solve_sizes = SOLVE_SIZES[:2] if args.quick else SOLVE_SIZES
    chain_lengths = FAILED_CHAIN_LENGTHS[:1] if args.quick else FAILED_CHAIN_LENGTHS
    engine_bench = native_binary(args.native_dir, "engine_bench")
    solver_bench = native_binary(args.native_dir, "solver_bench")
    casadi_note = casadi_ipopt.unavailable()
    notes = []
    if casadi_note:
        notes.append(f"CasADi peer skipped: {casadi_note}.")
        print(f"note: CasADi peer skipped: {casadi_note}", file=sys.stderr)
    for name, binary in (("engine_bench", engine_bench), ("solver_bench", solver_bench)):
        if binary is None:
            notes.append(f"{name} not found in {args.native_dir}: its columns are n/a.")
            print(f"note: {name} not found in {args.native_dir}", file=sys.stderr)

    started = time.perf_counter()
    results = {"machine": machine_info(), "notes": notes}
    # The failed chains first, while the heap is fresh: their memory is small
    # enough to disappear into memory a larger model freed.
    results["failed_chain"] = []
    for length in chain_lengths:
        print(f"failed chain, {length} nodes ...", file=sys.stderr, flush=True)
        results["failed_chain"].append(bench_failed_chain(length))
    results["layered"] = []
    for nodes in sizes:
        print(f"layered model, {nodes} nodes ...", file=sys.stderr, flush=True)
        results["layered"].append(bench_layered(nodes, engine_bench))
    print("compute against honest peers ...", file=sys.stderr, flush=True)
    results["compute_peers"] = compute_peers.run(_core, engine_bench, check=check)
    results["solve"] = []
    for loans_count, periods in solve_sizes:
        print(f"solve, V={loans_count} T={periods} ...", file=sys.stderr, flush=True)
        results["solve"].append(bench_solve(loans_count, periods, casadi_note))
    if solver_bench:
        print("native solver breakdown ...", file=sys.stderr, flush=True)
        results["solver_native"] = native.run_solver_bench(solver_bench, list(solve_sizes))
    results["tranches"] = measure_tranches(args, solver_bench, casadi_note)
    results["total_seconds"] = time.perf_counter() - started

    frontend_lines, _ = run_frontend(quick=args.quick, echo=False)
    sweep_lines, _ = run_sweeps(quick=args.quick, echo=False)
    operation_lines, _ = run_operations(quick=args.quick, echo=False)
    batch_lines, _ = run_batch_sweeps(quick=args.quick, echo=False)
    batch_solve_lines, _ = run_batch_solves(quick=args.quick, echo=False)
    interrupt_lines = compute_interrupt_lines(args) + [""] + solve_interrupt_lines(args)
    workbook_lines, _ = run_workbooks(quick=args.quick, echo=False)
    text = (summary.markdown(results) + "\n" + "\n".join(frontend_lines) + "\n" + "\n".join(sweep_lines)
            + "\n" + "\n".join(operation_lines) + "\n" + "\n".join(batch_lines)
            + "\n" + "\n".join(batch_solve_lines)
            + "\n" + "\n".join(interrupt_lines) + "\n" + "\n".join(workbook_lines))
    print(text)
    if not args.quick:
        args.out.mkdir(parents=True, exist_ok=True)
        (args.out / "report.md").write_text(text)
        summary.write_plot(args.out / "cost_vs_size.png", results)
        print(f"written: {args.out / 'report.md'}, {args.out / 'cost_vs_size.png'}", file=sys.stderr)
    for message in results.get("tranche_failures", []):
        check(False, message)
    if failures:
        print(f"{len(failures)} sanity check(s) failed", file=sys.stderr)
        return 1
    return 0


def run_frontend(quick: bool, echo: bool = True) -> tuple[list[str], int]:
    """The front end's section (benchmarks/sections/frontend.py): its lines, and 1
    when its values disagreed with the core's."""
    from sections import frontend

    print("front end over the core ...", file=sys.stderr, flush=True)
    result = frontend.run(nodes=10_000 if quick else 100_000)
    lines = frontend.markdown(result)
    check(result["mismatches"] == 0, "front end: what-if values differ from the core's")
    if echo:
        print("\n".join(lines))
    return lines, int(result["mismatches"] != 0)


def run_sweeps(quick: bool, echo: bool = True) -> tuple[list[str], int]:
    """The scenario sweeps' section (benchmarks/sections/sweeps.py): its lines, and 1
    when a sweep's values disagreed with rebuilt models or another executor's."""
    from sections import sweeps

    print("scenario sweeps ...", file=sys.stderr, flush=True)
    result = (sweeps.run(count=1_000, solved_count=100, rebuild_sample=50, repetitions=1) if quick
              else sweeps.run())
    lines = sweeps.markdown(result)
    check(result["mismatches"] == 0, "sweeps: values differ between executors or from rebuilt models")
    if echo:
        print("\n".join(lines))
    return lines, int(result["mismatches"] != 0)


def run_operations(quick: bool, echo: bool = True) -> tuple[list[str], int]:
    """The operations' section (benchmarks/sections/operations.py): its lines, and 1
    when values disagreed with numpy's."""
    from sections import operations

    print("operations and the LBO Monte Carlo ...", file=sys.stderr, flush=True)
    result = operations.run(_core, quick=quick)
    lines = operations.markdown(result)
    check(not result["per_operation"]["mismatches"], "operations: values differ from numpy's")
    check(result["monte_carlo"]["gap"] < AGREEMENT and result["monte_carlo"]["errors"] == 0,
          "operations: the LBO sweep differs from the numpy loop")
    if echo:
        print("\n".join(lines))
    return lines, int(bool(failures))


def run_batch_sweeps(quick: bool, echo: bool = True) -> tuple[list[str], int]:
    """Sweeps on the batch engine against numpy (benchmarks/sections/batch_sweeps.py):
    its lines, and 1 when the values disagreed with numpy's."""
    from sections import batch_sweeps

    print("sweeps on the batch engine ...", file=sys.stderr, flush=True)
    result = (batch_sweeps.run(count=2_000, revolver_counts=(50,), repetitions=2, revolver_repetitions=(1,))
              if quick else batch_sweeps.run())
    lines = batch_sweeps.markdown(result)
    check(result["mismatches"] == 0, "batch sweeps: values differ from the numpy peer's")
    if echo:
        print("\n".join(lines))
    return lines, int(result["mismatches"] != 0)


def run_batch_solves(quick: bool, echo: bool = True) -> tuple[list[str], int]:
    """Solved sweeps batched across scenarios against numpy
    (benchmarks/sections/batch_solves.py): its lines, and 1 when the values
    disagreed with numpy's."""
    from sections import batch_solves

    print("solved sweeps batched across scenarios ...", file=sys.stderr, flush=True)
    result = (batch_solves.run(revolver_counts=(200,), rolled_count=500, repetitions=2)
              if quick else batch_solves.run())
    lines = batch_solves.markdown(result)
    check(result["mismatches"] == 0, "batch solves: values differ from the numpy peers'")
    if echo:
        print("\n".join(lines))
    return lines, int(result["mismatches"] != 0)


def run_workbooks(quick: bool, echo: bool = True) -> tuple[list[str], int]:
    """The workbooks' section (benchmarks/sections/workbooks.py): its lines, and 1
    when a written workbook failed its check."""
    from sections import workbooks

    print("workbooks ...", file=sys.stderr, flush=True)
    results = workbooks.run(quick=quick)
    lines = workbooks.markdown(results)
    bad = [result["name"] for result in results if not result["good"]]
    check(not bad, f"workbooks: {bad} did not read back as written")
    if echo:
        print("\n".join(lines))
    return lines, int(bool(bad))


def run_compute_peers_alone(args) -> int:
    section = compute_peers.run(_core, native_binary(args.native_dir, "engine_bench"), check=check)
    print("\n".join(compute_peers.section(section)))
    return 1 if failures else 0


def compute_interrupt_lines(args) -> list[str]:
    """The interrupt check's section (benchmarks/sections/compute_interrupt.py)."""
    from sections import compute_interrupt

    print("interrupt check of the compute ...", file=sys.stderr, flush=True)
    result = compute_interrupt.run(native_binary(args.native_dir, "compute_interrupt_bench"),
                                   nodes=100_000 if args.quick else 1_000_000)
    return compute_interrupt.markdown(result)


def run_compute_interrupt_alone(args) -> int:
    print("\n".join(compute_interrupt_lines(args)))
    return 0


def solve_interrupt_lines(args) -> list[str]:
    """Ctrl-C inside a solve and Ipopt on one large block (benchmarks/sections/solve_interrupt.py)."""
    from sections import solve_interrupt

    log = lambda text: print(text, file=sys.stderr, flush=True)
    return solve_interrupt.markdown(solve_interrupt.run(args.quick, log))


def run_blocks_alone(args) -> int:
    log = lambda text: print(text, file=sys.stderr, flush=True)
    measured = blocks.measure(args.quick, casadi_ipopt.unavailable(), log)
    lines, verdicts, failed = blocks.section(measured)
    print("\n".join(lines + summary.tranche_targets(verdicts)))
    for message in failed:
        check(False, message)
    return 1 if failures else 0


# Sections that `--only NAME` runs by themselves; each takes the parsed
# arguments and returns the exit status.
SECTIONS_ALONE = {
    "batch_sweeps": lambda args: run_batch_sweeps(quick=args.quick)[1],
    "batch_solves": lambda args: run_batch_solves(quick=args.quick)[1],
    "compute_interrupt": run_compute_interrupt_alone,
    "blocks": run_blocks_alone,
    "compute_peers": run_compute_peers_alone,
    "frontend": lambda args: run_frontend(quick=args.quick)[1],
    "operations": lambda args: run_operations(quick=args.quick)[1],
    "solve_interrupt": lambda args: print("\n".join(solve_interrupt_lines(args))) or 0,
    "sweeps": lambda args: run_sweeps(quick=args.quick)[1],
    "tranches": run_tranches_alone,
    "workbooks": lambda args: run_workbooks(quick=args.quick)[1],
}


if __name__ == "__main__":
    sys.exit(main())
