"""Runs the native benchmark programs (built by scripts/run-benchmarks.sh with
-DTUVEX_BUILD_BENCHMARKS=ON) and reads what they print.

engine_bench reads the layered model from the file that models/layered.py
writes (layout_path makes it, once per size and run) and prints one JSON
object per line. solver_bench prints text, read
with the patterns below (a line it adds or rewords is left out of the
report), or one JSON object per solve with the keys of the records built
here (V, T, solve_seconds, iterations, eval_g_seconds, eval_g_calls,
jacobian_seconds, jacobian_calls, fast_jacobian_seconds,
reference_jacobian_seconds, jacobian_ratio, jacobian_identical).
"""

from __future__ import annotations

import atexit
import json
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

from models import layered

_layouts: dict[int, Path] = {}


def layout_path(nodes: int) -> Path:
    """The layered model of `nodes` nodes written for engine_bench, in a
    directory removed when the process ends."""
    if nodes not in _layouts:
        if not _layouts:
            directory = Path(tempfile.mkdtemp(prefix="layered-"))
            atexit.register(shutil.rmtree, directory, True)
        else:
            directory = next(iter(_layouts.values())).parent
        path = directory / f"layered-{nodes}.bin"
        layered.write_layout(layered.LayeredModel.for_nodes(nodes), path)
        _layouts[nodes] = path
    return _layouts[nodes]


def run_engine_bench(binary: Path, nodes: int) -> list[dict]:
    result = subprocess.run([str(binary), str(layout_path(nodes))], capture_output=True, text=True,
                            check=True)
    records = []
    for line in result.stdout.splitlines():
        line = line.strip()
        if line.startswith("{"):
            records.append(json.loads(line))
    return records


_HEADER = re.compile(r"^V=(\d+) T=(\d+)")
_SOLVE = re.compile(r"solve: ([\d.]+) s, (\d+) Ipopt iterations")
_CALLBACKS = re.compile(
    r"in eval_jac_g: ([\d.]+) s over (\d+) calls; in eval_g: ([\d.]+) s over (\d+) calls")
_JACOBIAN = re.compile(
    r"one Jacobian: (?:column by column|grouped) ([\d.]+) s, entry by entry ([\d.]+) s, ratio (\d+)x, (.+)$")


def run_solver_bench(binary: Path, sizes: list[tuple[int, int]]) -> list[dict]:
    arguments = [str(binary)] + [str(number) for size in sizes for number in size]
    result = subprocess.run(arguments, capture_output=True, text=True, check=True)
    records: list[dict] = []
    for line in result.stdout.splitlines():
        line = line.strip()
        if line.startswith("{"):
            records.append(json.loads(line))
        elif header := _HEADER.match(line):
            records.append({"V": int(header[1]), "T": int(header[2])})
            if ":" in line and "n=m" not in line:
                records[-1]["error"] = line.split(":", 1)[1].strip()
        elif not records:
            continue
        elif solve := _SOLVE.search(line):
            records[-1].update(solve_seconds=float(solve[1]), iterations=int(solve[2]))
        elif callbacks := _CALLBACKS.search(line):
            records[-1].update(jacobian_seconds=float(callbacks[1]), jacobian_calls=int(callbacks[2]),
                               eval_g_seconds=float(callbacks[3]), eval_g_calls=int(callbacks[4]))
        elif jacobian := _JACOBIAN.search(line):
            records[-1].update(fast_jacobian_seconds=float(jacobian[1]),
                               reference_jacobian_seconds=float(jacobian[2]),
                               jacobian_ratio=float(jacobian[3]),
                               jacobian_identical=jacobian[4].startswith("identical"))
    return records
