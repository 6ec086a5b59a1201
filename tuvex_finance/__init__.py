"""tuvex_finance: financial models as graphs of time series.

The compiled core lives in :mod:`tuvex_finance._core`.
"""

from tuvex_finance._core import _ComputationGraph, _Ledger, rust_core_version

__all__ = ["_ComputationGraph", "_Ledger", "rust_core_version"]
__version__ = rust_core_version()
