"""The saved form of a model: versioned JSON, read as data and never run.

Version 2 is one JSON object::

    {
      "format": "tuvex_finance.model",
      "version": 2,
      "periods": <axis>,
      "nodes": [<node>, ...]
    }

``periods`` is one of

- ``{"kind": "count", "count": 12}`` for a model made with a period count;
- ``{"kind": "period", "freq": "M", "labels": ["2025-01", ...], "name": null}``
  for a ``PeriodIndex`` (labels as pandas prints them);
- ``{"kind": "datetime", "freq": "MS" | null, "tz": "UTC" | null,
  "labels": ["2025-01-01T00:00:00", ...], "name": null}`` for a
  ``DatetimeIndex`` (ISO 8601 labels; with a ``tz``, written in UTC).

An index's ``name`` is kept when it is a string (or null).

``nodes`` lists every node in creation order; a node's position is its id,
and a node refers to others by position, always to earlier ones (so a file
cannot describe a cycle). Each node is an object with ``op`` and ``name``:

==============  ===============================================================
``op``          further fields
==============  ===============================================================
``input``       ``values``: one number per period (a named input)
``constant``    ``values``: a number or array written into a formula
``add``,        ``inputs``: [left, right]; ``named``: true when the formula
``subtract``,   was named with ``Model.formula`` (it can then be looked up)
``multiply``,
``divide``
``prev``        ``inputs``: [main, default]; ``lag``: periods, 0 to 2**32-1;
                ``named`` as above
``maximum``,    ``inputs``: [left, right]; ``named`` as above (since version 2)
``minimum``,
``greater``,
``greater_equal``,
``less``,
``less_equal``,
``equal``,
``not_equal``,
``power``
``abs``         ``inputs``: [operand]; ``named`` as above (since version 2)
``select``      ``inputs``: [condition, if_true, if_false]; ``named`` as above
                (since version 2)
``next``        ``inputs``: [main, default]; ``lag`` and ``named`` as for
                ``prev`` (since version 2)
``variable``    none (a solver variable)
``constraint``  ``inputs``: [lhs, rhs]; ``name`` is the constraint's name
                (its residual node is named "residual_for_" + name)
==============  ===============================================================

Any node may add ``unit`` (a string) and ``temporal_type`` ("Stock" or
"Flow"). Values are JSON numbers, or the strings "nan", "inf" and "-inf"
for the values JSON has no number for. Unknown fields, versions or
operations are refused with :class:`~tuvex_finance.ModelFileError`, and so
are a key given twice in one object, a number beyond the range of a float,
a string that is not text (a lone surrogate), a count of periods beyond
:data:`~tuvex_finance.periods.MAX_PERIODS`, labels that are not dates
("now", "today") and a file larger than
:data:`~tuvex_finance._file_reading.MAX_FILE_BYTES`; the error names the
place in the file and quotes at most a short excerpt of it.

Version 1 is the same without the operations marked "since version 2". A
model that uses none of them is still written as version 1, so that
readers of version 1 keep reading it; both versions are read.
"""

from __future__ import annotations

import json
import math
import os
import re
from collections.abc import Callable, Mapping
from typing import Any

import numpy as np
import pandas as pd
from pandas.tseries.frequencies import to_offset

from tuvex_finance._file_reading import (MAX_FILE_BYTES, OutOfRangeNumber, check_text, excerpt,
                                         parse_json, read_file, repeated_key, shortened)
from tuvex_finance.errors import ModelFileError
from tuvex_finance.graph import RESIDUAL_PREFIX, Graph
from tuvex_finance.node import MAX_LAG, Node, Operation
from tuvex_finance.operations import OPERATIONS
from tuvex_finance.periods import MAX_PERIODS, PeriodsLike, Series, make_axis

FORMAT = "tuvex_finance.model"
VERSION = 2
_READABLE_VERSIONS = (1, 2)

_BINARY = ("add", "subtract", "multiply", "divide")
_FIELDS: dict[str, frozenset[str]] = {
    "input": frozenset({"values"}),
    "constant": frozenset({"values"}),
    "variable": frozenset(),
    "constraint": frozenset({"inputs"}),
    "prev": frozenset({"inputs", "lag", "named"}),
    **{op: frozenset({"inputs", "named"}) for op in _BINARY},
    **{op: frozenset({"inputs", "named"} | ({"lag"} if spec.builder == "next" else set()))
       for op, spec in OPERATIONS.items()},
}
_BINARY_OPS: dict[str, Operation] = {"add": "add", "subtract": "subtract", "multiply": "multiply",
                                     "divide": "divide"}
_COMMON = frozenset({"op", "name", "unit", "temporal_type"})
_ALLOWED = {op: _COMMON | fields for op, fields in _FIELDS.items()}
_NON_FINITE = {"nan": math.nan, "inf": math.inf, "-inf": -math.inf}
# A date names its year; "now" and "today" name none and read the clock.
_HAS_DIGIT = re.compile(r"\d")
# The labels the saved form writes are at most some 35 characters; pandas
# takes time quadratic in the length to refuse a long one.
_LONGEST_LABEL = 64


# ----------------------------------------------------------------------
# Writing

def dump(graph: Graph) -> dict[str, Any]:
    """The model of ``graph`` as the plain data of the saved form."""
    graph.name_anonymous()
    nodes = graph.live_nodes()
    # Deleted nodes are left out; nothing reads them, so only positions move.
    positions = {node._id: position for position, node in enumerate(nodes)} if graph.deleted else None
    version = max((OPERATIONS[node._op].version for node in nodes if node._op in OPERATIONS), default=1)
    return {"format": FORMAT, "version": version, "periods": _dump_axis(graph.axis),
            "nodes": [_dump_node(graph, node, positions) for node in nodes]}


def dumps(graph: Graph, *, indent: int | None = None) -> str:
    """The model of ``graph`` as JSON text (strict JSON: no NaN or Infinity
    literals)."""
    return json.dumps(dump(graph), indent=indent, allow_nan=False, ensure_ascii=False)


def _dump_axis(axis: pd.Index) -> dict[str, Any]:
    name = axis.name if isinstance(axis.name, str) else None
    if isinstance(axis, pd.PeriodIndex):
        return {"kind": "period", "freq": axis.freqstr, "labels": [str(p) for p in axis], "name": name}
    if isinstance(axis, pd.DatetimeIndex):
        # Zoned labels are written in UTC: one offset for all, whatever the
        # daylight-saving changes in between.
        stamps = axis if axis.tz is None else axis.tz_convert("UTC")
        return {"kind": "datetime", "freq": axis.freqstr, "tz": None if axis.tz is None else str(axis.tz),
                "labels": [stamp.isoformat() for stamp in stamps], "name": name}
    return {"kind": "count", "count": len(axis)}


def _dump_node(graph: Graph, node: Node, positions: dict[int, int] | None) -> dict[str, Any]:
    record: dict[str, Any] = {"op": node._op, "name": node._name}
    if node._op in ("input", "constant"):
        record["values"] = _dump_values(graph.values(node))
    elif node._op == "constraint":
        record["name"] = node._name[len(RESIDUAL_PREFIX):]
        record["inputs"] = _positions_of(node._parents, positions)
    elif node._op != "variable":
        record["inputs"] = _positions_of(node._parents, positions)
        if node._op in ("prev", "next"):
            record["lag"] = node._lag
        if node._named:
            record["named"] = True
    if node._unit is not None:
        record["unit"] = node._unit
    if node._temporal_type is not None:
        record["temporal_type"] = node._temporal_type
    return record


def _positions_of(parents: tuple[int, ...], positions: dict[int, int] | None) -> list[int]:
    return list(parents) if positions is None else [positions[parent] for parent in parents]


def _dump_values(values: Series) -> list[float | str]:
    if np.isfinite(values).all():
        return values.tolist()  # type: ignore[no-any-return]
    return [v if math.isfinite(v) else ("nan" if math.isnan(v) else ("inf" if v > 0 else "-inf"))
            for v in values.tolist()]


# ----------------------------------------------------------------------
# Reading

def loads(text: str | bytes, *, max_bytes: int = MAX_FILE_BYTES) -> Graph:
    """The model saved as JSON ``text``, at most ``max_bytes`` long."""
    return load(parse_json(text, max_bytes))


def read(path: str | os.PathLike[str], *, max_bytes: int = MAX_FILE_BYTES) -> Graph:
    """The model saved in the file at ``path``; a file larger than
    ``max_bytes`` is refused without being read to its end."""
    return loads(read_file(path, max_bytes), max_bytes=max_bytes)


def load(data: Any) -> Graph:
    """The model described by the plain data ``data``; nothing changes
    anywhere when it is refused."""
    if not isinstance(data, Mapping):
        raise ModelFileError("", f"a model file holds a JSON object, not {_json_type(data)}")
    _no_repeated_key("", data)
    if data.get("format") != FORMAT:
        raise ModelFileError("format", f"not a tuvex_finance model (expected {FORMAT!r}, "
                                       f"found {excerpt(data.get('format'))})")
    version = data.get("version")
    if version not in _READABLE_VERSIONS or isinstance(version, bool):
        raise ModelFileError("version", f"unsupported model file version {excerpt(version)}; "
                                        f"this tuvex_finance reads versions 1 to {VERSION}")
    _no_unknown_fields("", data, {"format", "version", "periods", "nodes"})
    graph = Graph(_load_axis(_field(data, "periods", "", Mapping)))
    nodes = _field(data, "nodes", "", list)
    for position, record in enumerate(nodes):
        _load_node(graph, record, f"nodes[{position}]", version)
    return graph


def _load_axis(axis: Mapping[str, Any]) -> PeriodsLike:
    _no_repeated_key("periods", axis)
    kind = axis.get("kind")
    try:
        if kind == "count":
            _no_unknown_fields("periods", axis, {"kind", "count"})
            count = _field(axis, "count", "periods", int)
            if count < 1:
                raise ModelFileError("periods.count", f"a model needs at least one period, got {excerpt(count)}")
            if count > MAX_PERIODS:
                raise ModelFileError("periods.count", f"a model holds at most {MAX_PERIODS} periods, "
                                                      f"found {excerpt(count)}")
            return int(count)
        if kind == "period":
            _no_unknown_fields("periods", axis, {"kind", "freq", "labels", "name"})
            freq = _frequency(_field(axis, "freq", "periods", str), pd.PeriodDtype)
            labels = _labels(axis)
            index: pd.PeriodIndex | pd.DatetimeIndex = pd.PeriodIndex([pd.Period(label, freq=freq) for label in labels], freq=freq)
        elif kind == "datetime":
            _no_unknown_fields("periods", axis, {"kind", "freq", "tz", "labels", "name"})
            freq_text = _optional(axis, "freq", "periods", str)
            if freq_text is not None:
                _frequency(freq_text, to_offset)
            tz = _optional(axis, "tz", "periods", str)
            stamps = pd.DatetimeIndex([pd.Timestamp(label) for label in _labels(axis)])
            if tz is not None:
                if stamps.tz is None:
                    raise ModelFileError("periods.labels", "zoned labels are written in UTC with their offset")
                stamps = _in_zone(stamps, tz)
            elif stamps.tz is not None:
                raise ModelFileError("periods.labels", "labels with an offset need the axis's tz")
            index = pd.DatetimeIndex(stamps, freq=freq_text)
        else:
            raise ModelFileError("periods.kind", f"expected 'count', 'period' or 'datetime', found {excerpt(kind)}")
    except ModelFileError:
        raise
    except (ValueError, TypeError, KeyError, OverflowError) as bad:
        raise ModelFileError("periods", f"the labels do not form a period axis ({shortened(str(bad))})") from None
    name = _optional(axis, "name", "periods", str)
    if name is not None:
        check_text(name, "periods.name")
    index.name = name
    try:
        make_axis(index)
    except (ValueError, TypeError) as bad:
        raise ModelFileError("periods", str(bad)) from None
    return index


def _frequency(text: str, parse: Callable[[str], object]) -> str:
    try:
        parse(text)
    except (ValueError, TypeError, OverflowError):
        raise ModelFileError("periods.freq", f"not a frequency: {excerpt(text)}") from None
    return text


def _in_zone(stamps: pd.DatetimeIndex, tz: str) -> pd.DatetimeIndex:
    try:
        return stamps.tz_convert(tz)
    except (ValueError, TypeError, KeyError, IndexError, OverflowError):
        # Unknown zone names raise KeyError subclasses, "" an IndexError.
        raise ModelFileError("periods.tz", f"not a time zone: {excerpt(tz)}") from None


def _labels(axis: Mapping[str, Any]) -> list[str]:
    labels = _field(axis, "labels", "periods", list)
    for position, label in enumerate(labels):
        if not isinstance(label, str):
            raise ModelFileError(f"periods.labels[{position}]", f"expected a string, found {_json_type(label)}")
        if len(label) > _LONGEST_LABEL:
            raise ModelFileError(f"periods.labels[{position}]",
                                 f"{excerpt(label)} is not a date (at most {_LONGEST_LABEL} characters)")
        if _HAS_DIGIT.search(label) is None:
            raise ModelFileError(f"periods.labels[{position}]",
                                 f"{excerpt(label)} is not a date: a label such as 'now' or 'today' "
                                 "would give a different axis on every load")
        check_text(label, f"periods.labels[{position}]")
    return list(labels)


def _load_node(graph: Graph, record: Any, where: str, version: int) -> None:
    # Each check has a fast path for a well-formed entry, so that rebuilding
    # a large model costs about as much as building it; the slow paths only
    # say what is wrong.
    if not isinstance(record, Mapping):
        raise ModelFileError(where, f"expected an object, found {_json_type(record)}")
    _no_repeated_key(where, record)
    op = record.get("op")
    if not isinstance(op, str) or op not in _FIELDS:
        raise ModelFileError(f"{where}.op", f"unknown operation {excerpt(op)}")
    spec = OPERATIONS.get(op)
    if spec is not None and spec.version > version:
        raise ModelFileError(f"{where}.op", f"operation {op!r} needs version {spec.version} or later; "
                                            f"the file is version {version}")
    if not record.keys() <= _ALLOWED[op]:
        _no_unknown_fields(where, record, _ALLOWED[op])
    name = record.get("name")
    if type(name) is not str:
        name = _field(record, "name", where, str)
    check_text(name, f"{where}.name")
    unit = record.get("unit")
    if unit is not None:
        if type(unit) is not str:
            _typed(unit, "unit", where, str)
        check_text(unit, f"{where}.unit")
    temporal_type = record.get("temporal_type")
    if temporal_type not in (None, "Stock", "Flow"):
        raise ModelFileError(f"{where}.temporal_type", f"expected 'Stock' or 'Flow', found {excerpt(temporal_type)}")
    named = record.get("named", False)
    if type(named) is not bool:
        _typed(named, "named", where, bool)
    if op in ("input", "variable") or named:
        _check_name(graph, name, where)
    if op in ("input", "constant"):
        node = graph.constant("input" if op == "input" else "constant", name,
                              _load_values(record, graph.periods, where))
        if op == "constant":
            graph.adopt_constant(node)
    elif op == "variable":
        node = graph.variable(name)
    elif spec is not None:
        parents = [graph.nodes[position] for position in
                   _inputs(record, len(graph.nodes), where, spec.arity)]
        lag = 0
        if spec.builder == "next":
            lag = _field(record, "lag", where, int)
            if not 0 <= lag <= MAX_LAG:
                raise ModelFileError(f"{where}.lag", f"expected 0 to {MAX_LAG}, found {lag}")
        node = graph.add_operation(op, parents, name, lag)
    else:
        left, right = _inputs(record, len(graph.nodes), where)
        lhs, rhs = graph.nodes[left], graph.nodes[right]
        if op == "constraint":
            if not name:
                raise ModelFileError(f"{where}.name", "a constraint needs a name")
            _check_name(graph, RESIDUAL_PREFIX + name, where, reserved_ok=True)
            node = graph.constraint(lhs, rhs, name)
        elif op == "prev":
            lag = _field(record, "lag", where, int)
            if not 0 <= lag <= MAX_LAG:
                raise ModelFileError(f"{where}.lag", f"expected 0 to {MAX_LAG}, found {excerpt(lag)}")
            node = graph.previous(lhs, lag, rhs, name)
        else:
            node = graph.binary(_BINARY_OPS[op], lhs, rhs, name)
    if unit is not None or temporal_type is not None:
        graph.declare(node, unit, temporal_type)
    if op in ("input", "variable", "constraint") or named:
        graph.register(node)


def _check_name(graph: Graph, name: str, where: str, *, reserved_ok: bool = False) -> None:
    if name and name not in graph.by_name and (reserved_ok or not name.startswith(RESIDUAL_PREFIX)):
        return
    if not name:
        raise ModelFileError(f"{where}.name", "a named node needs a non-empty name")
    if name.startswith(RESIDUAL_PREFIX) and not reserved_ok:
        raise ModelFileError(f"{where}.name", f"names starting with {RESIDUAL_PREFIX!r} are kept for constraints")
    if name in graph.by_name:
        raise ModelFileError(f"{where}.name", f"a second node named {excerpt(name)}")


_COUNT_WORDS = {1: "one node position", 2: "two node positions", 3: "three node positions"}


def _inputs(record: Mapping[str, Any], count: int, where: str, arity: int = 2) -> list[int]:
    inputs = record.get("inputs")
    if (type(inputs) is list and len(inputs) == arity
            and all(type(position) is int and 0 <= position < count for position in inputs)):
        return inputs
    inputs = _field(record, "inputs", where, list)
    if len(inputs) != arity:
        raise ModelFileError(f"{where}.inputs", f"expected {_COUNT_WORDS[arity]}, found {len(inputs)}")
    for position in inputs:
        if isinstance(position, bool) or not isinstance(position, int) or not 0 <= position < count:
            raise ModelFileError(f"{where}.inputs",
                                 f"expected positions of earlier nodes (0 to {count - 1}), found {excerpt(position)}")
    return list(inputs)


def _load_values(record: Mapping[str, Any], periods: int, where: str) -> Series:
    values = _field(record, "values", where, list)
    if len(values) != periods:
        raise ModelFileError(f"{where}.values", f"{len(values)} values for {periods} periods")
    if all(type(value) is float for value in values):
        series = np.array(values, dtype=np.float64)
        if np.isfinite(series).all():
            series.setflags(write=False)
            return series
    numbers = []
    for value in values:
        if isinstance(value, (int, float)) and not isinstance(value, bool):
            try:
                numbers.append(float(value))
            except OverflowError:
                bits = abs(int(value)).bit_length()
                raise ModelFileError(f"{where}.values", f"a whole number of {bits} bits is beyond the "
                                                        "range of a float") from None
        elif isinstance(value, str) and value in _NON_FINITE:
            numbers.append(_NON_FINITE[value])
        elif isinstance(value, OutOfRangeNumber):
            raise ModelFileError(f"{where}.values", f"the number {value!r} is beyond the range of a float "
                                                    "(non-finite values are written as \"inf\" or \"-inf\")")
        else:
            raise ModelFileError(f"{where}.values", f"expected numbers, found {excerpt(value)}")
        if not math.isfinite(numbers[-1]) and not isinstance(value, str):
            raise ModelFileError(f"{where}.values", f"the non-finite number {value!r} is written as "
                                                    "the string \"nan\", \"inf\" or \"-inf\"")
    series = np.array(numbers, dtype=np.float64)
    series.setflags(write=False)
    return series


def _field(record: Mapping[str, Any], key: str, where: str, kind: type) -> Any:
    if key not in record:
        raise ModelFileError(f"{where}.{key}".lstrip("."), "missing")
    return _typed(record[key], key, where, kind)


def _optional(record: Mapping[str, Any], key: str, where: str, kind: type) -> Any:
    value = record.get(key)
    return None if value is None else _typed(value, key, where, kind)


def _typed(value: Any, key: str, where: str, kind: type) -> Any:
    if not isinstance(value, kind) or (kind is int and isinstance(value, bool)):
        raise ModelFileError(f"{where}.{key}".lstrip("."),
                             f"expected {_KIND_NAMES.get(kind, kind.__name__)}, found {_json_type(value)}")
    return value


def _no_unknown_fields(where: str, record: Mapping[str, Any], allowed: set[str] | frozenset[str]) -> None:
    unknown = sorted(str(key) for key in record if key not in allowed)
    if unknown:
        shown = ", ".join(excerpt(key) for key in unknown[:5])
        more = f" and {len(unknown) - 5} more" if len(unknown) > 5 else ""
        raise ModelFileError(where, f"unknown field(s) [{shown}]{more}")


def _no_repeated_key(where: str, record: Mapping[str, Any]) -> None:
    key = repeated_key(record)
    if key is not None:
        field = key if len(key) <= 60 and key.isprintable() else excerpt(key)
        raise ModelFileError(f"{where}.{field}".lstrip("."), f"the key {excerpt(key)} is given twice in one object")


_KIND_NAMES = {str: "a string", int: "an integer", bool: "true or false", list: "an array",
               Mapping: "an object"}


def _json_type(value: Any) -> str:
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, (int, float)):
        return "a number"
    if isinstance(value, OutOfRangeNumber):
        return f"the number {value!r}, beyond the range of a float"
    if isinstance(value, str):
        return "a string"
    if isinstance(value, list):
        return "an array"
    if isinstance(value, Mapping):
        return "an object"
    return type(value).__name__
