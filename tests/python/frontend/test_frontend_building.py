"""Building a model: the compiled steps that add and name a formula keep the
model's records in step under threads, refuse what the front end refuses,
and leave nothing behind once the model is dropped."""

import gc
import threading
import weakref

import numpy as np
import pytest

import tuvex_finance as tf
from tuvex_finance import _core

CHAINS, STEPS = 4, 300


def test_threads_building_one_model_keep_every_node_in_step():
    model = tf.Model(periods=6)
    one = model.input("One", 1.0)
    failures = []

    def chain(t):
        try:
            node = model.input(f"start {t}", float(t))
            for k in range(STEPS):
                step = node + one if k % 3 else (one + node) * 1.0
                if k % 50 == 0:
                    step = step.prev(0, default=step) - 0.0
                node = model.formula(f"chain {t} step {k}", step)
        except Exception as failure:  # noqa: BLE001 - reported below
            failures.append(failure)

    def compute():
        for _ in range(20):
            model.compute(["One"])

    threads = [threading.Thread(target=chain, args=(t,)) for t in range(CHAINS)]
    threads.append(threading.Thread(target=compute))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    results = model.compute()
    for t in range(CHAINS):
        for k in (0, 1, 2, STEPS - 1):
            assert results[f"chain {t} step {k}"].tolist() == [t + k + 1.0] * 6
    loaded = tf.Model.from_json(model.to_json())
    assert loaded.names == model.names and len(loaded) == len(model)
    reloaded = loaded.compute()
    for name in model.names:
        np.testing.assert_array_equal(reloaded[name], results[name])


@pytest.mark.parametrize("build", [
    lambda deleted, kept: deleted * kept,
    lambda deleted, kept: kept - deleted,
    lambda deleted, kept: kept.prev(1, default=deleted),
    lambda deleted, kept: deleted.prev(2, default=kept),
], ids=["deleted-left", "deleted-right", "deleted-default", "deleted-main"])
def test_operators_between_nodes_refuse_a_deleted_node_on_either_side(build):
    model = tf.Model(periods=3)
    kept = model.input("Kept", 2.0)
    deleted = model.input("Gone", 3.0)
    model.delete("Gone")
    count = len(model)
    with pytest.raises(ValueError, match="'Gone' was deleted from the model"):
        build(deleted, kept)
    assert len(model) == count
    assert model.formula("Twice", kept + kept).values.tolist() == [4.0] * 3


def test_a_dropped_model_is_collected_and_a_kept_node_keeps_its_model():
    def build():
        model = tf.Model(periods=3)
        price = model.input("Price", [1.0, 2.0, 3.0])
        revenue = model.formula("Revenue", price * price + price)
        return weakref.ref(model), revenue

    dropped, revenue = build()
    gc.collect()
    assert dropped() is not None  # the node holds its model
    assert revenue.model.compute()["Revenue"].tolist() == [2.0, 6.0, 12.0]
    assert (revenue / 2.0).values.tolist() == [1.0, 3.0, 6.0]
    del revenue
    gc.collect()
    assert dropped() is None


@pytest.mark.parametrize("make", [
    lambda: _core._NodeHandle(object(), 0, "add", ""),
    lambda: _core._NodeHandle(tf.Model(periods=1)._graph, 0, "add", ""),
    lambda: _core._NodeRecords(None, object(), tf.Node, threading.RLock(), "r_"),
    lambda: _core._NodeRecords(None, _core._ComputationGraph(), int, threading.RLock(), "r_"),
    lambda: _core._NodeRecords(None, _core._ComputationGraph(), tf.Node, threading.RLock(), None),
], ids=["handle-of-no-records", "handle-of-a-graph", "records-of-no-core", "records-of-no-handles",
        "records-without-prefix"])
def test_handles_and_records_refuse_parts_of_the_wrong_kind(make):
    with pytest.raises(TypeError):
        make()
