"""A _ComputationGraph or _Ledger dropped in any state frees everything it
holds, and the paths test_memory.py leaves out (failing solves, refused
re-entrant calls, conversions that fail half-way) release all they took.

Two checks over the same scenes: resident memory stays flat over many
rounds (any build), and, in the sanitizer build, the leak checker finds no
block allocated by the module once everything is dropped."""

import ctypes
import gc
import os
import re
import subprocess
import sys
import threading
from collections.abc import Sequence
from contextlib import contextmanager
from pathlib import Path

import pytest

from tuvex_finance import _core

LONG = [float(i % 11) - 5.0 for i in range(20_000)]


class Refused(Exception):
    pass


class FailsAt(Sequence):
    """Converts fine up to `index`, then raises."""

    def __init__(self, values, index):
        self.values, self.index = values, index

    def __len__(self):
        return len(self.values)

    def __getitem__(self, i):
        if i == self.index:
            raise Refused(i)
        return self.values[i]


class CallsBack:
    """An element whose conversion calls back into the graph, is refused,
    and goes on."""

    def __init__(self, graph, value):
        self.graph, self.value = graph, value

    def __float__(self):
        try:
            self.graph.add_solver_variable("inner")
        except RuntimeError:
            pass
        return self.value

    __index__ = lambda self: int(self.value)  # noqa: E731


def empty_objects():
    return [_core._ComputationGraph(), _core._Ledger()]


def computed_model():
    """Values, a division by zero, a parent-count error and their upstream
    chains, a previous value, all computed; then half invalidated."""
    g = _core._ComputationGraph()
    a = g.add_constant_node(LONG, "a", "USD", "Flow")
    zero = g.add_constant_node([0.0], "zero", "USD", None)
    q = g.add_binary_formula("divide", [a, zero], "q")
    bad = g.add_binary_formula("add", [a], "bad")
    up = g.add_binary_formula("multiply", [q, bad], "up")
    p = g.add_formula_previous_value(a, zero, 3, "p")
    s = g.add_binary_formula("add", [p, a], "s")
    ledger = _core._Ledger()
    g.compute([up, s, bad], ledger, None)
    g.update_constant_node(a, LONG[::-1])
    g.compute([s], ledger, [a])
    g.trace_node(up, ledger)
    return [g, ledger]


def cycle_after_invalidation():
    g = _core._ComputationGraph()
    a = g.add_constant_node(LONG, "a", None, None)
    loop = g.add_binary_formula("add", [a, g.node_count()], "loop")
    ledger = _core._Ledger()
    g.compute([a], ledger, None)
    with pytest.raises(ValueError):
        g.compute([loop], ledger, [a])
    with pytest.raises(ValueError):
        g.validate()
    with pytest.raises(ValueError):
        g.topological_order()
    return [g, ledger]


def solved_model():
    """A solve's ledger with its iteration history, traced."""
    g = _core._ComputationGraph()
    x = g.add_solver_variable("x")
    c = g.add_constant_node([10.0, 20.0, 30.0], "c", None, None)
    g.add_constant_node(LONG, "unrelated", None, None)
    g.must_equal(x, c, "match")
    ledger = g.solve()
    g.trace_node(x, ledger)
    return [g, ledger]


def failing_solves():
    g = _core._ComputationGraph()
    g.add_solver_variable("alone")
    with pytest.raises(RuntimeError):
        g.solve()
    x = g.add_solver_variable("x")
    gap = g.add_binary_formula("subtract", [x, x], "gap")
    g.must_equal(g.add_binary_formula("divide", [x, gap], "ratio"), x, "ratio")
    with pytest.raises(ValueError):
        g.solve()  # every trial point fails, with diagnostics on stderr
    y = g.add_solver_variable("y")
    g.must_equal(y, g.add_constant_node([1.0] * 46341, "long", None, None), "too large")
    with pytest.raises(ValueError):
        g.solve()  # refused: the Jacobian would not fit Ipopt's index
    return [g]


def validation_errors():
    g = _core._ComputationGraph()
    a = g.add_constant_node([1.0], "a", "USD", "Stock")
    b = g.add_constant_node([1.0], "b", "EUR", "Stock")
    for i in range(50):
        a = g.add_binary_formula("multiply" if i % 2 else "add", [a, b], f"m{i}")
        g.set_node_metadata(a, "kg/s^2", "Flow")
    with pytest.raises(ValueError):
        g.validate()
    return [g]


def failed_conversions():
    """Arguments that fail after much was converted, and callbacks that are
    refused mid-conversion."""
    g = _core._ComputationGraph()
    c = g.add_constant_node([1.0], "c", None, None)
    ledger = _core._Ledger()
    for call in [
        lambda: g.add_constant_node(FailsAt(LONG, len(LONG) - 1), "x", None, None),
        lambda: g.update_constant_node(c, LONG + ["not a number"]),
        lambda: g.add_binary_formula("add", FailsAt([c] * 5000, 4999), "x"),
        lambda: g.compute([c] * 5000 + [None], ledger, None),
        lambda: g.compute([c], ledger, FailsAt([c] * 5000, 4999)),
        lambda: g.add_constant_node(LONG, "x", None, "stock"),
        lambda: g.add_binary_formula("pow", [c, c], "x"),
        lambda: g.must_equal(c, 99, "x"),
        lambda: g.set_node_metadata(c, "new unit", "flow"),
    ]:
        with pytest.raises((TypeError, ValueError, Refused)):
            call()
    g.add_constant_node([CallsBack(g, 1.0)] * 100, "reentrant", None, None)
    g.compute([CallsBack(g, 0)] * 10, ledger, None)
    return [g, ledger]


def ledger_outlives_graph():
    objects = computed_model()
    del objects[0]
    return objects


SCENES = [empty_objects, computed_model, cycle_after_invalidation, solved_model,
          failing_solves, validation_errors, failed_conversions, ledger_outlives_graph]


def every_scene():
    for scene in SCENES:
        objects = scene()
        del objects


@contextmanager
def stderr_silenced():
    """The failing solve's diagnostics, repeated many times, go nowhere."""
    sys.stderr.flush()
    saved = os.dup(2)
    with open(os.devnull, "w") as devnull:
        os.dup2(devnull.fileno(), 2)
    try:
        yield
    finally:
        os.dup2(saved, 2)
        os.close(saved)


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(field, ctypes.c_size_t) for field in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
        "uordblks", "fordblks", "keepcost")]


def heap_bytes_in_use():
    """Bytes the C allocator has handed out and not had back, in every
    arena. Unlike the resident set, this does not grow when contention on a
    busy machine makes a thread take an arena of its own, whose free pages
    the allocator then keeps."""
    libc = ctypes.CDLL(None)
    if SANITIZED:
        allocated = libc.__sanitizer_get_current_allocated_bytes
        allocated.restype = ctypes.c_size_t
        return allocated()
    libc.mallinfo2.restype = _Mallinfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def memory_in_use():
    """What the process holds on purpose: the C heap in use and the
    interpreter's own object blocks (which come from its arenas, not from
    the C heap)."""
    return heap_bytes_in_use(), sys.getallocatedblocks()


def park_every_solve_worker():
    """Solves side by side, so that the process parks as many solve workers
    as it keeps: later solves then start no thread of their own, whose
    stack and (under the sanitizer) allocator caches would read as growth."""
    def solve_one():
        g = _core._ComputationGraph()
        x = g.add_solver_variable("x")
        g.must_equal(x, g.add_constant_node([1.0] * 200_000, "c", None, None), "x is c")
        ready.wait()
        g.solve()

    ready = threading.Barrier(6)
    solvers = [threading.Thread(target=solve_one) for _ in range(6)]
    for solver in solvers:
        solver.start()
    for solver in solvers:
        solver.join()


def test_dropping_objects_in_every_state_keeps_memory_flat():
    with stderr_silenced():
        park_every_solve_worker()
        # Warm-up: the allocators' caches fill first (under the sanitizer,
        # the parked solve workers' caches take a few hundred solves), and
        # only growth after that is kept memory.
        for _ in range(20 if not SANITIZED else 400):
            every_scene()
        gc.collect()
        heap_before, blocks_before = memory_in_use()
        for _ in range(ROUNDS):
            every_scene()
        gc.collect()
        heap_after, blocks_after = memory_in_use()
    # Each round holds well over a MiB; keeping any of it would add up, and
    # so would one object kept per round.
    assert heap_after - heap_before < 8 << 20
    assert blocks_after - blocks_before < ROUNDS


ROUNDS = 200
SANITIZED = bool(os.environ.get("TUVEX_SANITIZED"))
SOURCES = Path(__file__).resolve().parents[3] / "src"

# The child runs the scenes, drops everything and exits; the leak checker
# then reports what is still allocated and unreachable.
LEAK_RUN = """
import ctypes, gc, sys
sys.path.insert(0, {tests!r})
import test_leaks_on_drop as scenes
scenes.every_scene()
gc.collect()
# A leak of the test's own, outside the module: shows that the checker ran
# and that the filter below passes over what is not the module's.
libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
for _ in range(8):
    libc.malloc(4000)
"""


def module_blocks(report):
    """The leaked blocks whose allocation passed through the module's code,
    apart from the types it creates once at import (which the interpreter
    never frees)."""
    blocks = re.split(r"\n(?=(?:Direct|Indirect) leak of )", report)
    ours = []
    for block in blocks:
        if not re.match(r"(?:Direct|Indirect) leak of ", block):
            continue
        if "PyInit__core" in block:
            continue
        if "_core.cpython" in block or "tuvex::" in block or f"{SOURCES}/" in block:
            ours.append(block)
    return ours


@pytest.mark.skipif(not SANITIZED, reason="needs the sanitizer build "
                    "(./scripts/run-sanitized-tests.sh)")
def test_the_leak_checker_finds_nothing_of_the_modules_after_every_state_is_dropped(tmp_path):
    options = os.environ.get("ASAN_OPTIONS", "").replace("detect_leaks=0", "detect_leaks=1")
    log = tmp_path / "leaks"
    env = dict(os.environ, ASAN_OPTIONS=f"{options}:log_path={log}",
               LSAN_OPTIONS="report_objects=0")
    done = subprocess.run(
        [sys.executable, "-c", LEAK_RUN.format(tests=str(Path(__file__).parent))],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600)
    report = "".join(path.read_text() for path in tmp_path.glob("leaks.*"))
    assert "LeakSanitizer: detected memory leaks" in report, (done.returncode, done.stderr[-2000:])
    assert "ERROR: AddressSanitizer" not in report, report[:5000]
    ours = module_blocks(report)
    assert not ours, "\n\n".join(ours[:5])
