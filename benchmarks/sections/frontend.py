"""The front end's overhead over the core's own methods, on the layered
model of models/layered.py (120 periods).

1. Building: the whole model through `tuvex_finance.Model` (an `input` per
   constant, operators and `prev` named with `formula`) against the same
   nodes added with `_ComputationGraph`'s methods. The constants' series are
   made before timing, as lists for the core and as numpy arrays for the
   front end (what each one's user holds); both sides declare the same
   unit, stock/flow type and names.
2. A one-input what-if: `Model.what_if({input: new values}, outputs)` against
   the core's recompute of the same cone, `update_constant_node`,
   `compute(outputs, ledger, [input])` and `get_value` of every output. The
   input is the layered model's constant reaching 1% of the nodes; the
   outputs are the last-layer nodes of its cone (at most 20), the ones a
   user would read. Both start from a fully computed ledger, alternate
   between two series and read values (lists from the core, numpy arrays
   from the front end). The front end puts the model's own values back
   into the graph when the model itself is next computed, so consecutive
   what-ifs of one input do not pay for it.

3. Computing every named node: `Model.compute()` on a freshly built model
   (values read back as numpy arrays) against the core's
   `compute(all ids, new ledger, None)` on a freshly built graph.
4. Recomputing after a change reaching 1% with every node a target:
   `Model.set_input` then `Model.compute()` against a full
   `Model.compute()` of the same model: the first and the second change
   after the full compute of each freshly built model (the first one reads
   what the full compute left out of the processor's caches). 3 and 4 run
   one warm-up repetition that is not recorded.
5. Memory: what a built and computed model (its results held) keeps
   resident per node, against one plain numpy array per node holding the
   same values; each measured in a fresh process.

Times are medians of interleaved repetitions, with the spread (min - max).
The values of both sides are compared on the outputs and must be equal.
"""

from __future__ import annotations

import gc
import json
import operator
import statistics
import subprocess
import sys
import time
from collections.abc import Callable
from pathlib import Path

import numpy as np

from models import layered
from report import seconds, table

BUILD_TARGET = 3.0
WHAT_IF_TARGET = 2.0
COMPUTE_TARGET = 2.0
RECOMPUTE_TARGET = 0.02
MEMORY_TARGET = 1.3
_OPERATORS: tuple[Callable[[object, object], object], ...] = (
    operator.add, operator.sub, operator.mul, operator.truediv)


def build_core(model: layered.LayeredModel, series: dict[int, list[float]]):
    from tuvex_finance import _core

    graph = _core._ComputationGraph()
    for node in range(model.nodes):
        if model.is_constant(node):
            graph.add_constant_node(series[node], f"c{node}", "", "Flow")
        else:
            a, b = model.parents(node)
            kind = model.kind(node)
            if kind == layered.PREVIOUS:
                graph.add_formula_previous_value(a, b, model.lag(node), f"f{node}")
            else:
                graph.add_binary_formula(layered.OPERATION_NAMES[kind], [a, b], f"f{node}")
    return graph


def build_front_end(model: layered.LayeredModel, arrays: dict[int, np.ndarray]):
    import tuvex_finance as tf

    built = tf.Model(periods=layered.PERIODS)
    nodes = []
    for node in range(model.nodes):
        if model.is_constant(node):
            nodes.append(built.input(f"c{node}", arrays[node], unit="", temporal_type="Flow"))
        else:
            a, b = model.parents(node)
            kind = model.kind(node)
            if kind == layered.PREVIOUS:
                expression = nodes[a].prev(model.lag(node), default=nodes[b])
            else:
                expression = _OPERATORS[kind](nodes[a], nodes[b])
            nodes.append(built.formula(f"f{node}", expression))
    return built


def _resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


def memory(kind: str, nodes: int) -> float:
    """Bytes per node that a computed front-end model ("front") or plain
    numpy arrays of the same values ("numpy") keep resident; meant for a
    fresh process."""
    model = layered.LayeredModel.for_nodes(nodes)
    constants = [n for n in range(model.nodes) if model.is_constant(n)]
    arrays = {n: np.array(layered.constant_series(n)) for n in constants}
    if kind == "front":
        import tuvex_finance  # noqa: F401  (loaded before the first reading)
    gc.collect()
    start = _resident_bytes()
    if kind == "front":
        built = build_front_end(model, arrays)
        kept: object = (built, built.compute())
    else:
        # The same values, one array per node, built from their inputs as a
        # hand-written numpy model would (constants shared, not copied).
        values: list[np.ndarray] = []
        for node in range(model.nodes):
            if model.is_constant(node):
                values.append(arrays[node])
            else:
                a, b = model.parents(node)
                kind_of = model.kind(node)
                if kind_of == layered.PREVIOUS:
                    lag = model.lag(node)
                    shifted = np.empty(layered.PERIODS)
                    shifted[:lag] = values[b][:lag]
                    shifted[lag:] = values[a][:layered.PERIODS - lag]
                    values.append(shifted)
                else:
                    values.append(_OPERATORS[kind_of](values[a], values[b]))  # type: ignore[arg-type]
        kept = values
    gc.collect()
    used = (_resident_bytes() - start) / model.nodes
    del kept
    return used


def _memory_in_fresh_process(kind: str, nodes: int) -> float:
    done = subprocess.run([sys.executable, "-m", "sections.frontend", "--memory", kind, str(nodes)],
                          cwd=Path(__file__).resolve().parents[1], capture_output=True, text=True, check=True)
    return float(done.stdout.strip().splitlines()[-1])


def _spread(times: list[float]) -> str:
    return f"{seconds(statistics.median(times))} ({seconds(min(times))} - {seconds(max(times))})"


def run(nodes: int = 100_000, build_repetitions: int = 7, what_if_repetitions: int = 61) -> dict:
    from tuvex_finance import _core

    model = layered.LayeredModel.for_nodes(nodes)
    constants = [n for n in range(model.nodes) if model.is_constant(n)]
    series = {n: layered.constant_series(n) for n in constants}
    arrays = {n: np.array(values) for n, values in series.items()}

    core_build, front_build = [], []
    for _ in range(build_repetitions):
        gc.collect()
        began = time.perf_counter()
        graph = build_core(model, series)
        core_build.append(time.perf_counter() - began)
        del graph
        gc.collect()
        began = time.perf_counter()
        front = build_front_end(model, arrays)
        front_build.append(time.perf_counter() - began)
        del front

    # The what-if: both sides on fully computed ledgers of their own.
    children = model.children()
    changed, _ = layered.constant_reaching(model, children, 0.01)
    cone = layered.cone(changed, children)
    last_layer = range((model.layers - 1) * model.width, model.nodes)
    outputs = sorted(n for n in cone if n in last_layer)[:20] or [max(cone)]
    scenarios = [layered.constant_series(changed, 0.5), layered.constant_series(changed, 1.5)]

    graph = build_core(model, series)
    ledger = _core._Ledger()
    graph.compute(list(range(model.nodes)), ledger, None)
    front = build_front_end(model, arrays)
    front.compute([f"c{n}" if model.is_constant(n) else f"f{n}" for n in range(model.nodes)])
    changed_name = f"c{changed}"
    output_names = [f"f{n}" for n in outputs]
    scenario_arrays = [np.array(values) for values in scenarios]

    core_times, front_times, mismatches = [], [], 0
    for repetition in range(what_if_repetitions):
        values = scenarios[repetition % 2]
        began = time.perf_counter()
        graph.update_constant_node(changed, values)
        graph.compute(outputs, ledger, [changed])
        core_values = [ledger.get_value(n) for n in outputs]
        core_times.append(time.perf_counter() - began)

        began = time.perf_counter()
        results = front.what_if({changed_name: scenario_arrays[repetition % 2]}, output_names)
        front_values = [results[name] for name in output_names]
        front_times.append(time.perf_counter() - began)
        mismatches += sum(a != b.tolist() for a, b in zip(core_values, front_values))

    # Computing every node from nothing, then recomputing after a change.
    core_compute, front_compute, front_recompute = [], [], []
    all_ids = np.arange(model.nodes, dtype=np.uint64)
    # The first repetition is a warm-up, not recorded: its result blocks are
    # the process's first of their sizes, and faulting in a fresh huge page
    # can stall for milliseconds while the kernel compacts memory.
    for repetition in range(1 + max(5, build_repetitions // 2)):
        recorded = repetition > 0
        graph = build_core(model, series)
        front = build_front_end(model, arrays)
        gc.collect()
        began = time.perf_counter()
        graph.compute(all_ids, _core._Ledger(), None)
        if recorded:
            core_compute.append(time.perf_counter() - began)
        began = time.perf_counter()
        front.compute()
        if recorded:
            front_compute.append(time.perf_counter() - began)
        for values in scenario_arrays:
            front.set_input(changed_name, values)
            began = time.perf_counter()
            front.compute()
            if recorded:
                front_recompute.append(time.perf_counter() - began)
        del graph, front

    memory_front = _memory_in_fresh_process("front", nodes)
    memory_numpy = _memory_in_fresh_process("numpy", nodes)

    build_ratio = statistics.median(front_build) / statistics.median(core_build)
    compute_ratio = statistics.median(front_compute) / statistics.median(core_compute)
    recompute_share = statistics.median(front_recompute) / statistics.median(front_compute)
    what_if_ratio = statistics.median(front_times) / statistics.median(core_times)
    return {"nodes": model.nodes, "core_build": core_build, "front_build": front_build,
            "build_ratio": build_ratio, "cone": len(cone), "outputs": len(outputs),
            "core_what_if": core_times, "front_what_if": front_times,
            "what_if_ratio": what_if_ratio, "mismatches": mismatches,
            "core_compute": core_compute, "front_compute": front_compute, "compute_ratio": compute_ratio,
            "front_recompute": front_recompute, "recompute_share": recompute_share,
            "memory_front": memory_front, "memory_numpy": memory_numpy,
            "memory_ratio": memory_front / memory_numpy}


def markdown(result: dict) -> list[str]:
    """The report section for `run`'s result."""
    build_met = result["build_ratio"] <= BUILD_TARGET
    what_if_met = result["what_if_ratio"] <= WHAT_IF_TARGET
    rows = [
        [f"build {result['nodes']:,} nodes", _spread(result["core_build"]),
         _spread(result["front_build"]), f"{result['build_ratio']:.2f}×", f"≤ {BUILD_TARGET:.0f}×",
         "met" if build_met else "missed"],
        [f"what-if, one input reaching {result['cone']:,} nodes, {result['outputs']} outputs read",
         _spread(result["core_what_if"]), _spread(result["front_what_if"]),
         f"{result['what_if_ratio']:.2f}×", f"≤ {WHAT_IF_TARGET:.0f}×",
         "met" if what_if_met else "missed"],
        [f"compute every named node ({result['nodes']:,})", _spread(result["core_compute"]),
         _spread(result["front_compute"]), f"{result['compute_ratio']:.2f}×", f"≤ {COMPUTE_TARGET:.0f}×",
         "met" if result["compute_ratio"] <= COMPUTE_TARGET else "missed"],
        [f"recompute after a change reaching {result['cone']:,} nodes, every node a target",
         "full Model.compute(): " + _spread(result["front_compute"]), _spread(result["front_recompute"]),
         f"{100 * result['recompute_share']:.2f} % of a full compute", f"≤ {100 * RECOMPUTE_TARGET:.0f} %",
         "met" if result["recompute_share"] <= RECOMPUTE_TARGET else "missed"],
        ["memory per node of a computed model, results held", f"numpy arrays: {result['memory_numpy']:,.0f} B",
         f"{result['memory_front']:,.0f} B", f"{result['memory_ratio']:.2f}×", f"≤ {MEMORY_TARGET}×",
         "met" if result["memory_ratio"] <= MEMORY_TARGET else "missed"],
    ]
    return [
        "## Front end over the core (layered model, 120 periods)",
        "",
        table(["operation", "core's methods", "front end", "front end ÷ core", "target", "verdict"], rows),
        "",
        "Medians of interleaved repetitions, min - max in brackets. Building: every node of the "
        "model, names, units and stock/flow types included, from series made beforehand (lists for "
        "the core, numpy arrays for the front end); both sides include the same loop over the "
        "layered model's structure, and the front end's time includes Python's garbage collector "
        "passing over its node handles. What-if: the core's `update_constant_node`, "
        "`compute(outputs, ledger, [input])` and `get_value` of each output, against "
        "`Model.what_if({input: values}, outputs)` (values as read-only numpy arrays). "
        f"Output values of both sides differed {result['mismatches']} times.",
        "",
    ]


def verdicts(result: dict) -> list[tuple[str, bool]]:
    return [("front-end build ≤ 3× the core's methods", result["build_ratio"] <= BUILD_TARGET),
            ("front-end what-if ≤ 2× the core's recompute", result["what_if_ratio"] <= WHAT_IF_TARGET),
            ("front-end what-if equals the core's values", result["mismatches"] == 0),
            ("Model.compute() ≤ 2× the core's compute", result["compute_ratio"] <= COMPUTE_TARGET),
            ("recompute of 1% ≤ 2% of a full compute", result["recompute_share"] <= RECOMPUTE_TARGET),
            ("computed model's memory ≤ 1.3× numpy's", result["memory_ratio"] <= MEMORY_TARGET)]


if __name__ == "__main__":
    if sys.argv[1:2] == ["--memory"]:
        print(json.dumps(memory(sys.argv[2], int(sys.argv[3]))))
        sys.exit(0)
    outcome = run()
    print("\n".join(markdown(outcome)))
