"""The exceptions of the front end.

Each refines a built-in, so code that catches ``ValueError`` keeps working,
and carries structured fields beside its message.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Literal

ValidationKind = Literal["Temporal", "Unit", "Structural", "Internal"]
"""The category of a validation issue: stock/flow rules, unit rules, the
graph's shape (a cycle), or an internal error of the checker."""


@dataclass(frozen=True, slots=True)
class ValidationIssue:
    """One violation found by :meth:`Model.validate`.

    >>> issue = ValidationIssue("Margin", "Unit", "Unit Mismatch: ...")
    >>> issue.node
    'Margin'
    """

    node: str
    """The name of the node the issue is about."""
    kind: ValidationKind
    """Which rule it breaks."""
    message: str
    """The checker's own text, without the node name in front."""

    def __str__(self) -> str:
        return f"Node '{self.node}': {self.message}"


class ValidationError(ValueError):
    """Units or stock/flow types of a model are inconsistent.

    ``str(error)`` is the checker's message, one line per issue; ``issues``
    holds the same issues as :class:`ValidationIssue` values, in the order
    the checker found them (nodes in dependency order).

    >>> try:
    ...     model.validate()
    ... except ValidationError as error:
    ...     [issue.node for issue in error.issues]
    ['Margin']
    """

    def __init__(self, message: str, issues: tuple[ValidationIssue, ...]) -> None:
        super().__init__(message)
        self.issues = issues


class ComputationError(ValueError):
    """A node could not be computed (a division by zero, or an input that
    failed).

    ``node`` is the node that was read, ``core_message`` the core's text for
    it; ``root_node`` and ``root_message`` name the first failure upstream,
    which is where the fix belongs.

    >>> results["Ratio"]
    Traceback (most recent call last):
    ComputationError: Cannot compute 'Ratio': Upstream dependency 'Margin' ...
    """

    def __init__(self, node: str, core_message: str, root_node: str, root_message: str) -> None:
        text = f"Cannot compute '{node}': {core_message}"
        if root_node != node:
            text += f" (first failure: {root_message})"
        super().__init__(text)
        self.node = node
        self.core_message = core_message
        self.root_node = root_node
        self.root_message = root_message


class SolveError(ValueError):
    """The solver could not find values for the model's solver variables:
    it did not converge, the system has no solution, or the model has
    solver variables but no constraint.

    ``core_message`` is the core's text, for example "Solver failed to
    converge: IPOPT failed with status code: Infeasible_Problem_Detected".
    """

    def __init__(self, core_message: str) -> None:
        super().__init__(f"The model could not be solved: {core_message}")
        self.core_message = core_message


class ModelFileError(ValueError):
    """A saved model could not be read: not this package's format, an
    unsupported version, or a malformed entry (``where`` says which one,
    for example ``nodes[12].inputs``)."""

    def __init__(self, where: str, problem: str) -> None:
        super().__init__(f"{where}: {problem}" if where else problem)
        self.where = where
        self.problem = problem


class NoRootError(ValueError):
    """No value makes an equation hold where it was looked for: cash flows
    whose net present value is zero at no rate (:func:`irr`, :func:`xirr`),
    or a goal seek whose bracket holds no value that reaches the target
    (:meth:`Model.goal_seek`).

    ``bracket`` is the interval searched, or None when no search interval
    applies (the cash flows never change sign).

    >>> tf.irr([100.0, 50.0])
    Traceback (most recent call last):
    NoRootError: the cash flows are never negative, so no rate makes their NPV zero ...
    """

    def __init__(self, message: str, bracket: tuple[float, float] | None = None) -> None:
        super().__init__(message)
        self.bracket = bracket


class MultipleRootsWarning(RuntimeWarning):
    """Cash flows that change sign more than once can have several internal
    rates of return; :func:`irr` and :func:`xirr` return the one nearest
    zero and warn, listing them all in ``rates``.

    >>> with warnings.catch_warnings(record=True) as caught:
    ...     warnings.simplefilter("always")
    ...     rate = tf.irr([-100.0, 230.0, -132.0])
    >>> round(rate, 10), [round(each, 10) for each in caught[0].message.rates]
    (0.1, [0.1, 0.2])
    """

    def __init__(self, message: str, rates: tuple[float, ...]) -> None:
        super().__init__(message)
        self.rates = rates
