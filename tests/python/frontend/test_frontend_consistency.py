"""A model stays whole: Ctrl-C at any moment of a state change, calls from
several threads, failures traced to their first cause, units read back."""

import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import tuvex_finance as tf

# Alternating what-ifs with SIGINTs at random moments; afterwards the model,
# its saved form and a fresh model must agree on every value.
INTERRUPTED_WHAT_IFS = textwrap.dedent("""
    import os, random, signal, sys, threading, time
    import numpy as np
    import tuvex_finance as tf

    periods = int(sys.argv[1])
    rng = random.Random(int(sys.argv[2]))
    model = tf.Model(periods=periods)
    x = model.input("X", 1.0)
    y = model.input("Y", 2.0)
    model.formula("Z", x * y + 1.0)
    model.compute()
    interrupts = 0
    for trial in range(int(sys.argv[3])):
        timer = threading.Timer(rng.uniform(0, 0.004), os.kill, (os.getpid(), signal.SIGINT))
        try:
            timer.start()
            for _ in range(50):
                model.what_if({"X": 7.0}, ["Z"])
                model.what_if({"Y": 9.0}, ["Z"])
                if rng.random() < 0.3:
                    model.set_input("X", 1.0)
            time.sleep(0.01)
        except KeyboardInterrupt:
            interrupts += 1
        # On a loaded machine the signal may come late: take it here.
        while True:
            try:
                timer.join()
                time.sleep(0.001)
                break
            except KeyboardInterrupt:
                interrupts += 1
    z = model.compute()["Z"]
    saved = tf.Model.from_json(model.to_json()).compute()["Z"]
    assert model["X"].values[0] == 1.0 and model["Y"].values[0] == 2.0, "inputs changed"
    assert np.array_equal(z, np.full(periods, 3.0)), z[:3]
    assert np.array_equal(saved, z)
    print("interrupts", interrupts)
""")


def test_interrupts_at_random_moments_never_leave_a_what_if_behind():
    run = subprocess.run([sys.executable, "-c", INTERRUPTED_WHAT_IFS, "20000", "7", "200"],
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-2000:]
    assert int(run.stdout.split()[1]) > 0, "no interrupt arrived"


def test_threads_each_get_their_own_results():
    model = tf.Model(periods=500)
    volume = model.input("Volume", 10.0)
    model.formula("Revenue", volume * 3.0)
    own = np.full(500, 30.0)
    scenario = np.full(500, 171.0)
    wrong = []
    stop = threading.Event()

    def scenarios():
        while not stop.is_set():
            if not np.array_equal(model.what_if({"Volume": 57.0}, ["Revenue"])["Revenue"], scenario):
                wrong.append("what-if")

    def computes():
        for _ in range(3000):
            if not np.array_equal(model.compute(["Revenue"])["Revenue"], own):
                wrong.append("compute")
        stop.set()

    threads = [threading.Thread(target=scenarios), threading.Thread(target=computes)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert wrong == []
    assert np.array_equal(model.compute(["Revenue"])["Revenue"], own)


def test_a_set_input_refused_half_way_changes_nothing():
    model = tf.Model(periods=3)
    model.input("A", 1.0)
    model.input("B", 2.0)
    with pytest.raises(ValueError):
        model.set_inputs({"A": 5.0, "B": [1.0, 2.0]})
    assert model.compute()["A"].tolist() == [1.0, 1.0, 1.0]


def test_the_root_of_a_long_chain_of_failures_is_its_first_failure():
    model = tf.Model(periods=2)
    zero = model.input("Zero", 0.0)
    node = model.formula("Ratio", model.input("One", 1.0) / zero)
    for step in range(3000):
        node = model.formula(f"Step {step}", node + 1.0)
    results = model.compute()
    for name in ("Step 2999", "Step 0", "Ratio"):
        with pytest.raises(tf.ComputationError) as raised:
            results[name]
        assert raised.value.root_node == "Ratio"
        assert raised.value.root_message == "Division by zero at node 'Ratio' (NodeIndex(2))"


@pytest.mark.parametrize("declared", ["1", ""])
def test_one_and_empty_both_mean_dimensionless(declared):
    model = tf.Model(periods=2)
    cost = model.input("Cost", 3.0, unit="USD")
    price = model.input("Price", 4.0, unit="USD")
    ratio = model.formula("Cost ratio", cost / price, unit=declared)
    growth = model.input("Growth", 0.1, unit="1" if declared == "" else "")
    model.formula("Adjusted", ratio + growth)
    model.validate()
    assert ratio.unit == declared


def test_validation_shows_inferred_units_on_nodes_and_results():
    model = tf.Model(periods=2)
    price = model.input("Price", 4.0, unit="USD/item", temporal_type="Flow")
    volume = model.input("Volume", 5.0, unit="item", temporal_type="Flow")
    revenue = price * volume
    assert revenue.unit is None
    model.formula("Revenue", revenue)
    model.validate()
    assert (revenue.unit, revenue.temporal_type) == ("USD", "Flow")
    assert model.compute(["Revenue"]).units == {"Revenue": "USD"}


def test_a_solver_variable_no_constant_reaches_gets_the_models_periods():
    model = tf.Model(periods=4)
    x, y = model.variable("X"), model.variable("Y")
    model.equal(x, y, name="same")
    model.equal(x + y, x - y, name="other")
    results = model.compute()
    assert [len(results[name]) for name in results] == [4, 4]
    assert results.to_frame().shape == (4, 2)


def _layers(model):
    rng = np.random.default_rng(5)
    level = [model.input(f"in{i}", rng.normal(size=6)) for i in range(6)]
    for depth in range(4):
        level = [model.formula(f"n{depth}.{i}", level[i] * 1.5 + level[(i + 1) % len(level)])
                 for i in range(len(level))]


STEPS = {
    "set": lambda model: model.set_input("in2", 7.0),
    "what-if": lambda model: model.what_if({"in3": 2.0}, ["n3.0"]),
    "partial": lambda model: model.compute(["n1.1"]),
    "name": lambda model: model.formula("extra", model["n3.2"] * 2.0),
    "replace": lambda model: model.input("in0", 4.0, replace=True),
}


@pytest.mark.parametrize("steps", [["set"], ["set", "set"], ["what-if"], ["set", "partial", "set"],
                                   ["what-if", "set"], ["name", "set"], ["replace"], ["partial", "what-if"]],
                         ids="+".join)
def test_computing_every_node_after_changes_equals_a_fresh_model(steps):
    model = tf.Model(periods=6)
    _layers(model)
    model.compute()
    for step in steps:
        STEPS[step](model)
        model.set_input("in5", float(len(step)))
        results = model.compute()
        fresh = tf.Model.from_json(model.to_json()).compute()
        assert list(results) == list(fresh)
        for name in fresh:
            np.testing.assert_array_equal(results[name], fresh[name], err_msg=name)
