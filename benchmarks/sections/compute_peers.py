"""Full compute and recompute of the layered model at 100,000 nodes × 120
periods, from Python, against honest peers, and the memory a compute leaves.

Peers (models/layered.py), each given the model's structure as plain arrays built
before any timing:
- numpy node by node: one array per node, in id order;
- numpy by level: one (nodes × periods) array, one vectorised operation per
  group of nodes that share a topological level and an operation;
- the C++ floor: engine_bench --floor, a plain loop over one preallocated,
  already touched array (a child process, started once per round).

Rounds are interleaved: each runs the module's full compute into a fresh
_Ledger (every id a target, as a list of ints), both numpy peers, the floor,
and the module's recompute after changing the constant whose downstream cone
holds about 1 % of the nodes (every id a target). Every ratio is formed within
a round; the report gives the median over the rounds, and the lowest and
highest round as the spread, so a verdict rests on the median, not on one
lucky or unlucky run. Every peer's values equal the module's bit for bit, on
every node.
"""

from __future__ import annotations

import gc
import json
import statistics
import subprocess
import sys
import time
from pathlib import Path

import native
from models import layered
from report import seconds, table

NODES = 100_000
ROUNDS = 15
RECOMPUTE_SHARE = 0.01


def memory(core, nodes: int) -> dict:
    """What computes leave resident, in bytes, measured from the moment the
    model is built: meant for a fresh process (see _memory_in_fresh_process)."""
    model = layered.LayeredModel.for_nodes(nodes)
    graph = core._ComputationGraph()
    layered.build(graph, model)
    targets = list(range(model.nodes))
    formulas = sum(1 for n in range(model.nodes) if not model.is_constant(n))
    changed, _ = layered.constant_reaching(model, model.children(), RECOMPUTE_SHARE)
    result = {}
    gc.collect()
    start = _resident_bytes()
    ledger = core._Ledger()
    graph.compute(targets, ledger, None)
    result["beyond_doubles_per_node"] = (_resident_bytes() - start - formulas * layered.PERIODS * 8) / model.nodes
    del ledger
    gc.collect()
    result["after_release"] = _resident_bytes() - start
    # Several ledgers alive at once, recomputed, then all released.
    ledgers = [core._Ledger() for _ in range(3)]
    for repetition, each in enumerate(ledgers):
        graph.compute(targets, each, None)
        graph.update_constant_node(changed, layered.constant_series(changed, 0.5 * (repetition + 1)))
        graph.compute(targets, each, [changed])
    result["several_alive"] = _resident_bytes() - start
    del ledgers, each
    gc.collect()
    result["after_all_released"] = _resident_bytes() - start
    return result


def _memory_in_fresh_process(nodes: int) -> dict:
    done = subprocess.run([sys.executable, "-m", "sections.compute_peers", "--memory", str(nodes)],
                          cwd=Path(__file__).resolve().parents[1], capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def _resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


def _floor(engine_bench: Path, nodes: int) -> dict:
    result = subprocess.run([str(engine_bench), "--floor", str(native.layout_path(nodes))],
                            capture_output=True, text=True, check=True)
    return json.loads(result.stdout.strip().splitlines()[-1])


def _timed(work) -> float:
    began = time.perf_counter()
    work()
    return time.perf_counter() - began


def _same_bits(ledger, node: int, array) -> bool:
    import numpy as np

    return np.array(ledger.get_value(node), dtype=np.float64).tobytes() == array.tobytes()


def _spread(values: list[float]) -> dict:
    return {"median": statistics.median(values), "low": min(values), "high": max(values)}


def run(core, engine_bench: Path | None, rounds: int = ROUNDS, nodes: int = NODES,
        check=lambda condition, message: None) -> dict:
    """Measures everything; `check(condition, message)` records a failed
    sanity check (values that differ from a peer)."""
    import numpy as np

    model = layered.LayeredModel.for_nodes(nodes)
    structure = layered.peer_structure(model)
    graph = core._ComputationGraph()
    layered.build(graph, model)
    targets = list(range(model.nodes))
    children = model.children()
    changed, reached = layered.constant_reaching(model, children, RECOMPUTE_SHARE)
    del children
    result: dict = {"nodes": model.nodes, "rounds": rounds, "changed": changed, "reached": reached}

    # Memory in a process of its own: this one's heap and the module's
    # cache of result blocks already hold what earlier sections left.
    result.update(_memory_in_fresh_process(nodes))

    # Values, once, on every node.
    ledger = core._Ledger()
    graph.compute(targets, ledger, None)
    by_node = layered.numpy_node_by_node(structure)
    by_level = layered.numpy_by_level(structure)
    differing = [n for n in range(model.nodes)
                 if not (_same_bits(ledger, n, by_node[n]) and _same_bits(ledger, n, by_level[n]))]
    check(not differing, f"{model.nodes} nodes: module and numpy peers differ at {differing[:5]}")
    # The by-level peer writes into the one array it checked with, as a user
    # repeating the job would: a fresh 96 MiB array per run would time the
    # kernel's page faults, not the peer.
    level_buffer = by_level
    del by_node

    times: dict[str, list[float]] = {key: [] for key in
                                     ("module", "node_by_node", "by_level", "floor", "recompute")}
    cap = None
    for repetition in range(rounds):
        times["module"].append(_timed(lambda: graph.compute(targets, core._Ledger(), None)))
        times["node_by_node"].append(_timed(lambda: layered.numpy_node_by_node(structure)))
        times["by_level"].append(_timed(lambda: layered.numpy_by_level(structure, out=level_buffer)))
        if engine_bench:
            floor = _floor(engine_bench, nodes)
            times["floor"].append(floor["seconds"])
            cap = floor.get("result_cache_cap_bytes", cap)
        graph.update_constant_node(changed, layered.constant_series(changed, 0.5 * (repetition + 1)))
        times["recompute"].append(_timed(lambda: graph.compute(targets, ledger, [changed])))
    # The same recompute back to back, caches warm from the one before: once
    # with the ids as a list, once as a numpy array of int64.
    id_array = np.arange(model.nodes, dtype=np.int64)
    for key, ids in (("recompute_warm", targets), ("recompute_warm_array", id_array)):
        times[key] = []
        for repetition in range(rounds):
            graph.update_constant_node(changed, layered.constant_series(changed, 0.25 * (repetition + 1)))
            times[key].append(_timed(lambda: graph.compute(ids, ledger, [changed])))
    fresh = core._Ledger()
    graph.compute(targets, fresh, None)
    stale = [n for n in range(0, model.nodes, 13) if fresh.get_value(n) != ledger.get_value(n)]
    check(not stale, f"{model.nodes} nodes: recompute differs from a fresh compute at {stale[:5]}")
    result["cache_cap"] = cap

    module = times["module"]
    result["times"] = {key: _spread(values) for key, values in times.items() if values}
    result["node_by_node_ratio"] = _spread([p / m for p, m in zip(times["node_by_node"], module)])
    result["by_level_ratio"] = _spread([p / m for p, m in zip(times["by_level"], module)])
    if times["floor"]:
        result["floor_ratio"] = _spread([m / f for m, f in zip(module, times["floor"])])
    result["recompute_share"] = _spread([r / m for r, m in zip(times["recompute"], module)])
    full = statistics.median(module)
    for key in ("recompute_warm", "recompute_warm_array"):
        result[f"{key}_share"] = _spread([r / full for r in times[key]])
    return result


def _range(spread: dict, form: str) -> str:
    return f"{form.format(spread['median'])} ({form.format(spread['low'])} – {form.format(spread['high'])})"


def target_rows(result: dict) -> list[list[str]]:
    """[target, this run, verdict] for each target of this section."""
    def verdict(met: bool) -> str:
        return "met" if met else "missed"

    rows = []
    node, level = result["node_by_node_ratio"], result["by_level_ratio"]
    rows.append(["full compute ≥ 10× numpy node by node (100,000 nodes, median)",
                 _range(node, "{:.1f}×"), verdict(node["median"] >= 10)])
    rows.append(["full compute ≥ 2.5× numpy by level (100,000 nodes, median)",
                 _range(level, "{:.2f}×"), verdict(level["median"] >= 2.5)])
    floor = result.get("floor_ratio")
    rows.append(["full compute from Python, fresh ledger, within 1.5× of the C++ floor (median)",
                 _range(floor, "{:.2f}×") if floor else "n/a",
                 verdict(floor["median"] <= 1.5) if floor else "n/a"])
    share = result["recompute_share"]
    rows.append([f"recompute reaching ~1 % ({result['reached']:,} nodes), every node a target, "
                 "≤ 3 % of a full compute (median)",
                 _range({k: v * 100 for k, v in share.items()}, "{:.2f} %"), verdict(share["median"] <= 0.03)])
    beyond = result["beyond_doubles_per_node"]
    rows.append(["memory beyond the series' doubles < 100 bytes per node (resident set)",
                 f"{beyond:.0f} bytes", verdict(beyond < 100)])
    cap = result.get("cache_cap")
    kept = result["after_all_released"]
    rows.append(["resident set within the cache cap of its start once every ledger is released",
                 f"{kept / 2**20:.1f} MiB above the start" + (f", cap {cap / 2**20:.0f} MiB" if cap else ""),
                 verdict(kept <= cap) if cap is not None else "n/a"])
    return rows


def section(result: dict) -> list[str]:
    t = result["times"]
    rows = [["module: compute(all ids, _Ledger(), None)", _range(t["module"], "{:.4f}"), "1"],
            ["numpy node by node", _range(t["node_by_node"], "{:.4f}"),
             _range(result["node_by_node_ratio"], "{:.2f}") + " × the module"],
            ["numpy by level", _range(t["by_level"], "{:.4f}"),
             _range(result["by_level_ratio"], "{:.2f}") + " × the module"]]
    if "floor" in t:
        rows.append(["C++ floor (engine_bench --floor)", _range(t["floor"], "{:.4f}"),
                     "module is " + _range(result["floor_ratio"], "{:.2f}") + " × the floor"])
    rows.append([f"module: recompute after a change reaching {result['reached']:,} nodes, all ids as targets",
                 _range(t["recompute"], "{:.5f}"),
                 _range({k: v * 100 for k, v in result["recompute_share"].items()}, "{:.2f}")
                 + " % of the round's full compute"])
    for key, label in (("recompute_warm", "ids as a list"), ("recompute_warm_array", "ids as a numpy int64 array")):
        rows.append([f"module: the same recompute back to back, warm, {label}", _range(t[key], "{:.5f}"),
                     _range({k: v * 100 for k, v in result[f"{key}_share"].items()}, "{:.2f}")
                     + " % of the median full compute"])
    return [
        f"## Compute against honest peers ({result['nodes']:,} nodes × {layered.PERIODS} periods, "
        f"{result['rounds']} interleaved rounds)",
        "",
        table(["measurement", "seconds: median (lowest – highest round)", "ratio within each round: median (range)"],
              rows),
        "",
        "Each round runs every line once, in this order; ratios are formed within a round. Both numpy "
        "peers read the model's structure from arrays built before timing (the by-level peer: "
        "one fancy-indexed operation per group of nodes sharing a topological level, an operation "
        "and a lag, into one result array made before timing); the floor is one warmed-up run over a "
        "preallocated array in a child process. The module's time includes converting the list "
        "of target ids. Values of both peers equal the module's bit for bit on every node. The "
        "interleaved recompute runs right after the floor's child process, so it finds the caches "
        "cold (as after any other work on a model of this size); the back-to-back lines show the "
        "same recompute with the caches warm from the one before.",
        "",
        f"Memory: a full compute adds {result['beyond_doubles_per_node']:.0f} bytes per node to the "
        "resident set beyond the formulas' doubles; once that ledger is released the resident set "
        f"is {result['after_release'] / 2**20:.1f} MiB above its start. With three ledgers alive "
        f"(each computed and recomputed once) it is {result['several_alive'] / 2**20:.0f} MiB above, "
        f"and {result['after_all_released'] / 2**20:.1f} MiB once all three are released. Measured "
        "in a fresh process of its own, from the moment the model is built.",
        "",
        table(["target", "this run", "verdict"], target_rows(result)),
        "",
    ]


if __name__ == "__main__":
    # python -m sections.compute_peers --memory NODES (from benchmarks/): the memory figures as JSON.
    from tuvex_finance import _core

    if len(sys.argv) == 3 and sys.argv[1] == "--memory":
        print(json.dumps(memory(_core, int(sys.argv[2]))))
    else:
        sys.exit("usage: python -m sections.compute_peers --memory NODES")
