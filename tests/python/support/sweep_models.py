"""Models the sweep tests run, each built by a function of its inputs, so
that a test can build a fresh model for any scenario and compare."""

from __future__ import annotations

from typing import Any

import numpy as np
import pandas as pd

import tuvex_finance as tf

PERIODS = 12
AXIS = pd.period_range("2025-01", periods=PERIODS, freq="M")
PRICE = np.linspace(10.0, 15.5, PERIODS)
OUTPUTS = ["Revenue", "Profit", "Margin"]


def operating(**inputs: object) -> tf.Model:
    """Revenue, costs, profit and margin over a monthly axis; a price of 0
    makes the margin a division by zero."""
    values = {"Price": PRICE, "Volume": 100.0, "Cost share": 0.4, "Fixed": 250.0, **inputs}
    model = tf.Model(periods=AXIS)
    price = model.input("Price", values["Price"], unit="USD/item", temporal_type="Flow")
    volume = model.input("Volume", values["Volume"], unit="item", temporal_type="Flow")
    share = model.input("Cost share", values["Cost share"], unit="1")
    fixed = model.input("Fixed", values["Fixed"], unit="USD", temporal_type="Flow")
    revenue = model.formula("Revenue", price * volume, unit="USD", temporal_type="Flow")
    costs = model.formula("Costs", revenue * share + fixed, unit="USD", temporal_type="Flow")
    profit = model.formula("Profit", revenue - costs, unit="USD", temporal_type="Flow")
    model.formula("Margin", profit / revenue, unit="1")
    model.formula("Profit last year", profit.prev(1, default=0.0), unit="USD", temporal_type="Flow")
    return model


def operating_reference(**inputs: object) -> dict[str, np.ndarray]:
    """The operating model in numpy."""
    values = {"Price": PRICE, "Volume": 100.0, "Cost share": 0.4, "Fixed": 250.0, **inputs}
    price = np.broadcast_to(np.asarray(values["Price"], dtype=float), PERIODS)
    revenue = price * np.asarray(values["Volume"], dtype=float)
    profit = revenue - (revenue * values["Cost share"] + values["Fixed"])
    with np.errstate(divide="ignore", invalid="ignore"):
        margin = profit / revenue
    return {"Revenue": revenue, "Profit": profit, "Margin": margin}


def revolver(periods: int = PERIODS, **inputs: object) -> tf.Model:
    """A debt balance with interest on its average balance (a circular
    reference, solved), and a report line that no constraint reaches."""
    values = {"Rate": 0.01, "Draw": 10.0, "Opening": 100.0, "Scale": 1.0, **inputs}
    model = tf.Model(periods=periods)
    rate = model.input("Rate", values["Rate"])
    draw = model.input("Draw", values["Draw"])
    opening = model.input("Opening", values["Opening"])
    scale = model.input("Scale", values["Scale"])
    debt = model.variable("Debt")
    interest = model.formula("Interest", rate * (debt + debt.prev(1, default=opening)) * 0.5)
    model.roll_forward(debt, opening=opening, inflows=[draw, interest])
    model.formula("Reported", debt * scale)
    return model


def revolver_reference(rate: float, draw: float, opening: float) -> np.ndarray:
    """B[t] = B[t-1] + draw + rate * (B[t] + B[t-1]) / 2, solved for B[t]."""
    balances, previous = [], opening
    for _ in range(PERIODS):
        previous = (previous * (1 + rate / 2) + draw) / (1 - rate / 2)
        balances.append(previous)
    return np.array(balances)


def fresh_values(build, scenario: dict, outputs: list[str]) -> dict[str, np.ndarray | str]:
    """Each output's values from a model built with the scenario's inputs,
    or the error text a sweep reports in its place."""
    model = build(**scenario)
    try:
        results = model.compute(outputs)
    except tf.SolveError as failure:
        return {name: str(failure) for name in outputs}
    found: dict[str, np.ndarray | str] = {}
    for name in outputs:
        try:
            found[name] = results[name]
        except tf.ComputationError as failure:
            found[name] = str(failure)
    return found


def what_if_values(model: tf.Model, scenarios: list[dict[str, Any]], outputs: list[str]) -> list[dict[str, object]]:
    """Each scenario's what-if on a model of its own: values or error texts."""
    found = []
    for scenario in scenarios:
        try:
            results = model.what_if(scenario, outputs)
        except ValueError as failure:
            found.append({"scenario": str(failure)})
            continue
        row: dict[str, object] = {}
        for name in outputs:
            try:
                row[name] = results[name].tobytes()
            except tf.ComputationError as failure:
                row[name] = str(failure)
        found.append(row)
    return found


def sweep_values(frame: pd.DataFrame, count: int, outputs: list[str]) -> list[dict[str, object]]:
    found: list[dict[str, object]] = [{} for _ in range(count)]
    for (label, node), rows in frame.groupby(["scenario", "node"], sort=False, observed=True, dropna=False):
        if pd.isna(node):
            found[label] = {"scenario": rows["error"].iloc[0]}
        elif rows["error"].notna().any():
            found[label][node] = rows["error"].iloc[0]
        else:
            found[label][node] = rows["value"].to_numpy().tobytes()
    return found
