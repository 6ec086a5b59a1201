"""Ctrl-C stops a long first computation with KeyboardInterrupt, well before
the computation would have ended, and leaves the ledger (and so the model)
as it was: the next computation gives the uninterrupted results."""

import signal
import subprocess
import sys
import time

import pytest

# A chain of N additions over P periods, built with the core directly or
# through the model, computed for the first time in a fresh process: once
# to the end, timed, and once interrupted by the parent.
CHILD = """
import sys, time
import numpy as np
import tuvex_finance as tf
from tuvex_finance import _core

mode, N, P, run = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]

if mode == "core":
    graph = _core._ComputationGraph()
    one = graph.add_constant_node([1.0] * P, "one", None, None)
    chain = [one]
    for _ in range(N):
        chain.append(graph.add_binary_formula("add", [chain[-1], one], "step"))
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
    model.value("one")  # names the anonymous formulas, which the timing leaves out
    def compute():
        return model.value("last")
    def state():
        return (repr(model), model.names, model.value("one").tolist())
    check = lambda: (model.value("eighth"), N // 8 + 2.0)

before = state()
print("computing", flush=True)
started = time.monotonic()
try:
    compute()
    print("finished", time.monotonic() - started, flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic() - started, flush=True)
if run == "interrupted":
    print("unchanged", state() == before, flush=True)
    # Usable afterwards, with the uninterrupted results (of the first
    # eighth, to keep the memory small).
    value, expected = check()
    value = np.asarray(value)
    print("then", len(value) == P and bool(np.all(value == expected)), flush=True)
"""


def run_child(tmp_path, mode, nodes, periods, interrupt_after=None):
    run = "plain" if interrupt_after is None else "interrupted"
    child = subprocess.Popen([sys.executable, "-c", CHILD, mode, str(nodes), str(periods), run],
                             cwd=tmp_path, text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        first = child.stdout.readline()
        assert first == "computing\n", first + child.stderr.read()
        if interrupt_after is not None:
            time.sleep(interrupt_after)
            child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=600)
    finally:
        child.kill()
    assert child.returncode == 0, out + err
    return out.splitlines()


# The scale of the report that found it (a first compute of a million nodes
# of 120 periods), and a model of the same size in values.
@pytest.mark.parametrize("mode, nodes, periods", [("core", 1_000_000, 120), ("model", 200_000, 600)])
def test_sigint_during_a_first_compute_stops_it_and_leaves_the_ledger_as_it_was(tmp_path, mode, nodes,
                                                                                periods):
    plain = run_child(tmp_path, mode, nodes, periods)
    assert plain[0].startswith("finished ")
    whole = float(plain[0].split()[1])

    lines = run_child(tmp_path, mode, nodes, periods, interrupt_after=whole / 10)
    assert lines[0].startswith("interrupted "), lines
    assert float(lines[0].split()[1]) < whole / 2
    assert lines[1:] == ["unchanged True", "then True"]
