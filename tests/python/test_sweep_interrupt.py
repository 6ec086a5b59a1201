"""Ctrl-C during a sweep, pressed at a child process's terminal (SIGINT to
its whole process group, workers included): the sweep stops with
KeyboardInterrupt, queued batches are cancelled, and the model is intact."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent

CHILD = textwrap.dedent("""
    import concurrent.futures, json, multiprocessing, sys
    sys.path.insert(0, sys.argv[2])
    from sweep_models import revolver

    class CountingPool(concurrent.futures.ProcessPoolExecutor):
        def __init__(self):
            super().__init__(2, mp_context=multiprocessing.get_context("forkserver"))
            self.futures = []
        def submit(self, fn, /, *args, **kwargs):
            future = super().submit(fn, *args, **kwargs)
            self.futures.append(future)
            if len(self.futures) == 1_000:
                print("submitted", flush=True)
            return future

    model = revolver()
    before = model.compute(["Debt", "Reported"]).to_frame()
    # Every scenario reaches the constraint, so each one solves: the whole
    # sweep would run for a minute or more (a solve takes about a compute's
    # time, hence the many scenarios).
    scenarios = [{"Rate": 0.001 + 1e-8 * i} for i in range(200_000)]
    report = {}
    pool = CountingPool() if sys.argv[1] == "pool" else None
    try:
        print("ready", flush=True)
        model.sweep(scenarios, ["Debt"], executor=pool, batch_size=200)
        report["finished"] = True
    except KeyboardInterrupt as interrupt:
        report["interrupt"] = list(interrupt.args)
    if pool is not None:
        pool.shutdown(wait=True, cancel_futures=True)
        report["batches"] = len(pool.futures)
        report["cancelled"] = sum(future.cancelled() for future in pool.futures)
    after = model.compute(["Debt", "Reported"]).to_frame()
    report["model intact"] = after.equals(before) and revolver().compute(["Debt"]).to_frame().equals(
        after[["Debt"]])
    print(json.dumps(report), flush=True)
""")


def run_and_interrupt(mode: str) -> dict:
    child = subprocess.Popen([sys.executable, "-c", CHILD, mode, str(HERE)], stdout=subprocess.PIPE,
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
        os.killpg(child.pid, signal.SIGINT)
        output, _ = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
    assert child.returncode == 0, output
    return json.loads(output.strip().splitlines()[-1])


@pytest.mark.skipif(sys.platform == "win32", reason="process groups and SIGINT")
def test_ctrl_c_stops_an_in_process_sweep_between_scenarios():
    report = run_and_interrupt("here")
    assert report == {"interrupt": ["sweep stopped"], "model intact": True}


@pytest.mark.skipif(sys.platform == "win32", reason="process groups and SIGINT")
def test_ctrl_c_cancels_the_queued_batches_of_a_pool_sweep():
    report = run_and_interrupt("pool")
    assert "interrupt" in report and "finished" not in report
    assert report["batches"] == 1_000
    # Only the batches already running or done were not cancelled.
    assert report["cancelled"] > report["batches"] - 100
    assert report["model intact"]
