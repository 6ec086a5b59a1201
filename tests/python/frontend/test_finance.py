"""Net present value and internal rate of return over results: against
numpy-financial, closed forms and numpy loops, with the dates of dated
cash flows taken from a model's period axis."""

import datetime
import warnings

import numpy as np
import numpy_financial as npf
import pandas as pd
import pytest

import tuvex_finance as tf
from support.project_finance_model import Project, build, reference, sculpted_debt

MORTGAGE = [-250_000.0] + [float(-npf.pmt(0.045 / 12, 360, 250_000.0))] * 360


@pytest.mark.parametrize("rate, values", [
    (0.1, [-100.0, 60.0, 60.0]),
    (0.0, [-100.0, 39.0, 59.0, 55.0, 20.0]),
    (-0.05, [-100.0, 39.0, 59.0, 55.0, 20.0]),
    (0.08 / 12, [-1_000.0] + [25.0] * 47 + [1_025.0]),
    (2.5, [5.0, -3.0, 7.0]),
    (0.03, [42.0]),
])
def test_npv_is_numpy_financials(rate, values):
    assert tf.npv(rate, values) == pytest.approx(float(npf.npv(rate, values)), rel=1e-13, abs=1e-12)
    assert tf.npv(rate, np.array(values)) == tf.npv(rate, tuple(values))


def test_npv_and_irr_read_a_models_node_and_a_series():
    periods = pd.period_range("2026-01", periods=24, freq="M")
    model = tf.Model(periods=periods)
    investment = model.input("Investment", [1_000.0] + [0.0] * 23)
    receipts = model.input("Receipts", [0.0] + [50.0] * 23)
    net = model.formula("Net cash flow", receipts - investment)
    flows = receipts.values - investment.values
    assert tf.npv(0.01, net) == pytest.approx(float(npf.npv(0.01, flows)), rel=1e-13)
    assert tf.npv(0.01, pd.Series(flows, index=periods)) == tf.npv(0.01, flows)
    assert tf.irr(net) == pytest.approx(float(npf.irr(flows)), rel=1e-12)
    assert tf.irr(model.compute(["Net cash flow"]).series("Net cash flow")) == tf.irr(flows)


@pytest.mark.parametrize("call, error, match", [
    (lambda: tf.npv(-1.0, [1.0, 2.0]), ValueError, "above -1"),
    (lambda: tf.npv(float("nan"), [1.0, 2.0]), ValueError, "finite number above -1"),
    (lambda: tf.npv(True, [1.0, 2.0]), TypeError, "rate must be a number"),
    (lambda: tf.npv("0.1", [1.0, 2.0]), TypeError, "rate must be a number"),
    (lambda: tf.npv(0.1, []), ValueError, "no cash flows"),
    (lambda: tf.npv(0.1, np.ones((2, 2))), ValueError, "one-dimensional"),
    (lambda: tf.npv(0.1, [1.0, "2"]), TypeError, "must be numbers"),
    (lambda: tf.npv(0.1, np.array(["a", "b"])), TypeError, "must be numbers"),
    (lambda: tf.npv(0.1, {"a": 1.0}), TypeError, "must be a Node, a pandas Series"),
    (lambda: tf.npv(0.1, [1.0, float("nan"), float("inf")]), ValueError, "period 1 is nan .2 are not finite"),
    (lambda: tf.irr(pd.Series([-1.0, np.nan], index=pd.period_range("2026", periods=2, freq="Y"))),
     ValueError, "period 2027 is nan"),
])
def test_bad_rates_and_cash_flows_are_refused(call, error, match):
    with pytest.raises(error, match=match):
        call()


@pytest.mark.parametrize("values", [
    [-100.0, 39.0, 59.0, 55.0, 20.0],
    [-1_000.0] + [90.0] * 20,
    [-5_000.0, 0.0, 0.0, 1_000.0, 2_000.0, 4_000.0],
    [100.0, -30.0, -30.0, -30.0, -30.0],      # a loan, from the borrower's side
    [-100.0, 500.0],                           # a rate far above zero
    [-100.0, 2.0, 3.0],                        # and far below it
    MORTGAGE,                                  # 361 monthly flows
])
def test_irr_is_numpy_financials_and_zeroes_the_npv(values):
    rate = tf.irr(values)
    assert rate == pytest.approx(float(npf.irr(values)), rel=1e-10, abs=1e-14)
    discounted = np.asarray(values) / (1 + rate) ** np.arange(len(values))
    assert abs(discounted.sum()) <= 1e-12 * np.abs(discounted).sum()


@pytest.mark.parametrize("values, rate", [
    ([-100.0, 100.0], 0.0),
    ([-100.0, 50.0, 50.0], 0.0),
    ([-100.0, 110.0], 0.1),
    ([100.0, -110.0], 0.1),
    ([-1.0, 0.0, 0.0, 8.0], 1.0),                     # (1 + r) ** 3 = 8
    ([0.0, -100.0, 0.0, 121.0, 0.0], 0.1),            # zeros around the flows change nothing
    ([1.0, -2.0, 1.0], 0.0),                          # the NPV touches zero at 0 without crossing
    (MORTGAGE, 0.045 / 12),
])
def test_irr_closed_forms(values, rate):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert tf.irr(values) == pytest.approx(rate, rel=1e-12, abs=1e-14)


@pytest.mark.parametrize("values, match", [
    ([100.0, 50.0, 10.0], "never negative"),
    ([-100.0, 0.0, -10.0], "never positive"),
    ([0.0, 0.0], "zero at every rate"),
    ([-1.0, 3.0, -3.0], "sign changes 2 times, and the NPV stays negative at every rate"),  # complex roots only
    ([-1.0], "never positive"),
])
def test_irr_without_a_real_root_is_refused(values, match):
    with pytest.raises(tf.NoRootError, match=match):
        tf.irr(values)


@pytest.mark.parametrize("values, rates", [
    ([-1.0, 5.0, -6.0], (1.0, 2.0)),           # -(1 - 2x)(1 - 3x) with x = 1 / (1 + r)
    ([1.6, -2.8, 1.0], (-0.5, 0.25)),          # (x - 2)(x - 0.8)
    ([-100.0, 230.0, -132.0], (0.1, 0.2)),     # a mine: invest, extract, restore the site
])
def test_several_rates_return_the_one_nearest_zero_and_warn_with_all(values, rates):
    with pytest.warns(tf.MultipleRootsWarning, match="returning the one nearest zero") as caught:
        rate = tf.irr(values)
    assert rate == pytest.approx(min(rates, key=abs), rel=1e-12)
    assert rate == pytest.approx(float(npf.irr(values)), rel=1e-12)
    np.testing.assert_allclose(caught[0].message.rates, rates, rtol=1e-12)


def _xnpv_loop(rate, values, dates):
    first = dates[0]
    return sum(value / (1 + rate) ** ((date - first).days / 365) for value, date in zip(values, dates))


def test_xnpv_of_flows_365_days_apart_is_npv():
    values = [-1_000.0, 300.0, 400.0, 500.0]
    dates = ["2021-01-01", "2022-01-01", "2023-01-01", "2024-01-01"]    # no 29 February between
    assert tf.xnpv(0.07, values, dates) == pytest.approx(tf.npv(0.07, values), rel=1e-14)


@pytest.mark.parametrize("when, first_day", [("end", "2026-01-31"), ("start", "2026-01-01")])
def test_xnpv_dates_a_monthly_models_flows_by_its_periods(when, first_day):
    periods = pd.period_range("2026-01", periods=30, freq="M")
    model = tf.Model(periods=periods)
    flows = model.input("Flows", [-10_000.0] + [400.0] * 29)
    days = [period.to_timestamp(how=when).normalize() for period in periods]
    assert str(days[0].date()) == first_day
    expected = _xnpv_loop(0.09, flows.values, days)
    assert tf.xnpv(0.09, flows, when=when) == pytest.approx(expected, rel=1e-13)
    assert tf.xnpv(0.09, pd.Series(flows.values, index=periods), when=when) == pytest.approx(expected, rel=1e-13)
    rate = tf.xirr(flows, when=when)
    assert abs(_xnpv_loop(rate, flows.values, days)) < 1e-9


def test_dates_come_from_a_datetime_index_or_are_given():
    stamps = pd.DatetimeIndex(["2026-03-15", "2026-09-30", "2027-06-01", "2028-02-29"])
    values = [-500.0, 120.0, 200.0, 300.0]
    expected = _xnpv_loop(0.12, values, stamps)
    model = tf.Model(periods=stamps)
    flows = model.input("Flows", values)
    assert tf.xnpv(0.12, flows) == pytest.approx(expected, rel=1e-14)
    assert tf.xnpv(0.12, values, [datetime.date(2026, 3, 15), "2026-09-30", pd.Timestamp("2027-06-01"),
                                  np.datetime64("2028-02-29")]) == pytest.approx(expected, rel=1e-14)
    assert tf.xnpv(0.12, values, list(pd.period_range("2026-03", periods=4, freq="M")), when="start") == \
        pytest.approx(_xnpv_loop(0.12, values, pd.date_range("2026-03-01", periods=4, freq="MS")), rel=1e-14)


@pytest.mark.parametrize("values, dates, rate", [
    ([-100.0, 121.0], ["2026-01-01", "2028-01-01"], 0.1),              # 730 days: (1 + r) ** 2 = 1.21
    ([-100.0, 50.0, 50.0], ["2026-01-01", "2026-07-01", "2029-01-01"], 0.0),
    ([-100.0, 60.0, 60.0], ["2026-01-01", "2026-01-01", "2027-01-01"], 0.5),  # same day: -40, then 60
    ([-1_000.0, 1_100.0], ["2026-01-01", "2026-07-02"], 1.1 ** (365 / 182) - 1),
])
def test_xirr_closed_forms(values, dates, rate):
    assert tf.xirr(values, dates) == pytest.approx(rate, rel=1e-12, abs=1e-14)


def test_xirr_with_several_rates_warns_and_without_a_sign_change_refuses():
    dates = ["2021-01-01", "2022-01-01", "2023-01-01"]
    with pytest.warns(tf.MultipleRootsWarning) as caught:
        assert tf.xirr([-100.0, 230.0, -132.0], dates) == pytest.approx(0.1, rel=1e-12)
    np.testing.assert_allclose(caught[0].message.rates, (0.1, 0.2), rtol=1e-12)
    with pytest.raises(tf.NoRootError, match="never negative"):
        tf.xirr([10.0, 20.0], dates[:2])
    with pytest.raises(tf.NoRootError, match="stays negative"):
        tf.xirr([-1.0, 3.0, -3.0], dates)


@pytest.mark.parametrize("call, error, match", [
    (lambda: tf.xnpv(0.1, tf.Model(periods=3).input("Flows", [-1.0, 1.0, 1.0])), ValueError, "numbered, not dated"),
    (lambda: tf.xnpv(0.1, pd.Series([-1.0, 2.0])), ValueError, "numbered, not dated"),
    (lambda: tf.xirr([-1.0, 2.0]), TypeError, "carry no dates"),
    (lambda: tf.xnpv(0.1, [-1.0, 2.0], ["2026-01-01"]), ValueError, "1 dates for 2 cash flows"),
    (lambda: tf.xnpv(0.1, [-1.0, 2.0], ["2026-01-01", "someday"]), ValueError, "dates must be dates"),
    (lambda: tf.xnpv(0.1, [-1.0, 2.0], ["2026-01-01", None]), ValueError, "missing values"),
    (lambda: tf.xnpv(0.1, [-1.0, 2.0], "2026-01-01"), TypeError, "sequence of dates"),
    (lambda: tf.xnpv(0.1, [-1.0, 2.0], ["2026-01-01", "2027-01-01"], when="middle"), ValueError, "'start' or 'end'"),
])
def test_bad_dates_are_refused(call, error, match):
    with pytest.raises(error, match=match):
        call()


@pytest.mark.parametrize("ramp", [(30.0,), (18.0, 24.0, 28.0, 30.0, 32.0)], ids=["flat", "ramp-up"])
def test_llcr_and_equity_irr_of_a_project_finance_model_match_numpy_loops(ramp):
    project = Project(ramp=ramp)
    debt_amount = sculpted_debt(project)
    model = build(project, debt_amount)
    results = model.compute(["Debt", "CFADS", "Equity cash flow"])
    loop = reference(project, debt_amount)
    np.testing.assert_allclose(results["Debt"], loop.debt, rtol=1e-9, atol=1e-6)
    np.testing.assert_allclose(results["Equity cash flow"], loop.equity, rtol=1e-12, atol=1e-9)

    # Loan life cover ratio at financial close: CFADS over the loan's life
    # discounted at the loan's rate, over the debt then outstanding. A
    # sculpted loan sized to be repaid covers its debt service exactly
    # DSCR times in every year, so its LLCR is the DSCR.
    llcr = tf.npv(project.rate, model["CFADS over loan life"]) / results["Debt"][0]
    discounted = sum(loop.cfads[year] / (1 + project.rate) ** year for year in range(1, project.tenor + 1))
    assert llcr == pytest.approx(discounted / loop.debt[0], rel=1e-12)
    assert llcr == pytest.approx(project.dscr, rel=1e-9)

    equity_irr = tf.irr(model["Equity cash flow"])
    assert equity_irr == pytest.approx(float(npf.irr(loop.equity)), rel=1e-10)
    assert abs(sum(flow / (1 + equity_irr) ** year for year, flow in enumerate(loop.equity))) < 1e-8
    # Dated by the model's years (each flow on 31 December), the rate per
    # year differs from the per-period one only through the leap days.
    year_ends = [pd.Timestamp(f"{year}-12-31") for year in range(2026, 2026 + project.years)]
    dated_irr = tf.xirr(model["Equity cash flow"])
    assert abs(_xnpv_loop(dated_irr, loop.equity, year_ends)) < 1e-8
    assert dated_irr == pytest.approx(equity_irr, rel=1e-3)


def test_equity_irr_over_what_ifs_and_a_sweep_of_prices_matches_numpy_loops():
    project = Project()
    debt_amount = sculpted_debt(project)
    model = build(project, debt_amount)
    prices = [42.0, 50.0, 58.0]
    # The debt stays as sized at 50; its service follows CFADS.
    expected = {price: float(npf.irr(reference(Project(price=price), debt_amount).equity)) for price in prices}
    for price in prices:
        scenario = model.what_if({"Price": price}, ["Equity cash flow"]).series("Equity cash flow")
        assert tf.irr(scenario) == pytest.approx(expected[price], rel=1e-10)
    swept = model.sweep(pd.DataFrame({"Price": prices}), ["Equity cash flow"])
    for scenario, rows in swept.groupby("scenario"):
        assert tf.irr(rows["value"].to_numpy()) == pytest.approx(expected[prices[scenario]], rel=1e-10)
