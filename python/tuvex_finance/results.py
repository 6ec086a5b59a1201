"""Computed values of chosen nodes: a read-only mapping of names to arrays
that keeps the model's period axis, units and stock/flow types beside them.

Results are values: they never change after they are made, whatever
happens to the model later, so they can never be stale.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, cast

import numpy as np
import pandas as pd

import tuvex_finance._core as _core
from tuvex_finance.errors import ComputationError
from tuvex_finance.node import Node, TemporalType
from tuvex_finance.periods import Series

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from typing_extensions import Buffer

PLOT_EXTRA_HINT = (
    "plotting needs matplotlib, which tuvex_finance installs as its optional 'plot' extra: "
    "pip install 'tuvex_finance[plot]' (from a checkout: pip install '.[plot]'), "
    "or pip install matplotlib")


@dataclass(frozen=True, slots=True)
class NodeFailure:
    """Why a requested node has no values: the core's text for it, and the
    first failure upstream of it."""

    core_message: str
    root_node: str
    root_message: str


class Results(Mapping[str, Series]):
    """Values of the nodes asked for, by name, as read-only numpy arrays.

    Reading a node that failed to compute raises :class:`ComputationError`.

    >>> results = model.compute(["Revenue", "Profit"])
    >>> results["Profit"]
    array([30., 40.])
    >>> results.to_frame()
            Revenue  Profit
    period
    0          50.0    30.0
    1          60.0    40.0
    """

    __slots__ = ("_index", "_periods", "_nodes", "_names", "_positions", "_buffers", "_arrays",
                 "_failures", "__weakref__")

    def __init__(self, index: pd.Index, nodes: Sequence[Node], names: tuple[str, ...],
                 positions: Callable[[], Mapping[str, int]], buffers: _core._SeriesTable,
                 failures: dict[str, NodeFailure]) -> None:
        """Made by the model: ``buffers`` holds each node's values as the
        core's series (None for a failed node), turned into a numpy array
        over the same memory when first read; the buffers
        never change, and neither does a node's unit or stock/flow type
        once it is made or validated, so nothing here can change later.
        ``names`` and ``positions`` (which gives name to position when
        first needed) may be shared between results of the same nodes."""
        self._index = index
        self._periods = len(index)
        self._nodes = nodes
        self._names = names
        self._positions = positions
        self._buffers = buffers
        self._arrays: dict[str, Series] = {}
        self._failures = failures

    @property
    def index(self) -> pd.Index:
        """The model's period axis."""
        return self._index.copy()

    @property
    def units(self) -> Mapping[str, str | None]:
        """Each node's declared unit (or the inferred one, after
        :meth:`Model.validate`), or None."""
        return {node.name: node.unit for node in self._nodes}

    @property
    def temporal_types(self) -> Mapping[str, TemporalType | None]:
        """Each node's declared stock/flow type, or None."""
        return {node.name: node.temporal_type for node in self._nodes}

    @property
    def errors(self) -> Mapping[str, str]:
        """The nodes that failed, with the core's text for each; empty when
        every node has values."""
        return {name: failure.core_message for name, failure in self._failures.items()}

    def __getitem__(self, name: str) -> Series:
        array = self._arrays.get(name)
        if array is not None:
            return array
        if self._failures:
            failure = self._failures.get(name)
            if failure is not None:
                raise ComputationError(name, failure.core_message, failure.root_node, failure.root_message)
        buffer = self._buffers[self._positions()[name]]
        assert buffer is not None
        array = _periods_array(buffer, self._periods)
        self._arrays[name] = array
        return array

    def __iter__(self) -> Iterator[str]:
        return iter(self._names)

    def __len__(self) -> int:
        return len(self._names)

    def __contains__(self, name: object) -> bool:
        return name in self._positions()

    def series(self, name: str) -> pd.Series[float]:
        """One node's values as a pandas Series on the period axis."""
        return pd.Series(self[name], index=self._index.copy(), name=name, copy=True)

    def to_frame(self, names: Iterable[str] | None = None, *, units: bool = False) -> pd.DataFrame:
        """A DataFrame with the period axis as its index and one column per
        node; with ``units=True`` the columns get a second level holding
        each node's unit. The units are also in ``frame.attrs["units"]``.

        Raises :class:`ComputationError` for a node that failed.
        """
        chosen = list(self._names if names is None else names)
        columns = {name: self[name] for name in chosen}
        frame = pd.DataFrame(columns, index=self._index.copy(), copy=True)
        all_units, all_types = self.units, self.temporal_types
        if units:
            frame.columns = pd.MultiIndex.from_tuples(
                [(name, all_units[name] or "") for name in chosen], names=["node", "unit"])
        frame.attrs["units"] = {name: all_units[name] for name in chosen}
        frame.attrs["temporal_types"] = {name: all_types[name] for name in chosen}
        return frame

    def plot(self, names: Iterable[str] | None = None, *, ax: Axes | None = None,
             title: str | None = None, path: str | Path | None = None) -> Axes:
        """Plot the chosen nodes (all by default) against the period axis
        and return the matplotlib Axes; with ``path``, also save the figure
        there (the format follows the file's suffix, e.g. ``.png``).

        Needs matplotlib, the optional ``plot`` extra.

        >>> results.plot(["Cash", "Revolver"], path="out/cash.png")
        """
        try:
            import matplotlib.pyplot as plt
            from matplotlib.ticker import FuncFormatter
        except ImportError as missing:
            raise ImportError(PLOT_EXTRA_HINT) from missing
        frame = self.to_frame(names)
        if ax is None:
            _, ax = plt.subplots(figsize=(9, 4.5))
        all_units = self.units
        for name in frame.columns:
            unit = all_units[str(name)]
            label = f"{name} ({unit})" if unit else str(name)
            ax.plot(_positions(self._index), frame[name].to_numpy(), label=label)
        ax.set_xlabel(str(self._index.name) if self._index.name else "period")
        if float(np.nanmax(np.abs(frame.to_numpy()), initial=0.0)) >= 1_000:
            # Amounts read better with thousands separators than in 1e6 notation.
            ax.yaxis.set_major_formatter(FuncFormatter(lambda value, _: f"{value:,.0f}"))
        ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.14), ncol=min(len(frame.columns), 4),
                  frameon=False)
        ax.grid(True, alpha=0.3)
        if title:
            ax.set_title(title)
        if path is not None:
            target = Path(path)
            target.parent.mkdir(parents=True, exist_ok=True)
            ax.get_figure(root=True).savefig(target, dpi=120, bbox_inches="tight")  # type: ignore[union-attr]
        return ax

    def _repr_html_(self) -> str:
        """The results in a notebook: a table of periods by nodes, each
        column headed by its node's unit; failed nodes are listed below."""
        import html
        shown = [name for name in self._names if name not in self._failures]
        table = self.to_frame(shown, units=True)._repr_html_() if shown else ""  # type: ignore[operator]
        failed = "".join(f"<li>{html.escape(name)}: {html.escape(failure.core_message)}</li>"
                         for name, failure in self._failures.items())
        return table + (f"<p>Failed:</p><ul>{failed}</ul>" if failed else "")

    def __repr__(self) -> str:
        failed = f", {len(self._failures)} failed" if self._failures else ""
        return f"<Results {len(self._names)} nodes x {len(self._index)} periods{failed}>"


def _periods_array(buffer: Buffer, periods: int) -> Series:
    """A node's values as a read-only array of the model's periods, over the
    buffer's memory. A node that no constant reaches (a solver variable
    whose constraint has none upstream) may come shorter; it holds its last
    value, as the core reads it past its end."""
    # numpy's stubs take no buffer-protocol object; a memoryview is one.
    array = np.frombuffer(cast(memoryview, buffer), np.float64)
    if len(array) == periods:
        return array
    padded = np.full(periods, array[-1] if len(array) else 0.0)
    padded[:min(len(array), periods)] = array[:periods]
    padded.setflags(write=False)
    return padded


def _positions(index: pd.Index) -> pd.Index:
    """x coordinates for the periods: the start of each period for a
    PeriodIndex (matplotlib draws dates, not periods), the labels otherwise."""
    if isinstance(index, pd.PeriodIndex):
        return index.to_timestamp()
    return index

