"""Sweeps on executors: a process pool, threads and a local Dask cluster
give the bits of the in-process sweep (and of fresh models), whatever the
number of workers and the batch size."""

from __future__ import annotations

import concurrent.futures
import multiprocessing
import zlib

import numpy as np
import pandas as pd
import pytest

from support.sweep_models import OUTPUTS, PRICE, operating, revolver
from test_sweep import assert_matches_fresh
from tuvex_finance import _sweep_worker

# Forked children of a process that runs a Dask cluster's threads could
# inherit a held lock; a fork server starts them clean.
POOL_CONTEXT = multiprocessing.get_context("forkserver")


def operating_scenarios(count: int = 40) -> dict[int, dict]:
    rng = np.random.default_rng(14)
    scenarios = {}
    for label in range(count):
        scenario: dict = {"Volume": float(rng.uniform(50, 150)), "Cost share": float(rng.uniform(0.2, 0.6))}
        if label % 3 == 0:
            scenario["Price"] = PRICE * rng.uniform(0.8, 1.2, len(PRICE))
        if label % 11 == 5:
            scenario["Price"] = 0.0  # the margin divides by zero
        scenarios[label] = scenario
    return scenarios


REVOLVER_SCENARIOS = {0: {"Rate": 0.015}, 1: {"Scale": 2.0}, 2: {"Rate": 2.0},
                      3: {"Draw": 4.0, "Opening": 80.0}, 4: {"Rate": 0.005, "Scale": 0.5}, 5: {}}


@pytest.fixture(scope="module")
def here():
    """The in-process sweeps that every executor must reproduce."""
    return {"operating": operating().sweep(list(operating_scenarios().values()), OUTPUTS),
            "revolver": revolver().sweep(list(REVOLVER_SCENARIOS.values()), ["Debt", "Reported"])}


def assert_same_bits(frame: pd.DataFrame, expected: pd.DataFrame) -> None:
    pd.testing.assert_frame_equal(frame, expected, check_exact=True)
    assert frame["value"].to_numpy().tobytes() == expected["value"].to_numpy().tobytes()


def test_in_process_sweeps_equal_fresh_models(here):
    assert_matches_fresh(here["operating"], operating, operating_scenarios(), OUTPUTS)
    assert_matches_fresh(here["revolver"], revolver, REVOLVER_SCENARIOS, ["Debt", "Reported"])


@pytest.mark.parametrize("workers, batch_size", [(1, None), (3, None), (3, 1), (2, 7)])
def test_process_pool_gives_the_same_bits(here, workers, batch_size):
    with concurrent.futures.ProcessPoolExecutor(workers, mp_context=POOL_CONTEXT) as pool:
        frame = operating().sweep(list(operating_scenarios().values()), OUTPUTS,
                                  executor=pool, batch_size=batch_size)
        solved = revolver().sweep(list(REVOLVER_SCENARIOS.values()), ["Debt", "Reported"],
                                  executor=pool, batch_size=batch_size)
    assert_same_bits(frame, here["operating"])
    assert_same_bits(solved, here["revolver"])


def test_threads_each_use_a_model_of_their_own(here):
    with concurrent.futures.ThreadPoolExecutor(4) as threads:
        frame = operating().sweep(list(operating_scenarios().values()), OUTPUTS,
                                  executor=threads, batch_size=3)
    assert_same_bits(frame, here["operating"])


def test_summary_tables_are_assembled_in_scenario_order():
    scenarios = pd.DataFrame({"Volume": np.arange(1.0, 31.0)}, index=[f"s{i}" for i in range(30)])
    expected = operating().sweep(scenarios, summary={"revenue": ("Revenue", "sum")})
    with concurrent.futures.ThreadPoolExecutor(3) as threads:
        table = operating().sweep(scenarios, summary={"revenue": ("Revenue", "sum")},
                                  executor=threads, batch_size=4)
    pd.testing.assert_frame_equal(table, expected, check_exact=True)
    assert table.index.tolist() == [f"s{i}" for i in range(30)]


def test_a_worker_rebuilds_a_model_once_and_keeps_only_the_latest():
    first, second, third = (model.to_json().encode() for model in (operating(), revolver(), operating(Fixed=1.0)))
    packed = {text: zlib.compress(text) for text in (first, second, third)}
    _sweep_worker._local.__dict__.clear()
    _sweep_worker.run_batch("first", packed[first], ["Profit"], [{}])
    model = _sweep_worker._local.models["first"]
    _sweep_worker.run_batch("first", packed[first], ["Profit"], [{"Volume": 2.0}])
    assert _sweep_worker._local.models["first"] is model
    _sweep_worker.run_batch("second", packed[second], ["Debt"], [{}])
    _sweep_worker.run_batch("third", packed[third], ["Profit"], [{}])
    assert list(_sweep_worker._local.models) == ["second", "third"]


class FailingExecutor(concurrent.futures.Executor):
    """Runs nothing: the second batch fails as a whole, the others stay queued."""

    def __init__(self) -> None:
        self.futures: list[concurrent.futures.Future] = []

    def submit(self, fn, /, *args, **kwargs):
        future: concurrent.futures.Future = concurrent.futures.Future()
        if len(self.futures) == 1:
            future.set_exception(RuntimeError("worker lost"))
        self.futures.append(future)
        return future


def test_a_failed_batch_stops_the_sweep_and_cancels_the_queued_ones():
    executor = FailingExecutor()
    model = operating()
    with pytest.raises(RuntimeError, match="worker lost"):
        model.sweep([{"Volume": float(v)} for v in range(10)], ["Profit"], executor=executor, batch_size=2)
    assert len(executor.futures) == 5
    assert all(future.cancelled() for index, future in enumerate(executor.futures) if index != 1)
    assert model.compute(["Profit"])["Profit"].tolist() == operating().compute(["Profit"])["Profit"].tolist()


@pytest.fixture(scope="module")
def dask_client():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                                  dashboard_address=":0", silence_logs=40) as cluster:
        with distributed.Client(cluster) as client:
            yield client


def test_dask_cluster_gives_the_same_bits(here, dask_client):
    executor = dask_client.get_executor()
    frame = operating().sweep(list(operating_scenarios().values()), OUTPUTS, executor=executor)
    solved = revolver().sweep(list(REVOLVER_SCENARIOS.values()), ["Debt", "Reported"],
                              executor=executor, batch_size=2)
    assert_same_bits(frame, here["operating"])
    assert_same_bits(solved, here["revolver"])
