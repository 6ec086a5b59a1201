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

# Every script starts by loading the compiled core alone, from the path given
# as its argument: the front end's imports would only slow each run.
LOAD_CORE = r"""
import importlib.util, sys

spec = importlib.util.spec_from_file_location("tuvex_finance._core", sys.argv[1])
_core = importlib.util.module_from_spec(spec)
spec.loader.exec_module(_core)
"""

EXIT_WHILE_BUSY = r"""
import logging, os, threading, time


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


def run_many(script, runs):
    """The script's (exit code, stderr) for every run, four at a time, each
    run with the compiled core loaded as `_core`."""
    def run_once(_):
        done = subprocess.run([sys.executable, "-c", LOAD_CORE + script, _core.__file__], capture_output=True,
                              text=True, timeout=60)
        return done.returncode, done.stderr

    with ThreadPoolExecutor(max_workers=4) as pool:
        return list(pool.map(run_once, range(runs)))


def assert_all_clean(outcomes):
    failures = [outcome for outcome in outcomes if outcome != (0, "")]
    assert failures == [], f"{len(failures)} of {len(outcomes)} runs failed, first: {failures[0]}"


def test_exit_with_threads_inside_methods_is_clean():
    assert_all_clean(run_many(EXIT_WHILE_BUSY, RUNS))


# The thread being ended holds references of its own: the iterator over a
# Sequence (a generator) and the element it is converting, both made for this
# call alone. Releasing them without the interpreter lock, while the main
# thread finalises, ran their deallocators concurrently and crashed every run.
EXIT_WHILE_HOLDING_FRESH_OBJECTS = r"""
import collections.abc, os, sys, threading, time

class Sleeps:
    def __index__(self): time.sleep(0.001); return 0
    def __float__(self): time.sleep(0.001); return 1.0
    def __del__(self):
        if sys.is_finalizing() and threading.current_thread() is not threading.main_thread():
            os.write(2, b"released by an ended thread\n")

class FreshEachTime(collections.abc.Sequence):
    def __len__(self): return 2
    def __getitem__(self, i):
        if i >= 2: raise IndexError(i)
        return Sleeps()

def compute():
    g = _core._ComputationGraph()
    g.add_constant_node([1.0], "c", None, None)
    while True:
        g.compute(FreshEachTime(), _core._Ledger(), None)

def add_constant():
    g = _core._ComputationGraph()
    while True:
        g.add_constant_node(FreshEachTime(), "c", None, None)

for target in (compute, compute, add_constant, add_constant):
    threading.Thread(target=target, daemon=True).start()
time.sleep(0.02)
"""

FRESH_RUNS = 20


def test_an_ended_thread_leaves_its_own_references_alone():
    assert_all_clean(run_many(EXIT_WHILE_HOLDING_FRESH_OBJECTS, FRESH_RUNS))


# A thread that still holds the interpreter lock releases a reference whose
# deallocation runs Python code that gives the lock up: here a generator left
# suspended by a refused element, whose `finally` sleeps. When finalisation
# begins meanwhile, the thread is ended from inside that release; a noexcept
# destructor on the way ended the process instead ("terminate called without
# an active exception") in nearly every run.
EXIT_WHILE_RELEASING = r"""
import collections.abc, threading, time

class Refused:
    def __float__(self): raise TypeError("refused")
    def __index__(self): raise TypeError("refused")

class CleansUpSlowly(collections.abc.Sequence):
    def __len__(self): return 1
    def __getitem__(self, i): return Refused()
    def __iter__(self):
        try:
            yield Refused()
        finally:
            time.sleep(0.001)

def add_constant():
    g = _core._ComputationGraph()
    while True:
        try:
            g.add_constant_node(CleansUpSlowly(), "c", None, None)
        except TypeError:
            pass

def compute():
    g = _core._ComputationGraph()
    g.add_constant_node([1.0], "c", None, None)
    while True:
        try:
            g.compute(CleansUpSlowly(), _core._Ledger(), None)
        except TypeError:
            pass

for target in (add_constant, add_constant, compute, compute):
    threading.Thread(target=target, daemon=True).start()
time.sleep(0.02)
"""

RELEASING_RUNS = 20


def test_a_thread_ended_inside_a_release_unwinds_cleanly():
    assert_all_clean(run_many(EXIT_WHILE_RELEASING, RELEASING_RUNS))
