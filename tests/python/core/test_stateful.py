"""Random sequences of every method of both classes, with ordinary and hostile
arguments, checked step by step against a plain model of the graph.

Each argument is drawn as a small description (a spec) and built into a
Python object only when the call is made, so that objects which act during
conversion (an __index__ that raises, a __float__ that calls back into the
graph, an element that empties its own list) start fresh every time. For
each call the model predicts the outcome: the converted arguments or the
exception of the first argument that fails, then the method's own checks,
then the result. After every step the graph, every ledger and the model must
agree: node count, topological order or its cycle error, and every entry of
every ledger. Computed values come from the model's own evaluator, written
straight from the rules (length rule, division by zero, previous value with
lag and default, upstream errors naming the immediate parent).
"""

import math
import os
import re
from collections.abc import Sequence
from dataclasses import dataclass, field

from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule

from tuvex_finance import _core

MAX_ID = 2**64 - 1
MAX_LAG = 2**32 - 1
NO_CONSTRAINTS = "Solver variables exist but no constraints were defined."
CYCLE = "Graph contains a cycle"


class Hostile(Exception):
    """Raised by the test's own callbacks; must come out unchanged."""


class Expected(Exception):
    """A predicted failure: the exception type and, when fixed, its text."""

    def __init__(self, kind, text=None, prefix=None):
        super().__init__(kind, text)
        self.kind, self.text, self.prefix = kind, text, prefix


# ---------------------------------------------------------------------------
# The model: nodes, constants, constraints, and an evaluator.


@dataclass
class ModelNode:
    kind: str  # "constant", "formula", "variable"
    name: str
    op: str = None  # "Add", "Subtract", "Multiply", "Divide", "PreviousValue"
    parents: tuple = ()
    lag: int = 0
    unit: str = None
    temporal: str = None
    recursion: bool = False


@dataclass
class Model:
    nodes: list = field(default_factory=list)
    constants: dict = field(default_factory=dict)
    constraints: list = field(default_factory=list)

    def add(self, node):
        self.nodes.append(node)
        return len(self.nodes) - 1

    def self_looping(self):
        return [i for i, n in enumerate(self.nodes) if n.kind == "formula" and i in n.parents]

    def downstream(self, starts):
        reached, frontier = set(starts), list(starts)
        while frontier:
            x = frontier.pop()
            for i, n in enumerate(self.nodes):
                if x in n.parents and i not in reached:
                    reached.add(i)
                    frontier.append(i)
        return reached

    def upstream(self, starts):
        reached, frontier = set(starts), list(starts)
        while frontier:
            for p in self.nodes[frontier.pop()].parents:
                if p not in reached:
                    reached.add(p)
                    frontier.append(p)
        return reached


def operand(series, i):
    if not series:
        return 0.0
    return series[i] if i < len(series) else series[-1]


def evaluate_node(model, entries, n):
    """The entry ("ok", values) or ("err", text) of node n, its parents known."""
    node = model.nodes[n]
    if node.kind == "constant":
        return ("ok", tuple(model.constants.get(n, ())))
    if node.kind == "variable":
        return ("ok", (0.0,))
    inputs = []
    for p in node.parents:
        kind, value = entries[p]
        if kind == "err":
            return ("err", f"Upstream dependency '{model.nodes[p].name}' (NodeIndex({p})) "
                           f"of node '{node.name}' failed")
        inputs.append(value)
    if len(inputs) != 2:
        return ("err", f"Node '{node.name}' (NodeIndex({n})) expected 2 parents for operation "
                       f"\"{node.op}\", but got {len(inputs)}")
    a, b = inputs
    if node.op == "PreviousValue":
        return ("ok", tuple(operand(b, i) if i < node.lag else a[i - node.lag]
                            for i in range(len(a))))
    values = []
    for i in range(max(len(a), len(b))):
        x, y = operand(a, i), operand(b, i)
        if node.op == "Add":
            values.append(x + y)
        elif node.op == "Subtract":
            values.append(x - y)
        elif node.op == "Multiply":
            values.append(x * y)
        elif y == 0.0:
            return ("err", f"Division by zero at node '{node.name}' (NodeIndex({n}))")
        else:
            values.append(x / y)
    return ("ok", tuple(values))


def model_compute(model, entries, targets):
    """Plans depth first and evaluates into `entries`; False on a cycle, with
    nothing written."""
    plan, visiting, visited = [], set(), set()

    def visit(n):
        if n in visited or n in entries:
            return True
        if n in visiting:
            return False
        visiting.add(n)
        if model.nodes[n].kind == "formula":
            for p in model.nodes[n].parents:
                if not visit(p):
                    return False
        visiting.discard(n)
        visited.add(n)
        plan.append(n)
        return True

    for t in targets:
        if not visit(t):
            return False
    for n in plan:
        entries[n] = evaluate_node(model, entries, n)
    return True


def same_values(got, want):
    return [float.hex(v) for v in got] == [float.hex(v) for v in want]


def value_text(entry):
    if entry is None or entry[0] == "err":
        return "[Error/Not Computed]"
    values = entry[1]
    if not values:
        return "[N/A]"

    def fixed(v):
        if math.isnan(v):
            return "NaN"
        if math.isinf(v):
            return "inf" if v > 0 else "-inf"
        return f"{v:.3f}"

    return "[" + fixed(values[0]) + (", ...]" if len(values) > 1 else "]")


# ---------------------------------------------------------------------------
# Argument specs: drawn as data, built into objects at call time.

NAMES = st.one_of(
    st.sampled_from(["a", "Revenue", "residual_for_x", "", "é日本", "tab\tname", "new\nline"]),
    st.text(max_size=6),
)
UNITS = st.one_of(
    st.sampled_from(["USD", "USD/item", "item", "m / s", " m\u00a0*\u3000s ^2", "1", "1/1",
                     "m^-2147483648", "m^2147483647*m", "a b/c", "€/kWh", "/", "m**s", "",
                     "x^2.5", "\u2028m\u2029"]),
    st.text(alphabet="ms1/*^- \t\u00a0é", max_size=8),
)
TEMPORALS = st.sampled_from([None, None, "Stock", "Flow", "stock", "FLOW", " Flow", "", "Fluß"])
FLOATS = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True, width=64),
    st.sampled_from([0.0, -0.0, 1.0, 2.0, 0.5, 1e308, 5e-324, float("nan")]),
)
INNER_ACTIONS = ["add_variable", "node_count", "get_value", "compute_empty"]


def mostly(valid, hostile):
    """Four in five draws valid, so that models grow and compute; the rest
    hostile."""
    return st.one_of(valid, valid, valid, valid, hostile)


def text_specs():
    return mostly(
        NAMES.map(lambda s: ("str", s)),
        st.sampled_from([("str", "bad\ud800surrogate"), ("int", 3), ("none",), ("bytes",)]),
    )


def optional_text_specs(texts):
    return mostly(st.one_of(texts.map(lambda s: ("str", s)), st.just(("none",))),
                  st.sampled_from([("str", "\udcff"), ("int", 1), ("bytes",)]))


def existing_ids(count):
    return st.integers(0, max(count - 1, 0))


def id_specs(count):
    plausible = st.integers(0, count + 1)
    return mostly(
        existing_ids(count).map(lambda v: ("int", v)),
        st.one_of(
            plausible.map(lambda v: ("int", v)),
            plausible.map(lambda v: ("int", v + 2**32 * (1 + v % 3))),  # aliases of v
            st.sampled_from([("int", -1), ("int", MAX_ID + 1), ("int", 2**100), ("int", MAX_ID),
                             ("int", 2**32 - 1), ("bool", True), ("bool", False),
                             ("float", 1.0), ("str", "1"), ("none",), ("index_raises",),
                             ("index_nonint",)]),
            plausible.map(lambda v: ("index", v)),
            st.tuples(st.just("index_callback"), st.sampled_from(INNER_ACTIONS), plausible),
        ),
    )


def lag_specs():
    return mostly(
        st.integers(0, 4).map(lambda v: ("int", v)),
        st.sampled_from([("int", MAX_LAG), ("int", MAX_LAG + 1), ("int", -1), ("int", 2**63),
                         ("int", 2**70), ("bool", True), ("float", 1.0), ("none",),
                         ("index_raises",), ("index", 2)]),
    )


def element_specs():
    return mostly(
        st.one_of(st.integers(-4, 4).map(lambda v: ("float", float(v))),
                  st.floats(-1e3, 1e3).map(lambda v: ("float", v)),
                  FLOATS.map(lambda v: ("float", v)),
                  st.integers(-(2**60), 2**60).map(lambda v: ("int", v))),
        st.one_of(
            st.sampled_from([("int", 2**1100), ("bool", True), ("str", "1.0"), ("none",),
                             ("float_raises",), ("float_nonfloat",), ("index_only", 7),
                             ("clear_list", 3.5)]),
            st.tuples(st.just("float_callback"), st.sampled_from(INNER_ACTIONS), FLOATS),
        ),
    )


def sequence_specs(elements, *, long_elements=None, valid=None):
    lists = st.lists(elements, max_size=5)
    hostile = [
        lists.map(lambda e: ("abc", e)),
        st.tuples(st.just("lying_len"), lists),
        st.tuples(st.just("len_raises"), lists),
        st.tuples(st.just("len_overflow"), lists),
        st.tuples(st.just("getitem_raises"), lists, st.integers(0, 4)),
        st.tuples(st.just("getitem_callback"), lists, st.sampled_from(INNER_ACTIONS)),
        st.tuples(st.just("len_callback"), lists, st.sampled_from(INNER_ACTIONS)),
        st.sampled_from([("str", "12"), ("dict",), ("set",), ("generator",), ("none",),
                         ("bytes", b"\x00\x07"), ("range", 3)]),
    ]
    if long_elements is not None:
        hostile.append(long_elements)
    plain = st.one_of(lists.map(lambda e: ("list", e)), lists.map(lambda e: ("tuple", e)))
    return mostly(valid if valid is not None else plain, st.one_of(*hostile))


def value_specs():
    long_series = st.tuples(st.just("list"), st.integers(500, 2000).map(
        lambda n: [("float", float(i % 7) - 3.0) for i in range(n)]))
    return sequence_specs(element_specs(), long_elements=long_series)


def id_list_specs(count, *, min_size=0, max_size=4):
    """Sequences of ids: mostly lists of existing ids."""
    plain = st.lists(existing_ids(count), min_size=min_size, max_size=max_size).map(
        lambda ids: ("list", [("int", i) for i in ids]))
    return sequence_specs(id_specs(count), valid=plain)


def optional_id_list_specs(count):
    return st.one_of(st.just(("none",)), id_list_specs(count))


# ---------------------------------------------------------------------------
# The state machine.


@dataclass
class Borrows:
    """The borrow state an argument is converted under, and the ledger of
    the outer call (callbacks call back into that one)."""

    graph: str  # "free", "shared", "exclusive"
    ledger: object
    ledger_state: str


class GraphMachine(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.graph = _core._ComputationGraph()
        self.model = Model()
        self.ledgers = [(_core._Ledger(), {})]
        self.callback_faults = []
        self.after_failure = None  # what was observable before a failed call

    @initialize(data=st.data())
    def start_from_a_small_model(self, data):
        """Constants and formulas with plain arguments, so that the steps
        that follow meet computed values, errors and lags from the start."""
        small = st.one_of(st.integers(-3, 3).map(float), st.sampled_from([0.5, 1e308, -0.0]))
        for _ in range(data.draw(st.integers(1, 4), label="constants")):
            values = data.draw(st.lists(small, max_size=4))
            node = self.graph.add_constant_node(values, f"c{len(self.model.nodes)}", None, None)
            self.model.constants[node] = values
            self.model.add(ModelNode("constant", f"c{node}"))
        operations = ["add", "subtract", "multiply", "divide", "previous"]
        for _ in range(data.draw(st.integers(0, 8), label="formulas")):
            count = len(self.model.nodes)
            operation = data.draw(st.sampled_from(operations))
            a, b = data.draw(existing_ids(count)), data.draw(existing_ids(count))
            name = f"f{count}"
            if operation == "previous":
                lag = data.draw(st.integers(0, 3))
                self.graph.add_formula_previous_value(a, b, lag, name)
                self.model.add(ModelNode("formula", name, op="PreviousValue", parents=(a, b),
                                         lag=lag))
            else:
                self.graph.add_binary_formula(operation, [a, b], name)
                self.model.add(ModelNode("formula", name, op=operation.capitalize(),
                                         parents=(a, b)))
        every_node = list(range(len(self.model.nodes)))
        self.graph.compute(every_node, self.ledgers[0][0], None)
        assert model_compute(self.model, self.ledgers[0][1], every_node)

    # --- building argument objects -------------------------------------

    def inner_call(self, action, borrows):
        """A callback's call into the same graph or ledger: refused exactly
        when it conflicts with the outer call's borrows."""
        ledger = borrows.ledger if borrows.ledger is not None else self.ledgers[0][0]
        graph_state, ledger_state = borrows.graph, borrows.ledger_state
        if ledger is not borrows.ledger:
            ledger_state = "free"
        if action == "add_variable":
            call = lambda: self.graph.add_solver_variable("inner")
            refusal = None if graph_state == "free" else "Already borrowed"
        elif action == "node_count":
            call = self.graph.node_count
            refusal = "Already mutably borrowed" if graph_state == "exclusive" else None
        elif action == "get_value":
            call = lambda: ledger.get_value(0)
            refusal = "Already mutably borrowed" if ledger_state == "exclusive" else None
        else:
            call = lambda: self.graph.compute([], ledger, None)
            refusal = ("Already mutably borrowed" if graph_state == "exclusive"
                       else "Already borrowed" if ledger_state != "free" else None)
        try:
            result = call()
        except RuntimeError as error:
            if str(error) != refusal:
                self.callback_faults.append((action, borrows, "refused", str(error)))
            return
        except ValueError:
            result = "error entry"
        except Exception as error:  # noqa: BLE001 - anything else is a fault
            self.callback_faults.append((action, borrows, "raised", repr(error)))
            return
        if refusal is not None:
            self.callback_faults.append((action, borrows, "not refused", result))
        elif action == "add_variable":
            self.model.add(ModelNode("variable", "inner"))
        elif action == "node_count" and result != len(self.model.nodes):
            self.callback_faults.append((action, borrows, "count", result))

    def build_scalar(self, spec, borrows):
        machine = self
        kind = spec[0]
        if kind in ("int", "float", "str", "bool"):
            return spec[1]
        if kind == "none":
            return None
        if kind == "bytes":
            return b"text"
        if kind == "index":
            value = spec[1]

            class Index:
                def __index__(self):
                    return value
            return Index()
        if kind == "index_raises":
            class IndexRaises:
                def __index__(self):
                    raise Hostile("__index__")
            return IndexRaises()
        if kind == "index_nonint":
            class IndexNonInt:
                def __index__(self):
                    return 1.5
            return IndexNonInt()
        if kind == "index_callback":
            _, action, value = spec

            class IndexCallback:
                def __index__(self):
                    machine.inner_call(action, borrows)
                    return value
            return IndexCallback()
        if kind == "float_raises":
            class FloatRaises:
                def __float__(self):
                    raise Hostile("__float__")
            return FloatRaises()
        if kind == "float_nonfloat":
            class FloatNonFloat:
                def __float__(self):
                    return 1
            return FloatNonFloat()
        if kind == "index_only":
            return self.build_scalar(("index", spec[1]), borrows)
        if kind == "float_callback":
            _, action, value = spec

            class FloatCallback:
                def __float__(self):
                    machine.inner_call(action, borrows)
                    return value
            return FloatCallback()
        raise AssertionError(spec)

    def build_sequence(self, spec, borrows):
        kind = spec[0]
        if kind == "str":
            return spec[1]
        if kind == "dict":
            return {0: 1}
        if kind == "set":
            return {1}
        if kind == "generator":
            return (i for i in range(2))
        if kind == "none":
            return None
        if kind == "bytes":
            return spec[1]
        if kind == "range":
            return range(spec[1])
        items = []
        for element in spec[1]:
            if element[0] == "clear_list":

                class Clear:
                    def __float__(self, value=element[1]):
                        items.clear()
                        return value
                items.append(Clear())
            else:
                items.append(self.build_scalar(element, borrows))
        if kind == "list":
            return items
        if kind == "tuple":
            return tuple(items)
        return HostileSequence(items, spec, lambda action: self.inner_call(action, borrows))

    # --- predicting conversions ------------------------------------------

    @staticmethod
    def predict_index(spec, param):
        kind = spec[0]
        if kind in ("int", "index", "index_callback"):
            value = spec[-1]
            if value < 0 or value > MAX_ID:
                raise Expected(OverflowError)
            return value
        if kind == "bool":
            return int(spec[1])
        if kind == "index_raises":
            raise Expected(Hostile, "__index__")
        raise Expected(TypeError, prefix=param)

    @staticmethod
    def predict_lag(spec, param):
        kind = spec[0]
        if kind in ("int", "index"):
            value = spec[1]
            if 0 <= value <= MAX_LAG:
                return value
            if -(2**63) <= value < 2**63:
                raise Expected(OverflowError, "out of range integral type conversion attempted")
            raise Expected(OverflowError)
        if kind == "bool":
            return int(spec[1])
        if kind == "index_raises":
            raise Expected(Hostile, "__index__")
        raise Expected(TypeError, prefix=param)

    @staticmethod
    def predict_float(spec, param):
        kind = spec[0]
        if kind in ("float", "float_callback", "clear_list"):
            return float(spec[-1])
        if kind in ("int", "index_only"):
            if abs(spec[1]) >= 2**1024:
                raise Expected(OverflowError)
            return float(spec[1])
        if kind == "bool":
            return float(spec[1])
        if kind == "float_raises":
            raise Expected(Hostile, "__float__")
        raise Expected(TypeError, prefix=param)

    @staticmethod
    def predict_text(spec, param, optional=False):
        if spec[0] == "none" and optional:
            return None
        if spec[0] != "str":
            raise Expected(TypeError, prefix=param)
        try:
            spec[1].encode("utf-8")
        except UnicodeEncodeError:
            raise Expected(UnicodeEncodeError) from None
        return spec[1]

    @staticmethod
    def predict_sequence(spec, param, element, optional=False):
        kind = spec[0]
        if kind == "none" and optional:
            return None
        if kind == "str":
            raise Expected(TypeError, "Can't extract `str` to `Vec`", prefix=param)
        if kind in ("dict", "set", "generator", "none"):
            raise Expected(TypeError, prefix=param)
        if kind == "bytes":
            return [element(("int", b), param) for b in spec[1]]
        if kind == "range":
            return [element(("int", i), param) for i in range(spec[1])]
        if kind == "len_raises":
            raise Expected(Hostile, "__len__")
        if kind == "len_overflow":
            raise Expected(OverflowError)
        elements = spec[1]
        stop = len(elements)
        if kind == "getitem_raises":
            stop = min(spec[2], stop)
        converted = []
        for i, e in enumerate(elements[:stop]):
            converted.append(element(e, param))
            if e[0] == "clear_list" and kind in ("list", "abc", "lying_len", "getitem_raises",
                                                  "getitem_callback", "len_callback"):
                return converted
        if kind == "getitem_raises" and spec[2] < len(elements):
            raise Expected(Hostile, "__getitem__")
        return converted

    def run(self, call, predict):
        """Runs `call`; `predict` returns the expected result or raises
        Expected. Checks the outcome and, on failure, that nothing changed."""
        before = self.observe()
        try:
            expected = ("ok", predict())
        except Expected as failure:
            expected = ("fail", failure)
        try:
            result = ("ok", call())
        except Exception as error:  # noqa: BLE001 - compared with the prediction below
            result = ("fail", error)
        if expected[0] == "ok":
            assert result[0] == "ok", f"unexpected {result[1]!r}"
            return True, result[1], expected[1]
        failure, error = expected[1], result[1]
        assert result[0] == "fail", f"expected {failure.kind.__name__}, got {result[1]!r}"
        assert type(error) is failure.kind, f"expected {failure.kind.__name__}, got {error!r}"
        text = str(error)
        if failure.prefix is not None:
            assert text.startswith(f"argument '{failure.prefix}': "), text
            text = text[len(f"argument '{failure.prefix}': "):]
        if failure.text is not None:
            assert text == failure.text
        self.after_failure = before
        return False, error, None

    def observe(self):
        return (len(self.model.nodes), self.topological_text())

    def topological_text(self):
        try:
            return self.graph.topological_order()
        except ValueError as error:
            return str(error)

    def model_ledger(self, index):
        return self.ledgers[index % len(self.ledgers)]

    def id_exists(self, raw):
        return (raw & 0xFFFFFFFF) < len(self.model.nodes)

    # --- rules: building ---------------------------------------------------

    @rule(data=st.data())
    def add_constant_node(self, data):
        value = data.draw(value_specs())
        name = data.draw(text_specs())
        unit = data.draw(optional_text_specs(UNITS))
        temporal = data.draw(optional_text_specs(TEMPORALS.filter(lambda t: t is not None)))
        b = Borrows("exclusive", None, "free")

        def predict():
            values = self.predict_sequence(value, "value", self.predict_float)
            args = (values, self.predict_text(name, "name"),
                    self.predict_text(unit, "unit", True),
                    self.predict_text(temporal, "temporal_type", True))
            if args[3] not in (None, "Stock", "Flow"):
                raise Expected(ValueError, f"Invalid temporal_type: '{args[3]}'")
            return args

        ok, result, args = self.run(lambda: self.call_maybe_by_keyword(
            data, self.graph.add_constant_node,
            value=self.build_sequence(value, b), name=self.build_scalar(name, b),
            unit=self.build_scalar(unit, b), temporal_type=self.build_scalar(temporal, b)),
            predict)
        if ok:
            assert result == len(self.model.nodes)
            values, name_text, unit_text, temporal_text = args
            self.model.constants[result] = values
            self.model.add(ModelNode("constant", name_text, unit=unit_text, temporal=temporal_text))

    @precondition(lambda self: self.model.nodes)
    @rule(data=st.data())
    def add_binary_formula(self, data):
        count = len(self.model.nodes)
        op = data.draw(st.one_of(
            st.sampled_from(["add", "subtract", "multiply", "divide"]).map(lambda s: ("str", s)),
            st.sampled_from([("str", "Add"), ("str", "pow"), ("str", " add"), ("int", 1)])))
        # Mostly two existing parents; sometimes the node's own id (a cycle)
        # or another count of parents.
        shape = data.draw(st.sampled_from(["two"] * 18 + ["other", "own"]))
        if shape == "two":
            parents = data.draw(id_list_specs(count, min_size=2, max_size=2))
        elif shape == "other":
            parents = data.draw(id_list_specs(count, max_size=3))
        else:
            parents = data.draw(st.lists(existing_ids(count), max_size=1).map(
                lambda ids: ("list", [("int", i) for i in ids + [count]])))
        name = data.draw(text_specs())
        b = Borrows("exclusive", None, "free")

        def predict():
            op_text = self.predict_text(op, "op_name")
            ids = self.predict_sequence(parents, "parents", self.predict_index)
            name_text = self.predict_text(name, "name")
            operation = {"add": "Add", "subtract": "Subtract", "multiply": "Multiply",
                         "divide": "Divide"}.get(op_text)
            if operation is None:
                raise Expected(ValueError, f"Unsupported operation: {op_text}")
            for raw in ids:
                if (raw & 0xFFFFFFFF) > len(self.model.nodes):
                    raise Expected(ValueError, f"Parent node with id {raw} not found")
            return operation, tuple(raw & 0xFFFFFFFF for raw in ids), name_text

        ok, result, args = self.run(lambda: self.call_maybe_by_keyword(
            data, self.graph.add_binary_formula, op_name=self.build_scalar(op, b),
            parents=self.build_sequence(parents, b), name=self.build_scalar(name, b)), predict)
        if ok:
            assert result == len(self.model.nodes)
            self.model.add(ModelNode("formula", args[2], op=args[0], parents=args[1]))

    @precondition(lambda self: self.model.nodes)
    @rule(data=st.data())
    def add_formula_previous_value(self, data):
        count = len(self.model.nodes)
        main = data.draw(id_specs(count))
        default = data.draw(id_specs(count))
        lag = data.draw(lag_specs())
        name = data.draw(text_specs())
        b = Borrows("exclusive", None, "free")

        def predict():
            main_id = self.predict_index(main, "main_parent_idx")
            default_id = self.predict_index(default, "default_parent_idx")
            lag_value = self.predict_lag(lag, "lag")
            name_text = self.predict_text(name, "name")
            for raw in (main_id, default_id):
                if (raw & 0xFFFFFFFF) > len(self.model.nodes):
                    raise Expected(ValueError, f"Parent node with id {raw} not found")
            return main_id & 0xFFFFFFFF, default_id & 0xFFFFFFFF, lag_value, name_text

        ok, result, args = self.run(lambda: self.call_maybe_by_keyword(
            data, self.graph.add_formula_previous_value,
            main_parent_idx=self.build_scalar(main, b),
            default_parent_idx=self.build_scalar(default, b),
            lag=self.build_scalar(lag, b), name=self.build_scalar(name, b)), predict)
        if ok:
            assert result == len(self.model.nodes)
            self.model.add(ModelNode("formula", args[3], op="PreviousValue",
                                     parents=(args[0], args[1]), lag=args[2]))

    @rule(data=st.data())
    def add_solver_variable(self, data):
        name = data.draw(text_specs())
        b = Borrows("exclusive", None, "free")
        ok, result, args = self.run(
            lambda: self.call_maybe_by_keyword(data, self.graph.add_solver_variable,
                                               name=self.build_scalar(name, b)),
            lambda: self.predict_text(name, "name"))
        if ok:
            assert result == len(self.model.nodes)
            self.model.add(ModelNode("variable", args))

    @rule(data=st.data())
    def must_equal(self, data):
        count = len(self.model.nodes)
        lhs, rhs = data.draw(id_specs(count)), data.draw(id_specs(count))
        name = data.draw(text_specs())
        b = Borrows("exclusive", None, "free")

        def predict():
            lhs_id = self.predict_index(lhs, "lhs_id")
            rhs_id = self.predict_index(rhs, "rhs_id")
            name_text = self.predict_text(name, "name")
            for raw in (lhs_id, rhs_id):
                # The residual's own id is accepted, as a formula's own id is.
                if (raw & 0xFFFFFFFF) > len(self.model.nodes):
                    raise Expected(ValueError, f"Node with id {raw} not found")
            return lhs_id & 0xFFFFFFFF, rhs_id & 0xFFFFFFFF, name_text

        ok, result, args = self.run(lambda: self.call_maybe_by_keyword(
            data, self.graph.must_equal, lhs_id=self.build_scalar(lhs, b),
            rhs_id=self.build_scalar(rhs, b), name=self.build_scalar(name, b)), predict)
        if ok:
            assert result is None
            l, r, text = args
            own = len(self.model.nodes)
            right = self.model.nodes[r] if r < own else None
            left = self.model.nodes[l] if l < own else None
            if (right is not None and left is not None and right.kind == "formula"
                    and right.op == "PreviousValue" and right.parents
                    and right.parents[0] == l and left.kind == "variable"):
                left.recursion = True
            residual = self.model.add(ModelNode("formula", "residual_for_" + text,
                                                op="Subtract", parents=(l, r)))
            self.model.constraints.append((residual, text))

    # --- rules: editing ----------------------------------------------------

    @rule(data=st.data())
    def set_node_name(self, data):
        node = data.draw(id_specs(len(self.model.nodes)))
        name = data.draw(text_specs())
        b = Borrows("exclusive", None, "free")

        def predict():
            raw = self.predict_index(node, "node_id")
            text = self.predict_text(name, "new_name")
            if not self.id_exists(raw):
                raise Expected(ValueError, f"Node with id {raw} not found")
            return raw & 0xFFFFFFFF, text

        ok, result, args = self.run(lambda: self.call_maybe_by_keyword(
            data, self.graph.set_node_name, node_id=self.build_scalar(node, b),
            new_name=self.build_scalar(name, b)), predict)
        if ok:
            assert result is None
            self.model.nodes[args[0]].name = args[1]

    @rule(data=st.data())
    def set_node_metadata(self, data):
        node = data.draw(id_specs(len(self.model.nodes)))
        unit = data.draw(optional_text_specs(UNITS))
        temporal = data.draw(optional_text_specs(TEMPORALS.filter(lambda t: t is not None)))
        b = Borrows("exclusive", None, "free")
        kept_unit = []

        def predict():
            raw = self.predict_index(node, "node_id")
            unit_text = self.predict_text(unit, "unit", True)
            temporal_text = self.predict_text(temporal, "temporal_type", True)
            if not self.id_exists(raw):
                raise Expected(ValueError, f"Node with id {raw} not found")
            target = self.model.nodes[raw & 0xFFFFFFFF]
            previous = (target.unit, target.temporal)
            if temporal_text not in (None, "Stock", "Flow"):
                # Documented: the new unit stays set.
                kept_unit.append((target, unit_text))
                raise Expected(ValueError, f"Invalid temporal_type: '{temporal_text}'")
            return target, unit_text, temporal_text, previous

        ok, result, args = self.run(lambda: self.call_maybe_by_keyword(
            data, self.graph.set_node_metadata, node_id=self.build_scalar(node, b),
            unit=self.build_scalar(unit, b), temporal_type=self.build_scalar(temporal, b)),
            predict)
        if ok:
            target, unit_text, temporal_text, previous = args
            assert result == previous
            if unit_text is not None:
                target.unit = unit_text
            if temporal_text is not None:
                target.temporal = temporal_text
        elif kept_unit and kept_unit[0][1] is not None:
            kept_unit[0][0].unit = kept_unit[0][1]

    @rule(data=st.data())
    def update_constant_node(self, data):
        node = data.draw(id_specs(len(self.model.nodes)))
        value = data.draw(value_specs())
        b = Borrows("exclusive", None, "free")

        def predict():
            raw = self.predict_index(node, "node_id")
            values = self.predict_sequence(value, "new_value", self.predict_float)
            index = raw & 0xFFFFFFFF
            if not self.id_exists(raw) or self.model.nodes[index].kind != "constant":
                raise Expected(ValueError, f"Node with id {index} is not a constant node or "
                                           "does not exist.")
            return index, values

        ok, result, args = self.run(lambda: self.call_maybe_by_keyword(
            data, self.graph.update_constant_node, node_id=self.build_scalar(node, b),
            new_value=self.build_sequence(value, b)), predict)
        if ok:
            assert result is None
            self.model.constants[args[0]] = args[1]

    # --- rules: computing and reading ---------------------------------------

    @rule(data=st.data())
    def new_ledger(self, data):
        if len(self.ledgers) < 4:
            self.ledgers.append((_core._Ledger(), {}))

    @rule(data=st.data())
    def compute(self, data):
        count = len(self.model.nodes)
        targets = data.draw(id_list_specs(count))
        ledger, entries = self.model_ledger(data.draw(st.integers(0, 3)))
        ledger_spec = data.draw(st.sampled_from(["ledger"] * 10 + ["none", "graph"]))
        changed = data.draw(optional_id_list_specs(count))
        ledger_arg = {"ledger": ledger, "none": None, "graph": self.graph}[ledger_spec]

        def predict():
            target_ids = self.predict_sequence(targets, "targets", self.predict_index)
            if ledger_spec != "ledger":
                raise Expected(TypeError, prefix="ledger")
            changed_ids = self.predict_sequence(changed, "changed_inputs", self.predict_index,
                                                optional=True)
            for raw in target_ids + (changed_ids or []):
                if not self.id_exists(raw):
                    raise Expected(ValueError, f"Node with id {raw} not found")
            if changed_ids is not None:
                for n in self.model.downstream([raw & 0xFFFFFFFF for raw in changed_ids]):
                    entries.pop(n, None)
            if not model_compute(self.model, entries, [raw & 0xFFFFFFFF for raw in target_ids]):
                # Documented: the invalidation is not undone before the cycle error.
                raise Expected(ValueError, CYCLE)
            return None

        def call():
            return self.call_maybe_by_keyword(
                data, self.graph.compute,
                targets=self.build_sequence(targets, Borrows("shared", ledger, "free")),
                ledger=ledger_arg,
                changed_inputs=self.build_sequence(changed, Borrows("shared", ledger, "exclusive")))

        self.run(call, predict)

    @rule(data=st.data())
    def compute_every_node(self, data):
        """Plain arguments: every node, some changed inputs, one ledger."""
        count = len(self.model.nodes)
        ledger, entries = self.model_ledger(data.draw(st.integers(0, 3)))
        targets = data.draw(st.one_of(st.permutations(range(count)),
                                      st.lists(existing_ids(count), unique=True)))
        changed = data.draw(st.one_of(st.none(), st.lists(existing_ids(count), max_size=3)))
        if count == 0:
            targets, changed = [], None
        if changed is not None:
            for n in self.model.downstream(changed):
                entries.pop(n, None)
        if model_compute(self.model, entries, targets):
            assert self.graph.compute(targets, ledger, changed) is None
        else:
            try:
                self.graph.compute(targets, ledger, changed)
            except ValueError as error:
                assert str(error) == CYCLE
            else:
                raise AssertionError("no cycle error")

    @rule(data=st.data())
    def get_value(self, data):
        ledger, entries = self.model_ledger(data.draw(st.integers(0, 3)))
        node = data.draw(id_specs(len(self.model.nodes)))
        b = Borrows("free", ledger, "shared")

        def predict():
            raw = self.predict_index(node, "node_id")
            entry = entries.get(raw & 0xFFFFFFFF)
            if entry is None:
                return None
            if entry[0] == "err":
                raise Expected(ValueError, entry[1])
            return list(entry[1])

        ok, result, expected = self.run(
            lambda: self.call_maybe_by_keyword(data, ledger.get_value,
                                               node_id=self.build_scalar(node, b)),
            predict)
        if ok and expected is not None:
            assert same_values(result, expected)

    @rule(data=st.data())
    def trace_node(self, data):
        ledger, entries = self.model_ledger(data.draw(st.integers(0, 3)))
        node = data.draw(id_specs(len(self.model.nodes)))
        ledger_spec = data.draw(st.sampled_from(["ledger"] * 6 + ["none", "dict"]))
        ledger_arg = {"ledger": ledger, "none": None, "dict": {}}[ledger_spec]
        b = Borrows("shared", ledger, "free")

        def predict():
            raw = self.predict_index(node, "node_id")
            if ledger_spec != "ledger":
                raise Expected(TypeError, prefix="ledger")
            return raw & 0xFFFFFFFF

        ok, report, index = self.run(lambda: self.call_maybe_by_keyword(
            data, self.graph.trace_node, node_id=self.build_scalar(node, b), ledger=ledger_arg),
            predict)
        if not ok:
            return
        assert isinstance(report, str)
        if index >= len(self.model.nodes):
            assert report == f"Error: Could not find target node with ID NodeIndex({index}).\n"
            return
        target = self.model.nodes[index]
        lines = report.split("\n")
        assert report.startswith(f"AUDIT TRACE for node '{target.name}':\n" + "-" * 50 + "\n")
        first = report[len(f"AUDIT TRACE for node '{target.name}':\n") + 51:]
        label = f"[L1] {target.name}{value_text(entries.get(index))}"
        assert first.startswith(label), (first[:200], label)
        if target.kind == "variable":
            marker = ("[SOLVED VIA TEMPORAL RECURSION]" if target.recursion
                      else "[SOLVED VIA SIMULTANEOUS EQUATION]")
            assert first.startswith(label + " " + marker)
        assert report.endswith("\n") and lines[-1] == ""
        assert self.graph.trace_node(index, ledger) == report

    @rule()
    def validate(self):
        try:
            self.graph.validate()
        except ValueError as error:
            text = str(error)
            match = re.match(r"Validation failed with (\d+) error\(s\):\n- ", text)
            assert match and int(match.group(1)) >= 1, text
            loops = self.model.self_looping()
            if loops:
                order_error = self.topological_text()
                n = int(re.search(r"id: (\d+)", order_error).group(1))
                assert text == ("Validation failed with 1 error(s):\n- Node 'id:%d': Structural "
                                "Error: Graph contains a cycle. Node %d depends on itself." % (n, n))

    @precondition(lambda self: len(self.model.nodes) <= 24)
    @rule()
    def solve(self):
        model = self.model
        variables = [i for i, n in enumerate(model.nodes) if n.kind == "variable"]
        residuals = [r for r, _ in model.constraints]
        periods = max([1] + [len(model.constants.get(i, ())) for i in model.upstream(residuals)
                             if model.nodes[i].kind == "constant"])
        if len(variables) > 3 or len(residuals) > 4 or periods > 6:
            return  # keep the Ipopt runs small
        try:
            ledger = self.graph.solve()
        except RuntimeError as error:
            assert variables and not residuals and str(error) == NO_CONSTRAINTS
            return
        except ValueError as error:
            text = str(error)
            if not variables:
                assert text == CYCLE and model.self_looping()
                return
            assert residuals and (
                text == CYCLE
                or text.startswith("Solver failed to converge: IPOPT failed with status code: ")
                or text.startswith("Solver configuration error: ")), text
            return
        assert not (variables and not residuals)
        entries = {}
        for v in variables:
            solved = ledger.get_value(v)
            assert len(solved) == periods
            entries[v] = ("ok", tuple(solved))
        assert model_compute(model, entries, range(len(model.nodes)))
        self.check_ledger(ledger, entries)
        if len(self.ledgers) < 4:
            self.ledgers.append((ledger, entries))

    # --- rules: binding errors ---------------------------------------------

    @rule(data=st.data())
    def wrong_arguments(self, data):
        calls = [
            (lambda: self.graph.add_constant_node([1.0], "n", None), "missing 1 required "
             "positional argument: 'temporal_type'"),
            (lambda: self.graph.add_constant_node([1.0], "n", None, None, None), "takes 4 "
             "positional arguments but 5 were given"),
            (lambda: self.graph.compute([0], self.ledgers[0][0]), "missing 1 required "
             "positional argument: 'changed_inputs'"),
            (lambda: self.graph.must_equal(0, 0, name="n", lhs_id=0), "got multiple values "
             "for argument 'lhs_id'"),
            (lambda: self.graph.add_solver_variable(nam="x"), "got an unexpected keyword "
             "argument 'nam'"),
            (lambda: self.graph.node_count(1), "takes 0 positional arguments but 1 was given"),
            (lambda: self.ledgers[0][0].get_value(), "missing 1 required positional "
             "argument: 'node_id'"),
            (lambda: _core._Ledger(1), "takes 0 positional arguments but 1 was given"),
        ]
        call, text = data.draw(st.sampled_from(calls))

        def predict():
            raise Expected(TypeError)

        _, error, _ = self.run(call, predict)
        assert text in str(error)

    # --- checks after every step --------------------------------------------

    def call_maybe_by_keyword(self, data, method, **arguments):
        by_keyword = data.draw(st.integers(0, len(arguments)), label="keyword arguments")
        names = list(arguments)
        positional = [arguments[n] for n in names[:len(names) - by_keyword]]
        keywords = {n: arguments[n] for n in names[len(names) - by_keyword:]}
        return method(*positional, **keywords)

    def check_ledger(self, ledger, entries):
        for n in range(len(self.model.nodes) + 2):
            entry = entries.get(n)
            try:
                got = ("ok", ledger.get_value(n))
            except ValueError as error:
                got = ("err", str(error))
            if entry is None:
                assert got == ("ok", None), (n, got)
            elif entry[0] == "err":
                assert got == entry, (n, got, entry)
            else:
                assert got[0] == "ok" and got[1] is not None, (n, got, entry)
                assert same_values(got[1], entry[1]), (n, got, entry)

    @invariant()
    def graph_and_ledgers_agree_with_the_model(self):
        assert not self.callback_faults, self.callback_faults
        count = len(self.model.nodes)
        assert self.graph.node_count() == count
        order = self.topological_text()
        loops = self.model.self_looping()
        if loops:
            match = re.fullmatch(r"Graph contains a cycle: a node \(id: (\d+)\) depends on "
                                 r"itself\.", str(order))
            assert match and int(match.group(1)) in loops, order
        else:
            assert sorted(order) == list(range(count))
            position = {n: i for i, n in enumerate(order)}
            for i, node in enumerate(self.model.nodes):
                assert all(position[p] < position[i] for p in node.parents)
        after_failure = self.after_failure
        if after_failure is not None and after_failure[0] == count:
            # A failed call changed nothing: the same nodes in the same order.
            # (Only a callback's own successful call may have added a node.)
            assert after_failure[1] == order
        self.after_failure = None
        for ledger, entries in self.ledgers:
            self.check_ledger(ledger, entries)


class HostileSequence(Sequence):
    """A collections.abc.Sequence that misbehaves as its spec says."""

    def __init__(self, items, spec, inner_call):
        self.items, self.kind, self.spec, self.inner_call = items, spec[0], spec, inner_call

    def __len__(self):
        if self.kind == "len_raises":
            raise Hostile("__len__")
        if self.kind == "len_overflow":
            return 2**70
        if self.kind == "lying_len":
            return 2**60
        if self.kind == "len_callback":
            self.inner_call(self.spec[2])
        return len(self.items)

    def __getitem__(self, index):
        if self.kind == "getitem_callback" and index == 0:
            self.inner_call(self.spec[2])
        if index >= len(self.items):
            raise IndexError(index)  # the end, also once an element emptied the list
        if self.kind == "getitem_raises" and index == self.spec[2]:
            raise Hostile("__getitem__")
        return self.items[index]


EXAMPLES = int(os.environ.get("TUVEX_STATEFUL_EXAMPLES", "60"))

TestGraphMachine = GraphMachine.TestCase
TestGraphMachine.settings = settings(
    max_examples=EXAMPLES, stateful_step_count=40, deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                           HealthCheck.filter_too_much])
