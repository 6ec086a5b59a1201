"""The module's face to Python: contents, signatures and the argument rules
shared by every method (binding, conversion, borrowing)."""

import collections.abc
import inspect

import pytest

from tuvex_finance import _core

GRAPH_METHODS = {
    "add_constant_node": ["value", "name", "unit", "temporal_type"],
    "set_node_name": ["node_id", "new_name"],
    "update_constant_node": ["node_id", "new_value"],
    "constant_series": ["node_id"],
    "set_node_metadata": ["node_id", "unit", "temporal_type"],
    "add_binary_formula": ["op_name", "parents", "name"],
    "add_formula_previous_value": ["main_parent_idx", "default_parent_idx", "lag", "name"],
    "add_unary_formula": ["op_name", "parent_idx", "name"],
    "add_formula_select": ["condition_idx", "if_true_idx", "if_false_idx", "name"],
    "add_formula_next_value": ["main_parent_idx", "default_parent_idx", "lag", "name"],
    "add_solver_variable": ["name"],
    "must_equal": ["lhs_id", "rhs_id", "name"],
    "compute": ["targets", "ledger", "changed_inputs"],
    "compute_batch": ["targets", "inputs", "outputs", "summaries", "ledger", "changed_inputs", "threads"],
    "ready_batch_threads": ["threads", "scenarios"],
    "solve_batch": ["targets", "inputs", "outputs", "summaries", "threads"],
    "downstream": ["node_ids"],
    "recompute_reached": ["changed_inputs", "ledger", "positions", "series"],
    "solve": [],
    "solve_whole_problem": [],
    "solve_profile": [],
    "solve_structure": [],
    "trace_node": ["node_id", "ledger"],
    "validate": [],
    "check_types": [],
    "topological_order": [],
    "node_count": [],
    "node_lag": ["node_id"],
}


def test_module_contents_and_docs():
    assert _core.rust_core_version() == "0.2.1"
    assert _core.__doc__ == (
        "This function defines the `tuvex_finance._core` Python module.\n"
        "The name `_core` is chosen to indicate it's an internal, compiled component."
    )
    public = [name for name in vars(_core) if not name.startswith("__")]
    assert public == ["rust_core_version", "_ComputationGraph", "_Ledger", "_Series", "_NodeHandle",
                      "_NodeRecords", "_SeriesTable"]
    assert _core.rust_core_version.__text_signature__ == "()"
    assert "compiled core can be called from Python" in _core.rust_core_version.__doc__


def test_graph_method_table_order_and_text_signatures():
    cls = _core._ComputationGraph
    methods = [name for name in vars(cls) if not name.startswith("__")]
    assert methods == list(GRAPH_METHODS)
    for name, params in GRAPH_METHODS.items():
        method = getattr(cls, name)
        assert method.__text_signature__ == "(" + ", ".join(["$self"] + params) + ")"
        assert list(inspect.signature(method).parameters) == ["self"] + params
    assert cls.__text_signature__ == "()"
    assert cls.solve.__doc__.endswith(
        'The "Orchestrator": Manages the sequence of operations for solving the graph.'
    )
    assert _core._Ledger.__text_signature__ == "()"
    assert _core._Ledger.get_value.__text_signature__ == "($self, node_id)"


@pytest.mark.parametrize("cls", [_core._ComputationGraph, _core._Ledger])
def test_classes_cannot_be_subclassed_and_have_no_dict(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    obj = cls()
    assert not hasattr(obj, "__dict__")
    with pytest.raises(AttributeError):
        obj.extra = 1
    assert cls.__module__ == "tuvex_finance._core"


# --- binding: the interpreter's own wording, with a plain def as the oracle ---

def oracle(qualname, params):
    namespace = {}
    exec(f"def f({', '.join(params)}): pass", namespace)
    function = namespace["f"]
    function.__qualname__ = qualname
    return function


def call_patterns(params):
    """(args, kwargs) shapes that fail binding for a function with `params`."""
    n = len(params)
    patterns = [((), {}), (tuple(range(n + 1)), {}), (tuple(range(n)), {"x": 1}),
                (tuple(range(n + 2)), {"y": 1})]
    if n >= 1:
        patterns += [((0,), {params[0]: 0}), ((), {params[-1]: 0}),
                     (tuple(range(n - 1)), {}), (tuple(range(n + 1)), {params[0]: 1})]
    if n >= 3:
        patterns += [((0,), {})]
    return patterns


def binding_cases():
    """Every failing call pattern with the interpreter's message for it."""
    for name, params in GRAPH_METHODS.items():
        for args, kwargs in call_patterns(params):
            try:
                oracle(f"_ComputationGraph.{name}", params)(*args, **kwargs)
            except TypeError as expected:
                yield pytest.param(name, args, kwargs, str(expected),
                                   id=f"{name}-{len(args)}-{sorted(kwargs)}")


@pytest.mark.parametrize("name, args, kwargs, expected", list(binding_cases()))
def test_binding_errors_match_the_interpreter(graph, name, args, kwargs, expected):
    with pytest.raises(TypeError) as raised:
        getattr(graph, name)(*args, **kwargs)
    assert str(raised.value) == expected
    assert graph.node_count() == 0


@pytest.mark.parametrize("call, expected", [
    (lambda: _core._ComputationGraph(1), "_ComputationGraph() takes 0 positional arguments but 1 was given"),
    (lambda: _core._ComputationGraph(a=1), "_ComputationGraph() got an unexpected keyword argument 'a'"),
    (lambda: _core._Ledger(1, 2), "_Ledger() takes 0 positional arguments but 2 were given"),
    (lambda: _core._Ledger().get_value(), "_Ledger.get_value() missing 1 required positional argument: 'node_id'"),
    (lambda: _core._Ledger().get_value(1, node_id=1), "_Ledger.get_value() got multiple values for argument 'node_id'"),
    (lambda: _core.rust_core_version(1), "rust_core_version() takes 0 positional arguments but 1 was given"),
])
def test_binding_errors_of_constructors_and_functions(call, expected):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == expected


def test_keyword_arguments_bind_by_name(graph):
    assert graph.add_constant_node(temporal_type=None, unit="USD", name="a", value=[1.0]) == 0
    assert graph.add_formula_previous_value(0, lag=1, name="p", default_parent_idx=0) == 1


# --- conversion: in parameter order, prefixed TypeErrors, unprefixed OverflowErrors ---

@pytest.fixture
def small_graph(graph):
    """Constants 0 and 1, formula 2 = add(0, 1)."""
    graph.add_constant_node([1.0, 2.0], "a", None, None)
    graph.add_constant_node([3.0], "b", None, None)
    graph.add_binary_formula("add", [0, 1], "sum")
    return graph


CONVERSION_CASES = [
    ("add_constant_node", ("ab", "n", None, None), TypeError, "argument 'value': Can't extract `str` to `Vec`"),
    ("add_constant_node", (5, "n", None, None), TypeError, "argument 'value': expected a sequence, got int"),
    ("add_constant_node", ({1.0}, "n", None, None), TypeError, "argument 'value': expected a sequence, got set"),
    ("add_constant_node", ([1, "x"], "n", None, None), TypeError, "argument 'value': must be real number, not str"),
    ("add_constant_node", ([10**400], "n", None, None), OverflowError, "int too large to convert to float"),
    ("add_constant_node", ([1], 5, None, None), TypeError, "argument 'name': expected str, got int"),
    ("add_constant_node", ([1], "n", 5, None), TypeError, "argument 'unit': expected str or None, got int"),
    ("add_constant_node", ([1], "n", None, b"Flow"), TypeError, "argument 'temporal_type': expected str or None, got bytes"),
    ("add_constant_node", ([1], "n", None, "stock"), ValueError, "Invalid temporal_type: 'stock'"),
    ("add_constant_node", ([1], "n", None, " Flow"), ValueError, "Invalid temporal_type: ' Flow'"),
    ("add_constant_node", ([1], "n", None, ""), ValueError, "Invalid temporal_type: ''"),
    ("add_constant_node", ("x", 5, 5, "bad"), TypeError, "argument 'value': Can't extract `str` to `Vec`"),
    ("set_node_name", ("1", "x"), TypeError, "argument 'node_id': 'str' object cannot be interpreted as an integer"),
    ("set_node_name", (1.0, "x"), TypeError, "argument 'node_id': 'float' object cannot be interpreted as an integer"),
    ("set_node_name", (-1, "x"), OverflowError, "can't convert negative int to unsigned"),
    ("set_node_name", (2**64, "x"), OverflowError, "int too big to convert"),
    ("set_node_name", (99, "x"), ValueError, "Node with id 99 not found"),
    ("set_node_name", (2**33 + 7, "x"), ValueError, "Node with id 8589934599 not found"),
    ("set_node_name", (0, None), TypeError, "argument 'new_name': expected str, got NoneType"),
    ("set_node_metadata", (99, 5, None), TypeError, "argument 'unit': expected str or None, got int"),
    ("set_node_metadata", (99, "m", None), ValueError, "Node with id 99 not found"),
    ("update_constant_node", (2, [1.0]), ValueError, "Node with id 2 is not a constant node or does not exist."),
    ("update_constant_node", (2**32 + 2, [1.0]), ValueError, "Node with id 2 is not a constant node or does not exist."),
    ("update_constant_node", (7, [1.0]), ValueError, "Node with id 7 is not a constant node or does not exist."),
    ("update_constant_node", (0, "12"), TypeError, "argument 'new_value': Can't extract `str` to `Vec`"),
    ("add_binary_formula", ("Add", [0, 1], "x"), ValueError, "Unsupported operation: Add"),
    ("add_binary_formula", ("modulo", [0, 1], "x"), ValueError, "Unsupported operation: modulo"),
    ("add_binary_formula", ("Add", "01", "x"), TypeError, "argument 'parents': Can't extract `str` to `Vec`"),
    ("add_binary_formula", ("add", [0, "1"], "x"), TypeError, "argument 'parents': 'str' object cannot be interpreted as an integer"),
    ("add_binary_formula", ("add", [0, -1], "x"), OverflowError, "can't convert negative int to unsigned"),
    ("add_binary_formula", ("add", [0, 9], "x"), ValueError, "Parent node with id 9 not found"),
    ("add_binary_formula", ("add", [0, 4], "x"), ValueError, "Parent node with id 4 not found"),
    ("add_binary_formula", (1, [0], "x"), TypeError, "argument 'op_name': expected str, got int"),
    ("add_formula_previous_value", (0, 0, -1, "p"), OverflowError, "out of range integral type conversion attempted"),
    ("add_formula_previous_value", (0, 0, 2**32, "p"), OverflowError, "out of range integral type conversion attempted"),
    ("add_formula_previous_value", (0, 0, "1", "p"), TypeError, "argument 'lag': 'str' object cannot be interpreted as an integer"),
    ("add_formula_previous_value", (0, 9, 1, "p"), ValueError, "Parent node with id 9 not found"),
    ("add_formula_previous_value", (2**32 + 9, 0, 1, "p"), ValueError, "Parent node with id 4294967305 not found"),
    ("add_solver_variable", (b"x",), TypeError, "argument 'name': expected str, got bytes"),
    ("must_equal", (0, 99, "x"), ValueError, "Node with id 99 not found"),
    ("must_equal", (99, 0, "x"), ValueError, "Node with id 99 not found"),
    ("must_equal", (0, 1, 3), TypeError, "argument 'name': expected str, got int"),
]


@pytest.mark.parametrize("method, args, error, message", CONVERSION_CASES,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(CONVERSION_CASES)])
def test_refused_arguments_change_nothing(small_graph, method, args, error, message):
    before = (small_graph.node_count(), small_graph.topological_order())
    ledger = _core._Ledger()
    small_graph.compute([0, 1, 2], ledger, None)
    with pytest.raises(error) as raised:
        getattr(small_graph, method)(*args)
    assert type(raised.value) is error
    assert str(raised.value) == message
    assert (small_graph.node_count(), small_graph.topological_order()) == before
    fresh = _core._Ledger()
    small_graph.compute([2], fresh, None)
    assert fresh.get_value(2) == [4.0, 5.0]
    assert small_graph.set_node_metadata(0, None, None) == (None, None)


def test_lag_beyond_signed_64_bits_is_an_overflow(small_graph):
    with pytest.raises(OverflowError):
        small_graph.add_formula_previous_value(0, 0, 2**64, "p")
    assert small_graph.add_formula_previous_value(0, 0, 2**32 - 1, "p") == 3


class UserSequence(collections.abc.Sequence):
    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


class VirtualSequence:
    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


collections.abc.Sequence.register(VirtualSequence)


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("make", [list, tuple, UserSequence, VirtualSequence,
                                  lambda xs: range(len(xs)) if xs == [0, 1] else xs],
                         ids=["list", "tuple", "abc-subclass", "registered", "range"])
def test_any_sequence_is_accepted(small_graph, make):
    node = small_graph.add_binary_formula("subtract", make([0, 1]), "d")
    assert small_graph.add_constant_node(make([1.5, 2]), "c", None, None) == node + 1
    ledger = _core._Ledger()
    small_graph.compute(make([node]), ledger, make([0]))
    assert ledger.get_value(node) == [-2.0, -1.0]


def test_ids_use_the_index_protocol_and_keep_the_low_32_bits(small_graph):
    assert small_graph.add_binary_formula("add", [Index(0), True], "x") == 3
    small_graph.set_node_name(2**32 + 1, "renamed")
    small_graph.set_node_name(Index(2**32 * 5 + 3), "renamed too")
    assert small_graph.trace_node(1, _core._Ledger()).startswith("AUDIT TRACE for node 'renamed':")
    assert small_graph.trace_node(3, _core._Ledger()).startswith("AUDIT TRACE for node 'renamed too':")


def test_index_errors_of_user_objects_surface_with_the_prefix(small_graph):
    class BadIndex:
        def __index__(self):
            raise TypeError("nope")

    class Exploding:
        def __index__(self):
            raise ZeroDivisionError("boom")

    with pytest.raises(TypeError, match="^argument 'parents': nope$"):
        small_graph.add_binary_formula("add", [0, BadIndex()], "x")
    with pytest.raises(ZeroDivisionError, match="^boom$"):
        small_graph.add_binary_formula("add", [0, Exploding()], "x")
    assert small_graph.node_count() == 3


# --- the graph-building methods themselves ---

def test_building_returns_consecutive_ids(graph):
    assert graph.add_constant_node([1.0, 2.0], "Revenue", "USD", "Flow") == 0
    assert graph.add_constant_node([], "Empty", None, None) == 1
    assert graph.node_count() == 2
    assert graph.add_binary_formula("add", [], "nothing") == 2
    assert graph.add_solver_variable("x") == 3
    assert graph.add_formula_previous_value(0, 1, 0, "p") == 4
    assert graph.topological_order() == [3, 2, 1, 0, 4]


@pytest.mark.parametrize("temporal_type", ["Stock", "Flow", None])
def test_valid_temporal_types(graph, temporal_type):
    assert graph.add_constant_node([1], "c", None, temporal_type) == 0
    assert graph.set_node_metadata(0, None, None) == (None, temporal_type)


def test_set_node_metadata_returns_what_was_there(graph):
    graph.add_constant_node([1.0], "c", None, None)
    assert graph.set_node_metadata(0, "USD", None) == (None, None)
    assert graph.set_node_metadata(0, None, "Flow") == ("USD", None)
    assert graph.set_node_metadata(0, None, None) == ("USD", "Flow")
    assert graph.set_node_metadata(0, "EUR", "Stock") == ("USD", "Flow")
    assert graph.set_node_metadata(0, None, None) == ("EUR", "Stock")


def test_set_node_metadata_keeps_the_new_unit_when_the_type_is_refused(graph):
    graph.add_constant_node([1.0], "c", "USD", "Flow")
    with pytest.raises(ValueError, match="^Invalid temporal_type: 'flow'$"):
        graph.set_node_metadata(0, "EUR", "flow")
    assert graph.set_node_metadata(0, None, None) == ("EUR", "Flow")


def test_a_formula_naming_its_own_id_makes_a_cycle(graph):
    graph.add_constant_node([1.0], "a", None, None)
    graph.add_constant_node([1.0], "b", None, None)
    assert graph.add_binary_formula("add", [0, 2], "loop") == 2
    with pytest.raises(ValueError) as raised:
        graph.topological_order()
    assert str(raised.value) == "Graph contains a cycle: a node (id: 2) depends on itself."
    assert graph.add_formula_previous_value(3, 3, 1, "self_lag") == 3


@pytest.mark.parametrize("build, order", [
    (lambda g: [g.add_constant_node([1], n, None, None) for n in "abc"], [2, 1, 0]),
    (lambda g: (g.add_constant_node([1], "a", None, None), g.add_constant_node([1], "b", None, None),
                g.add_binary_formula("add", [0, 1], "s")), [1, 0, 2]),
    (lambda g: (g.add_constant_node([1], "a", None, None), g.add_constant_node([1], "b", None, None),
                g.add_binary_formula("add", [0, 1], "s"), g.add_binary_formula("subtract", [0, 1], "d"),
                g.add_binary_formula("divide", [2, 3], "q")), [1, 0, 3, 2, 4]),
    (lambda g: None, []),
])
def test_topological_order(graph, build, order):
    build(graph)
    assert graph.topological_order() == order


def test_update_constant_node_needs_changed_inputs_to_show(small_graph):
    ledger = _core._Ledger()
    small_graph.compute([2], ledger, None)
    assert small_graph.update_constant_node(0, [10.0]) is None
    small_graph.compute([2], ledger, None)
    assert ledger.get_value(2) == [4.0, 5.0]
    small_graph.compute([2], ledger, [0])
    assert ledger.get_value(2) == [13.0]
    small_graph.update_constant_node(1, [])
    small_graph.compute([2], ledger, [1])
    assert ledger.get_value(2) == [10.0]


# --- borrowing: a call back into the same object during conversion is refused ---

class CallsBack:
    """A number whose conversion calls `callback` and records what it raised."""

    def __init__(self, callback, value=1):
        self.callback, self.value, self.errors = callback, value, []

    def _call(self):
        try:
            self.callback()
        except RuntimeError as error:
            self.errors.append(str(error))

    def __float__(self):
        self._call()
        return float(self.value)

    def __index__(self):
        self._call()
        return self.value


@pytest.mark.parametrize("inner, message", [
    (lambda g, l: g.node_count(), "Already mutably borrowed"),
    (lambda g, l: g.topological_order(), "Already mutably borrowed"),
    (lambda g, l: g.add_solver_variable("x"), "Already borrowed"),
    (lambda g, l: g.compute([0], l, None), "Already mutably borrowed"),
])
def test_writer_refuses_callbacks_into_the_same_graph(small_graph, inner, message):
    ledger = _core._Ledger()
    element = CallsBack(lambda: inner(small_graph, ledger), value=7)
    assert small_graph.add_constant_node([element], "c", None, None) == 3
    assert element.errors == [message]
    small_graph.compute([3], ledger, None)
    assert ledger.get_value(3) == [7.0]
    assert small_graph.node_count() == 4


def test_readers_share_the_graph_and_writers_are_refused(small_graph):
    ledger = _core._Ledger()
    counts = []
    shared = CallsBack(lambda: counts.append(small_graph.node_count()), value=2)
    writer = CallsBack(lambda: small_graph.set_node_name(0, "x"), value=2)
    small_graph.compute([shared, writer], ledger, None)
    assert counts == [3] and writer.errors == ["Already borrowed"]
    assert ledger.get_value(2) == [4.0, 5.0]


def test_compute_holds_the_ledger_exclusively(small_graph):
    ledger = _core._Ledger()
    small_graph.compute([0], ledger, None)
    element = CallsBack(lambda: ledger.get_value(0), value=1)
    small_graph.compute([2], ledger, [element])
    assert element.errors == ["Already mutably borrowed"]
    other = _core._Ledger()
    into_other = CallsBack(lambda: small_graph.compute([0], other, None), value=0)
    small_graph.compute([2], ledger, [into_other])
    assert into_other.errors == [] and other.get_value(0) == [1.0, 2.0]


def test_sequence_callbacks_are_refused_too(small_graph):
    errors = []

    class Sneaky(collections.abc.Sequence):
        def __len__(self):
            try:
                small_graph.add_solver_variable("sneak")
            except RuntimeError as error:
                errors.append(str(error))
            return 2

        def __getitem__(self, i):
            if i >= 2:
                raise IndexError(i)
            try:
                small_graph.node_count()
            except RuntimeError as error:
                errors.append(str(error))
            return i

    assert small_graph.add_binary_formula("add", Sneaky(), "s") == 3
    assert errors == ["Already borrowed", "Already mutably borrowed", "Already mutably borrowed"]
    assert small_graph.node_count() == 4


def test_failing_sequence_protocol_refuses_the_call(small_graph):
    class BadLength(collections.abc.Sequence):
        def __len__(self):
            raise TypeError("no length")

        def __getitem__(self, i):
            return 0

    class BadItem(collections.abc.Sequence):
        def __len__(self):
            return 1

        def __getitem__(self, i):
            raise KeyError("no item")

    with pytest.raises(TypeError, match="^argument 'value': no length$"):
        small_graph.add_constant_node(BadLength(), "c", None, None)
    with pytest.raises(KeyError):
        small_graph.add_constant_node(BadItem(), "c", None, None)
    assert small_graph.node_count() == 3


def test_list_mutated_during_conversion_is_read_safely(small_graph):
    values = [1.0, 2.0, 3.0]

    class Shrinks:
        def __float__(self):
            values.clear()
            return 9.0

    values.insert(1, Shrinks())
    assert small_graph.add_constant_node(values, "c", None, None) == 3
    ledger = _core._Ledger()
    small_graph.compute([3], ledger, None)
    assert ledger.get_value(3) == [1.0, 9.0]
