"""Goal seek over what-ifs: debt sized to be repaid at maturity against the
closed-form annuity, breakeven prices and gearing against closed forms,
the search for a bracket, refusals, and a model left exactly as it was."""

import numpy as np
import pandas as pd
import pytest

import tuvex_finance as tf
from support.project_finance_model import Project, build, reference, sculpted_debt


def _state(model):
    """Everything a user can observe of a model: its saved form and every
    named node's values."""
    return model.to_json(), model.compute().to_frame()


def _assert_unchanged(model, before):
    saved, frame = _state(model)
    assert saved == before[0]
    pd.testing.assert_frame_equal(frame, before[1], check_exact=True)


@pytest.mark.parametrize("rate, tenor", [(0.06, 9), (0.0125, 5), (0.11, 10)])
@pytest.mark.parametrize("bracket", [None, (0.0, 20_000.0)], ids=["searched", "bracketed"])
def test_debt_sized_to_be_repaid_at_maturity_is_the_annuity_of_its_service(rate, tenor, bracket):
    project = Project(rate=rate, tenor=tenor)
    model = build(project, 1_000.0)
    before = _state(model)
    size = model.goal_seek("Debt", 0.0, by="Debt amount", period=project.maturity(), bracket=bracket)
    # Flat output: the same service every year of the loan, an annuity.
    service = (project.price * 30.0 - project.fixed_opex - project.variable_opex * 30.0) / project.dscr
    annuity = service * (1 - (1 + rate) ** -tenor) / rate
    assert size == pytest.approx(annuity, rel=1e-10)
    _assert_unchanged(model, before)
    model.set_input("Debt amount", size)
    assert abs(model.value("Debt")[tenor]) < 1e-6 * size
    np.testing.assert_allclose(model.value("Debt"), reference(project, size).debt, rtol=1e-9, atol=1e-6)


def test_a_sculpted_loan_with_a_ramp_up_is_sized_at_the_present_value_of_its_service():
    project = Project(ramp=(12.0, 20.0, 26.0, 30.0))
    model = build(project, 0.0)
    size = model.goal_seek("Debt", 0.0, by=model["Debt amount"], period=project.maturity())
    assert size == pytest.approx(sculpted_debt(project), rel=1e-10)


def _price_volume_model(periods):
    model = tf.Model(periods=periods)
    price = model.input("Price", 40.0, unit="USD/item", temporal_type="Flow")
    volume = model.input("Volume", np.linspace(100.0, 250.0, len(periods)), unit="item", temporal_type="Flow")
    fixed = model.input("Fixed costs", 3_000.0, unit="USD", temporal_type="Flow")
    unit_cost = model.input("Unit cost", 12.5, unit="USD/item", temporal_type="Flow")
    profit = model.formula("Profit", price * volume - fixed - unit_cost * volume, unit="USD", temporal_type="Flow")
    cumulative = model.variable("Cumulative profit", unit="USD")
    model.roll_forward(cumulative, opening=-20_000.0, inflows=[profit])
    model.formula("Gearing", model.input("Debt", 6_000.0) / model.input("Assets", 10_000.0))
    return model


PERIODS = pd.period_range("2026-01", periods=12, freq="M")
VOLUME = np.linspace(100.0, 250.0, 12)


@pytest.mark.parametrize("target, goal, by, period, bracket, expected", [
    # Breakeven in one month: price * volume = fixed + unit cost * volume.
    ("Profit", 0.0, "Price", "2026-04", None, 3_000.0 / VOLUME[3] + 12.5),
    ("Profit", 0.0, "Price", pd.Period("2026-04", freq="M"), (0.0, 1_000.0), 3_000.0 / VOLUME[3] + 12.5),
    ("Profit", 500.0, "Fixed costs", 0, None, (40.0 - 12.5) * VOLUME[0] - 500.0),
    # Breakeven over the year, opening loss included: a solved balance.
    ("Cumulative profit", 0.0, "Price", -1, None, (20_000.0 + 12 * 3_000.0) / VOLUME.sum() + 12.5),
    ("Cumulative profit", 0.0, "Unit cost", PERIODS[-1], (-100.0, 100.0),
     40.0 - (20_000.0 + 12 * 3_000.0) / VOLUME.sum()),
    ("Gearing", 0.7, "Debt", 5, None, 7_000.0),
])
def test_breakeven_prices_and_gearing_match_closed_forms(target, goal, by, period, bracket, expected):
    model = _price_volume_model(PERIODS)
    before = _state(model)
    found = model.goal_seek(target, goal, by=by, period=period, bracket=bracket)
    assert found == pytest.approx(expected, rel=1e-12)
    _assert_unchanged(model, before)


def test_a_datetime_axis_takes_timestamps_and_the_search_reaches_far_values_from_zero():
    days = pd.date_range("2026-01-01", periods=5, freq="D")
    model = tf.Model(periods=days)
    size = model.input("Size", 0.0)
    model.formula("Value", size * 3.0 - 1.5e7)
    what_if, calls = model.what_if, []
    model.what_if = lambda *args, **kwargs: calls.append(args) or what_if(*args, **kwargs)
    assert model.goal_seek("Value", 0.0, by="Size", period=days[2]) == pytest.approx(5e6, rel=1e-14)
    # A target linear in the input: the secant's guess brackets it at once,
    # where doubling steps from 0.1 would take 26 steps on each side.
    assert len(calls) <= 10
    assert model.goal_seek("Value", -3e7, by="Size", period="2026-01-05") == pytest.approx(-5e6, rel=1e-14)


def test_a_bracket_without_a_root_is_refused_and_says_what_it_found():
    model = _price_volume_model(PERIODS)
    before = _state(model)
    with pytest.raises(tf.NoRootError, match=r"bracket holds no root: 'Profit' in period 2026-01 is "
                                             r"-2250 when 'Price' is 20 and -1850 when it is 24, both below 2000") \
            as caught:
        model.goal_seek("Profit", 2_000.0, by="Price", period="2026-01", bracket=(24.0, 20.0))
    assert caught.value.bracket == (20.0, 24.0)
    assert isinstance(caught.value, ValueError)
    _assert_unchanged(model, before)


def test_a_goal_the_target_never_reaches_is_refused_after_a_bounded_search():
    model = tf.Model(periods=2)
    x = model.input("X", 1.0)
    model.formula("Bounded", 1.0 / (x * x + 1.0))       # never above 1
    calls = []
    what_if = model.what_if
    model.what_if = lambda *args, **kwargs: calls.append(args) or what_if(*args, **kwargs)
    with pytest.raises(tf.NoRootError, match="stays below it at every value tried"):
        model.goal_seek("Bounded", 2.0, by="X")
    assert len(calls) <= 1 + 2 * 2 * 64     # the start, then a step and a secant probe per side and round


def test_a_side_where_the_model_fails_is_given_up_and_the_other_searched():
    model = tf.Model(periods=1)
    x = model.input("X", 1.0)
    # Undefined at X = 0.9 (a division by zero), and equal to 11 at X = 11.
    model.formula("Target", (x - 0.9) / (x - 0.9) * x)
    assert model.goal_seek("Target", 11.0, by="X") == pytest.approx(11.0, rel=1e-14)


def test_a_failure_at_a_trial_inside_the_bracket_propagates_naming_the_trial_and_changes_nothing():
    model = tf.Model(periods=3)
    x = model.input("X", 5.0)
    model.formula("Reciprocal", 1.0 / x)
    before = _state(model)
    # Brent's first step from (-1, -1) and (1, 1) is the secant's zero, X = 0.
    with pytest.raises(tf.ComputationError, match="Reciprocal") as caught:
        model.goal_seek("Reciprocal", 0.0, by="X", bracket=(-1.0, 1.0))
    assert "goal seek tried 'X' = 0.0" in caught.value.__notes__
    _assert_unchanged(model, before)


def test_an_interrupt_between_trials_leaves_the_model_as_it_was():
    project = Project()
    model = build(project, 1_000.0)
    before = _state(model)
    what_if, calls = model.what_if, []

    def interrupted_what_if(*args, **kwargs):
        calls.append(args)
        if len(calls) == 4:
            raise KeyboardInterrupt
        return what_if(*args, **kwargs)

    model.what_if = interrupted_what_if
    with pytest.raises(KeyboardInterrupt):
        model.goal_seek("Debt", 0.0, by="Debt amount", period=project.maturity())
    del model.what_if
    _assert_unchanged(model, before)


@pytest.mark.parametrize("kwargs, error, match", [
    (dict(target="Profit", value=0.0, by="Revenue"), ValueError, "'Revenue' is a formula, not an input"),
    (dict(target="Profit", value=0.0, by="Volume"), ValueError, "holds different values in different periods"),
    (dict(target="Profit", value=0.0, by="Debt"), ValueError, "'Profit' does not depend on 'Debt'"),
    (dict(target="Profit", value=0.0, by="Prize"), KeyError, "did you mean 'Price'"),
    (dict(target="Profit", value=0.0, by=3), TypeError, "by must be a node's name or a Node"),
    (dict(target="Profit", value=0.0, by="Price", period=12), ValueError, "outside the model's 12 periods"),
    (dict(target="Profit", value=0.0, by="Price", period="2027-01"), ValueError, "no period '2027-01'"),
    (dict(target="Profit", value=0.0, by="Price", period="2026"), ValueError, "names several periods"),
    (dict(target="Profit", value=0.0, by="Price", period=True), TypeError, "not a bool"),
    (dict(target="Profit", value=float("nan"), by="Price"), ValueError, "value must be a finite number"),
    (dict(target="Profit", value="0", by="Price"), TypeError, "value must be a number"),
    (dict(target="Profit", value=0.0, by="Price", bracket=(1.0, 1.0)), ValueError, "ends must differ"),
    (dict(target="Profit", value=0.0, by="Price", bracket=(1.0,)), TypeError, "pair of numbers"),
    (dict(target="Profit", value=0.0, by="Price", bracket=(0.0, float("inf"))), ValueError, "finite"),
])
def test_bad_arguments_are_refused_before_any_trial(kwargs, error, match):
    model = _price_volume_model(PERIODS)
    model.formula("Revenue", model["Price"] * model["Volume"])
    before = _state(model)
    model.what_if = lambda *args, **kwargs: pytest.fail("goal seek ran a trial")
    with pytest.raises(error, match=match):
        model.goal_seek(**kwargs)
    del model.what_if
    _assert_unchanged(model, before)


def test_a_node_of_another_model_is_refused():
    model, other = _price_volume_model(PERIODS), _price_volume_model(PERIODS)
    with pytest.raises(ValueError, match="belongs to another model"):
        model.goal_seek(other["Profit"], 0.0, by="Price")


def test_a_target_that_jumps_across_the_goal_is_refused_rather_than_reported_as_reached():
    model = tf.Model(periods=1)
    model.formula("Level", model.input("X", 0.0) * 1.0)
    # The model's operations are all continuous; a what-if that steps from
    # -1 to 1 at X = 3 stands in for a model with a switch in it.
    model.what_if = lambda changes, outputs: {"Level": np.array([1.0 if changes["X"] > 3.0 else -1.0])}
    with pytest.raises(tf.NoRootError, match=r"'Level' in period 0 jumps across 0 when 'X' is about 3"):
        model.goal_seek("Level", 0.0, by="X", bracket=(0.0, 10.0))
