"""The main job: a monthly three-statement model with a revolving credit
facility, written with the tuvex_finance front end.

Five years by month. Revenue grows by a monthly rate; cost of sales and
working capital follow revenue; capital expenditure is depreciated straight
line; a revolver draws when cash would fall below its minimum balance,
is repaid from surplus cash, never goes below zero and never above its
limit, and charges interest on its average balance. Interest reduces
profit, profit feeds cash, and cash decides the revolver: a circular
reference, solved with the model's other balances.

    ./scripts/run-example.sh

prints the validation, a results table by year, a what-if and the audit
trace of the revolver balance, and writes examples/output/revolver.png and
examples/output/three_statement.json.
"""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pandas as pd

import tuvex_finance as tf

OUTPUT = Path(__file__).resolve().parent / "output"
MONTHS = pd.period_range("2026-01", periods=60, freq="M")
USEFUL_LIFE = 36  # months, for capital expenditure made during the model

OPENING_REVENUE = 100_000.0  # the month before the model starts
OPENING_CASH = 50_000.0
OPENING_PPE = 300_000.0
RECEIVABLES_PER_REVENUE = 1.5  # 45 days of sales
INVENTORY_PER_COST = 1.0
PAYABLES_PER_COST = 0.8
COST_OF_SALES_RATIO = 0.56
REVOLVER_LIMIT = 600_000.0


def capex_plan() -> np.ndarray:
    """Maintenance spending every month, a plant extension in April 2026
    and a second line in July 2028."""
    plan = np.full(len(MONTHS), 10_000.0)
    plan[MONTHS.get_loc(pd.Period("2026-04", "M"))] += 250_000.0
    plan[MONTHS.get_loc(pd.Period("2028-07", "M"))] += 150_000.0
    return plan


def build_model() -> tf.Model:
    model = tf.Model(periods=MONTHS)
    month = np.arange(len(MONTHS))

    # Drivers. Ratios carry no unit, so products keep the unit of the amount.
    growth = model.input("Revenue growth", np.where(month < 24, 0.02, 0.005))
    cost_ratio = model.input("Cost of sales ratio", COST_OF_SALES_RATIO)
    operating_costs = model.input("Operating costs", 34_000.0 * 1.002**month,
                                  unit="USD", temporal_type="Flow")
    capex = model.input("Capex", capex_plan(), unit="USD", temporal_type="Flow")
    legacy_depreciation = model.input("Legacy depreciation", np.where(month < 48, 4_000.0, 0.0),
                                      unit="USD", temporal_type="Flow")
    tax_rate = model.input("Tax rate", 0.25)
    payout = model.input("Dividend payout", 0.8)
    interest_rate = model.input("Revolver rate", 0.07 / 12, temporal_type="Flow")  # per month
    # A threshold rather than a balance: declared without a stock type, since
    # the stock/flow rules allow no difference of two stocks, and the
    # shortfall below it is one.
    minimum_cash = model.input("Minimum cash", OPENING_CASH, unit="USD")
    limit = model.input("Revolver limit", REVOLVER_LIMIT, unit="USD")

    # Income statement. Revenue compounds month on month.
    revenue = model.variable("Revenue", unit="USD", temporal_type="Flow")
    model.roll_forward(revenue, opening=OPENING_REVENUE,
                       inflows=[revenue.prev(default=OPENING_REVENUE) * growth])
    cost_of_sales = model.formula("Cost of sales", revenue * cost_ratio, unit="USD", temporal_type="Flow")
    ebitda = model.formula("EBITDA", revenue - cost_of_sales - operating_costs,
                           unit="USD", temporal_type="Flow")
    new_depreciation = tf.sum(capex.prev(lag) for lag in range(1, USEFUL_LIFE + 1)) / USEFUL_LIFE
    depreciation = model.formula("Depreciation", legacy_depreciation + new_depreciation,
                                 unit="USD", temporal_type="Flow")
    # The revolver is a balance, but declared without a stock type: the
    # stock/flow rules allow no stock inside a product, and interest is one.
    revolver = model.variable("Revolver", unit="USD")
    average_revolver = (revolver.prev(default=0.0) + revolver) * 0.5
    interest = model.formula("Interest", average_revolver * interest_rate, unit="USD", temporal_type="Flow")
    profit_before_tax = model.formula("Profit before tax", ebitda - depreciation - interest,
                                      unit="USD", temporal_type="Flow")
    tax = model.formula("Tax", profit_before_tax * tax_rate, unit="USD", temporal_type="Flow")
    net_income = model.formula("Net income", profit_before_tax - tax, unit="USD", temporal_type="Flow")
    dividends = model.formula("Dividends", net_income * payout, unit="USD", temporal_type="Flow")

    # Working capital follows the activity (balances, hence no declared
    # stock/flow type: they are computed as ratios of flows).
    receivables = model.formula("Receivables", revenue * RECEIVABLES_PER_REVENUE, unit="USD")
    inventory = model.formula("Inventory", cost_of_sales * INVENTORY_PER_COST, unit="USD")
    payables = model.formula("Payables", cost_of_sales * PAYABLES_PER_COST, unit="USD")
    working_capital = model.formula("Working capital", receivables + inventory - payables, unit="USD")
    opening_working_capital = OPENING_REVENUE * (
        RECEIVABLES_PER_REVENUE + COST_OF_SALES_RATIO * (INVENTORY_PER_COST - PAYABLES_PER_COST))
    working_capital_increase = model.formula(
        "Working capital increase", working_capital - working_capital.prev(default=opening_working_capital),
        unit="USD")
    revolver_draw = model.formula("Revolver draw", revolver - revolver.prev(default=0.0), unit="USD")

    # Balance sheet. Cash rolls forward with the cash flow statement. The
    # revolver covers a shortfall below the minimum cash and is repaid from
    # any surplus, between zero and its limit: at the limit, cash falls
    # below the minimum, as it would in a real facility.
    cash = model.roll_forward("Cash", opening=OPENING_CASH,
                              inflows=[net_income, depreciation, revolver_draw],
                              outflows=[capex, working_capital_increase, dividends], unit="USD")
    cash_before_revolver = model.formula("Cash before revolver", cash - revolver_draw, unit="USD")
    needed = revolver.prev(default=0.0) + minimum_cash - cash_before_revolver
    model.equal(revolver, tf.clip(needed, 0.0, limit), name="revolver draws and repays")
    model.roll_forward("PP&E", opening=OPENING_PPE, inflows=[capex], outflows=[depreciation], unit="USD")
    opening_equity = OPENING_CASH + opening_working_capital + OPENING_PPE  # no debt at the start
    model.roll_forward("Equity", opening=opening_equity, inflows=[net_income], outflows=[dividends],
                       unit="USD")
    return model


def by_year(results: tf.Results, names: list[str]) -> pd.DataFrame:
    """Flows summed over each year, balances (everything else) at year end."""
    frame = results.to_frame(names)
    assert isinstance(frame.index, pd.PeriodIndex)
    years = frame.groupby(frame.index.year)
    rules = {name: "sum" if results.temporal_types[name] == "Flow" else "last" for name in names}
    return years.agg(rules)


def balance_sheet_gap(results: tf.Results) -> np.ndarray:
    """Assets minus liabilities and equity in every month: zero when the
    three statements tie."""
    assets = results["Cash"] + results["Working capital"] + results["PP&E"]
    return assets - results["Revolver"] - results["Equity"]


def main() -> None:
    OUTPUT.mkdir(parents=True, exist_ok=True)
    model = build_model()
    print(model)
    model.validate()
    print("Units and stock/flow types: valid\n")

    results = model.compute()
    gap = float(np.max(np.abs(balance_sheet_gap(results))))
    drawn = (results["Revolver"] > 1e-6) & (results["Revolver"] < results["Revolver limit"] - 1e-6)
    cash_gap = float(np.max(np.abs(results["Cash"] - results["Minimum cash"])[drawn], initial=0.0))
    assert gap < 1e-6 and cash_gap < 1e-6, (gap, cash_gap)
    table = by_year(results, ["Revenue", "EBITDA", "Interest", "Net income", "Capex", "Cash",
                              "Revolver", "PP&E", "Equity"])
    with pd.option_context("display.float_format", "{:,.0f}".format, "display.width", 160,
                           "display.max_columns", None):
        print(table)
    print(f"\nBalance sheet ties in every month (largest gap {gap:.1e} USD); "
          f"cash stays at its minimum while the revolver is drawn (largest gap {cash_gap:.1e} USD).")

    peak = results.series("Revolver").idxmax()
    print(f"Revolver peaks in {peak} at {results.series('Revolver').max():,.0f} USD.")
    slower = model.what_if({"Revenue growth": 0.01}, ["Revolver", "Interest"])
    print(f"With 1% monthly growth throughout: peak {slower['Revolver'].max():,.0f} USD, "
          f"interest over five years {slower['Interest'].sum():,.0f} USD "
          f"(base {results['Interest'].sum():,.0f} USD).")
    leaner = model.what_if({"Cost of sales ratio": 0.30}, ["Revolver", "Cash"])
    repaid = MONTHS[int(np.flatnonzero(leaner["Revolver"] >= 0.5)[-1]) + 1]  # zero from then on
    print(f"With cost of sales at 30%: revolver repaid in full by {repaid}, "
          f"cash then builds up to {leaner['Cash'].max():,.0f} USD.")
    capped = model.what_if({"Revolver limit": 300_000.0}, ["Revolver", "Cash"])
    print(f"With a 300,000 USD limit: revolver at most {capped['Revolver'].max():,.0f} USD, "
          f"cash as low as {capped['Cash'].min():,.0f} USD.\n")

    plot_path = OUTPUT / "revolver.png"
    results.plot(["Revolver", "Cash", "Working capital"], title="Revolver, cash and working capital",
                 path=plot_path)
    model.save(OUTPUT / "three_statement.json")
    print(f"written: {plot_path}, {OUTPUT / 'three_statement.json'}\n")

    print(model.explain("Revolver"))

    # A deliberate mistake is reported node by node, and the model is untouched.
    mistaken = model.copy()
    mistaken.formula("Margin in EUR", mistaken["EBITDA"] - mistaken["Cost of sales"], unit="EUR")
    try:
        mistaken.validate()
    except tf.ValidationError as error:
        for issue in error.issues:
            print(f"{issue.kind} issue at {issue.node!r}: {issue.message}")


if __name__ == "__main__":
    main()
