"""Markdown tables, fitted growth exponents and the cost-against-size plot."""

from __future__ import annotations

import math
from pathlib import Path


def growth_exponent(sizes: list[float], costs: list[float]) -> float | None:
    """The slope of log(cost) against log(size), least squares; None with
    fewer than two usable points."""
    points = [(math.log(s), math.log(c)) for s, c in zip(sizes, costs) if s > 0 and c and c > 0]
    if len(points) < 2:
        return None
    mean_x = sum(x for x, _ in points) / len(points)
    mean_y = sum(y for _, y in points) / len(points)
    spread = sum((x - mean_x) ** 2 for x, _ in points)
    if spread == 0:
        return None
    return sum((x - mean_x) * (y - mean_y) for x, y in points) / spread


def seconds(value: float | None) -> str:
    if value is None:
        return "n/a"
    if value >= 10:
        return f"{value:.1f} s"
    if value >= 1:
        return f"{value:.2f} s"
    if value >= 1e-3:
        return f"{value * 1e3:.2f} ms"
    return f"{value * 1e6:.0f} µs"


def rate(count: float, value: float | None) -> str:
    if not value:
        return "n/a"
    per_second = count / value
    for unit, scale in (("G", 1e9), ("M", 1e6), ("k", 1e3)):
        if per_second >= scale:
            return f"{per_second / scale:.2f} {unit}/s"
    return f"{per_second:.0f} /s"


def ratio(numerator: float | None, denominator: float | None) -> str:
    if not numerator or not denominator:
        return "n/a"
    value = numerator / denominator
    return f"{value:.1f}×" if value >= 0.995 else f"{value:.2f}×"


def exponent(value: float | None) -> str:
    return "n/a" if value is None else f"{value:.2f}"


def table(headers: list[str], rows: list[list[str]]) -> str:
    lines = ["| " + " | ".join(headers) + " |", "|" + "|".join("---" for _ in headers) + "|"]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return "\n".join(lines)


def plot(path: Path, compute_series: dict, solve_series: dict) -> None:
    """Two log-log panels: compute time against nodes, solve time against
    the number of unknowns V·T. Each series maps a label to (sizes, times)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, (left, right) = plt.subplots(1, 2, figsize=(12, 5))
    panels = ((left, compute_series, "nodes (× 120 periods)", "Full compute"),
              (right, solve_series, "unknowns V·T", "Solve"))
    for axis, series, label, title in panels:
        for name, (sizes, times) in series.items():
            pairs = [(s, t) for s, t in zip(sizes, times) if t]
            if pairs:
                axis.plot(*zip(*pairs), marker="o", label=name)
        axis.set_xscale("log")
        axis.set_yscale("log")
        axis.set_xlabel(label)
        axis.set_ylabel("seconds")
        axis.set_title(title)
        axis.grid(True, which="both", alpha=0.3)
        axis.legend(fontsize=8)
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)
