"""Writing models to workbooks: `Model.to_excel` (live formulas, number
formats, defined names, notes) against the values alone through pandas'
default xlsx engine (openpyxl, the same library), on the same model:
`to_frame().T.to_excel()`, one row per node and one column per period (the
layout of `to_excel`, and what a skilled user writes: pandas writes a wide
frame several times slower per cell), and the plain
`to_frame().to_excel()`, one column per node, once per model.

1. The main job's three-statement model (examples/main_model.py): 60
   months, 33 named nodes, five solver variables.
2. A 10,000-node model: 1,000 product lines over 60 months, each with three
   inputs (price, volume, cost ratio) and seven named formulas (revenue,
   cost, margin, its change on the month before, tax, profit after tax, its
   share of revenue), so 600,000 cells on either side.

Both sides start from a model computed beforehand (to_excel computes and
validates again, which is part of its cost; the peer's frame is made inside
its timing too). Times are medians of interleaved repetitions with their
spread. The workbooks are checked: the main model's Inputs sheet reads back
bit for bit, and both workbooks hold one row per named node.
"""

from __future__ import annotations

import importlib.util
import statistics
import tempfile
import time
from pathlib import Path

import numpy as np

from report import seconds, table

ROOT = Path(__file__).resolve().parents[2]
LINES, MONTHS = 1_000, 60


def main_model():
    spec = importlib.util.spec_from_file_location("main_model", ROOT / "examples" / "main_model.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.build_model()


def product_lines(lines: int = LINES):
    import pandas as pd

    import tuvex_finance as tf

    model = tf.Model(periods=pd.period_range("2026-01", periods=MONTHS, freq="M"))
    month = np.arange(MONTHS)
    tax_rate = 0.25
    for line in range(lines):
        price = model.input(f"Line {line} price", 10.0 + line % 7 + 0.01 * month, unit="USD/item",
                            temporal_type="Flow")
        volume = model.input(f"Line {line} volume", 100.0 + (line * 13) % 50 + month, unit="item",
                             temporal_type="Flow")
        ratio = model.input(f"Line {line} cost ratio", 0.4 + (line % 10) / 50)
        revenue = model.formula(f"Line {line} revenue", price * volume, unit="USD", temporal_type="Flow")
        cost = model.formula(f"Line {line} cost", revenue * ratio, unit="USD", temporal_type="Flow")
        margin = model.formula(f"Line {line} margin", revenue - cost, unit="USD", temporal_type="Flow")
        model.formula(f"Line {line} margin change", margin - margin.prev(default=margin), unit="USD")
        tax = model.formula(f"Line {line} tax", margin * tax_rate, unit="USD", temporal_type="Flow")
        after_tax = model.formula(f"Line {line} profit after tax", margin - tax, unit="USD",
                                  temporal_type="Flow")
        model.formula(f"Line {line} after-tax share", after_tax / revenue, unit="")
    return model


def _check(model, path: Path, bitwise: bool) -> bool:
    import openpyxl

    workbook = openpyxl.load_workbook(path, read_only=True)
    try:
        inputs = list(workbook["Inputs"].iter_rows(min_row=2, values_only=True))
        rows = [row[0] for row in workbook["Calculation"].iter_rows(min_row=2, max_col=1, values_only=True)]
    finally:
        workbook.close()
    named = set(model.names)
    good = [row[0] for row in inputs] == model.inputs and set(rows) == named - set(model.inputs)
    if bitwise:
        good &= all(np.array(row[4:], dtype=float).tobytes() == model.value(row[0]).tobytes() for row in inputs)
    return good


def measure(name: str, model, repetitions: int, bitwise: bool) -> dict:
    model.compute()
    ours, peer = [], []
    with tempfile.TemporaryDirectory() as directory:
        written = Path(directory) / "model.xlsx"
        values = Path(directory) / "values.xlsx"
        for _ in range(repetitions):
            began = time.perf_counter()
            model.to_excel(written)
            ours.append(time.perf_counter() - began)
            began = time.perf_counter()
            model.compute().to_frame().T.to_excel(values)
            peer.append(time.perf_counter() - began)
        began = time.perf_counter()
        model.compute().to_frame().to_excel(values)
        wide = time.perf_counter() - began
        good = _check(model, written, bitwise)
    return {"name": name, "nodes": len(model.names), "ours": ours, "peer": peer, "wide": wide, "good": good}


def run(quick: bool = False) -> list[dict]:
    repetitions = 3 if quick else 5
    return [measure("main job (three statements, 60 months)", main_model(), repetitions, True),
            measure(f"{LINES // 10 if quick else LINES:,} product lines, 60 months",
                    product_lines(LINES // 10 if quick else LINES), 1 if quick else 3, False)]


def _spread(times: list[float]) -> str:
    return f"{seconds(statistics.median(times))} ({seconds(min(times))} - {seconds(max(times))})"


def markdown(results: list[dict]) -> list[str]:
    rows = [[f"{result['name']}: {result['nodes']:,} named nodes", _spread(result["ours"]),
             _spread(result["peer"]), f"{statistics.median(result['ours']) / statistics.median(result['peer']):.2f}×",
             seconds(result["wide"]), "yes" if result["good"] else "NO"] for result in results]
    return [
        "## Workbooks: formulas against values",
        "",
        table(["model", "Model.to_excel", "to_frame().T.to_excel()", "ours ÷ peer", "to_frame().to_excel(), once",
               "workbook checked"], rows),
        "",
        "Medians of interleaved repetitions, min - max in brackets. `to_excel` writes every input and "
        "a formula for every named node, with units, number formats, defined names, frozen panes and "
        "a notes sheet (it validates and computes the model again); the peers write the computed "
        "values alone through pandas and openpyxl, one row per node (the peer) or one column per "
        "node (timed once: pandas is slow on wide frames).",
        "",
    ]


if __name__ == "__main__":
    outcome = run()
    print("\n".join(markdown(outcome)))
