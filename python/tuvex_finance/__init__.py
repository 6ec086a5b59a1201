"""tuvex_finance: financial models as graphs of time series.

Build a :class:`Model` over a period axis from named inputs, formulas
written with operators, solver variables and constraints; compute or solve
it into numpy arrays and pandas DataFrames; validate its units and
stock/flow types; explain any value with an audit trace; save it as
versioned JSON.

>>> import tuvex_finance as tf
>>> model = tf.Model(periods=3)
>>> price = model.input("Price", [10.0, 11.0, 12.0], unit="USD/item", temporal_type="Flow")
>>> volume = model.input("Volume", 5, unit="item", temporal_type="Flow")
>>> revenue = model.formula("Revenue", price * volume, unit="USD", temporal_type="Flow")
>>> model.compute(["Revenue"])["Revenue"]
array([50., 55., 60.])

The compiled core is :mod:`tuvex_finance._core`; the front end calls only
its public methods.
"""

from collections.abc import Iterable

from tuvex_finance._core import _ComputationGraph, _Ledger, rust_core_version
from tuvex_finance.errors import (
    ComputationError,
    ModelFileError,
    SolveError,
    ValidationError,
    ValidationIssue,
    ValidationKind,
)
from tuvex_finance.functions import clip, eq, maximum, minimum, ne, where
from tuvex_finance.model import Model
from tuvex_finance.node import Node, NodeKind, Operand, Operation, TemporalType
from tuvex_finance.periods import InputValue, PeriodsLike
from tuvex_finance.results import Results


def sum(terms: Iterable[Operand]) -> Node:  # noqa: A001 - tf.sum, like numpy's
    """The sum of many terms as a balanced tree of additions; at least one
    term must be a :class:`Node`, which names the model.

    >>> total_costs = tf.sum([wages, rent, marketing])
    """
    listed = list(terms)
    for term in listed:
        if isinstance(term, Node):
            return term.model.sum(listed)
    raise TypeError("tuvex_finance.sum needs at least one Node among its terms; "
                    "for an empty sum use Model.sum")


# tf.sum stays out of __all__, so that a star import leaves the built-in sum alone.
__all__ = [
    "ComputationError", "InputValue", "Model", "ModelFileError", "Node", "NodeKind", "Operand",
    "Operation", "PeriodsLike", "Results", "SolveError", "TemporalType", "ValidationError",
    "ValidationIssue", "ValidationKind", "_ComputationGraph", "_Ledger", "clip", "eq", "maximum",
    "minimum", "ne", "rust_core_version", "where",
]
__version__ = rust_core_version()
