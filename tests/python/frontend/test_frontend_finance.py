"""Finance models written with the front end, each against an independent
calculation: numpy-financial's amortisation and future-value functions, and
a fixed-point iteration of a circular reference."""

import numpy as np
import numpy_financial as npf
import pandas as pd
import pytest

import tuvex_finance as tf


@pytest.mark.parametrize("rate, months, principal", [(0.01, 24, 10_000.0), (0.004, 60, 250_000.0),
                                                     (0.0005, 12, 1_200.0)])
def test_an_annuity_loan_amortises_as_numpy_financial_says(rate, months, principal):
    payment = float(npf.pmt(rate, months, -principal))
    model = tf.Model(periods=pd.period_range("2026-01", periods=months, freq="M"))
    rate_node = model.input("Rate", rate)
    instalment = model.input("Instalment", payment, unit="USD", temporal_type="Flow")
    balance = model.variable("Balance", unit="USD")
    interest = model.formula("Interest", balance.prev(default=principal) * rate_node, unit="USD")
    model.formula("Principal repaid", instalment - interest, unit="USD")
    model.roll_forward(balance, opening=principal, inflows=[interest], outflows=[instalment])
    results = model.compute(["Balance", "Interest", "Principal repaid"])

    periods = np.arange(1, months + 1)
    np.testing.assert_allclose(results["Interest"], npf.ipmt(rate, periods, months, -principal),
                               rtol=1e-9, atol=1e-6)
    np.testing.assert_allclose(results["Principal repaid"], npf.ppmt(rate, periods, months, -principal),
                               rtol=1e-9, atol=1e-6)
    assert abs(results["Balance"][-1]) < 1e-6


def test_a_savings_account_grows_to_numpy_financials_future_value():
    rate, months, deposit, opening = 0.005, 36, 150.0, 2_000.0
    model = tf.Model(periods=months)
    savings = model.variable("Savings", unit="USD")
    interest = model.formula("Interest", savings.prev(default=opening) * rate, unit="USD")
    model.roll_forward(savings, opening=opening, inflows=[interest, deposit])
    balances = model.value("Savings")
    expected = [npf.fv(rate, month, -deposit, -opening) for month in range(1, months + 1)]
    np.testing.assert_allclose(balances, expected, rtol=1e-10)


def test_interest_on_average_cash_with_tax_and_payout_matches_a_fixed_point_iteration():
    """Cash earns interest on its average balance; interest is taxed and a
    share of net income is paid out in the same month, so cash, interest and
    tax depend on each other."""
    months, rate, tax_rate, payout, opening = 24, 0.004, 0.3, 0.5, 10_000.0
    operating_profit = 1_000.0 + 50.0 * np.arange(months)
    model = tf.Model(periods=months)
    profit = model.input("Operating profit", operating_profit, unit="USD", temporal_type="Flow")
    cash = model.variable("Cash", unit="USD")
    interest = model.formula("Interest income", (cash.prev(default=opening) + cash) * 0.5 * rate, unit="USD")
    taxed = model.formula("Net income", (profit + interest) * (1 - tax_rate), unit="USD")
    dividends = model.formula("Dividends", taxed * payout, unit="USD")
    model.roll_forward(cash, opening=opening, inflows=[taxed], outflows=[dividends])
    results = model.compute(["Cash", "Interest income"])

    interest_guess = np.zeros(months)
    for _ in range(200):
        net_income = (operating_profit + interest_guess) * (1 - tax_rate)
        path = opening + np.cumsum(net_income * (1 - payout))
        updated = (np.r_[opening, path[:-1]] + path) * 0.5 * rate
        if np.max(np.abs(updated - interest_guess)) < 1e-13:
            break
        interest_guess = updated
    np.testing.assert_allclose(results["Interest income"], interest_guess, rtol=1e-9)
    np.testing.assert_allclose(results["Cash"], path, rtol=1e-10)
