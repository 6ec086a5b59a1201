"""Monte Carlo runs: a scenario table drawn from a distribution per input,
swept on the model (on the batch engine), summarised by percentiles.

Draws come from numpy's ``Generator`` seeded once per run, input by input
in the order the mapping gives them, each input's draws at once: the same
seed, inputs and draw count give the same table, and so the same results,
on any machine and with any number of threads or workers.

>>> run = tf.monte_carlo(model, {"Growth": tf.Normal(0.02, 0.01), "Price": tf.Uniform(9.0, 11.0)},
...                      summary={"Ending cash": ("Cash", "last")}, draws=10_000, seed=7)
>>> run.percentiles            # rows p5, p50, p95; a column per summary
"""

from __future__ import annotations

import concurrent.futures
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Union

import numpy as np
import numpy.typing as npt
import pandas as pd

from tuvex_finance.node import Node

if TYPE_CHECKING:
    from tuvex_finance.model import Model
    from tuvex_finance.sweep import Summary


@dataclass(frozen=True)
class Normal:
    """Normally distributed, with mean ``mean`` and standard deviation ``sd``."""

    mean: float
    sd: float

    def __call__(self, rng: np.random.Generator, draws: int) -> npt.NDArray[np.float64]:
        return rng.normal(self.mean, self.sd, draws)


@dataclass(frozen=True)
class LogNormal:
    """exp(X) for X normal with mean ``mean`` and standard deviation ``sigma``."""

    mean: float
    sigma: float

    def __call__(self, rng: np.random.Generator, draws: int) -> npt.NDArray[np.float64]:
        return rng.lognormal(self.mean, self.sigma, draws)


@dataclass(frozen=True)
class Uniform:
    """Uniform between ``low`` (included) and ``high``."""

    low: float
    high: float

    def __call__(self, rng: np.random.Generator, draws: int) -> npt.NDArray[np.float64]:
        return rng.uniform(self.low, self.high, draws)


@dataclass(frozen=True)
class Triangular:
    """Triangular from ``low`` to ``high``, most likely at ``mode``."""

    low: float
    mode: float
    high: float

    def __call__(self, rng: np.random.Generator, draws: int) -> npt.NDArray[np.float64]:
        return rng.triangular(self.low, self.mode, self.high, draws)


Distribution = Union[Normal, LogNormal, Uniform, Triangular,
                     Callable[[np.random.Generator, int], npt.ArrayLike]]
"""One of the distributions above, or a function of the generator and the
draw count returning that many numbers (shape (draws,)) or that many series
(shape (draws, periods)), such as ``lambda rng, n: rng.gamma(2.0, 1.0, n)``."""

Seed = Union[int, np.random.SeedSequence, None]


@dataclass(frozen=True)
class MonteCarloResult:
    """A Monte Carlo run: the draws, each draw's summary row, and the
    percentiles of every summary column over the draws that succeeded.

    ``seed`` is the entropy the run was seeded with (drawn afresh when no
    seed was given): pass it back as ``seed=`` to repeat the run exactly.
    ``failed`` counts the draws with an error (their rows in ``values``
    carry the text); percentiles leave them, and NaN values, out.
    """

    draws: pd.DataFrame
    values: pd.DataFrame
    percentiles: pd.DataFrame
    seed: int | Sequence[int]
    failed: int


def monte_carlo(model: Model, inputs: Mapping[str, Distribution], *,
                summary: Summary, outputs: Iterable[str | Node] | str | Node | None = None,
                draws: int = 10_000, seed: Seed = None, percentiles: Sequence[float] = (5.0, 50.0, 95.0),
                threads: int | None = None, executor: concurrent.futures.Executor | None = None,
                batch_size: int | None = None, progress: bool | None = None) -> MonteCarloResult:
    """Draw ``draws`` scenarios (each input from its distribution), sweep
    them as :meth:`Model.sweep` does with ``summary`` (and ``outputs``,
    ``threads``, ``executor``, ``batch_size``, ``progress``), and give the
    ``percentiles`` (0 to 100) of every summary column.

    >>> run = tf.monte_carlo(model, {"Growth": tf.Normal(0.02, 0.01)},
    ...                      summary={"Ending cash": ("Cash", "last")}, seed=7)
    >>> run.percentiles.loc["p50", "Ending cash"]
    """
    if isinstance(draws, bool) or not isinstance(draws, int) or draws < 1:
        raise ValueError(f"draws must be a positive int, not {draws!r}")
    if not isinstance(inputs, Mapping) or not inputs:
        raise ValueError("monte_carlo needs a mapping of input names to distributions, one at least")
    levels = _checked_percentiles(percentiles)
    sequence = _seed_sequence(seed)
    rng = np.random.default_rng(sequence)
    columns: dict[str, object] = {}
    for name, distribution in inputs.items():
        if not callable(distribution):
            raise TypeError(f"{name!r}: a distribution is tf.Normal(...), tf.Uniform(...), ... or a "
                            f"function of (generator, draws), not {type(distribution).__name__}")
        columns[name] = _drawn(name, distribution(rng, draws), draws, model.periods)
    table = pd.DataFrame(columns, index=pd.RangeIndex(draws, name="draw"))
    values = model.sweep(table, outputs, summary=summary, executor=executor, batch_size=batch_size,
                         progress=progress, threads=threads)
    ok = values["error"].isna().to_numpy()
    numbers = values.drop(columns="error")
    found = {}
    for column in numbers.columns:
        kept = numbers[column].to_numpy(dtype=np.float64)[ok]
        kept = kept[~np.isnan(kept)]
        found[column] = (np.percentile(kept, levels) if len(kept) else np.full(len(levels), np.nan))
    table_of_percentiles = pd.DataFrame(found, index=[_label(level) for level in levels])
    entropy = sequence.entropy
    assert entropy is not None
    return MonteCarloResult(table, values, table_of_percentiles, entropy, int((~ok).sum()))


def _seed_sequence(seed: Seed) -> np.random.SeedSequence:
    if isinstance(seed, np.random.SeedSequence):
        return seed
    if seed is None:
        return np.random.SeedSequence()
    if isinstance(seed, bool) or not isinstance(seed, int) or seed < 0:
        raise ValueError(f"seed must be a non-negative int or a numpy SeedSequence, not {seed!r}")
    return np.random.SeedSequence(seed)


def _checked_percentiles(percentiles: Sequence[float]) -> list[float]:
    levels = [float(level) for level in percentiles]
    if not levels or any(not 0.0 <= level <= 100.0 for level in levels):
        raise ValueError(f"percentiles are numbers from 0 to 100, not {list(percentiles)!r}")
    return levels


def _label(level: float) -> str:
    return f"p{int(level)}" if level == int(level) else f"p{level:g}"


def _drawn(name: str, drawn: npt.ArrayLike, draws: int, periods: int) -> object:
    """A column of the scenario table: numbers, or one series per draw."""
    values = np.asarray(drawn, dtype=np.float64)
    if np.isnan(values).any():
        # An empty cell of a scenario table keeps the model's value: a NaN
        # draw would silently be no draw.
        raise ValueError(f"{name!r}: the distribution drew NaN")
    if values.shape == (draws,):
        return values
    if values.shape == (draws, periods):
        return list(values)
    raise ValueError(f"{name!r}: the distribution gave shape {values.shape}; expected ({draws},) "
                     f"numbers or ({draws}, {periods}) series")


__all__ = ["Distribution", "LogNormal", "MonteCarloResult", "Normal", "Triangular", "Uniform",
           "monte_carlo"]
