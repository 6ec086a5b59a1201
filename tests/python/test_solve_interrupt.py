"""Ctrl-C stops a long solve at once with KeyboardInterrupt, leaving the
graph as it was, and prints no solver diagnostic."""

import os
import signal
import subprocess
import sys
import time

# A solve of several seconds: Ipopt searches for a point where x * x = -1,
# through a long chain of formulas that makes every evaluation slow.
LONG_SOLVE = """
import sys, time
from tuvex_finance import _core
g = _core._ComputationGraph()
x = g.add_solver_variable("x")
zero = g.add_constant_node([0.0], "zero", None, None)
node = g.add_binary_formula("multiply", [x, x], "square")
for i in range(1_500_000):
    node = g.add_binary_formula("add", [node, zero], "step")
g.must_equal(node, g.add_constant_node([-1.0, -1.0], "minus_one", None, None), "impossible")
count, order = g.node_count(), g.topological_order()
print("solving", flush=True)
try:
    g.solve()
    print("finished")
except KeyboardInterrupt:
    print("interrupted", time.monotonic())
except ValueError as error:
    print("failed", error)
print("unchanged" if g.node_count() == count and g.topological_order() == order else "changed")
# Still usable after the interrupt.
small = _core._ComputationGraph()
y = small.add_solver_variable("y")
small.must_equal(y, small.add_constant_node([3.0], "three", None, None), "three")
print("then", small.solve().get_value(y))
"""


# Under the sanitizers everything runs several times slower; what matters
# there is that the interrupt lands safely wherever it falls.
LATENCY = 5.0 if os.environ.get("TUVEX_SANITIZED") else 0.5


def test_sigint_during_a_solve_raises_keyboard_interrupt_within_half_a_second(tmp_path):
    child = subprocess.Popen([sys.executable, "-c", LONG_SOLVE], cwd=tmp_path, text=True,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert child.stdout.readline() == "solving\n"
        time.sleep(1.0)
        assert child.poll() is None, "the solve ended before the interrupt"
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    lines = out.splitlines()
    assert lines[0].startswith("interrupted "), out + err
    assert float(lines[0].split()[1]) - sent < LATENCY
    assert lines[1] == "unchanged"
    assert lines[2].startswith("then [3.0") or lines[2].startswith("then [2.99999")
    assert "[TUVEX DEBUG]" not in err and "FATAL" not in err
