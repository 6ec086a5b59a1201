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

import pytest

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


# Coupled balances whose whole-problem solve spends most of its time in
# sparse factorisations, which have no check inside: V tranches over T
# months, each paying interest on its average balance and sweeping a share
# of the cash left after all interest. The child times one uninterrupted
# solve, starts the same solve again and reports; the parent interrupts it
# a third of the way in. Right after KeyboardInterrupt the model is changed
# at once (or dropped), while the interrupted solve may still be finishing
# the factorisation it was in.
COUPLED = """
import sys, time
from tuvex_finance import _core
then = sys.argv[1]
V, T = 50, 600
g = _core._ComputationGraph()
two = g.add_constant_node([2.0], "two", None, None)
closing = [g.add_solver_variable(f"closing_{i}") for i in range(V)]
openings, total = [], None
for i, balance in enumerate(closing):
    start = g.add_constant_node([5.0 + i], f"start_{i}", None, None)
    opening = g.add_formula_previous_value(balance, start, 1, f"opening_{i}")
    both = g.add_binary_formula("add", [opening, balance], f"both_{i}")
    average = g.add_binary_formula("divide", [both, two], f"average_{i}")
    rate = g.add_constant_node([0.002 + 0.0001 * i], f"rate_{i}", None, None)
    interest = g.add_binary_formula("multiply", [rate, average], f"interest_{i}")
    total = interest if total is None else g.add_binary_formula("add", [total, interest], "total")
    openings.append(opening)
cash = g.add_constant_node([0.009 * V * 20.0] * T, "cash", None, None)
available = g.add_binary_formula("subtract", [cash, total], "available")
for i, balance in enumerate(closing):
    share = g.add_constant_node([1.0 / V], f"share_{i}", None, None)
    sweep = g.add_binary_formula("multiply", [share, available], f"sweep_{i}")
    schedule = g.add_binary_formula("subtract", [openings[i], sweep], f"schedule_{i}")
    g.must_equal(balance, schedule, f"balance_{i}")
count, order = g.node_count(), g.topological_order()
before = g.solve()
expected = [list(before.get_value(c)) for c in closing]
began = time.monotonic()
g.solve_whole_problem()
print("uninterrupted", time.monotonic() - began, flush=True)
print("solving", time.monotonic(), flush=True)
try:
    g.solve_whole_problem()
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
if then == "drop":
    del g
    print("dropped", flush=True)
    sys.exit(0)
print("unchanged" if g.node_count() == count and g.topological_order() == order else "changed")
after = g.solve()
print("same" if [list(after.get_value(c)) for c in closing] == expected else "different")
g.add_constant_node([1.0], "added", None, None)
print("then", g.node_count() == count + 1)
"""


@pytest.mark.parametrize("then", ["use", "drop"])
def test_sigint_inside_a_long_factorisation_returns_before_the_solve_and_leaves_the_model_usable(
        tmp_path, then):
    child = subprocess.Popen([sys.executable, "-c", COUPLED, then], cwd=tmp_path, text=True,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        uninterrupted = float(child.stdout.readline().split()[1])
        began = float(child.stdout.readline().split()[1])
        time.sleep(uninterrupted / 3)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=300)
    finally:
        child.kill()
    lines = out.splitlines()
    assert child.returncode == 0, out + err
    assert lines[0].startswith("interrupted "), out + err
    # Well before the solve would have ended: it had two thirds still to go.
    assert float(lines[0].split()[1]) - began < 0.9 * uninterrupted, out
    if then == "drop":
        assert lines[1:] == ["dropped"]
    else:
        assert lines[1:] == ["unchanged", "same", "then True"], out + err
    assert "[TUVEX DEBUG]" not in err and "FATAL" not in err
