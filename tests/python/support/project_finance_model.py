"""A small project-finance model for the finance and goal-seek tests, and the
same calculation as plain numpy loops to check it against.

Annual periods: construction in the first year (capital expenditure, debt
drawn at its end), then operations. Cash flow available for debt service
(CFADS) is revenue less fixed and variable operating costs; the debt is
sculpted, its service in every year of the loan's life being CFADS over a
target debt-service cover ratio; interest accrues on the opening balance.
Equity pays what the debt does not fund and receives what is left after
debt service.
"""

from dataclasses import dataclass

import numpy as np
import pandas as pd

import tuvex_finance as tf

START_YEAR = 2026


@dataclass(frozen=True)
class Project:
    years: int = 12            # construction year + operations
    tenor: int = 9             # years of debt service, from the first operating year
    capex: float = 7_000.0
    price: float = 50.0        # USD per MWh
    fixed_opex: float = 400.0
    variable_opex: float = 5.0
    rate: float = 0.06
    dscr: float = 1.3
    ramp: tuple[float, ...] = (30.0,)   # output of the first operating years, then the last value

    def volume(self) -> np.ndarray:
        operating = self.years - 1
        ramp = list(self.ramp)[:operating]
        return np.array([0.0] + ramp + [ramp[-1]] * (operating - len(ramp)))

    def operating(self) -> np.ndarray:
        return np.array([0.0] + [1.0] * (self.years - 1))

    def loan_life(self) -> np.ndarray:
        return np.array([0.0] + [1.0] * self.tenor + [0.0] * (self.years - 1 - self.tenor))

    def maturity(self) -> str:
        """The label of the loan's last year."""
        return str(START_YEAR + self.tenor)


def build(project: Project, debt_amount: float) -> tf.Model:
    model = tf.Model(periods=pd.period_range(str(START_YEAR), periods=project.years, freq="Y"))
    price = model.input("Price", project.price)
    volume = model.input("Volume", project.volume())
    operating = model.input("Operating", project.operating())
    loan_life = model.input("Loan life", project.loan_life())
    rate = model.input("Rate", project.rate)
    dscr = model.input("Target DSCR", project.dscr)
    amount = model.input("Debt amount", debt_amount)
    capex = model.input("Capex", [project.capex] + [0.0] * (project.years - 1))
    drawn = model.input("Drawdown profile", [1.0] + [0.0] * (project.years - 1))

    revenue = model.formula("Revenue", price * volume)
    opex = model.formula("Opex", operating * project.fixed_opex + volume * project.variable_opex)
    cfads = model.formula("CFADS", revenue - opex)
    model.formula("CFADS over loan life", cfads * loan_life)
    service = model.formula("Debt service", cfads / dscr * loan_life)
    drawdown = model.formula("Drawdown", amount * drawn)
    debt = model.variable("Debt")
    interest = model.formula("Interest", debt.prev(default=0.0) * rate)
    model.roll_forward(debt, opening=0.0, inflows=[drawdown, interest], outflows=[service])
    model.formula("Equity cash flow", cfads - service - capex + drawdown)
    return model


@dataclass(frozen=True)
class Reference:
    cfads: np.ndarray
    service: np.ndarray
    debt: np.ndarray
    equity: np.ndarray


def reference(project: Project, debt_amount: float) -> Reference:
    """The model's calculation as a forward loop."""
    volume, operating, loan_life = project.volume(), project.operating(), project.loan_life()
    cfads = project.price * volume - (operating * project.fixed_opex + volume * project.variable_opex)
    service = cfads / project.dscr * loan_life
    debt = np.zeros(project.years)
    opening = 0.0
    for year in range(project.years):
        drawdown = debt_amount if year == 0 else 0.0
        debt[year] = opening + drawdown + opening * project.rate - service[year]
        opening = debt[year]
    capex = np.array([project.capex] + [0.0] * (project.years - 1))
    drawdowns = np.array([debt_amount] + [0.0] * (project.years - 1))
    return Reference(cfads, service, debt, cfads - service - capex + drawdowns)


def sculpted_debt(project: Project) -> float:
    """The debt that the sculpted service repays exactly: the present value
    of the service at the loan's rate, discounted to the drawdown."""
    service = reference(project, 0.0).service
    years = np.arange(project.years)
    return float(np.sum(service / (1 + project.rate) ** years))
