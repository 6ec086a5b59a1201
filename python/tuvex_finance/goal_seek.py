"""Goal seek: the value of one input that makes a node's value in one period
equal a target, found by a bracketing root finder over what-ifs.

Every trial is a :meth:`Model.what_if`, so the model is never changed: its
inputs keep their values and its later results are those of the unchanged
model, whether the seek succeeds, refuses or is interrupted. Everything
the caller passes is checked before the first trial.

When no bracket is given, one is searched for outwards from the input's
current value, on both sides at once, with steps that double from a tenth
of that value (or 0.1 from zero), and a secant's guess tried first where it
lies further out: the seek then finds a crossing near the current value, in
a number of trials that grows at most with the logarithm of the distance to
it (a few when the target moves about linearly with the input).
"""

from __future__ import annotations

import datetime
import math
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, TypeAlias, Union, cast

import numpy as np
import pandas as pd

from tuvex_finance.errors import NoRootError
from tuvex_finance.node import Node
from tuvex_finance.periods import is_scalar
from tuvex_finance.roots import bracketed_root

if TYPE_CHECKING:
    from tuvex_finance.model import Model

PeriodKey: TypeAlias = Union[int, str, pd.Period, pd.Timestamp, datetime.date]
"""One period of a model: a position (negative counts from the end) or a
label of its axis ("2030-12", a ``pd.Period``, a ``Timestamp``)."""

MAX_DOUBLINGS = 64
"""How often the search for a bracket doubles its step: from a tenth of
the starting value to about 1e18 times it."""

RESIDUAL_TOLERANCE = 1e-6
"""At the point found, the target may miss the goal by at most this share
of its largest miss at the bracket's ends; a larger miss means the target
jumps across the goal there instead of reaching it."""


def goal_seek(model: Model, target: str | Node, value: float, *, by: str | Node,
              period: PeriodKey = -1, bracket: tuple[float, float] | Sequence[float] | None = None) -> float:
    """The value of the input ``by`` at which ``target`` equals ``value`` in
    ``period``; see :meth:`Model.goal_seek`, which calls this.

    >>> goal_seek(model, "Profit", 0.0, by="Price", period="2026-04")
    """
    target_node = _node(model, target, "target")
    input_node = _node(model, by, "by")
    if input_node.kind != "input":
        raise ValueError(f"'{input_node.name}' is {_article(input_node.kind)}, not an input: "
                         "goal seek varies an input")
    position, label = _period(model.index, period)
    goal = _finite_number(value, "value")
    ends = None if bracket is None else _bracket(bracket)
    held = input_node.values
    if not (held == held[0]).all():
        raise ValueError(f"'{input_node.name}' holds different values in different periods, and goal seek "
                         "varies one number: make that number an input of its own (a level that "
                         "multiplies a profile, say) and seek it")
    if not _depends_on(target_node, input_node, model):
        raise ValueError(f"'{target_node.name}' does not depend on '{input_node.name}', "
                         f"so no value of '{input_node.name}' changes it")
    miss = _Miss(model, target_node, input_node, position, label, goal)
    if ends is None:
        found = _search_bracket(miss, float(held[0]))
        if isinstance(found, float):
            return found
        (lower, lower_miss), (upper, upper_miss) = found
    else:
        (lower, upper) = ends
        lower_miss, upper_miss = miss(lower), miss(upper)
        if lower_miss == 0.0:
            return lower
        if upper_miss == 0.0:
            return upper
        if (lower_miss < 0) == (upper_miss < 0):
            raise NoRootError(
                f"the bracket holds no root: '{target_node.name}' in period {label} is "
                f"{lower_miss + goal:.10g} when '{input_node.name}' is {lower:.10g} and "
                f"{upper_miss + goal:.10g} when it is {upper:.10g}, both "
                f"{'above' if lower_miss > 0 else 'below'} {goal:.10g}", (lower, upper))
    tolerance = 1e-15 * max(abs(lower), abs(upper))
    root = bracketed_root(miss, lower, upper, absolute_tolerance=tolerance)
    residual = miss(root)
    if abs(residual) > RESIDUAL_TOLERANCE * max(abs(lower_miss), abs(upper_miss)):
        raise NoRootError(
            f"'{target_node.name}' in period {label} jumps across {goal:.10g} when '{input_node.name}' is "
            f"about {root:.10g} (it is {residual + goal:.10g} there), so no value reaches it",
            (lower, upper))
    return root


class _Miss:
    """By how much the target misses the goal for one trial value: a
    what-if of the input alone, read in the one period."""

    def __init__(self, model: Model, target: Node, by: Node, position: int, label: object,
                 goal: float) -> None:
        self._model, self._target, self._by = model, target, by
        self._position, self._label, self._goal = position, label, goal
        self.trials = 0

    def __call__(self, trial: float) -> float:
        self.trials += 1
        name = self._by.name
        try:
            level = float(self._model.what_if({name: trial}, [self._target])[self._target.name][self._position])
        except ValueError as failure:  # ComputationError and SolveError among them
            failure.add_note(f"goal seek tried '{name}' = {trial!r}")
            raise
        if math.isnan(level):
            raise ValueError(f"'{self._target.name}' is NaN in period {self._label} when '{name}' is {trial!r}")
        return level - self._goal


_Point: TypeAlias = tuple[float, float]


def _search_bracket(miss: Callable[[float], float], start: float) -> float | tuple[_Point, _Point]:
    """Two trial values around ``start`` at which the target misses the goal
    on opposite sides (or a value at which it hits it exactly), stepping
    outwards on both sides with doubling steps.

    Where the line through a side's last two trials meets the goal beyond
    the next step, a trial a tenth past that point comes first, so that a
    target that moves about linearly is bracketed in a few trials however
    far the goal is. A side on which the model fails to compute (a division
    by zero past some value) is given up; the model may simply not be
    defined there."""
    start_miss = miss(start)
    if start_miss == 0.0:
        return start
    search = _Search(miss, start, start_miss)
    first_step = 0.1 * abs(start) if start != 0.0 else 0.1
    # Per side: the outermost point tried, on the same side of the goal as
    # start, and the distance from start of the next trial.
    sides: dict[float, tuple[_Point, float] | None] = {
        1.0: ((start, start_miss), first_step), -1.0: ((start, start_miss), first_step)}
    for _ in range(MAX_DOUBLINGS):
        for direction, side in sides.items():
            if side is None:
                continue
            inner, distance = side
            outer = search.trial(start + direction * distance)
            if outer is None:
                sides[direction] = None
                continue
            if search.crossed(outer):
                return (inner, outer) if direction > 0 else (outer, inner)
            distance *= 2.0
            beyond = _secant_zero(inner, outer)
            if beyond is not None and direction * (beyond - start) > distance:
                probe = search.trial(start + 1.1 * (beyond - start), give_up=False)
                if probe is not None:
                    if search.crossed(probe):
                        return (outer, probe) if direction > 0 else (probe, outer)
                    outer, distance = probe, 2.0 * abs(probe[0] - start)
            sides[direction] = (outer, distance)
        if all(side is None for side in sides.values()):
            break
    low, high = search.reached
    stopped = f"; the model failed to compute at {' and at '.join(search.failures)}" if search.failures else ""
    raise NoRootError(
        f"no value between {low:.10g} and {high:.10g} makes the target reach the goal "
        f"(it stays {'above' if start_miss > 0 else 'below'} it at every value tried{stopped}); "
        "pass bracket=(lower, upper) around a value that reaches it", (low, high))


class _Search:
    """The trials of a bracket search: where they reached, and where the
    model failed."""

    def __init__(self, miss: Callable[[float], float], start: float, start_miss: float) -> None:
        self._miss, self._start_below = miss, start_miss < 0
        self.reached = (start, start)
        self.failures: list[str] = []

    def trial(self, value: float, *, give_up: bool = True) -> _Point | None:
        """The point at ``value``, or None where the model fails there (or
        the value overflows); such a failure is recorded when it ends the
        search on its side (``give_up``)."""
        if not math.isfinite(value):
            return None
        try:
            point = (value, self._miss(value))
        except ValueError as failure:  # ComputationError and SolveError among them
            if give_up:
                self.failures.append(f"{value:.10g} ({str(failure).splitlines()[0]})")
            return None
        self.reached = (min(self.reached[0], value), max(self.reached[1], value))
        return point

    def crossed(self, point: _Point) -> bool:
        """Whether the target reaches the goal at ``point`` or passed it
        since the start."""
        return point[1] == 0.0 or (point[1] < 0) != self._start_below


def _secant_zero(first: _Point, second: _Point) -> float | None:
    """Where the line through two points meets zero, if it does."""
    rise = second[1] - first[1]
    if rise == 0.0:
        return None
    zero = second[0] - second[1] * (second[0] - first[0]) / rise
    return zero if math.isfinite(zero) else None


def _node(model: Model, node: str | Node, role: str) -> Node:
    if isinstance(node, Node):
        if node.model is not model:
            raise ValueError(f"{role}: '{node.name}' belongs to another model")
        return node
    if not isinstance(node, str):
        raise TypeError(f"{role} must be a node's name or a Node, not {type(node).__name__}")
    return model[node]


def _period(axis: pd.Index, period: PeriodKey) -> tuple[int, object]:
    """The position of ``period`` on the axis, and its label for messages."""
    count = len(axis)
    if isinstance(period, (bool, np.bool_)):
        raise TypeError("period must be a position or a label of the period axis, not a bool")
    if isinstance(period, (int, np.integer)):
        if not -count <= period < count:
            raise ValueError(f"period {period} is outside the model's {count} periods")
        position = int(period) % count
        return position, axis[position]
    try:
        found = axis.get_loc(period)
    except (KeyError, TypeError, ValueError):
        raise ValueError(f"the model has no period {period!r}; its periods run from {axis[0]} to "
                         f"{axis[-1]}") from None
    if not isinstance(found, (int, np.integer)):
        raise ValueError(f"{period!r} names several periods of the model's axis; name one")
    return int(found), axis[int(found)]


def _finite_number(value: object, role: str) -> float:
    if not is_scalar(value):
        raise TypeError(f"{role} must be a number, not {type(value).__name__}")
    number = float(cast(float, value))
    if not math.isfinite(number):
        raise ValueError(f"{role} must be a finite number, got {number}")
    return number


def _bracket(bracket: object) -> tuple[float, float]:
    if isinstance(bracket, (str, bytes)) or not isinstance(bracket, (Sequence, np.ndarray)) or len(bracket) != 2:
        raise TypeError("bracket must be a pair of numbers (lower, upper)")
    lower, upper = (_finite_number(end, "each end of the bracket") for end in bracket)
    if lower == upper:
        raise ValueError(f"the bracket's ends must differ, got {lower} twice")
    return (lower, upper) if lower < upper else (upper, lower)


def _depends_on(target: Node, source: Node, model: Model) -> bool:
    """Whether ``source`` is upstream of ``target``. A solver variable's
    values come from every constraint of the model, so reaching one makes
    every constraint's inputs upstream too."""
    seen = {id(target)}
    stack = [target]
    constraints_added = False
    while stack:
        node = stack.pop()
        if node is source:
            return True
        upstream = list(node.inputs)
        if node.kind == "variable" and not constraints_added:
            constraints_added = True
            upstream += [model[name] for name in model.names if model[name].kind == "constraint"]
        for parent in upstream:
            if id(parent) not in seen:
                seen.add(id(parent))
                stack.append(parent)
    return False


def _article(kind: str) -> str:
    return f"an {kind}" if kind[0] in "aeiou" else f"a {kind}"
