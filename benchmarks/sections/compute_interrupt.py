"""What the compute's interrupt check costs: the native engine with and
without the check (benchmarks/native/compute_interrupt_bench.cpp, which
states its model), and the interpreter's pending-signal test that the
binding's check runs, timed here through ctypes against a ctypes call of a
function that does nothing comparable (Py_IsInitialized), so that the
difference is the test's own cost.

The check is asked between plan steps once some 16 thousand result values
(a step's own overhead counting as 32) were written since the last ask, so
its cost per plan step is its cost per ask times asks per step.
"""

from __future__ import annotations

import ctypes
import json
import statistics
import subprocess
import time
from pathlib import Path

CALLS = 2_000_000
ROUNDS = 9


def _per_call(function) -> float:
    began = time.perf_counter()
    for _ in range(CALLS):
        function()
    return (time.perf_counter() - began) / CALLS


def signal_test_seconds() -> tuple[float, float, float]:
    """Median, lowest and highest cost of one PyErr_CheckSignals beyond a
    trivial ctypes call, over interleaved rounds."""
    check = ctypes.pythonapi.PyErr_CheckSignals
    check.restype = ctypes.c_int
    baseline = ctypes.pythonapi.Py_IsInitialized
    baseline.restype = ctypes.c_int
    differences = []
    for _ in range(ROUNDS):
        differences.append(_per_call(check) - _per_call(baseline))
    return statistics.median(differences), min(differences), max(differences)


def run(binary: Path | None, nodes: int = 1_000_000, repetitions: int = 9) -> dict:
    records = []
    if binary is not None:
        output = subprocess.run([str(binary), str(nodes), str(repetitions)], capture_output=True,
                                text=True, check=True).stdout
        records = [json.loads(line) for line in output.splitlines() if line.startswith("{")]
    return {"native": records, "signal_test": signal_test_seconds()}


def markdown(result: dict) -> list[str]:
    median, lowest, highest = result["signal_test"]
    lines = ["## Interrupt check of the compute", "",
             f"One pending-signal test (PyErr_CheckSignals, beyond a trivial ctypes call): "
             f"{median * 1e9:.1f} ns (spread {lowest * 1e9:.1f} to {highest * 1e9:.1f}, "
             f"{ROUNDS} rounds of {CALLS:,} calls).", ""]
    if not result["native"]:
        return lines + ["compute_interrupt_bench not built: native rows n/a."]
    lines += ["| chain | plan steps | asks | without check, s | with check, s | change | "
              "check per plan step (signal test), ns |",
              "|---|---|---|---|---|---|---|"]
    for record in result["native"]:
        plain, checked = record["plain"], record["checked"]
        per_step = median * record["checks"] / record["steps"]
        lines.append(
            f"| {record['nodes']:,} nodes x {record['periods']} periods | {record['steps']:,} | "
            f"{record['checks']:,} | {plain[0]:.4f} ({plain[1]:.4f}-{plain[2]:.4f}) | "
            f"{checked[0]:.4f} ({checked[1]:.4f}-{checked[2]:.4f}) | "
            f"{(checked[0] / plain[0] - 1) * 100:+.1f}% | {per_step * 1e9:.3f} |")
    lines += ["", f"Medians of {result['native'][0]['repetitions']} interleaved repetitions "
                  "(lowest-highest in brackets)."]
    return lines
