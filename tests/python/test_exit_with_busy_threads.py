"""Interpreter exit while daemon threads are inside a method.

An argument whose conversion runs Python code that gives up the interpreter
lock (sleeps, logs, waits on a lock) leaves the thread inside the method
while the main thread exits. Finalisation then ends that thread by unwinding
its stack through the method; the process must still exit cleanly. The
timing varies from run to run, so the script runs many times."""

import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

from tuvex_finance import _core

EXIT_WHILE_BUSY = r"""
import importlib.util, logging, os, sys, threading, time

# The compiled core alone: the front end's imports would only slow each run.
spec = importlib.util.spec_from_file_location("tuvex_finance._core", sys.argv[1])
_core = importlib.util.module_from_spec(spec)
spec.loader.exec_module(_core)

held = threading.Lock()
held.acquire()
log = logging.getLogger("busy")
log.addHandler(logging.FileHandler(os.devnull))
log.setLevel(logging.INFO)

class Sleeps:
    def __index__(self): time.sleep(0.001); return 0
    def __float__(self): time.sleep(0.001); return 1.0

class WaitsOnALock:
    def __index__(self): held.acquire(timeout=0.001); return 0

class Logs:
    def __index__(self): log.info("converting"); return 0

def graph():
    g = _core._ComputationGraph()
    g.add_constant_node([1.0], "c", None, None)
    return g

def set_name(g): g.set_node_name(Sleeps(), "renamed")
def compute(g): g.compute([Sleeps()], _core._Ledger(), None)
def add_constant(g): g.add_constant_node([Sleeps(), 2.0], "c", None, None)
def must_equal(g): g.must_equal(WaitsOnALock(), 0, "same")
def add_lag(g): g.add_formula_previous_value(0, 0, Logs(), "lag")

def forever(call, g):
    while True:
        call(g)

for call in (set_name, compute, add_constant, must_equal, add_lag):
    threading.Thread(target=forever, args=(call, graph()), daemon=True).start()
time.sleep(0.02)
"""

RUNS = 40


def run_once(_):
    done = subprocess.run([sys.executable, "-c", EXIT_WHILE_BUSY, _core.__file__], capture_output=True, text=True,
                          timeout=60)
    return done.returncode, done.stderr


def test_exit_with_threads_inside_methods_is_clean():
    with ThreadPoolExecutor(max_workers=4) as pool:
        outcomes = list(pool.map(run_once, range(RUNS)))
    failures = [outcome for outcome in outcomes if outcome != (0, "")]
    assert failures == [], f"{len(failures)} of {RUNS} runs failed, first: {failures[0]}"
