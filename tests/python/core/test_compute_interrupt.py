"""Ctrl-C stops a long first computation with KeyboardInterrupt, well before
the computation would have ended, and leaves the ledger (and so the model)
as it was: the next computation gives the uninterrupted results. A model
with a solver variable is solved instead, and the computation of what the
variable does not reach stops the same way."""

import subprocess
import sys

import pytest

# A chain of N additions over P periods, built with the core directly or
# through the model (given a solver variable beside the chain in "solve"
# mode, so that computing it is a solve). The child times the first
# computation of the chain's first eighth, on memory the process has not
# used yet, as the whole chain's first computation runs: that costs at least
# eight times as much. It then starts computing the whole chain
# for the first time, with a timer that sends the process SIGINT (what
# Ctrl-C sends) half an eighth later: the kernel's timer, so that the
# moment does not depend on when another process gets to run. The child
# reports how long the interrupted call took and the line that called the
# core when the interrupt arrived.
CHILD = """
import os, signal, sys, time, traceback
import numpy as np
import tuvex_finance as tf
from tuvex_finance import _core

mode, N, P = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])

def timed(work):
    began = time.monotonic()
    work()
    return time.monotonic() - began

if mode == "core":
    graph = _core._ComputationGraph()
    one = graph.add_constant_node([1.0] * P, "one", None, None)
    chain = [one]
    for _ in range(N):
        chain.append(graph.add_binary_formula("add", [chain[-1], one], "step"))
    eighth = timed(lambda: graph.compute([chain[N // 8]], _core._Ledger(), None))
    # The constant is already known; it must stay so, and nothing else.
    ledger = _core._Ledger()
    graph.compute([one], ledger, None)
    def compute(target=chain[-1]):
        graph.compute([target], ledger, None)
        return ledger.get_value(target)
    def state():
        return [i for i in range(len(chain)) if ledger.get_value(i) is not None]
    check = lambda: (compute(chain[N // 8]), N // 8 + 1.0)
else:
    model = tf.Model(periods=P)
    node = one = model.input("one", 1.0)
    for i in range(N):
        node = node + one
        if i == N // 8:
            model.formula("eighth", node)
    model.formula("last", node)
    model.validate()  # names the anonymous formulas, which the timing leaves out
    eighth = timed(lambda: model.value("eighth"))
    model.set_input("one", 1.0)  # the chain is to be computed again
    if mode == "solve":
        model.equal(model.variable("v"), one, name="v is one")
    def compute():
        return model.value("last")
    def state():
        # Once solved, every computation is a solve of the whole model.
        return (repr(model), model.names) + (() if mode == "solve" else (model.value("one").tolist(),))
    check = lambda: (model.value("eighth"), N // 8 + 2.0)

before = state()
print("eighth", eighth, flush=True)
def send_ctrl_c(*_):
    os.kill(os.getpid(), signal.SIGINT)  # KeyboardInterrupt rises from here
signal.signal(signal.SIGALRM, send_ctrl_c)
started = time.monotonic()
signal.setitimer(signal.ITIMER_REAL, eighth / 2)
try:
    compute()
    print("finished", flush=True)
except KeyboardInterrupt as interrupt:
    elapsed = time.monotonic() - started
    print("interrupted", elapsed, flush=True)
    frames = [frame for frame in traceback.extract_tb(interrupt.__traceback__) if frame.name != "send_ctrl_c"]
    print("at", frames[-1].line, flush=True)
print("unchanged", state() == before, flush=True)
# Usable afterwards, with the uninterrupted results (of the first eighth,
# to keep the memory small outside "solve" mode).
value, expected = check()
value = np.asarray(value)
print("then", len(value) == P and bool(np.all(value == expected)), flush=True)
"""


# Sizes whose computation is mostly evaluation, not planning (which runs
# before the first check); the model with a variable is solved whole on the
# final check, so it is kept narrower, and longer, so that its eighth stays
# long beside the few milliseconds a solve's caller takes to see a signal.
@pytest.mark.parametrize("mode, nodes, periods", [("core", 100_000, 1200), ("model", 100_000, 1200),
                                                  ("solve", 50_000, 2400)])
def test_sigint_during_a_first_compute_stops_it_and_leaves_the_ledger_as_it_was(tmp_path, mode, nodes,
                                                                                periods):
    script = tmp_path / "child.py"  # a file, so that tracebacks show its lines
    script.write_text(CHILD)
    # On a loaded machine the timing of the first eighth can come out long
    # enough for the whole computation to end before the signal arrives
    # (the child then finishes, or the signal lands in Python after the
    # call): that child proves nothing either way, so it is run again (a
    # few times at most).
    core_calls = ("graph.compute(", "graph.solve(", "core.compute(", "core.solve(", "core.solve_profile(")
    for _ in range(3):
        done = subprocess.run([sys.executable, str(script), mode, str(nodes), str(periods)], cwd=tmp_path,
                              text=True, capture_output=True, timeout=600)
        out, err = done.stdout, done.stderr
        at = [line for line in out.splitlines() if line.startswith("at ")]
        came_late = "\nfinished\n" in out or (at and not any(call in at[0] for call in core_calls))
        if not came_late:
            break
    lines = out.splitlines()
    assert lines[0].startswith("eighth "), out + err
    eighth = float(lines.pop(0).split()[1])
    assert lines[0].startswith("interrupted "), out + err
    # Before the whole computation (at least eight eighths) would end.
    assert float(lines[0].split()[1]) < 8 * eighth
    # Inside the core's computation, not in Python before or after it.
    assert any(call in lines[1] for call in core_calls), lines[1]
    assert lines[2:] == ["unchanged True", "then True"], out + err
