"""Whether a model's constraints determine its solver variables, in the
model's own words.

The core matches constraint periods to variable periods (the structure of
the system it solves) and reports, as records, the variable periods that no
constraint determines, the constraint periods left over, and which
constraint determines each variable. A solve of a system that is not square
would otherwise end in an arbitrary answer reported as success (``v + w = 1``
"solved" as 0.5 and 0.5), so every front-end solve checks first.
"""

from __future__ import annotations

from collections.abc import Callable, Mapping, Sequence
from typing import Any

import pandas as pd

from tuvex_finance import _core
from tuvex_finance.errors import SolveError

Run = tuple[int, int, int]

# Why the core's block path handed a solve to the whole-problem solver when
# the structure itself is not square ("gave_up" of solve_profile()).
STRUCTURAL_HAND_BACKS = frozenset({"not square", "structurally singular"})


def period_span(axis: pd.Index, first: int, last: int) -> str:
    """"period 2026-01" or "periods 2026-01 .. 2030-12" (positions past the
    axis, which a longer constant can make, as their numbers)."""
    def label(position: int) -> str:
        return str(axis[position]) if position < len(axis) else str(position)
    if first == last:
        return f"period {label(first)}"
    return f"periods {label(first)} .. {label(last)}"


def _grouped(runs: Sequence[Run]) -> dict[int, list[tuple[int, int]]]:
    grouped: dict[int, list[tuple[int, int]]] = {}
    for node, first, last in runs:
        grouped.setdefault(node, []).append((first, last))
    return grouped


def _spans(axis: pd.Index, spans: list[tuple[int, int]]) -> str:
    shown = ", ".join(period_span(axis, first, last) for first, last in spans[:3])
    return shown + (f" and {len(spans) - 3} more runs" if len(spans) > 3 else "")


def require_determined(graph: _core._ComputationGraph, name_of: Callable[[int], str],
                       constraint_of: Callable[[int], str], axis: pd.Index) -> None:
    """Raises SolveError naming every solver variable that no constraint
    determines and every constraint left over, with their periods.
    ``name_of`` names a variable's node, ``constraint_of`` a residual's."""
    try:
        undetermined, surplus, _ = graph.solve_structure()
    except (ValueError, RuntimeError):
        return  # the solve itself reports a model it cannot even set up
    if not undetermined and not surplus:
        return
    lines = []
    for node, spans in _grouped(undetermined).items():
        lines.append(f"'{name_of(node)}' is not determined by any constraint in {_spans(axis, spans)}")
    # Constraints over the same periods are named together: which one of
    # them is the extra one is the modeller's choice, not the matching's.
    together: dict[str, list[str]] = {}
    for node, spans in _grouped(surplus).items():
        together.setdefault(_spans(axis, spans), []).append(f"'{constraint_of(node)}'")
    for where, names in together.items():
        subject = (f"constraint {names[0]} determines nothing that other constraints do not" if len(names) == 1
                   else f"constraints {', '.join(names)} are more constraints than the unknowns they determine")
        lines.append(f"{subject} in {where}")
    raise SolveError("; ".join(lines))


def determining_constraints(graph: _core._ComputationGraph, variable: int,
                            name_of: Callable[[int], str], constraint_of: Callable[[int], str],
                            variables_read_by: Callable[[int], Sequence[int]], axis: pd.Index) -> str:
    """The explain lines saying which constraint determines ``variable``
    and, for the other solver variables that constraint reads, which
    constraints determine those: "Determined by: 'Cash roll-forward' in
    periods 2026-01 .. 2030-12, given 'Cash' (determined by 'minimum
    cash')". Empty when the structure cannot be read.
    ``variables_read_by`` gives the solver variables upstream of a residual."""
    try:
        _, _, determined_by = graph.solve_structure()
    except (ValueError, RuntimeError):
        return ""
    by_variable: dict[int, list[int]] = {}
    for node, residual, _, _ in determined_by:
        if residual not in by_variable.setdefault(node, []):
            by_variable[node].append(residual)
    lines = []
    for node, residual, first, last in determined_by:
        if node != variable:
            continue
        given = [f"'{name_of(other)}' (determined by "
                 + ", ".join(f"'{constraint_of(r)}'" for r in by_variable.get(other, [])) + ")"
                 for other in variables_read_by(residual) if other != variable and by_variable.get(other)]
        lines.append(f"Determined by: '{constraint_of(residual)}' in {period_span(axis, first, last)}"
                     + (", given " + ", ".join(given) if given else ""))
    return "\n".join(lines[:5] + ([f"... and {len(lines) - 5} more"] if len(lines) > 5 else []))


def failure_text(profile: Mapping[str, Any], name_of: Callable[[int], str],
                 constraint_of: Callable[[int], str], axis: pd.Index) -> str:
    """The core's text of a failed solve and, when the block path stopped
    at a block, that block: "IPOPT failed ... (the block of 'x' with
    constraint 'k' from period 3 did not converge)"."""
    text = str(profile["failure"])
    block = profile.get("failed_block")
    if block:
        variables, residuals, period = block
        names = ", ".join(f"'{name_of(v)}'" for v in variables)
        constraints = ", ".join(f"'{constraint_of(r)}'" for r in residuals)
        label = str(axis[period]) if period < len(axis) else str(period)
        text += (f" (the block of {names} with constraint{'s' if len(residuals) > 1 else ''} "
                 f"{constraints} from period {label} did not converge)")
    return text
