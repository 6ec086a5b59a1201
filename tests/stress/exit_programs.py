"""Random hostile programs against the compiled core, run many at a time.

Each program builds a few graphs and ledgers and starts threads that call
every method of both classes, in a loop, with arguments whose conversion runs
Python code: it sleeps, logs, waits on a lock, raises, calls back into the
same or another object (from this thread or from a new one), replaces the
objects the other threads use, or changes the sequence being read. Python
exceptions inside the threads are the expected outcome and are swallowed;
what matters is how the process ends. The main thread works for a few
milliseconds and then ends (falls off the end, calls sys.exit or raises)
while most threads are still inside methods, so finalisation ends them.

A program is a pure function of the seed, its number and this file: `--show N`
prints it and `--only N` runs it again.

    python tests/stress/exit_programs.py --seed 1 --programs 2000 --jobs 24 \
        --keep-failures build/stress-failures
"""

from __future__ import annotations

import argparse
import collections
import os
import random
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path

# ---------------------------------------------------------------------------
# The fixed part of every program: loading the core and the hostile objects.

PRELUDE = r'''
import array, collections.abc, gc, importlib.util, logging, os, sys, threading, time

# The compiled core alone: the front end's imports would only slow each run.
spec = importlib.util.spec_from_file_location("tuvex_finance._core", sys.argv[1])
_core = importlib.util.module_from_spec(spec)
spec.loader.exec_module(_core)

HELD = threading.Lock()
HELD.acquire()  # never released: every wait on it times out
CONTENDED = threading.Lock()
LOG = logging.getLogger("stress")
LOG.addHandler(logging.FileHandler(os.devnull))
LOG.setLevel(logging.INFO)
LOG.propagate = False
G = []  # graphs, replaced now and then by a conversion
L = []  # ledgers, likewise


class Hostile:
    """A number whose conversion runs `act` first (value may be of the wrong type)."""
    def __init__(self, value, act):
        self.value, self.act = value, act
    def __index__(self):
        self.act()
        return self.value
    def __float__(self):
        self.act()
        return float(self.value)


MAIN = threading.main_thread().ident

class Watched(Hostile):
    """Says so when a thread other than the main one releases it during
    finalisation: only a thread without the interpreter lock can (the others
    are stopped by then), and that races the main thread's teardown."""
    def __del__(self, finalizing=sys.is_finalizing, ident=threading.get_ident, write=os.write):
        if finalizing() and ident() != MAIN:
            write(2, b"released by an ended thread\n")


def sleeps(seconds):
    return lambda: time.sleep(seconds)

def logs():
    LOG.info("converting %d", 1)

def waits():
    HELD.acquire(timeout=0.001)

def contends():
    if CONTENDED.acquire(timeout=0.002):
        time.sleep(0.0002)
        CONTENDED.release()

def raises():
    raise ValueError("hostile conversion")

def interrupts():
    raise KeyboardInterrupt

def collects():
    gc.collect()

def calls(fn):
    """Calls back into the objects from this thread; the refusal is swallowed."""
    def act():
        try:
            fn()
        except Exception:
            pass
    return act

def from_other_thread(fn):
    """Calls back from a new thread while this one is inside a method."""
    def run():
        try:
            fn()
        except BaseException:
            pass
    def act():
        try:
            t = threading.Thread(target=run, daemon=True)
            t.start()
            t.join(0.002)
        except RuntimeError:
            pass  # no new threads at interpreter shutdown
    return act

def replaces(i):
    """Drops this thread's view of graph and ledger i for fresh ones."""
    def act():
        graph = _core._ComputationGraph()
        graph.add_constant_node([1.0, 2.0], "fresh", None, None)
        G[i % len(G)] = graph
        L[i % len(L)] = _core._Ledger()
    return act


class Fresh(collections.abc.Sequence):
    """New elements on every read."""
    def __init__(self, make, n):
        self.make, self.n = make, n
    def __len__(self):
        return self.n
    def __getitem__(self, i):
        if isinstance(i, slice):
            return [self[j] for j in range(*i.indices(self.n))]
        if not 0 <= i < self.n:
            raise IndexError(i)
        return self.make(i)


class Generated(Fresh):
    """Iterated by a generator, which an ended thread leaves suspended."""
    def __iter__(self):
        for i in range(self.n):
            yield self.make(i)


class SelfMutating(collections.abc.Sequence):
    """Grows while it is read, then empties itself."""
    def __init__(self, items):
        self.items = list(items)
    def __len__(self):
        return len(self.items)
    def __getitem__(self, i):
        item = self.items[i]
        if len(self.items) < 24:
            self.items.append(item)
        else:
            self.items.clear()
        return item


class Busy(collections.abc.Sequence):
    """Runs `act` in its own __len__ and __getitem__, before any element."""
    def __init__(self, items, act):
        self.items, self.act = items, act
    def __len__(self):
        self.act()
        return len(self.items)
    def __getitem__(self, i):
        self.act()
        return self.items[i]


class BadLength(collections.abc.Sequence):
    def __init__(self, length):
        self.length = length
    def __len__(self):
        if self.length is None:
            raise OverflowError("no length")
        return self.length
    def __getitem__(self, i):
        if i >= 3:
            raise IndexError(i)
        return 1.0


def shrinking(n, value):
    items = [value] * n
    items[n // 2] = Hostile(value, items.clear)
    return items

def growing(n, value):
    items = []
    items.extend(Hostile(value, lambda: len(items) < 64 and items.append(value)) for _ in range(n))
    return items


def keep_small():
    """Threads add nodes without end; a solve over thousands of solver
    variables would hold the interpreter lock for many seconds."""
    for i, graph in enumerate(G):
        try:
            if graph.node_count() > 48:
                G[i] = graph_with_nodes(2)
        except RuntimeError:
            pass  # borrowed by another thread: next round


def work(steps, stop):
    while stop is None or not stop.is_set():
        for step in steps:
            try:
                step()
            except BaseException:
                pass
        try:
            keep_small()
        except BaseException:
            pass


def graph_with_nodes(n):
    g = _core._ComputationGraph()
    for k in range(n):
        g.add_constant_node([float(k + 1), 2.0], f"c{k}", "USD", "Flow" if k % 2 else None)
    g.add_binary_formula("add", [0, n - 1], "sum")
    g.add_formula_previous_value(n, 0, 1, "lagged")
    x = g.add_solver_variable("x")
    g.must_equal(x, n, "x is the sum")
    return g
'''


# With --census, a program says at exit how many of its other threads are
# inside a method of the core (in a conversion the method called), that is,
# how many finalisation will end there: a measure of what the runs exercise.
# The runner takes the line out of stderr before judging it.
CENSUS = r'''
import atexit

CONVERSIONS = {"__index__", "__float__", "__len__", "__getitem__", "__iter__"}

def census():
    inside, others = 0, 0
    for ident, frame in sys._current_frames().items():
        if ident == MAIN:
            continue
        others += 1
        while frame is not None:
            caller = frame.f_back
            # A conversion whose Python caller is a step: the core's method is between them.
            if frame.f_code.co_name in CONVERSIONS and caller is not None and caller.f_code.co_name == "<lambda>":
                inside += 1
                break
            frame = caller
    os.write(2, f"census: {inside} of {others}\n".encode())

atexit.register(census)
'''
CENSUS_LINE = re.compile(r"census: (\d+) of (\d+)\n")


# ---------------------------------------------------------------------------
# Random parts of a program, as Python source text.

class Writer:
    """Random expressions over the program's graphs G and ledgers L."""

    def __init__(self, rng: random.Random, graphs: int, ledgers: int, numpy: bool):
        self.rng = rng
        self.graphs = graphs
        self.ledgers = ledgers
        self.numpy = numpy

    def chance(self, p: float) -> bool:
        return self.rng.random() < p

    def graph(self) -> str:
        return f"G[{self.rng.randrange(self.graphs)}]"

    def ledger_object(self) -> str:
        return f"L[{self.rng.randrange(self.ledgers)}]"

    # -- what a conversion does before it answers --------------------------

    def act(self, depth: int) -> str:
        choices = ["sleeps", "sleeps", "logs", "waits", "contends", "raises", "yield", "interrupts"]
        if depth < 1:
            choices += ["calls", "calls", "calls", "other_thread", "other_thread", "replaces"]
        if self.chance(0.02):
            choices.append("collects")
        kind = self.rng.choice(choices)
        if kind == "sleeps":
            return f"sleeps({self.rng.choice([0.0005, 0.001, 0.001, 0.003, 0.01])})"
        if kind == "yield":
            return "sleeps(0)"
        if kind == "calls":
            return f"calls(lambda: {self.call(depth + 1)})"
        if kind == "other_thread":
            return f"from_other_thread(lambda: {self.call(depth + 1)})"
        if kind == "replaces":
            return f"replaces({self.rng.randrange(3)})"
        return kind

    def hostile(self) -> str:
        return "Watched" if self.chance(0.3) else "Hostile"

    # -- node ids ---------------------------------------------------------

    def node_id(self, depth: int) -> str:
        r = self.rng.random()
        if r < 0.35:
            return str(self.rng.randrange(6))
        if r < 0.75:
            value = self.rng.choice([str(self.rng.randrange(6)), "2**64 - 1", "1.5", "-1"])
            return f"{self.hostile()}({value}, {self.act(depth)})"
        if r < 0.82 and self.numpy:
            return self.rng.choice(["np.int64(1)", "np.uint64(2**64 - 1)", "np.int32(-1)", "np.array(0)"])
        return self.rng.choice(["2**64 - 1", "2**64", "2**32 + 1", "-1", "True", "1.0", "'0'", "None",
                                "[0]", "object()"])

    def number(self, depth: int) -> str:
        r = self.rng.random()
        if r < 0.4:
            return self.rng.choice(["1.0", "2", "-3.5", "0", "1e308", "float('nan')", "True", "2**70"])
        if r < 0.85:
            value = self.rng.choice(["1.0", "2", "'x'", "None"])
            return f"{self.hostile()}({value}, {self.act(depth)})"
        return self.rng.choice(["'1'", "None", "[1.0]", "1j", "object()"])

    # -- sequences ----------------------------------------------------------

    def elements(self, element, depth: int) -> str:
        return ", ".join(element(depth) for _ in range(self.rng.randrange(0, 5)))

    def sequence(self, element, depth: int, ids: bool) -> str:
        n = self.rng.randrange(1, 6)
        kinds = ["list", "list", "tuple", "fresh", "fresh", "generated", "generated", "self_mutating",
                 "shrinking", "growing", "busy", "array", "wrong", "bad_length"]
        if self.numpy:
            kinds += ["numpy", "numpy", "numpy_objects"]
        kind = self.rng.choice(kinds)
        if kind == "list":
            return f"[{self.elements(element, depth)}]"
        if kind == "tuple":
            items = self.elements(element, depth)
            return f"({items},)" if items else "()"
        if kind == "fresh":
            return f"Fresh(lambda i: {element(depth)}, {n})"
        if kind == "generated":
            return f"Generated(lambda i: {element(depth)}, {n})"
        if kind == "self_mutating":
            return f"SelfMutating([{self.elements(element, depth)}])"
        if kind == "busy":
            return f"Busy([{self.elements(element, depth)}], {self.act(depth)})"
        if kind == "shrinking":
            return f"shrinking({n}, {'0' if ids else '1.0'})"
        if kind == "growing":
            return f"growing({n}, {'1' if ids else '2.0'})"
        if kind == "array":
            return self.rng.choice(["array.array('d', [1.0, 2.0])", "array.array('q', [0, 1])",
                                    "array.array('Q', [2**64 - 1])", "memoryview(b'\\x00\\x01')",
                                    "bytearray(3)", "memoryview(array.array('i', [0, -1]))",
                                    "array.array('u', 'ab')"])
        if kind == "numpy":
            return self.rng.choice(["np.arange(3.0)", "np.arange(3)", "np.array([1, -1])",
                                    "np.arange(6.0)[::2]", "np.ones((2, 2))", "np.array(1.0)",
                                    "np.array([1.0, 2.0], dtype='>f8')", "np.array([1j])",
                                    "np.array([], dtype=np.int64)", "np.array([True, False])",
                                    "np.array([2**64 - 1], dtype=np.uint64)",
                                    "np.arange(4, dtype=np.float32)[::-1]"])
        if kind == "numpy_objects":
            return f"np.array([{element(depth)}, {element(depth)}], dtype=object)"
        if kind == "bad_length":
            return f"BadLength({self.rng.choice(['None', '2**40', '2**63', '-1'])})"
        return self.rng.choice(["'ab'", "None", "5", "{0: 1}", "{0.0}", "b''", "range(2)", "iter([0])"])

    def text(self, depth: int) -> str:
        return self.rng.choice(["'n'", "'n'", "''", "'\\udcff'", "5", "None", "'ü' * 3"])

    def optional_text(self, depth: int) -> str:
        return self.rng.choice(["None", "None", "'USD'", "'USD/year'", "'1/0'", "'x' * 300", "3", "b'USD'"])

    def temporal(self, depth: int) -> str:
        return self.rng.choice(["None", "'Stock'", "'Flow'", "'flow'", "'Bad'", "1"])

    def ledger(self, depth: int) -> str:
        r = self.rng.random()
        if r < 0.7:
            return self.ledger_object()
        if r < 0.85:
            return "_core._Ledger()"
        return self.rng.choice([self.graph(), "None", "object()"])

    # -- calls --------------------------------------------------------------

    def call(self, depth: int = 0) -> str:
        d = depth
        methods = {
            "add_constant_node": lambda: f"{self.graph()}.add_constant_node("
                                         f"{self.sequence(self.number, d, False)}, {self.text(d)}, "
                                         f"{self.optional_text(d)}, {self.temporal(d)})",
            "set_node_name": lambda: f"{self.graph()}.set_node_name({self.node_id(d)}, {self.text(d)})",
            "update_constant_node": lambda: f"{self.graph()}.update_constant_node("
                                            f"{self.node_id(d)}, {self.sequence(self.number, d, False)})",
            "set_node_metadata": lambda: f"{self.graph()}.set_node_metadata({self.node_id(d)}, "
                                         f"{self.optional_text(d)}, {self.temporal(d)})",
            "add_binary_formula": lambda: f"{self.graph()}.add_binary_formula("
                                          f"{self.rng.choice(['add', 'subtract', 'multiply', 'divide', 'pow'])!r}, "
                                          f"{self.sequence(self.node_id, d, True)}, {self.text(d)})",
            "add_formula_previous_value": lambda: f"{self.graph()}.add_formula_previous_value("
                                                  f"{self.node_id(d)}, {self.node_id(d)}, "
                                                  f"{self.node_id(d)}, {self.text(d)})",
            "add_solver_variable": lambda: f"{self.graph()}.add_solver_variable({self.text(d)})",
            "must_equal": lambda: f"{self.graph()}.must_equal({self.node_id(d)}, {self.node_id(d)}, "
                                  f"{self.text(d)})",
            "compute": lambda: f"{self.graph()}.compute({self.sequence(self.node_id, d, True)}, "
                               f"{self.ledger(d)}, "
                               f"{'None' if self.chance(0.5) else self.sequence(self.node_id, d, True)})",
            "solve": lambda: f"{self.graph()}.solve()",
            "trace_node": lambda: f"{self.graph()}.trace_node({self.node_id(d)}, {self.ledger(d)})",
            "validate": lambda: f"{self.graph()}.validate()",
            "topological_order": lambda: f"{self.graph()}.topological_order()",
            "node_count": lambda: f"{self.graph()}.node_count()",
            "get_value": lambda: f"{self.ledger_object()}.get_value({self.node_id(d)})",
            "misuse": lambda: self.rng.choice([
                f"{self.graph()}.compute(targets=[0], ledger={self.ledger(d)}, changed_inputs=None)",
                f"{self.graph()}.compute([0], {self.ledger(d)})",
                f"{self.graph()}.node_count(1)",
                f"{self.ledger_object()}.get_value(node_id={self.node_id(d)})",
                f"{self.graph()}.must_equal(0, 1, name={self.text(d)}, extra=1)",
                "_core._Ledger(1)", "_core._ComputationGraph(x=1)", "_core.rust_core_version()",
            ]),
        }
        name = self.rng.choice(list(methods))
        return methods[name]()


@dataclass
class Program:
    source: str
    exit_code: int
    traceback: str | None  # the last stderr line of a planned traceback


def make_program(seed: int, number: int, census: bool = False) -> Program:
    rng = random.Random(f"{seed}:{number}")
    graphs = rng.randint(1, 3)
    ledgers = rng.randint(1, 3)
    numpy = rng.random() < 0.4
    writer = Writer(rng, graphs, ledgers, numpy)
    lines = [f"# stress program {number} of seed {seed}", PRELUDE]
    if census:
        lines.append(CENSUS)
    if numpy:
        lines.append("import numpy as np")
    for _ in range(graphs):
        lines.append(f"G.append(graph_with_nodes({rng.randint(1, 4)}))")
    for _ in range(ledgers):
        lines.append("L.append(_core._Ledger())")
    lines.append("G[0].compute([0], L[0], None)")

    threads = rng.randint(1, 6)
    non_daemon = rng.random() < 0.25
    lines.append("stop = threading.Event()")
    lines.append("threads = []")
    for t in range(threads):
        steps = ",\n    ".join(f"lambda: {writer.call()}" for _ in range(rng.randint(2, 8)))
        daemon = not (non_daemon and rng.random() < 0.6)
        lines.append(f"steps_{t} = [\n    {steps},\n]")
        if daemon:
            lines.append(f"threading.Thread(target=work, args=(steps_{t}, None), daemon=True).start()")
        else:
            lines.append(f"threads.append(threading.Thread(target=work, args=(steps_{t}, stop)))")
            lines.append("threads[-1].start()")

    lines.append(f"time.sleep({rng.uniform(0, 0.03):.4f})")
    if rng.random() < 0.3:
        steps = ", ".join(f"lambda: {writer.call()}" for _ in range(rng.randint(1, 4)))
        lines.append(f"for step in [{steps}]:\n    try:\n        step()\n    except BaseException:\n        pass")
    lines.append("stop.set()")
    if rng.random() < 0.5:
        lines.append("for t in threads:\n    t.join()")

    ending = rng.choices(["fall", "exit", "raise"], weights=[5, 3, 2])[0]
    exit_code, traceback = 0, None
    if ending == "exit":
        exit_code = rng.choice([0, 3, 7])
        lines.append(f"sys.exit({exit_code})")
    elif ending == "raise":
        exit_code, traceback = 1, "LookupError: planned"
        lines.append("raise LookupError('planned')")
    source = "\n".join(lines) + "\n"
    compile(source, f"program {number}", "exec")  # a fault of the generator, not of the core
    return Program(source, exit_code, traceback)


# ---------------------------------------------------------------------------
# Running and judging.

CRASH_TEXTS = ("FATAL", "Fatal Python error", "munmap", "double free", "corrupted", "free(): ",
               "malloc(): ", "Segmentation fault", "Aborted", "terminate called")

OUTCOMES = ["clean", "planned traceback", "signal", "crash text", "wrong exit code",
            "unexpected stderr", "timeout"]
FAILURES = OUTCOMES[2:]


# The reports the solver writes when a model fails inside it (a formula over
# itself, say): the system's own diagnostics, by design, not faults. Each
# piece is one write, which may land inside a line that another thread is
# writing, so the pieces are cut out as they were written.
SOLVER_REPORT = re.compile(r"\n\[TUVEX DEBUG\] --- ERROR in IPOPT Callback ---\n"
                           r"|\[TUVEX DEBUG\] The following error prevented the constraints from being evaluated:\n"
                           r"|\[TUVEX DEBUG\] Details: [^\n]*\n"
                           r"|\[TUVEX DEBUG\] -+\n\n")


def without_solver_reports(stderr: str) -> str:
    return SOLVER_REPORT.sub("", stderr)


def classify(program: Program, returncode: int | None, stderr: str) -> str:
    if returncode is None:
        return "timeout"
    if returncode < 0 or returncode in (134, 139):
        return "signal"
    if any(text in stderr for text in CRASH_TEXTS):
        return "crash text"
    if returncode != program.exit_code:
        return "wrong exit code"
    stderr = without_solver_reports(stderr)
    if program.traceback is None:
        return "clean" if stderr == "" else "unexpected stderr"
    lines = stderr.rstrip("\n").splitlines()
    if lines and lines[0].startswith("Traceback") and lines[-1] == program.traceback:
        return "planned traceback"
    return "unexpected stderr"


@dataclass
class Result:
    number: int
    outcome: str
    returncode: int | None
    stderr: str
    seconds: float
    core: Path | None = None
    inside: int | None = None  # threads inside a method at exit (--census)


def allow_core_dumps():
    resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


def run_program(core_path: str, seed: int, number: int, timeout: float, cores: bool,
                census: bool = False) -> Result:
    program = make_program(seed, number, census)
    scratch = Path(tempfile.mkdtemp(prefix="tuvex-stress-")) if cores else None
    start = time.monotonic()
    try:
        done = subprocess.run([sys.executable, "-c", program.source, core_path], capture_output=True,
                              text=True, errors="replace", timeout=timeout, cwd=scratch,
                              preexec_fn=allow_core_dumps if cores else None,
                              stdin=subprocess.DEVNULL)
        returncode, stderr = done.returncode, done.stderr
    except subprocess.TimeoutExpired as expired:
        returncode = None
        stderr = (expired.stderr or b"").decode(errors="replace") if isinstance(expired.stderr, bytes) \
            else (expired.stderr or "")
    seconds = time.monotonic() - start
    inside = None
    if census:
        counted = CENSUS_LINE.search(stderr)
        if counted:
            inside = int(counted.group(1))
            stderr = stderr[:counted.start()] + stderr[counted.end():]
    outcome = classify(program, returncode, stderr)
    core = None
    if scratch is not None:
        dumps = sorted(scratch.glob("core*"))
        if dumps and outcome in FAILURES:
            core = dumps[0]
        else:
            shutil.rmtree(scratch, ignore_errors=True)
    return Result(number, outcome, returncode, stderr, seconds, core, inside)


def keep(result: Result, seed: int, directory: Path):
    program = make_program(seed, result.number)
    target = directory / f"seed{seed}-program{result.number}"
    target.mkdir(parents=True, exist_ok=True)
    (target / "program.py").write_text(program.source)
    (target / "stderr.txt").write_text(result.stderr)
    (target / "outcome.txt").write_text(
        f"outcome: {result.outcome}\nreturn code: {result.returncode}\n"
        f"expected exit code: {program.exit_code}\nplanned traceback: {program.traceback}\n"
        f"seconds: {result.seconds:.2f}\n")
    if result.core is not None:
        shutil.move(str(result.core), target / "core")
        shutil.rmtree(result.core.parent, ignore_errors=True)


def describe_return_code(code: int | None) -> str:
    if code is None:
        return "timeout"
    if code < 0:
        try:
            return signal.Signals(-code).name
        except ValueError:
            return str(code)
    return str(code)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--programs", type=int, default=1000)
    parser.add_argument("--first", type=int, default=0, help="number of the first program")
    parser.add_argument("--jobs", type=int, default=2 * (os.cpu_count() or 1))
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds per program")
    parser.add_argument("--keep-failures", type=Path, help="directory for failing programs")
    parser.add_argument("--core-dumps", action="store_true",
                        help="run each program in a scratch directory with core dumps on; keep a failure's core")
    parser.add_argument("--census", action="store_true",
                        help="count the threads that are inside a method when each program exits")
    parser.add_argument("--show", type=int, metavar="N", help="print program N and stop")
    parser.add_argument("--only", type=int, metavar="N", help="run program N alone (--programs times)")
    parser.add_argument("--core", help="the compiled core to load (default: the installed one)")
    args = parser.parse_args(argv)

    if args.show is not None:
        program = make_program(args.seed, args.show, args.census)
        sys.stdout.write(program.source)
        return 0
    core_path = args.core
    if core_path is None:
        from tuvex_finance import _core
        core_path = _core.__file__

    numbers = ([args.only] * args.programs if args.only is not None
               else range(args.first, args.first + args.programs))
    counts: collections.Counter[str] = collections.Counter()
    codes: collections.Counter[tuple[str, str]] = collections.Counter()
    slowest = 0.0
    inside: collections.Counter[int] = collections.Counter()
    started = time.monotonic()
    print(f"core: {core_path}\nseed {args.seed}, programs {len(numbers)} from {numbers[0]}, "
          f"jobs {args.jobs}, timeout {args.timeout:g} s", flush=True)
    with ThreadPoolExecutor(max_workers=args.jobs) as pool:
        results = pool.map(lambda n: run_program(core_path, args.seed, n, args.timeout, args.core_dumps,
                                                 args.census), numbers)
        for done, result in enumerate(results, 1):
            counts[result.outcome] += 1
            codes[(result.outcome, describe_return_code(result.returncode))] += 1
            slowest = max(slowest, result.seconds)
            if result.inside is not None:
                inside[min(result.inside, 3)] += 1
            if result.outcome in FAILURES:
                first_line = next((line for line in result.stderr.splitlines() if line.strip()), "")
                print(f"FAILURE program {result.number}: {result.outcome} "
                      f"(return code {describe_return_code(result.returncode)}) {first_line[:160]}",
                      flush=True)
                if args.keep_failures:
                    keep(result, args.seed, args.keep_failures)
            if done % 1000 == 0:
                print(f"... {done} programs, {sum(counts[f] for f in FAILURES)} failures, "
                      f"{time.monotonic() - started:.0f} s", flush=True)

    total = sum(counts.values())
    print(f"\n{total} programs in {time.monotonic() - started:.0f} s (slowest {slowest:.1f} s)")
    print(f"{'outcome':<20} {'return code':>12} {'programs':>10}")
    for (outcome, code), count in sorted(codes.items(), key=lambda item: OUTCOMES.index(item[0][0])):
        print(f"{outcome:<20} {code:>12} {count:>10}")
    if args.census:
        counted = sum(inside.values())
        print(f"threads inside a method at exit (of {counted} programs that reached it): " +
              ", ".join(f"{k}{'+' if k == 3 else ''}: {inside[k]}" for k in range(4)))
    failures = sum(counts[f] for f in FAILURES)
    print(f"failures: {failures}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
