"""How a model shows in a notebook: an HTML table of its named nodes."""

from __future__ import annotations

import html

from tuvex_finance.graph import SYMBOLS, Graph, operand_text
from tuvex_finance.node import Node
from tuvex_finance.operations import OPERATIONS, expression_text

_KIND_ORDER = ("input", "formula", "variable", "constraint")
_KIND_TITLES = {"input": "Inputs", "formula": "Formulas", "variable": "Solver variables",
                "constraint": "Constraints"}


def model_html(graph: Graph) -> str:
    """The model's period axis, then its named nodes grouped by kind: name,
    unit, stock/flow type and what each is (a formula's operation on its
    inputs, an input's first values)."""
    graph.name_anonymous()
    axis = graph.axis
    span = f"{axis[0]}" if len(axis) == 1 else f"{axis[0]} .. {axis[-1]}"
    parts = [f"<div><p><b>Model</b>: {len(axis)} periods ({html.escape(span)}), "
             f"{len(graph.nodes) - len(graph.deleted)} nodes, {len(graph.by_name)} named</p>"]
    named = graph.named_nodes()
    for kind in _KIND_ORDER:
        nodes = [node for node in named if node.kind == kind]
        if not nodes:
            continue
        rows = "".join(
            f"<tr><td>{html.escape(node._name)}</td><td>{html.escape(graph.unit(node) or '')}</td>"
            f"<td>{graph.temporal_type(node) or ''}</td><td>{html.escape(_definition(graph, node))}</td></tr>"
            for node in nodes)
        parts.append(f"<p><b>{_KIND_TITLES[kind]}</b> ({len(nodes)})</p><table><thead><tr><th>name</th>"
                     f"<th>unit</th><th>type</th><th>definition</th></tr></thead><tbody>{rows}</tbody></table>")
    parts.append("</div>")
    return "".join(parts)


def _definition(graph: Graph, node: Node) -> str:
    if node._op == "input":
        values = graph.values(node)
        shown = ", ".join(f"{value:g}" for value in values[:3])
        return f"[{shown}{', ...' if len(values) > 3 else ''}]"
    if node._op == "variable":
        return "found by the solver"
    nodes = graph.nodes
    if node._op == "prev":
        main, default = nodes[node._parents[0]], nodes[node._parents[1]]
        if node._lag == 0 and main is default:
            return f"= {main._name}"
        return f"{operand_text(main)}.prev({node._lag}, default={operand_text(default)})"
    spec = OPERATIONS.get(node._op)
    if spec is not None:
        return expression_text(spec, [operand_text(nodes[parent]) for parent in node._parents], node._lag)
    left, right = nodes[node._parents[0]], nodes[node._parents[1]]
    if node._op == "constraint":
        return f"{operand_text(left)} = {operand_text(right)}"
    return f"{operand_text(left)} {SYMBOLS[node._op]} {operand_text(right)}"
