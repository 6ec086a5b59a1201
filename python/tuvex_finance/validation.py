"""The core's validation message read back as structured issues.

The core reports every issue of a model in one text, a heading and then
one line per issue, "Node '{name}': {message}", in dependency order; each
message starts with its rule's own words, which tell its kind.
"""

from __future__ import annotations

import re

from tuvex_finance.errors import ValidationIssue, ValidationKind

STOCK_DIFFERENCE = ("Temporal Error: Addition or subtraction of more than one 'Stock' type is "
                    "ambiguous and not permitted.")
"""The core's temporal rule against adding or subtracting two stocks."""

_ISSUE = re.compile(
    r"(?s)^Node '(?P<node>.*?)': (?P<message>(?:Temporal Error|Unit Mismatch|Verification Error"
    r"|Structural Error|BUG)\b.*)$")


def parse_issues(message: str) -> tuple[ValidationIssue, ...]:
    """The issues of the core's validation ``message``, in its order."""
    heading, separator, body = message.partition("\n- Node '")
    if not heading.startswith("Validation failed with") or not separator:
        return (ValidationIssue("", "Internal", message),)
    issues = []
    # Each issue starts on a new line with "- Node '"; a name holding a line
    # break stays inside its issue.
    for text in body.split("\n- Node '"):
        match = _ISSUE.match("Node '" + text)
        if match is None:
            issues.append(ValidationIssue("", "Internal", "Node '" + text))
        else:
            issues.append(ValidationIssue(match["node"], _issue_kind(match["message"]), match["message"]))
    return tuple(issues)


def _issue_kind(message: str) -> ValidationKind:
    if message.startswith(("Temporal Error", "Verification Error: Declared temporal type")):
        return "Temporal"
    if message.startswith(("Unit Mismatch", "Verification Error: Declared unit")):
        return "Unit"
    if message.startswith("Structural Error"):
        return "Structural"
    return "Internal"
