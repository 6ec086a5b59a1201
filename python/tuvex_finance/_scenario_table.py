"""A sweep's scenarios as columns: one per changed input, holding each
scenario's checked value (or nothing, where the scenario keeps the model's
own value).

A column of numbers stays one float64 array, so that a table of 10,000
scenarios becomes the batch engine's input arrays without a Python step
per scenario; so does a column with a series in every scenario, as one
(scenarios, periods) array. Any other column (numbers and series mixed,
or empty cells among series) holds its checked cells. A table is also a sequence of per-scenario mappings,
which is how a scenario that must be solved runs (as a what-if), and it
slices and pickles as columns, which is how it travels to workers.
"""

from __future__ import annotations

from collections.abc import Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Union, overload

import numpy as np
import numpy.typing as npt

if TYPE_CHECKING:
    from tuvex_finance.model import Model
    from tuvex_finance.periods import InputValue

Changes = Mapping[str, "InputValue"]
"""One scenario: input names and their values (checked)."""

Cell = Union[float, npt.NDArray[np.float64], None]


@dataclass(frozen=True)
class ScenarioColumn:
    """One input's values by scenario: ``numbers`` (NaN where the scenario
    keeps the model's value), ``series`` (a read-only row per scenario,
    every one given) or ``cells`` (None where the scenario keeps the
    model's value)."""

    name: str
    numbers: npt.NDArray[np.float64] | None = None
    cells: list[Cell] | None = None
    series: npt.NDArray[np.float64] | None = None
    # Whether ``numbers`` is known to hold no NaN (every scenario changes
    # the input), found once for a whole table when it was made; False
    # only means not known.
    complete: bool = False

    def present(self) -> npt.NDArray[np.bool_]:
        if self.numbers is not None:
            return ~np.isnan(self.numbers)
        if self.series is not None:
            return np.ones(len(self.series), dtype=bool)
        assert self.cells is not None
        present: npt.NDArray[np.bool_] = np.array([cell is not None for cell in self.cells], dtype=bool)
        return present

    def take(self, rows: npt.NDArray[np.intp] | slice) -> ScenarioColumn:
        if self.numbers is not None:
            return ScenarioColumn(self.name, numbers=self.numbers[rows], complete=self.complete)
        if self.series is not None:
            return ScenarioColumn(self.name, series=_read_only(self.series[rows]))
        assert self.cells is not None
        if isinstance(rows, slice):
            return ScenarioColumn(self.name, cells=self.cells[rows])
        return ScenarioColumn(self.name, cells=[self.cells[row] for row in rows])

    def cell(self, row: int) -> Cell:
        if self.numbers is not None:
            number = float(self.numbers[row])
            return None if number != number else number
        if self.series is not None:
            return _read_only(self.series[row])
        assert self.cells is not None
        return self.cells[row]


def _repeated(numbers: npt.NDArray[np.float64], shape: tuple[int, int]) -> npt.NDArray[np.float64]:
    """``numbers`` (one per scenario) repeated over the periods, as a
    read-only view of shape (scenarios, periods). For numbers side by side
    the view is made directly, which costs a sixth of broadcast_to's
    checks (a sweep makes one per changed input)."""
    if numbers.strides[0] != numbers.itemsize:
        return np.broadcast_to(numbers[:, None], shape)
    view: npt.NDArray[np.float64] = np.ndarray(shape, np.float64, numbers, 0, (numbers.itemsize, 0))
    view.flags.writeable = False
    return view


def _read_only(values: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """A view that cannot change the table's values (a what-if keeps the
    series it is given)."""
    view = values.view()
    view.flags.writeable = False
    return view


class ScenarioTable(Sequence[Changes]):
    """``size`` scenarios, each changing the inputs of some columns."""

    __slots__ = ("size", "columns")

    def __init__(self, size: int, columns: Sequence[ScenarioColumn]) -> None:
        self.size = size
        self.columns = list(columns)

    @classmethod
    def of_mappings(cls, rows: Sequence[Changes]) -> ScenarioTable:
        """Mappings of input names to checked values (numbers as float)."""
        names = sorted({name for row in rows for name in row})
        columns = []
        for name in names:
            cells = [row.get(name) for row in rows]
            if all(type(cell) is float and cell == cell for cell in cells):
                columns.append(ScenarioColumn(name, numbers=np.array(cells, dtype=np.float64), complete=True))
            else:
                columns.append(ScenarioColumn(name, cells=cells))  # type: ignore[arg-type]
        return cls(len(rows), columns)

    def __len__(self) -> int:
        return self.size

    @overload
    def __getitem__(self, index: int) -> Changes: ...
    @overload
    def __getitem__(self, index: slice) -> ScenarioTable: ...

    def __getitem__(self, index: int | slice) -> Changes | ScenarioTable:
        if isinstance(index, slice):
            start, stop, step = index.indices(self.size)
            return ScenarioTable(len(range(start, stop, step)), [column.take(index) for column in self.columns])
        if not -self.size <= index < self.size:
            raise IndexError(index)
        row = index % self.size
        changes: dict[str, InputValue] = {}
        for column in self.columns:
            cell = column.cell(row)
            if cell is not None:
                changes[column.name] = cell
        return changes

    def __iter__(self) -> Iterator[Changes]:
        return (self[row] for row in range(self.size))

    def take(self, rows: Sequence[int] | npt.NDArray[np.intp]) -> ScenarioTable:
        positions = np.asarray(rows, dtype=np.intp)
        return ScenarioTable(len(positions), [column.take(positions) for column in self.columns])

    def names(self) -> list[str]:
        return [column.name for column in self.columns]

    def all_reaching(self, names: set[str]) -> bool:
        """Whether every scenario is known to change one of the inputs
        ``names``, without a look at each (a column of series, or of
        numbers known to be complete, among them); False only means not
        known."""
        return any(column.name in names and (column.series is not None or
                                             (column.numbers is not None and column.complete))
                   for column in self.columns)

    def reaching(self, names: set[str]) -> npt.NDArray[np.bool_]:
        """Which scenarios change one of the inputs ``names``."""
        found = np.zeros(self.size, dtype=bool)
        for column in self.columns:
            if column.name in names:
                found |= column.present()
        return found

    def input_arrays(self, model: Model) -> list[tuple[int, npt.NDArray[np.float64]]]:
        """Each changed input's values in every scenario as a (scenarios,
        periods) array: a scenario that leaves the input alone has the
        model's own values, which is what its what-if computes with. A
        column of numbers is a read-only view repeating each over the
        periods."""
        shape = (self.size, model.periods)
        arrays = []
        for column in self.columns:
            node = model[column.name]
            if column.numbers is not None:
                # An array unpickled from a worker's message may sit at any
                # address; the core reads aligned doubles only.
                aligned = column.numbers if column.numbers.flags.aligned else column.numbers.copy()
                empty = None if column.complete else np.isnan(aligned)
                if empty is not None and empty.any():
                    own = model._computation.model_values(node)
                    arrays.append((node._id, np.where(empty[:, None], own[None, :], aligned[:, None])))
                else:
                    arrays.append((node._id, _repeated(aligned, shape)))
                continue
            if column.series is not None:
                arrays.append((node._id, np.require(column.series, dtype=np.float64, requirements=["A", "C"])))
                continue
            assert column.cells is not None
            values = np.empty(shape)
            values[:] = model._computation.model_values(node)
            for row, cell in enumerate(column.cells):
                if cell is not None:
                    values[row] = cell
            arrays.append((node._id, values))
        return arrays
