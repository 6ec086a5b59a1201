"""Monte Carlo runs: seeded draws, reproducible to the bit, percentiles
against numpy on the same draws, series draws, and refused requests."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

import tuvex_finance as tf
from support.sweep_models import PERIODS, PRICE, operating

SUMMARY = {"profit": ("Profit", "sum"), "margin": ("Margin", "last")}
INPUTS = {"Volume": tf.Normal(100.0, 15.0), "Cost share": tf.Triangular(0.3, 0.4, 0.6)}


def test_the_same_seed_gives_the_same_bits_with_any_thread_count():
    first = tf.monte_carlo(operating(), INPUTS, summary=SUMMARY, draws=500, seed=11, threads=1)
    second = tf.monte_carlo(operating(), INPUTS, summary=SUMMARY, draws=500, seed=11, threads=4)
    pd.testing.assert_frame_equal(first.values, second.values, check_exact=True)
    pd.testing.assert_frame_equal(first.percentiles, second.percentiles, check_exact=True)
    other = tf.monte_carlo(operating(), INPUTS, summary=SUMMARY, draws=500, seed=12)
    assert not other.draws.equals(first.draws)
    again = tf.monte_carlo(operating(), INPUTS, summary=SUMMARY, draws=500, seed=None)
    repeated = tf.monte_carlo(operating(), INPUTS, summary=SUMMARY, draws=500,
                              seed=np.random.SeedSequence(again.seed))
    assert repeated.draws.equals(again.draws)


def test_draws_follow_the_generator_and_percentiles_follow_numpy():
    run = tf.monte_carlo(operating(), INPUTS, summary=SUMMARY, draws=2_000, seed=3,
                         percentiles=(10, 50, 97.5))
    rng = np.random.default_rng(np.random.SeedSequence(3))
    volume = rng.normal(100.0, 15.0, 2_000)
    share = rng.triangular(0.3, 0.4, 0.6, 2_000)
    assert run.draws["Volume"].to_numpy().tobytes() == volume.tobytes()
    assert run.draws["Cost share"].to_numpy().tobytes() == share.tobytes()
    # The model in numpy: profit = price * volume * (1 - share) - fixed.
    revenue = PRICE[None, :] * volume[:, None]
    profit = revenue - (revenue * share[:, None] + 250.0)
    expected = np.percentile(profit.sum(axis=1), [10, 50, 97.5])
    assert list(run.percentiles.index) == ["p10", "p50", "p97.5"]
    np.testing.assert_allclose(run.percentiles["profit"].to_numpy(), expected, rtol=1e-12)
    assert run.failed == 0


def test_series_draws_and_failed_draws_are_left_out_of_percentiles():
    def price_paths(rng: np.random.Generator, draws: int) -> np.ndarray:
        paths = PRICE[None, :] * rng.uniform(0.5, 1.5, (draws, 1))
        paths[::4] = 0.0   # every fourth draw is free: its margin divides by zero
        return paths

    run = tf.monte_carlo(operating(), {"Price": price_paths}, summary=SUMMARY, draws=40, seed=5)
    assert run.failed == 10
    assert run.values["error"].iloc[0].startswith("Cannot compute 'Margin'")
    kept = run.values["margin"].to_numpy()[run.values["error"].isna().to_numpy()]
    np.testing.assert_allclose(run.percentiles["margin"].to_numpy(), np.percentile(kept, [5, 50, 95]))


@pytest.mark.parametrize("inputs, options, error, text", [
    ({}, {}, ValueError, "one at least"),
    ({"Volume": 3.0}, {}, TypeError, "a distribution is"),
    ({"Volume": lambda rng, n: rng.normal(size=(n, 2))}, {}, ValueError, "expected"),
    ({"Volume": lambda rng, n: np.full(n, np.nan)}, {}, ValueError, "drew NaN"),
    ({"Revenue": tf.Normal(0.0, 1.0)}, {}, ValueError, "not an input"),
    (INPUTS, {"draws": 0}, ValueError, "draws must be"),
    (INPUTS, {"seed": -1}, ValueError, "seed must be"),
    (INPUTS, {"percentiles": (50, 101)}, ValueError, "from 0 to 100"),
])
def test_bad_requests_are_refused_before_anything_runs(inputs, options, error, text):
    with pytest.raises(error, match=text):
        tf.monte_carlo(operating(), inputs, summary=SUMMARY, draws=options.pop("draws", 10), **options)
