"""The saved form: random models round-trip through JSON into models equal
to the same model rebuilt by hand, and malformed files are refused."""

import copy
import json
import math

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tuvex_finance as tf

UNITS = [None, "USD", "item", "USD/item", ""]
TYPES = [None, "Stock", "Flow"]
OPERATIONS = ["add", "subtract", "multiply", "divide"]
APPLY = {"add": lambda a, b: a + b, "subtract": lambda a, b: a - b,
         "multiply": lambda a, b: a * b, "divide": lambda a, b: a / b}

axes = st.one_of(
    st.integers(1, 6),
    st.builds(lambda year, n: pd.period_range(f"{year}-01", periods=n, freq="M"),
              st.integers(1990, 2040), st.integers(1, 6)),
    st.builds(lambda n: pd.period_range("2024Q3", periods=n, freq="Q"), st.integers(1, 6)),
    st.builds(lambda n, tz: pd.date_range("2026-03-28", periods=n, freq="D", tz=tz, name="day"),
              st.integers(1, 6), st.sampled_from([None, "UTC", "Europe/Paris"])),
    st.builds(lambda days: pd.DatetimeIndex(pd.Timestamp("2026-01-01") + pd.to_timedelta(sorted(days), "D")),
              st.sets(st.integers(0, 400), min_size=1, max_size=6)),
)
numbers = st.one_of(st.floats(allow_nan=False, allow_infinity=False, width=64),
                    st.sampled_from([0.0, -0.0, 1.0, math.nan, math.inf, -math.inf, 1e-300, 0.1]))
steps = st.lists(st.one_of(
    st.tuples(st.just("input"), st.integers(0, 2**31), st.sampled_from(UNITS), st.sampled_from(TYPES)),
    st.tuples(st.just("binary"), st.sampled_from(OPERATIONS), st.integers(0, 99), st.integers(0, 99),
              st.booleans()),
    st.tuples(st.just("scalar"), st.sampled_from(OPERATIONS), st.integers(0, 99), numbers, st.booleans()),
    st.tuples(st.just("prev"), st.integers(0, 99), st.integers(0, 8), st.one_of(numbers, st.integers(0, 99))),
    st.tuples(st.just("name"), st.integers(0, 99), st.sampled_from(UNITS), st.sampled_from(TYPES)),
), min_size=1, max_size=25)
programs = st.tuples(axes, st.lists(st.lists(numbers, min_size=6, max_size=6), min_size=1, max_size=4),
                     steps, st.booleans())


def build_by_hand(axis, input_values, program, with_balance):
    """Runs a generated program through the public API."""
    model = tf.Model(periods=axis)
    periods = model.periods
    nodes = [model.input("in0", input_values[0][:periods])]
    for position, step in enumerate(program):
        kind = step[0]
        pick = lambda index: nodes[index % len(nodes)]  # noqa: E731
        if kind == "input":
            values = input_values[step[1] % len(input_values)][:periods]
            nodes.append(model.input(f"in{position + 1}", values, unit=step[2], temporal_type=step[3]))
        elif kind == "binary":
            expression = APPLY[step[1]](pick(step[2]), pick(step[3]))
            nodes.append(model.formula(f"f{position}", expression) if step[4] else expression)
        elif kind == "scalar":
            node = pick(step[2])
            nodes.append(APPLY[step[1]](node, step[3]) if step[4] else APPLY[step[1]](step[3], node))
        elif kind == "prev":
            default = pick(step[3]) if isinstance(step[3], int) else step[3]
            nodes.append(pick(step[1]).prev(step[2], default=default))
        else:
            nodes.append(model.formula(f"named{position}", pick(step[1]), unit=step[2], temporal_type=step[3]))
    if with_balance:
        # Kept apart from the random nodes, whose infinities would make
        # every solve fail slowly.
        balance = model.variable("balance", unit="USD")
        interest = model.formula("interest", (balance.prev(default=100.0) + balance) * 0.5 * 0.01)
        payment = model.input("payment", 10.0, unit="USD")
        model.roll_forward(balance, opening=100.0, inflows=[interest], outflows=[payment])
        model.equal(model.variable("x"), balance * 2.0, name="x is twice the balance")
    return model


def outcome(model):
    try:
        results = model.compute()
    except tf.SolveError as error:
        return ("solve failed", error.core_message)
    return ({name: results[name] for name in results if name not in results.errors}, dict(results.errors))


def assert_same_outcome(left, right):
    assert type(left[0]) is type(right[0])
    if isinstance(left[0], str):
        assert left == right
        return
    assert left[0].keys() == right[0].keys()
    for name in left[0]:
        np.testing.assert_array_equal(left[0][name], right[0][name], err_msg=name)
    assert left[1] == right[1]


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(programs)
def test_a_saved_model_loads_as_the_same_model_rebuilt_by_hand(program):
    axis, input_values, steps_, with_balance = program
    model = build_by_hand(axis, input_values, steps_, with_balance)
    text = model.to_json()
    json.loads(text, parse_constant=lambda constant: pytest.fail(f"{constant} in strict JSON"))

    loaded = tf.Model.from_json(text)
    by_hand = build_by_hand(axis, input_values, steps_, with_balance)
    assert loaded.to_dict() == model.to_dict() == by_hand.to_dict()
    assert loaded.index.equals(by_hand.index)
    assert type(loaded.index) is type(by_hand.index)
    assert getattr(loaded.index, "freq", None) == getattr(by_hand.index, "freq", None)
    assert loaded.index.name == by_hand.index.name
    assert str(getattr(loaded.index, "tz", None)) == str(getattr(by_hand.index, "tz", None))
    assert loaded.names == by_hand.names
    for name in by_hand.names:
        a, b = loaded[name], by_hand[name]
        assert (a.kind, a.unit, a.temporal_type, repr(a)) == (b.kind, b.unit, b.temporal_type, repr(b))
    assert_same_outcome(outcome(loaded), outcome(by_hand))
    last = by_hand.names[-1]
    assert loaded.explain(last) == by_hand.explain(last)


def test_a_loaded_model_goes_on_sharing_its_number_constants():
    model = tf.Model(periods=3)
    a = model.input("a", 1.0)
    model.formula("b", a * 2.0)
    loaded = tf.Model.from_json(model.to_json())
    before = len(loaded)
    loaded.formula("c", loaded["a"] * 2.0)
    assert len(loaded) == before + 1


def test_save_and_load_through_a_file(tmp_path):
    model = tf.Model(periods=pd.period_range("2026-01", periods=2, freq="M"))
    model.formula("double", model.input("x", [1.0, 2.0], unit="USD") * 2, unit="USD")
    model.save(tmp_path / "model.json")
    loaded = tf.Model.load(tmp_path / "model.json")
    assert loaded.compute().to_frame().equals(model.compute().to_frame())
    assert loaded.copy().to_dict() == model.to_dict()


def valid_form():
    model = tf.Model(periods=pd.period_range("2026-01", periods=2, freq="M"))
    x = model.input("x", [1.0, 2.0], unit="USD", temporal_type="Flow")
    model.formula("y", x.prev(1, default=0.5) * x)
    v = model.variable("v")
    model.equal(v, x, name="v is x")
    return model.to_dict()


def changed(mutate):
    form = copy.deepcopy(valid_form())
    mutate(form)
    return form


@pytest.mark.parametrize("form, where, problem", [
    ([], "", "a model file holds a JSON object, not an array"),
    (changed(lambda f: f.update(format="something else")), "format", "not a tuvex_finance model"),
    (changed(lambda f: f.pop("format")), "format", "not a tuvex_finance model"),
    (changed(lambda f: f.update(version=3)), "version", "unsupported model file version 3; this "
                                                        "tuvex_finance reads versions 1 to 2"),
    (changed(lambda f: f.update(version="1")), "version", "unsupported model file version '1'"),
    (changed(lambda f: f.update(version=True)), "version", "unsupported model file version True"),
    (changed(lambda f: f.update(extra=1)), "", "unknown field(s) ['extra']"),
    (changed(lambda f: f.pop("nodes")), "nodes", "missing"),
    (changed(lambda f: f.update(nodes={})), "nodes", "expected an array, found an object"),
    (changed(lambda f: f.update(periods={"kind": "weeks"})), "periods.kind", "expected 'count', 'period'"),
    (changed(lambda f: f.update(periods={"kind": "count", "count": 0})), "periods.count", "at least one"),
    (changed(lambda f: f.update(periods={"kind": "count", "count": 2.0})), "periods.count",
     "expected an integer, found a number"),
    (changed(lambda f: f["periods"].update(freq="fortnight")), "periods.freq", "not a frequency: 'fortnight'"),
    (changed(lambda f: f["periods"].update(labels=["2026-01", 5])), "periods.labels[1]", "expected a string"),
    (changed(lambda f: f["periods"].update(labels=["2026-01", "2026-01"])), "periods", "repeats labels"),
    (changed(lambda f: f["periods"].update(labels=["not a month", "2026-01"])), "periods.labels[0]",
     "'not a month' is not a date"),
    (changed(lambda f: f["periods"].update(labels=["2026-13", "2026-01"])), "periods",
     "do not form a period axis"),
    (changed(lambda f: f["nodes"].append("node")), "nodes[6]", "expected an object, found a string"),
    (changed(lambda f: f["nodes"][3].update(op="exec")), "nodes[3].op", "unknown operation 'exec'"),
    (changed(lambda f: f["nodes"][3].update(code="print(1)")), "nodes[3]", "unknown field(s) ['code']"),
    (changed(lambda f: f["nodes"][3].update(inputs=[0, 3])), "nodes[3].inputs",
     "expected positions of earlier nodes (0 to 2), found 3"),
    (changed(lambda f: f["nodes"][3].update(inputs=[0])), "nodes[3].inputs", "expected two node positions"),
    (changed(lambda f: f["nodes"][3].update(inputs=[0, True])), "nodes[3].inputs", "found True"),
    (changed(lambda f: f["nodes"][3].update(inputs=[-1, 0])), "nodes[3].inputs", "found -1"),
    (changed(lambda f: f["nodes"][0].update(values=[1.0])), "nodes[0].values", "1 values for 2 periods"),
    (changed(lambda f: f["nodes"][0].update(values=[1.0, "NaN"])), "nodes[0].values", "expected numbers"),
    (changed(lambda f: f["nodes"][0].update(values=[1.0, True])), "nodes[0].values", "expected numbers"),
    (changed(lambda f: f["nodes"][0].update(values=[1.0, None])), "nodes[0].values", "expected numbers"),
    (changed(lambda f: f["nodes"][0].update(values=[1.0, 10**400])), "nodes[0].values",
     "beyond the range of a float"),
    (changed(lambda f: f["nodes"][0].update(temporal_type="stock")), "nodes[0].temporal_type",
     "expected 'Stock' or 'Flow'"),
    (changed(lambda f: f["nodes"][0].update(unit=3)), "nodes[0].unit", "expected a string, found a number"),
    (changed(lambda f: f["nodes"][0].update(name="")), "nodes[0].name", "non-empty name"),
    (changed(lambda f: f["nodes"][0].update(name="residual_for_x")), "nodes[0].name", "kept for constraints"),
    (changed(lambda f: f["nodes"][4].update(name="x")), "nodes[4].name", "a second node named 'x'"),
    (changed(lambda f: f["nodes"][2].update(lag=-1)), "nodes[2].lag", "expected 0 to 4294967295"),
    (changed(lambda f: f["nodes"][2].update(lag=2**32)), "nodes[2].lag", "expected 0 to 4294967295"),
    (changed(lambda f: f["nodes"][2].pop("lag")), "nodes[2].lag", "missing"),
    (changed(lambda f: f["nodes"][3].update(named="yes")), "nodes[3].named", "expected true or false"),
    (changed(lambda f: f["nodes"][5].update(name="")), "nodes[5].name", "a constraint needs a name"),
    (changed(lambda f: f["nodes"].append(dict(f["nodes"][5]))), "nodes[6].name",
     "a second node named 'residual_for_v is x'"),
])
def test_a_malformed_model_file_is_refused_saying_where(form, where, problem):
    with pytest.raises(tf.ModelFileError) as raised:
        tf.Model.from_dict(form)
    assert isinstance(raised.value, ValueError)
    assert raised.value.where == where
    assert problem in raised.value.problem


@pytest.mark.parametrize("text, problem", [
    ("", "not valid JSON"),
    ("{", "not valid JSON"),
    (b"\xff\xfe", "not valid JSON"),
    ('{"format": "tuvex_finance.model", "version": 1, "periods": {"kind": "count", "count": 1}, '
     '"nodes": [{"op": "input", "name": "x", "values": [NaN]}]}', "not valid JSON"),
    ("[" * 100_000 + "]" * 100_000, "not valid JSON"),
])
def test_text_that_is_not_json_is_refused(text, problem):
    with pytest.raises(tf.ModelFileError, match=problem):
        tf.Model.from_json(text)


def test_a_model_pickles_as_its_saved_form():
    import pickle

    model = tf.Model(periods=pd.period_range("2026-01", periods=3, freq="M"))
    debt = model.variable("Debt", unit="USD")
    model.roll_forward(debt, opening=100.0, inflows=[debt.prev(default=100.0) * 0.01], outflows=[5.0])
    copy = pickle.loads(pickle.dumps(model))
    assert copy.to_dict() == model.to_dict()
    np.testing.assert_array_equal(copy.value("Debt"), model.value("Debt"))


def test_whole_numbers_in_a_file_are_read_as_floats():
    form = valid_form()
    form["nodes"][0]["values"] = [1, 2]
    np.testing.assert_array_equal(tf.Model.from_dict(form).value("x"), [1.0, 2.0])


def test_the_valid_form_used_above_loads():
    loaded = tf.Model.from_dict(valid_form())
    assert loaded.names == ["x", "y", "v", "residual_for_v is x"]
    np.testing.assert_allclose(loaded.value("v"), [1.0, 2.0], atol=1e-9)
