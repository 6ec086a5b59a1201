"""One solve sent Ctrl-C, in a child process of its own: the measurement
behind the Ctrl-C latency tables of the blocks and solve_interrupt sections.

The child builds a model of a family module (tranches, rollforward: each has
generate(V, T) and build(graph, model)), prints when the solve began, and is
sent SIGINT `delay` seconds after; it prints when the solve finished or
KeyboardInterrupt arrived, and optionally when a call that changes the model
returned after it (that call waits for a worker still inside a
factorisation).
"""

from __future__ import annotations

import signal
import subprocess
import sys
import time
from pathlib import Path

BENCHMARKS = Path(__file__).resolve().parents[1]

_CHILD = """
import signal, sys, time
# A benchmark started in the background inherits SIGINT ignored; the child
# answers it as an interactive session would.
signal.signal(signal.SIGINT, signal.default_int_handler)
sys.path.insert(0, {here!r})
from tuvex_finance import _core
from sections import {module} as family
graph = _core._ComputationGraph()
family.build(graph, family.generate({v}, {t}))
print("solving", time.monotonic(), flush=True)
try:
    graph.{method}()
    print("finished", time.monotonic(), flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
    if {change_after}:
        graph.add_constant_node([1.0], "after", None, None)
        print("changed", time.monotonic(), flush=True)
"""


def interrupted_solve(module: str, v: int, t: int, method: str, delay: float, *,
                      change_after: bool = False, timeout: float = 300) -> dict[str, float]:
    """Seconds from the signal to each event the child printed after it:
    "finished" or "interrupted", and "changed" with `change_after`."""
    code = _CHILD.format(here=str(BENCHMARKS), module=module, v=v, t=t, method=method,
                         change_after=change_after)
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True,
                             cwd="/")
    try:
        child.stdout.readline()
        time.sleep(delay)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=timeout)
    finally:
        child.kill()
    stamps = (line.split()[:2] for line in out.splitlines() if line)
    return {word: float(stamp) - sent for word, stamp in stamps}
