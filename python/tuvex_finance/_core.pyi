"""Type stubs for the compiled core, ``tuvex_finance._core``.

Every parameter is positional-or-keyword and required; optional values are
passed as ``None``. Node ids are ints from 0 to 2**64 - 1, of which the core
keeps the low 32 bits. Sequences may be any ``collections.abc.Sequence``
except ``str``, or an object exporting a buffer (a numpy array, an
``array.array``, a ``memoryview``), which behaves exactly as the list its
``tolist()`` gives.
"""

from collections.abc import Sequence
from typing import Any, SupportsFloat, SupportsIndex, final

from typing_extensions import Buffer

NodeId = SupportsIndex
Values = Sequence[SupportsFloat | SupportsIndex] | Buffer
NodeIds = Sequence[NodeId] | Buffer

def rust_core_version() -> str: ...

@final
class _Ledger:
    """Computed results: one series or error per node, reused as a cache."""

    def __init__(self) -> None: ...
    def get_value(self, node_id: NodeId) -> list[float] | None:
        """The node's series, None when it has no entry; raises ValueError
        with the stored error's text when the node failed."""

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
    def set_node_metadata(
        self, node_id: NodeId, unit: str | None, temporal_type: str | None
    ) -> tuple[str | None, str | None]: ...
    def add_binary_formula(self, op_name: str, parents: NodeIds, name: str) -> int: ...
    def add_formula_previous_value(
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
    def topological_order(self) -> list[int]: ...
    def node_count(self) -> int: ...
