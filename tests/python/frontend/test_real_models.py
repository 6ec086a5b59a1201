"""Real models written with max, min, choices and next values, each against
an independent year-by-year calculation in numpy, in the base case, in
what-ifs and in sweeps; solved through the model's ordinary solve."""

import numpy as np
import pandas as pd
import pytest

import tuvex_finance as tf

# --- an LBO: mandatory amortisation capped at the balance, a cash sweep, tax
# on positive profit with losses carried forward ------------------------------

YEARS = 8
EBITDA = np.array([140.0, 150.0, 10.0, 20.0, 160.0, 180.0, 190.0, 200.0])
LBO_INPUTS = {"EBITDA": EBITDA, "Sweep share": 0.75, "Tax rate": 0.25, "Amortisation": 50.0,
              "Minimum cash": 10.0}


def build_lbo():
    model = tf.Model(periods=pd.period_range("2026", periods=YEARS, freq="Y"))
    ebitda = model.input("EBITDA", EBITDA, unit="USD")
    capex = model.input("Capex", 25.0, unit="USD")
    depreciation = model.input("Depreciation", 30.0, unit="USD")
    tax_rate = model.input("Tax rate", LBO_INPUTS["Tax rate"])
    scheduled = model.input("Amortisation", LBO_INPUTS["Amortisation"], unit="USD")
    sweep_share = model.input("Sweep share", LBO_INPUTS["Sweep share"])
    minimum_cash = model.input("Minimum cash", LBO_INPUTS["Minimum cash"], unit="USD")

    term_a, term_b = model.variable("Term A", unit="USD"), model.variable("Term B", unit="USD")
    losses, cash = model.variable("Losses carried", unit="USD"), model.variable("Cash", unit="USD")
    opening_a, opening_b = term_a.prev(default=300.0), term_b.prev(default=200.0)
    interest = model.formula("Interest", opening_a * 0.06 + opening_b * 0.09, unit="USD")
    profit = model.formula("Profit before tax", ebitda - depreciation - interest, unit="USD")
    opening_losses = losses.prev(default=0.0)
    taxable = model.formula("Taxable profit", tf.maximum(profit - opening_losses, 0.0), unit="USD")
    model.equal(losses, tf.maximum(opening_losses - profit, 0.0), name="losses carried forward")
    tax = model.formula("Tax", tf.where(taxable > 0, taxable * tax_rate, 0.0), unit="USD")
    amortisation = model.formula("Mandatory amortisation", tf.minimum(scheduled, opening_a), unit="USD")
    available = model.formula("Cash available", cash.prev(default=20.0) + ebitda - capex - tax - interest
                              - amortisation, unit="USD")
    sweep = model.formula("Cash sweep", tf.minimum(tf.maximum(available - minimum_cash, 0.0) * sweep_share,
                                                   opening_b), unit="USD")
    model.equal(cash, available - sweep, name="cash")
    model.roll_forward(term_a, opening=300.0, outflows=[amortisation])
    model.roll_forward(term_b, opening=200.0, outflows=[sweep])
    return model


def lbo_by_year(inputs):
    ebitda = np.broadcast_to(np.asarray(inputs["EBITDA"], dtype=float), (YEARS,))
    sweep_share, tax_rate = inputs["Sweep share"], inputs["Tax rate"]
    amortisation, minimum_cash = inputs["Amortisation"], inputs["Minimum cash"]
    out = {name: np.zeros(YEARS) for name in ("Term A", "Term B", "Losses carried", "Cash", "Tax",
                                              "Cash sweep", "Mandatory amortisation")}
    a, b, losses, cash = 300.0, 200.0, 0.0, 20.0
    for t in range(YEARS):
        interest = a * 0.06 + b * 0.09
        profit = ebitda[t] - 30.0 - interest
        taxable = max(profit - losses, 0.0)
        losses = max(losses - profit, 0.0)
        tax = taxable * tax_rate
        amort = min(amortisation, a)
        available = cash + ebitda[t] - 25.0 - tax - interest - amort
        sweep = min(max(available - minimum_cash, 0.0) * sweep_share, b)
        a, b, cash = a - amort, b - sweep, available - sweep
        for name, value in (("Term A", a), ("Term B", b), ("Losses carried", losses), ("Cash", cash),
                            ("Tax", tax), ("Cash sweep", sweep), ("Mandatory amortisation", amort)):
            out[name][t] = value
    return out


LBO_OUTPUTS = ["Term A", "Term B", "Losses carried", "Cash", "Tax", "Cash sweep", "Mandatory amortisation"]


@pytest.fixture(scope="module")
def lbo():
    return build_lbo()


def assert_matches(results, expected, names):
    for name in names:
        np.testing.assert_allclose(results[name], expected[name], rtol=1e-9, atol=1e-6, err_msg=name)


def test_the_lbo_matches_the_year_by_year_calculation_and_meets_every_kink(lbo):
    results = lbo.compute(LBO_OUTPUTS)
    expected = lbo_by_year(LBO_INPUTS)
    assert_matches(results, expected, LBO_OUTPUTS)
    # The base case crosses the kinks: losses carried and then used up, no
    # tax while they last, the amortisation capped once Term A is repaid,
    # no sweep while cash is short.
    assert expected["Losses carried"].max() > 0 and expected["Losses carried"][-1] == 0
    assert (expected["Tax"][2:4] == 0).all() and expected["Tax"][-1] > 0
    assert expected["Mandatory amortisation"][-1] == 0 and expected["Term A"][-1] == 0
    assert (expected["Cash sweep"][2:6] == 0).all() and expected["Cash sweep"][-1] > 0
    lbo.validate()


def test_the_sweep_stops_at_the_balance_of_term_b(lbo):
    changes = {"EBITDA": EBITDA * 1.3, "Sweep share": 1.0}
    scenario = lbo.what_if(changes, LBO_OUTPUTS)
    expected = lbo_by_year({**LBO_INPUTS, **changes})
    assert_matches(scenario, expected, LBO_OUTPUTS)
    assert expected["Term B"][-2] == 0 and expected["Cash sweep"][-1] == 0


@pytest.mark.parametrize("changes", [
    {"EBITDA": EBITDA * 0.7},
    {"EBITDA": EBITDA * 1.3, "Sweep share": 1.0},
    {"Tax rate": 0.35, "Amortisation": 80.0},
    {"Minimum cash": 200.0},
])
def test_lbo_what_ifs_match_the_calculation_and_leave_the_model_as_it_was(lbo, changes):
    before = lbo.compute(LBO_OUTPUTS)
    scenario = lbo.what_if(changes, LBO_OUTPUTS)
    assert_matches(scenario, lbo_by_year({**LBO_INPUTS, **changes}), LBO_OUTPUTS)
    after = lbo.compute(LBO_OUTPUTS)
    for name in LBO_OUTPUTS:
        np.testing.assert_array_equal(after[name], before[name])


def test_an_lbo_sweep_matches_the_calculation_scenario_by_scenario(lbo):
    scales = [0.5, 0.8, 1.0, 1.2, 1.5]
    shares = [0.5, 1.0, 0.75, 0.25, 1.0]
    scenarios = [{"EBITDA": EBITDA * scale, "Sweep share": share} for scale, share in zip(scales, shares)]
    table = lbo.sweep(scenarios, ["Term B", "Cash"], summary={"Term B left": ("Term B", "last"),
                                                              "Cash at exit": ("Cash", "last")})
    for row, (scale, share) in enumerate(zip(scales, shares)):
        expected = lbo_by_year({**LBO_INPUTS, "EBITDA": EBITDA * scale, "Sweep share": share})
        assert table["Term B left"].iloc[row] == pytest.approx(expected["Term B"][-1], abs=1e-6)
        assert table["Cash at exit"].iloc[row] == pytest.approx(expected["Cash"][-1], abs=1e-6)


# --- a project-finance debt-service reserve on next period's debt service ---

PERIODS = 10
CFADS = np.array([60.0, 62.0, 64.0, 58.0, 66.0, 70.0, 72.0, 75.0, 78.0, 80.0])


def build_project():
    model = tf.Model(periods=PERIODS)
    cfads = model.input("CFADS", CFADS, unit="USD")
    rate = model.input("Rate", 0.07)
    debt = model.variable("Debt", unit="USD")
    opening = debt.prev(default=300.0)
    # Interest on the average balance: the debt and its interest determine each other.
    interest = model.formula("Interest", (opening + debt) * 0.5 * rate, unit="USD")
    # Repay 70% of the cash flow left after interest, never more than is owed.
    repayment = model.formula("Repayment", tf.minimum((cfads - interest) * 0.7, opening),
                              unit="USD")
    model.roll_forward(debt, opening=300.0, outflows=[repayment])
    service = model.formula("Debt service", interest + repayment, unit="USD")
    reserve = model.formula("Reserve", service.next(default=0.0), unit="USD")
    funding = model.formula("Reserve funding", reserve - reserve.prev(default=0.0), unit="USD")
    model.formula("Distributions", tf.maximum(cfads - service - funding, 0.0), unit="USD")
    return model


def project_by_period(cfads, rate=0.07):
    # The average-balance interest makes each period's debt one linear
    # equation: d = o - 0.7 (c - (o + d) r / 2), unless the cap binds.
    debt, service = np.zeros(PERIODS), np.zeros(PERIODS)
    opening = 300.0
    for t in range(PERIODS):
        k = 0.7 * rate / 2
        closing = (opening - 0.7 * cfads[t] + k * opening) / (1 - k)
        if closing < 0:  # the cap: repay what is owed
            closing = 0.0
        interest = (opening + closing) * rate / 2
        service[t] = interest + opening - closing
        debt[t], opening = closing, closing
    reserve = np.append(service[1:], 0.0)
    funding = reserve - np.concatenate([[0.0], reserve[:-1]])
    return {"Debt": debt, "Debt service": service, "Reserve": reserve,
            "Distributions": np.maximum(cfads - service - funding, 0.0)}


@pytest.mark.parametrize("scale", [1.0, 0.9, 1.6])
def test_the_reserve_follows_next_periods_debt_service_in_what_ifs(scale):
    model = build_project()
    names = ["Debt", "Debt service", "Reserve", "Distributions"]
    results = model.compute(names) if scale == 1.0 else model.what_if({"CFADS": CFADS * scale}, names)
    expected = project_by_period(CFADS * scale)
    assert_matches(results, expected, names)
    # Never stale: the reserve of each period is the next period's service.
    np.testing.assert_array_equal(results["Reserve"][:-1], results["Debt service"][1:])
    assert results["Reserve"][-1] == 0.0


# --- the README's debt example: repayments stop at zero ----------------------

def build_capped_repayment(scheduled: float, months: int) -> tf.Model:
    model = tf.Model(periods=months)
    rate = model.input("Rate", 0.06 / 12)
    scheduled_node = model.input("Scheduled repayment", scheduled, unit="USD")
    debt = model.variable("Debt", unit="USD")
    opening = debt.prev(default=10_000.0)
    interest = model.formula("Interest", (opening + debt) * 0.5 * rate, unit="USD")
    repayment = model.formula("Repayment", tf.minimum(scheduled_node, opening + interest), unit="USD")
    model.roll_forward(debt, opening=10_000.0, inflows=[interest], outflows=[repayment])
    return model


@pytest.mark.parametrize("scheduled, months", [(1_000.0, 12), (1_000.0, 24), (1_200.0, 12), (2_500.0, 12)])
def test_a_repayment_capped_at_what_is_owed_stops_the_debt_at_zero(scheduled, months):
    model = build_capped_repayment(scheduled, months)
    results = model.compute(["Debt", "Interest", "Repayment"])

    r, balance, expected = 0.06 / 12, 10_000.0, np.zeros(months)
    for t in range(months):
        # d = o + (o + d) r / 2 - s, unless that is below zero: then all is repaid.
        balance = max((balance * (1 + r / 2) - scheduled) / (1 - r / 2), 0.0)
        expected[t] = balance
    # The solve holds each row to 1e-9 of its residual's largest amount (10,000 here).
    np.testing.assert_allclose(results["Debt"], expected, rtol=1e-9, atol=1e-5)
    assert results["Debt"].min() > -1e-6 and results["Interest"].min() > -1e-9
    assert results["Debt"][-1] == pytest.approx(0.0, abs=1e-6)
