"""Ctrl-C stops a long solve with KeyboardInterrupt, leaving the graph as
it was, and prints no solver diagnostic; other threads run meanwhile.

No latency bound: on a loaded machine any bound fails now and then. The
test runs the same solve twice side by side, interrupts one, and checks
that the interrupt arrived while the other, uninterrupted, was still far
from done."""

import os
import signal
import subprocess
import sys
import time

# A solve that never ends by itself within the test: Ipopt searches for a
# point where x * x = -1, through a long chain of formulas that makes every
# evaluation slow. A heartbeat thread counts its turns during the solve.
LONG_SOLVE = """
import sys, threading, time
from tuvex_finance import _core
g = _core._ComputationGraph()
x = g.add_solver_variable("x")
zero = g.add_constant_node([0.0], "zero", None, None)
node = g.add_binary_formula("multiply", [x, x], "square")
for i in range(1_500_000):
    node = g.add_binary_formula("add", [node, zero], "step")
g.must_equal(node, g.add_constant_node([-1.0, -1.0], "minus_one", None, None), "impossible")
count, order = g.node_count(), g.topological_order()
beats = 0
solving = True
def heartbeat():
    global beats
    while solving:
        beats += 1
        time.sleep(0.005)
threading.Thread(target=heartbeat, daemon=True).start()
print("solving", time.monotonic(), flush=True)
try:
    g.solve()
    print("finished")
except KeyboardInterrupt:
    print("interrupted", time.monotonic())
except ValueError as error:
    print("failed", error)
solving = False
print("beats", beats)
print("unchanged" if g.node_count() == count and g.topological_order() == order else "changed")
# Still usable after the interrupt.
small = _core._ComputationGraph()
y = small.add_solver_variable("y")
small.must_equal(y, small.add_constant_node([3.0], "three", None, None), "three")
print("then", small.solve().get_value(y))
"""


def start(tmp_path):
    child = subprocess.Popen([sys.executable, "-c", LONG_SOLVE], cwd=tmp_path, text=True,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    line = child.stdout.readline()
    assert line.startswith("solving "), line
    return child, float(line.split()[1])


def test_sigint_during_a_solve_raises_keyboard_interrupt_well_before_the_solve_would_end(tmp_path):
    interrupted, began = start(tmp_path)
    uninterrupted, _ = start(tmp_path)
    try:
        time.sleep(1.0)
        assert interrupted.poll() is None, "the solve ended before the interrupt"
        interrupted.send_signal(signal.SIGINT)
        out, err = interrupted.communicate(timeout=120)
        lines = out.splitlines()
        assert lines[0].startswith("interrupted "), out + err
        took = float(lines[0].split()[1]) - began
        # The same solve, not interrupted, runs on for at least twice as long.
        deadline = time.monotonic() + 2 * took + 1.0
        while time.monotonic() < deadline and uninterrupted.poll() is None:
            time.sleep(0.05)
        assert uninterrupted.poll() is None, "the uninterrupted solve ended as early"
    finally:
        interrupted.kill()
        uninterrupted.kill()
        uninterrupted.communicate()
    assert int(lines[1].split()[1]) > 0, "no other thread ran during the solve"
    assert lines[2] == "unchanged"
    assert lines[3].startswith("then [3.0") or lines[3].startswith("then [2.99999")
    assert "[TUVEX DEBUG]" not in err and "FATAL" not in err
