"""Type stubs for the compiled core, ``tuvex_finance._core``.

Every parameter is positional-or-keyword and required; optional values are
passed as ``None``. Node ids are ints from 0 to 2**64 - 1, of which the core
keeps the low 32 bits. Sequences may be any ``collections.abc.Sequence``
except ``str``, or an object exporting a buffer (a numpy array, an
``array.array``, a ``memoryview``), which behaves exactly as the list its
``tolist()`` gives.
"""

import array
from collections.abc import Sequence
from typing import Any, Self, SupportsFloat, SupportsIndex, final

from numpy import float64
from numpy.typing import NDArray
import numpy as np
import numpy.typing as npt
from typing_extensions import Buffer

NodeId = SupportsIndex
# numpy's stubs do not declare the buffer protocol on arrays.
Values = Sequence[SupportsFloat | SupportsIndex] | Buffer | npt.NDArray[np.floating[Any]]
NodeIds = Sequence[NodeId] | Buffer | npt.NDArray[np.integer[Any]]

def rust_core_version() -> str: ...

@final
class _Ledger:
    """Computed results: one series or error per node, reused as a cache."""

    def __init__(self) -> None: ...
    def get_value(self, node_id: NodeId) -> list[float] | None:
        """The node's series, None when it has no entry; raises ValueError
        with the stored error's text when the node failed."""
    def get_series(self, node_id: NodeId) -> _Series | None:
        """As get_value, the series as a read-only buffer of doubles that
        shares the ledger's storage (numpy.frombuffer copies nothing)."""
    def get_series_list(self, node_ids: NodeIds) -> list[_Series | None]:
        """get_series of every node in one call; None where a node failed
        or has no entry (get_failure tells which)."""
    def get_series_table(self, node_ids: NodeIds) -> _SeriesTable:
        """get_series_list as one table, which makes a _Series only for
        the position read."""
    def get_failure(self, node_id: NodeId) -> tuple[str, int | None] | None:
        """A failed node's error text and, when it failed because a parent
        did (an input, or the branch a choice took), that parent's id;
        None for a node with values or no entry."""

@final
class _Series(Buffer):
    """A read-only, one-dimensional buffer of doubles (format "d")."""

    def __len__(self) -> int: ...
    def __buffer__(self, flags: int, /) -> memoryview: ...

@final
class _SeriesTable:
    """The series of many nodes: a _Series or None at each position."""

    def __len__(self) -> int: ...
    def __getitem__(self, position: SupportsIndex, /) -> _Series | None: ...
    def missing(self) -> list[int]:
        """The positions that hold no series, in ascending order."""
    def copy(self) -> _SeriesTable:
        """A table of the same series, which later changes of either leave alone."""

class _NodeHandle:
    """The compiled base of a node handle: the records of the graph it
    belongs to (``_graph`` is their owner), its id, its operation and name
    (str), and whether it is a named node. ``+ - * /`` between handles of
    one graph build the formula through the records."""

    def __new__(cls, records: _NodeRecords, node_id: int, operation: str, name: str, /) -> Self: ...
    @property
    def _graph(self) -> Any: ...
    @property
    def _id(self) -> int: ...
    @property
    def _op(self) -> Any: ...
    _name: str
    _named: bool

@final
class _NodeRecords:
    """The front end's per-node records of one graph (the handles by id, the
    anonymous formulas, the handles by name, the first two inputs by id, the
    named nodes in creation order), with the steps run once per node."""

    def __new__(
        cls, owner: Any, core: _ComputationGraph, node_type: type[_NodeHandle], lock: Any, reserved_prefix: str, /
    ) -> Self: ...
    @property
    def nodes(self) -> list[Any]: ...
    @property
    def unnamed(self) -> list[Any]: ...
    @property
    def by_name(self) -> dict[str, Any]: ...
    @property
    def deleted(self) -> set[int]: ...
    @property
    def first(self) -> array.array[int]: ...
    @property
    def second(self) -> array.array[int]: ...
    @property
    def view_nodes(self) -> list[Any]: ...
    @property
    def view_ids(self) -> array.array[int]: ...
    named_view: Any
    in_order: bool
    view_shared: bool
    def binary(self, op: str, left: Any, right: Any, name: str) -> Any: ...
    def previous(self, main: Any, lag: int, default: Any, name: str) -> Any: ...
    def name(self, node: Any, name: str) -> None: ...
    def name_new(self, node: object, name: object) -> bool: ...
    def register(self, node: Any) -> None: ...

@final
class _ComputationGraph:
    """A financial model: constants, formulas and solver variables over
    time series, with equality constraints."""

    def __init__(self) -> None: ...
    def add_constant_node(
        self,
        value: Values,
        name: str,
        unit: str | None,
        temporal_type: str | None,
    ) -> int: ...
    def set_node_name(self, node_id: NodeId, new_name: str) -> None: ...
    def update_constant_node(
        self, node_id: NodeId, new_value: Values
    ) -> None: ...
    def constant_series(self, node_id: NodeId) -> _Series:
        """A constant's stored values as a read-only buffer (no copy)."""
    def set_node_metadata(
        self, node_id: NodeId, unit: str | None, temporal_type: str | None
    ) -> tuple[str | None, str | None]: ...
    def add_binary_formula(self, op_name: str, parents: NodeIds, name: str) -> int:
        """``op_name`` is one of "add", "subtract", "multiply", "divide",
        "maximum", "minimum", "greater", "greater_equal", "less",
        "less_equal", "equal", "not_equal" and "power"."""
    def add_unary_formula(self, op_name: str, parent_idx: NodeId, name: str) -> int:
        """``op_name`` is "abs"."""
    def add_formula_select(
        self,
        condition_idx: NodeId,
        if_true_idx: NodeId,
        if_false_idx: NodeId,
        name: str,
    ) -> int: ...
    def add_formula_previous_value(
        self,
        main_parent_idx: NodeId,
        default_parent_idx: NodeId,
        lag: SupportsIndex,
        name: str,
    ) -> int: ...
    def add_formula_next_value(
        self,
        main_parent_idx: NodeId,
        default_parent_idx: NodeId,
        lag: SupportsIndex,
        name: str,
    ) -> int: ...
    def add_solver_variable(self, name: str) -> int: ...
    def must_equal(self, lhs_id: NodeId, rhs_id: NodeId, name: str) -> None: ...
    def compute(
        self,
        targets: NodeIds,
        ledger: _Ledger,
        changed_inputs: NodeIds | None,
    ) -> None: ...
    def compute_batch(
        self,
        targets: NodeIds,
        inputs: Sequence[tuple[NodeId, NDArray[float64]]],
        outputs: Sequence[NDArray[float64] | None],
        summaries: Sequence[tuple[SupportsIndex, str, SupportsIndex, NDArray[float64]]],
        ledger: _Ledger,
        changed_inputs: NodeIds | None,
        threads: SupportsIndex,
    ) -> tuple[list[tuple[int, int, str, int, str]], list[int]]:
        """Every target for many scenarios at once: each input is a
        constant id and a (scenarios, periods) float64 array of its values
        per scenario; each target's values go into its (scenarios, periods)
        float64 output array (None: not written). Each summary (target
        position, "first", "last", "sum", "mean", "min" or "max", periods,
        array) writes one value per scenario, as numpy reduces the target's
        values over those periods (NaN where it failed; a min or max is also
        NaN where its bits would depend on numpy's loop: a NaN among the
        values, or zeros of both signs). Nodes no input reaches come from ``ledger``
        (brought up to date first, as compute does). Runs on ``threads``
        native threads without the interpreter lock; Ctrl-C stops it.
        Returns the failures, in scenario and target order, as (scenario,
        target position, message, first failed node's id, its message),
        and the scenarios left to a single compute each, ascending (NaN in
        their outputs and summaries, no failures): those in which a where()
        is shorter than its block because a failed branch that no period
        chooses drops out of its length, or both its branches failed."""
    def ready_batch_threads(self, threads: SupportsIndex, scenarios: SupportsIndex) -> None:
        """Wakes the batch engine's threads ahead of a batch of
        ``scenarios`` scenarios on ``threads`` threads that the caller is
        about to prepare, so that they start at once; they park again after
        about a millisecond."""
    def solve_batch(
        self,
        targets: NodeIds,
        inputs: Sequence[tuple[NodeId, NDArray[float64]]],
        outputs: Sequence[NDArray[float64] | None],
        summaries: Sequence[tuple[SupportsIndex, str, SupportsIndex, NDArray[float64]]],
        threads: SupportsIndex,
    ) -> tuple[str, list[int]]:
        """The solves of many scenarios side by side, each giving exactly
        the values of its own solve: inputs, outputs and summaries as for
        compute_batch (a min or max NaN where its bits would depend on
        numpy's loop), the graph's constants being the model's own. Runs on
        ``threads`` native threads without the interpreter lock; Ctrl-C
        stops it. Returns why the model's solve cannot be batched (empty
        when it ran; then every scenario is single) and the scenarios left
        to their own solve, ascending, whose outputs and summaries are not
        written."""
    def downstream(self, node_ids: NodeIds) -> list[int]:
        """The nodes and everything computed from them, in no set order:
        what compute recomputes when they are its changed inputs."""
    def node_lag(self, node_id: NodeId) -> int:
        """A previous or next value's lag in periods; 0 for every other node."""
    def recompute_reached(
        self,
        changed_inputs: NodeIds,
        ledger: _Ledger,
        positions: npt.NDArray[np.int32] | npt.NDArray[np.int64],
        series: list[_Series | None] | _SeriesTable,
    ) -> bool:
        """Invalidates what ``changed_inputs`` reach in ``ledger`` and
        computes the reached nodes that ``positions`` (an int32 or int64 per node
        id: the node's position in ``series``, or -1; ids past its end
        have none) marks, putting each one's series (None where it failed)
        at its position in ``series``. Returns whether none failed."""
    def solve(self) -> _Ledger:
        """The "Orchestrator": Manages the sequence of operations for solving the graph."""
    def solve_whole_problem(self) -> _Ledger:
        """solve() without the block path: the whole problem in one Ipopt run."""
    def solve_profile(self) -> tuple[_Ledger | None, dict[str, Any]]:
        """solve(), with where the block path spent its time; a failed solve's exception is in the profile."""
    def solve_structure(
        self,
    ) -> tuple[list[tuple[int, int, int]], list[tuple[int, int, int]], list[tuple[int, int, int, int]]]:
        """Which constraint determines each solver variable, and what is left undetermined or surplus."""
    def trace_node(self, node_id: NodeId, ledger: _Ledger) -> str: ...
    def validate(self) -> None: ...
    def check_types(
        self,
    ) -> tuple[list[tuple[int | None, str, str]], list[tuple[str | None, str | None]]]:
        """Every validation issue as (node id, kind, message), kind being
        "Temporal", "Unit", "Structural" or "Internal" (node id None), and
        what the check settled for each node as (unit, temporal type),
        indexed by id (empty after a cycle or an internal fault)."""
    def topological_order(self) -> list[int]: ...
    def node_count(self) -> int: ...
