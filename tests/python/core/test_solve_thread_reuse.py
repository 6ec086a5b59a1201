"""The worker threads that run solves are kept between solves: reused from
several Python threads, in a forked child, and after an interrupt, every
solve still gives its own answer."""

import subprocess
import sys
import threading

from tuvex_finance import _core


def constant_model(value: float, periods: int = 3) -> tuple[_core._ComputationGraph, int]:
    """A variable fixed by one constraint: z = value + 0 * z(t-1)."""
    graph = _core._ComputationGraph()
    z = graph.add_solver_variable("z")
    start = graph.add_constant_node([0.0], "start", None, None)
    opening = graph.add_formula_previous_value(z, start, 1, "opening")
    zero = graph.add_constant_node([0.0] * periods, "zero", None, None)
    rolled = graph.add_binary_formula("multiply", [opening, zero], "rolled")
    target = graph.add_binary_formula(
        "add", [rolled, graph.add_constant_node([value] * periods, "value", None, None)], "target")
    graph.must_equal(z, target, "fixed")
    return graph, z


def impossible_model(steps: int, periods: int) -> _core._ComputationGraph:
    """x * x = -1 behind a chain of `steps` additions: a solve that fails,
    slowly (every evaluation walks the chain)."""
    graph = _core._ComputationGraph()
    x = graph.add_solver_variable("x")
    node = graph.add_binary_formula("multiply", [x, x], "square")
    zero = graph.add_constant_node([0.0], "zero", None, None)
    for _ in range(steps):
        node = graph.add_binary_formula("add", [node, zero], "step")
    graph.must_equal(node, graph.add_constant_node([-1.0] * periods, "minus_one", None, None),
                     "impossible")
    return graph


def test_sequential_and_simultaneous_solves_from_several_threads_each_get_their_own_answer():
    failures: list[str] = []

    def solve_many(value: float) -> None:
        graph, z = constant_model(value)
        for _ in range(200):
            got = graph.solve().get_value(z)
            if got != [value] * 3:
                failures.append(f"{value}: {got}")
                return

    threads = [threading.Thread(target=solve_many, args=(float(k),)) for k in range(1, 7)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    # Afterwards, one at a time on the threads kept parked.
    for k in range(1, 7):
        result: list[list[float]] = []
        graph, z = constant_model(10.0 * k)
        thread = threading.Thread(target=lambda: result.append(graph.solve().get_value(z)))
        thread.start()
        thread.join()
        assert result == [[10.0 * k] * 3]


# Solves one after another in a fresh process: the worker that ran one
# solve is free again by the time the caller sees the answer, so the next
# solve takes it and the loop starts no thread after the first solve's.
BACK_TO_BACK = """
import os, sys
sys.path.insert(0, {here!r})
from test_solve_thread_reuse import constant_model

def threads():
    return set(os.listdir("/proc/self/task"))

graph, z = constant_model(5.0)
before = threads()
assert graph.solve().get_value(z) == [5.0] * 3
first = threads()
seen = set(first)
for _ in range(200):
    assert graph.solve().get_value(z) == [5.0] * 3
    seen |= threads()
print(len(first - before), len(seen - first), flush=True)
"""


def test_solves_one_after_another_run_on_one_worker(tmp_path):
    here = str(__import__("pathlib").Path(__file__).parent)
    done = subprocess.run([sys.executable, "-c", BACK_TO_BACK.format(here=here)], cwd=tmp_path,
                          text=True, capture_output=True, timeout=600)
    # One thread started by the first solve, none by the 200 after it.
    assert done.stdout.split() == ["1", "0"], done.stdout + done.stderr


# The parent solves first (its worker is parked when it forks), then forks
# again while another thread's solve is running: a child holds none of the
# parent's workers and must start its own.
FORKING = """
import os, sys, threading
sys.path.insert(0, {here!r})
from test_solve_thread_reuse import constant_model, impossible_model

def child_solves(value):
    pid = os.fork()
    if pid == 0:
        graph, z = constant_model(value)
        ok = all(graph.solve().get_value(z) == [value] * 3 for _ in range(20))
        os._exit(0 if ok else 3)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)

graph, z = constant_model(1.0)
print("parent", graph.solve().get_value(z), flush=True)
print("after a parked worker", child_solves(2.0), flush=True)

busy = impossible_model(20_000, 50)
started = threading.Event()
def long_solve():
    started.set()
    try:
        busy.solve()
    except Exception:
        pass
worker = threading.Thread(target=long_solve)
worker.start()
started.wait()
print("during a busy worker", child_solves(3.0), flush=True)
worker.join()
print("parent again", graph.solve().get_value(z), flush=True)
"""


def test_a_forked_child_solves_on_workers_of_its_own(tmp_path):
    here = str(__import__("pathlib").Path(__file__).parent)
    done = subprocess.run([sys.executable, "-c", FORKING.format(here=here)], cwd=tmp_path,
                          text=True, capture_output=True, timeout=600)
    assert done.stdout.splitlines() == [
        "parent [1.0, 1.0, 1.0]", "after a parked worker 0", "during a busy worker 0",
        "parent again [1.0, 1.0, 1.0]"], done.stdout + done.stderr


# Interrupted, then solved again and again: each later solve runs on a kept
# worker (or the interrupted one, once it stopped) and gives its answer; the
# interrupted graph can be changed and solved once more.
INTERRUPTED = """
import os, signal, sys, threading, time
sys.path.insert(0, {here!r})
from test_solve_thread_reuse import constant_model, impossible_model

g = impossible_model(1_500_000, 2)
small, z = constant_model(4.0)
print("before", small.solve().get_value(z), flush=True)
for round in range(3):
    timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        g.solve()
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    except ValueError:
        print("failed", flush=True)
    timer.join()
    print("then", all(small.solve().get_value(z) == [4.0] * 3 for _ in range(50)), flush=True)
g.add_constant_node([1.0], "after", None, None)
print("changed", g.node_count(), flush=True)
"""


def test_solves_after_interrupts_give_their_answers(tmp_path):
    here = str(__import__("pathlib").Path(__file__).parent)
    done = subprocess.run([sys.executable, "-c", INTERRUPTED.format(here=here)], cwd=tmp_path,
                          text=True, capture_output=True, timeout=600)
    lines = done.stdout.splitlines()
    assert lines[:7] == ["before [4.0, 4.0, 4.0]"] + ["interrupted", "then True"] * 3, \
        done.stdout + done.stderr
    assert lines[7].startswith("changed "), done.stdout + done.stderr
