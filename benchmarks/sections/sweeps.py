"""Scenario sweeps: 10,000 scenarios of a 1,000-node x 60-period model, each
changing three inputs, and the same model with a circular interest block
that every scenario must solve.

The model (built through the front end, so that its nodes are exactly the
ones a user's model would have): W = 50 columns, 20 layers, 1,000 nodes.
Layer 0 holds 50 input series "in{j}"; node (l, j) of layer l >= 1 is a
named formula with k = (l + j) mod 5 over A = (l-1, j) and
B = (l-1, (j+1) mod W): A + B, A - B, A * in{(j+7) mod W},
A / in{(j+13) mod W} (inputs are never zero), or A.prev(1 + (l+j) mod 3,
default=B). Scenarios change the inputs of columns 5, 20 and 35 (numbers
drawn from a seeded generator, repeated over the periods), and read the
last layer's nodes 0, 15 and 30 as the wide table of their last and summed
values. The solved variant adds a revolver: a balance rolled forward with
draws taken from the model and interest at a rate (an input) on the
average of the opening and closing balance, solved for its 60 periods;
its scenarios change the rate and two of the inputs above, so every
scenario solves, and read the balance as well.

Measurements, each a median of interleaved repetitions with the spread:
- one process: `Model.sweep(scenarios, summary=...)` with no executor, the
  model built and computed once beforehand (set-up, not timed);
- rebuilding: the peer a user without sweeps writes, per scenario: build
  the model with the scenario's inputs, compute (or solve) the outputs and
  reduce them with numpy; timed on a sample of the scenarios, given per
  scenario, and checked bit for bit against the sweep's values;
- a hand loop of `Model.what_if` over the scenarios, for scale;
- a process pool of W workers and a local Dask cluster of W single-thread
  worker processes, both started before timing and warmed on another
  model, so the figure includes sending the model, rebuilding it once per
  worker, the batches and assembling the table. Values must equal the
  one-process sweep's bit for bit.
"""

from __future__ import annotations

import concurrent.futures
import math
import multiprocessing
import os
import statistics
import time

import numpy as np
import pandas as pd

from report import seconds, table

WIDTH = 50
LAYERS = 20
PERIODS = 60
CHANGED = (5, 20, 35)
OUTPUT_COLUMNS = (0, 15, 30)
COMPUTE_TARGET = 20.0
SCALING_TARGET = 0.6


def _series(column: int) -> np.ndarray:
    return 1.0 + 0.01 * ((column * 7 + np.arange(PERIODS) * 3) % 17)


def build(inputs: dict[str, float] | None = None, *, solved: bool = False, tag: int = 0):
    """The model; a ``tag`` renames the last input (which no scenario
    changes), so that each repetition sends workers a model they have not
    cached, with the same values."""
    import tuvex_finance as tf

    inputs = inputs or {}
    model = tf.Model(periods=PERIODS)
    names = [f"in{j}" for j in range(WIDTH)]
    if tag:
        names[-1] = f"in{WIDTH - 1}.{tag}"
    drivers = [model.input(name, inputs.get(name, _series(j))) for j, name in enumerate(names)]
    layer = drivers
    for level in range(1, LAYERS):
        made = []
        for j in range(WIDTH):
            a, b = layer[j], layer[(j + 1) % WIDTH]
            kind = (level + j) % 5
            if kind == 0:
                expression = a + b
            elif kind == 1:
                expression = a - b
            elif kind == 2:
                expression = a * drivers[(j + 7) % WIDTH]
            elif kind == 3:
                expression = a / drivers[(j + 13) % WIDTH]
            else:
                expression = a.prev(1 + (level + j) % 3, default=b)
            made.append(model.formula(f"f{level}_{j}", expression))
        layer = made
    if solved:
        rate = model.input("rate", inputs.get("rate", 0.004))
        opening = model.input("opening", 100.0)
        draw = model.formula("draw", layer[3] * drivers[3])
        balance = model.variable("revolver")
        average = model.formula("average", (balance + balance.prev(1, default=opening)) / drivers[4])
        interest = model.formula("interest", rate * average)
        model.roll_forward(balance, opening=opening, inflows=[draw, interest])
    return model


def outputs(solved: bool) -> list[str]:
    names = [f"f{LAYERS - 1}_{j}" for j in OUTPUT_COLUMNS]
    return names + ["revolver"] if solved else names


def summary(solved: bool) -> dict[str, tuple[str, str]]:
    columns = {}
    for name in outputs(solved):
        columns[f"{name} last"] = (name, "last")
        columns[f"{name} sum"] = (name, "sum")
    return columns


def scenarios(count: int, solved: bool, seed: int = 14) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    columns = [f"in{j}" for j in CHANGED]
    if solved:
        columns = ["rate"] + columns[:2]
    draws = {name: rng.uniform(0.8, 1.2, count) for name in columns}
    if solved:
        draws["rate"] = rng.uniform(0.002, 0.008, count)
    return pd.DataFrame(draws)


def rebuild_values(rows: pd.DataFrame, solved: bool) -> np.ndarray:
    """The peer: a fresh model per scenario, its outputs reduced as the
    sweep's summary does."""
    names = outputs(solved)
    found = np.empty((len(rows), 2 * len(names)))
    for position, row in enumerate(rows.to_dict("records")):
        results = build(row, solved=solved).compute(names)
        for column, name in enumerate(names):
            values = results[name]
            found[position, 2 * column] = values[-1]
            found[position, 2 * column + 1] = values.sum()
    return found


def hand_loop(model, rows: pd.DataFrame, solved: bool) -> None:
    names = outputs(solved)
    for row in rows.to_dict("records"):
        results = model.what_if(row, names)
        for name in names:
            values = results[name]
            values[-1], values.sum()


def cone_size(model, changed: list[str]) -> int:
    """Nodes whose values the changed inputs reach."""
    children: dict[int, list[int]] = {}
    # Every node, anonymous ones included, in id order: the graph owner's
    # list (the public API lists named nodes only).
    nodes = model._graph.nodes
    index = {id(node): position for position, node in enumerate(nodes)}
    for position, node in enumerate(nodes):
        for parent in node.inputs:
            children.setdefault(index[id(parent)], []).append(position)
    seen = {index[id(model[name])] for name in changed}
    stack = list(seen)
    while stack:
        for child in children.get(stack.pop(), []):
            if child not in seen:
                seen.add(child)
                stack.append(child)
    return len(seen)


def free_cores() -> tuple[int, float]:
    cores = os.cpu_count() or 1
    load = os.getloadavg()[0]
    return max(1, cores - math.ceil(load)), load


def _median(times: list[float]) -> float:
    return statistics.median(times)


def _spread(times: list[float]) -> str:
    return f"{seconds(_median(times))} ({seconds(min(times))} - {seconds(max(times))})"


def run(count: int = 10_000, solved_count: int = 10_000, rebuild_sample: int = 500,
        repetitions: int = 3, workers: int | None = None) -> dict:
    import logging

    import dask
    import distributed

    # Closing a cluster logs every worker's goodbye.
    logging.getLogger("distributed").setLevel(logging.ERROR)
    free, load = free_cores()
    if workers is None:
        # The machine is shared: never more than 8, and no more than what
        # the load leaves free.
        workers = max(2, min(8, free))
    result: dict = {"workers": workers, "cores": os.cpu_count(), "free": free, "load": load,
                    "mismatches": 0, "cases": {}}
    warm = build()

    def start(executor) -> None:
        # Every worker started, the package imported.
        warm.sweep(scenarios(4 * workers, False), summary=summary(False), executor=executor, batch_size=1)

    # The pool first: a Dask cluster leaves MALLOC_TRIM_THRESHOLD_ in this
    # process's environment, which a fork server started later would pass on.
    pool = concurrent.futures.ProcessPoolExecutor(workers, mp_context=multiprocessing.get_context("forkserver"))
    start(pool)
    clusters, clients, executors = [], [], {"pool": pool}
    try:
        # Dask's nanny starts its workers with MALLOC_TRIM_THRESHOLD_=65536,
        # which also fixes glibc's mmap threshold at 128 KiB: every block
        # the core allocates for a computation's results then comes fresh
        # from the system. Measured as it comes and without that variable.
        defaults = dict(dask.config.get("distributed.nanny.pre-spawn-environ"))
        untrimmed = {key: value for key, value in defaults.items() if key != "MALLOC_TRIM_THRESHOLD_"}
        # Untrimmed first: the default cluster's variable, once in this
        # process's environment, would reach the other cluster's workers.
        os.environ.pop("MALLOC_TRIM_THRESHOLD_", None)
        for name, environ in (("dask untrimmed", untrimmed), ("dask", defaults)):
            with dask.config.set({"distributed.nanny.pre-spawn-environ": environ}):
                cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                                   dashboard_address=":0", silence_logs=logging.ERROR)
            clusters.append(cluster)
            clients.append(distributed.Client(cluster))
            executors[name] = clients[-1].get_executor()
            start(executors[name])
            result[f"{name} trim settings"] = sorted(set(map(str, clients[-1].run(
                lambda: os.environ.get("MALLOC_TRIM_THRESHOLD_")).values())))
        for solved, scenario_count in ((False, count), (True, solved_count)):
            result["cases"]["solved" if solved else "computed"] = _case(
                solved, scenario_count, rebuild_sample, repetitions, executors, result)
    finally:
        for client in clients:
            client.close()
        for cluster in clusters:
            cluster.close()
        pool.shutdown()
    return result


def _case(solved: bool, count: int, rebuild_sample: int, repetitions: int, executors: dict,
          result: dict) -> dict:
    model = build(solved=solved)
    rows = scenarios(count, solved)
    wanted = summary(solved)
    sample = rows.iloc[:rebuild_sample]
    case: dict = {"scenarios": count, "nodes": len(model), "cone": cone_size(model, list(rows.columns)),
                  "here": [], "rebuild": [], "hand": [], **{name: [] for name in executors}}
    reference = None
    for repetition in range(repetitions):
        model = build(solved=solved, tag=repetition + 1)
        model.compute(outputs(solved))
        began = time.perf_counter()
        here = model.sweep(rows, summary=wanted)
        case["here"].append(time.perf_counter() - began)
        for name, executor in executors.items():
            began = time.perf_counter()
            there = model.sweep(rows, summary=wanted, executor=executor)
            case[name].append(time.perf_counter() - began)
            if not there.equals(here):
                result["mismatches"] += 1
        began = time.perf_counter()
        hand_loop(model, sample, solved)
        case["hand"].append((time.perf_counter() - began) / len(sample))
        began = time.perf_counter()
        rebuilt = rebuild_values(sample, solved)
        case["rebuild"].append((time.perf_counter() - began) / len(sample))
        swept = here.iloc[:rebuild_sample, :-1].to_numpy()
        if rebuilt.tobytes() != swept.tobytes():
            result["mismatches"] += 1
        reference = here
    assert reference is not None
    case["failed"] = int(reference["error"].notna().sum())
    return case


def markdown(result: dict) -> list[str]:
    workers = result["workers"]
    lines = [f"## Scenario sweeps ({workers} workers; {result['cores']} cores, about {result['free']} "
             f"free at the start, load average {result['load']:.1f})", ""]
    rows = []
    for name, case in result["cases"].items():
        count = case["scenarios"]
        here = _median(case["here"])
        per = here / count
        rebuild_ratio = _median(case["rebuild"]) / per
        pool_speedup = here / _median(case["pool"])
        label = f"{name}: {count:,} scenarios, {case['nodes']:,} nodes, 3 inputs reaching {case['cone']:,}"
        rows.append([label, "one process", _spread(case["here"]), f"{seconds(per)} / scenario", "", ""])
        # The target is the computed model's; a solved model's figure shows
        # what the solve itself costs in every scenario.
        target, verdict = ((f"≥ {COMPUTE_TARGET:.0f}×", "met" if rebuild_ratio >= COMPUTE_TARGET else "missed")
                           if name == "computed" else ("", ""))
        rows.append(["", "rebuild per scenario", f"{seconds(_median(case['rebuild']))} / scenario",
                     f"one process {rebuild_ratio:.1f}× faster", target, verdict])
        rows.append(["", "hand loop of what_if", f"{seconds(_median(case['hand']))} / scenario",
                     f"{_median(case['hand']) / per:.2f}× the sweep's time", "", ""])
        rows.append(["", f"process pool, {workers}", _spread(case["pool"]), f"{pool_speedup:.1f}× speed-up",
                     f"≥ {SCALING_TARGET * workers:.1f}×",
                     "met" if pool_speedup >= SCALING_TARGET * workers else "missed"])
        for key, title in (("dask", "Dask local cluster"),
                           ("dask untrimmed", "Dask, nanny without MALLOC_TRIM_THRESHOLD_")):
            speedup = here / _median(case[key])
            overhead = (_median(case[key]) * workers - here) / count
            rows.append(["", f"{title}, {workers}", _spread(case[key]),
                         f"{speedup:.1f}× speed-up; {seconds(overhead)} overhead / scenario",
                         f"≥ {SCALING_TARGET * workers:.1f}×",
                         "met" if speedup >= SCALING_TARGET * workers else "missed"])
    lines += [table(["model", "run", "time", "figure", "target", "verdict"], rows), ""]
    lines.append(
        "Wall times of the whole sweep call (checking the scenarios, running them, the wide table of each "
        "output's last and summed value), medians of interleaved repetitions with min - max. Rebuilding: "
        "building the model through the front end with the scenario's inputs, computing or solving the "
        "outputs and reducing them, per scenario, on a sample; its values equal the sweep's bit for bit. "
        "Pool and Dask include sending the model as JSON, rebuilding it once per worker, batching and "
        "assembling, not starting the workers. Dask's overhead per scenario is its worker-time beyond the "
        "one-process sweep's: (wall time × workers − one-process time) / scenarios. Dask's nanny starts "
        "workers with MALLOC_TRIM_THRESHOLD_=65536, which also pins glibc's mmap threshold at 128 KiB, so "
        "the block the core allocates for each computation's results is mapped and unmapped in every "
        "scenario; the second Dask row starts its workers without that variable "
        "(`distributed.nanny.pre-spawn-environ`; the workers' MALLOC_TRIM_THRESHOLD_ read "
        f"{result.get('dask trim settings')} and {result.get('dask untrimmed trim settings')}). A "
        "`LocalCluster` also leaves the variable in the environment of the process that started it, for "
        "process pools started after it to inherit: the pool here runs first. Solved "
        "scenarios solve the revolver each (the rate reaches its constraint). Values that differed from "
        f"the one-process sweep's: {result['mismatches']}.")
    lines.append("")
    return lines


def verdicts(result: dict) -> list[tuple[str, bool]]:
    workers = result["workers"]
    found = [("sweep values equal the rebuilt models' and every executor's", result["mismatches"] == 0)]
    for name, case in result["cases"].items():
        here = _median(case["here"])
        if name == "computed":
            found.append((f"{name} sweep ≥ {COMPUTE_TARGET:.0f}× rebuilding per scenario",
                          _median(case["rebuild"]) * case["scenarios"] / here >= COMPUTE_TARGET))
        found.append((f"{name} sweep on {workers} processes ≥ {SCALING_TARGET} × workers",
                      here / _median(case["pool"]) >= SCALING_TARGET * workers))
    return found


if __name__ == "__main__":
    outcome = run()
    print("\n".join(markdown(outcome)))
