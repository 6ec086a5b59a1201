"""Units and stock/flow types checked by the core, read back as records.

The core reports each issue as (node id, kind, message) and what it
inferred for every node as (unit, temporal type); nothing is read back from
its text.
"""

from __future__ import annotations

from typing import cast

from tuvex_finance.errors import ValidationIssue, ValidationKind
from tuvex_finance.graph import Graph
from tuvex_finance.node import TemporalType

STOCK_DIFFERENCE = ("Temporal Error: Addition or subtraction of more than one 'Stock' type is "
                    "ambiguous and not permitted.")
"""The core's temporal rule against adding or subtracting two stocks."""


def check(graph: Graph) -> tuple[ValidationIssue, ...]:
    """The model's issues, in the core's order (nodes in dependency order);
    what the core inferred is kept on ``graph`` for nodes to show."""
    records, settled = graph.core.check_types()
    nodes = graph.nodes
    graph.inferred = {node_id: (unit, cast("TemporalType | None", temporal_type))
                      for node_id, (unit, temporal_type) in enumerate(settled)}
    residuals = set(graph.residuals)
    issues = []
    for node_id, kind, message in records:
        # A constraint between two stocks (a balance equal to its
        # roll-forward) states that their difference is zero; the core's
        # rule against adding two stocks does not apply to that difference,
        # and nothing is computed from a residual.
        if node_id in residuals and message == STOCK_DIFFERENCE:
            continue
        name = nodes[node_id]._name if node_id is not None and node_id < len(nodes) else ""
        issues.append(ValidationIssue(name, cast(ValidationKind, kind), message))
    return tuple(issues)


def report(issues: tuple[ValidationIssue, ...]) -> str:
    """The text of a failed validation: a heading, then one line per issue."""
    if len(issues) == 1 and issues[0].kind == "Internal":
        return issues[0].message
    return f"Validation failed with {len(issues)} error(s):\n- " + "\n- ".join(map(str, issues))
