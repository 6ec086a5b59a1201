"""Models written with max, min, clip, where and abs solve on the block path
(period by period, Newton per block) rather than handing back to the
whole-problem solve, and their values agree with that solve to the
tolerance: the main job's revolver (drawn, repaid to zero, at its limit),
the LBO with its sweep and carried losses, the project-finance debt, and a
repayment capped at what is owed."""

from typing import Callable

import numpy as np
import pandas as pd
import pytest

import tuvex_finance as tf
from support.paths import load_example
from test_real_models import build_capped_repayment, build_lbo, build_project



def main_job(changes: dict[str, float]) -> Callable[[], tf.Model]:
    def build() -> tf.Model:
        model = load_example().build_model()
        for name, value in changes.items():
            model.set_input(name, value)
        return model
    return build


def capped_repayment(scheduled: float, months: int) -> Callable[[], tf.Model]:
    return lambda: build_capped_repayment(scheduled, months)


def absolute_gap() -> tf.Model:
    # A balance that steps towards a target by a share of the absolute gap:
    # abs and where inside the roll-forward's own row.
    model = tf.Model(periods=pd.period_range("2026-01", periods=36, freq="M"))
    target = model.input("Target", np.linspace(100.0, 400.0, 36), unit="USD")
    balance = model.variable("Balance", unit="USD")
    opening = balance.prev(default=250.0)
    gap = model.formula("Gap", target - opening, unit="USD")
    step = model.formula("Step", tf.where(gap > 0, abs(gap) * 0.5, -abs(gap) * 0.25), unit="USD")
    model.equal(balance, opening + step, name="balance")
    return model


MODELS = {
    "main job": main_job({}),
    "main job, revolver repaid": main_job({"Cost of sales ratio": 0.30}),
    "main job, revolver at its limit": main_job({"Revolver limit": 300_000.0}),
    "lbo": build_lbo,
    "project finance": build_project,
    "capped repayment, 12 months": capped_repayment(1_000.0, 12),
    "capped repayment, paid off early": capped_repayment(2_500.0, 12),
    "absolute gap": absolute_gap,
}


@pytest.mark.parametrize("build", MODELS.values(), ids=MODELS.keys())
def test_solves_on_the_block_path_with_the_whole_problem_values(build):
    model = build()
    results = model.compute()  # the model's own solve gives the same answer
    core = model._graph.core
    blocks, profile = core.solve_profile()
    assert profile["gave_up"] == "" and profile["failure"] is None
    assert profile["block_count"] > 0
    whole = core.solve_whole_problem()
    compared = 0
    for name, values in results.items():
        node = model._graph.node(name)._id
        by_blocks = np.asarray(blocks.get_value(node))
        by_whole = np.asarray(whole.get_value(node))
        np.testing.assert_array_equal(by_blocks, np.asarray(values))
        # Each row is held to 1e-9 of its amounts; the values follow to a
        # few orders more of the model's largest amount.
        scale = max(1.0, float(np.abs(by_whole).max(initial=0.0)))
        np.testing.assert_allclose(by_blocks, by_whole, rtol=1e-7, atol=1e-7 * scale, err_msg=name)
        compared += 1
    assert compared > 0


def test_a_constraint_reading_a_next_value_is_solved_block_by_block_from_the_last_period():
    model = tf.Model(periods=12)
    inflow = model.input("Inflow", np.arange(12.0) + 1.0, unit="USD")
    reserve = model.variable("Reserve", unit="USD")
    # The reserve holds next period's inflow plus a tenth of next period's reserve.
    model.equal(reserve, inflow.next(default=0.0) + reserve.next(default=0.0) * 0.1, name="reserve")
    results = model.compute(["Reserve"])
    _, profile = model._graph.core.solve_profile()
    assert profile["gave_up"] == ""
    expected, later = np.zeros(12), 0.0
    for t in range(11, -1, -1):
        later = (t + 2.0 if t < 11 else 0.0) + 0.1 * later
        expected[t] = later
    np.testing.assert_allclose(results["Reserve"], expected, rtol=1e-9)
