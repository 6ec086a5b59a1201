"""What-ifs and changed inputs against fresh models built with the same
values: results are never stale, the base model never moves, and a solve
happens only when a change reaches a constraint."""

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import tuvex_finance as tf

PERIODS = 5
INPUTS = ["a", "b", "c", "d"]
# A fixed web of formulas over the inputs: sums, products, quotients and
# lags that several inputs reach along different paths.
FORMULAS = [
    ("ab", lambda n: n["a"] * n["b"]),
    ("ratio", lambda n: n["ab"] / n["c"]),
    ("lagged", lambda n: n["ratio"].prev(2, default=n["d"])),
    ("mix", lambda n: n["lagged"] - n["a"] + 3.0),
    ("total", lambda n: tf.sum([n["mix"], n["ab"], n["d"], 0.5])),
    ("far", lambda n: n["d"].prev(1) * 2.0),
]
NAMES = INPUTS + [name for name, _ in FORMULAS]


def build(values):
    model = tf.Model(periods=PERIODS)
    nodes = {name: model.input(name, values[name]) for name in INPUTS}
    for name, formula in FORMULAS:
        nodes[name] = model.formula(name, formula(nodes))
    return model


def assert_same(results, expected, names):
    assert dict(results.errors) == {name: text for name, text in expected.errors.items() if name in names}
    for name in names:
        if name not in results.errors:
            np.testing.assert_array_equal(results[name], expected[name], err_msg=name)


series = st.one_of(st.floats(-5, 5), st.lists(st.sampled_from([0.0, 1.0, -2.0, 0.5, 4.0]),
                                                 min_size=PERIODS, max_size=PERIODS))
outputs = st.lists(st.sampled_from(NAMES), min_size=1, max_size=4, unique=True)
operations = st.lists(st.one_of(
    st.tuples(st.just("what_if"), st.dictionaries(st.sampled_from(INPUTS), series, min_size=1), outputs),
    st.tuples(st.just("set"), st.dictionaries(st.sampled_from(INPUTS), series, min_size=1), outputs),
    st.tuples(st.just("compute"), st.just({}), outputs),
), min_size=1, max_size=12)


@settings(max_examples=80, deadline=None)
@given(operations)
def test_what_ifs_and_changes_match_fresh_models(steps):
    base_values = {"a": 1.0, "b": [1.0, 2.0, 3.0, 4.0, 5.0], "c": [2.0, 0.0, 1.0, 4.0, 1.0], "d": -1.0}
    model = build(base_values)
    for kind, changes, names in steps:
        if kind == "what_if":
            results = model.what_if(changes, names)
            assert_same(results, build({**base_values, **changes}).compute(names), names)
        else:
            if kind == "set":
                model.set_inputs(changes)
                base_values = {**base_values, **changes}
            assert_same(model.compute(names), build(base_values).compute(names), names)
        for name in INPUTS:
            np.testing.assert_array_equal(model[name].values, build(base_values)[name].values)
    assert_same(model.compute(), build(base_values).compute(), NAMES)


def test_results_already_returned_keep_their_values():
    model = build({"a": 1.0, "b": 2.0, "c": 4.0, "d": 0.0})
    before = model.compute(["total"])
    scenario = model.what_if({"a": 10.0}, ["total"])
    model.set_input("b", 3.0)
    after = model.compute(["total"])
    assert before["total"][0] != scenario["total"][0] != after["total"][0]
    np.testing.assert_array_equal(before["total"], build({"a": 1.0, "b": 2.0, "c": 4.0, "d": 0.0})
                                  .compute(["total"])["total"])


def loan_model(rate=0.01):
    """A loan with interest on its average balance (solved), and a report of
    it in another currency that no constraint depends on."""
    model = tf.Model(periods=12)
    rate_node = model.input("Rate", rate)
    repayment = model.input("Repayment", 400.0, unit="USD")
    fx = model.input("EUR per USD", 0.92)
    debt = model.variable("Debt", unit="USD")
    interest = model.formula("Interest", (debt.prev(default=5_000.0) + debt) * 0.5 * rate_node, unit="USD")
    model.roll_forward(debt, opening=5_000.0, inflows=[interest], outflows=[repayment])
    model.formula("Debt in EUR", debt * fx, unit="EUR")
    return model


@pytest.fixture
def loan():
    """The loan at 1 %; its ``solves`` count says how often it solved."""
    return loan_model()


def closed_form(rate, repayment, periods=12, opening=5_000.0):
    balances = []
    for _ in range(periods):
        opening = (opening * (1 + rate / 2) - repayment) / (1 - rate / 2)
        balances.append(opening)
    return np.array(balances)


def test_a_change_no_constraint_depends_on_reuses_the_solved_values(loan):
    model = loan
    base = model.compute(["Debt", "Debt in EUR"])
    assert model.solves == 1
    np.testing.assert_allclose(base["Debt"], closed_form(0.01, 400.0), rtol=1e-9)
    scenario = model.what_if({"EUR per USD": 0.5}, ["Debt in EUR"])
    np.testing.assert_array_equal(scenario["Debt in EUR"], base["Debt"] * 0.5)
    model.set_input("EUR per USD", 0.8)
    np.testing.assert_array_equal(model.value("Debt in EUR"), base["Debt"] * 0.8)
    assert model.solves == 1


def test_a_change_that_reaches_a_constraint_solves_without_touching_the_base(loan):
    model = loan
    base = model.compute(["Debt", "Interest"])
    scenario = model.what_if({"Rate": 0.02, "Repayment": 300.0}, ["Debt", "Interest"])
    assert model.solves == 2
    np.testing.assert_allclose(scenario["Debt"], closed_form(0.02, 300.0), rtol=1e-9)
    # The base ledger was not touched: no solve to read the base again.
    np.testing.assert_array_equal(model.compute(["Debt", "Interest"])["Debt"], base["Debt"])
    assert model.solves == 2
    model.set_input("Repayment", 450.0)
    np.testing.assert_allclose(model.value("Debt"), closed_form(0.01, 450.0), rtol=1e-9)
    assert model.solves == 3


def test_a_what_if_on_a_solved_model_equals_a_fresh_solve(loan):
    model = loan
    model.compute()
    scenario = model.what_if({"Rate": 0.015}, ["Debt", "Interest", "Debt in EUR"])
    fresh = loan_model(rate=0.015)
    expected = fresh.compute(["Debt", "Interest", "Debt in EUR"])
    for name in ("Debt", "Interest", "Debt in EUR"):
        np.testing.assert_array_equal(scenario[name], expected[name])


def test_a_failed_scenario_solve_leaves_the_base_model_working(loan):
    model = loan
    base = model.value("Debt")
    with pytest.raises(tf.SolveError):
        model.what_if({"Rate": np.inf}, ["Debt"])
    np.testing.assert_array_equal(model.value("Debt"), base)
    np.testing.assert_array_equal(model["Rate"].values, np.full(12, 0.01))
    assert model.solves == 2  # the base, then the scenario's failed solve
