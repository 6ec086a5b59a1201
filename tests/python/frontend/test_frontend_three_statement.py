"""The main job's three-statement model against a month-by-month
calculation in numpy: in each month the revolver that keeps cash at its
minimum solves one linear equation, since interest on the average balance
depends on this month's balance; the facility then holds it between zero
and its limit, and cash takes what the revolver does not cover."""

import numpy as np
import pytest


@pytest.fixture(scope="module")
def solved(example):
    model = example.build_model()
    return model, model.compute()


def month_by_month(example, growth_rate=None, cost_ratio=0.56, limit=600_000.0):
    months = len(example.MONTHS)
    month = np.arange(months)
    growth = np.where(month < 24, 0.02, 0.005) if growth_rate is None else np.full(months, growth_rate)
    operating_costs = 34_000.0 * 1.002**month
    capex = example.capex_plan()
    legacy = np.where(month < 48, 4_000.0, 0.0)
    tax_rate, payout, rate, minimum_cash = 0.25, 0.8, 0.07 / 12, 50_000.0
    life = example.USEFUL_LIFE

    out = {key: np.zeros(months) for key in ("Revenue", "Revolver", "Interest", "Cash", "PP&E", "Equity",
                                            "Depreciation", "Net income")}
    revenue, revolver, cash = example.OPENING_REVENUE, 0.0, example.OPENING_CASH
    ppe = example.OPENING_PPE
    working_capital = example.OPENING_REVENUE * (1.5 + example.COST_OF_SALES_RATIO * 0.2)
    equity = example.OPENING_CASH + working_capital + example.OPENING_PPE
    for t in range(months):
        revenue *= 1 + growth[t]
        cost = revenue * cost_ratio
        ebitda = revenue - cost - operating_costs[t]
        depreciation = legacy[t] + sum(capex[t - k] for k in range(1, life + 1) if t - k >= 0) / life
        new_working_capital = revenue * 1.5 + cost * (1.0 - 0.8)
        increase = new_working_capital - working_capital
        # net income = a - b * revolver_t; cash_t = minimum cash
        a = (ebitda - depreciation - rate * revolver / 2) * (1 - tax_rate)
        b = rate / 2 * (1 - tax_rate)
        retained = 1 - payout
        cash_before = cash + retained * a + depreciation - capex[t] - increase  # less retained * b * revolver_t
        unlimited = (minimum_cash - cash_before + revolver) / (1 - retained * b)
        # r = clip(g(r)) with g increasing at a slope below 1: its fixed
        # point is the unlimited revolver clipped.
        new_revolver = min(max(unlimited, 0.0), limit)
        interest = rate * (revolver + new_revolver) / 2
        net_income = a - b * new_revolver
        cash = cash_before - retained * b * new_revolver + new_revolver - revolver
        revolver, working_capital = new_revolver, new_working_capital
        ppe += capex[t] - depreciation
        equity += retained * net_income
        for key, value in (("Revenue", revenue), ("Revolver", revolver), ("Interest", interest),
                           ("Cash", cash), ("PP&E", ppe), ("Equity", equity),
                           ("Depreciation", depreciation), ("Net income", net_income)):
            out[key][t] = value
    return out


@pytest.mark.parametrize("name", ["Revenue", "Revolver", "Interest", "Cash", "PP&E", "Equity",
                                  "Depreciation", "Net income"])
def test_the_three_statement_model_matches_the_month_by_month_calculation(example, solved, name):
    _, results = solved
    np.testing.assert_allclose(results[name], month_by_month(example)[name], rtol=1e-9, atol=1e-5)


def test_the_balance_sheet_ties_and_the_model_validates(example, solved):
    model, results = solved
    assert np.max(np.abs(example.balance_sheet_gap(results))) < 1e-6
    model.validate()


def test_results_by_year_sum_flows_and_keep_year_end_balances(example, solved):
    _, results = solved
    table = example.by_year(results, ["Revenue", "Revolver"])
    assert list(table.index) == [2026, 2027, 2028, 2029, 2030]
    np.testing.assert_allclose(table["Revenue"].to_numpy(), results["Revenue"].reshape(5, 12).sum(axis=1))
    np.testing.assert_allclose(table["Revolver"].to_numpy(), results["Revolver"][11::12])


def test_a_growth_what_if_equals_a_fresh_model_and_the_month_by_month_calculation(example, solved):
    model, base = solved
    scenario = model.what_if({"Revenue growth": 0.01}, ["Revolver", "Interest"])
    fresh = example.build_model()
    fresh.set_input("Revenue growth", 0.01)
    expected = fresh.compute(["Revolver", "Interest"])
    np.testing.assert_array_equal(scenario["Revolver"], expected["Revolver"])
    np.testing.assert_allclose(scenario["Revolver"], month_by_month(example, 0.01)["Revolver"],
                               rtol=1e-9, atol=1e-5)
    np.testing.assert_array_equal(model.compute(["Revolver"])["Revolver"], base["Revolver"])


@pytest.mark.parametrize("changes, reference", [
    ({"Cost of sales ratio": 0.30}, {"cost_ratio": 0.30}),
    ({"Revolver limit": 300_000.0}, {"limit": 300_000.0}),
    ({"Revolver limit": 0.0, "Cost of sales ratio": 0.60}, {"limit": 0.0, "cost_ratio": 0.60}),
], ids=["repaid_to_zero", "capped_at_the_limit", "no_facility"])
def test_the_revolver_stays_between_zero_and_its_limit_in_what_ifs(example, solved, changes, reference):
    model, _ = solved
    scenario = model.what_if(changes, ["Revolver", "Cash", "Interest"])
    expected = month_by_month(example, **reference)
    for name in ("Revolver", "Cash", "Interest"):
        np.testing.assert_allclose(scenario[name], expected[name], rtol=1e-9, atol=1e-5)
    limit = reference.get("limit", example.REVOLVER_LIMIT)
    assert scenario["Revolver"].min() >= -1e-6 and scenario["Revolver"].max() <= limit + 1e-6
    # Each scenario meets its kink: repaid to zero (cash builds up), or at
    # the limit (cash falls below the minimum).
    at_kink = (scenario["Revolver"] < 1e-6) | (scenario["Revolver"] > limit - 1e-6)
    assert at_kink.any()
    assert np.all(np.abs(scenario["Cash"] - 50_000.0)[~at_kink] < 1e-6)


def test_the_revolver_trace_shows_its_constraints_and_the_convergence(solved):
    model, _ = solved
    trace = model.explain("Revolver")
    assert trace.startswith("AUDIT TRACE for node 'Revolver':")
    assert "Cash roll-forward" in trace and "--- IPOPT Convergence ---" in trace
    assert "[SOLVED VIA TEMPORAL RECURSION]" in model.explain("Cash")


def test_the_example_runs_and_writes_its_plot(example, tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(example, "OUTPUT", tmp_path)
    example.main()
    assert (tmp_path / "revolver.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    printed = capsys.readouterr().out
    assert "Unit issue at 'Margin in EUR'" in printed
