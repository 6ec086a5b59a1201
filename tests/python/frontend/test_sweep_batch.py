"""Sweeps on the batch engine: every scenario against its own what-if, bit
for bit, on one thread or several; scenarios that must be solved mixed in;
the binding's refusals; and an executor that never finishes."""

from __future__ import annotations

import concurrent.futures
import multiprocessing
from typing import Any

import numpy as np
import pandas as pd
import pytest

import tuvex_finance as tf
from support.sweep_models import OUTPUTS, PERIODS, PRICE, operating, revolver, sweep_values, what_if_values
from tuvex_finance import _core
from tuvex_finance.sweep import SweepTimeout


OPERATING_ROWS = [
    {"Volume": 180.0, "Cost share": 0.35},
    {"Price": 0.0},                                   # the margin divides by zero
    {"Price": np.linspace(8.0, 20.0, PERIODS)},
    {},
    {"Price": np.where(np.arange(PERIODS) == 5, 0.0, PRICE)},  # one month free
    {"Volume": float("nan")},                         # NaN is a value in a mapping
    {"Volume": -0.0, "Fixed": float("inf")},
    {"Cost share": 1e308, "Volume": 1e308},
]


@pytest.mark.parametrize("threads", [1, 3])
def test_each_scenario_equals_its_what_if(threads):
    outputs = OUTPUTS + ["Profit last year", "Price"]
    rows = OPERATING_ROWS * 5
    frame = operating().sweep(rows, outputs, threads=threads)
    assert sweep_values(frame, len(rows), outputs) == what_if_values(operating(), rows, outputs)


def test_a_table_with_empty_cells_and_series_equals_what_ifs():
    table = pd.DataFrame({
        "Volume": [120.0, np.nan, 90.0, np.nan],
        "Price": [None, PRICE * 2, 0.0, np.nan],
    })
    expected = [{"Volume": 120.0}, {"Price": PRICE * 2}, {"Volume": 90.0, "Price": 0.0}, {}]
    frame = operating().sweep(table, OUTPUTS, threads=2)
    assert sweep_values(frame, 4, OUTPUTS) == what_if_values(operating(), expected, OUTPUTS)


def test_solved_scenarios_mix_with_computed_ones_in_scenario_order():
    # Scale reaches no constraint: those scenarios run on the batch engine
    # from the model's solved ledger; Rate makes a scenario solve.
    rows: list[dict[str, Any]] = [{"Scale": 2.0}, {"Rate": 0.02}, {"Scale": 0.0, "Draw": 12.0},
                                  {"Scale": -1.5}, {"Rate": 0.03, "Scale": 3.0}]
    outputs = ["Debt", "Reported"]
    model = revolver()
    before = model.compute(outputs).to_frame()
    frame = model.sweep(rows, outputs, threads=2)
    assert sweep_values(frame, len(rows), outputs) == what_if_values(revolver(), rows, outputs)
    assert model.compute(outputs).to_frame().equals(before)


# Scattered scenarios on both sides (batched at 0, 2, 3; solved at 1, 4);
# the summaries as the wide table's own block, or copied when a column
# repeats a reduction or the columns are ordered otherwise.
@pytest.mark.parametrize("summary", [
    {"debt last": ("Debt", "last"), "reported sum": ("Reported", "sum"), "debt low": ("Debt", "min")},
    {"reported sum": ("Reported", "sum"), "debt last": ("Debt", "last"), "again": ("Debt", "last")},
    {"debt high": ("Debt", "max"), "reported first": ("Reported", "first"),
     "third": ("Debt", lambda values: values[2])},
])
def test_a_summary_of_mixed_scenarios_equals_numpy_on_what_ifs(summary):
    rows: list[dict[str, Any]] = [{"Scale": 2.0}, {"Rate": 0.02}, {"Scale": 0.0, "Draw": 12.0},
                                  {"Scale": -1.5}, {"Rate": 0.03, "Scale": 3.0}]
    found = revolver().sweep(rows, summary=summary, threads=2)
    model = revolver()
    assert list(found.columns) == [*summary, "error"] and found["error"].isna().all()
    for row, changes in enumerate(rows):
        results = model.what_if(changes, ["Debt", "Reported"])
        for column, (name, reduction) in summary.items():
            values = results[name]
            want = (reduction(values) if callable(reduction) else values[0] if reduction == "first"
                    else values[-1] if reduction == "last" else getattr(np, reduction)(values))
            assert np.float64(found[column].iloc[row]).tobytes() == np.float64(want).tobytes(), (row, column)
    # The table's numbers are its own: changing them leaves a second sweep's alone.
    again = revolver().sweep(rows, summary=summary, threads=2)
    found.iloc[:, 0] = -1.0
    assert not (again.iloc[:, 0] == -1.0).any()


def test_a_summary_from_the_batch_engine_equals_numpy_on_what_ifs():
    volumes = np.linspace(50.0, 150.0, 37)
    table = operating().sweep(pd.DataFrame({"Volume": volumes}),
                              summary={"profit": ("Profit", "sum"), "low": ("Margin", "min")}, threads=4)
    model = operating()
    for row, volume in enumerate(volumes):
        results = model.what_if({"Volume": volume}, ["Profit", "Margin"])
        assert table["profit"].iloc[row] == results["Profit"].sum()
        assert table["low"].iloc[row] == results["Margin"].min()


def test_the_model_is_unchanged_and_later_computes_are_its_own():
    model = operating()
    before = model.compute().to_frame()
    model.set_input("Fixed", 300.0)    # pending when the sweep starts
    model.sweep([{"Volume": 1.0}, {"Price": 0.0}], OUTPUTS)
    assert model.compute().to_frame().equals(operating(Fixed=300.0).compute().to_frame())
    assert not before.equals(model.compute().to_frame())


@pytest.mark.parametrize("threads", [0, -1, 1.5, True, "2"])
def test_a_thread_count_must_be_a_positive_int(threads):
    with pytest.raises(ValueError, match="threads must be a positive int"):
        operating().sweep([{}], OUTPUTS, threads=threads)


# Kept: a function of z's values needs them, so z's minimum and maximum
# that numpy must settle (NaN, zeros of both signs) come from the values the
# batch wrote; otherwise from a second, small batch.
@pytest.mark.parametrize("kept", [False, True])
@pytest.mark.parametrize("periods", [1, 7, 8, 9, 60, 129, 300])
def test_summaries_the_batch_engine_reduces_carry_numpys_bits(periods, kept):
    rng = np.random.default_rng(periods)
    model = tf.Model(periods=periods)
    x = model.input("x", 1.0)
    y = model.input("y", 2.0)
    model.formula("z", x * y + x)
    count = 40
    paths = rng.standard_normal((count, periods)) * 10.0 ** rng.integers(-8, 12, (count, periods))
    paths[0] = -0.0
    paths[1, ::3] = np.inf
    paths[2, -1] = np.nan
    paths[3] = 0.0
    paths[3, ::2] = -0.0  # z has zeros of both signs: numpy's loop decides the sign
    paths[4, 1::2] = -np.nan
    table = pd.DataFrame({"x": list(paths), "y": rng.uniform(-3.0, 3.0, count)})
    reductions = ["first", "last", "sum", "mean", "min", "max"]
    summary: dict[str, Any] = {f"{name} {reduction}": (name, reduction)
                               for name in ("z", "y") for reduction in reductions}
    if kept:
        summary["z third"] = ("z", lambda values: values[min(2, len(values) - 1)])
    found = model.sweep(table, summary=summary, threads=3)
    with np.errstate(invalid="ignore", over="ignore"):
        for row in range(count):
            results = model.what_if({"x": paths[row], "y": table["y"][row]}, ["z", "y"])
            for (name, reduction), column in zip(summary.values(), summary):
                if callable(reduction):
                    continue
                want = getattr(np, reduction if reduction in ("sum", "mean", "min", "max") else "asarray")(
                    results[name])
                if reduction == "first":
                    want = results[name][0]
                if reduction == "last":
                    want = results[name][-1]
                assert np.float64(found[column].iloc[row]).tobytes() == np.float64(want).tobytes(), (row, column)


def test_an_output_only_summarised_by_the_engine_matches_one_also_kept():
    scenarios = pd.DataFrame({"Volume": np.linspace(10.0, 200.0, 25), "Price": [None] * 12 + [0.0] + [None] * 12})
    summary = {"profit": ("Profit", "sum"), "margin": ("Margin", "mean"), "low": ("Margin", "min")}
    found = operating().sweep(scenarios, summary=summary, threads=2)
    kept = operating().sweep(scenarios, summary={**summary, "profit max": ("Profit", "max")}, threads=2)
    pd.testing.assert_frame_equal(found, kept.drop(columns="profit max"), check_exact=True)
    assert np.isnan(found["margin"].iloc[12]) and found["error"].iloc[12].startswith("Cannot compute 'Margin'")


# ----------------------------------------------------------------------
# The binding

def graph_with_input() -> tuple[_core._ComputationGraph, int, int]:
    graph = _core._ComputationGraph()
    price = graph.add_constant_node([1.0, 2.0], "Price", None, None)
    two = graph.add_constant_node([2.0, 2.0], "Two", None, None)
    total = graph.add_binary_formula("multiply", [price, two], "Total")
    return graph, price, total


@pytest.mark.parametrize("inputs, outputs, error, text", [
    ([(2, np.zeros((3, 2)))], [np.zeros((3, 2))], ValueError, "is not a constant"),
    ([(0, np.zeros((3, 2))), (0, np.zeros((3, 2)))], [np.zeros((3, 2))], ValueError, "given twice"),
    ([(0, np.zeros(3))], [np.zeros((3, 2))], TypeError, "two-dimensional"),
    ([(0, np.zeros((3, 2), dtype=np.float32))], [np.zeros((3, 2))], TypeError, "float64"),
    ([(0, np.zeros((3, 2)))], [np.zeros((4, 2))], ValueError, "one row per scenario"),
    ([(0, np.zeros((3, 2)))], [np.zeros((3, 2))[::-1, ::-1]], None, None),
    ([(0, np.zeros((3, 2)))], [], ValueError, "one array per target"),
    ([(0, np.zeros((3, 2)))], [np.broadcast_to(np.zeros(2), (3, 2))], TypeError, "writable"),
    ([[0, np.zeros((3, 2))]], [np.zeros((3, 2))], TypeError, "pairs"),
    ([(99, np.zeros((3, 2)))], [np.zeros((3, 2))], ValueError, "not found"),
])
def test_the_binding_refuses_bad_arrays_before_running(inputs, outputs, error, text):
    graph, _, total = graph_with_input()
    ledger = _core._Ledger()
    if error is None:
        assert graph.compute_batch([total], inputs, outputs, [], ledger, None, 1) == ([], [])
        return
    with pytest.raises(error, match=text):
        graph.compute_batch([total], inputs, outputs, [], ledger, None, 1)


@pytest.mark.parametrize("threads, scenarios, error", [
    (0, 100, ValueError), (-1, 100, OverflowError), (4, -1, OverflowError), ("4", 100, TypeError),
])
def test_waking_the_threads_ahead_refuses_bad_counts(threads, scenarios, error):
    graph, _, _ = graph_with_input()
    with pytest.raises(error):
        graph.ready_batch_threads(threads, scenarios)


def test_threads_woken_ahead_serve_the_batch_that_follows_and_those_after():
    # Woken for more threads than the batch uses, for fewer, or for none:
    # every batch still gives its values.
    graph, price, total = graph_with_input()
    ledger = _core._Ledger()
    prices = np.arange(2000.0).reshape(1000, 2)
    for ready, threads in [(8, 8), (8, 3), (2, 8), (0, 8), (8, 1)]:
        if ready:
            graph.ready_batch_threads(ready, len(prices))
        out = np.full((1000, 2), np.nan)
        assert graph.compute_batch([total], [(price, prices)], [out], [], ledger, None, threads) == ([], [])
        np.testing.assert_array_equal(out, prices * 2.0)


def test_the_binding_reads_strided_and_repeated_inputs():
    graph, price, total = graph_with_input()
    ledger = _core._Ledger()
    values = np.arange(12.0).reshape(6, 2)[::2]                 # every other row
    repeated = np.broadcast_to(np.array([5.0, 6.0, 7.0])[:, None], (3, 2))
    for given in (values, repeated):
        out = np.full((3, 4), np.nan)[:, ::2]                   # every other column
        assert graph.compute_batch([total, price], [(price, given)], [out, np.empty((3, 2))], [],
                                   ledger, None, 2) == ([], [])
        assert np.array_equal(out, given * 2.0)


def test_the_graph_cannot_change_while_a_batch_borrows_it():
    graph, price, total = graph_with_input()

    class Sneaky:
        """Changes the graph while the binding converts the outputs."""

        def __len__(self) -> int:
            graph.update_constant_node(price, [9.0, 9.0])
            return 1

        def __getitem__(self, index: int) -> np.ndarray:
            if index:
                raise IndexError(index)
            return np.empty((1, 2))

    with pytest.raises(RuntimeError, match="borrowed"):
        graph.compute_batch([total], [(price, np.zeros((1, 2)))], Sneaky(), [], _core._Ledger(), None, 1)


# ----------------------------------------------------------------------
# An executor that never finishes

class StallingExecutor(concurrent.futures.Executor):
    """Runs the first batch at once; every later one stays pending forever."""

    def __init__(self) -> None:
        self.futures: list[concurrent.futures.Future[Any]] = []

    def submit(self, fn, /, *args, **kwargs):  # type: ignore[no-untyped-def, override]
        future: concurrent.futures.Future[Any] = concurrent.futures.Future()
        if not self.futures:
            future.set_result(fn(*args, **kwargs))
        self.futures.append(future)
        return future


def test_a_timeout_cancels_the_rest_and_keeps_the_rows_that_finished():
    executor = StallingExecutor()
    volumes = [float(v) for v in range(1, 9)]
    with pytest.raises(SweepTimeout) as raised:
        operating().sweep([{"Volume": v} for v in volumes], ["Profit"], executor=executor,
                          batch_size=3, timeout=0.2)
    timeout = raised.value
    assert isinstance(timeout, TimeoutError)
    assert timeout.finished == 3 and "3 of 8 scenarios finished" in str(timeout)
    assert all(future.cancelled() for future in executor.futures[1:])
    partial = timeout.partial
    finished = partial[partial["scenario"] < 3]
    expected = np.concatenate([operating().what_if({"Volume": v}, ["Profit"])["Profit"] for v in volumes[:3]])
    assert finished["value"].to_numpy().tobytes() == expected.tobytes()
    rest = partial[partial["scenario"] >= 3]
    assert len(rest) == 5 and rest["error"].str.startswith("not run: the sweep timed out").all()


@pytest.mark.parametrize("timeout, text", [(0, "positive number"), (-1.0, "positive number"),
                                           ("1", "positive number"), (1.0, "applies to a sweep on an executor")])
def test_a_timeout_is_a_positive_number_for_an_executor(timeout, text):
    with pytest.raises(ValueError, match=text):
        operating().sweep([{}], ["Profit"], timeout=timeout)


def test_the_batch_runs_without_the_interpreter_lock_and_keeps_the_graph_borrowed():
    graph = _core._ComputationGraph()
    node = graph.add_constant_node([1.0] * 12, "x", None, None)
    source = node
    for _ in range(2_000):
        node = graph.add_binary_formula("add", [node, source], "")
    scenarios = 200_000
    values = np.broadcast_to(np.linspace(0.0, 1.0, scenarios)[:, None], (scenarios, 12))
    out = np.empty((scenarios, 12))
    import threading

    running = threading.Thread(target=graph.compute_batch,
                               args=([node], [(source, values)], [out], [], _core._Ledger(), None, 1))
    refused = 0
    running.start()
    while running.is_alive():
        try:
            graph.update_constant_node(source, [2.0] * 12)
        except RuntimeError as error:
            assert "borrowed" in str(error)
            refused += 1
        running.join(0.01)
    # This thread ran while the batch did, and could not change the graph.
    assert refused > 0
    expected = values[:, 0].copy()
    for _ in range(2_000):
        expected = expected + values[:, 0]
    assert out[:, 0].tobytes() == expected.tobytes()


# ----------------------------------------------------------------------
# The native threads: one pool per process, serving one sweep at a time

def _operating_table(count: int = 300) -> pd.DataFrame:
    rng = np.random.default_rng(3)
    return pd.DataFrame({"Volume": rng.uniform(50.0, 150.0, count), "Cost share": rng.uniform(0.2, 0.6, count)})


def test_sweeps_from_several_python_threads_at_once_give_their_own_bits():
    # One sweep holds the process's threads; the others start their own.
    table = _operating_table()
    expected = operating().sweep(table, OUTPUTS, threads=1)
    models = [operating() for _ in range(4)]
    with concurrent.futures.ThreadPoolExecutor(4) as threads:
        frames = list(threads.map(lambda model: [model.sweep(table, OUTPUTS, threads=3) for _ in range(5)], models))
    for runs in frames:
        for frame in runs:
            pd.testing.assert_frame_equal(frame, expected, check_exact=True)


def _sweep_in_child(queue: Any) -> None:
    frame = operating().sweep(_operating_table(), OUTPUTS, threads=3)
    queue.put(frame["value"].to_numpy().tobytes())


def test_a_forked_child_sweeps_on_threads_of_its_own():
    # The parent's pool threads do not exist in a forked child: the child
    # must start its own rather than wait for them.
    parent = operating().sweep(_operating_table(), OUTPUTS, threads=3)
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    child = context.Process(target=_sweep_in_child, args=(queue,))
    child.start()
    found = queue.get(timeout=120)
    child.join(timeout=120)
    assert child.exitcode == 0
    assert found == parent["value"].to_numpy().tobytes()


def test_the_wide_table_is_the_same_frame_when_pandas_builds_it_column_by_column(monkeypatch):
    from tuvex_finance import _sweep_tables

    rows = OPERATING_ROWS * 2
    summary = {"profit": ("Profit", "sum"), "low": ("Margin", "min"), "third": ("Revenue", lambda v: v[2])}
    by_blocks = operating().sweep(rows, summary=summary, threads=2)
    monkeypatch.setattr(_sweep_tables, "_frame_from_blocks", None)
    by_columns = operating().sweep(rows, summary=summary, threads=2)
    pd.testing.assert_frame_equal(by_blocks, by_columns, check_exact=True)
    assert by_blocks["error"].dtype == object and by_blocks["error"].notna().sum() == 6
