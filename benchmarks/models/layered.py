"""The generated layered model of the compute, recompute, validate and trace
benchmarks, its two numpy evaluations (the peers: node by node, and
vectorised by topological level, both over structure built before timing),
and the cone searches that pick which constant to change and which node to trace.

The model is defined here alone: benchmarks/native/engine_bench.cpp reads
the file that write_layout() makes of it (run this file as
`python benchmarks/models/layered.py NODES PATH`), so that the module, the
numpy peers and the native engine and floor compute the same values. Its
rules:

    P = 120 periods; W = max(100, N // 100) columns; L = max(2, N // W)
    layers; W * L nodes, node (layer l, column j) has id l * W + j.
    value(id, t) = 0.5 + ((id * 31 + t * 17) mod 101) / 100
    Layer 0: constants "c{id}" with series value(id, .).
    Layer l >= 1: column (37 * l) mod W is an input constant "c{id}"; every
    other node is a formula "f{id}" with k = (3 * l + j) mod 5:
      0 Add, 1 Subtract, 2 Multiply, 3 Divide,
      4 PreviousValue with lag 1 + (l + j) mod 4,
    parents A = (l - 1, j) and B: with m = ceil(log2(W)),
    d = 2 ** ((l - 1) mod m), j' = (j + d) mod W, B = (l - 1, j') for Add,
    Subtract and PreviousValue (the default), B = (0, j') for Multiply and
    Divide (a layer-0 constant, never zero).
    The constant changed for a share f of the nodes: the input constant of
    the latest layer l >= 1 whose downstream set (itself included) holds at
    least ceil(f * nodes) nodes; its series in repetition r is
    value(id, t) + 0.5 * (r + 1).

For validate(), every constant declares the dimensionless unit (the empty
text) and the temporal type Flow: the only unit closed under the model's
products, so the model is valid and the checker still parses every
product's and quotient's units.
"""

from __future__ import annotations

import math
from collections import deque
from dataclasses import dataclass

PERIODS = 120
ADD, SUBTRACT, MULTIPLY, DIVIDE, PREVIOUS = range(5)
OPERATION_NAMES = ("add", "subtract", "multiply", "divide")


def value(node: int, t: int) -> float:
    return 0.5 + ((node * 31 + t * 17) % 101) / 100


def constant_series(node: int, shift: float = 0.0) -> list[float]:
    return [value(node, t) + shift for t in range(PERIODS)]


@dataclass(frozen=True)
class LayeredModel:
    width: int
    layers: int

    @staticmethod
    def for_nodes(requested: int) -> "LayeredModel":
        width = max(100, requested // 100)
        return LayeredModel(width, max(2, requested // width))

    @property
    def nodes(self) -> int:
        return self.width * self.layers

    def is_constant(self, node: int) -> bool:
        layer, column = divmod(node, self.width)
        return layer == 0 or column == (37 * layer) % self.width

    def input_constant(self, layer: int) -> int:
        return layer * self.width + (37 * layer) % self.width

    def kind(self, node: int) -> int:
        layer, column = divmod(node, self.width)
        return (3 * layer + column) % 5

    def lag(self, node: int) -> int:
        layer, column = divmod(node, self.width)
        return 1 + (layer + column) % 4

    def parents(self, node: int) -> tuple[int, int]:
        layer, column = divmod(node, self.width)
        offset = 1 << ((layer - 1) % (self.width - 1).bit_length())
        shifted = (column + offset) % self.width
        scales = self.kind(node) in (MULTIPLY, DIVIDE)
        return node - self.width, (0 if scales else layer - 1) * self.width + shifted

    def parent_lists(self) -> list[tuple[int, ...]]:
        return [() if self.is_constant(n) else self.parents(n) for n in range(self.nodes)]

    def children(self) -> list[list[int]]:
        result: list[list[int]] = [[] for _ in range(self.nodes)]
        for node in range(self.nodes):
            if not self.is_constant(node):
                for parent in self.parents(node):
                    result[parent].append(node)
        return result


LAYOUT_MAGIC = b"TVXLAYR1"
LAYOUT_CONSTANT = 255


def write_layout(model: LayeredModel, path) -> None:
    """The model as the native benchmark reads it (native byte order): the
    magic text; nodes, width, layers and periods as uint64; per node its kind
    (uint8: the operation's number, or 255 for a constant), then per node
    parent A, parent B and lag (uint32 each); the input constant of every
    layer (uint32, layer 0's unused); then every constant's series in id
    order (float64)."""
    import numpy as np

    constant = np.array([model.is_constant(n) for n in range(model.nodes)])
    kinds = np.array([LAYOUT_CONSTANT if constant[n] else model.kind(n) for n in range(model.nodes)], np.uint8)
    parents = np.array([(0, 0) if constant[n] else model.parents(n) for n in range(model.nodes)], np.uint32)
    lags = np.array([model.lag(n) if kinds[n] == PREVIOUS else 0 for n in range(model.nodes)], np.uint32)
    layer_inputs = np.array([0] + [model.input_constant(layer) for layer in range(1, model.layers)], np.uint32)
    series = np.array([constant_series(n) for n in np.flatnonzero(constant)], np.float64)
    with open(path, "wb") as out:
        out.write(LAYOUT_MAGIC)
        out.write(np.array([model.nodes, model.width, model.layers, PERIODS], np.uint64).tobytes())
        for part in (kinds, parents[:, 0], parents[:, 1], lags, layer_inputs, series):
            out.write(np.ascontiguousarray(part).tobytes())


def build(graph, model: LayeredModel) -> None:
    """Adds the model to an empty _ComputationGraph; ids match the model's."""
    for node in range(model.nodes):
        if model.is_constant(node):
            made = graph.add_constant_node(constant_series(node), f"c{node}", "", "Flow")
        else:
            a, b = model.parents(node)
            kind = model.kind(node)
            if kind == PREVIOUS:
                made = graph.add_formula_previous_value(a, b, model.lag(node), f"f{node}")
            else:
                made = graph.add_binary_formula(OPERATION_NAMES[kind], [a, b], f"f{node}")
        assert made == node, (made, node)


@dataclass
class PeerStructure:
    """The model as plain arrays, built once before any timing: what a numpy
    user holds after reading a model in, so that the timed loops do nothing
    but evaluate. Constants' arrays are made here too, as the module receives
    its constants when the graph is built."""
    kinds: list  # per node: CONSTANT or the operation's number
    first: list  # first parent (A), or -1 for a constant
    second: list  # second parent (B), or -1
    lags: list  # lag of a PreviousValue, else 0
    constants: dict  # node id -> its numpy series
    constant_ids: object  # the same, as one index array ...
    constant_rows: object  # ... and one (constants × periods) array
    levels: list  # per topological level: the groups of LevelGroup below


@dataclass
class LevelGroup:
    """The nodes of one level that share an operation (and a lag), with
    their parents, as numpy index arrays."""
    kind: int
    lag: int
    ids: object
    first: object
    second: object


CONSTANT = -1


def peer_structure(model: LayeredModel) -> PeerStructure:
    import numpy as np

    kinds, first, second, lags, constants = [], [], [], [], {}
    for node in range(model.nodes):
        if model.is_constant(node):
            kinds.append(CONSTANT)
            first.append(-1)
            second.append(-1)
            lags.append(0)
            constants[node] = np.array(constant_series(node))
            continue
        a, b = model.parents(node)
        kind = model.kind(node)
        kinds.append(kind)
        first.append(a)
        second.append(b)
        lags.append(model.lag(node) if kind == PREVIOUS else 0)

    # Levels from the parents alone (longest path from an input), not from
    # the generator's layers: what a user would compute for any graph.
    level = [0] * model.nodes
    for node in range(model.nodes):
        if kinds[node] != CONSTANT:
            level[node] = 1 + max(level[first[node]], level[second[node]])
    groups: dict = {}
    for node in range(model.nodes):
        if kinds[node] != CONSTANT:
            groups.setdefault((level[node], kinds[node], lags[node]), []).append(node)
    levels: list = [[] for _ in range(max(level) + 1)]
    for (at, kind, lag), ids in sorted(groups.items()):
        levels[at].append(LevelGroup(kind, lag, np.array(ids), np.array([first[n] for n in ids]),
                                     np.array([second[n] for n in ids])))
    constant_ids = np.array(sorted(constants))
    constant_rows = np.array([constants[n] for n in sorted(constants)])
    return PeerStructure(kinds, first, second, lags, constants, constant_ids, constant_rows, levels)


def numpy_node_by_node(structure: PeerStructure) -> list:
    """Peer 1: every node in id order (a dependency order) as its own numpy
    array, the structure read from plain lists. Returns the list of arrays."""
    import numpy as np

    add, subtract, multiply, divide = np.add, np.subtract, np.multiply, np.divide
    concatenate = np.concatenate
    kinds, first, second, lags = structure.kinds, structure.first, structure.second, structure.lags
    constants = structure.constants
    values: list = [None] * len(kinds)
    for node, kind in enumerate(kinds):
        if kind == CONSTANT:
            values[node] = constants[node]
        elif kind == ADD:
            values[node] = add(values[first[node]], values[second[node]])
        elif kind == SUBTRACT:
            values[node] = subtract(values[first[node]], values[second[node]])
        elif kind == MULTIPLY:
            values[node] = multiply(values[first[node]], values[second[node]])
        elif kind == DIVIDE:
            divisor = values[second[node]]
            if not divisor.all():  # a zero divisor (NaN is not zero)
                raise ZeroDivisionError(f"node {node}")
            values[node] = divide(values[first[node]], divisor)
        else:
            lag = lags[node]
            values[node] = concatenate((values[second[node]][:lag], values[first[node]][: PERIODS - lag]))
    return values


def numpy_by_level(structure: PeerStructure, out=None):
    """Peer 2: one (nodes × periods) array, filled level by level with one
    vectorised operation per group of nodes that share an operation (and a
    lag). `out`, when given, is reused instead of a new array. Returns the
    array."""
    import numpy as np

    values = np.empty((len(structure.kinds), PERIODS)) if out is None else out
    values[structure.constant_ids] = structure.constant_rows
    for groups in structure.levels:
        for group in groups:
            a, b, ids = group.first, group.second, group.ids
            if group.kind == ADD:
                values[ids] = values[a] + values[b]
            elif group.kind == SUBTRACT:
                values[ids] = values[a] - values[b]
            elif group.kind == MULTIPLY:
                values[ids] = values[a] * values[b]
            elif group.kind == DIVIDE:
                divisor = values[b]
                if not divisor.all():
                    raise ZeroDivisionError(f"level group of node {ids[0]}")
                values[ids] = values[a] / divisor
            else:
                lag = group.lag
                values[ids, :lag] = values[b, :lag]
                values[ids, lag:] = values[a, : PERIODS - lag]
    return values


def cone(start: int, edges: list) -> set[int]:
    """Nodes reachable from `start` (itself included) along `edges`, which is
    either children lists or the model's parent lists."""
    seen = {start}
    queue = deque([start])
    while queue:
        for other in edges[queue.popleft()]:
            if other not in seen:
                seen.add(other)
                queue.append(other)
    return seen


def cone_size(start: int, edges: list) -> int:
    return len(cone(start, edges))


def constant_reaching(model: LayeredModel, children: list[list[int]], share: float) -> tuple[int, int]:
    """The input constant of the latest layer whose downstream cone (itself
    included) holds at least ceil(share * nodes) nodes: (id, cone size)."""
    wanted = math.ceil(share * model.nodes)
    for layer in range(model.layers - 1, 1, -1):
        size = cone_size(model.input_constant(layer), children)
        if size >= wanted:
            return model.input_constant(layer), size
    return model.input_constant(1), cone_size(model.input_constant(1), children)


def node_with_upstream(model: LayeredModel, goal: int) -> tuple[int, int]:
    """A formula whose upstream cone (itself included) is closest to `goal`
    nodes: (id, cone size). A formula's first parent is the node above it,
    so the cone grows with the layer down one column; bisect on the layer."""
    parents = model.parent_lists()
    column = model.width // 2

    def formula_at(layer: int) -> int:
        node = layer * model.width + column
        return node + 1 if model.is_constant(node) else node

    low, high, best = 1, model.layers - 1, None
    while low <= high:
        middle = (low + high) // 2
        node = formula_at(middle)
        size = cone_size(node, parents)
        if best is None or abs(size - goal) < abs(best[1] - goal):
            best = (node, size)
        if size < goal:
            low = middle + 1
        else:
            high = middle - 1
    assert best is not None
    return best


if __name__ == "__main__":
    import sys

    if len(sys.argv) != 3:
        sys.exit("usage: layered.py NODES PATH (writes the layout engine_bench reads)")
    write_layout(LayeredModel.for_nodes(int(sys.argv[1])), sys.argv[2])
