"""The operations beyond arithmetic on the front end: operators, tf's
functions and numpy's on nodes, their names, units and stock/flow types,
refusals, the saved form, and a forward-reading constraint."""

import json
import math

import numpy as np
import pytest

import tuvex_finance as tf

A = np.array([1.0, -2.0, 3.0, -4.0, 0.0])
B = np.array([0.5, -2.0, 5.0, 1.0, math.nan])


@pytest.fixture
def ab():
    model = tf.Model(periods=5)
    return model, model.input("A", A), model.input("B", B)


def same(actual, expected):
    np.testing.assert_array_equal(actual, np.asarray(expected, dtype=float))


@pytest.mark.parametrize("build, expected", [
    (lambda a, b: a > b, (A > B).astype(float)),
    (lambda a, b: a >= b, (A >= B).astype(float)),
    (lambda a, b: a < b, (A < B).astype(float)),
    (lambda a, b: a <= b, (A <= B).astype(float)),
    (lambda a, b: 0 < a, (0 < A).astype(float)),
    (lambda a, b: tf.eq(a, b), (A == B).astype(float)),
    (lambda a, b: tf.ne(a, b), (A != B).astype(float)),
    (lambda a, b: tf.maximum(a, b), np.maximum(A, B)),
    (lambda a, b: tf.minimum(a, 0.0), np.minimum(A, 0.0)),
    (lambda a, b: np.maximum(a, b), np.maximum(A, B)),
    (lambda a, b: np.minimum(b, a), np.minimum(B, A)),
    (lambda a, b: np.maximum(A * 2, a), np.maximum(A * 2, A)),
    (lambda a, b: abs(a), np.abs(A)),
    (lambda a, b: np.abs(a), np.abs(A)),
    (lambda a, b: np.fabs(b), np.fabs(B)),
    (lambda a, b: a ** 2, A ** 2),
    (lambda a, b: 2 ** a, 2.0 ** A),
    (lambda a, b: np.power(a, 3), A ** 3),
    (lambda a, b: tf.where(a > 0, a, b), np.where(A > 0, A, B)),
    (lambda a, b: np.where(a > 0, a, -1.0), np.where(A > 0, A, -1.0)),
    (lambda a, b: tf.where(b, a, 7.0), np.where(~np.isnan(B) & (B != 0), A, 7.0)),
    (lambda a, b: tf.clip(a, -1.0, 2.0), np.clip(A, -1.0, 2.0)),
    (lambda a, b: np.clip(a, -1.0, None), np.clip(A, -1.0, None)),
    (lambda a, b: tf.clip(a, None, b), np.minimum(A, B)),
    (lambda a, b: a.next(), np.append(A[1:], 0.0)),
    (lambda a, b: a.next(2, default=b), np.append(A[2:], B[3:])),
    (lambda a, b: np.add(A, a), A + A),
    (lambda a, b: -np.negative(a), A),
], ids=lambda case: "" if callable(case) else None)
def test_operations_match_numpy_period_by_period(ab, build, expected):
    _, a, b = ab
    same(build(a, b).values, expected)


@pytest.mark.parametrize("build, name", [
    (lambda a, b: a > b, "A > B"),
    (lambda a, b: tf.maximum(a, 0.0), "max(A, 0)"),
    (lambda a, b: abs(a - b), "abs((A - B))"),
    (lambda a, b: a ** 2, "A ** 2"),
    (lambda a, b: tf.where(a >= b, a, b), "where((A >= B), A, B)"),
    (lambda a, b: a.next(3), "A.next(3)"),
    (lambda a, b: tf.eq(a, b), "eq(A, B)"),
])
def test_anonymous_formulas_are_named_after_their_operands(ab, build, name):
    _, a, b = ab
    node = build(a, b)
    assert node.name == name and node.kind == "formula"


def test_a_node_has_no_truth_value_and_equality_stays_identity(ab):
    _, a, b = ab
    with pytest.raises(TypeError, match="truth value of a Node is ambiguous"):
        bool(a > b)
    with pytest.raises(TypeError, match="ambiguous"):
        if a:  # noqa: SIM108 - the point of the test
            pass
    assert (a == a) is True and (a == b) is False and (a != b) is True
    assert {a: 1, b: 2}[a] == 1 and len({a, b, a}) == 2
    assert (np.zeros(5) == a) is False
    with pytest.raises(TypeError):
        np.sqrt(a)  # numpy's own refusal: no node for it
    with pytest.raises(TypeError):
        np.maximum(a, b, out=np.zeros(5))


@pytest.mark.parametrize("call, error, message", [
    (lambda a: tf.maximum(1.0, 2.0), TypeError, "tuvex_finance.maximum needs at least one Node"),
    (lambda a: tf.where(True, 1.0, 2.0), TypeError, "tuvex_finance.where needs at least one Node"),
    (lambda a: tf.clip(a, None, None), ValueError, "needs a lower or an upper bound"),
    (lambda a: a.next(-1), ValueError, "lag must be between 0 and"),
    (lambda a: a.next(1.5), TypeError, "lag must be an int"),
    (lambda a: tf.maximum(a, [1.0, 2.0]), ValueError, None),
    (lambda a: tf.where(a, a, tf.Model(periods=5).input("X", 1.0)), ValueError, "belongs to another model"),
])
def test_bad_operands_are_refused_before_anything_is_added(ab, call, error, message):
    model, a, _ = ab
    before = len(model)
    with pytest.raises(error) as raised:
        call(a)
    if message:
        assert message in str(raised.value)
    assert len(model) == before


def test_units_and_types_follow_the_operations():
    model = tf.Model(periods=3)
    cash = model.input("Cash", [5.0, -1.0, 2.0], unit="USD", temporal_type="Stock")
    floor = model.input("Floor", 0.0, unit="USD", temporal_type="Stock")
    side = model.input("Side", 2.0, unit="m")
    model.formula("Kept", tf.maximum(cash, floor), unit="USD", temporal_type="Stock")
    model.formula("Area", side ** 2, unit="m^2")
    model.formula("Flag", cash > floor)
    model.formula("Next cash", cash.next(), unit="USD", temporal_type="Stock")
    model.validate()
    model.formula("Bad comparison", cash > side)
    model.formula("Bad power", side ** cash)
    with pytest.raises(tf.ValidationError) as raised:
        model.validate()
    messages = {issue.node: issue.message for issue in raised.value.issues}
    assert "Comparison requires all units to be identical" in messages["Bad comparison"]
    assert "exponent without a unit" in messages["Bad power"]


def test_a_branch_that_fails_fails_the_choice_only_where_it_is_chosen():
    model = tf.Model(periods=3)
    units = model.input("Units", [0.0, 4.0, 5.0])
    cost = model.input("Cost", 100.0)
    per_unit = model.formula("Cost per unit", tf.where(units > 0, cost / units, 0.0))
    with pytest.raises(tf.ComputationError, match="Division by zero at node"):
        per_unit.values
    guarded = model.formula("Guarded", tf.where(units > 0, cost / tf.maximum(units, 1.0), 0.0))
    same(guarded.values, [0.0, 25.0, 20.0])
    scenario = model.what_if({"Units": [1.0, 2.0, 4.0]}, ["Cost per unit"])
    same(scenario["Cost per unit"], [100.0, 50.0, 25.0])


def test_a_constraint_that_reads_the_next_period_is_solved_backwards():
    # x_t = 0.5 x_{t+1} + 1 with x after the end taken as 10: a backward recursion.
    model = tf.Model(periods=6)
    x = model.variable("x")
    model.equal(x, x.next(default=10.0) * 0.5 + 1.0, name="backward")
    expected = np.zeros(6)
    ahead = 10.0
    for t in reversed(range(6)):
        expected[t] = ahead = 0.5 * ahead + 1.0
    np.testing.assert_allclose(model.value("x"), expected, rtol=1e-9, atol=1e-9)


def test_the_saved_form_keeps_the_new_operations_in_version_two(ab):
    model, a, b = ab
    model.formula("Kept", tf.clip(a, -1.0, 2.0))
    model.formula("Choice", tf.where(a > b, abs(a), b ** 2))
    model.formula("Ahead", a.next(2, default=b))
    saved = json.loads(model.to_json())
    assert saved["version"] == 2
    assert {node["op"] for node in saved["nodes"]} >= {"maximum", "minimum", "select", "abs", "power",
                                                     "greater", "next"}
    loaded = tf.Model.from_json(model.to_json())
    for name in ("Kept", "Choice", "Ahead"):
        same(loaded.value(name), model.value(name))
    assert loaded["Ahead"].lag == 2 and loaded["Ahead"].operation == "next"
    assert loaded.to_json() == model.to_json()


def test_a_model_without_them_is_still_written_as_version_one(ab):
    model, a, b = ab
    model.formula("Sum", a + b)
    assert json.loads(model.to_json())["version"] == 1


@pytest.mark.parametrize("edit, where, problem", [
    (lambda f: f.update(version=1), "nodes[2].op", "operation 'maximum' needs version 2 or later"),
    (lambda f: f["nodes"][2].update(inputs=[0]), "nodes[2].inputs", "expected two node positions"),
    (lambda f: f["nodes"][3].update(inputs=[0, 1]), "nodes[3].inputs", "expected three node positions"),
    (lambda f: f["nodes"][4].update(inputs=[0, 1]), "nodes[4].inputs", "expected one node position"),
    (lambda f: f["nodes"][5].pop("lag"), "nodes[5].lag", "missing"),
    (lambda f: f["nodes"][2].update(lag=1), "nodes[2]", "unknown field(s) ['lag']"),
])
def test_malformed_new_operations_are_refused_saying_where(edit, where, problem):
    model = tf.Model(periods=2)
    a, b = model.input("A", 1.0), model.input("B", 2.0)
    model.formula("M", tf.maximum(a, b))
    model.formula("S", tf.where(a, a, b))
    model.formula("Abs", abs(a))
    model.formula("N", a.next(default=b))
    saved = json.loads(model.to_json())
    assert [node["op"] for node in saved["nodes"][2:6]] == ["maximum", "select", "abs", "next"]
    edit(saved)
    with pytest.raises(tf.ModelFileError) as raised:
        tf.Model.from_dict(saved)
    assert raised.value.where == where and problem in str(raised.value)
