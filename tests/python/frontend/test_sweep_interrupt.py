"""Ctrl-C during a sweep, pressed at a child process's terminal (SIGINT to
its whole process group, workers included): the sweep stops with
KeyboardInterrupt, inside the running scenario or batch, queued batches are
cancelled, and the model is intact."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parents[1]  # holds the support package

CHILD = textwrap.dedent("""
    import concurrent.futures, json, multiprocessing, sys
    sys.path.insert(0, sys.argv[2])
    from support.sweep_models import revolver

    class CountingPool(concurrent.futures.ProcessPoolExecutor):
        def __init__(self):
            super().__init__(2, mp_context=multiprocessing.get_context("forkserver"))
            self.futures = []
        def submit(self, fn, /, *args, **kwargs):
            future = super().submit(fn, *args, **kwargs)
            self.futures.append(future)
            if len(self.futures) == BATCHES:
                print("submitted", flush=True)
            return future

    BATCHES = 200
    report = {}
    if sys.argv[1] == "batch":
        # A long chain that no constraint reaches: one batch on the batch
        # engine, which runs for seconds uninterrupted.
        import time
        import numpy as np, pandas as pd, tuvex_finance as tf
        model = tf.Model(periods=12)
        node = model.input("x", 1.0)
        for i in range(4_000):
            node = node * 1.0000001 + 0.5
        model.formula("end", node)
        before = model.compute(["end"]).to_frame()
        table = pd.DataFrame({"x": np.linspace(0.0, 1.0, 400_000)})
        print("ready", flush=True)
        started = time.perf_counter()
        try:
            model.sweep(table, summary={"end": ("end", "last")}, threads=1)
            report["finished"] = True
        except KeyboardInterrupt:
            report["interrupt"] = True
        report["interrupted after"] = time.perf_counter() - started
        started = time.perf_counter()
        model.sweep(table.iloc[:20_000], summary={"end": ("end", "last")}, threads=1)
        report["a twentieth takes"] = time.perf_counter() - started
        report["model intact"] = model.compute(["end"]).to_frame().equals(before)
        print(json.dumps(report), flush=True)
        sys.exit(0)
    # Every scenario reaches the constraint, so each one solves. Solves of
    # many scenarios run side by side in the core, a few microseconds per
    # scenario and period: long horizons make the whole sweep run for many
    # seconds (on two threads here: on every processor of a large machine
    # it could end before the interrupt), and each batch of the pool for a
    # tenth of a second or so.
    periods = 1_500
    model = revolver(periods=periods)
    before = model.compute(["Debt", "Reported"]).to_frame()
    scenarios = [{"Rate": 0.001 + 1e-8 * i} for i in range(200_000)]
    pool = CountingPool() if sys.argv[1] == "pool" else None
    try:
        print("ready", flush=True)
        model.sweep(scenarios, summary={"Debt": ("Debt", "last")}, executor=pool,
                    batch_size=len(scenarios) // BATCHES, threads=2)
        report["finished"] = True
    except KeyboardInterrupt as interrupt:
        report["interrupt"] = True
    if pool is not None:
        pool.shutdown(wait=True, cancel_futures=True)
        report["batches"] = len(pool.futures)
        report["cancelled"] = sum(future.cancelled() for future in pool.futures)
    after = model.compute(["Debt", "Reported"]).to_frame()
    report["model intact"] = after.equals(before) and revolver(periods=periods).compute(
        ["Debt"]).to_frame().equals(after[["Debt"]])
    print(json.dumps(report), flush=True)
""")


def run_and_interrupt(mode: str) -> dict:
    child = subprocess.Popen([sys.executable, "-c", CHILD, mode, str(TESTS)], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True, start_new_session=True)
    try:
        assert child.stdout is not None
        assert child.stdout.readline().strip() == "ready"
        if mode == "pool":
            assert child.stdout.readline().strip() == "submitted"
        # Past the checks of the scenarios and into the running ones.
        try:
            child.wait(timeout=1.5)
        except subprocess.TimeoutExpired:
            pass
        if mode == "pool":
            # Ctrl-C for the sweep's own process: a worker interrupted as
            # well breaks the pool, and Python 3.11's process pool can then
            # hang at exit (its manager thread fails on a future the sweep
            # already cancelled), which is not what this test is about.
            os.kill(child.pid, signal.SIGINT)
        else:
            os.killpg(child.pid, signal.SIGINT)
        output, _ = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
    assert child.returncode == 0, output
    return json.loads(output.strip().splitlines()[-1])


@pytest.mark.skipif(sys.platform == "win32", reason="process groups and SIGINT")
def test_ctrl_c_stops_an_in_process_sweep_inside_a_solving_scenario():
    report = run_and_interrupt("here")
    assert report == {"interrupt": True, "model intact": True}


@pytest.mark.skipif(sys.platform == "win32", reason="process groups and SIGINT")
def test_ctrl_c_stops_the_batch_engine_inside_its_batch():
    report = run_and_interrupt("batch")
    assert report["interrupt"] and "finished" not in report and report["model intact"]
    # The uninterrupted sweep would take twenty times the twentieth.
    assert report["interrupted after"] < 10 * report["a twentieth takes"]


@pytest.mark.skipif(sys.platform == "win32", reason="process groups and SIGINT")
def test_ctrl_c_cancels_the_queued_batches_of_a_pool_sweep():
    report = run_and_interrupt("pool")
    assert "interrupt" in report and "finished" not in report
    assert report["batches"] == 200
    # Only the batches already running or done were not cancelled.
    assert report["cancelled"] > report["batches"] // 2
    assert report["model intact"]
